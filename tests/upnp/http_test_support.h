#pragma once

// A raw-socket HTTP client and a fixture that runs the real server on
// 127.0.0.1 for the duration of one test. Every read has a time limit, so a
// server that stops answering fails the test instead of hanging it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http_handlers.h"
#include "http_server.h"
#include "upnp_client_db.h"
#include "upnp_run_state.h"
#include "upnp_mem.h"

namespace zm_test {

// Loads a profile table in which the entry client_id (when above 0) is fixed
// to every request, so that the seen-client list gives requests from
// 127.0.0.1 that type, with the quirks given.
inline void set_fixed_client(int32_t client_id, int32_t DLNA_version, int32_t needs_1_0_response,
                             int32_t redsonic) {
  std::string profiles;
  for (int32_t i = 0; i <= client_id && i < UPNP_CLIENT_DB_MAX_ENTRIES; ++i) {
    profiles += ">>" + std::to_string(i) + "\n";
    if (i != client_id) continue;
    // Every request line holds the version text, so this entry decides.
    profiles += "HH:HTTP/1.\nDB:FIX\n";
    if (DLNA_version == 10 || DLNA_version == 15) profiles += "XM:DLNA" + std::to_string(DLNA_version) + "\n";
    if (needs_1_0_response) profiles += "HP:1.0RESPONSE\n";
    if (redsonic) profiles += "DX:REDSONIC\n";
  }
  profiles += ">>\n";
  upnp_client_db_load_profiles(profiles.data(), profiles.size());
}

struct HttpResponse {
  int status = 0;          // 0: nothing or no status line arrived
  std::string head;        // status line and headers, blank line included
  std::string body;
  // The body ended before its end: fewer bytes than its Content-Length, or
  // a chunked body whose last chunk never came.
  bool cut = false;

  // The value of the first header called name (without case), or "".
  std::string header(const char *name) const {
    std::string key = std::string("\r\n") + name + ":";
    size_t at = 0;
    for (;;) {
      at = head.find("\r\n", at);
      if (at == std::string::npos) return "";
      if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0) break;
      at += 2;
    }
    size_t value = at + key.size();
    while (value < head.size() && head[value] == ' ') ++value;
    size_t end = head.find("\r\n", value);
    return head.substr(value, end - value);
  }
  bool has_header(const char *name) const {
    std::string key = std::string("\r\n") + name + ":";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
      if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0) return true;
    return false;
  }
};

// The Authorization line (CRLF included) of the user "admin" with the
// password "secret", the account that the management tests give the server.
inline constexpr char k_admin_authorization[] = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";

class HttpClient {
 public:
  // source_ip: the loopback address the connection comes from (another
  // host of the network, as the server sees it); null: 127.0.0.1.
  // target_ip: the address connected to; null: 127.0.0.1.
  explicit HttpClient(int port, int timeout_ms = 5000, const char *source_ip = nullptr,
                      const char *target_ip = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    if (source_ip) {
      address.sin_family = AF_INET;
      inet_pton(AF_INET, source_ip, &address.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
      memset(&address, 0, sizeof address);
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (target_ip) inet_pton(AF_INET, target_ip, &address.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~HttpClient() {
    if (fd_ >= 0) close(fd_);
  }
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_text(const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads exactly n bytes (fewer when the peer closes or the time runs out).
  std::string read_bytes(size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
      ssize_t got = recv(fd_, buffer, want, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  // Reads one response; the body by Content-Length, by chunks, or until
  // the peer closes when the response has neither. A HEAD answer has no
  // body whatever its headers say.
  HttpResponse read_response(bool head_request = false) {
    HttpResponse response;
    std::string &head = response.head;
    char c;
    while (head.size() < 65536) {
      if (recv(fd_, &c, 1, 0) != 1) return response;
      head.push_back(c);
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    size_t blank = head.find(' ');
    if (blank != std::string::npos) response.status = atoi(head.c_str() + blank + 1);
    if (head_request || response.status == 100) return response;
    if (response.has_header("Content-Length")) {
      const size_t length = static_cast<size_t>(atoll(response.header("Content-Length").c_str()));
      response.body = read_bytes(length);
      response.cut = response.body.size() < length;
    } else if (strcasecmp(response.header("Transfer-Encoding").c_str(), "chunked") == 0) {
      response.cut = true;
      for (int guard = 0; guard < 100000; ++guard) {
        std::string line;
        bool ended = false;
        while (!ended && recv(fd_, &c, 1, 0) == 1) {
          if (c == '\n') ended = true;
          else line.push_back(c);
        }
        // A connection that ends inside a size line ends a cut body.
        if (!ended || line.empty()) break;
        size_t size = strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          response.cut = read_bytes(2) != "\r\n";
          break;
        }
        std::string piece = read_bytes(size);
        response.body += piece;
        if (piece.size() < size || read_bytes(2) != "\r\n") break;
      }
    } else {
      response.body = read_until_close();
    }
    return response;
  }

  std::string read_until_close() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  // True when the server closed the connection (an end of stream arrives
  // within the time limit and no more data came before it).
  bool closed_by_peer() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

  HttpResponse request(const std::string &text, bool head_request = false) {
    if (!send_text(text)) return HttpResponse();
    return read_response(head_request);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs the accept loop of one server on 127.0.0.1 from SetUp to TearDown.
class HttpServerFixture : public ::testing::Test {
 protected:
  // ip: a loopback address the server listens on (127.0.0.1 by default).
  void start_server(HTTP_server *server, int32_t authorization_required, const char *ip = "127.0.0.1") {
    memset(server, 0, sizeof *server);
    snprintf(server->IP, sizeof server->IP, "%s", ip);
    server->rtsp_port = 9010;
    server->authorization_required = authorization_required;
    // The listening socket takes a port the system gives, so that test
    // processes side by side and whatever else runs on the machine never
    // meet; the server's own port rule has tests of its own.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, ip, &address.sin_addr), 1);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 128), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    server->http_port = ntohs(address.sin_port);
    server->socket = listener;
  }

  void SetUp() override {
    upnp_mem_init();
    g_server_running.store(1);
    start_server(&server_, 0);
    accept_thread_ = std::thread(HTTP_accept_Impl, &server_);
  }

  void stop_server(HTTP_server *server, std::thread *thread) {
    int socket = server->socket;
    __atomic_store_n(&server->socket, 0, __ATOMIC_RELEASE);
    shutdown(socket, SHUT_RDWR);
    close(socket);
    if (thread->joinable()) thread->join();
  }

  void TearDown() override {
    g_server_running.store(0);
    stop_server(&server_, &accept_thread_);
    // Connection threads end once their clients are gone; wait for them so
    // that nothing of this test runs into the next one.
    for (int i = 0; i < 500 && HTTP_get_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(HTTP_get_connection_count(), 0);
    http_unregister_all_handlers();
    HTTP_set_max_connections(HTTP_DEFAULT_MAX_CONNECTIONS);
    HTTP_set_slot_wait(1000);
    set_fixed_client(0, 0, 0, 0);
  }

  int port() const { return server_.http_port; }

  HTTP_server server_;
  std::thread accept_thread_;
};

}  // namespace zm_test
