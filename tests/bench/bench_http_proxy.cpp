// Relay throughput of the online-content proxy against fetching the same
// stream directly.
//
// A stand-in internet server thread of this process serves a 100 MB
// "video/mp4" body from memory on 127.0.0.1. The direct figure fetches it
// from there; the relayed figure fetches the online item's "/httpproxy" URL
// from the real accept loop and connection thread of this process, whose
// proxy handler fetches the stream and relays it in 128000-byte pieces.
//
// Counters: MB_per_s (both), ratio (relayed / direct, on the relayed run).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db_object.h"
#include "http_handlers.h"
#include "http_server.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

// Also the announced Content-Length and the exact count both benchmarks demand of each fetch, so a
// truncated transfer is reported as an error and not as a speed.
constexpr int64_t k_stream_size = 100LL * 1000 * 1000;

// Left by the direct benchmark for the relayed one. It stays 0 when the direct run was filtered
// out or failed, and then no ratio is reported.
double g_direct_mb_per_s = 0;
std::string g_stream_url;

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The port is left at zero in the cleared address, so bind picks a free one and getsockname reads
// it back for the caller. On failure the result is -1 and the port is not written.
int listen_loopback(int *port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// The stand-in internet server: every connection gets the whole stream.
struct upstream {
  // Negative also means not started yet, which is what both benchmarks test before calling
  // start().
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  bool start() {
    listener = listen_loopback(&port);
    if (listener < 0) return false;
    thread = std::thread([this] {
      std::vector<char> block(1 << 20);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      while (!stop.load()) {
        pollfd entry = {listener, POLLIN, 0};
        // The 100 ms limit lets the loop look at stop regularly; a plain accept would block the
        // join in the destructor until another client came.
        if (poll(&entry, 1, 100) <= 0) continue;
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        char request[4096];
        if (recv(c, request, sizeof request, 0) <= 0) {
          close(c);
          continue;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                           std::to_string(k_stream_size) + "\r\nConnection: close\r\n\r\n";
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        for (int64_t left = k_stream_size; ok && left > 0;) {
          size_t n = static_cast<size_t>(left < static_cast<int64_t>(block.size()) ? left : block.size());
          // A send may take fewer bytes than asked, so left falls by what was really sent. The
          // next piece starts at the front of the block again, which is fine because clients check
          // only the count. With full sends, 95 blocks of 1048576 bytes leave a last piece of
          // 385280.
          ssize_t sent = send(c, block.data(), n, MSG_NOSIGNAL);
          ok = sent > 0;
          if (ok) left -= sent;
        }
        close(c);
      }
    });
    g_stream_url = "http://127.0.0.1:" + std::to_string(port) + "/video.mp4";
    return true;
  }
  // The thread polls the listener, so it has to be joined before the descriptor is closed.
  ~upstream() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

upstream &the_upstream() {
  static upstream u;
  return u;
}

db_object *bench_item(const char *) {
  db_object *item = db_object_add_prop(nullptr, DB_PROP_RES_ONLINE, upnp_strdup_impl(g_stream_url.c_str()), 0);
  return db_object_add_prop(item, DB_PROP_MIME_TYPE, "video/mp4", 1);
}

// One GET of path on port; the body bytes received, -1 on failure.
int64_t fetch(int port, const std::string &path, std::vector<char> &buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  // Stays -1 until the blank line is found, which tells an answer without a complete header from
  // an empty body.
  int64_t body = -1;
  ssize_t n;
  // Content-Length is not read: the loop ends when the server closes the connection or an error
  // occurs.
  while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
    if (body >= 0) {
      body += n;
      continue;
    }
    head.append(buffer.data(), static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    // Body bytes can arrive together with the header's end: 1000 bytes collected with the blank
    // line at 200 give 796 of body.
    if (end != std::string::npos) body = static_cast<int64_t>(head.size() - end - 4);
  }
  close(fd);
  return body;
}

void BM_DirectFetch(benchmark::State &state) {
  // The library may call this function several times while it settles the iteration count, and
  // either benchmark may run first, so the server is started only once.
  if (the_upstream().listener < 0 && !the_upstream().start()) {
    state.SkipWithError("no loopback upstream");
    return;
  }
  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  double started = now_seconds();
  for (auto _ : state) {
    int64_t got = fetch(the_upstream().port, "/video.mp4", buffer);
    if (got != k_stream_size) {
      state.SkipWithError("short direct fetch");
      return;
    }
    bytes += got;
  }
  g_direct_mb_per_s = static_cast<double>(bytes) / 1e6 / (now_seconds() - started);
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] = g_direct_mb_per_s;
}
BENCHMARK(BM_DirectFetch)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RelayedFetch(benchmark::State &state) {
  if (the_upstream().listener < 0 && !the_upstream().start()) {
    state.SkipWithError("no loopback upstream");
    return;
  }
  upnp_mem_init();
  g_server_running.store(1);
  upnp_proxy_hooks hooks = {};
  hooks.get_item = bench_item;
  upnp_proxy_set_hooks(&hooks);
  upnp_http_register_handler(HTTP_send_url, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/httpproxy", 0);
  HTTP_server record{};
  strcpy(record.IP, "127.0.0.1");
  int port = 0;
  record.socket = listen_loopback(&port);
  record.http_port = port;
  // The thread works on the local record, so it must be joined before this function returns.
  std::thread accept_thread(HTTP_accept_Impl, &record);

  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  double started = now_seconds();
  for (auto _ : state) {
    // Each fetch is a first request: the repeat of one URL would take the
    // range path.
    upnp_proxy_init();
    int64_t got = fetch(port, "/httpproxy/skyloom/OI1/video.mp4", buffer);
    if (got != k_stream_size) {
      state.SkipWithError("short relayed fetch");
      // Leaves only the loop, since the teardown below still has to join the accept thread.
      break;
    }
    bytes += got;
  }
  double mb_per_s = static_cast<double>(bytes) / 1e6 / (now_seconds() - started);
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] = mb_per_s;
  if (g_direct_mb_per_s > 0) state.counters["ratio"] = mb_per_s / g_direct_mb_per_s;

  g_server_running.store(0);
  int s = record.socket;
  // The descriptor is kept in s because the field is cleared before shutdown wakes a blocked
  // accept.
  __atomic_store_n(&record.socket, 0, __ATOMIC_RELEASE);
  shutdown(s, SHUT_RDWR);
  close(s);
  accept_thread.join();
  // Waits up to 5 seconds (500 times 10 ms) for open connections to end before their handler and
  // hooks are removed.
  for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i) usleep(10000);
  http_unregister_all_handlers();
  upnp_proxy_set_hooks(nullptr);
}
BENCHMARK(BM_RelayedFetch)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
