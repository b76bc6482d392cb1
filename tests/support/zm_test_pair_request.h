#pragma once

// A request record whose socket is one end of a socket pair, so that a
// handler's complete answer can be read back without a server, and the
// answer as it arrived on the wire.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"

namespace zm_test {

// One HTTP answer as it arrived on the wire.
struct RawAnswer {
  std::string head;  // status line and headers, blank line included
  std::string body;
  int status = 0;

  std::string header(const char *name) const {
    std::string key = std::string("\r\n") + name + ":";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    size_t value = at + key.size();
    while (value < head.size() && head[value] == ' ') ++value;
    return head.substr(value, head.find("\r\n", value) - value);
  }
};

// A zeroed request record (POST, HTTP/1.1) writing into a socket pair.
class PairRequest {
 public:
  PairRequest() {
    request_ = static_cast<HTTP_request *>(calloc(1, sizeof(HTTP_request)));
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      request_->socket = pair[0];
      peer_ = pair[1];
      // Reads end after this long even if the writer never closes.
      struct timeval tv = {5, 0};
      setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    request_->method = HTTP_METHOD_POST;
    request_->version = 11;
    strcpy(request_->URL, "/ConnectionManager/Control");
    strcpy(request_->header, "POST /ConnectionManager/Control HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    strcpy(request_->peer_IP, "127.0.0.1");
  }
  ~PairRequest() {
    if (request_->socket >= 0) close(request_->socket);
    if (peer_ >= 0) close(peer_);
    free(request_);
  }
  PairRequest(const PairRequest &) = delete;
  PairRequest &operator=(const PairRequest &) = delete;

  HTTP_request *get() { return request_; }

  // The client's end, for a test that sends what the handler reads from
  // the request's socket (a body the server left in the stream).
  int peer() const { return peer_; }

  // Closes the writing end so that the peer sees the end of everything
  // written so far.
  void close_writer() {
    if (request_->socket >= 0) close(request_->socket);
    request_->socket = -1;
  }

  // Closes the reading end, so that the next write fails.
  void close_peer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  // Everything written, split at the first blank line.
  RawAnswer take() {
    close_writer();
    std::string all;
    char buffer[4096];
    for (int guard = 0; guard < 10000; ++guard) {
      ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    RawAnswer answer;
    size_t blank = all.find("\r\n\r\n");
    if (blank == std::string::npos) {
      answer.head = all;
    } else {
      answer.head = all.substr(0, blank + 4);
      answer.body = all.substr(blank + 4);
    }
    size_t space = answer.head.find(' ');
    if (space != std::string::npos) answer.status = atoi(answer.head.c_str() + space + 1);
    return answer;
  }

 private:
  HTTP_request *request_;
  int peer_ = -1;
};

}  // namespace zm_test
