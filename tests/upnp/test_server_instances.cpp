// The per-interface server set: start, stop, the restart after an
// interface change and the process-wide lock, run in a network namespace
// of the test's own with a veth pair whose address the test changes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http_handlers.h"
#include "http_server.h"
#include "http_test_support.h"
#include "soap_test_support.h"
#include "udp_test_support.h"
#include "upnp_client_table.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_ssdp.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::multicast;
using zm_test::UdpSocket;

const char k_media_server[] = "urn:schemas-upnp-org:device:MediaServer:1";

std::string search_for(const char *target) {
  return std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") +
         target + "\r\n\r\n";
}

// The loopback server's HTTP port, 0 while none is served.
int loopback_port() {
  HTTP_server record;
  return upnp_server_get_served(0, &record) ? record.http_port : 0;
}

// What the searching client saw: per search, the answers that arrived.
struct search_log {
  std::vector<size_t> counts;
  std::vector<std::string> odd;  // answers of an unexpected form
};

// How long a search waits for the first response, for each further one
// and for all of them.
struct search_window {
  int first_ms;
  int quiet_ms;
  int limit_ms;
};

// Searches one after the other, each from a socket of its own, until stop
// is set (at most limit searches).
void search_until(const std::atomic<bool> &stop, int limit, const search_window &window, search_log *log) {
  for (int i = 0; i < limit && !stop.load(); ++i) {
    UdpSocket searcher;
    if (searcher.fd < 0 || !multicast(searcher, search_for(k_media_server))) continue;
    // MX 1: the answer's three responses go at once; a second answer from
    // a listener left over from before a restart would come as well.
    std::vector<std::string> answers = searcher.collect(window.quiet_ms, window.limit_ms, window.first_ms);
    log->counts.push_back(answers.size());
    for (const std::string &a : answers)
      if (a.find("LOCATION: http://127.0.0.1:") == std::string::npos ||
          a.find(std::string("ST: ") + k_media_server + "\r\n") == std::string::npos)
        log->odd.push_back(a);
  }
}

// SOAP requests (Browse, answered by the stand-in, and a ConnectionManager
// action), on connections kept alive and new ones, a connection every 20 ms
// as a busy control point would, until stop is set (at most limit
// connections and 40 seconds).
void browse_until(const std::atomic<bool> &stop, int limit, std::atomic<int> *answered) {
  const time_t give_up = time(nullptr) + 40;
  const std::string browse = zm_test::soap_post(
      "/ContentDirectory/Control", zm_test::kCdsType, "Browse",
      zm_test::envelope(zm_test::kCdsType, "Browse",
                        "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                        "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"));
  const std::string ids = zm_test::soap_post("/ConnectionManager/Control", zm_test::kCmsType,
                                             "GetCurrentConnectionIDs",
                                             zm_test::envelope(zm_test::kCmsType, "GetCurrentConnectionIDs", ""));
  for (int i = 0; i < limit && !stop.load() && time(nullptr) < give_up; ++i) {
    int port = loopback_port();
    if (port == 0) {
      Sleep(20);
      continue;
    }
    zm_test::HttpClient client(port, 2000);
    for (int j = 0; j < 5 && client.connected() && !stop.load(); ++j) {
      zm_test::HttpResponse response = client.request(j % 2 ? ids : browse);
      if (response.status == 0) break;
      ++*answered;
    }
    Sleep(20);
  }
}

// Lookups of other hosts begun so far.
std::atomic<int> g_slow_lookups{0};

// A MAC lookup that takes long, as a ping of a sender that never answers
// does; whatever waits for it must not be a thread the stop joins.
int slow_mac_lookup(const char *IP, char mac[UPNP_MAC_TEXT_SIZE]) {
  mac[0] = '\0';
  // This host has no MAC to look up, as with the real lookup.
  if (strcmp(IP, "127.0.0.1") != 0) {
    ++g_slow_lookups;
    Sleep(2500);
  }
  return 0;
}

bool set_address(const char *old_address, const char *new_address) {
  return (!old_address || zm_test::run_program({"ip", "addr", "del", old_address, "dev", "zm0"})) &&
         zm_test::run_program({"ip", "addr", "add", new_address, "dev", "zm0"});
}

// The address text of the first served interface names an address of this
// host and the port its HTTP server listens on; a short buffer gets a
// terminated part of it.
void check_served_address(zm_test::Checks &checks) {
  char address[64] = "";
  upnp_server_get_address(address, sizeof address);
  std::string text = address;
  size_t colon = text.rfind(':');
  std::string ip = text.substr(0, colon == std::string::npos ? 0 : colon);
  int port = colon == std::string::npos ? 0 : atoi(text.c_str() + colon + 1);
  checks.expect(colon != std::string::npos && is_local_ip(ip.c_str()) && port > 0, __LINE__,
                "served address " + text);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = s >= 0 && inet_pton(AF_INET, ip.c_str(), &to.sin_addr) == 1 &&
                   connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
  if (s >= 0) close(s);
  checks.expect(connected, __LINE__, "the HTTP server listens at " + text);
  char small[4] = "xyz";
  upnp_server_get_address(small, sizeof small);
  checks.expect(std::string(small) == text.substr(0, 3), __LINE__, std::string("cut to ") + small);
}

std::string restart_run(const std::string &scratch) {
  zm_test::Checks checks;
  if (!zm_test::have_program("ip") || !zm_test::run_program({"ip", "link", "set", "lo", "multicast", "on"}) ||
      !zm_test::run_program({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"}) ||
      !zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"}) ||
      !zm_test::run_program({"ip", "link", "set", "zm0", "up"}) ||
      !zm_test::run_program({"ip", "link", "set", "zm1", "up"})) {
    checks.skip("no multicast route on loopback or no veth pair can be made here");
    return checks.result();
  }
  checks.expect(set_address(nullptr, "10.66.1.1/24"), __LINE__, "first address");

  upnp_mem_init();
  upnp_ssdp_clear();
  upnp_ssdp_set_marker_directory(scratch.c_str());
  initialize_mediaserver_ssdp();
  http_unregister_all_handlers();
  zm_test::register_device_stack_handlers();
  upnp_client_table_hooks hooks = {};
  hooks.mac_lookup = slow_mac_lookup;
  upnp_client_table_set_hooks(&hooks);
  upnp_server_start(&g_server_running);
  checks.expect(g_server_running.load() == 1, __LINE__, "servers running");
  checks.expect(is_local_ip("10.66.1.1") && is_local_ip("127.0.0.1"), __LINE__, "both addresses served");
  checks.expect(upnp_global_lock(), __LINE__, "the process-wide lock exists while the servers run");
  upnp_global_unlock();
  check_served_address(checks);
  const struct {
    int line;
    const char *peer;
    bool faced;
  } peers[] = {
      {__LINE__, "10.66.1.200", true}, {__LINE__, "127.0.0.5", true},    {__LINE__, "10.66.2.1", false},
      {__LINE__, "192.168.1.1", false}, {__LINE__, "x10.66.1.1", false}, {__LINE__, "", false},
      {__LINE__, nullptr, false},
  };
  for (const auto &p : peers)
    checks.expect(upnp_has_matching_local_server(p.peer) == p.faced, p.line,
                  std::string("a served interface faces ") + (p.peer ? p.peer : "(null)"));

  std::atomic<bool> stop{false};
  search_log during;
  std::atomic<int> answered{0};
  std::thread searcher([&] { search_until(stop, 60, {1200, 1200, 2500}, &during); });
  std::thread browser([&] { browse_until(stop, 2000, &answered); });

  // Three interface changes while the clients work; each restarts the
  // servers (the trigger makes the next check look at once).
  const char *addresses[] = {"10.66.1.1/24", "10.66.2.1/24", "10.66.3.1/24", "10.66.4.1/24"};
  UdpSocket stranger("127.0.0.2");
  // The clients have worked on the servers of a round once one more SOAP
  // request was answered.
  auto clients_worked = [&answered] {
    int before = answered.load();
    return zm_test::wait_until([&] { return answered.load() > before; }, 20);
  };
  for (int round = 1; round < 4; ++round) {
    checks.expect(clients_worked(), __LINE__, "SOAP requests answered before round " + std::to_string(round));
    // A searcher that is not this host gets identified, which takes its
    // time: the change comes once that has begun.
    const int lookups = g_slow_lookups.load();
    checks.expect(multicast(stranger, search_for(k_media_server)), __LINE__, "search of another host");
    checks.expect(zm_test::wait_until([lookups] { return g_slow_lookups.load() > lookups; }, 20), __LINE__,
                  "the other host is being identified");
    checks.expect(set_address(addresses[round - 1], addresses[round]), __LINE__, "address change");
    Server_trigger_NICchange();
    check_NIC_change(getSystemTime());
    std::string now_served = std::string(addresses[round]).substr(0, 9);
    checks.expect(is_local_ip(now_served.c_str()), __LINE__, "new address served after round " +
                                                              std::to_string(round));
  }
  checks.expect(clients_worked(), __LINE__, "SOAP requests answered after the last change");
  checks.expect(upnp_has_matching_local_server("10.66.4.7") && !upnp_has_matching_local_server("10.66.1.7"), __LINE__,
                "after the changes only the new subnet is faced");
  check_served_address(checks);
  stop.store(true);
  searcher.join();
  browser.join();

  checks.expect(answered.load() > 0, __LINE__, "SOAP requests answered during the changes");
  // A restart stops an answer between its responses, and a search's
  // window may close between them: a search during the changes gets at
  // most the three responses of one answer.
  for (size_t i = 0; i < during.counts.size(); ++i)
    checks.expect(during.counts[i] <= 3, __LINE__,
                  "search " + std::to_string(i) + " during the changes got " + std::to_string(during.counts[i]) +
                      " responses, one answer is three");
  checks.expect(during.odd.empty(), __LINE__, "odd answers: " + (during.odd.empty() ? "" : during.odd[0]));

  // Settled: every search gets exactly one answer, however late its
  // thread runs.
  search_log after;
  std::atomic<bool> never{false};
  search_until(never, 5, {10000, 2000, 15000}, &after);
  for (size_t i = 0; i < after.counts.size(); ++i)
    checks.expect(after.counts[i] == 3, __LINE__,
                  "search after the changes got " + std::to_string(after.counts[i]) + " responses");

  upnp_server_stop(&g_server_running);
  checks.expect(g_server_running.load() == 0, __LINE__, "servers stopped");
  checks.expect(!upnp_global_lock(), __LINE__, "no process-wide lock once stopped");
  upnp_global_unlock();  // held by nobody: does nothing
  checks.expect(loopback_port() == 0 || !zm_test::HttpClient(loopback_port(), 500).connected(), __LINE__,
                "the port is closed");
  checks.expect(SSDP_pending_answers() == 0, __LINE__, "no answer thread left");
  http_unregister_all_handlers();
  upnp_ssdp_clear();
  upnp_client_table_set_hooks(nullptr);
  return checks.result();
}

TEST(ServerInstances, InterfaceChangeWhileClientsBrowseAndSearch) {
  // Under qemu-user the listener of an address that went away still answers
  // searches after the restart: the multicast memberships are not
  // translated as the kernel's.
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  zm_test::ScratchDir dir;
  std::string scratch = dir.path();
  ZM_RUN_IN_NETNS([scratch]() { return restart_run(scratch); });
}

}  // namespace
