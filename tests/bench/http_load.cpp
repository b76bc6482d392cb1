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
//   http_load soak HOST PORT PID [--seconds N] [--clients N] [--settle N] [--pause-ms N]
//                  [--label TEXT]
//     The soak of a media server: lists its catalogue once (Browse from the
//     root), then N clients (default 50) ask for the given time, each on a
//     keep-alive connection of its own, in turn: a Browse of a container
//     found, a Search, a ranged GET of an item's resource and the album art
//     of an item, with a pause of --pause-ms (default 20) after each. Prints the requests and errors of each kind, and the
//     resident memory and threads of process PID before, at the peak and
//     once the clients left (read every 5 s until it is within 5 MiB of
//     before, at most --settle seconds, default 180).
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
#include <random>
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
// connection may be used again. Leftover bytes stay in buffer; the body goes
// to *body when one is given.
bool read_answer(int fd, std::string *buffer, int *status, bool *keep, std::string *body = nullptr) {
  if (body) body->clear();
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
    if (body) body->assign(*buffer, 0, need);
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
      if (body) body->append(*buffer, line + 2, size);
      buffer->erase(0, need);
      if (size == 0) return true;
    }
    return false;
  }
  // Until the end of the connection.
  for (int guard = 0; guard < 1000000 && fill(); ++guard) {
    if (body) body->append(*buffer);
    buffer->clear();
  }
  if (body) body->append(*buffer);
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

// ---- Soak ----

const char k_cds_path[] = "/ContentDirectory/Control";
const char k_cds_type[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

std::string xml_escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The text of escaped XML character data (the five named entities).
std::string xml_unescaped(const std::string &text) {
  static const struct {
    const char *entity;
    char plain;
  } k_entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&')
      for (const auto &e : k_entities)
        if (text.compare(at, strlen(e.entity), e.entity) == 0) {
          out += e.plain;
          at += strlen(e.entity);
          replaced = true;
          break;
        }
    if (!replaced) out += text[at++];
  }
  return out;
}

std::string cds_request(const target &where, const char *action, const std::string &arguments) {
  std::string body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                                 "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
                     action + " xmlns:u=\"" + k_cds_type + "\">" + arguments + "</u:" + action +
                     "></s:Body></s:Envelope>";
  target to = where;
  to.path = k_cds_path;
  to.action = std::string(k_cds_type) + "#" + action;
  return request_head(to, body.size()) + body;
}

std::string browse_request(const target &where, const std::string &id, int start, int count) {
  return cds_request(where, "Browse",
                     "<ObjectID>" + xml_escaped(id) +
                         "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                         "<StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" +
                         std::to_string(count) + "</RequestedCount><SortCriteria></SortCriteria>");
}

std::string search_request(const target &where, const std::string &criteria, int start, int count) {
  return cds_request(where, "Search",
                     "<ContainerID>0</ContainerID><SearchCriteria>" + xml_escaped(criteria) +
                         "</SearchCriteria><Filter>*</Filter><StartingIndex>" + std::to_string(start) +
                         "</StartingIndex><RequestedCount>" + std::to_string(count) +
                         "</RequestedCount><SortCriteria></SortCriteria>");
}

// A GET of path, with a Range of first..last when last >= first.
std::string get_request(const target &where, const std::string &path, uint64_t first, uint64_t last) {
  target to = where;
  to.path = path;
  to.action.clear();
  std::string head = request_head(to, 0);
  if (last >= first)
    head.insert(head.size() - 2, "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n");
  return head;
}

// The text between <name> and </name> (first match), or "".
std::string element_text(const std::string &xml, const std::string &name, size_t from = 0) {
  size_t open = xml.find("<" + name, from);
  if (open == std::string::npos) return "";
  size_t start = xml.find('>', open);
  size_t end = xml.find("</" + name + ">", open);
  if (start == std::string::npos || end == std::string::npos || start > end) return "";
  return xml.substr(start + 1, end - start - 1);
}

std::string attribute_of(const std::string &tag, const char *name) {
  std::string key = std::string(" ") + name + "=\"";
  size_t at = tag.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = tag.find('"', at);
  return end == std::string::npos ? "" : tag.substr(at, end - at);
}

// The path of an absolute http URL ("http://host:port/path" -> "/path").
std::string path_of(const std::string &url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

struct soak_item {
  std::string resource;  // path
  uint64_t size = 0;
  std::string art;       // path, or ""
};

struct soak_catalogue {
  std::vector<std::string> containers;
  std::vector<soak_item> items;
  std::vector<std::string> art;
};

// A keep-alive connection that is opened again when the server closed it.
struct soak_connection {
  explicit soak_connection(const target &to) : where(to) {}
  ~soak_connection() { drop(); }
  void drop() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Sends a request and reads its answer; false when none came (each send
  // and read within 60 s: the pictures are scaled one at a time, so album
  // art waits behind the other clients' art). A kept connection the server
  // closed meanwhile is tried once more on a new one.
  bool ask(const std::string &request, int *status, std::string *body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool fresh = fd < 0;
      if (fresh) {
        fd = connect_to(where, 60000);
        if (fd < 0) return false;
        buffer.clear();
        ++opened;
      }
      bool keep = false;
      if (send_all(fd, request.data(), request.size()) && read_answer(fd, &buffer, status, &keep, body)) {
        if (!keep) {
          // The server closes first, as it announced (TIME_WAIT on its side).
          char sink[4096];
          for (int guard = 0; guard < 1000 && recv(fd, sink, sizeof sink, 0) > 0; ++guard) {
          }
          drop();
        }
        return true;
      }
      drop();
      if (fresh) return false;
    }
    return false;
  }
  const target &where;
  int fd = -1;
  std::string buffer;
  uint64_t opened = 0;
};

// Lists the catalogue by Browse from the root: containers, and the first
// resource and album art of each distinct item. Bounded in containers and
// pages.
bool list_catalogue(const target &where, soak_catalogue *out) {
  soak_connection connection(where);
  std::vector<std::string> queue{"0"};
  std::vector<std::string> seen_resources;
  const int page = 200;
  for (size_t next = 0; next < queue.size() && next < 400; ++next) {
    const std::string id = queue[next];
    out->containers.push_back(id);
    for (int start = 0; start < 5 * page; start += page) {
      int status = 0;
      std::string body;
      if (!connection.ask(browse_request(where, id, start, page), &status, &body) || status != 200) {
        fprintf(stderr, "soak: Browse of %s answered %d\n", id.c_str(), status);
        return false;
      }
      const std::string didl = xml_unescaped(element_text(body, "Result"));
      for (size_t at = didl.find("<container "); at != std::string::npos; at = didl.find("<container ", at + 1))
        queue.push_back(xml_unescaped(attribute_of(didl.substr(at, didl.find('>', at) - at), "id")));
      for (size_t at = didl.find("<item "); at != std::string::npos; at = didl.find("<item ", at + 1)) {
        size_t end = didl.find("</item>", at);
        if (end == std::string::npos) break;
        const std::string item = didl.substr(at, end - at);
        size_t res = item.find("<res ");
        if (res == std::string::npos) continue;
        soak_item found;
        found.resource = path_of(xml_unescaped(element_text(item, "res", res)));
        found.size = strtoull(attribute_of(item.substr(res, item.find('>', res) - res), "size").c_str(), nullptr, 10);
        found.art = path_of(xml_unescaped(element_text(item, "upnp:albumArtURI")));
        if (found.resource.empty() || found.size == 0) continue;
        if (std::find(seen_resources.begin(), seen_resources.end(), found.resource) != seen_resources.end()) continue;
        seen_resources.push_back(found.resource);
        if (!found.art.empty()) out->art.push_back(found.art);
        out->items.push_back(found);
      }
      int returned = atoi(element_text(body, "NumberReturned").c_str());
      int total = atoi(element_text(body, "TotalMatches").c_str());
      if (returned <= 0 || start + returned >= total) break;
    }
  }
  return !out->items.empty() && !out->art.empty();
}

enum soak_kind { SOAK_BROWSE, SOAK_SEARCH, SOAK_RANGE, SOAK_ART, SOAK_KINDS };
const char *const k_soak_names[SOAK_KINDS] = {"browse", "search", "ranged_get", "album_art"};

struct soak_result {
  uint64_t requests[SOAK_KINDS] = {};
  uint64_t errors[SOAK_KINDS] = {};
  double seconds[SOAK_KINDS] = {};  // spent waiting for answers
  uint64_t opened = 0;
  std::string first_error;
};

void run_soak_client(const target &where, const soak_catalogue &catalogue, clock_type::time_point until,
                     unsigned seed, int pause_ms, soak_result *out) {
  static const char *const k_criteria[] = {
      "upnp:class derivedfrom \"object.item.audioItem\"",
      "dc:title contains \"Track\"",
      "upnp:class derivedfrom \"object.item.imageItem\" and dc:title contains \"1\"",
      "upnp:artist = \"Soak Artist 3\"",
  };
  std::mt19937 random(seed);
  soak_connection connection(where);
  std::string body;
  for (uint64_t turn = seed; clock_type::now() < until; ++turn) {
    const int kind = static_cast<int>(turn % SOAK_KINDS);
    std::string request;
    int expected = 200;
    uint64_t length = 0;
    if (kind == SOAK_BROWSE) {
      const std::string &id = catalogue.containers[random() % catalogue.containers.size()];
      request = browse_request(where, id, static_cast<int>(random() % 3) * 10, 50);
    } else if (kind == SOAK_SEARCH) {
      request = search_request(where, k_criteria[random() % std::size(k_criteria)],
                               static_cast<int>(random() % 3) * 20, 50);
    } else if (kind == SOAK_RANGE) {
      const soak_item &item = catalogue.items[random() % catalogue.items.size()];
      uint64_t first = random() % item.size;
      uint64_t last = std::min<uint64_t>(first + 65535, item.size - 1);
      length = last - first + 1;
      request = get_request(where, item.resource, first, last);
      expected = 206;
    } else {
      request = get_request(where, catalogue.art[random() % catalogue.art.size()], 1, 0);
    }
    int status = 0;
    auto asked = clock_type::now();
    bool answered = connection.ask(request, &status, &body);
    out->seconds[kind] += std::chrono::duration<double>(clock_type::now() - asked).count();
    ++out->requests[kind];
    bool good = answered && status == expected;
    if (good && (kind == SOAK_BROWSE || kind == SOAK_SEARCH))
      good = body.find("NumberReturned>") != std::string::npos && body.find("Result>") != std::string::npos;
    if (good && kind == SOAK_RANGE) good = body.size() == length;
    if (good && kind == SOAK_ART) good = !body.empty();
    if (!good) {
      ++out->errors[kind];
      if (out->first_error.empty())
        out->first_error = std::string(k_soak_names[kind]) + (answered ? " status " + std::to_string(status)
                                                                       : std::string(" no answer"));
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  out->opened = connection.opened;
}

int run_soak(const target &where, long pid, int seconds, int clients, int settle, int pause_ms,
             const std::string &label) {
  const long before = resident_kib(pid);
  const long threads_before = status_kib(pid, "Threads:");
  soak_catalogue catalogue;
  if (!list_catalogue(where, &catalogue)) {
    fprintf(stderr, "soak: no items with resources and album art listed\n");
    return 1;
  }
  std::atomic<bool> done{false};
  long peak = before, threads_peak = threads_before;
  std::thread watch([&] {
    for (int guard = 0; guard < seconds * 10 + 600 && !done.load(); ++guard) {
      peak = std::max(peak, resident_kib(pid));
      threads_peak = std::max(threads_peak, status_kib(pid, "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<soak_result> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto start = clock_type::now();
  auto until = start + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(run_soak_client, std::cref(where), std::cref(catalogue), until, static_cast<unsigned>(i),
                         pause_ms, &results[static_cast<size_t>(i)]);
  for (auto &t : threads) t.join();
  done.store(true);
  watch.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  // Memory given back once the clients left: read every 5 s, until within
  // 5 MiB of before or the settle time is over.
  long after = resident_kib(pid);
  int waited = 0;
  for (; waited < settle && after > before + 5 * 1024; waited += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    after = resident_kib(pid);
  }
  soak_result total;
  for (const auto &r : results) {
    for (int k = 0; k < SOAK_KINDS; ++k) {
      total.requests[k] += r.requests[k];
      total.errors[k] += r.errors[k];
      total.seconds[k] += r.seconds[k];
    }
    total.opened += r.opened;
    if (total.first_error.empty()) total.first_error = r.first_error;
  }
  uint64_t errors = 0;
  printf("label=%s clients=%d seconds=%.0f containers=%zu items=%zu", label.c_str(), clients, elapsed,
         catalogue.containers.size(), catalogue.items.size());
  for (int k = 0; k < SOAK_KINDS; ++k) {
    printf(" %s=%llu %s_errors=%llu %s_mean_ms=%.1f", k_soak_names[k],
           static_cast<unsigned long long>(total.requests[k]), k_soak_names[k],
           static_cast<unsigned long long>(total.errors[k]), k_soak_names[k],
           total.requests[k] ? total.seconds[k] * 1000.0 / static_cast<double>(total.requests[k]) : 0.0);
    errors += total.errors[k];
  }
  printf(" connections_opened=%llu rss_before_kib=%ld rss_peak_kib=%ld rss_after_kib=%ld settled_after_s=%d "
         "threads_before=%ld threads_peak=%ld threads_after=%ld first_error=\"%s\"\n",
         static_cast<unsigned long long>(total.opened), before, peak, after, waited, threads_before, threads_peak,
         status_kib(pid, "Threads:"), total.first_error.c_str());
  fflush(stdout);
  return errors == 0 ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: http_load load HOST PORT PATH [SOAPACTION] [--seconds N] [--connections N] [--label TEXT]\n"
          "                      [--body FILE]\n"
          "       http_load memory HOST PORT PATH SOAPACTION PID [--label TEXT]\n"
          "       http_load soak HOST PORT PID [--seconds N] [--clients N] [--settle N] [--pause-ms N]\n"
          "                      [--label TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words;
  int seconds = 10, connections = 4, clients = 50, settle = 180, pause_ms = 20;
  std::string label = "run";
  std::string body_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = atoi(argv[++i]);
    else if (a == "--connections" && i + 1 < argc)
      connections = atoi(argv[++i]);
    else if (a == "--clients" && i + 1 < argc)
      clients = atoi(argv[++i]);
    else if (a == "--settle" && i + 1 < argc)
      settle = atoi(argv[++i]);
    else if (a == "--pause-ms" && i + 1 < argc)
      pause_ms = atoi(argv[++i]);
    else if (a == "--label" && i + 1 < argc)
      label = argv[++i];
    else if (a == "--body" && i + 1 < argc)
      body_file = argv[++i];
    else
      words.push_back(a);
  }
  if (words.size() == 4 && words[0] == "soak" && seconds >= 1 && clients >= 1) {
    target where;
    where.host = words[1];
    where.port = atoi(words[2].c_str());
    return run_soak(where, atol(words[3].c_str()), seconds, clients, settle, pause_ms, label);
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
