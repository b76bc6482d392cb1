// The engine against real devices in a network namespace of the test's
// own: the project's media server, Debian's minidlna and gmediarender (with
// a null audio sink) on one end of a veth pair, the control point in this
// process. Each is described and reported; gmediarender's byebye removes
// it and its return takes the same index; a scan sends the search twice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cp_peer_netns.h"
#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_description.h"
#include "upnp_thread.h"
#include "zm_test_log.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// Held for both the append in the callback and the search in has_event, so the test can poll the
// list while the control point is still adding to it.
std::mutex g_events_mutex;
// One string per event, in the form kind/type/index/name. A renderer added at index 2 appears as
// "0/1/2/peer-renderer" and its removal as "1/1/2/peer-renderer".
std::vector<std::string> g_peer_events;
// The callback given to upnp_control_register_callback. The name is joined on as a C string, so it
// must not be null.
int32_t record_peer_event(int32_t kind, int32_t type, int32_t index, const char *name) {
  std::lock_guard<std::mutex> guard(g_events_mutex);
  g_peer_events.push_back(std::to_string(kind) + "/" + std::to_string(type) + "/" + std::to_string(index) + "/" +
                          name);
  return 0;
}

// Looks for an exact match. The list is not cleared during the test, so an event stays findable
// once recorded, and a poll that starts late still sees it.
bool has_event(const std::string &event) {
  std::lock_guard<std::mutex> guard(g_events_mutex);
  for (const std::string &e : g_peer_events)
    if (e == event) return true;
  return false;
}

// Records the M-SEARCH datagrams on the group with their arrival times.
class SearchCapture {
 public:
  // Opens a second listener on the SSDP port, on the interface that has the given address. A
  // failed step shows in ok(), which the test checks, and not as an exception.
  explicit SearchCapture(const char *interface_ip) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Both reuse options have to be set before bind, because port 1900 is shared with other SSDP
    // sockets in the same namespace.
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &a.sin_addr);
    // Binding to the group address instead of the wildcard makes Linux deliver datagrams sent to
    // the group and leave out unicast traffic to port 1900.
    ok_ = bind(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ip_mreq group;
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    inet_pton(AF_INET, interface_ip, &group.imr_interface);
    // The join is skipped when bind has failed, so ok_ stays false whichever of the two steps went
    // wrong.
    ok_ = ok_ && setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    // By default Linux also hands a socket the datagrams of groups that other sockets have joined.
    // Turning this off limits the capture to its own membership on the chosen interface.
    int all = 0;
    setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
    // A receive timeout of 100 ms brings run() back to its stop_ test on a quiet network. Without
    // it the join in the destructor could wait for a datagram that does not come.
    timeval t = {0, 100000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: set the flag, wait for the thread, then close. Closing first would leave
  // recv working on a descriptor number that may already belong to something else.
  ~SearchCapture() {
    stop_ = true;
    thread_.join();
    close(socket_);
  }
  bool ok() const { return ok_; }
  struct Packet {
    uint64_t ms;
    std::string text;
  };
  // Returns copies of the packets that arrived at or after the given time, so the caller can go
  // through them without the lock while the thread goes on recording.
  std::vector<Packet> since(uint64_t ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Packet> out;
    for (const Packet &p : packets_)
      if (p.ms >= ms) out.push_back(p);
    return out;
  }

 private:
  void run() {
    char buffer[1500];
    while (!stop_) {
      // One byte is kept back so that the terminator written below fits even after a datagram that
      // fills the buffer.
      ssize_t n = recv(socket_, buffer, sizeof buffer - 1, 0);
      // A timeout also ends up here as -1 and simply leads to the next look at stop_.
      if (n <= 0) continue;
      buffer[n] = '\0';
      // The group carries NOTIFY announcements from the devices as well, and these are dropped
      // here.
      if (strncmp(buffer, "M-SEARCH", 8) != 0) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      packets_.push_back({getSystemTime(), buffer});
    }
  }
  int socket_ = -1;
  bool ok_ = false;
  // Atomic because the destructor sets it while the receiving thread reads it without taking the
  // mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Packet> packets_;
};

// The body runs inside run_in_netns and reports through the string it returns, where empty means
// success. Data flows from the peers through the control point into three places the test polls:
// the device table, the recorded events and the captured log.
TEST(CpPeers, ServersAndRendererAreFoundLostAndFoundAgain) {
  // Discovery joins the SSDP group; the emulator passes multicast socket
  // options through untranslated, so nothing is ever found there.
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  if (!zm_test::executable("/usr/sbin/minidlnad")) GTEST_SKIP() << "minidlna is missing (scripts/deps.sh)";
  if (!zm_test::executable("/usr/bin/gmediarender")) GTEST_SKIP() << "gmediarender is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  const std::string ms = dir.file("ms");
  const std::string minidlna = dir.file("minidlna");
  mkdir(media.c_str(), 0755);
  mkdir(ms.c_str(), 0755);
  mkdir(minidlna.c_str(), 0755);
  // The interface named here must be the peer end of the veth pair created below. With
  // notify_interval at 30 seconds, an announcement that was missed is repeated within the 90
  // second wait for the devices.
  zm_test::write_file(minidlna + "/minidlna.conf", "port=8200\nnetwork_interface=zmcp1\nmedia_dir=" + media +
                                                       "\ndb_dir=" + minidlna + "/db\nlog_dir=" + minidlna +
                                                       "\nfriendly_name=peer-minidlna\ninotify=no\nnotify_interval=30\n");
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmcp0", "zmcp1");
        if (!zm_test::have_program("nsenter") || !peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        // The log capture, the packet capture and the callback are all in place before
        // upnp_control_init, so nothing from the start is lost.
        zm_test::LogCapture log(1);
        SearchCapture capture(cp_test::k_this_side);
        checks.expect(capture.ok(), __LINE__, "capture socket");
        upnp_control_register_callback(record_peer_event);
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");

        // The peers start after the control point, so that it is already listening when their
        // first announcements go out.
        pid_t server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                   {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                                    "peer-zavrel", "stdout"},
                                   ms + "/out.txt");
        pid_t peer = peers.start("/usr/sbin/minidlnad",
                                 {"-S", "-d", "-f", minidlna + "/minidlna.conf", "-P", minidlna + "/pid"},
                                 minidlna + "/out.txt");
        // The last argument but one becomes the end of the UDN checked below. The restart later
        // passes the same value, so the renderer returns under the same identity.
        pid_t renderer = cp_test::start_gmediarender(&peers, "000000000001", dir.path() + "/gmediarender.out");

        // Devices announce themselves when they start.
        const bool found = zm_test::wait_until(
            [] {
              return cp_test::device_named(0, "peer-zavrel") >= 0 && cp_test::device_named(0, "peer-minidlna") >= 0 &&
                     cp_test::device_named(1, "peer-renderer") >= 0;
            },
            90);
        checks.expect(found, __LINE__, "all three described");
        // The indices are looked up once and kept, since the expected event strings contain them
        // and the restarted renderer is compared with r.
        const int32_t r = cp_test::device_named(1, "peer-renderer");
        const int32_t s1 = cp_test::device_named(0, "peer-zavrel");
        const int32_t s2 = cp_test::device_named(0, "peer-minidlna");
        char udn[128] = "";
        upnp_control_get_device_info(r, nullptr, 0, udn, sizeof udn, 1);
        checks.expect(std::string(udn) == "uuid:4d696e69-7265-6e64-6572-000000000001", __LINE__,
                      std::string("renderer UDN ") + udn);
        // Polled separately from the device table: a device being visible there does not show that
        // its event has been recorded too.
        checks.expect(zm_test::wait_until([&] {
                        return has_event("0/1/" + std::to_string(r) + "/peer-renderer") &&
                               has_event("0/0/" + std::to_string(s1) + "/peer-zavrel") &&
                               has_event("0/0/" + std::to_string(s2) + "/peer-minidlna");
                      }, 30),
                      __LINE__, "added events");
        const std::string text = log.text();
        // Either "local" or "remote" is accepted in the log line. The renderer's text includes its
        // full UDN because that is fixed by the test, while the servers' texts stop at "uuid:".
        for (const char *what : {"server peer-zavrel (uuid:", "server peer-minidlna (uuid:",
                                 "renderer peer-renderer (uuid:4d696e69-7265-6e64-6572-000000000001) at "})
          checks.expect(text.find(std::string("Added local ") + what) != std::string::npos ||
                            text.find(std::string("Added remote ") + what) != std::string::npos,
                        __LINE__, std::string("log line for ") + what);

        // The scan: MediaRenderer and MediaServer with MX 10, in two rounds
        // about two seconds apart.
        const uint64_t scan_ms = getSystemTime();
        checks.expect(upnp_control_scan_net(0) == 0, __LINE__, "scan");
        checks.expect(zm_test::wait_until([&] { return upnp_control_scan_running() == 0; }, 60), __LINE__,
                      "scan ended");
        // The searches go out on threads of the device stack that the scan
        // only starts: wait for both rounds to arrive.
        auto rounds_of = [](const std::vector<SearchCapture::Packet> &packets) {
          // A packet opens a new round when it comes more than 1000 ms after the first packet of
          // the current one. Arrivals at 100, 110, 2100 and 2105 give the rounds 100 and 2100.
          std::vector<uint64_t> rounds;
          for (const SearchCapture::Packet &p : packets)
            if (rounds.empty() || p.ms - rounds.back() > 1000) rounds.push_back(p.ms);
          return rounds;
        };
        // The result is not looked at here, because a missing round fails the check on
        // rounds.size() below, which also prints the number.
        zm_test::wait_until([&] { return rounds_of(capture.since(scan_ms)).size() >= 2; }, 30);
        // A single snapshot serves the checks below. The wait ends with the first packet of round
        // two, so the rest of that round may be absent; the search types can still be found in
        // round one.
        std::vector<SearchCapture::Packet> packets = capture.since(scan_ms);
        const std::vector<uint64_t> rounds = rounds_of(packets);
        // The types need one match among the packets, whereas mx starts true and one packet
        // without the header turns it false. With no packets at all, the two type flags make the
        // check fail.
        bool renderer_type = false, server_type = false, mx = true;
        for (const SearchCapture::Packet &p : packets) {
          renderer_type = renderer_type || p.text.find("ST: urn:schemas-upnp-org:device:MediaRenderer:1") != std::string::npos;
          server_type = server_type || p.text.find("ST: urn:schemas-upnp-org:device:MediaServer:1") != std::string::npos;
          mx = mx && p.text.find("\r\nMX: 10\r\n") != std::string::npos;
        }
        checks.expect(renderer_type && server_type && mx, __LINE__, "search types and MX");
        // Testing the size first keeps rounds[1] from being read when a round is missing. Starts
        // at 100 and 2100 are 2000 ms apart and pass; the limits of 1500 and 6000 leave room for
        // slow scheduling.
        checks.expect(rounds.size() == 2 && rounds[1] - rounds[0] >= 1500 && rounds[1] - rounds[0] <= 6000, __LINE__,
                      "two rounds about 2000 ms apart: " + std::to_string(rounds.size()) + " rounds" +
                          (rounds.size() == 2 ? ", " + std::to_string(rounds[1] - rounds[0]) + " ms" : ""));

        // gmediarender's byebye removes it; back, it takes its old index.
        peers.stop(renderer);
        checks.expect(zm_test::wait_until([&] { return !upnp_cp_isValidIndex(r, 1); }, 60), __LINE__,
                      "renderer removed after its byebye");
        // The removal event must carry the index the renderer had, although that index is no
        // longer valid by now.
        checks.expect(zm_test::wait_until([&] { return has_event("1/1/" + std::to_string(r) + "/peer-renderer"); }, 30),
                      __LINE__, "removed event");
        checks.expect(log.text().find("upnp_control_delete_renderer Removing renderer uuid:4d696e69") !=
                          std::string::npos,
                      __LINE__, "removal logged");
        renderer = cp_test::start_gmediarender(&peers, "000000000001", dir.path() + "/gmediarender.out");
        // Compared with r itself and not just with zero or more, so a renderer that came back in
        // another slot would fail.
        checks.expect(zm_test::wait_until([&] { return cp_test::device_named(1, "peer-renderer") == r; }, 90), __LINE__,
                      "renderer back at index " + std::to_string(r));

        peers.stop(renderer);
        peers.stop(peer);
        peers.stop(server);
        upnp_control_register_callback(nullptr);
        upnp_control_exit();
        // Done on failure alone, since the expect(false) below would turn a passing run into a
        // failing one.
        if (!checks.result().empty()) {
          // What the engine said, for the failure report.
          std::string lines, line;
          std::istringstream in(log.text());
          // The size is tested before a line is added, and a line adds at most 301 characters, so
          // the excerpt ends at 6300 at the latest.
          while (std::getline(in, line) && lines.size() < 6000)
            if (line.find("Added") != std::string::npos || line.find("Removing") != std::string::npos ||
                line.find("Problem") != std::string::npos || line.find("Error") != std::string::npos)
              lines += line.substr(0, 300) + "\n";
          checks.expect(false, __LINE__, "log:\n" + lines);
        }
        upnp_ini_file_release();
        return checks.result();
      },
      300);
  // GTEST_SKIP returns from a void function and so cannot be used in the lambda, which returns a
  // string. A skip in there is passed out through the outcome.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// Here the control point is a separate program, so the test can judge it by its log and its exit
// status but has no access to its tables.
TEST(CpPeers, ConsoleLogsWhatItFindsAndStopsOnSigterm) {
  // The console finds its peers over the SSDP group as well (see above).
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) GTEST_SKIP() << "ip or nsenter is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  const std::string ms = dir.file("ms");
  const std::string cp = dir.file("cp");
  mkdir(media.c_str(), 0755);
  mkdir(ms.c_str(), 0755);
  mkdir(cp.c_str(), 0755);
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmcp0", "zmcp1");
        if (!peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        const std::string out = cp + "/out.txt";
        // The console runs on this side of the veth pair and the server on the other, which is why
        // the log has to say "Added remote" below.
        pid_t console = zm_test::start_program(ZM_LCX_CONSOLE, {"-appdata", cp, "-v", "1", "-logfile", "stdout"}, out);
        pid_t server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                   {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                                    "peer-zavrel", "stdout"},
                                   ms + "/out.txt");
        checks.expect(zm_test::wait_for_text(out, "Added remote server peer-zavrel (uuid:", 90), __LINE__,
                      "console log: " + zm_test::read_file(out).substr(0, 2000));
        peers.stop(server);
        checks.expect(zm_test::wait_for_text(out, "upnp_control_delete_server Removing server uuid:", 60), __LINE__,
                      "removal logged");
        kill(console, SIGTERM);
        // A status of 0 shows that the console handled the signal and returned normally; a process
        // killed by SIGTERM would not report it.
        checks.expect(zm_test::wait_status(console, 30) == 0, __LINE__, "console ends with 0 on SIGTERM");
        // Read again after the console has ended, so that its last lines are in the file.
        const std::string output = zm_test::read_file(out);
        checks.expect(output.find("LCX: Terminating upon signal or explicit request") != std::string::npos &&
                          output.find("lcx_console stopped") != std::string::npos,
                      __LINE__, "stop logged");
        return checks.result();
      },
      240);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
