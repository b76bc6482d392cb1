// Requests per second of the HTTP server on loopback: one keep-alive
// connection asks again and again for an in-memory body of 1 KiB, the
// answer that descriptions and small SOAP replies resemble. The server runs
// its real accept loop and connection thread in this process.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_run_state.h"
#include "upnp_mem.h"

namespace {

const std::string &body_1k() {
  static const std::string body(1024, 'x');
  return body;
}

int kib_handler(HTTP_request *request) {
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = static_cast<int64_t>(body_1k().size());
  return HTTP_send(request, body_1k().data());
}

// Reads one answer in blocks: the header up to the blank line, then as
// many bytes as its Content-Length says. Only one request is ever in
// flight, so nothing of a following answer can arrive early. Returns false
// when the connection failed.
bool read_answer(int fd, std::string *in) {
  in->clear();
  char buffer[8192];
  size_t header_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in->append(buffer, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in->find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      size_t at = in->find("Content-Length: ");
      if (at == std::string::npos || at > header_end) return false;
      need = header_end + 4 + strtoul(in->c_str() + at + 16, nullptr, 10);
    }
    if (in->size() >= need) return true;
  }
}

void BM_KeepAliveGet1KiB(benchmark::State &state) {
  upnp_mem_init();
  g_server_running.store(1);
  http_unregister_all_handlers();
  upnp_http_register_handler(kib_handler, HTTP_METHOD_GET, "/kib", 0);
  HTTP_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.IP, "127.0.0.1");
  int32_t port = 40000 + static_cast<int32_t>(getpid() % 10000);
  if (HTTP_create_server_socket(&server, &port, "127.0.0.1") <= 0) {
    state.SkipWithError("no listening socket");
    return;
  }
  std::thread accept_thread(HTTP_accept_Impl, &server);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.http_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
  } else {
    const std::string request = "GET /kib HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    std::string head;
    for (auto _ : state) {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
          !read_answer(fd, &head)) {
        state.SkipWithError("request failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body_1k().size()));
  }
  close(fd);

  g_server_running.store(0);
  int listener = server.socket;
  __atomic_store_n(&server.socket, 0, __ATOMIC_RELEASE);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  accept_thread.join();
  for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  http_unregister_all_handlers();
}

}  // namespace

BENCHMARK(BM_KeepAliveGet1KiB)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
