// The media server program under its launcher, with the settings that
// decide where it listens set to values that cannot be served: ports that
// are taken, privileged, equal to another service's or at the end of the
// range, and ip values that are no network address of the box. The box is
// a network namespace with loopback and 10.54.0.1; a stranger of the
// network at 10.54.0.2 lives in a second namespace behind a veth pair and
// finds the server as any control point does (M-SEARCH, then the
// description). After each restart the server must be back on the network
// and on loopback, with one line naming what it could not use, and the
// launcher must still run.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "mediaserver_test_support.h"
#include "zm_test_launcher.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const char k_box_ip[] = "10.54.0.1";
const char k_stranger_ip[] = "10.54.0.2";
// The user the launcher and the server run as: privileged ports are then
// refused to them as on a box where the server does not run as root.
const uid_t k_plain_user = 65534;

// The server's output since offset, and the number of times text is in it.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs probe in a child that has joined the network namespace at ns_path;
// the text it returns ("" for success).
std::string in_namespace(const std::string &ns_path, const std::function<std::string()> &probe) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string result = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 ? probe() : "cannot join " + ns_path;
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// In the stranger's namespace: searches for a media server by multicast
// from 10.54.0.2 until one answers (at most 40 searches a second apart,
// the server may still be starting), then fetches the description its
// LOCATION names, with the agent of an RTP-streaming player. The HTTP port
// found ("port=N"), or what failed.
std::string find_from_the_network() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own;
  memset(&own, 0, sizeof own);
  own.sin_family = AF_INET;
  inet_pton(AF_INET, k_stranger_ip, &own.sin_addr);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) return "no socket in the stranger";
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &own.sin_addr, sizeof own.sin_addr);
  sockaddr_in group;
  memset(&group, 0, sizeof group);
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
  std::string answer;
  for (int i = 0; i < 10 * zm_test::k_load_slack && answer.empty(); ++i) {
    sendto(s, search.data(), search.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    pollfd entry = {s, POLLIN, 0};
    if (poll(&entry, 1, 1000) <= 0) continue;
    char buffer[2048];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
  }
  close(s);
  const std::string prefix = std::string("LOCATION: http://") + k_box_ip + ":";
  const size_t at = answer.find(prefix);
  if (at == std::string::npos) return "no search answer from " + std::string(k_box_ip) + ": " + answer;
  const int port = atoi(answer.c_str() + at + prefix.size());
  const size_t path_at = answer.find('/', at + prefix.size());
  const std::string path = answer.substr(path_at, answer.find("\r\n", path_at) - path_at);
  zm_test::HttpClient client(port, 20000, k_stranger_ip, k_box_ip);
  zm_test::HttpResponse description = client.request("GET " + path + " HTTP/1.1\r\nHost: " + k_box_ip + ":" +
                                                     std::to_string(port) +
                                                     "\r\nUser-Agent: Digital Entertainer\r\n\r\n");
  if (description.status != 200 || description.body.find("MediaServer") == std::string::npos)
    return "description on port " + std::to_string(port) + ": " + description.head;
  return "port=" + std::to_string(port);
}

// One request over loopback, as the box's own callers make it.
zm_test::HttpResponse ask(int port, const std::string &path) {
  zm_test::HttpClient client(port, 20000);
  return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The port named by the first "<service> port ... serving on port N" line
// in text, or 0.
int port_served_instead(const std::string &text, const std::string &service) {
  const size_t at = text.find(service + " port ");
  if (at == std::string::npos) return 0;
  const std::string key = "serving on port ";
  const size_t port_at = text.find(key, at);
  return port_at == std::string::npos ? 0 : atoi(text.c_str() + port_at + key.size());
}

// The other ends of the TCP connections on loopback (open or waiting to
// be closed) that have 127.0.0.1:port as one end.
std::set<int> loopback_peers_of(int port) {
  std::set<int> peers;
  char end[16];
  snprintf(end, sizeof end, "0100007F:%04X", port);
  std::istringstream table(zm_test::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    const std::string &other = local == end ? remote : remote == end ? local : std::string();
    if (other.compare(0, 9, "0100007F:") == 0) peers.insert(static_cast<int>(strtol(other.c_str() + 9, nullptr, 16)));
  }
  return peers;
}

// One request over loopback whose own port goes into mine.
zm_test::HttpResponse ask_counted(int port, const std::string &path, std::set<int> *mine,
                                  const std::string &headers = "") {
  zm_test::HttpClient client(port, 20000);
  sockaddr_in own;
  socklen_t length = sizeof own;
  if (getsockname(client.fd(), reinterpret_cast<sockaddr *>(&own), &length) == 0) mine->insert(ntohs(own.sin_port));
  return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

// The commands the server forwards to the transcoding service carry the
// forwarded mark, a request that carries it is not forwarded again, and a
// transcoding-service port that is the server's own gets no command: one
// log_clear is one request (the RPC refuses the server's own port as the
// transcoding service's). The sender sends in order, so once the
// service has the "reload" of a later setting, any earlier forward has
// been made.
void forwards_once(int port, zm_test::Checks *checks) {
  zm_test::LoopbackListener service(zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  std::set<int> mine;
  auto requests_to_service = [&](size_t count) {
    checks->expect(service.wait_for(count, 20000 * zm_test::k_load_slack), __LINE__,
                   "the service got " + std::to_string(service.count()) + " of " + std::to_string(count));
    std::string words;
    for (const zm_test::RecordedRequest &r : service.requests())
      words += r.request_line().substr(0, r.request_line().find(" HTTP/")) +
               (r.header("X-Zavrel-Forwarded").empty() ? "" : " (marked)") + "\n";
    return words;
  };
  ask_counted(port, "/rpc/set_option?varnelrpcport=" + std::to_string(service.port()), &mine);
  checks->expect(requests_to_service(1) == "GET /rpc/reload (marked)\n", __LINE__, "the port's reload");
  checks->expect(ask_counted(port, "/rpc/log_clear", &mine).status == 200, __LINE__, "log_clear");
  ask_counted(port, "/rpc/log_clear", &mine, "X-Zavrel-Forwarded: media server\r\n");
  ask_counted(port, "/rpc/set_option?friendlyname=Forwarded", &mine);
  const std::string forwarded = requests_to_service(3);
  checks->expect(forwarded == "GET /rpc/reload (marked)\nGET /rpc/log_clear (marked)\nGET /rpc/reload (marked)\n",
                 __LINE__, "forwarded: " + forwarded);

  // Connections to the server's port from then on are the test's own
  // requests, or the server calling itself. The server's own port is
  // refused as the transcoding service's, also from the box, so the
  // log_clear after it goes to the service once, as before.
  const std::set<int> before = loopback_peers_of(port);
  zm_test::HttpResponse own = ask_counted(port, "/rpc/set_option?varnelrpcport=" + std::to_string(port), &mine);
  checks->expect(own.status == 403, __LINE__, "the server's own port as the service's: " + own.head + own.body);
  zm_test::HttpResponse cleared = ask_counted(port, "/rpc/log_clear", &mine);
  checks->expect(cleared.status == 200 && cleared.body == "logfile cleared!\n", __LINE__,
                 "log_clear after its own port was refused: " + cleared.head + cleared.body);
  const std::string sent = requests_to_service(4);
  checks->expect(sent == "GET /rpc/reload (marked)\nGET /rpc/log_clear (marked)\nGET /rpc/reload (marked)\n"
                         "GET /rpc/log_clear (marked)\n",
                 __LINE__, "the service got, after its own port was refused: " + sent);
  std::string others;
  for (int peer : loopback_peers_of(port))
    if (!before.count(peer) && !mine.count(peer)) others += " " + std::to_string(peer);
  checks->expect(others.empty(), __LINE__, "connections to the server's own port from itself, from ports" + others);
}

// Puts the settings of a text of blank-separated "key=value" words into the
// settings file as an owner editing it by hand, or an earlier release, would
// leave them (a word without '=' removes its key): the start must survive
// what the RPC and the store no longer take. The server writes the file at
// start and on changes only, so a restart reads what is written here.
void put_in_settings_file(const std::string &ini, const std::string &settings) {
  std::istringstream words(settings), lines(zm_test::read_ini_ascii(ini));
  std::vector<std::string> kept;
  std::vector<std::string> added;
  std::set<std::string> keys;
  for (std::string word; words >> word;) {
    const size_t equal = word.find('=');
    keys.insert(word.substr(0, equal));
    if (equal != std::string::npos) added.push_back(word);
  }
  for (std::string line; std::getline(lines, line);)
    if (!keys.count(line.substr(0, line.find('=')))) kept.push_back(line);
  kept.insert(kept.end(), added.begin(), added.end());
  std::string utf16("\xFF\xFE", 2);
  for (const std::string &line : kept)
    for (char c : line + "\r\n") {
      utf16 += c;
      utf16 += '\0';
    }
  zm_test::write_file(ini, utf16);
}

struct listen_case {
  int line;
  const char *settings;   // put into the settings file before the restart
  int held;               // a port the test holds on every address (0: none)
  int http;               // the HTTP port the network must find
  const char *line_text;  // the one line the start must write ("": none)
  int instead;            // the port the line's service serves instead (0: none expected)
};

// Every restart comes back on the network: ports that cannot be used are
// named once and replaced, ip values that are no network address of the
// box are named once and ignored, the box's own address is served with
// loopback beside it; the launcher keeps running throughout.
TEST(MediaServerListen, EveryPortAndAddressSettingComesBackOnTheNetwork) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  if (geteuid() != 0 || !zm_test::have_program("setpriv"))
    GTEST_SKIP() << "the launcher is started as a plain user through setpriv (util-linux), which needs root";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    zm_test::SecondNamespace lan("zmq0", std::string(k_box_ip) + "/24", "zmq1", std::string(k_stranger_ip) + "/24");
    if (!lan.ok()) {
      checks.skip("no veth pair to a second namespace can be made here");
      return checks.result();
    }
    const std::string ns_path = lan.there({})[1].substr(6);
    const std::string programs = dir.file("bin"), data = dir.file("data"), out = dir.file("out.txt");
    chmod(dir.path().c_str(), 0755);
    mkdir(data.c_str(), 0755);
    // The server's scripts are beside it too.
    const bool folder_made = zm_test::make_program_folder(programs) &&
                             symlink((std::string(ZM_BINARY_DIR) + "/server/cgi-bin").c_str(),
                                     (programs + "/cgi-bin").c_str()) == 0;
    if (!folder_made || chown(data.c_str(), k_plain_user, k_plain_user) != 0 ||
        chown(dir.path().c_str(), k_plain_user, k_plain_user) != 0) {
      checks.expect(false, __LINE__, "the program folder cannot be made");
      return checks.result();
    }
    // The launcher and the server run as the plain user (through setpriv).
    // The transcoding service's port is left at its default (9030).
    const std::string user = std::to_string(k_plain_user);
    std::string failure;
    const pid_t launcher = zm_test::start_launcher({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                                    "--clear-groups", programs + "/zavrelmedia", "-appdata", data,
                                                    "stdout"},
                                                   out, data + "/launcher.pid", 0, &failure);
    checks.expect(launcher > 0, __LINE__,
                  "the launcher did not start: " + failure + "\n" + zm_test::read_file(out));
    if (launcher <= 0) return checks.result();

    // The RTP-streaming player is seen once and remembered, so every later
    // start runs RTSP. A port is held on every address for one case, while
    // the server before it runs on another. Each case's settings stay for
    // the cases after it. Values the store refuses at start (two ports of
    // the box's services that are equal in the file, an ip that is no
    // address) are named by it and leave the default in force; the rest
    // reach the listeners, which name what they cannot use.
    const listen_case cases[] = {
        {__LINE__, "", 0, 9000, "", 0},
        {__LINE__, "httpport rtpport=9000", 0, 9000, "RTSP port 9000 cannot be used", 9001},
        {__LINE__, "httpport=65535 rtpport=9010", 65535, 9000, "HTTP port 65535 cannot be used", 0},
        {__LINE__, "rtpport=65535", 0, 65535, "setting rtpport value \"65535\" refused", 0},
        {__LINE__, "httpport=23", 0, 9000, "HTTP port 23 cannot be used", 0},
        {__LINE__, "httpport httpremoteport=9000", 0, 9000, "remote-access port 9000 cannot be used", 9001},
        {__LINE__, "httpport=9000 httpremoteport=9000", 0, 9000, "setting httpremoteport value \"9000\" refused", 0},
        {__LINE__, "httpport httpremoteport=0 varnelrpcport=9000", 0, 9001, "HTTP port 9000 cannot be used", 0},
        {__LINE__, "varnelrpcport=9030", 0, 9000, "", 0},
        {__LINE__, "ip=&&&", 0, 9000, "setting ip value \"&&&\" refused", 0},
        {__LINE__, "ip=242.88", 0, 9000, "setting ip value \"242.88\" refused", 0},
        {__LINE__, "ip=10.77.0.1", 0, 9000, "setting ip \"10.77.0.1\" is no network address", 0},
        {__LINE__, "ip=127.0.0.1", 0, 9000, "setting ip \"127.0.0.1\" is no network address", 0},
        {__LINE__, "ip=10.54.0.1", 0, 9000, "", 0},
        {__LINE__, "ip=", 0, 9000, "", 0},
    };
    int port = 0;
    for (const listen_case &c : cases) {
      const std::string at_line = " (case of line " + std::to_string(c.line) + ")";
      int held = -1;
      if (c.held > 0) {
        held = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any;
        memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(c.held));
        checks.expect(bind(held, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 && listen(held, 1) == 0,
                      c.line, "the test cannot hold its port");
      }
      const size_t offset = zm_test::read_file(out).size();
      if (port > 0) {
        put_in_settings_file(data + "/zavrelmedia-server.ini", c.settings);
        checks.expect(ask(port, "/rpc/restart").status == 200, c.line, "restart" + at_line);
      }
      // The new server names the address it serves once it listens there;
      // a launcher that ended starts none.
      const std::string started = std::string("device description http://") + k_box_ip + ":";
      zm_test::wait_until(
          [&] {
            return zm_test::read_file(out).find(started, offset) != std::string::npos || kill(launcher, 0) != 0;
          },
          30);
      if (kill(launcher, 0) != 0 || zm_test::read_file(out).find(started, offset) == std::string::npos) {
        checks.expect(false, c.line,
                      "no start on the network" + at_line + ": " + zm_test::read_file(out).substr(offset) +
                          (kill(launcher, 0) != 0 ? "\nand the launcher ended" : ""));
        if (held >= 0) close(held);
        kill(launcher, SIGTERM);
        return checks.result();
      }
      const std::string found = in_namespace(ns_path, find_from_the_network);
      checks.expect(found == "port=" + std::to_string(c.http), c.line,
                    "from the network: " + found + at_line + "\n" + zm_test::read_file(out).substr(offset));
      if (found.compare(0, 5, "port=") == 0) port = atoi(found.c_str() + 5);
      checks.expect(port > 0 && ask(port, "/rpc/version").status == 200, c.line, "not served on loopback" + at_line);
      const std::string text = zm_test::read_file(out).substr(offset);
      checks.expect(count_of(text, "Critical") == 0 && count_of(text, "Halting") == 0, c.line, "halt: " + text);
      if (*c.line_text)
        checks.expect(count_of(text, c.line_text) == 1, c.line,
                      "not one line \"" + std::string(c.line_text) + "\": " + text);
      else
        checks.expect(count_of(text, "[Problem]") == 0, c.line, "a line without cause: " + text);
      if (c.instead > 0) {
        const std::string service = std::string(c.line_text).substr(0, std::string(c.line_text).find(" port "));
        checks.expect(port_served_instead(text, service) == c.instead, c.line, service + " port: " + text);
        zm_test::HttpClient other(c.instead, 20000, nullptr, k_box_ip);
        checks.expect(other.connected(), c.line, service + " not served on " + std::to_string(c.instead) + at_line);
      }
      checks.expect(kill(launcher, 0) == 0, c.line, "the launcher ended" + at_line);
      if (held >= 0) close(held);
    }
    checks.expect(port == 9000, __LINE__, "the last case leaves the server on port 9000");
    forwards_once(port, &checks);

    kill(launcher, SIGTERM);
    checks.expect(zm_test::wait_until([&] { return kill(launcher, 0) != 0; }, 20), __LINE__, "the launcher stays");
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 140);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
