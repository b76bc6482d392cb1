// A small HTTP load program for comparing media servers on one machine.
//
//   http_load load HOST PORT PATH [SOAPACTION] [--seconds N] [--connections N] [--label TEXT]
//     Each connection asks again and again on one keep-alive connection (a
//     GET, or a SOAP POST when a SOAPACTION is given) for the given time, and
//     the program prints requests per second and the 50th and 99th
//     percentile of the time from sending a request to its whole answer.
//     --body FILE sends that SOAP body instead of GetProtocolInfo's.
//
//   http_load memory HOST PORT PATH SOAPACTION PID [--label TEXT]
//     Sends eight SOAP bodies of 4 MB at once, then eight of 250 KB, and
//     prints the resident memory of process PID before, after each round
//     (with its peak so far) and once it has settled.
//
// One line of "key=value" pairs per result, so scripts can collect them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct target {
  std::string host;
  int port = 0;
  std::string path;
  std::string action;  // SOAPACTION value; empty for a GET
  std::string body;    // SOAP body; empty: GetProtocolInfo
};

const char k_envelope[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
    "<u:GetProtocolInfo xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\"></u:GetProtocolInfo>"
    "</s:Body></s:Envelope>";

int connect_to(const target &where, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(where.port));
  if (inet_pton(AF_INET, where.host.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string request_head(const target &where, size_t body_size) {
  std::string host = where.host + ":" + std::to_string(where.port);
  if (where.action.empty())
    return "GET " + where.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
  return "POST " + where.path + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + where.action +
         "\"\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// The value of a header line (name without case), or "".
std::string header_value(const std::string &head, const char *name) {
  std::string key = std::string("\r\n") + name + ":";
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) != 0) continue;
    size_t value = at + key.size();
    while (value < head.size() && head[value] == ' ') ++value;
    return head.substr(value, head.find("\r\n", value) - value);
  }
  return "";
}

// Reads one answer (by Content-Length, or chunks); *keep tells whether the
// connection may be used again. Leftover bytes stay in buffer.
bool read_answer(int fd, std::string *buffer, int *status, bool *keep) {
  auto fill = [&]() {
    char block[16384];
    ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer->append(block, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffer->find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buffer->substr(0, end + 2);
  buffer->erase(0, end + 4);
  size_t blank = head.find(' ');
  *status = blank == std::string::npos ? 0 : atoi(head.c_str() + blank + 1);
  std::string connection = header_value(head, "Connection");
  *keep = strncasecmp(connection.c_str(), "close", 5) != 0;
  std::string length = header_value(head, "Content-Length");
  if (!length.empty()) {
    size_t need = strtoul(length.c_str(), nullptr, 10);
    while (buffer->size() < need)
      if (!fill()) return false;
    buffer->erase(0, need);
    return true;
  }
  if (strcasecmp(header_value(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    for (int guard = 0; guard < 100000; ++guard) {
      size_t line;
      while ((line = buffer->find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      size_t size = strtoul(buffer->c_str(), nullptr, 16);
      size_t need = line + 2 + size + 2;
      while (buffer->size() < need)
        if (!fill()) return false;
      buffer->erase(0, need);
      if (size == 0) return true;
    }
    return false;
  }
  // Until the end of the connection.
  while (fill()) buffer->clear();
  buffer->clear();
  *keep = false;
  return true;
}

struct worker_result {
  std::vector<uint32_t> micros;  // per request, in 0.1 us
  uint64_t failures = 0;
  uint64_t reconnects = 0;
};

void run_worker(const target &where, clock_type::time_point until, worker_result *out) {
  const std::string body = where.action.empty() ? "" : where.body.empty() ? std::string(k_envelope) : where.body;
  const std::string request = request_head(where, body.size()) + body;
  int fd = -1;
  std::string buffer;
  out->micros.reserve(1 << 20);
  while (clock_type::now() < until) {
    if (fd < 0) {
      fd = connect_to(where, 5000);
      if (fd < 0) {
        ++out->failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      buffer.clear();
      ++out->reconnects;
    }
    auto start = clock_type::now();
    int status = 0;
    bool keep = false;
    if (!send_all(fd, request.data(), request.size()) || !read_answer(fd, &buffer, &status, &keep)) {
      ++out->failures;
      close(fd);
      fd = -1;
      continue;
    }
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count();
    if (status != 200) ++out->failures;
    out->micros.push_back(static_cast<uint32_t>(std::min<int64_t>(took / 100, UINT32_MAX)));
    if (!keep) {
      // The server closes first, as it announced, so that the TIME_WAIT
      // state stays on its side and this side's ports do not run out.
      char sink[4096];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

double percentile(std::vector<uint32_t> *values, double p) {
  if (values->empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(values->size() - 1));
  std::nth_element(values->begin(), values->begin() + static_cast<long>(at), values->end());
  return (*values)[at] / 10.0;
}

int run_load(const target &where, int seconds, int connections, const std::string &label) {
  std::vector<worker_result> results(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  auto start = clock_type::now();
  auto until = start + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) threads.emplace_back(run_worker, std::cref(where), until, &results[i]);
  for (auto &t : threads) t.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  std::vector<uint32_t> all;
  uint64_t failures = 0, reconnects = 0;
  for (auto &r : results) {
    all.insert(all.end(), r.micros.begin(), r.micros.end());
    failures += r.failures;
    reconnects += r.reconnects;
  }
  size_t count = all.size();
  double p50 = percentile(&all, 0.50);
  double p99 = percentile(&all, 0.99);
  printf("label=%s requests=%zu seconds=%.2f requests_per_s=%.0f p50_us=%.1f p99_us=%.1f failures=%llu "
         "connections_opened=%llu\n",
         label.c_str(), count, elapsed, static_cast<double>(count) / elapsed, p50, p99,
         static_cast<unsigned long long>(failures), static_cast<unsigned long long>(reconnects));
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}

// A field of /proc/PID/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
long status_kib(long pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return atol(line.c_str() + n);
  return -1;
}

long resident_kib(long pid) { return status_kib(pid, "VmRSS:"); }

// Sends one SOAP POST of about size bytes: the action's envelope with
// "<a/>" elements inside the action element, and returns the answer's
// status (0 when none came).
int post_large(const target &where, size_t size) {
  static const std::string block = [] {
    std::string b;
    while (b.size() < 65536) b += "<a/>";
    return b;
  }();
  static const std::string open =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetProtocolInfo xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">";
  static const std::string tail = "</u:GetProtocolInfo></s:Body></s:Envelope>";
  size_t inner = (size - open.size() - tail.size()) / 4 * 4;
  int fd = connect_to(where, 30000);
  if (fd < 0) return 0;
  std::string head = request_head(where, open.size() + inner + tail.size());
  bool ok = send_all(fd, head.data(), head.size()) && send_all(fd, open.data(), open.size());
  for (size_t sent = 0; ok && sent < inner; sent += block.size())
    ok = send_all(fd, block.data(), std::min(block.size(), inner - sent));
  if (ok) send_all(fd, tail.data(), tail.size());
  std::string buffer;
  int status = 0;
  bool keep = false;
  if (!read_answer(fd, &buffer, &status, &keep)) status = 0;
  close(fd);
  return status;
}

int run_memory(const target &where, long pid, const std::string &label) {
  long before = resident_kib(pid);
  std::string statuses;
  auto round = [&](size_t size) {
    std::vector<int> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = post_large(where, size); });
    for (auto &t : threads) t.join();
    for (int s : got) statuses += std::to_string(s) + ",";
    statuses.back() = ';';
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return resident_kib(pid);
  };
  long after_4m = round(4u << 20);
  long peak_4m = status_kib(pid, "VmHWM:");
  long after_250k = round(250u << 10);
  long peak_250k = status_kib(pid, "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long settled = resident_kib(pid);
  printf("label=%s rss_before_kib=%ld rss_after_8x4MB_kib=%ld peak_kib=%ld rss_after_8x250KB_kib=%ld peak_kib=%ld "
         "rss_settled_kib=%ld statuses=%s\n",
         label.c_str(), before, after_4m, peak_4m, after_250k, peak_250k, settled, statuses.c_str());
  fflush(stdout);
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: http_load load HOST PORT PATH [SOAPACTION] [--seconds N] [--connections N] [--label TEXT]\n"
          "                      [--body FILE]\n"
          "       http_load memory HOST PORT PATH SOAPACTION PID [--label TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words;
  int seconds = 10, connections = 4;
  std::string label = "run";
  std::string body_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = atoi(argv[++i]);
    else if (a == "--connections" && i + 1 < argc)
      connections = atoi(argv[++i]);
    else if (a == "--label" && i + 1 < argc)
      label = argv[++i];
    else if (a == "--body" && i + 1 < argc)
      body_file = argv[++i];
    else
      words.push_back(a);
  }
  if (words.size() < 4 || seconds < 1 || connections < 1) return usage();
  target where;
  where.host = words[1];
  where.port = atoi(words[2].c_str());
  where.path = words[3];
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    where.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (where.body.empty()) return usage();
  }
  if (words[0] == "load") {
    if (words.size() > 4) where.action = words[4];
    return run_load(where, seconds, connections, label);
  }
  if (words[0] == "memory" && words.size() == 6) {
    where.action = words[4];
    return run_memory(where, atol(words[5].c_str()), label);
  }
  return usage();
}
