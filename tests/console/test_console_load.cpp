// lcx_console under six clients at once, then a SIGTERM while they go on:
// two SOAP clients and two GENA subscribers (one never answers its events)
// on its published renderer, two line-protocol clients taking turns on its
// one client slot, and gmediarender on the network. The program
// must end by the signal with status 0. In a ThreadSanitizer build
// (ZM_SANITIZE_THREAD) a data race makes it end with status 66 and the
// report is shown; tests/console/tsan.supp holds the suppressions and
// their reasons.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console_line_client.h"
#include "cp_peer_netns.h"
#include "cp_stream_peer.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

constexpr int k_http_port = 9131;
constexpr int k_rounds = 400;  // per client at most; the clients also stop when told
// Rounds every client makes before the signal.
constexpr int k_busy_rounds = 5;

// A connection to the console's server from 127.0.0.1 itself, where the
// event peers listen: events go only to a callback on the subscriber's own
// address.
int connect_from_127_0_0_1() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(k_http_port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// One HTTP exchange with the console's server on loopback: the answer's
// head, "" when none came.
std::string answer_head(const std::string &request, bool from_127_0_0_1 = false) {
  const int s = from_127_0_0_1 ? connect_from_127_0_0_1() : zm_test::connect_loopback(k_http_port);
  if (s < 0) return "";
  timeval limit = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (int i = 0; i < 64 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
      const ssize_t n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(s);
  return answer;
}

// The same, the answer's status (0 when none came).
int exchange(const std::string &request) {
  const std::string answer = answer_head(request);
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
}

int soap(const char *service, const char *action, const std::string &arguments) {
  const std::string body =
      std::string(
          "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\"><InstanceID>0</InstanceID>" + arguments +
      "</u:" + action + "></s:Body></s:Envelope>";
  return exchange(
      std::string("POST /") + service + "/Control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(k_http_port) +
      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: " + "\"urn:schemas-upnp-org:service:" + service +
      ":1#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// SUBSCRIBE to one service, the events going to callback, from 127.0.0.1
// or (else) 127.0.0.2: the SID, "" when none was given.
std::string subscribe(const char *service, const std::string &callback, bool from_127_0_0_1) {
  const std::string head = std::string("SUBSCRIBE /") + service +
                           "/Event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(k_http_port) + "\r\nCALLBACK: <" +
                           callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n";
  const std::string answer = answer_head(head, from_127_0_0_1);
  const size_t at = answer.find("\r\nSID: ");
  if (at == std::string::npos) return "";
  return answer.substr(at + 7, answer.find("\r\n", at + 7) - at - 7);
}

// SUBSCRIBE and UNSUBSCRIBE of one service from 127.0.0.2, the events going
// to callback.
int subscribe_round(const char *service, const std::string &callback) {
  const std::string sid = subscribe(service, callback, false);
  if (sid.empty()) return 0;
  return exchange(std::string("UNSUBSCRIBE /") + service + "/Event HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(k_http_port) + "\r\nSID: " + sid + "\r\nConnection: close\r\n\r\n");
}

// Each distinct ThreadSanitizer report in the program's output (by its
// summary line), its first lines with the stacks.
std::string sanitizer_reports(const std::string &printed) {
  std::string out;
  std::vector<std::string> seen;
  for (size_t at = printed.find("WARNING: ThreadSanitizer"); at != std::string::npos;
       at = printed.find("WARNING: ThreadSanitizer", at + 1)) {
    const size_t summary = printed.find("SUMMARY: ThreadSanitizer", at);
    const size_t end = summary == std::string::npos ? printed.size() : printed.find('\n', summary);
    const std::string report = printed.substr(at, end - at);
    const std::string key = summary == std::string::npos ? report : printed.substr(summary, end - summary);
    bool known = false;
    for (const std::string &k : seen) known = known || k == key;
    if (known) continue;
    seen.push_back(key);
    // The first 60 lines hold both stacks of a race.
    size_t cut = 0;
    for (int line = 0; line < 60 && cut != std::string::npos; ++line) cut = report.find('\n', cut + 1);
    out += report.substr(0, cut) + "\n\n";
  }
  return out;
}

// The requests one line-protocol client sends on each turn.
const char *const k_line_requests[] = {
    "^^^ui list renderer 0$$$", "^^^ui select renderer 1 0$$$", "^^^ui volume set 1 40$$$", "^^^ui volume get 0$$$",
    "^^^ui play normal 0$$$",   "^^^ui pause x 0$$$",           "^^^ui resume x 0$$$",      "^^^ui stop x 0$$$",
    "^^^ui playlist list 0$$$", "^^^ui list server 0$$$",
};

std::string load_run(const std::string &work, const std::string &suppressions) {
  zm_test::Checks checks;
  // Media for the published renderer: a body of a few seconds' worth.
  const std::string body = cp_test::pattern(256 * 1024);
  cp_test::StreamPeer media([&](int sock, const std::string &, int) {
    cp_test::StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return false;
  });
  // Where the subscribers' events go: answered and dropped by one, read
  // and never answered by the other (as some control points do), so that
  // the renderer's watchdog ends deliveries while its sender still waits.
  // A callback must name the subscriber's own address, and a host's
  // subscriptions are bounded (its next one replaces its oldest): the two
  // subscribers come from 127.0.0.2 and 127.0.0.1, each to a peer on its
  // own address, so that the rounds of one never push out the other.
  cp_test::StreamPeer events(
      [](int sock, const std::string &, int) {
        cp_test::StreamPeer::send_all(sock, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      },
      "127.0.0.2");
  cp_test::StreamPeer silent([](int sock, const std::string &, int) {
    cp_test::StreamPeer::await_close(sock);
    return false;
  });
  // A renderer on the network, there before the console starts: the
  // console's notifier reports it while the main thread still sets up.
  cp_test::PeerNamespace peers("zmll0", "zmll1");
  const bool renderer = peers.ok() && access("/usr/bin/gmediarender", X_OK) == 0 &&
                        peers.start("/usr/bin/gmediarender",
                                    {"-I", "zmll1", "-p", "49497", "-f", "LoadPeer", "-u",
                                     "8f0b3c5e-4d1a-4b8e-9a52-loadpeer0001", "--gstout-audiopipe=fakesink sync=true",
                                     "--gstout-videosink=fakesink"},
                                    work + "/gmediarender.txt") > 0;
  setenv("TSAN_OPTIONS", ("halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=" + suppressions).c_str(),
         1);
  setenv("devicename", "Loaded", 1);
  const std::string out = work + "/console.txt";
  const pid_t console = zm_test::start_program(
      ZM_LCX_CONSOLE, {"-appdata", work, "-logfile", work + "/log.txt", "-httpport", std::to_string(k_http_port)}, out);
  checks.expect(console > 0 && zm_test::wait_for_text(out, "Line protocol on", 120), __LINE__, "console started");
  if (console <= 0) return checks.result();

  std::atomic<bool> stop{false};
  std::atomic<int> rounds[6] = {};
  std::vector<std::thread> clients;
  const std::string url = media.url("song.mp3");
  clients.emplace_back([&] {
    for (int i = 0; i < k_rounds && !stop.load(); ++i) {
      soap("AVTransport", "SetAVTransportURI",
           "<CurrentURI>" + url + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
      soap("AVTransport", "Play", "<Speed>1</Speed>");
      soap("AVTransport", "GetTransportInfo", "");
      soap("AVTransport", "Stop", "");
      ++rounds[0];
    }
  });
  clients.emplace_back([&] {
    for (int i = 0; i < k_rounds && !stop.load(); ++i) {
      soap("RenderingControl", "SetVolume",
           "<Channel>Master</Channel><DesiredVolume>" + std::to_string(i % 100) + "</DesiredVolume>");
      soap("RenderingControl", "GetVolume", "<Channel>Master</Channel>");
      soap("AVTransport", "GetPositionInfo", "");
      ++rounds[1];
    }
  });
  for (const char *service : {"AVTransport", "RenderingControl"}) {
    const int n = static_cast<int>(clients.size());
    clients.emplace_back([&, service, n] {
      // Subscribed for the rest of the run, the silent subscriber gets
      // every change the SOAP clients make and holds each delivery until
      // the renderer's watchdog ends it.
      bool silent_subscribed = false;
      for (int i = 0; i < k_rounds && !stop.load(); ++i) {
        if (!silent_subscribed) silent_subscribed = !subscribe(service, silent.url("events"), true).empty();
        subscribe_round(service, events.url("events"));
        ++rounds[n];
      }
    });
  }
  for (int c = 4; c < 6; ++c)
    clients.emplace_back([&, c] {
      // One client at a time is served: each takes a turn and leaves.
      for (int i = 0; i < k_rounds && !stop.load(); ++i) {
        console_test::LineClient client;
        if (!client.connect_within(5)) continue;
        for (const char *request : k_line_requests) {
          if (stop.load()) break;
          client.ask(request, "^^^ui ", 10);
        }
        ++rounds[c];
      }
    });
  // The signal comes while every client is busy.
  const bool busy = zm_test::wait_until(
      [&] {
        for (const std::atomic<int> &r : rounds)
          if (r.load() < k_busy_rounds) return false;
        return true;
      },
      180);
  checks.expect(busy, __LINE__, "every client made its rounds");
  checks.expect(!events.requests().empty() && !silent.requests().empty(), __LINE__,
                "both subscribers were sent events");
  // Under user-mode emulation the console may not have heard the renderer's
  // announcement by now; the run is still a run under load.
  if (renderer && !zm_test::under_emulation())
    checks.expect(zm_test::read_file(work + "/log.txt").find("LoadPeer") != std::string::npos ||
                      zm_test::read_file(out).find("LoadPeer") != std::string::npos,
                  __LINE__, "the console saw the network's renderer");
  kill(console, SIGTERM);
  const int status = zm_test::wait_status(console, 120);
  stop.store(true);
  for (std::thread &t : clients) t.join();
  const std::string reports = sanitizer_reports(zm_test::read_file(out));
  checks.expect(reports.empty(), __LINE__, "ThreadSanitizer:\n" + reports);
  checks.expect(status == 0, __LINE__, "exit status " + std::to_string(status));
  return checks.result();
}

TEST(LcxConsoleLoad, SixClientsAndASigterm) {
  zm_test::ScratchDir dir;
  const std::string suppressions = std::string(ZM_CONSOLE_TEST_SOURCE_DIR) + "/tsan.supp";
  auto outcome = zm_test::run_in_netns([&] { return load_run(dir.path(), suppressions); }, 400);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
