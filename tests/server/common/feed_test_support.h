#pragma once

// What the feed tests share: a handler run on one end of a socket pair, the
// parts of its answer, and the answer body read by Python's own XML and JSON
// parsers (feed_check.py), which print what a client sees.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "zm_test_util.h"

namespace zm_test {

// A GET request record of the first client on 127.0.0.1:9000 for url, with
// the extra header lines (each ended by CRLF).
inline HTTP_request feed_request(const std::string &url, const std::string &extra = "") {
  HTTP_request request{};
  request.version = 11;
  request.method = HTTP_METHOD_GET;
  request.range_start = -1;
  request.range_end = -1;
  request.total_length = -1;
  request.timeseek_start = -1;
  request.timeseek_end = -1;
  snprintf(request.URL, sizeof request.URL, "%s", url.c_str());
  snprintf(request.base_URL, sizeof request.base_URL, "http://127.0.0.1:9000/");
  snprintf(request.peer_IP, sizeof request.peer_IP, "127.0.0.1");
  snprintf(request.header, sizeof request.header, "GET %s HTTP/1.1\r\n%s\r\n", url.c_str(), extra.c_str());
  return request;
}

// What a handler sent: the head, the body (chunks joined) and the result.
struct feed_answer {
  std::string head, body;
  int rc = -1;
  bool has(const std::string &text) const { return (head + body).find(text) != std::string::npos; }
};

// Runs a handler on a request and collects what it sent.
template <typename Handler>
feed_answer run_feed(Handler handler, HTTP_request request) {
  feed_answer answer;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return answer;
  std::string raw;
  std::thread reader([&raw, fd = ends[1]] {
    char buffer[65536];
    for (int i = 0; i < 1000000; ++i) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
  });
  request.socket = ends[0];
  answer.rc = handler(&request);
  close(ends[0]);
  reader.join();
  close(ends[1]);
  size_t split = raw.find("\r\n\r\n");
  answer.head = split == std::string::npos ? raw : raw.substr(0, split + 2);
  answer.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (answer.head.find("Transfer-Encoding: chunked") != std::string::npos) answer.body = dechunk(answer.body);
  return answer;
}

// The lines feed_check.py prints for a body ("xml" or "json"); the first is
// "OK" when the parser took it.
inline std::vector<std::string> parse_feed(const std::string &kind, const std::string &body) {
  static int counter = 0;
  std::string dir = std::string(ZM_BINARY_DIR) + "/test-media";
  mkdir(dir.c_str(), 0755);
  std::string file = dir + "/feed-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  write_file(file, body);
  std::string out = command_output({"python3", ZM_FEED_CHECK_SCRIPT, kind, file}, 1 << 26, 60);
  unlink(file.c_str());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) lines.push_back("PARSE: no output");
  return lines;
}

// The lines that begin with prefix.
inline std::vector<std::string> lines_with(const std::vector<std::string> &lines, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

inline std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

}  // namespace zm_test
