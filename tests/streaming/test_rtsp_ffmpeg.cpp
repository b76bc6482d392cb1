// ffmpeg and ffprobe as RTSP clients of the server over UDP: what they
// receive is what the files hold, at the pace of the media.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "rtsp_test_support.h"

namespace {

using rtsp_test::Clock;

class RtspFfmpegTest : public rtsp_test::RtspServerTest {
 protected:
  void SetUp() override {
    rtsp_test::RtspServerTest::SetUp();
    if (!rtsp_test::have_media_tools()) GTEST_SKIP() << "sox and ffmpeg (Debian packages sox, ffmpeg) are the client";
  }

  // Receives object id with ffmpeg into out; the output options go before
  // the output file. The time it took in ms, or -1 when ffmpeg failed.
  // The track's end is a bare BYE, which ffmpeg does not take (it wants a
  // compound report), so it ends one second after the last packet.
  long receive(const std::string &id, const std::vector<std::string> &output, const std::string &out) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v",      "error", "-y",   "-rtsp_transport", "udp",
                                     "-timeout",        "1000000", "-i",    url(id)};
    argv.insert(argv.end(), output.begin(), output.end());
    argv.push_back(out);
    std::string command = "timeout 60";
    for (const std::string &word : argv) command += " " + zm_test::shell_quote(word);
    const std::string messages = dir_.file("ffmpeg.txt");
    command += " >/dev/null 2>" + zm_test::shell_quote(messages);
    auto start = Clock::now();
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "ffmpeg failed: " << zm_test::read_file(messages);
      return -1;
    }
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
};

TEST_F(RtspFfmpegTest, WavDecodesToTheFileSamplesInRealTime) {
  std::string path = dir_.file("a.wav");
  ASSERT_TRUE(rtsp_test::make_wav(path, 44100, 2, 16, 3));
  add_object("1", path);
  std::string out = dir_.file("a.raw");
  long ms = receive("1", {"-f", "s16le", "-acodec", "pcm_s16le"}, out);
  ASSERT_GE(ms, 0);
  EXPECT_GE(ms, 2900);
  std::string received = zm_test::read_file(out);
  std::string data = zm_test::read_file(path).substr(44);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

// Debian's ffmpeg has no L8 depacketizer: it takes the format from the
// session description but cannot decode the packets, so their contents are
// checked by the raw receiver of the RTSP tests.
TEST_F(RtspFfmpegTest, EightBitWavIsAnnouncedAsL8) {
  std::string path = dir_.file("b.wav");
  ASSERT_TRUE(rtsp_test::make_wav(path, 22050, 1, 8, 1));
  add_object("2", path);
  std::string probe =
      zm_test::command_output({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "udp", "-timeout", "1000000",
                               "-show_entries", "stream=sample_rate,channels", "-of", "default=nw=1", url("2")},
                              4096, 60);
  EXPECT_EQ(probe, "sample_rate=22050\nchannels=1\n");
}

TEST_F(RtspFfmpegTest, Mp3FramesArriveUnchanged) {
  struct Case {
    int line;
    int rate, kbits;
  } cases[] = {
      {__LINE__, 44100, 128},
      // Frames of 1440 and 1441 bytes.
      {__LINE__, 32000, 320},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("s" + std::to_string(c.line) + ".mp3");
    ASSERT_TRUE(rtsp_test::make_mp3(path, c.rate, c.kbits, 2));
    add_object(std::to_string(c.line), path);
    std::string out = dir_.file("copy.mp3");
    ASSERT_GE(
        receive(std::to_string(c.line), {"-c", "copy", "-f", "mp3", "-write_xing", "0", "-id3v2_version", "0"}, out),
        0);
    const std::string file = zm_test::read_file(path);
    const std::string received = zm_test::read_file(out);
    EXPECT_EQ(received.size(), file.size() - rtsp_test::id3_end(file));
    EXPECT_TRUE(received == file.substr(rtsp_test::id3_end(file)));
  }
}

// ffmpeg copies the received video as it copies the file's, and decodes
// the received audio to the length of the audio track's sample table: RTP
// has no edit list, so the encoder's priming and padding samples that the
// file's edit list hides arrive as well.
TEST_F(RtspFfmpegTest, Mp4VideoAndAudioArriveWhole) {
  std::string path = dir_.file("clip.mp4");
  ASSERT_TRUE(rtsp_test::make_mp4(path, 2));
  add_object("1", path);
  std::string video = dir_.file("video.m4v");
  std::string audio = dir_.file("audio.raw");
  ASSERT_GE(receive("1", {"-map", "0:v", "-c", "copy", "-f", "m4v", video, "-map", "0:a", "-f", "s16le", "-acodec",
                          "pcm_s16le", "-ac", "2"},
                    audio),
            0);
  std::string copied = dir_.file("copied.m4v");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy",
                                    "-f", "m4v", copied}));
  const std::string received = zm_test::read_file(video);
  EXPECT_TRUE(received == zm_test::read_file(copied));
  size_t frames = 0;
  const std::string vop("\x00\x00\x01\xb6", 4);
  for (size_t at = received.find(vop); at != std::string::npos; at = received.find(vop, at + 4)) ++frames;
  EXPECT_EQ(frames, 50u);

  const std::string probe =
      zm_test::command_output({"/usr/bin/ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "a",
                               "-show_entries", "stream=duration_ts", "-of", "default=nw=1:nk=1", path},
                              4096, 60);
  const long track_samples = atol(probe.c_str());
  ASSERT_GT(track_samples, 80000) << probe;
  const long decoded_samples = static_cast<long>(zm_test::read_file(audio).size() / 4);
  EXPECT_LE(labs(decoded_samples - track_samples), 1024) << decoded_samples << " " << track_samples;
}

}  // namespace
