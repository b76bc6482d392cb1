// The stream receiver: file and pipe streams, the notification rule and the
// release of records whose thread is blocked; HTTP streams against loopback
// servers written here (HEAD and GET lines, redirects, ranges, pause by
// closing and by stalling, chunked bodies); ICY stations; downloads.

#include <fcntl.h>
#include <unistd.h>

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

using cp_test::StreamPeer;

// A xorshift generator keeping the low byte of each step. The same seed gives the same bytes, and
// the data has no simple repetition, so a lost, doubled or swapped block shows in a comparison.
// The seed must not be 0, because the state would then stay 0 and every byte with it.
std::string pattern(size_t size, uint32_t seed = 2463534242u) {
  std::string data(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

// Waits for a condition, at most seconds.
bool eventually(const std::function<bool()> &condition, int seconds = 20) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the deadline, so it runs at least once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the player heard. One at a time: the callback has no user pointer
// before the creator sets one, so it reports to the current recorder.
struct Recorder {
  // Guards the fields the receiver thread fills while the test reads them. The hook is outside its
  // protection and is therefore set before a stream is created.
  std::mutex mutex;
  std::vector<uint32_t> states;
  std::vector<int32_t> values;
  std::string bytes;
  int finals = 0;  // notifications after the thread cleared its field
  // Called inside the callback; its answer is the callback's.
  std::function<int32_t(upnp_renderer_streaminfo *, int32_t)> hook;

  // Returns a copy, so the caller can walk it while the receiver thread still appends.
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
  bool heard(uint32_t state) {
    std::lock_guard<std::mutex> g(mutex);
    for (uint32_t s : states)
      if (s == state) return true;
    return false;
  }
};
// Changed without a lock, so the tests install a new recorder only after the stream before it has
// ended or been released, and before the next one starts.
Recorder *g_recorder = nullptr;

// The stream callback, run on the receiver thread. A cleared receiver_thread, read under the
// stream's own lock, marks the final notification. Both locks are free again before the hook runs,
// because a hook may pause or release the stream. The stream is not touched after the hook, which
// may have freed it.
int32_t record(int32_t value, upnp_renderer_streaminfo *stream) {
  Recorder *r = g_recorder;
  if (!r) return 0;
  upnp_renderer_lock_section(stream);
  const bool final = stream->receiver_thread == 0;
  upnp_renderer_unlock_section(stream);
  {
    std::lock_guard<std::mutex> g(r->mutex);
    r->states.push_back(stream->state);
    r->values.push_back(value);
    // In this state value is the number of bytes in the player's buffer. They are copied at once,
    // since the next block reuses the same buffer.
    if (stream->state == UPNP_STREAM_STATE_TRANSMITTING && value > 0) r->bytes.append(stream->player_buffer, value);
    if (final) ++r->finals;
  }
  return r->hook ? r->hook(stream, value) : 0;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    g_recorder = &recorder_;
  }
  void TearDown() override {
    // Every record is gone, also those whose thread was blocked.
    EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
    // Cleared only after the wait above, because recorder_ dies with the fixture and a running
    // thread would still report to it.
    g_recorder = nullptr;
    upnp_renderer_set_stall_steps(0);
  }
  // Waits for the final notification of n receiver threads.
  bool ended(int n = 1) {
    // Each receiver thread ends with one final notification, so a stream that was paused and
    // resumed needs n = 2. A released stream sends none, and waiting here for it would time out.
    return eventually([&] { return recorder_.final_count() >= n; });
  }
  std::string file_with(const std::string &name, const std::string &content) {
    const std::string path = dir_.file(name);
    upnp_file *f = upnp_file_open_write(path.c_str());
    EXPECT_NE(f, nullptr);
    // EXPECT and not ASSERT, because gtest's fatal assertions can only stand in functions that
    // return void.
    EXPECT_EQ(upnp_file_write(f, content.data(), static_cast<int32_t>(content.size())),
              static_cast<int32_t>(content.size()));
    upnp_file_close(f);
    return path;
  }

  Recorder recorder_;
  zm_test::ScratchDir dir_;
  // The size sets the largest block: a file of 10000 bytes gives full blocks of 1000, which is why
  // a pause at the third block leaves exactly 3000 bytes.
  char buffer_[1000];
};

// ---- Files and pipes ----

TEST_F(StreamTest, AFileGoesThroughItsStatesWithItsExactBytes) {
  const std::string content = pattern(4321);
  const std::string path = file_with("song.mp3", content);
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "audio/mpeg", 0, 1, record,
                                             &s),
            200);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.data(), content);
  const std::vector<uint32_t> states = recorder_.seen();
  // Four is the minimum: new, connected, one block and the end. The loop below leaves out the
  // first two and the last state, so the number of blocks stays open.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], UPNP_STREAM_STATE_NEW);
  EXPECT_EQ(states[1], UPNP_STREAM_STATE_CONNECTED);
  for (size_t i = 2; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], UPNP_STREAM_STATE_TRANSMITTING) << i;
  EXPECT_EQ(states.back(), UPNP_STREAM_STATE_END);
  EXPECT_EQ(s->position, 4321);
  EXPECT_EQ(s->flags & UPNP_STREAM_FLAG_BYTE_RANGES, UPNP_STREAM_FLAG_BYTE_RANGES);
  // A time seek is not possible on a file.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 1, 1000), 701);
  upnp_renderer_free_streaminfo(s);

  // A start offset skips the head of the file.
  Recorder second;
  g_recorder = &second;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "audio/mpeg", 4000, 1,
                                             record, &s),
            200);
  ASSERT_TRUE(eventually([&] { return second.final_count() >= 1; }));
  // 4321 bytes less the offset of 4000 leaves the last 321.
  EXPECT_EQ(second.data(), content.substr(4000));
  upnp_renderer_free_streaminfo(s);
  // The local recorder goes out of scope here, so the fixture's one takes its place before
  // TearDown.
  g_recorder = &recorder_;
}

TEST_F(StreamTest, ConstructorsRefuseMissingArguments) {
  // Starts as a non-null value that is never dereferenced, so the null check after the first case
  // proves that a refused call writes the out parameter.
  upnp_renderer_streaminfo *s = reinterpret_cast<upnp_renderer_streaminfo *>(1);
  struct Case {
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
         // All arguments are present here and only the file is missing, hence 500 instead of the
         // 402 for bad arguments.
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
  EXPECT_EQ(upnp_renderer_pause_stream(nullptr), 701);
  // 1 is the refusal, the same answer a stopped stream gives to a late notification.
  EXPECT_EQ(upnp_renderer_notify_stream_callback(2, 0, nullptr), 1);
  upnp_renderer_free_streaminfo(nullptr);
}

TEST_F(StreamTest, APipePlaysAndRefusesEverySeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string content = pattern(25000, 7);
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, nullptr, fds[0], "audio/L16", 0, 1, record, &s),
            200);
  EXPECT_STREQ(s->url, "<pipe>");
  // Both units are refused, and so is fetching again. None of the three may harm the stream: it
  // still has to deliver all its bytes afterwards.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 0, 10), 701);
  EXPECT_EQ(upnp_renderer_seek_stream(s, 1, 10), 701);
  EXPECT_EQ(upnp_renderer_reget_stream(s), 701);
  // A pipe may take fewer bytes than offered, so the loop advances by what write returned. Pieces
  // of 3000 bytes do not match the player's buffer of 1000, so one write spans several blocks.
  std::thread writer([&] {
    size_t at = 0;
    while (at < content.size()) {
      const ssize_t n = write(fds[1], content.data() + at, std::min<size_t>(3000, content.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing the write end gives the receiver its end of file. Without it the thread would wait
    // for more data and the END state would not come. The read end is not closed here, because
    // this stream was created with 1 and owns it.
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
  ASSERT_TRUE(eventually([&] { return recorder_.heard(UPNP_STREAM_STATE_CONNECTED); }));
  upnp_renderer_stop_stream(s);
  // After the stop the notification answers 1 without calling the callback, which the missing
  // TRANSMITTING state below confirms.
  EXPECT_EQ(upnp_renderer_notify_stream_callback(UPNP_STREAM_STATE_TRANSMITTING, 5, s), 1);
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder_.seen().back(), UPNP_STREAM_STATE_STOP_REQUESTED);
  EXPECT_FALSE(recorder_.heard(UPNP_STREAM_STATE_TRANSMITTING));
  upnp_renderer_free_streaminfo(s);

  // A release while the thread waits on a silent pipe: nothing is heard
  // after it, and the record goes as soon as the thread has left.
  Recorder second;
  g_recorder = &second;
  // The same descriptor serves a second stream, which works only because the first release left it
  // open.
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, nullptr, fds[0], "audio/L16", 0, 0, record, &s),
            200);
  ASSERT_TRUE(eventually([&] { return second.heard(UPNP_STREAM_STATE_CONNECTED); }));
  upnp_renderer_free_streaminfo(s);
  // The number of records is polled because s may already be freed, and no final notification will
  // come to wait for.
  EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  EXPECT_EQ(second.final_count(), 0);
  // The descriptor is still the creator's.
  EXPECT_EQ(write(fds[1], "x", 1), 1);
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
    // The counter moves only on data blocks, and the exact comparison makes the pause happen once:
    // after the resume it goes on from 4.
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
  // Three blocks of 1000 bytes; nothing may follow the block in which the pause was asked for.
  EXPECT_EQ(recorder_.data(), content.substr(0, 3000));
  EXPECT_EQ(upnp_renderer_pause_stream(s), 701);  // not transmitting
  ASSERT_EQ(upnp_renderer_resume_stream(s), 200);
  // The resume runs a new receiver thread, whose final notification is the second one this
  // recorder gets.
  ASSERT_TRUE(ended(2));
  // The recorder kept its first 3000 bytes, so equality shows that the resume neither skipped nor
  // repeated any.
  EXPECT_EQ(recorder_.data(), content);
  EXPECT_EQ(upnp_renderer_resume_stream(s), 701);  // nothing to resume

  // A byte seek restarts there; the player hears the restart first.
  Recorder second;
  g_recorder = &second;
  // The stream has already ended; the seek starts it again and delivers the last 1000 of the 10000
  // bytes.
  ASSERT_EQ(upnp_renderer_seek_stream(s, 0, 9000), 200);
  ASSERT_TRUE(eventually([&] { return second.final_count() >= 1; }));
  EXPECT_EQ(second.data(), content.substr(9000));
  const std::vector<uint32_t> states = second.seen();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), UPNP_STREAM_STATE_RESTARTED);
  EXPECT_EQ(s->start_offset, 9000);
  EXPECT_EQ(upnp_renderer_seek_stream(s, 0, -1), 701);
  // An unknown unit gives 500, whereas a negative position in a known unit gives 701.
  EXPECT_EQ(upnp_renderer_seek_stream(s, 7, 0), 500);
  upnp_renderer_free_streaminfo(s);
  g_recorder = &recorder_;
}

TEST_F(StreamTest, TheCallbackMayReleaseItsRecord) {
  const std::string path = file_with("a.bin", pattern(5000));
  // Released on the first block, while the thread is still reading.
  recorder_.hook = [](upnp_renderer_streaminfo *s, int32_t) {
    // The record may be gone once this returns, so the hook does nothing more with it.
    if (s->state == UPNP_STREAM_STATE_TRANSMITTING) upnp_renderer_free_streaminfo(s);
    return 0;
  };
  upnp_renderer_streaminfo *s = nullptr;
  ASSERT_EQ(upnp_renderer_create_file_stream(buffer_, sizeof buffer_, path.c_str(), -1, "a/b", 0, 1, record, &s),
            200);
  EXPECT_TRUE(eventually([] { return upnp_renderer_stream_count() == 0; }));
  // One block and no more: the release in the first callback silences the stream, although 4000
  // bytes of the file are left.
  EXPECT_EQ(recorder_.data().size(), 1000u);
  EXPECT_EQ(recorder_.final_count(), 0);
}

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
  // 50 of 200 gives 50 * 100 / 200 = 25 percent and ends in "\r", so the next print overwrites the
  // line. When position equals length a newline follows. A length of 0 must print 000% and not
  // divide by it.
  for (const Case &c : cases) {
    // A zeroed record is enough, since only position and length are set for the print; no thread
    // or buffer is involved.
    upnp_renderer_streaminfo s = {};
    s.position = c.position;
    s.length = c.length;
    testing::internal::CaptureStdout();
    upnp_renderer_show_streampos(&s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << "line " << c.line;
  }
}

}  // namespace
