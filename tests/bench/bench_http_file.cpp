// Ranged GET throughput of the file delivery on loopback against reading
// the same file locally, and the server's CPU time per GB served.
//
// A 100 MB file is made below the build tree (or in ZM_BENCH_DIR) and
// served by the real accept loop and connection thread of this process
// through the "/disk" handler; one keep-alive connection asks for it in
// ranges of 8 MiB, the way players fetch. The local figure reads the file
// with read() in 1-MiB blocks from the page cache. The server's CPU time is
// the process's CPU time less that of the client thread.
//
// Counters: MB_per_s (both), ratio (served / local, on the served run),
// server_cpu_ms_per_GB.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_delivery_hooks.h"
#include "upnp_cds_lookups.h"
#include "http_file_cache_hooks.h"
#include "http_handlers.h"
#include "http_server.h"
#include "upnp_http_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

// Makes one patterned file, reads it directly, then fetches it range by range from an HTTP server
// running in the same process. The local run stores its speed in a global that the served run
// divides by, so it is registered first. The server struct installs the hooks and the handler
// before its accept thread starts, and its stop() has to follow every successful start(). The file
// is shared by both benchmarks and removed by main at the end.
constexpr int64_t k_file_size = 100LL * 1000 * 1000;
constexpr int64_t k_range = 8LL << 20;

std::string g_path;
// Stays 0 when the local benchmark has not run, for example when filtered out; the served run then
// reports no ratio.
double g_local_mb_per_s = 0;

// Resolves every id to the benchmark file. The id is cut in place at its first slash, so
// "O1/bench.mpg" would become "O1". mime and wav may be null; path and duration may not.
void lookup_file(char *id, char **path, int64_t *duration, char **mime, int32_t *wav) {
  if (char *slash = strchr(id, '/')) *slash = '\0';
  *path = upnp_strdup_impl(g_path.c_str());
  *duration = 0;
  if (mime) *mime = upnp_strdup_impl("video/mpeg");
  if (wav) *wav = 44;
}

void no_queue(const char *, const char *, const char *, int32_t, int32_t, int32_t) {}

const db_lookup_hooks k_lookups = {lookup_file, nullptr, nullptr, nullptr, nullptr, nullptr};
const HTTP_delivery_hooks k_hooks = {no_queue, nullptr, nullptr, nullptr, nullptr};
const HTTP_file_cache_hooks k_cache_hooks = {http_file_filecache_free, http_file_filecache_modification_time};

bool make_file() {
  const char *dir = getenv("ZM_BENCH_DIR");
  g_path = std::string(dir && *dir ? dir : ZM_BENCH_SCRATCH) + "/bench_http_file.mpg";
  int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  // Keeps the low byte of the sum: 7, 138, then 269 - 256 = 13. As 131 is odd, all 256 byte values
  // occur before the pattern repeats.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  int64_t left = k_file_size;
  while (left > 0) {
    // 100,000,000 bytes make 95 full blocks of 1,048,576 and a last one of 385,280.
    size_t n = static_cast<size_t>(left < static_cast<int64_t>(block.size()) ? left : block.size());
    // A short or failed write leaves left above 0, which the return value reports as failure.
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= static_cast<int64_t>(n);
  }
  close(fd);
  return left == 0;
}

// With CLOCK_THREAD_CPUTIME_ID the result covers the calling thread alone, so both readings of a
// difference must come from the same thread.
double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole process, every thread.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The accept thread works on record through a pointer, so the object must stay in place until
// stop() has joined it. Destroying it with the thread still joinable would terminate the program.
struct server {
  HTTP_server record{};
  std::thread accept_thread;

  bool start() {
    upnp_mem_init();
    g_server_running.store(1);
    HTTP_set_delivery_hooks(&k_hooks);
    db_set_lookup_hooks(&k_lookups);
    HTTP_set_file_cache_hooks(&k_cache_hooks);
    upnp_http_register_handler(HTTP_send_file, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/disk", 0);
    strcpy(record.IP, "127.0.0.1");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0 for the kernel to choose; getsockname then supplies the value the
    // client connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      return false;
    record.http_port = ntohs(address.sin_port);
    record.socket = listener;
    accept_thread = std::thread(HTTP_accept_Impl, &record);
    return true;
  }

  void stop() {
    g_server_running.store(0);
    // The descriptor is kept in a local because record.socket is zeroed before the socket is shut
    // down and closed.
    int s = record.socket;
    __atomic_store_n(&record.socket, 0, __ATOMIC_RELEASE);
    shutdown(s, SHUT_RDWR);
    close(s);
    if (accept_thread.joinable()) accept_thread.join();
    // Gives open connections up to 500 x 10 ms = 5 s to finish before the handlers are
    // unregistered.
    for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i) usleep(10000);
    http_unregister_all_handlers();
  }
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One ranged GET on the connection; the body bytes received, -1 on failure.
int64_t ranged_get(int fd, int64_t first, int64_t last, std::vector<char> &buffer) {
  std::string request = "GET /disk/video/O1/bench.mpg HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                        std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string head;
  int64_t body = 0;
  // A negative value means the header is still incomplete, so received bytes are collected in head
  // until the blank line turns up.
  int64_t need = -1;
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return -1;
    if (need < 0) {
      head.append(buffer.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = head.find("Content-Length: ");
      if (at == std::string::npos) return -1;
      // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
      need = strtoll(head.c_str() + at + 16, nullptr, 10);
      // The receive that completes the header may already carry body bytes. With 1000 bytes
      // collected and the blank line found at 196, 1000 - 196 - 4 = 800 belong to the body.
      body = static_cast<int64_t>(head.size() - end - 4);
    } else {
      body += n;
    }
    // The connection is kept alive, so the length has to end the loop; another recv would wait for
    // data that is not coming.
    if (body >= need) return body;
  }
}

void BM_LocalRead(benchmark::State &state) {
  if (g_path.empty() && !make_file()) {
    state.SkipWithError("cannot make the 100 MB file");
    return;
  }
  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  double started = seconds_of(CLOCK_MONOTONIC);
  for (auto _ : state) {
    int fd = open(g_path.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) bytes += n;
    close(fd);
  }
  double elapsed = seconds_of(CLOCK_MONOTONIC) - started;
  g_local_mb_per_s = static_cast<double>(bytes) / 1e6 / elapsed;
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] = g_local_mb_per_s;
}
BENCHMARK(BM_LocalRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RangedGet(benchmark::State &state) {
  if (g_path.empty() && !make_file()) {
    state.SkipWithError("cannot make the 100 MB file");
    return;
  }
  server s;
  if (!s.start()) {
    state.SkipWithError("no loopback server");
    return;
  }
  int fd = connect_to(s.record.http_port);
  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  bool failed = fd < 0;
  double started = seconds_of(CLOCK_MONOTONIC);
  double cpu_started = process_cpu_seconds();
  double client_started = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    for (int64_t first = 0; !failed && first < k_file_size; first += k_range) {
      // Range ends are inclusive. The file takes 12 requests: 11 of 8,388,608 bytes and a last one
      // cut to 7,725,312.
      int64_t last = first + k_range - 1 < k_file_size ? first + k_range - 1 : k_file_size - 1;
      int64_t got = ranged_get(fd, first, last, buffer);
      // Catches the -1 of a broken exchange as well as an answer of the wrong length, such as the
      // whole file instead of the range.
      if (got != last - first + 1) failed = true;
      bytes += got;
    }
  }
  double elapsed = seconds_of(CLOCK_MONOTONIC) - started;
  // The client runs on this thread, so subtracting its CPU time from that of the process leaves
  // the server's threads.
  double server_cpu = (process_cpu_seconds() - cpu_started) - (seconds_of(CLOCK_THREAD_CPUTIME_ID) - client_started);
  // Closed before stop(), so that the server's connection can end instead of being waited for.
  // Both steps come before the failure return, which would otherwise leave the accept thread
  // running.
  if (fd >= 0) close(fd);
  s.stop();
  if (failed) {
    state.SkipWithError("a ranged GET failed");
    return;
  }
  double mb_per_s = static_cast<double>(bytes) / 1e6 / elapsed;
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] = mb_per_s;
  if (g_local_mb_per_s > 0) state.counters["ratio"] = mb_per_s / g_local_mb_per_s;
  // Milliseconds over units of 10^9 bytes: 0.5 s of CPU time for 2 GB gives 250.
  state.counters["server_cpu_ms_per_GB"] = server_cpu * 1000.0 / (static_cast<double>(bytes) / 1e9);
}
BENCHMARK(BM_RangedGet)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char **argv) {
  // No catalogue is open, so the delivery's look for a time-seek table
  // fails and says so; the log takes that quietly.
  std::string log = std::string(ZM_BENCH_SCRATCH) + "/bench_http_file.log";
  upnp_log_init(log.c_str());
  upnp_log_set_mode(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removed only after all benchmarks have run, since they share the file.
  if (!g_path.empty()) unlink(g_path.c_str());
  upnp_log_exit();
  unlink(log.c_str());
  return 0;
}
