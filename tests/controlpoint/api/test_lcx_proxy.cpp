// The library as a mobile client of a stationary peer: the answers and poll
// answers it reads, and, against a stand-in stationary in a second network
// namespace, the modes, the URL, the connection check, forwarding with its
// retry and the event-polling thread.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cp_peer_netns.h"
#include "cp_program_hooks.h"
#include "lcx_test_support.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_proxy.h"
#include "zr_lcx_xml.h"

namespace {

std::string http_ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string result_answer(const std::string &command, int code) {
  return "<" + command + "><Result code=\"" + std::to_string(code) + "\">" + (code ? "Invalid args" : "OK") +
         "</Result></" + command + ">";
}

std::string poll_answer(const std::string &command, const std::string &events, int returned, int total,
                        bool drop = false) {
  return "<" + command + ">" + (drop ? "<DropPrevious/>" : "") + events + "<NumberReturned>" +
         std::to_string(returned) + "</NumberReturned><TotalMatches>" + std::to_string(total) +
         "</TotalMatches><Result code=\"0\">OK</Result></" + command + ">";
}

std::string device_added(const std::string &kind, int index, const std::string &udn, const std::string &name) {
  return "<" + kind + "Added><" + kind + " index=\"" + std::to_string(index) + "\" selected=\"false\"><UDN>" + udn +
         "</UDN><Name>" + name + "</Name></" + kind + "></" + kind + "Added>";
}

// Events that route to nothing the tests look at: removals of servers
// that were never listed.
std::string fillers(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i)
    text += "<ServerRemoved><Server index=\"" + std::to_string(i) + "\"><Name>gone</Name></Server></ServerRemoved>";
  return text;
}

std::vector<std::string> g_routed;

int32_t record_route(const upnp_xml_node *element) {
  g_routed.push_back(element->name);
  return 0;
}

void record_drop() { g_routed.push_back("drop"); }

TEST(LcxProxy, ReadsPollAnswers) {
  upnp_mem_init();
  struct Case {
    const char *text;
    int32_t rc;
    uint32_t returned, total;
    std::vector<std::string> routed;
    int line;
  };
  const Case cases[] = {
      {"<GetNetworkEvents><ServerAdded><Server index=\"1\"/></ServerAdded><NumberReturned>1</NumberReturned>"
       "<TotalMatches>3</TotalMatches><Result code=\"0\">OK</Result></GetNetworkEvents>",
       0, 1, 3, {"ServerAdded"}, __LINE__},
      // The lists are emptied before the events that follow a drop.
      {"<GetNetworkEvents><DropPrevious/><RendererAdded><Renderer index=\"2\"/></RendererAdded><ServerRemoved>"
       "<Server index=\"4\"/></ServerRemoved><NumberReturned>2</NumberReturned><TotalMatches>2</TotalMatches>"
       "</GetNetworkEvents>",
       0, 2, 2, {"drop", "RendererAdded", "ServerRemoved"}, __LINE__},
      // Nothing is routed when the answer says it returned nothing.
      {"<GetRendererEvents><RendererUpdated><Index>1</Index></RendererUpdated><NumberReturned>0</NumberReturned>"
       "<TotalMatches>9</TotalMatches></GetRendererEvents>",
       0, 0, 9, {}, __LINE__},
      {"<GetRendererEvents><QueueEvent><Stopped/></QueueEvent><Empty/><Text>x</Text><NumberReturned>1"
       "</NumberReturned></GetRendererEvents>",
       0, 1, 0, {"QueueEvent"}, __LINE__},
      {"<GetNetworkEvents/>", 0, 0, 0, {}, __LINE__},
      {"no element here", 7, 0, 0, {}, __LINE__},
      {"", 7, 0, 0, {}, __LINE__},
  };
  for (const Case &c : cases) {
    g_routed.clear();
    zr_lcx_proxy_poll_result result = {};
    EXPECT_EQ(zr_lcx_proxy_read_poll_answer(c.text, record_route, record_drop, &result), c.rc) << "line " << c.line;
    EXPECT_EQ(result.returned, c.returned) << "line " << c.line;
    EXPECT_EQ(result.total, c.total) << "line " << c.line;
    EXPECT_EQ(g_routed, c.routed) << "line " << c.line;
  }
  EXPECT_EQ(zr_lcx_proxy_read_poll_answer("<a/>", nullptr, nullptr, nullptr), 2);
}

// The stationary's answers as they arrive on the connection.
TEST(LcxProxy, ReadsForwardedAnswers) {
  upnp_mem_init();
  struct Case {
    std::string response;
    int32_t rc;
    const char *answer;  // null: none
    int line;
  };
  const Case cases[] = {
      {http_ok("<A><Result code=\"0\">OK</Result></A>"), 0, "<A><Result code=\"0\">OK</Result></A>", __LINE__},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<B>\r\n4\r\n</B>\r\n0\r\n\r\n", 0, "<B></B>",
       __LINE__},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 404, nullptr, __LINE__},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, nullptr, __LINE__},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 7, nullptr, __LINE__},
      // Larger than any answer is taken: refused before anything is read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n<C/>", 7, nullptr, __LINE__},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n<C/>", 7, nullptr, __LINE__},
      // A status that is no HTTP status would read as one of the library's
      // own results.
      {"HTTP/1.1 000 Fine\r\nContent-Length: 4\r\n\r\n<D/>", 7, nullptr, __LINE__},
      {"HTTP/1.1 8 Odd\r\n\r\n", 7, nullptr, __LINE__},
      {"", 7, nullptr, __LINE__},
  };
  for (const Case &c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(send(pair[0], c.response.data(), c.response.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.response.size()));
    shutdown(pair[0], SHUT_WR);
    upnp_string *answer = nullptr;
    EXPECT_EQ(zr_lcx_proxy_read_answer(pair[1], &answer), c.rc) << "line " << c.line;
    EXPECT_EQ(answer ? std::string(answer->data, answer->length) : "<none>", c.answer ? c.answer : "<none>")
        << "line " << c.line;
    upnp_string_free(answer);
    close(pair[0]);
    close(pair[1]);
  }
}

// A stand-in stationary on the peers' side of the veth pair: a thread that
// entered the peers' namespace listens there and answers every POSTed
// command document with what the script makes of the command's name and
// the how-manieth request of that name it is (1 for the first). Everything
// asked is recorded.
class StandInStationary {
 public:
  using Script = std::function<std::string(const std::string &command, int count)>;

  StandInStationary(const std::string &namespace_path, Script script) : script_(std::move(script)) {
    thread_ = std::thread([this, namespace_path] { run(namespace_path); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
  }
  ~StandInStationary() { stop(); }
  // Closes the listener: connections are refused from then on.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StandInStationary(const StandInStationary &) = delete;
  StandInStationary &operator=(const StandInStationary &) = delete;

  int port() const { return port_; }
  // A port of the peers' side where nothing listens.
  int closed_port() const { return closed_port_; }

  // The commands asked so far, with their documents.
  std::vector<std::pair<std::string, std::string>> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

  // Waits (at most seconds) until done holds for what was asked.
  bool wait_for(const std::function<bool(const std::vector<std::pair<std::string, std::string>> &)> &done,
                int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(asked_); });
  }

 private:
  static int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, cp_test::k_peer_side, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static int port_of(int fd) {
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }

  void run(const std::string &namespace_path) {
    int ns = open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    int listener = entered ? listen_on(0) : -1;
    if (listener >= 0) {
      port_ = port_of(listener);
      const int spare = listen_on(0);
      if (spare >= 0) {
        closed_port_ = port_of(spare);
        close(spare);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
      changed_.notify_all();
    }
    if (listener < 0) return;
    while (!stop_) {
      pollfd waiting = {listener, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string document;
      if (read_request(client, &document)) {
        const std::string command = command_of(document);
        int count = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          count = ++counts_[command];
        }
        const std::string response = script_(command, count);
        (void)!send(client, response.data(), response.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.emplace_back(command, document);
        changed_.notify_all();
      }
      shutdown(client, SHUT_RDWR);
      close(client);
    }
    close(listener);
  }

  // The name of the document's first element.
  static std::string command_of(const std::string &document) {
    const size_t open = document.find('<');
    if (open == std::string::npos) return "";
    const size_t end = document.find_first_of(" />", open + 1);
    return document.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
  }

  // The header and a body of its Content-Length, each read within 5 s.
  static bool read_request(int client, std::string *body) {
    std::string head;
    char c = 0;
    while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      pollfd waiting = {client, POLLIN, 0};
      if (poll(&waiting, 1, 5000) <= 0 || recv(client, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    const size_t at = head.find("Content-Length: ");
    const size_t want = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    if (want > (1u << 20)) return false;
    char buffer[4096];
    while (body->size() < want) {
      pollfd waiting = {client, POLLIN, 0};
      if (poll(&waiting, 1, 5000) <= 0) return false;
      const size_t left = want - body->size();
      const ssize_t got = recv(client, buffer, left < sizeof buffer ? left : sizeof buffer, 0);
      if (got <= 0) return false;
      body->append(buffer, static_cast<size_t>(got));
    }
    return head.rfind("POST /lcx/command HTTP/1.1\r\n", 0) == 0;
  }

  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  std::atomic<int> closed_port_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::map<std::string, int> counts_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

using cp_test::app_query;
using cp_test::count_of;
using cp_test::ioctl_text;

std::string state() { return ioctl_text("GetLCXState"); }

// The polls and polling switches in the order they were asked: "on",
// "off", "N" (network events) and "R" (renderer events).
std::vector<std::string> polls(const std::vector<std::pair<std::string, std::string>> &asked) {
  std::vector<std::string> out;
  for (const auto &entry : asked) {
    if (entry.first == "ChangePolling")
      out.push_back(entry.second.find("<Enable>true</Enable>") != std::string::npos ? "on" : "off");
    else if (entry.first == "GetNetworkEvents")
      out.push_back("N");
    else if (entry.first == "GetRendererEvents")
      out.push_back("R");
  }
  return out;
}

bool thread_running(const char *name) {
  char names[1024] = "";
  upnp_wait_for_threads(0, names, sizeof names);
  return std::strstr(names, name) != nullptr;
}

const char k_server_udn[] = "uuid:stationary-server-0001";
const char k_renderer_udn[] = "uuid:stationary-renderer-0002";

bool renderer_listed() {
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer_by_udn(k_renderer_udn);
  const bool listed = ref.renderer != nullptr;
  zr_dmrcp_release_renderer(&ref);
  return listed;
}

// The stationary of the main test: its first connection check fails with
// code 2, the later ones pass. The first pass of network polls brings 25
// events in answers of 10, 10 and 5, among them a server and a renderer;
// the renderer polls of the first pass claim more forever; the second pass
// drops what was listed.
std::string stationary_script(const std::string &command, int count) {
  if (command == "GetSessionInfo") return http_ok(result_answer(command, count == 1 ? 2 : 0));
  if (command == "GetNetworkEvents") {
    switch (count) {
      case 1:
        return http_ok(poll_answer(command,
                                   device_added("Server", 1, k_server_udn, "Stationary server") +
                                       device_added("Renderer", 2, k_renderer_udn, "Stationary renderer") +
                                       fillers(100, 8),
                                   10, 25));
      case 2:
        return http_ok(poll_answer(command, fillers(110, 10), 10, 15));
      case 3:
        return http_ok(poll_answer(command, fillers(120, 5), 5, 5));
      case 4:
        return http_ok(poll_answer(command, "", 0, 7, true));
      default:
        return http_ok(poll_answer(command, "", 0, 0));
    }
  }
  if (command == "GetRendererEvents") {
    if (count > 11) return http_ok(poll_answer(command, "", 0, 0));
    return http_ok(poll_answer(command, "<QueueEvent><RendererIndex>2</RendererIndex><Stopped/></QueueEvent>", 1, 25));
  }
  if (command == "Missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (command == "Huge") return "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n";
  if (command == "Echo")
    return http_ok("<Echo cmdseq=\"7\"><Value>a&amp;b</Value><Result code=\"0\">OK</Result></Echo>");
  return http_ok(result_answer(command, 0));
}

// A stationary that accepts every check and has no events.
std::string quiet_stationary(const std::string &command, int) {
  if (command == "GetNetworkEvents" || command == "GetRendererEvents") return http_ok(poll_answer(command, "", 0, 0));
  return http_ok(result_answer(command, 0));
}

std::string modes_forwarding_and_polling(const std::string &scratch) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmpx0", "zmpx1");
  if (!peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  StandInStationary stationary(peers.namespace_path(), stationary_script);
  if (stationary.port() <= 0 || stationary.closed_port() <= 0) return "the stand-in stationary did not start";
  upnp_mem_init();
  cp_test::install_program_hooks();
  const std::string log = scratch + "/lcx.log";
  int32_t rc = -1;
  ioctl_text("StartLCX lcxproxy -appdata " + scratch + " -inipath " + scratch + " -logfile " + log + " -v 129", &rc);
  checks.expect(rc == 0 && state() == "Standalone", __LINE__, "started standalone");
  checks.expect(zr_lcx_is_standalone() == 1 && zr_lcx_is_stationary() == 0 && zr_lcx_is_mobile_offline() == 0,
                __LINE__, "only the standalone predicate holds");

  // The option word takes its three values and refuses others unchanged.
  checks.expect(zr_lcx_get_proxy_option() == ZR_LCX_PROXY_OPTION_DEFAULT, __LINE__, "option starts at 16");
  const struct {
    uint32_t value;
    int32_t rc;
    uint32_t after;
    int line;
  } options[] = {
      {1, 0, 1, __LINE__},     {0, 2, 1, __LINE__},     {256, 0, 256, __LINE__},
      {17, 2, 256, __LINE__},  {2, 2, 256, __LINE__},   {16, 0, 16, __LINE__},
  };
  for (const auto &o : options)
    checks.expect(zr_lcx_set_proxy_option(o.value) == o.rc && zr_lcx_get_proxy_option() == o.after, o.line,
                  "option " + std::to_string(o.value) + " then " + std::to_string(zr_lcx_get_proxy_option()));
  const std::string peer = cp_test::k_peer_side;
  const std::string url = "http://" + peer + ":" + std::to_string(stationary.port()) + "/lcx/command";

  // Standalone: a URL is only stored; port 0 is the httpport setting.
  checks.expect(zr_lcx_set_proxy_ip("", 5) == 2 && zr_lcx_set_proxy_ip(nullptr, 5) == 2, __LINE__, "no IP");
  checks.expect(zr_lcx_set_proxy_ip(peer.c_str(), 0) == 0, __LINE__, "stored");
  checks.expect(ioctl_text("GetLCXStationaryURL") == "http://" + peer + ":9085/lcx/command", __LINE__,
                "default port: " + ioctl_text("GetLCXStationaryURL"));
  ioctl_text("SetLCXMode Standalone", &rc);
  checks.expect(rc == 0 && ioctl_text("GetLCXStationaryURL") == "http://" + peer + ":9085/lcx/command", __LINE__,
                "Standalone again keeps the URL");
  ioctl_text("SetLCXMode Stationary", &rc);
  checks.expect(rc == 2 && state() == "Standalone", __LINE__, "Stationary refused");
  checks.expect(zr_lcx_is_stationary() == 0 && zr_lcx_is_standalone() == 1, __LINE__, "still standalone");
  checks.expect(zr_lcx_set_proxy_url(nullptr) == 0, __LINE__, "URL cleared");

  // Mobile enters Mobile Offline; a check answered with code 2 leaves it so.
  ioctl_text("SetLCXMode Mobile", &rc);
  checks.expect(rc == 0 && state() == "Mobile Offline", __LINE__, "Mobile requested: " + state());
  checks.expect(zr_lcx_is_mobile_offline() == 1 && zr_lcx_is_standalone() == 0 && zr_lcx_is_stationary() == 0,
                __LINE__, "only the offline predicate holds");
  checks.expect(zr_lcx_set_proxy_ip(peer.c_str(), static_cast<uint32_t>(stationary.port())) == 3, __LINE__,
                "check with code 2");
  checks.expect(state() == "Mobile Offline", __LINE__, "offline after the failed check: " + state());
  ioctl_text("GetLCXStationaryURL", &rc);
  checks.expect(rc == 701, __LINE__, "no URL after the failed check");

  // A stationary that refuses connections: one retry, then it is given up.
  checks.expect(zr_lcx_set_proxy_ip(peer.c_str(), static_cast<uint32_t>(stationary.closed_port())) == 3, __LINE__,
                "refusing stationary");
  std::string text = zm_test::read_file(log);
  checks.expect(count_of(text, "LCX: No response from stationary - retrying") == 1 &&
                    count_of(text, "LCX: No response from stationary - disabling it") == 1,
                __LINE__, "one retry and one disabling line");
  checks.expect(count_of(text, "[LCX] Invalid proxy mode: 2") == 1, __LINE__, "Stationary request logged");
  checks.expect(count_of(text, "[LCX]: Invalid response from LCX proxy: ") == 2, __LINE__, "failed checks logged");
  upnp_string *answer = nullptr;
  checks.expect(zr_lcx_proxy_request_string("<GetSessionInfo/>", &answer) == 701 && !answer, __LINE__,
                "nothing forwarded without URL");
  checks.expect(state() == "Mobile Offline", __LINE__, "offline after the refusal");

  // Connected: the polling thread takes over the engine and polls.
  checks.expect(zr_lcx_set_proxy_ip(peer.c_str(), static_cast<uint32_t>(stationary.port())) == 0, __LINE__,
                "connected");
  checks.expect(state() == "Mobile", __LINE__, "Mobile: " + state());
  checks.expect(zr_lcx_is_mobile_offline() == 0 && zr_lcx_is_standalone() == 0 && zr_lcx_is_stationary() == 0,
                __LINE__, "connected: none of the three predicates");
  const bool first_pass = stationary.wait_for(
      [](const std::vector<std::pair<std::string, std::string>> &asked) { return polls(asked).size() >= 15; }, 20);
  checks.expect(first_pass, __LINE__, "first pass of polls");
  // Asked once the thread has restarted the engine (the proxy lock is not
  // to be had while it does).
  checks.expect(ioctl_text("GetLCXStationaryURL") == url, __LINE__, "at " + url);
  checks.expect(zm_test::wait_until([] { return zr_dmscp_get_index_by_udn(k_server_udn) == 1; }, 10), __LINE__,
                "routed ServerAdded listed");
  checks.expect(zm_test::wait_until(renderer_listed, 10), __LINE__, "routed RendererAdded listed");

  // Forwarded documents: the stationary's answer as it came, or one made
  // up from the failure.
  checks.expect(app_query("<Echo cmdseq=\"7\"/>") ==
                    "<Echo cmdseq=\"7\"><Value>a&amp;b</Value><Result code=\"0\">OK</Result></Echo>",
                __LINE__, "answer passed through");
  checks.expect(app_query("<Missing/>") == std::string("<Result code=\"404\">") + upnp_get_errmsg(404) + "</Result>",
                __LINE__, "404: " + app_query("<Missing/>"));
  checks.expect(app_query("<Huge/>") == std::string("<Result code=\"7\">") + upnp_get_errmsg(7) + "</Result>", __LINE__,
                "oversized answer: " + app_query("<Huge/>"));
  bool as_sent = false;
  for (const auto &entry : stationary.asked()) as_sent = as_sent || (entry.first == "Huge" && entry.second == "<Huge/>");
  checks.expect(as_sent, __LINE__, "the document went as it was");

  // The second pass drops what was listed and asks once for an answer of
  // none.
  const bool second_pass = stationary.wait_for(
      [](const std::vector<std::pair<std::string, std::string>> &asked) { return polls(asked).size() >= 17; }, 25);
  checks.expect(second_pass, __LINE__, "second pass of polls");
  const std::vector<std::string> expected = {"on", "N", "N", "N", "R", "R", "R", "R", "R",
                                             "R",  "R", "R", "R", "R", "R", "N", "R"};
  std::vector<std::string> seen = polls(stationary.asked());
  seen.resize(std::min(seen.size(), expected.size()));
  std::string order;
  for (const std::string &s : seen) order += s + " ";
  checks.expect(seen == expected, __LINE__, "polls: " + order);
  checks.expect(zm_test::wait_until([] { return zr_dmscp_get_index_by_udn(k_server_udn) < 0 && !renderer_listed(); },
                                    10),
                __LINE__, "DropPrevious emptied the lists");

  // Back to Standalone: the thread leaves and the engine discovers alone.
  ioctl_text("SetLCXMode Standalone", &rc);
  checks.expect(rc == 0 && state() == "Standalone" && zr_lcx_is_standalone() == 1, __LINE__, "standalone again");
  checks.expect(zm_test::wait_until([] { return !thread_running("LCX Proxy Event Polling"); }, 15), __LINE__,
                "polling thread left");
  // The URL is forgotten as the mode change completes, which may be after
  // the polling thread has left.
  checks.expect(zm_test::wait_until(
                    [&] {
                      ioctl_text("GetLCXStationaryURL", &rc);
                      return rc == 701;
                    },
                    15),
                __LINE__, "URL gone");
  // The stationary heard that this client no longer polls.
  seen = polls(stationary.asked());
  checks.expect(!seen.empty() && seen.back() == "off", __LINE__, "polling switched off at the stationary");
  text = zm_test::read_file(log);
  checks.expect(count_of(text, "[LCX] Entering event polling thread") == 1 &&
                    count_of(text, "[LCX] Leaving event polling thread") == 1,
                __LINE__, "one polling thread");
  checks.expect(count_of(text, "No response from stationary") == 2, __LINE__, "no further retries");
  checks.expect(cp_test::stop_program_library(), __LINE__, "stopped");
  return checks.result();
}

TEST(LcxProxyNetns, ModesForwardingAndPollingAgainstAStandInStationary) {
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter"))
    GTEST_SKIP() << "ip or nsenter is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(ZM_CP_TEST_SCRATCH);
  auto outcome = zm_test::run_in_netns([&]() -> std::string { return modes_forwarding_and_polling(dir.path()); }, 120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// "-client" on the command line connects at start; a stationary that goes
// away is given up after one retry; a new URL connects again, and the stop
// ends the polling thread.
TEST(LcxProxyNetns, ClientOptionConnectsAtStart) {
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter"))
    GTEST_SKIP() << "ip or nsenter is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(ZM_CP_TEST_SCRATCH);
  const std::string scratch = dir.path();
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmpc0", "zmpc1");
        if (!peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        StandInStationary stationary(peers.namespace_path(), quiet_stationary);
        if (stationary.port() <= 0) return std::string("the stand-in stationary did not start");
        upnp_mem_init();
        cp_test::install_program_hooks();
        const std::string port = std::to_string(stationary.port());
        int32_t rc = -1;
        ioctl_text("StartLCX lcxclient -appdata " + scratch + " -inipath " + scratch + " -logfile " + scratch +
                       "/lcx.log -v 129 -client " + cp_test::k_peer_side + " -httpport " + port,
                   &rc);
        checks.expect(rc == 0 && state() == "Mobile", __LINE__, "connected at start: " + state());
        checks.expect(stationary.wait_for(
                          [](const std::vector<std::pair<std::string, std::string>> &asked) {
                            const std::vector<std::string> seen = polls(asked);
                            return seen.size() >= 3 && seen[0] == "on" && seen[1] == "N" && seen[2] == "R";
                          },
                          20),
                      __LINE__, "polling");
        checks.expect(ioctl_text("GetLCXStationaryURL") ==
                          "http://" + std::string(cp_test::k_peer_side) + ":" + port + "/lcx/command",
                      __LINE__, "URL " + ioctl_text("GetLCXStationaryURL"));
        checks.expect(!stationary.asked().empty() && stationary.asked()[0].first == "GetSessionInfo", __LINE__,
                      "checked first");

        // The stationary goes away between two passes: a forwarded query
        // retries once, gives it up with 3, and the library is offline.
        stationary.stop();
        checks.expect(app_query("<GetServerList/>") ==
                          std::string("<Result code=\"3\">") + upnp_get_errmsg(3) + "</Result>",
                      __LINE__, "refused query");
        const std::string log = zm_test::read_file(scratch + "/lcx.log");
        checks.expect(count_of(log, "LCX: No response from stationary - retrying") == 1 &&
                          count_of(log, "LCX: No response from stationary - disabling it") == 1,
                      __LINE__, "one retry and one disabling line");
        checks.expect(state() == "Mobile Offline", __LINE__, "offline: " + state());
        // The thread restores the engine before it leaves; while it does,
        // the proxy lock is not to be had.
        checks.expect(zm_test::wait_until([] { return !thread_running("LCX Proxy Event Polling"); }, 15), __LINE__,
                      "polling thread left Mobile");
        upnp_string *answer = nullptr;
        checks.expect(zr_lcx_proxy_request_string("<GetServerList/>", &answer) == 701 && !answer, __LINE__,
                      "701 until a URL is set again");

        // Back again, and the stop ends the new thread.
        StandInStationary again(peers.namespace_path(), quiet_stationary);
        checks.expect(zr_lcx_set_proxy_ip(cp_test::k_peer_side, static_cast<uint32_t>(again.port())) == 0 &&
                          state() == "Mobile",
                      __LINE__, "reconnected");
        checks.expect(again.wait_for(
                          [](const std::vector<std::pair<std::string, std::string>> &asked) {
                            return polls(asked).size() >= 3;
                          },
                          20),
                      __LINE__, "polling again");
        checks.expect(cp_test::stop_program_library(), __LINE__, "stopped");
        checks.expect(zm_test::wait_until([] { return !thread_running("LCX Proxy Event Polling"); }, 15), __LINE__,
                      "polling thread ended with the library");
        return checks.result();
      },
      120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
