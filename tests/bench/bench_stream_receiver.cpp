// Throughput of the stream receiver into a player buffer: a local file and
// an HTTP body on loopback, each delivered in 64 KiB portions to a callback
// that only counts them. The figure (bytes per second) is the receiver's
// own cost: reads, notifications and the record's lock per portion.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream.h"
#include "zm_test_util.h"

namespace {

// 32 MiB, a whole number of the 1 MiB blocks that both sources write, so 32 blocks give exactly
// this size. It makes 512 full portions of 64 KiB.
constexpr size_t k_size = 32u << 20;
constexpr int32_t k_portion = 64 << 10;

// Guards g_bytes and g_ended, which the callback changes while run_one waits on g_done.
std::mutex g_mutex;
std::condition_variable g_done;
int64_t g_bytes = 0;
bool g_ended = false;

// While transmitting, value is added as a number of bytes. The end needs both a state past the
// running ones and a receiver_thread of 0, because run_one frees the stream as soon as it sees
// g_ended.
int32_t count(int32_t value, upnp_renderer_streaminfo *stream) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (stream->state == UPNP_STREAM_STATE_TRANSMITTING) g_bytes += value;
  if (stream->state > UPNP_STREAM_STATE_LAST_RUNNING && stream->receiver_thread == 0) {
    g_ended = true;
    g_done.notify_all();
  }
  return 0;
}

// Runs one fetch to its end; the bytes delivered.
template <typename Start>
int64_t run_one(Start start) {
  {
    // Reset before the start, since the callback may already run before start returns.
    std::lock_guard<std::mutex> g(g_mutex);
    g_bytes = 0;
    g_ended = false;
  }
  upnp_renderer_streaminfo *stream = nullptr;
  // A fetch that does not start counts as 0 bytes, which the callers' size check turns into an
  // error.
  if (start(&stream) != 200) return 0;
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate covers an end that came before the wait began as well as spurious wake-ups.
  // After 60 s the wait gives up, and the bytes so far are returned.
  g_done.wait_for(lock, std::chrono::seconds(60), [] { return g_ended; });
  const int64_t bytes = g_bytes;
  // Released before the stream is freed, so that a callback needing the mutex cannot be blocked by
  // this thread meanwhile.
  lock.unlock();
  upnp_renderer_free_streaminfo(stream);
  return bytes;
}

void BM_FileIntoPlayerBuffer(benchmark::State &state) {
  upnp_mem_init();
  zm_test::ScratchDir dir(ZM_BENCH_SCRATCH);
  const std::string path = dir.file("stream.bin");
  const std::string block(1 << 20, 'x');
  upnp_file *f = upnp_file_open_write(path.c_str());
  for (size_t i = 0; i < k_size / block.size(); ++i) upnp_file_write(f, block.data(), static_cast<int32_t>(block.size()));
  upnp_file_close(f);
  // One buffer serves all iterations, as run_one waits for the end of a fetch before the next
  // begins.
  std::vector<char> buffer(k_portion);
  for (auto _ : state) {
    const int64_t bytes = run_one([&](upnp_renderer_streaminfo **s) {
      return upnp_renderer_create_file_stream(buffer.data(), k_portion, path.c_str(), -1, "application/octet-stream",
                                              0, 1, count, s);
    });
    if (bytes != static_cast<int64_t>(k_size)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
// Real time is used because the bytes arrive through the receiver while this thread mostly sleeps
// in run_one; its own CPU time would make the rate far too high.
BENCHMARK(BM_FileIntoPlayerBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Serves k_size bytes to every GET (HEAD gets the head alone).
class Server {
 public:
  Server() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(socket_, 8);
    socklen_t n = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set, so url() is usable as soon as
    // the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    // The thread sees the flag after a poll of at most 50 ms when idle. The socket is closed only
    // after the join, because run still polls it.
    stop_ = true;
    thread_.join();
    close(socket_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream.bin"; }

 private:
  // Serves one connection at a time and reads the request byte by byte up to the blank line, so
  // nothing beyond the head is consumed.
  void run() {
    const std::string body(1 << 20, 'y');
    while (!stop_) {
      pollfd p = {socket_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(socket_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) head += ch;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(k_size) + "\r\nConnection: close\r\n\r\n";
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Any other method gets the same head, with the full Content-Length but no body. A failed or
      // short send ends the body early.
      if (head.compare(0, 4, "GET ") == 0)
        for (size_t i = 0; i < k_size / body.size(); ++i)
          if (send(c, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size())) break;
      close(c);
    }
  }
  int socket_;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HttpIntoPlayerBuffer(benchmark::State &state) {
  upnp_mem_init();
  // One server answers the fetches of all iterations, so starting it and its thread stays outside
  // the timed loop.
  Server server;
  std::vector<char> buffer(k_portion);
  const std::string url = server.url();
  for (auto _ : state) {
    const int64_t bytes = run_one([&](upnp_renderer_streaminfo **s) {
      return upnp_renderer_get_http_stream(buffer.data(), k_portion, url.c_str(), nullptr, nullptr, count, s);
    });
    if (bytes != static_cast<int64_t>(k_size)) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_HttpIntoPlayerBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
