// The WAV and MP3 readers on files made by sox and ffmpeg: session
// description lines, payloads, timestamps, send times and rewinds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp_test_support.h"
#include "upnp_rtp_readers.h"

namespace {

using rtsp_test::have_media_tools;

// One read's outcome. A positive result is the byte count and data has exactly that length; on 0
// or a negative result data is empty.
struct Packet {
  std::vector<uint8_t> data;
  uint32_t send_time;
  uint32_t timestamp;
  int32_t marker;
  int32_t result;
};

// Goes through the reader's function table, so the same helper serves WAV and MP3. The marker
// starts at -1, a value no test expects, so a reader that leaves it unset fails the marker check
// instead of passing as 0.
Packet read_packet(const rtp_reader &reader, void *handle, int32_t capacity) {
  Packet packet;
  packet.data.resize(static_cast<size_t>(capacity));
  packet.send_time = packet.timestamp = 0;
  packet.marker = -1;
  packet.result =
      reader.read(handle, packet.data.data(), capacity, &packet.send_time, &packet.timestamp, &packet.marker);
  // The buffer was sized to the full capacity and is cut to what was delivered. The sign test
  // comes before the cast because a negative result turned into size_t would ask for an enormous
  // buffer.
  packet.data.resize(packet.result > 0 ? static_cast<size_t>(packet.result) : 0);
  return packet;
}

// Returns the description, or an empty string when the reader reports failure. type and size are
// handed straight through, so a caller can preset them and see whether a failed call touched them.
std::string sdp_of(const rtp_reader &reader, const std::string &path, int32_t *type, int32_t *size) {
  char buffer[2048];
  if (!reader.getsdp(path.c_str(), buffer, sizeof buffer, type, size)) return "";
  return buffer;
}

class RtpReaderTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so the bodies can rely on the media tools
  // being present.
  void SetUp() override {
    upnp_mem_init();
    if (!have_media_tools()) GTEST_SKIP() << "sox and ffmpeg (Debian packages sox, ffmpeg) make the test media";
  }
  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
};

// Reads each file to its end and rebuilds its data chunk from the payloads, which shows that no
// sample is lost, repeated or reordered. The b=AS figure is the bit rate divided by 1024 and
// truncated: 44100 * 2 * 16 / 1024 gives 1378.
TEST_F(RtpReaderTest, WavPacketsCarryTheSamplesInNetworkOrder) {
  struct Case {
    int line;
    int rate, channels, bits;
    // The expected sizes equal 20 ms of audio, capped at 1400 bytes: 8000 Hz mono 16-bit gives
    // 16000 / 50 = 320, while 44100 Hz stereo would give 3528 and is cut to 1400.
    int32_t type, size;
    const char *sdp;
  } cases[] = {
      {__LINE__, 44100, 2, 16, 10, 1400,
       "b=AS:1378\r\nm=audio 0 RTP/AVP 10\r\na=control:*\r\na=rtpmap:10 L16/44100/2\r\n"},
      {__LINE__, 44100, 1, 16, 11, 1400,
       "b=AS:689\r\nm=audio 0 RTP/AVP 11\r\na=control:*\r\na=rtpmap:11 L16/44100/1\r\n"},
      {__LINE__, 22050, 1, 8, 96, 441, "b=AS:172\r\nm=audio 0 RTP/AVP 96\r\na=control:*\r\na=rtpmap:96 L8/22050/1\r\n"},
      {__LINE__, 48000, 2, 16, 96, 1400,
       "b=AS:1500\r\nm=audio 0 RTP/AVP 96\r\na=control:*\r\na=rtpmap:96 L16/48000/2\r\n"},
      {__LINE__, 8000, 1, 16, 96, 320, "b=AS:125\r\nm=audio 0 RTP/AVP 96\r\na=control:*\r\na=rtpmap:96 L16/8000/1\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("t" + std::to_string(c.line) + ".wav");
    ASSERT_TRUE(rtsp_test::make_wav(path, c.rate, c.channels, c.bits, 0.5));
    const std::string file = zm_test::read_file(path);
    // The fixed offsets further down depend on this layout: chunk name at byte 36, its size at 40,
    // samples from 44. An extra chunk before the data would shift them all.
    ASSERT_EQ(file.compare(36, 4, "data"), 0) << "sox wrote no plain header";
    int32_t type = 0, size = 0;
    EXPECT_EQ(sdp_of(rtp_wav_reader, path, &type, &size), c.sdp);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);

    void *handle = wavopen(path.c_str(), 0);
    ASSERT_NE(handle, nullptr);
    const int block = c.channels * c.bits / 8;
    std::string received;
    uint32_t samples = 0;
    // The bound stops a reader that never reports the end from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      Packet packet = read_packet(rtp_wav_reader, handle, size);
      if (packet.result == 0) break;
      ASSERT_GT(packet.result, 0);
      // The marker is 0 on the first packet and 1 on those after it.
      EXPECT_EQ(packet.marker, i == 0 ? 0 : 1);
      EXPECT_EQ(packet.timestamp, samples);
      // The send time is the sample position in whole milliseconds, rounded down: 350 samples at
      // 44100 Hz give 7. It is computed from the running total, so rounding errors do not add up.
      EXPECT_EQ(packet.send_time, static_cast<uint32_t>(uint64_t{samples} * 1000 / static_cast<uint32_t>(c.rate)));
      // A block holds one sample of every channel, so timestamps advance by blocks, not bytes:
      // 1400 bytes of 16-bit stereo are 350.
      samples += static_cast<uint32_t>(packet.result / block);
      // 16-bit payloads arrive high byte first and the file stores the low byte first, so each
      // pair is swapped back before comparing. 8-bit samples need no swap.
      if (c.bits == 16)
        for (size_t b = 0; b + 1 < packet.data.size(); b += 2) std::swap(packet.data[b], packet.data[b + 1]);
      received.append(packet.data.begin(), packet.data.end());
    }
    // The data chunk, without the pad byte that follows an odd one.
    const unsigned char *size_field = reinterpret_cast<const unsigned char *>(file.data()) + 40;
    // The size is little-endian. The top byte is widened before its shift, since a value of 0x80
    // or more would not fit an int.
    size_t data = size_field[0] | size_field[1] << 8 | size_field[2] << 16 | static_cast<size_t>(size_field[3]) << 24;
    EXPECT_EQ(received, file.substr(44, data));
    wavclose(handle);
  }
}

TEST_F(RtpReaderTest, WavTimestampsSendTimesAndRewind) {
  std::string path = dir_.file("a.wav");
  ASSERT_TRUE(rtsp_test::make_wav(path, 44100, 2, 16, 1));
  void *handle = wavopen(path.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  // At 44100 Hz stereo, 1400 bytes are 350 samples. The times are rounded down: 700 samples last
  // 15.87 ms and give 15.
  const uint32_t timestamps[] = {0, 350, 700, 1050};
  const uint32_t send_times[] = {0, 7, 15, 23};
  std::vector<Packet> packets;
  for (int i = 0; i < 10; ++i) packets.push_back(read_packet(rtp_wav_reader, handle, 1400));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(packets[static_cast<size_t>(i)].timestamp, timestamps[i]);
    EXPECT_EQ(packets[static_cast<size_t>(i)].send_time, send_times[i]);
  }
  // Ten packets were read, so the next would be index 10; three back is index 7.
  wavrewind(handle, 3);
  Packet again = read_packet(rtp_wav_reader, handle, 1400);
  EXPECT_EQ(again.timestamp, packets[7].timestamp);
  EXPECT_EQ(again.data, packets[7].data);
  // Going back further than the start stops at the first sample.
  wavrewind(handle, 100);
  again = read_packet(rtp_wav_reader, handle, 1400);
  EXPECT_EQ(again.timestamp, 0u);
  EXPECT_EQ(again.data, packets[0].data);
  // A capacity that is not a whole number of samples is cut to one.
  Packet odd = read_packet(rtp_wav_reader, handle, 1402);
  EXPECT_EQ(odd.result, 1400);
  wavclose(handle);
}

TEST_F(RtpReaderTest, WavFilesThatCannotBeStreamed) {
  struct Case {
    int line;
    std::string content;
    // Only says whether wavopen succeeds. The description has to fail for every case, even the one
    // that opens.
    bool opens;
  } cases[] = {
      // Four channels of 16-bit 44.1 kHz have no static payload type.
      {__LINE__, rtsp_test::wav_header_file(4, 100), true},
      {__LINE__, "RIFX" + rtsp_test::wav_header_file(2, 100).substr(4), false},
      {__LINE__, rtsp_test::wav_header_file(2, 0), false},
      {__LINE__, rtsp_test::wav_header_file(2, 100).substr(0, 20), false},
      {__LINE__, std::string(rtsp_test::wav_header_file(2, 100)).replace(20, 2, std::string("\x03\x00", 2)), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("bad.wav");
    zm_test::write_file(path, c.content);
    // The -7 is a sentinel: a failed description must leave the type as the caller set it.
    int32_t type = -7, size = -7;
    EXPECT_EQ(sdp_of(rtp_wav_reader, path, &type, &size), "");
    EXPECT_EQ(type, -7);
    void *handle = wavopen(path.c_str(), 0);
    EXPECT_EQ(handle != nullptr, c.opens);
    // Refused files pass a null handle here, so wavclose has to accept null.
    wavclose(handle);
  }
}

TEST_F(RtpReaderTest, Mp3PacketsAreTheFileFrames) {
  struct Case {
    int line;
    int rate, kbits;
    // MPEG-1 Layer III frames hold 1152 samples; the lower MPEG-2 rates, such as 22050 Hz, hold
    // 576.
    int32_t samples_per_frame;
  } cases[] = {
      {__LINE__, 44100, 128, 1152},
      {__LINE__, 48000, 192, 1152},
      // Frames of 1440 and 1441 bytes: larger than the 1152 bytes a Layer
      // III frame usually needs, and still one frame per packet.
      {__LINE__, 32000, 320, 1152},
      {__LINE__, 22050, 64, 576},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("t" + std::to_string(c.line) + ".mp3");
    ASSERT_TRUE(rtsp_test::make_mp3(path, c.rate, c.kbits, 2));
    const std::string file = zm_test::read_file(path);
    int32_t type = 0, size = 0;
    EXPECT_EQ(sdp_of(rtp_mp3_reader, path, &type, &size),
              "b=AS:" + std::to_string(c.kbits) + "\r\nm=audio 0 RTP/AVP 14\r\na=control:*\r\n");
    EXPECT_EQ(type, 14);
    EXPECT_EQ(size, RTP_MP3_MAX_PAYLOAD);

    void *handle = mp3open(path.c_str(), 0);
    ASSERT_NE(handle, nullptr);
    std::string received;
    int frames = 0;
    for (; frames < 1000; ++frames) {
      Packet packet = read_packet(rtp_mp3_reader, handle, size);
      if (packet.result <= 0) break;
      // The timestamp below is this rounded millisecond value times 90, not an exact sample
      // position: frame 1 at 44100 Hz starts at 26.12 ms, giving 26 and 2340.
      uint32_t ms = static_cast<uint32_t>(int64_t{frames} * c.samples_per_frame * 1000 / c.rate);
      EXPECT_EQ(packet.send_time, ms);
      EXPECT_EQ(packet.timestamp, ms * 90);
      // At 48 kHz the frame length divides evenly, 144 * 192 / 48 = 576, so only the padding bit,
      // bit 1 of the third header byte, can add a byte.
      if (c.rate == 48000 && packet.data.size() >= 3) {
        int padding = packet.data[2] >> 1 & 1;
        EXPECT_EQ(packet.result, 144 * c.kbits / 48 + padding);
      }
      received.append(packet.data.begin(), packet.data.end());
    }
    EXPECT_GT(frames, 10);
    // An early stop on an error also ends the loop above; it shows up here as missing bytes.
    EXPECT_EQ(received, file.substr(rtsp_test::id3_end(file)));
    mp3close(handle);
  }
}

TEST_F(RtpReaderTest, Mp3FirstFrameSearch) {
  std::string source = dir_.file("s.mp3");
  ASSERT_TRUE(rtsp_test::make_mp3(source, 44100, 128, 1));
  const std::string file = zm_test::read_file(source);
  // The encoder's own tag is cut off so that each case decides what precedes the first frame. The
  // hand-made tag stores its length seven bits to a byte: 0x0F and 0x50 are 15 * 128 + 80 = 2000.
  const std::string frames = file.substr(rtsp_test::id3_end(file));
  // An ID3v2.3 tag of 2000 bytes: the search starts at byte 2010.
  std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x0F\x50", 10) + std::string(2000, '\xFF');
  struct Case {
    int line;
    std::string content;
    bool opens;
  } cases[] = {
      {__LINE__, tag + frames, true},
      {__LINE__, std::string(5000, 'x') + frames, true},
      // Nothing within the first 6000 bytes searched.
      {__LINE__, std::string(6500, 'x') + frames, false},
      {__LINE__, std::string(100, 'x'), false},
      // An ID3v1 tag at the end is not audio, even where it reads as a
      // frame (a 72-byte MPEG-2.5 frame here).
      {__LINE__, frames + "TAG" + std::string("\xFF\xE3\x18\x00", 4) + std::string(121, '\0'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("search.mp3");
    zm_test::write_file(path, c.content);
    void *handle = mp3open(path.c_str(), 0);
    ASSERT_EQ(handle != nullptr, c.opens);
    if (!handle) {
      int32_t type = 0, size = 0;
      EXPECT_EQ(sdp_of(rtp_mp3_reader, path, &type, &size), "");
      continue;
    }
    std::string received;
    for (int i = 0; i < 1000; ++i) {
      Packet packet = read_packet(rtp_mp3_reader, handle, RTP_MP3_MAX_PAYLOAD);
      if (packet.result <= 0) break;
      received.append(packet.data.begin(), packet.data.end());
    }
    // Whatever surrounds the audio, a tag, filler or the trailing 128 bytes, must not reach the
    // payloads.
    EXPECT_EQ(received, frames);
    mp3close(handle);
  }
}

TEST_F(RtpReaderTest, Mp3RewindGoesBackWholeFrames) {
  std::string path = dir_.file("r.mp3");
  ASSERT_TRUE(rtsp_test::make_mp3(path, 44100, 128, 10));
  void *handle = mp3open(path.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  std::vector<Packet> packets;
  // After 320 reads, a memory of 300 frames reaches back to index 20, which the far rewind below
  // expects. Reading frame 315 again in between must not push frame 20 out.
  for (int i = 0; i < 320; ++i) packets.push_back(read_packet(rtp_mp3_reader, handle, RTP_MP3_MAX_PAYLOAD));
  mp3rewind(handle, 5);
  Packet again = read_packet(rtp_mp3_reader, handle, RTP_MP3_MAX_PAYLOAD);
  EXPECT_EQ(again.data, packets[315].data);
  EXPECT_EQ(again.send_time, packets[315].send_time);
  // Beyond the 300 remembered frames the oldest remembered one is taken.
  mp3rewind(handle, 1000);
  again = read_packet(rtp_mp3_reader, handle, RTP_MP3_MAX_PAYLOAD);
  EXPECT_EQ(again.send_time, packets[20].send_time);
  EXPECT_EQ(again.data, packets[20].data);
  // A frame larger than the capacity ends the track.
  EXPECT_LT(read_packet(rtp_mp3_reader, handle, 100).result, 0);
  mp3close(handle);
}

TEST(RtpMp3Header, ParsesLayerThreeHeaders) {
  struct Case {
    int line;
    uint8_t bytes[4];
    // Lengths are rounded down and include the padding byte: 144 * 128000 / 44100 gives 417, or
    // 418 with padding. With mpeg2 set the factor is 72, so 64 kbit/s at 22050 Hz gives 208. The
    // flag also covers MPEG-2.5, as in the 8000 Hz case.
    int32_t ok, rate, frequency, length, mpeg2;
  } cases[] = {
      {__LINE__, {0xFF, 0xFB, 0x90, 0x00}, 1, 128, 44100, 417, 0},
      {__LINE__, {0xFF, 0xFB, 0x92, 0x00}, 1, 128, 44100, 418, 0},
      {__LINE__, {0xFF, 0xFA, 0xE8, 0x00}, 1, 320, 32000, 1440, 0},  // no CRC bit: still Layer III
      {__LINE__, {0xFF, 0xFB, 0xEA, 0x00}, 1, 320, 32000, 1441, 0},
      {__LINE__, {0xFF, 0xF3, 0x80, 0x00}, 1, 64, 22050, 208, 1},
      {__LINE__, {0xFF, 0xE3, 0x88, 0x00}, 1, 64, 8000, 576, 1},
      {__LINE__, {0xFF, 0xFD, 0x90, 0x00}, 0, 0, 0, 0, 0},  // Layer II
      {__LINE__, {0xFF, 0xFB, 0xF0, 0x00}, 0, 0, 0, 0, 0},  // bad bit rate
      {__LINE__, {0xFF, 0xFB, 0x9C, 0x00}, 0, 0, 0, 0, 0},  // reserved sample rate
      {__LINE__, {0xFE, 0xFB, 0x90, 0x00}, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    rtp_mp3_file record{};
    int32_t rate = 0, frequency = 0, length = 0;
    EXPECT_EQ(mp3ParseHeader(&record, c.bytes, &rate, &frequency, &length), c.ok);
    // For a rejected header only the return value is checked; the outputs are left open.
    if (!c.ok) continue;
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(frequency, c.frequency);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(record.mpeg2, c.mpeg2);
  }
}

}  // namespace
