// The published renderer as a peer sees it: a local renderer of recording
// hooks published by the wrapper in a network namespace of its own, spoken
// to over raw HTTP and SSDP on an interface of that namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cp_npm_client.h"
#include "cp_test_support.h"
#include "http_test_support.h"
#include "lcx_renderer_wrapper.h"
#include "loopback_listener.h"
#include "renderer_test_hooks.h"
#include "upnp_cp_identity.h"
#include "upnp_ini_file.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_socket.h"
#include "upnp_thread.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_ldmr.h"

namespace {

using cp_test::element;

// Drives a published renderer from outside its code, as another device on the network would,
// inside a network namespace with one veth interface. Each test body makes the interface, starts
// the wrapper, finds the served port and then sends HTTP, SOAP, GENA or SSDP requests to it.
// Requests over TCP go through one exchange helper, while searches and group listening use plain
// UDP sockets. The recording hooks are the shared state: they supply the values the renderer
// reports and keep the calls that reach it. A body gathers its results as text, and the test
// outside the namespace turns that text into a skip or a failure.
const char k_address[] = "10.77.0.1";

bool make_interface() {
  // A veth pair whose far end stays unused: the interface needs a carrier.
  return zm_test::run_command({"ip", "link", "add", "zmr0", "type", "veth", "peer", "name", "zmr1"}, 10) &&
         zm_test::run_command({"ip", "addr", "add", std::string(k_address) + "/24", "dev", "zmr0"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmr0", "up", "multicast", "on"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmr1", "up"}, 10) &&
         zm_test::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", "zmr0"}, 10);
}

// source: the address the request comes from; null: the interface's own.
zm_test::HttpResponse http_exchange(int port, const std::string &request, const char *source = nullptr) {
  zm_test::HttpClient client(port, 5000, source, k_address);
  // A failed connection or send gives a default response, so callers see a failed check on the
  // status or body instead of having to handle an error.
  if (!client.connected() || !client.send_text(request)) return zm_test::HttpResponse();
  // An answer to HEAD has no body even when it states a Content-Length, so the reader has to know
  // which method was sent.
  return client.read_response(request.compare(0, 4, "HEAD") == 0);
}

zm_test::HttpResponse get(int port, const std::string &path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + k_address + "\r\nConnection: close\r\n\r\n");
}

// The control URL and the service are separate arguments, so that an action can be posted to the
// URL of another service, as the GetVolumeDBRange check does.
zm_test::HttpResponse soap(int port, const std::string &url, const std::string &service, const std::string &action,
                           const std::string &arguments) {
  std::string body = renderer_test::soap_body(service, action, arguments);
  // Service ConnectionManager with action GetProtocolInfo gives the quoted SOAPACTION
  // "urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo". Content-Length counts the
  // bytes of the finished body, so the body has to be built first.
  return http_exchange(port, "POST " + url + " HTTP/1.1\r\nHost: " + k_address +
                            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-upnp-org:service:" +
                            service + ":1#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
}

// Sends one M-SEARCH to the group from the interface and collects the
// answers that arrive within wait_ms.
std::vector<std::string> search(const std::string &datagram, int wait_ms) {
  std::vector<std::string> answers;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return answers;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, k_address, &local.sin_addr);
  // The port is left at 0, so the kernel picks a free one. Answers to a search come back by
  // unicast to the address and port it was sent from, which is this socket.
  bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
  in_addr interface_address = local.sin_addr;
  // Names the interface the multicast leaves by, independent of the routing table.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
  // The renderer runs in the same namespace as this socket, so it hears the search only if the
  // kernel loops outgoing multicast back to local members.
  unsigned char loop = 1;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in group = {};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
  const uint64_t end = getSystemTime() + static_cast<uint64_t>(wait_ms);
  // The clock ends the loop in the normal case. The cap on rounds bounds it too when recv keeps
  // returning at once with an error.
  for (int guard = 0; guard < 1000; ++guard) {
    uint64_t now = getSystemTime();
    if (now >= end) break;
    uint64_t left = end - now;
    // The time left is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It
    // is at least 1 ms here, which matters because a receive timeout of zero means waiting without
    // limit.
    struct timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[2048];
    ssize_t n = recv(s, buffer, sizeof buffer - 1, 0);
    // A timeout, an error and an empty datagram all lead back to the clock check, which decides
    // whether to go on.
    if (n <= 0) continue;
    answers.emplace_back(buffer, static_cast<size_t>(n));
  }
  close(s);
  return answers;
}

// mx_line is a whole header line with its CRLF, or "" to leave the MX header out. The version can
// be changed to form a request the renderer must ignore.
std::string msearch(const char *mx_line, const char *version = "HTTP/1.1") {
  return std::string("M-SEARCH * ") + version + "\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n" +
         mx_line + "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

// The npm upnp-mediarenderer-client in the build folder; "" when it cannot
// be had.
std::string npm_client() { return cp_test::npm_mediarenderer_client(std::string(ZM_CP_TEST_SCRATCH) + "/npm"); }

// A GENA request (SUBSCRIBE or UNSUBSCRIBE) of url with the given header
// lines, from source (null: the interface's own address).
zm_test::HttpResponse gena(int port, const char *method, const std::string &url, const std::string &lines,
                           const char *source = nullptr) {
  // Each header in lines must end with its own CRLF, because the Connection header is appended
  // directly behind it.
  return http_exchange(port,
                       std::string(method) + " " + url + " HTTP/1.1\r\nHOST: " + k_address + ":" +
                           std::to_string(port) + "\r\n" + lines + "Connection: close\r\n\r\n",
                       source);
}

// "uuid:abc" gives "abc". An answer without that prefix gives "", which then fails the caller's
// check on the SID's ending.
std::string sid_of(const zm_test::HttpResponse &answer) {
  const std::string sid = answer.header("SID");
  return sid.compare(0, 5, "uuid:") == 0 ? sid.substr(5) : "";
}

// The port of the renderer's HTTP server on the namespace's interface.
int served_port() {
  // Slots without a server are null and are passed over. The result is 0 when none of the five
  // slots serves the address, so callers check for a port above 0.
  for (int i = 0; i < 5; ++i) {
    const HTTP_server *server = upnp_server_get_interface(i);
    if (server && std::string(server->IP) == k_address) return server->http_port;
  }
  return 0;
}

// A member of the SSDP group on the interface: every NOTIFY sent to the
// group from this namespace arrives here.
class GroupMember {
 public:
  // SO_REUSEADDR has to be set before bind, as port 1900 may be shared with the SSDP socket of the
  // servers under test. The bind is to any address because a socket bound to the interface's
  // unicast address would not be given datagrams sent to the group. joined_ becomes true only when
  // both the bind and the join succeed.
  GroupMember() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership = {};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    inet_pton(AF_INET, k_address, &membership.imr_interface);
    joined_ = bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
              setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
  }
  ~GroupMember() { close(fd_); }
  // The object owns its descriptor and closes it on destruction; a copy would close the same
  // descriptor a second time.
  GroupMember(const GroupMember &) = delete;
  GroupMember &operator=(const GroupMember &) = delete;
  bool joined() const { return joined_; }

  // The datagrams that contain marker, until count of them arrived or
  // wait_ms passed.
  std::vector<std::string> collect(const std::string &marker, size_t count, int wait_ms) {
    // Reads what has queued in the socket since the join as well as what arrives during the wait.
    // Datagrams without the marker are dropped and are not available to a later call. The loop
    // ends as soon as count matches are found, so the full wait is spent only when some are
    // missing.
    std::vector<std::string> found;
    const uint64_t end = getSystemTime() + static_cast<uint64_t>(wait_ms);
    for (int guard = 0; guard < 2000 && found.size() < count; ++guard) {
      const uint64_t now = getSystemTime();
      if (now >= end) break;
      const uint64_t left = end - now;
      struct timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
      // Set anew in each round, so that unrelated datagrams cannot stretch the total wait beyond
      // wait_ms.
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[2048];
      const ssize_t n = recv(fd_, buffer, sizeof buffer - 1, 0);
      if (n <= 0) continue;
      std::string datagram(buffer, static_cast<size_t>(n));
      if (datagram.find(marker) != std::string::npos) found.push_back(datagram);
    }
    return found;
  }

 private:
  // Owned by the object from the constructor to the destructor.
  int fd_ = -1;
  bool joined_ = false;
};

const std::string k_peers = std::string(ZM_CP_TEST_DATA_DIR) + "/../peers";

// The namespace's interface, the console's settings and device identities
// and the local renderer with recording hooks; false (the check skipped)
// when no veth pair can be made.
bool set_up(zm_test::Checks *checks) {
  // The interface comes first, so that a skipped run ends before any library state is set up, and
  // so that the address exists when the servers start later. On false the caller returns at once
  // with the recorded skip.
  if (!make_interface()) {
    checks->skip("no veth pair can be made in the namespace");
    return false;
  }
  upnp_mem_init();
  upnp_ini_file_init();
  cp_test::create_controller_settings();
  upnp_cp_install_identities();
  renderer_test::fake().reset();
  renderer_test::install();
  return true;
}

TEST(RendererNetns, PublishedRendererOverHttpAndSsdp) {
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  // Fetched before the namespace is entered, since the namespace has only its own veth pair and no
  // way to the outside network.
  const std::string npm_module = npm_client();
  // The body reports through the string it returns: expectations are gathered in checks and handed
  // out as one message, which is empty when all of them held.
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        if (!set_up(&checks)) return checks.result();
        // Set before the wrapper starts, so that the first description served has it. The
        // placeholder must come out as the host name: on a host called box the friendly name is
        // "Living room (box)".
        zr_ldmr_set_name("Living room (%HOSTNAME%)");
        checks.expect(lcx_renderer_wrapper_init() == 0, __LINE__, "wrapper started");
        int port = 0;
        // port stays 0 when no slot serves the address, and the next check reports that.
        for (int i = 0; i < 5; ++i) {
          const HTTP_server *server = upnp_server_get_interface(i);
          if (server && std::string(server->IP) == k_address) port = server->http_port;
        }
        checks.expect(port > 0, __LINE__, "served on the interface");
        char host[256] = "";
        upnp_gethostname(host, sizeof host);

        zm_test::HttpResponse description = get(port, "/KVRDeviceDescription.xml");
        checks.expect(description.status == 200, __LINE__, "description status");
        checks.expect(element(description.body, "friendlyName") == std::string("Living room (") + host + ")",
                      __LINE__, "friendly name " + element(description.body, "friendlyName"));
        checks.expect(element(description.body, "manufacturer") == "Halvenstone", __LINE__, "manufacturer");
        checks.expect(element(description.body, "modelName") == "ZavrelRenderer", __LINE__, "model");
        const size_t cms = description.body.find("<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1");
        const size_t avt = description.body.find("<serviceType>urn:schemas-upnp-org:service:AVTransport:1");
        const size_t rcs = description.body.find("<serviceType>urn:schemas-upnp-org:service:RenderingControl:1");
        // npos is the largest size_t, so a missing ConnectionManager or AVTransport already fails
        // one of the comparisons. A missing RenderingControl would pass avt < rcs, which is why it
        // has a test of its own.
        checks.expect(cms != std::string::npos && cms < avt && avt < rcs && rcs != std::string::npos, __LINE__,
                      "service order");
        checks.expect(description.body.find("<url>http://icons.example/r.jpg</url>") != std::string::npos, __LINE__,
                      "icon with its own URL");
        // An icon supplied as bytes gets a path on the renderer's own server, ending in its entry
        // number; the bytes are fetched from this path below.
        checks.expect(description.body.find("<url>/KVRDeviceDescription/Icon/1</url>") != std::string::npos,
                      __LINE__, "icon given as data");

        zm_test::HttpResponse icon = get(port, "/KVRDeviceDescription/Icon/1");
        checks.expect(icon.status == 200 && icon.body == renderer_test::fake().icon, __LINE__, "icon bytes");
        checks.expect(icon.header("Content-Type") == "image/png", __LINE__, "icon type " + icon.header("Content-Type"));
        checks.expect(get(port, "/KVRDeviceDescription/Icon/7").status == 404, __LINE__, "free icon entry");
        // Entry 0 is the icon with a URL of its own, so the server has nothing to deliver under
        // that number.
        checks.expect(get(port, "/KVRDeviceDescription/Icon/0").status == 404, __LINE__, "icon served elsewhere");

        zm_test::HttpResponse control = get(port, "/RenderingControl.xml");
        checks.expect(control.status == 200 && control.body.find("<minimum>-60</minimum>") != std::string::npos,
                      __LINE__, "dB range from the hooks");
        checks.expect(get(port, "/AVTransport.xml").status == 200, __LINE__, "AVTransport description");
        zm_test::HttpResponse cms_description = get(port, "/ConnectionManager.xml");
        checks.expect(cms_description.status == 200 &&
                          cms_description.body.find("<name>GetProtocolInfo</name>") != std::string::npos,
                      __LINE__, "ConnectionManager description");

        // The sink list is made from the hooks' media types, each wrapped as http-get:*:type:*, so
        // audio/mpeg appears as http-get:*:audio/mpeg:*.
        zm_test::HttpResponse info = soap(port, "/ConnectionManager/Control", "ConnectionManager", "GetProtocolInfo", "");
        checks.expect(element(info.body, "Sink") == "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*", __LINE__,
                      "sink " + element(info.body, "Sink"));

        // The service named in the SOAP request must decide which action runs, not the URL it was
        // posted to.
        zm_test::HttpResponse range =
            soap(port, "/AVTransport/Control", "RenderingControl", "GetVolumeDBRange", "<Channel>Master</Channel>");
        checks.expect(range.status == 200 && element(range.body, "MinValue") == "-60", __LINE__,
                      "a RenderingControl action on the AVTransport URL");
        // Nothing has been loaded yet, so Pause is not a possible transition. A SOAP fault travels
        // with HTTP status 500, and the UPnP error number 701 is in its body.
        zm_test::HttpResponse pause = soap(port, "/AVTransport/Control", "AVTransport", "Pause", "");
        checks.expect(pause.status == 500 && pause.body.find("<errorCode>701</errorCode>") != std::string::npos,
                      __LINE__, "idle Pause");
        // The word Yes has to be read as a true boolean, and the hook must have received it as 1
        // by the time the answer arrives.
        zm_test::HttpResponse mute =
            soap(port, "/RenderingControl/Control", "RenderingControl", "SetMute", "<DesiredMute>Yes</DesiredMute>");
        checks.expect(mute.status == 200 && renderer_test::fake().mute == 1, __LINE__, "SetMute Yes");

        if (zm_test::under_emulation()) {
          checks.skip("multicast socket options are not translated under emulation");
        } else {
          // MX 1 lets a device spread its answers over up to one second; the 1500 ms window leaves
          // half a second beyond that.
          std::vector<std::string> answers = search(msearch("MX: 1\r\n"), 1500);
          checks.expect(answers.size() == 3, __LINE__, "three answers to MX 1, got " + std::to_string(answers.size()));
          for (const std::string &answer : answers) {
            checks.expect(answer.find("LOCATION: http://" + std::string(k_address) + ":" + std::to_string(port) +
                                      "/KVRDeviceDescription.xml") != std::string::npos,
                          __LINE__, "location " + answer);
            checks.expect(answer.find("SERVER: Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0, ZavrelMedia UPnP SDK/1.1") !=
                              std::string::npos,
                          __LINE__, "server token");
            // The trailing "::" makes sure the whole identity was matched and that a search target
            // follows it.
            checks.expect(answer.find(std::string("USN: ") + upnp_get_renderer_udn() + "::") != std::string::npos,
                          __LINE__, "renderer identity in " + answer);
          }
          // Neither a zero MX nor a missing one may draw an answer. Each of these searches takes
          // its full 1500 ms, as only the end of the window shows that nothing came.
          const char *silent[] = {"MX: 0\r\n", ""};
          for (const char *mx : silent)
            checks.expect(search(msearch(mx), 1500).empty(), __LINE__, std::string("no answer for '") + mx + "'");
          checks.expect(search(msearch("MX: 1\r\n", "HTTP/1.0"), 1500).empty(), __LINE__, "no answer to HTTP/1.0");
        }

        // Two peers of other makes: GUPnP finds the renderer with its three
        // services and reads its volume; the npm client plays a URL on it.
        std::vector<std::string> missing;
        // The script's output is compared whole, so extra text fails the check as well. The
        // message about a missing GUPnP is looked for first, because a machine without it should
        // lead to a skip and not to a failure.
        const std::string found =
            zm_test::command_output({"/usr/bin/python3", k_peers + "/gupnp_renderer.py", "zmr0",
                                     upnp_get_renderer_udn(), "20"},
                                    4096, 40);
        if (found.find("GUPnP is missing") != std::string::npos)
          missing.push_back("GUPnP (python3-gi, gir1.2-gupnp-1.6)");
        else
          checks.expect(found == "services=3 volume=30\n", __LINE__, "GUPnP: " + found);
        if (npm_module.empty() || !zm_test::have_program("node")) {
          missing.push_back("node with the npm upnp-mediarenderer-client");
        } else {
          // Takes away the calls recorded by the earlier checks, so that the list read after the
          // run holds only what the npm client caused.
          renderer_test::fake().take_calls();
          const std::string base = "http://" + std::string(k_address) + ":" + std::to_string(port);
          const std::string played =
              zm_test::command_output({"node", k_peers + "/mediarenderer_client.js", npm_module,
                                       base + "/KVRDeviceDescription.xml", base + "/media/tone.mp3", "20"},
                                      4096, 40);
          checks.expect(played == "loaded\n", __LINE__, "npm client: " + played);
          std::vector<std::string> calls = renderer_test::fake().take_calls();
          // The size test comes first and guards the indexing. rfind with position 0 is a prefix
          // test: the call must start with the exact URL, and the title must be in the text after
          // the bar. The message is built even when the check holds, so it has to guard against an
          // empty list itself.
          checks.expect(calls.size() == 2 && calls[0].rfind("set_play_info " + base + "/media/tone.mp3 | ", 0) == 0 &&
                            calls[0].find("Test tone") != std::string::npos && calls[1] == "play",
                        __LINE__, "npm client reached the hooks: " + (calls.empty() ? "" : calls[0]));
        }
        // Recorded at the end, so that a missing peer program does not keep the other checks from
        // running.
        for (const std::string &what : missing) checks.skip(what + " is missing (scripts/deps.sh)");
        lcx_renderer_wrapper_release();
        return checks.result();
      },
      120);
  // A skip also carries a message, so it must be handled before the message is compared with the
  // empty string.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// Eventing through the device's own HTTP server, the sink list changing
// when the local renderer is listed again, and the renderer withdrawn while
// the servers keep running for the control point.
TEST(RendererNetns, EventsAndWithdrawalOverTheNetwork) {
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        if (!set_up(&checks)) return checks.result();
        // The servers run for the control point before the renderer comes.
        upnp_server_start(&g_server_running);
        // The wrapper finds the servers already running and joins them, unlike in the test above,
        // where it is the first to need them.
        checks.expect(lcx_renderer_wrapper_init() == 0, __LINE__, "wrapper started");
        const int port = served_port();
        checks.expect(port > 0, __LINE__, "served on the interface");
        // Another host of the network: an address the servers do not serve.
        const char other[] = "10.77.0.2";
        // Added after the servers started, so it belongs to no served interface. Requests bound to
        // it reach the renderer with a different source address than the subscriber's.
        checks.expect(zm_test::run_command({"ip", "addr", "add", std::string(other) + "/24", "dev", "zmr0"}, 10),
                      __LINE__, "second address");

        // Both listeners acknowledge each event with an empty 200. They listen on the interface's
        // own address because the CALLBACK host must equal the address the subscription comes
        // from. Having one listener per service keeps the two event counts apart.
        zm_test::ListenerOptions options;
        options.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        options.address = k_address;
        zm_test::LoopbackListener rcs_events(options);
        zm_test::LoopbackListener cms_events(options);
        const std::string callback = "CALLBACK: <http://" + std::string(k_address) + ":" +
                                     std::to_string(rcs_events.port()) + "/rcs>\r\nNT: upnp:event\r\n";
        const zm_test::HttpResponse subscribed =
            gena(port, "SUBSCRIBE", "/RenderingControl/Event", callback + "TIMEOUT: Second-1800\r\n");
        const std::string sid = sid_of(subscribed);
        checks.expect(subscribed.status == 200 && subscribed.header("TIMEOUT") == "Second-1800", __LINE__,
                      "subscribed: " + subscribed.head);
        // The last nine characters are a dash and eight hex digits with the granted time: 0x708 is
        // 7 * 256 + 8 = 1800 seconds.
        checks.expect(sid.size() > 9 && sid.substr(sid.size() - 9) == "-00000708", __LINE__, "SID " + sid);
        // The initial event follows the answer by itself (150 ms later by
        // design; the bound here only keeps a loaded machine from failing).
        if (rcs_events.wait_for(1, 5000)) {
          const zm_test::RecordedRequest notify = rcs_events.requests()[0];
          checks.expect(notify.request_line() == "NOTIFY /rcs HTTP/1.1" && notify.header("SEQ") == "0" &&
                            notify.header("SID") == "uuid:" + sid,
                        __LINE__, "initial NOTIFY " + notify.request_line());
          // Each name is searched for from where the last one was found, so a name that appears
          // only earlier in the body counts as missing. After a miss the position stays put and
          // the remaining names are still checked. The names are written with entities because the
          // state is XML carried as text inside the event's own XML.
          size_t at = 0;
          for (const char *name : {"&lt;Brightness val=", "&lt;Contrast val=", "&lt;Loudness val=",
                                   "&lt;Volume val=&quot;30&quot;", "&lt;VolumeDB val=", "&lt;Mute val="}) {
            const size_t found = notify.body.find(name, at);
            checks.expect(found != std::string::npos, __LINE__, std::string(name) + " in order in " + notify.body);
            if (found != std::string::npos) at = found;
          }
        } else {
          checks.expect(false, __LINE__, "no initial NOTIFY");
        }

        // The local renderer reports a volume change; it arrives as an event.
        zr_ldmr_event_volume(0, 35, -10);
        // wait_for counts all requests since the listener began, so 2 means the initial event and
        // this one, found at index 1. SEQ starts at 0 for a subscription, which makes this event
        // number 1.
        if (rcs_events.wait_for(2, 5000)) {
          const zm_test::RecordedRequest notify = rcs_events.requests()[1];
          checks.expect(notify.header("SEQ") == "1" &&
                            notify.body.find("&lt;Volume val=&quot;35&quot; channel=&quot;Master&quot;/&gt;") !=
                                std::string::npos,
                        __LINE__, "volume event: " + notify.body);
        } else {
          checks.expect(false, __LINE__, "no volume event");
        }

        // Events go to the subscriber's own address only.
        const std::string foreign = "CALLBACK: <http://10.77.0.9:" + std::to_string(rcs_events.port()) +
                                    "/rcs>\r\nNT: upnp:event\r\n";
        checks.expect(gena(port, "SUBSCRIBE", "/RenderingControl/Event", foreign).status == 412, __LINE__,
                      "foreign CALLBACK host");

        // Only the subscriber renews or ends its subscription.
        const std::string renewal = "SID: uuid:" + sid + "\r\nTIMEOUT: Second-600\r\n";
        // Sent while the subscription is alive and with its true SID, so the source address is the
        // only thing that can cause the refusal.
        checks.expect(gena(port, "SUBSCRIBE", "/RenderingControl/Event", renewal, other).status == 412, __LINE__,
                      "renewal from another host");
        // The same request from the subscriber's address succeeds, which also shows that the
        // refused attempt left the subscription in place. A renewal carries the SID and has no
        // CALLBACK or NT.
        const zm_test::HttpResponse renewed = gena(port, "SUBSCRIBE", "/RenderingControl/Event", renewal);
        checks.expect(renewed.status == 200 && renewed.header("TIMEOUT") == "Second-600", __LINE__,
                      "renewal: " + renewed.head);
        const std::string end = "SID: uuid:" + sid + "\r\n";
        // Must come before the valid UNSUBSCRIBE: had this one ended the subscription, the next
        // request could not get its 200. The SID is still the one from the start, as a renewal
        // does not change it.
        checks.expect(gena(port, "UNSUBSCRIBE", "/RenderingControl/Event", end, other).status == 412, __LINE__,
                      "UNSUBSCRIBE from another host");
        checks.expect(gena(port, "UNSUBSCRIBE", "/RenderingControl/Event", end).status == 200, __LINE__,
                      "UNSUBSCRIBE");

        // A ConnectionManager subscriber hears of the sink list that comes
        // with the renderer listed again.
        const std::string cms_callback = "CALLBACK: <http://" + std::string(k_address) + ":" +
                                         std::to_string(cms_events.port()) + "/cms>\r\nNT: upnp:event\r\n";
        checks.expect(gena(port, "SUBSCRIBE", "/ConnectionManager/Event", cms_callback).status == 200, __LINE__,
                      "ConnectionManager subscription");
        // Ends with the "<" of the closing tag, so a list with further entries behind the two
        // would not match.
        const std::string old_sink = "<SinkProtocolInfo>http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*<";
        checks.expect(cms_events.wait_for(1, 5000) && cms_events.requests()[0].body.find(old_sink) != std::string::npos,
                      __LINE__, "initial ConnectionManager event");
        // Changed before the renderer is registered again, because it is the new registration that
        // brings the changed list to subscribers.
        renderer_test::fake().protocols = "audio/flac";
        zr_ldmr_register();
        if (cms_events.wait_for(2, 5000)) {
          const zm_test::RecordedRequest notify = cms_events.requests()[1];
          checks.expect(notify.header("SEQ") == "1" &&
                            notify.body.find("<SinkProtocolInfo>http-get:*:audio/flac:*</SinkProtocolInfo>") !=
                                std::string::npos,
                        __LINE__, "ConnectionManager change event: " + notify.body);
        } else {
          checks.expect(false, __LINE__, "no ConnectionManager change event");
        }
        // The control answer must agree with the event just received, as both report the same
        // list.
        zm_test::HttpResponse info = soap(port, "/ConnectionManager/Control", "ConnectionManager", "GetProtocolInfo", "");
        checks.expect(element(info.body, "Sink") == "http-get:*:audio/flac:*", __LINE__,
                      "sink " + element(info.body, "Sink"));
        // The two are the initial event and the volume event. Checked this late so that a stray
        // event has had the time of the ConnectionManager exchange to show up.
        checks.expect(rcs_events.count() == 2, __LINE__, "an ended subscription gets nothing");

        // Withdrawn while the servers run on: its byebye set, twice, then
        // no answer to a search for it.
        if (zm_test::under_emulation()) {
          checks.skip("multicast socket options are not translated under emulation");
          lcx_renderer_wrapper_release();
        } else {
          // Joined before the release, because the byebye datagrams go out during or after it and
          // a socket receives only what is sent once it is a member.
          GroupMember group;
          checks.expect(group.joined(), __LINE__, "joined the SSDP group");
          lcx_renderer_wrapper_release();
          const std::string usn = std::string("USN: ") + upnp_get_renderer_udn();
          // Twelve is the set of six types sent twice.
          std::vector<std::string> byebye = group.collect("NTS: ssdp:byebye", 12, 5000);
          checks.expect(byebye.size() == 12, __LINE__, "byebye packets: " + std::to_string(byebye.size()));
          std::vector<std::string> types;
          for (const std::string &packet : byebye) {
            checks.expect(packet.find(usn) != std::string::npos, __LINE__, "renderer identity in " + packet);
            // The leading CRLF ties the match to the start of a header line. It is 6 characters
            // long with the name, so for a match at 100 in a packet with "upnp:rootdevice" the
            // value starts at 106, the next CRLF is at 121 and the length is 121 - 100 - 6 = 15.
            const size_t nt = packet.find("\r\nNT: ");
            if (nt != std::string::npos) types.push_back(packet.substr(nt + 6, packet.find("\r\n", nt + 6) - nt - 6));
          }
          const std::vector<std::string> expected = {upnp_get_renderer_udn(),
                                                     "upnp:rootdevice",
                                                     "urn:schemas-upnp-org:device:MediaRenderer:1",
                                                     "urn:schemas-upnp-org:device:RenderingControl:1",
                                                     "urn:schemas-upnp-org:service:ConnectionManager:1",
                                                     "urn:schemas-upnp-org:service:AVTransport:1"};
          // The index wraps after six, so the full set has to be sent in order and then repeated:
          // packet 7 is compared with entry 1, "upnp:rootdevice". Sending each type twice in a row
          // would fail.
          for (size_t i = 0; i < types.size(); ++i)
            checks.expect(types[i] == expected[i % expected.size()], __LINE__, "byebye order: " + types[i]);
          // Asked only after the byebyes were collected, when the withdrawal has already gone out.
          checks.expect(search(msearch("MX: 1\r\n"), 1500).empty(), __LINE__, "a withdrawn renderer answers");
        }
        // The release ends the renderer's own use of the servers, while the start made for the
        // control point still holds them. This is checked on both paths, with and without
        // multicast.
        checks.expect(g_server_running.load() == 1, __LINE__, "the servers run on");
        // Pairs with the start at the top of the body and is given the same flag.
        upnp_server_stop(&g_server_running);
        return checks.result();
      },
      120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
