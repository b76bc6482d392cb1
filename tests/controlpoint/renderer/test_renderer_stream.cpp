// The stream receiver: file and pipe streams, the notification rule and the
// release of records whose thread is blocked; HTTP streams against loopback
// servers written here (HEAD and GET lines, redirects, ranges, pause by
// closing and by stalling, chunked bodies); ICY stations; downloads.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cp_stream_peer.h"
#include "upnp_cp_transfer.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_renderer_http_stream.h"
#include "upnp_renderer_icy.h"
#include "upnp_renderer_stream.h"
#include "zm_test_log.h"
#include "zm_test_util.h"

namespace {

using cp_test::pattern;
using cp_test::eventually;
using cp_test::StreamPeer;

// What the player heard. One at a time: the callback has no user pointer
// before the creator sets one, so it reports to the current recorder.
struct Recorder {
  // Guards the fields below, because a receiver thread appends to them while the test thread
  // polls. The hook is not covered by it: tests set it before the stream is created, and record()
  // calls it with the mutex released.
  std::mutex mutex;
  std::vector<uint32_t> states;
  std::vector<int32_t> values;
  std::string bytes;
  int finals = 0;  // notifications after the thread cleared its field
  // Called inside the callback; its answer is the callback's.
  std::function<int32_t(upnp_renderer_streaminfo *, int32_t)> hook;

  // Hands out a copy made under the mutex, so the caller can index it while a receiver thread goes
  // on appending.
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> g(mutex);
    return states;
  }
  std::string data() {
    std::lock_guard<std::mutex> g(mutex);
    return bytes;
  }
  int final_count() {
    std::lock_guard<std::mutex> g(mutex);
    return finals;
  }
  // Looks through the whole history and not just the last entry, so a test that polls for
  // CONNECTED still succeeds when later states have already followed.
  bool heard(uint32_t state) {
    std::lock_guard<std::mutex> g(mutex);
    for (uint32_t s : states)
      if (s == state) return true;
    return false;
  }
};
// Must be set before the call that starts a stream, as the first notification may come before that
// call returns. A test that points it at a local Recorder has to point it back before that object
// goes out of scope; with null, record() answers 0 and notes nothing.
Recorder *g_recorder = nullptr;

// The callback given to the streams of these tests. It works out whether the notification is
// final, notes state, value and bytes under the recorder's mutex, and calls the hook last. The
// hook may release the record, so the stream must not be read after it returns.
int32_t record(int32_t value, upnp_renderer_streaminfo *stream) {
  Recorder *r = g_recorder;
  if (!r) return 0;
  upnp_renderer_lock_section(stream);
  // A cleared thread field marks the last notification of a receiver thread. It is read under the
  // record's own lock, because the receiver thread and calls from other threads share that field.
  const bool final = stream->receiver_thread == 0;
  upnp_renderer_unlock_section(stream);
  {
    // This scope ends before the hook runs. A hook may block for a long time while the test thread
    // reads data(), as the seek test does; holding the mutex across the hook would stop that read.
    std::lock_guard<std::mutex> g(r->mutex);
    r->states.push_back(stream->state);
    r->values.push_back(value);
    // In the TRANSMITTING state a positive value is the number of bytes now in the player buffer.
    // They are copied out here because the next block reuses the same buffer.
    if (stream->state == UPNP_STREAM_STATE_TRANSMITTING && value > 0) r->bytes.append(stream->player_buffer, value);
    if (final) ++r->finals;
  }
  return r->hook ? r->hook(stream, value) : 0;
}

// Gives each test a recorder, a scratch directory and a player buffer, and checks at the end that
// no stream record is left. Tests that need a fresh history put a local Recorder in g_recorder and
// poll that one directly.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    g_recorder = &recorder_;
  }
  void TearDown() override {
    // Every record is gone, also those whose thread was blocked.
    EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
    // Cleared after the wait for the record count, since a receiver thread that is still running
    // could otherwise be using the recorder while the fixture goes away.
    g_recorder = nullptr;
    // The stalling tests change this global setting; it is put back so that it does not carry over
    // into the next test.
    upnp_renderer_set_stall_steps(0);
  }
  // Waits for the final notification of n receiver threads.
  bool ended(int n = 1) {
    // Counts the finals of recorder_ since the test began, so the number adds up over restarts: a
    // file that is paused and then resumed gives one final for each thread, and the second wait is
    // ended(2). It does not see what a local Recorder heard.
    return eventually([&] { return recorder_.final_count() >= n; });
  }
  std::string file_with(const std::string &name, const std::string &content) {
    const std::string path = dir_.file(name);
    upnp_file *f = upnp_file_open_write(path.c_str());
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(upnp_file_write(f, content.data(), static_cast<int32_t>(content.size())),
              static_cast<int32_t>(content.size()));
    upnp_file_close(f);
    return path;
  }

  Recorder recorder_;
  zm_test::ScratchDir dir_;
  // Its size sets the largest block a delivery can bring. A file of 5000 bytes comes in five
  // blocks of 1000, which is what the tests that act on the first or third block count on.
  char buffer_[1000];
};

// ---- Files and pipes ----

TEST_F(StreamTest, AFileGoesThroughItsStatesWithItsExactBytes) {
  // Not a multiple of the 1000-byte buffer, so the last block is a short one of 321 bytes and a
  // receiver that rounded up or dropped the rest would show.
  const std::string content = pattern(4321);
  const std::string path = file_with("song.mp3", content);
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "audio/mpeg", 0, 1, record,
                                             &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  const std::vector<uint32_t> states = recorder_.seen();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], UPNP_STREAM_STATE_NEW);
  EXPECT_EQ(states[1], UPNP_STREAM_STATE_CONNECTED);
  // The bound i + 1 leaves out the last entry, which must be END; what lies between CONNECTED and
  // the end has to be TRANSMITTING.
  for (size_t i = 2; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], UPNP_STREAM_STATE_TRANSMITTING) << i;
  EXPECT_EQ(states.back(), UPNP_STREAM_STATE_END);
  // The record outlives its receiver thread until it is released, so its fields can be read here.
  // After the final notification no thread of this stream changes them.
  EXPECT_EQ(s->position, 4321);
  EXPECT_EQ(s->flags & UPNP_STREAM_FLAG_BYTE_RANGES, UPNP_STREAM_FLAG_BYTE_RANGES);
  // A time seek is not possible on a file.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 1, 1000), 701);
  // Released before the second stream is made, because that stream reuses both the pointer s and
  // the player buffer.
  upnp_renderer_free_streaminfo(s);

  // A start offset skips the head of the file.
  Recorder second;
  g_recorder = &second;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "audio/mpeg", 4000, 1,
                                             record, &s),
            200);
  ASSERT_TRUE(eventually([&] { return second.final_count() >= 1; }));
  // With 4321 bytes and a start offset of 4000, the 321 bytes from 4000 to 4320 remain.
  EXPECT_EQ(second.data(), content.substr(4000));
  upnp_renderer_free_streaminfo(s);
  // second is destroyed when the test body ends, which is before TearDown runs, so the pointer
  // must leave it now.
  g_recorder = &recorder_;
}

TEST_F(StreamTest, ConstructorsRefuseMissingArguments) {
  // Starts as a non-null address that is not dereferenced. A constructor that refuses its
  // arguments must still store null through the last parameter, and this start value makes a
  // missing store visible.
  upnp_renderer_streaminfo *s = reinterpret_cast<upnp_renderer_streaminfo *>(1);
  struct Case {
    // Each row keeps its own source line, so a failure inside the shared loop still names the row
    // that caused it.
    int line;
    std::function<int32_t()> call;
    int32_t rc;
  } cases[] = {
      {__LINE__, [&] { return upnp_renderer_create_file_stream(nullptr, 10, "x", -1, "a/b", 0, 1, record, &s); }, 402},
      {__LINE__, [&] { return upnp_renderer_create_file_stream(buffer_, 0, "x", -1, "a/b", 0, 1, record, &s); }, 402},
      {__LINE__, [&] { return upnp_renderer_create_file_stream(buffer_, 10, nullptr, -1, "a/b", 0, 1, record, &s); },
       402},
      {__LINE__, [&] { return upnp_renderer_create_file_stream(buffer_, 10, "x", -1, nullptr, 0, 1, record, &s); },
       402},
      {__LINE__,
       [&] {
         // The arguments are complete here but the file does not exist, so the answer is 500 and
         // not the 402 given for missing arguments.
         return upnp_renderer_create_file_stream(buffer_, 10, dir_.file("none").c_str(), -1, "a/b", 0, 1, record, &s);
       },
       500},
      {__LINE__, [&] { return upnp_renderer_get_http_stream(buffer_, 10, nullptr, nullptr, nullptr, record, &s); },
       402},
      // Only plain HTTP is fetched.
      {__LINE__,
       [&] { return upnp_renderer_get_http_stream(buffer_, 10, "rtp://1.2.3.4/x", nullptr, nullptr, record, &s); },
       402},
      {__LINE__,
       [&] { return upnp_renderer_get_http_stream(buffer_, 10, "https://1.2.3.4/x", nullptr, nullptr, record, &s); },
       402},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), c.rc) << "line " << c.line;
    EXPECT_EQ(s, nullptr) << "line " << c.line;
  }
  EXPECT_EQ(upnp_renderer_resume_stream(nullptr), 402);
  EXPECT_EQ(upnp_renderer_seek_stream(nullptr, 0, 0), 402);
  // The answers to a null record differ: resume and seek give 402, while pause gives 701 as it
  // does for a stream that is not transmitting. The notify function gives 1, the same refusal it
  // gives after a stop.
  EXPECT_EQ(upnp_renderer_pause_stream(nullptr), 701);
  EXPECT_EQ(upnp_renderer_notify_stream_callback(2, 0, nullptr), 1);
  upnp_renderer_free_streaminfo(nullptr);
}

TEST_F(StreamTest, APipePlaysAndRefusesEverySeek) {
  // The seventh constructor argument is 1 here, which hands the read end over to the stream; this
  // test therefore closes just the write end. The next test passes 0 and closes both ends itself.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string content = pattern(25000, 7);
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, nullptr, fds[0], "audio/L16", 0, 1, record, &s),
            200);
  EXPECT_STREQ(s->url, "<pipe>");
  // Both seek kinds, 0 for bytes and 1 for time, are refused, and so is a fresh start, because
  // bytes already taken from a pipe cannot be read again. Nothing has been written yet, so the
  // receiver is still waiting while these calls are made.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 0, 10), 701);
  EXPECT_EQ(upnp_renderer_seek_stream(s, 1, 10), 701);
  EXPECT_EQ(upnp_renderer_reget_stream(s), 701);
  std::thread writer([&] {
    size_t at = 0;
    while (at < content.size()) {
      // write() may take less than it was offered, so the position moves by the count it returned
      // and not by 3000.
      const ssize_t n = write(fds[1], content.data() + at, std::min<size_t>(3000, content.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file. Without it the receiver
    // would wait for more bytes and the END state would not come.
    close(fds[1]);
  });
  writer.join();
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_END);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, AStopRefusesLateNotificationsAndReleaseWakesABlockedPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  upnp_renderer_streaminfo *s = nullptr;
  // The creator keeps the descriptor: the release leaves it open.
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, nullptr, fds[0], "audio/L16", 0, 0, record, &s),
            200);
  // Waits until the thread has passed its opening notifications, so that the stop meets a receiver
  // that is waiting for bytes and not one that is still starting.
  ASSERT_TRUE(eventually([&] { return recorder_.heard(UPNP_STREAM_STATE_CONNECTED); }));
  upnp_renderer_stop_stream(s);
  // Sends a notification by hand as a late one would come. The answer 1 means it was refused, and
  // the check below that TRANSMITTING was not heard proves that it did not reach the player.
  EXPECT_EQ(upnp_renderer_notify_stream_callback(UPNP_STREAM_STATE_TRANSMITTING, 5, s), 1);
  // Nothing was written to the pipe, so the stop itself has to bring the waiting thread to its
  // end.
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_STOP_REQUESTED);
  EXPECT_FALSE(recorder_.heard(UPNP_STREAM_STATE_TRANSMITTING));
  upnp_renderer_free_streaminfo(s);

  // A release while the thread waits on a silent pipe: nothing is heard
  // after it, and the record goes as soon as the thread has left.
  Recorder second;
  // The new stream reads from the same descriptor as the first one, which can work only because
  // the first release left it open.
  g_recorder = &second;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, nullptr, fds[0], "audio/L16", 0, 0, record, &s),
            200);
  ASSERT_TRUE(eventually([&] { return second.heard(UPNP_STREAM_STATE_CONNECTED); }));
  upnp_renderer_free_streaminfo(s);
  EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  // Checked after the record count has reached zero. Earlier, a zero would only mean that the
  // final notification had not come yet.
  EXPECT_EQ(second.final_count(), 0);
  // The descriptor is still the creator's.
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  // The one-byte write just made can succeed only while a read end is open, which shows that
  // neither release closed fds[0]. Both ends are therefore left for the test to close.
  close(fds[0]);
  close(fds[1]);
  g_recorder = &recorder_;
}

TEST_F(StreamTest, PauseResumeAndByteSeekOfAFileContinueAtTheExactByte) {
  const std::string content = pattern(10000, 3);
  const std::string path = file_with("clip.wav", content);
  // The player pauses after the third block.
  int blocks = 0;
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    // The counter moves only on data blocks, since the state is tested first. It passes 3 once, so
    // the blocks that follow the resume do not pause the stream again.
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING && ++blocks == 3) {
      EXPECT_EQ(upnp_renderer_pause_stream(s), 200);
    }
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "audio/wav", 0, 1, record, &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_PAUSED);
  // record() notes the bytes before it calls the hook, so the third block, during which the pause
  // was asked for, is included: 3 times 1000.
  EXPECT_EQ(recorder_.data(), content.substr(0, 3000));
  EXPECT_EQ(upnp_renderer_pause_stream(s), 701);  // not transmitting
  ASSERT_EQ(upnp_renderer_resume_stream(s), 200);
  // The pause ended the first receiver thread with a final notification; the resume starts
  // another, whose end is the second. The recorder then holds 3000 bytes from the first and 7000
  // from the second, with no byte lost or repeated at the seam.
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(recorder_.data(), content);
  EXPECT_EQ(upnp_renderer_resume_stream(s), 701);  // nothing to resume

  // A byte seek restarts there; the player hears the restart first.
  Recorder second;
  // Switched before the seek, so that the RESTARTED notification lands in this recorder and the
  // bytes of the first run stay out of it.
  g_recorder = &second;
  // The stream has already come to its end, and a seek still starts it again. From byte 9000 of
  // 10000 the last 1000 bytes are delivered.
  ASSERT_EQ(upnp_renderer_seek_stream(s, 0, 9000), 200);
  ASSERT_TRUE(eventually([&] { return second.final_count() >= 1; }));
  EXPECT_EQ(second.data(), content.substr(9000));
  const std::vector<uint32_t> states = second.seen();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), UPNP_STREAM_STATE_RESTARTED);
  EXPECT_EQ(s->start_offset, 9000);
  // A negative offset is refused as a position that cannot be reached, 701, while a seek kind
  // other than bytes or time gives 500.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 0, -1), 701);
  EXPECT_EQ(upnp_renderer_seek_stream(s, 7, 0), 500);
  upnp_renderer_free_streaminfo(s);
  g_recorder = &recorder_;
}

TEST_F(StreamTest, TheCallbackMayReleaseItsRecord) {
  // Five blocks long, so the release on the first block leaves four that must not be delivered any
  // more.
  const std::string path = file_with("a.bin", pattern(5000));
  // Released on the first block, while the thread is still reading.
  recorder_.hook = [](upnp_renderer_streaminfo *s, int32_t) {
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING) upnp_renderer_free_streaminfo(s);
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "a/b", 0, 1, record, &s),
            200);
  // s is not used from here on. The callback runs on the receiver thread and may have released the
  // record before the constructor returned.
  EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  EXPECT_EQ(recorder_.data().size(), 1000u);
  // A release is silent: the thread leaves without a final notification, so a test that releases
  // early has to wait on the record count and not on ended().
  EXPECT_EQ(recorder_.final_count(), 0);
}

// The percentage is padded to three digits: 50 of 200 gives 025%. The line ends in a bare CR while
// the stream runs, so the next one overwrites it, and in CR LF once position and length are equal.
// A length of 0 must print 000% and not divide by zero.
TEST(StreamProgress, PrintsPercentPositionAndLength) {
  struct Case {
    int line;
    int64_t position, length;
    const char *text;
  } cases[] = {
      {__LINE__, 0, 0, "000% - 0 / 0\r\n"},
      {__LINE__, 50, 200, "025% - 50 / 200\r"},
      {__LINE__, 200, 200, "100% - 200 / 200\r\n"},
  };
  for (const Case &c : cases) {
    upnp_renderer_streaminfo s = {};
    s.position = c.position;
    s.length = c.length;
    // Capturing starts anew for each row, so the text compared is the output of one call.
    testing::internal::CaptureStdout();
    upnp_renderer_show_streampos(&s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << "line " << c.line;
  }
}

// ---- HTTP: the pure steps ----

TEST(StreamRequestText, HeadGetAndDownloadLines) {
  // 1110 characters with its name and line end, meant to be longer than the request text can hold.
  const std::string long_extra = "X-Long: " + std::string(1100, 'a') + "\r\n";
  struct Case {
    int line;
    // The rows fix these rules: a HEAD asks for the content features and carries neither seek line
    // nor transfer mode. A GET asks for the features only while the type is unknown. The mode is
    // Streaming for audio, Interactive for images and Background for a download, and is left out
    // when the extra lines already name one. With application/force-download the byte range is
    // dropped, whereas a GET of unknown type keeps it.
    int32_t head;
    const char *mime, *seek, *extra;
    uint64_t flags;
    std::string text;
  } cases[] = {
      {__LINE__, 1, nullptr, nullptr, nullptr, 0, "getcontentFeatures.dlna.org: 1\r\n"},
      {__LINE__, 1, "audio/mpeg", "Range: bytes=5-\r\n", "X: y\r\n", 0, "X: y\r\ngetcontentFeatures.dlna.org: 1\r\n"},
      {__LINE__, 0, nullptr, "Range: bytes=5-\r\n", nullptr, 0,
       "Range: bytes=5-\r\ngetcontentFeatures.dlna.org: 1\r\n"},
      {__LINE__, 0, "audio/mpeg", nullptr, nullptr, 0, "transferMode.dlna.org: Streaming\r\n"},
      {__LINE__, 0, "image/jpeg", nullptr, nullptr, 0, "transferMode.dlna.org: Interactive\r\n"},
      {__LINE__, 0, nullptr, nullptr, nullptr, UPNP_STREAM_FLAG_DOWNLOAD,
       "transferMode.dlna.org: Background\r\ngetcontentFeatures.dlna.org: 1\r\n"},
      {__LINE__, 0, "video/mp4", nullptr, "transferMode.dlna.org: Interactive\r\n", UPNP_STREAM_FLAG_DOWNLOAD,
       "transferMode.dlna.org: Interactive\r\n"},
      {__LINE__, 0, "application/force-download", "Range: bytes=5-\r\n", nullptr, 0,
       "transferMode.dlna.org: Streaming\r\n"},
      {__LINE__, 0, "audio/mpeg", "TimeSeekRange.dlna.org: npt=1.500-\r\n", nullptr, 0,
       "TimeSeekRange.dlna.org: npt=1.500-\r\ntransferMode.dlna.org: Streaming\r\n"},
      // A line that does not fit whole is left out.
      {__LINE__, 1, nullptr, nullptr, long_extra.c_str(), 0, "getcontentFeatures.dlna.org: 1\r\n"},
  };
  for (const Case &c : cases) {
    upnp_renderer_streaminfo s = {};
    // The record is built by hand and not by a constructor, so its lock has to be initialised here
    // and deleted after the call.
    InitializeCriticalSection(&s.lock);
    // The casts let literals stand in for owned strings. That works because this record lives on
    // the stack and is not passed to the release function, which would try to free them.
    s.mime_type = const_cast<char *>(c.mime);
    s.seek_text = const_cast<char *>(c.seek);
    s.extra_headers = const_cast<char *>(c.extra);
    s.flags = c.flags;
    char out[UPNP_STREAM_REQUEST_TEXT_MAX + 1];
    createRequestHeaders(&s, c.head, out, sizeof out);
    EXPECT_EQ(std::string(out), c.text) << "line " << c.line;
    DeleteCriticalSection(&s.lock);
  }
  // The position needs more than 32 bits, so a narrowing on the way to the text would change the
  // digits.
  char *range = upnp_renderer_create_byte_range(1234567890123LL);
  // Takes milliseconds and writes seconds with three decimals: 61005 becomes 61.005, where the
  // zeros after the point must not be lost. Both texts are allocated and freed by the caller.
  char *time = upnp_renderer_create_time_range(61005);
  EXPECT_STREQ(range, "Range: bytes=1234567890123-\r\n");
  EXPECT_STREQ(time, "TimeSeekRange.dlna.org: npt=61.005-\r\n");
  upnp_free_impl(range);
  upnp_free_impl(time);
}

TEST(StreamResponseHead, PositionsLengthAndTimes) {
  struct Case {
    int line;
    const char *head;
    // The length is that of the whole resource: with Content-Range 100-199/1000 and Content-Length
    // 100 it is 1000. Times are in milliseconds, so npt=10.000-20.000/60.000 gives a time position
    // of 10000 and a duration of 60000. A start offset or time position of -1 means that the head
    // named none.
    int64_t length, position, start_offset;
    int32_t time_position, duration;
  } cases[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 500, 0, -1, -1, 0},
      {__LINE__, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\n", 1000, 100,
       100, -1, 0},
      {__LINE__,
       "HTTP/1.1 200 OK\r\nTimeSeekRange.dlna.org: npt=10.000-20.000/60.000 bytes=2000-3999/9000\r\n"
       "Content-Length: 2000\r\n\r\n",
       9000, 2000, 2000, 10000, 60000},
      // A time answer without bytes: the Content-Range decides.
      {__LINE__,
       "HTTP/1.1 200 OK\r\nTimeSeekRange.dlna.org: npt=5-\r\nContent-Range: bytes 7-9/10\r\n\r\n", 10, 7, 7, 5000, 0},
      // A line without its CR is ignored.
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nTimeSeekRange.dlna.org: npt=5- bytes=1-2/3", 42, 0, -1, -1,
       0},
      // An unknown total: the Content-Length is taken.
      {__LINE__, "HTTP/1.1 206 OK\r\nContent-Range: bytes 50-99/*\r\nContent-Length: 50\r\n\r\n", 50, 50, 50, -1, 0},
      // A start that does not fit 63 bits is not a position.
      {__LINE__, "HTTP/1.1 206 OK\r\nContent-Range: bytes 99999999999999999999-1/5\r\n\r\n", 0, 0, -1, -1, 0},
  };
  for (const Case &c : cases) {
    // The record starts as zeros, so a -1 found afterwards was stored by setStreamParameters
    // itself.
    upnp_renderer_streaminfo s = {};
    snprintf(s.head, sizeof s.head, "%s", c.head);
    setStreamParameters(&s);
    EXPECT_EQ(s.length, c.length) << "line " << c.line;
    EXPECT_EQ(s.position, c.position) << "line " << c.line;
    EXPECT_EQ(s.start_offset, c.start_offset) << "line " << c.line;
    EXPECT_EQ(s.time_position, c.time_position) << "line " << c.line;
    EXPECT_EQ(s.duration, c.duration) << "line " << c.line;
  }
  // The length never shrinks.
  upnp_renderer_streaminfo s = {};
  // The record already knows 900 bytes; the head with 500 must leave that larger value in place.
  s.length = 900;
  snprintf(s.head, sizeof s.head, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
  setStreamParameters(&s);
  EXPECT_EQ(s.length, 900);

  char *location = nullptr;
  // The spaces after the colon are not part of the address. The result is a new string that the
  // caller frees.
  EXPECT_EQ(get_location("HTTP/1.1 302 Found\r\nLocation:   http://a/b\r\n\r\n", &location), 1);
  EXPECT_STREQ(location, "http://a/b");
  upnp_free_impl(location);
  // location still holds the address just freed, so finding null afterwards proves that a head
  // without the line overwrites it.
  EXPECT_EQ(get_location("HTTP/1.1 302 Found\r\n\r\n", &location), 0);
  EXPECT_EQ(location, nullptr);
}

TEST(StreamChunkLine, SizesAndBrokenLines) {
  struct Case {
    int line;
    const char *text;
    bool ok;
    // Sizes are hexadecimal: 1a is 26. The largest accepted is 7fffffffffffffff, the top of a
    // signed 64-bit number, and one more is refused. The row with 17 digits is 2 to the power of
    // 64, which would wrap to 0 and pass for the last chunk if overflow went unnoticed.
    int64_t size;
  } cases[] = {
      {__LINE__, "1a\r\n", true, 26},
      {__LINE__, "0\r\n", true, 0},
      {__LINE__, "A;name=value\r\n", true, 10},
      {__LINE__, "  ff \r\n", true, 255},
      {__LINE__, "7fffffffffffffff\r\n", true, INT64_MAX},
      {__LINE__, "8000000000000000\r\n", false, 0},
      {__LINE__, "10000000000000000\r\n", false, 0},
      {__LINE__, "-5\r\n", false, 0},
      {__LINE__, "\r\n", false, 0},
      {__LINE__, "zz\r\n", false, 0},
      {__LINE__, "12x\r\n", false, 0},
  };
  for (const Case &c : cases) {
    int64_t size = -1;
    EXPECT_EQ(upnp_renderer_parse_chunk_size(c.text, &size), c.ok) << "line " << c.line;
    // The size is compared only for accepted lines; for a refused one the test makes no demand on
    // what the output holds.
    if (c.ok) {
      EXPECT_EQ(size, c.size) << "line " << c.line;
    }
  }
}

// ---- HTTP against loopback servers ----

std::string head_200(size_t length, const std::string &more = "", const char *type = "audio/mpeg") {
  // The empty line that ends the head is added right after the extra text, so that text must
  // consist of whole lines, each with its CR LF.
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + more + "\r\n";
}

bool is_head(const std::string &request) { return request.compare(0, 5, "HEAD ") == 0; }

// A resource with byte ranges: HEAD, GET and GET with "Range: bytes=N-".
bool serve_ranged(int sock, const std::string &request, const std::string &content, bool ranges = true) {
  // In DLNA.ORG_OP=01 the first digit denies time seeking and the second grants byte ranges. The
  // first HTTP test relies on this when it expects the byte range flag without the time seek flag.
  const std::string accept =
      ranges ? "Accept-Ranges: bytes\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0\r\n" : "";
  if (is_head(request)) return StreamPeer::send_all(sock, head_200(content.size(), accept));
  // A request without a range, or one from byte 0, falls through to the plain 200 answer with the
  // whole content.
  const long long from = StreamPeer::range_start(request);
  if (from > 0 && ranges) {
    // The last position in Content-Range is inclusive, hence size minus 1. For byte 3000 of 20000
    // the answer says 3000-19999/20000 with a Content-Length of 17000. The start must not lie
    // beyond the content, or substr throws.
    const std::string rest = content.substr(static_cast<size_t>(from));
    StreamPeer::send_all(sock, "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes " +
                                   std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                   std::to_string(content.size()) + "\r\nContent-Length: " +
                                   std::to_string(rest.size()) + "\r\n" + accept + "\r\n" + rest);
    return false;
  }
  StreamPeer::send_all(sock, head_200(content.size(), accept) + content);
  return false;
}

TEST_F(StreamTest, HttpPlaysAfterHeadAndGetWithTheDlnaLines) {
  const std::string content = pattern(12345, 11);
  // The handler holds content by reference, and the peer is declared after it, so the peer is
  // destroyed first. The other tests keep the same order.
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_ranged(sock, request, content); });
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("song.mp3").c_str(), nullptr, nullptr,
                                          record, &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  const std::vector<uint32_t> states = recorder_.seen();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], UPNP_STREAM_STATE_NEW);
  EXPECT_EQ(states[1], UPNP_STREAM_STATE_CONNECTED);
  EXPECT_GT(recorder_.values[1], 0);  // the head length
  EXPECT_EQ(states.back(), UPNP_STREAM_STATE_END);
  // Masks both seek flags and compares with one of them, which checks in a single step that byte
  // ranges were found and time seeking was not.
  EXPECT_EQ(s->flags & (UPNP_STREAM_FLAG_BYTE_RANGES | UPNP_STREAM_FLAG_TIME_SEEK), UPNP_STREAM_FLAG_BYTE_RANGES);
  EXPECT_STREQ(s->mime_type, "audio/mpeg");
  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].compare(0, 19, "HEAD /song.mp3 HTTP"), 0) << requests[0];
  // The search text includes the CR LF before the name, so it matches a complete header line and
  // not the tail of another one.
  EXPECT_NE(requests[0].find("\r\ngetcontentFeatures.dlna.org: 1\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].compare(0, 18, "GET /song.mp3 HTTP"), 0) << requests[1];
  EXPECT_NE(requests[1].find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos);
  // The HEAD answer has already given the type, so the GET names a transfer mode and does not ask
  // for the features again.
  EXPECT_EQ(requests[1].find("getcontentFeatures"), std::string::npos);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, AFailingHeadFallsBackThroughIcyToAPlainGet) {
  const std::string content = pattern(3000, 12);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    // The HEAD and the ICY attempt both get a 404, so only the third request, a plain GET, can
    // bring the content.
    if (is_head(request) || request.find("Icy-MetaData:1") != std::string::npos)
      StreamPeer::send_all(sock, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    else
      StreamPeer::send_all(sock, head_200(content.size()) + content);
    return false;
  });
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("x").c_str(), nullptr, nullptr, record,
                                          &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_END);
  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(is_head(requests[0]));
  EXPECT_NE(requests[1].find("User-Agent: WinampMPEG/5.11\r\nIcy-MetaData:1\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[2].find("Icy-MetaData"), std::string::npos);
  // The ICY attempt failed, so the stream must not keep the mark of a live station.
  EXPECT_EQ(s->flags & UPNP_STREAM_FLAG_LIVE, 0u);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, RedirectsReplaceTheUrlUpToTen) {
  const std::string content = pattern(2000, 13);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    if (is_head(request)) {
      // The HEAD succeeds for every path, so the redirections are met by the GET alone. The answer
      // announces the close because the handler returns false after it.
      StreamPeer::send_all(sock, head_200(content.size(), "Connection: close\r\n"));
      return false;
    }
    const size_t at = request.find("GET /hop");
    if (at == 0) {
      // /hopN answers 302 to /hop(N-1); /hop0 to the content.
      const int n = atoi(request.c_str() + 8);
      // A request for /hopN takes N + 1 redirections to reach /content: one for hop0, ten for hop9
      // and eleven for hop10.
      const std::string next = n > 0 ? "hop" + std::to_string(n - 1) : "content";
      // The port is taken from the Host line of the request itself; 16 is the length of the text
      // searched for, so the digits start right behind it.
      StreamPeer::send_all(sock, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                                     std::to_string(atoi(request.c_str() + request.find("Host: 127.0.0.1:") + 16)) +
                                     "/" + next + "\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    StreamPeer::send_all(sock, head_200(content.size()) + content);
    return false;
  });
  struct Case {
    int line;
    const char *path;
    uint32_t state;
  } cases[] = {
      {__LINE__, "hop0", UPNP_STREAM_STATE_END},
      {__LINE__, "hop9", UPNP_STREAM_STATE_END},   // ten redirections
      {__LINE__, "hop10", UPNP_STREAM_STATE_ERROR},  // the eleventh is refused
  };
  for (const Case &c : cases) {
    Recorder r;
    // Each case has its own recorder, and its record is released at the end of the loop body,
    // before that recorder goes out of scope.
    g_recorder = &r;
    upnp_renderer_streaminfo *s = nullptr;
    ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url(c.path).c_str(), nullptr, nullptr,
                                            record, &s),
              200);
    ASSERT_TRUE(eventually([&] { return r.final_count() >= 1; })) << "line " << c.line;
    EXPECT_EQ(r.seen().back(), c.state) << "line " << c.line;
    if (c.state == UPNP_STREAM_STATE_END) {
      EXPECT_EQ(r.data(), content) << "line " << c.line;
      // The address in the record is the last redirection target and no longer the one the stream
      // was created with.
      EXPECT_EQ(std::string(s->url), peer.url("content")) << "line " << c.line;
    }
    upnp_renderer_free_streaminfo(s);
  }
  g_recorder = &recorder_;
}

TEST_F(StreamTest, PauseWithRangesClosesAndResumeAsksForTheExactByte) {
  const std::string content = pattern(20000, 14);
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_ranged(sock, request, content); });
  int blocks = 0;
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING && ++blocks == 3) {
      EXPECT_EQ(upnp_renderer_pause_stream(s), 200);
    }
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("a.mp3").c_str(), nullptr, nullptr,
                                          record, &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_PAUSED);
  // The amount is taken from what arrived and not assumed to be 3000, since a block from a socket
  // may be shorter than the buffer.
  const std::string before = recorder_.data();
  EXPECT_EQ(before, content.substr(0, before.size()));
  ASSERT_EQ(upnp_renderer_resume_stream(s), 200);
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(recorder_.data(), content);
  const std::vector<std::string> requests = peer.requests();
  // HEAD, first GET and the GET with the range: the resume asks for the rest without another HEAD.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].find("\r\nRange: bytes=" + std::to_string(before.size()) + "-\r\n"), std::string::npos)
      << requests[2];
  upnp_renderer_free_streaminfo(s);
}

// A seek while the player callback still holds the first block: the
// receiver that runs the callback leaves before the next one starts, so
// no two threads ever write the player buffer or call the player at once.
// The callback is held until the seek returns or two seconds pass; the
// seek may only return then if it gave up (refused, the fetch stopped).
TEST_F(StreamTest, ASeekWaitsForTheCallbackItInterrupts) {
  const std::string content = pattern(20000, 21);
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_ranged(sock, request, content); });
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool seek_returned = false;
  // inside counts the callbacks running at this moment and most keeps its highest value. They are
  // atomic because the case to be caught is two receiver threads in the hook together.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> receivers_seen{0};
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    const int now = ++inside;
    if (now > most) most = now;
    // The receiver count belongs to the record, so it is read under the record's lock and released
    // before the test's own lock is taken; the two are not held together here.
    upnp_renderer_lock_section(s);
    if (s->receivers > receivers_seen) receivers_seen = s->receivers;
    upnp_renderer_unlock_section(s);
    std::unique_lock<std::mutex> guard(lock);
    // held is set once and stays set, so just the first block is detained and the blocks after the
    // seek pass freely.
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING && !held) {
      held = true;
      changed.notify_all();
      // Waiting gives up the lock, so the test thread and the seeking thread can take it
      // meanwhile. The limit of 60 seconds lets the test fail instead of hanging.
      changed.wait_for(guard, std::chrono::seconds(60), [&] { return released; });
    }
    --inside;
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("a.mp3").c_str(), nullptr, nullptr,
                                          record, &s),
            200);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return held; }));
  }
  // The callback is still detained, and record() noted the first block before calling the hook.
  // This is therefore the full content delivered before the seek, and nothing can be added while
  // it is read.
  const std::string before = recorder_.data();
  int32_t result = 0;
  // The seek needs a thread of its own: it waits for the callback that this thread has yet to let
  // go, so calling it here would block the release.
  std::thread seeker([&] {
    result = upnp_renderer_seek_stream(s, 0, 15000);
    std::lock_guard<std::mutex> guard(lock);
    seek_returned = true;
    changed.notify_all();
  });
  bool returned_while_held;
  {
    std::unique_lock<std::mutex> guard(lock);
    // Gives the value of the condition when the wait ends: true if the seek returned within two
    // seconds, false if it was still waiting for the callback.
    returned_while_held = changed.wait_for(guard, std::chrono::seconds(2), [&] { return seek_returned; });
    released = true;
    changed.notify_all();
  }
  // result is a plain variable written by the seeking thread, so it is read after this join.
  seeker.join();
  if (returned_while_held) {
    // Only a seek that gave up returns before the callback did.
    EXPECT_EQ(result, 701);
  } else {
    // The interrupted receiver and its successor each give a final notification. The player has
    // then heard the first block followed by the 5000 bytes from 15000 on, and nothing from
    // between.
    EXPECT_EQ(result, 200);
    ASSERT_TRUE(ended(2));
    EXPECT_EQ(recorder_.data(), before + content.substr(15000));
  }
  // The hook refers to local variables of this test, so the receivers must have made their last
  // call before the counters are read and the test body is left.
  ASSERT_TRUE(ended(returned_while_held ? 1 : 2));
  EXPECT_EQ(most.load(), 1) << "two callbacks at once";
  EXPECT_EQ(receivers_seen.load(), 1) << "two receivers on one record";
  upnp_renderer_free_streaminfo(s);
}

// A player that starts its stream again from its callback, on the last
// notification of the thread that runs the callback, gets the new thread
// at once: the thread it waits for is its own, leaving.
TEST_F(StreamTest, TheCallbackMayStartItsRecordAgain) {
  const std::string content = pattern(3000, 5);
  const std::string path = file_with("again.bin", content);
  // Written by the old receiver thread and read by the test thread. Zero stands for a call that
  // has not returned yet.
  std::atomic<int32_t> again{0};
  bool asked = false;
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    if (s->state == UPNP_STREAM_STATE_END && !asked) {
      // Set before the new start, as the new thread may reach its own END while that call is still
      // running; seeing the flag, it does not start a third run.
      asked = true;
      again.store(upnp_renderer_reget_stream(s));
    }
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "a/b", 0, 1, record, &s),
            200);
  ASSERT_TRUE(ended(2));
  // The new thread may end before the call that started it has returned.
  EXPECT_TRUE(eventually([&] { return again.load() != 0; }));
  EXPECT_EQ(again.load(), 200);
  // The recorder adds both runs together, and the second one starts at the first byte again.
  EXPECT_EQ(recorder_.data(), content + content);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, PauseWithoutRangesStallsAndDeliversTheStalledBytesFirst) {
  zm_test::LogCapture log(8);
  upnp_renderer_set_stall_steps(2);
  const std::string content = pattern(3000, 15);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    // The last argument leaves out the range lines, so the stream cannot pause by closing and
    // asking again for the rest. It has to keep the connection and read from it slowly.
    serve_ranged(sock, request, content, false);
    // Keeps the connection up after the last byte until the client closes it, so the server does
    // not end the transfer while the stream is paused.
    if (!is_head(request)) StreamPeer::await_close(sock);
    return false;
  });
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    // During the callback the position does not yet count the block being delivered, so it is 0 on
    // the first block. After the resume it is higher and the hook does not pause again.
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING && s->position == 0) {
      EXPECT_EQ(upnp_renderer_pause_stream(s), 200);
    }
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("b.mp3").c_str(), nullptr, nullptr,
                                          record, &s),
            200);
  // The log is the sign that two bytes were read during the pause, and the limits checked at the
  // end depend on it.
  ASSERT_TRUE(eventually([&] { return log.text().find("pauseByStalling reading one byte (total 2)") != std::string::npos; }));
  // The two stalled bytes are held back, so the player has still heard just the first block.
  EXPECT_EQ(recorder_.data(), content.substr(0, 1000));
  ASSERT_EQ(upnp_renderer_resume_stream(s), 200);
  // One final is enough here: a pause by stalling keeps its receiver thread, unlike a pause that
  // closes the connection.
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  // The first delivery after the pause holds the stalled bytes.
  std::vector<int32_t> values;
  std::vector<uint32_t> states;
  {
    // Both lists are copied under one lock, so that an index means the same notification in each.
    std::lock_guard<std::mutex> g(recorder_.mutex);
    values = recorder_.values;
    states = recorder_.states;
  }
  size_t paused = 0;
  while (paused < states.size() && states[paused] != UPNP_STREAM_STATE_PAUSED) ++paused;
  ASSERT_LT(paused + 1, states.size());
  EXPECT_EQ(states[paused + 1], UPNP_STREAM_STATE_TRANSMITTING);
  // Two bytes were logged before the resume, and one more may have been read before it took
  // effect, hence two or three.
  EXPECT_GE(values[paused + 1], 2);
  EXPECT_LE(values[paused + 1], 3);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, AStallThatFillsThePlayerBufferStopsTheStream) {
  upnp_renderer_set_stall_steps(1);
  const std::string content = pattern(100, 16);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    serve_ranged(sock, request, content, false);
    if (!is_head(request)) StreamPeer::await_close(sock);
    return false;
  });
  recorder_.hook = [&](upnp_renderer_streaminfo *s, int32_t) {
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING && s->position == 0) upnp_renderer_pause_stream(s);
    return 0;
  };
  // With four bytes for the player, and a body of 100, the stalled bytes soon fill the buffer.
  // There is no room to hold more and no resume comes, so the stream ends as if a stop had been
  // asked for.
  char small[4];
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(small, sizeof small, peer.url("c").c_str(), nullptr, nullptr, record, &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_STOP_REQUESTED);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, BodiesEndByTheirFraming) {
  struct Case {
    int line;
    // The rest of the GET answer after its Content-Type line: more header lines, the empty line
    // and the body.
    std::string answer;
    // A broken size line, a missing CR LF after the chunk data or an early close end in ERROR, yet
    // the bytes that came before are still delivered. With neither length nor chunks, the close of
    // the connection is the regular end.
    uint32_t state;
    std::string bytes;
  } cases[] = {
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", UPNP_STREAM_STATE_END,
       "hello world"},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", UPNP_STREAM_STATE_ERROR, "hello"},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", UPNP_STREAM_STATE_ERROR, ""},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX3\r\nabc\r\n", UPNP_STREAM_STATE_ERROR, "hello"},
      {__LINE__, "Transfer-Encoding: chunked\r\n\r\n9\r\nhello", UPNP_STREAM_STATE_ERROR, "hello"},
      // A body that stops before its announced length is no success.
      {__LINE__, "Content-Length: 10\r\n\r\nhello", UPNP_STREAM_STATE_ERROR, "hello"},
      {__LINE__, "Content-Length: 5\r\n\r\nhello", UPNP_STREAM_STATE_END, "hello"},
      {__LINE__, "\r\nhello", UPNP_STREAM_STATE_END, "hello"},
  };
  for (const Case &c : cases) {
    StreamPeer peer([&](int sock, const std::string &request, int) {
      // The HEAD answer gives no length, so the framing of each row comes from the GET alone.
      if (is_head(request))
        StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
      else
        StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + c.answer);
      return false;
    });
    Recorder r;
    g_recorder = &r;
    upnp_renderer_streaminfo *s = nullptr;
    ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("t").c_str(), nullptr, nullptr, record,
                                            &s),
              200);
    ASSERT_TRUE(eventually([&] { return r.final_count() >= 1; })) << "line " << c.line;
    EXPECT_EQ(r.seen().back(), c.state) << "line " << c.line;
    EXPECT_EQ(r.data(), c.bytes) << "line " << c.line;
    upnp_renderer_free_streaminfo(s);
  }
  g_recorder = &recorder_;
}

TEST_F(StreamTest, ReleaseWhileTheThreadWaitsForTheServerLeavesNothing) {
  StreamPeer peer([&](int sock, const std::string &request, int) {
    // Announces 100000 bytes but sends none of them, which leaves the receiver waiting for a body.
    StreamPeer::send_all(sock, head_200(100000, "Connection: close\r\n"));
    // Returns when the client closes, so the handler can finish only if the release of the record
    // takes the connection down.
    if (!is_head(request)) StreamPeer::await_close(sock);
    return false;
  });
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("slow").c_str(), nullptr, nullptr, record,
                                          &s),
            200);
  ASSERT_TRUE(eventually([&] { return recorder_.heard(UPNP_STREAM_STATE_CONNECTED); }));
  upnp_renderer_free_streaminfo(s);
  EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  EXPECT_EQ(recorder_.final_count(), 0);
}

// The general constructor sends the seek line and the extra header lines
// it is given and keeps the flags it is given.
TEST_F(StreamTest, GeneralConstructorSendsSeekExtraLinesAndKeepsItsFlags) {
  const std::string content = pattern(5000, 19);
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_ranged(sock, request, content); });
  struct Case {
    int line;
    const char *seek, *extra;
    uint64_t flags;
    size_t from;               // the first byte delivered
    const char *get_has;       // a line the GET carries
    const char *get_has_not;   // a line it does not carry
  } cases[] = {
      {__LINE__, nullptr, "X-Probe: yes\r\n", UPNP_STREAM_FLAG_DOWNLOAD, 0,
       "\r\nX-Probe: yes\r\ntransferMode.dlna.org: Background\r\n", "Range:"},
      {__LINE__, "Range: bytes=1000-\r\n", "", 0, 1000, "\r\nRange: bytes=1000-\r\n", "Background"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Recorder recorder;
    g_recorder = &recorder;
    // The peer serves both rows and keeps the requests of the earlier one, so the count is taken
    // before each stream.
    const size_t before = peer.requests().size();
    upnp_renderer_streaminfo *s = nullptr;
    ASSERT_EQ(upnp_renderer_create_http_stream(buffer_, sizeof buffer_, peer.url("g.mp3").c_str(), c.seek, c.extra,
                                               record, c.flags, &s),
              200);
    ASSERT_TRUE(eventually([&] { return recorder.final_count() >= 1; }));
    EXPECT_EQ(recorder.data(), content.substr(c.from));
    EXPECT_EQ(recorder.seen().back(), UPNP_STREAM_STATE_END);
    // Tests just the bits that were passed in, since the stream adds flags of its own, such as the
    // one for byte ranges.
    EXPECT_EQ(s->flags & c.flags, c.flags);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_GT(requests.size(), before);
    const std::string &get = requests.back();
    EXPECT_EQ(get.compare(0, 4, "GET "), 0) << get;
    EXPECT_NE(get.find(c.get_has), std::string::npos) << get;
    EXPECT_EQ(get.find(c.get_has_not), std::string::npos) << get;
    upnp_renderer_free_streaminfo(s);
  }
  g_recorder = &recorder_;
}

// Closing the connection wakes the receiver thread blocked on a server
// that sends no more, and the stream comes to its end.
TEST_F(StreamTest, ClosingTheSocketWakesABlockedReceiver) {
  StreamPeer peer([&](int sock, const std::string &request, int) {
    StreamPeer::send_all(sock, head_200(100000, "Connection: close\r\n"));
    if (!is_head(request)) StreamPeer::await_close(sock);
    return false;
  });
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_http_stream(buffer_, sizeof buffer_, peer.url("quiet").c_str(), nullptr, nullptr, record,
                                          &s),
            200);
  ASSERT_TRUE(eventually([&] { return recorder_.heard(UPNP_STREAM_STATE_CONNECTED); }));
  // No receiver has ended yet, so the end seen afterwards is brought about by the close.
  EXPECT_EQ(recorder_.final_count(), 0);
  upnp_renderer_close_socket(s);
  ASSERT_TRUE(ended());
  // Accepts END or a state numbered above it: the thread must come to an end, but the test does
  // not fix which one the closed connection leads to.
  EXPECT_GE(recorder_.seen().back(), static_cast<uint32_t>(UPNP_STREAM_STATE_END));
  EXPECT_TRUE(recorder_.data().empty());
  upnp_renderer_close_socket(nullptr);
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, ADownloadFetchesExactlyTheServedBytes) {
  const std::string content = pattern(70000, 17);
  StreamPeer peer([&](int sock, const std::string &request, int) { return serve_ranged(sock, request, content); });
  const std::string path = dir_.file("copy.bin");
  g_recorder = nullptr;
  // The download runs on this receiver as the program installs it.
  struct Installed {
    // Installs in the constructor and removes in the destructor, so the receiver is taken out
    // again even if a failed ASSERT leaves the test early.
    Installed() { upnp_cp_set_download_receiver(upnp_renderer_download_receiver()); }
    ~Installed() { upnp_cp_set_download_receiver(nullptr); }
  } installed;
  // Zero says that the download was started. The file may be read only after the wait below, when
  // no download and no stream record is left.
  ASSERT_EQ(upnp_download(peer.url("file.bin").c_str(), path.c_str()), 0);
  ASSERT_TRUE(eventually([] { return upnp_cp_downloads_running() == 0 && upnp_renderer_stream_count() == 0; }));
  EXPECT_EQ(zm_test::read_file(path), content);
  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\ntransferMode.dlna.org: Background\r\n"), std::string::npos) << requests[1];
  g_recorder = &recorder_;
}

// ---- ICY ----

TEST(StreamIcyMetadata, TitleAndUrlWithTheirChangeBits) {
  // The rows share one icy record and build on each other: a value missing from a block keeps the
  // one before it, as the title C does in the fourth row. The first row expects both changes,
  // because an empty URL differs from none at all; the same empty URL later is no change.
  struct Case {
    int line;
    const char *block;
    const char *title, *url;
    uint32_t changes;
  } cases[] = {
      {__LINE__, "StreamTitle='A - B';StreamUrl='';", "A - B", "", 3},
      {__LINE__, "StreamTitle='A - B';StreamUrl='';", "A - B", "", 0},  // the same block again
      {__LINE__, "StreamTitle='C';StreamUrl='';", "C", "", UPNP_ICY_TITLE_CHANGED},
      {__LINE__, "StreamUrl='http://x/';", "C", "http://x/", UPNP_ICY_URL_CHANGED},
      // Without its "';" the value runs to the end of the block.
      {__LINE__, "StreamTitle='open end", "open end", "http://x/", UPNP_ICY_TITLE_CHANGED},
      {__LINE__, "StreamTitle=", "", "http://x/", UPNP_ICY_TITLE_CHANGED},
  };
  upnp_renderer_icy icy = {};
  for (const Case &c : cases) {
    // Cleared before each block, so the bits compared belong to this block alone.
    icy.changes = 0;
    // The parser takes a writable text, so it gets a copy; the comparison after the call shows
    // that it left the block as it was.
    std::string block = c.block;
    upnp_icy_parse_metadata(&icy, &block[0]);
    EXPECT_EQ(block, c.block) << "line " << c.line;
    EXPECT_STREQ(icy.title, c.title) << "line " << c.line;
    EXPECT_STREQ(icy.stream_url ? icy.stream_url : "", c.url) << "line " << c.line;
    EXPECT_EQ(icy.changes, c.changes) << "line " << c.line;
  }
  upnp_free_impl(icy.title);
  upnp_free_impl(icy.stream_url);
}

TEST_F(StreamTest, AnIcyStationLosesItsMetadataBlocksAndKeepsItsTitle) {
  // a1 and a2 fill the announced interval of 8192 bytes exactly, and the station ends with the 100
  // bytes of a3.
  const std::string a1 = pattern(8192, 21), a2 = pattern(8192, 22), a3 = pattern(100, 23);
  std::string meta = "StreamTitle='A - B';StreamUrl='';";
  // The byte in front of a metadata block counts units of 16. The text has 33 characters, so it is
  // padded to 48 and announced as 3. The second block is a length byte of 0 with nothing after it,
  // and leaves title and change bits as they were.
  meta.resize(48, '\0');
  StreamPeer peer([&](int sock, const std::string &request, int) {
    if (request.find("Icy-MetaData:1") == std::string::npos) return false;
    StreamPeer::send_all(sock,
                         "ICY 200 OK\r\nicy-name: Test FM\r\nicy-genre:Jazz\r\nicy-metaint:8192\r\nicy-br:128\r\n"
                         "icy-pub:1\r\ncontent-type: audio/mpeg\r\n\r\n" +
                             a1 + std::string(1, 3) + meta + a2 + std::string(1, '\0') + a3);
    return false;
  });
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_get_live_http_stream(buffer_, sizeof buffer_, peer.url("live").c_str(), nullptr, record,
                                               &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), a1 + a2 + a3);
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_END);
  EXPECT_EQ(upnp_renderer_pause_stream(s), 701);
  ASSERT_NE(s->icy, nullptr);
  EXPECT_STREQ(s->icy->title, "A - B");
  EXPECT_STREQ(s->icy->stream_url, "");
  EXPECT_EQ(s->icy->changes, 3u);
  // The text after the colon is taken as it stands, so the blank in "icy-name: Test FM" stays,
  // while the genre was sent without one.
  EXPECT_STREQ(s->icy->name, " Test FM");
  EXPECT_STREQ(s->icy->genre, "Jazz");
  EXPECT_EQ(s->icy->metaint, 8192);
  EXPECT_EQ(s->icy->bitrate, 128);
  EXPECT_EQ(s->icy->pub, 1);
  EXPECT_STREQ(s->mime_type, "audio/mpeg");
  upnp_renderer_free_streaminfo(s);
}

TEST_F(StreamTest, IcyAnswersPlaylistsAndStationTypes) {
  const std::string audio = pattern(5000, 24);
  StreamPeer peer([&](int sock, const std::string &request, int) {
    if (is_head(request)) {
      // The HEAD of /icyhead is answered the ICY way.
      StreamPeer::send_all(sock, request.find("/icyhead") != std::string::npos
                                     ? "ICY 200 OK\r\n\r\n"
                                     : "HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    const int port = atoi(request.c_str() + request.find("Host: 127.0.0.1:") + 16);
    if (request.compare(0, 10, "GET /list ") == 0) {
      // The station address inside the playlist ends in ".mp3", yet that row expects
      // application/octet-stream: the address found in the playlist does not decide the type.
      const std::string body = "[playlist]\nFile1=http://127.0.0.1:" + std::to_string(port) + "/station.mp3\n";
      StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    } else {
      // There is no Content-Length, so the close of the connection marks the end of the audio.
      StreamPeer::send_all(sock, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + audio);
    }
    return false;
  });
  struct Case {
    int line;
    const char *path;
    bool live;  // made live, else found to be live
    const char *mime;
  } cases[] = {
      // An octet-stream station whose URL ends in ".mp3" gets that type.
      {__LINE__, "radio.mp3", true, "audio/mpeg"},
      {__LINE__, "radio", true, "application/octet-stream"},
      // A playlist body is followed.
      {__LINE__, "list", true, "application/octet-stream"},
      // A HEAD answered "ICY" makes the stream live.
      {__LINE__, "icyhead/x.mp3", false, "audio/mpeg"},
  };
  for (const Case &c : cases) {
    Recorder r;
    g_recorder = &r;
    upnp_renderer_streaminfo *s = nullptr;
    const std::string url = peer.url(c.path);
    ASSERT_EQ(c.live ? upnp_renderer_get_live_http_stream(buffer_, sizeof buffer_, url.c_str(), nullptr, record, &s)
                     : upnp_renderer_get_http_stream(buffer_, sizeof buffer_, url.c_str(), nullptr, nullptr, record,
                                                     &s),
              200);
    ASSERT_TRUE(eventually([&] { return r.final_count() >= 1; })) << "line " << c.line;
    EXPECT_EQ(r.data(), audio) << "line " << c.line;
    EXPECT_STREQ(s->mime_type, c.mime) << "line " << c.line;
    EXPECT_NE(s->flags & UPNP_STREAM_FLAG_LIVE, 0u) << "line " << c.line;
    // Unlike a redirection, following a playlist leaves the address in the record as it was
    // requested.
    EXPECT_EQ(std::string(s->url), url) << "line " << c.line;
    upnp_renderer_free_streaminfo(s);
  }
  g_recorder = &recorder_;
}

}  // namespace
