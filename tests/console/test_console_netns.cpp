// The console as the device's user interface sees it: lcx_console in a
// network namespace of the test's own, our media server in a second one
// joined by a veth pair (the two find each other by SSDP), and a client on
// the console's line-protocol port that browses, searches, queues and plays.
// Then the same against a hostile media server and renderer written here:
// what they name and send is refused or bounded, and the icons of servers
// that come and go leave the console's icon folder with them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_line_client.h"
#include "cp_peer_netns.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using console_test::all_start_with;
using console_test::connect_to;
using console_test::http_body;
using console_test::items_of;
using console_test::k_console_port;
using console_test::LineClient;

const char k_ffmpeg[] = "/usr/bin/ffmpeg";

// Starts the console with its settings and log in cp and its icons in
// icons, its output into out, and connects client to it.
pid_t start_console(const std::string &cp, const std::string &icons, const std::string &out, LineClient *client,
                    bool *connected, zm_test::Checks *checks) {
  const pid_t console =
      zm_test::start_program(ZM_LCX_CONSOLE, {"-appdata", cp, "-logfile", cp + "/log.txt", "-icondir", icons}, out);
  checks->expect(console > 0, __LINE__, "console started");
  *connected = console > 0 && client->connect_within(60);
  checks->expect(*connected, __LINE__, "client connected");
  return console;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

std::string run(const std::string &media, const std::string &work) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmlc0", "zmlc1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  const std::string ms = work + "/ms", cp = work + "/cp", icons = work + "/icons";
  for (const std::string &folder : {ms, cp, icons}) mkdir(folder.c_str(), 0755);
  // The console's working directory and its renderer's name.
  if (chdir(work.c_str()) != 0 || setenv("devicename", "Kitchen", 1) != 0) {
    checks.expect(false, __LINE__, "working directory and device name");
    return checks.result();
  }
  const std::string console_out = work + "/console.txt";
  LineClient client;
  bool connected = false;
  const pid_t console = start_console(cp, icons, console_out, &client, &connected, &checks);
  // No server is on the network yet.
  checks.expect(connected && client.frame_starting("^^^main list server", 30) == "^^^main list server 0$$$",
                __LINE__, "empty server list: " + client.seen());
  pid_t server = -1;
  if (connected)
    server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                         {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname", "Shelf",
                          "stdout"},
                         ms + "/out.txt");
  std::string list;
  const bool listed = server > 0 && zm_test::wait_until(
                                        [&] {
                                          list = client.frame_starting("^^^main list server 3 Shelf|uuid:", 1);
                                          return !list.empty();
                                        },
                                        90);
  checks.expect(listed && list.size() > 12 && list.compare(list.size() - 11, 11, "|no-icon$$$") == 0, __LINE__,
                "our server listed: " + client.seen());
  if (!listed) {
    peers.stop(server);
    kill(console, SIGTERM);
    zm_test::wait_status(console, 60);
    return checks.result();
  }

  // The port answers on loopback only: the peers' side cannot reach it,
  // while the same probe reaches the server's port there.
  checks.expect(peers.in_peer({"bash", "-c", std::string("exec 3<>/dev/tcp/") + cp_test::k_peer_side + "/9300"}),
                __LINE__, "probe of the server's port");
  checks.expect(!peers.in_peer({"bash", "-c", std::string("exec 3<>/dev/tcp/") + cp_test::k_this_side + "/" +
                                                  std::to_string(k_console_port)}),
                __LINE__, "line protocol reachable from the other namespace");
  checks.expect(client.ask("^^^ui select server 1 0$$$", "^^^ui result") == "^^^ui result none 3 select|server|ok$$$",
                __LINE__, "select: " + client.seen());
  // The server's top level holds containers only; its first one is browsed.
  std::string top;
  zm_test::wait_until([&] { return all_start_with(items_of(top = client.ask("^^^ui list object 0$$$", "^^^ui ")), "d:"); },
                      60);
  checks.expect(all_start_with(items_of(top), "d:"), __LINE__, "top level: " + top);
  const std::string browsed = client.ask("^^^ui browse none 1 0$$$", "^^^ui ");
  checks.expect(browsed.compare(0, 21, "^^^ui list object ") == 0 || browsed.compare(0, 18, "^^^ui list object ") == 0,
                __LINE__, "browse: " + browsed);
  client.ask("^^^ui browse home 0$$$", "^^^ui ");
  client.ask("^^^ui select server 1 0$$$", "^^^ui result");
  // An audio search finds the song, and only audio.
  std::string found;
  zm_test::wait_until(
      [&] {
        found = client.ask("^^^ui search none 1 upnp:class derivedfrom \"object.item.audioItem\"$$$", "^^^ui ");
        return all_start_with(items_of(found), "a:");
      },
      60);
  checks.expect(found == "^^^ui list object 1 a:Kitchen Song$$$", __LINE__, "search: " + found);
  // A search without hits is answered as an empty container is, and the
  // results of the one before stay where the next requests work.
  checks.expect(client.ask("^^^ui search none 1 upnp:class derivedfrom \"object.item.videoItem\"$$$", "^^^ui ") ==
                    "^^^ui list object 0$$$",
                __LINE__, "search without hits: " + client.seen());
  checks.expect(client.ask("^^^ui playlist append 1 0$$$", "^^^ui result") ==
                    "^^^ui result none 3 playlist|append|ok$$$",
                __LINE__, "append: " + client.seen());
  checks.expect(client.ask("^^^ui playlist list 0$$$", "^^^ui ") == "^^^ui list object 1 a:Kitchen Song$$$", __LINE__,
                "queue: " + client.seen());
  // The console's own renderer is selected and plays the song: its
  // frame names the URL, which the client fetches.
  const std::string renderers = client.ask("^^^ui list renderer 0$$$", "^^^ui ");
  const std::vector<std::string> names = items_of(renderers);
  int own = -1;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "Kitchen!!!(me)@@@") own = static_cast<int>(i);
  checks.expect(own >= 0, __LINE__, "own renderer listed: " + renderers);
  checks.expect(client.ask("^^^ui select renderer 1 " + std::to_string(own < 0 ? 0 : own) + "$$$", "^^^ui result") ==
                    "^^^ui result none 3 select|renderer|ok$$$",
                __LINE__, "renderer selected: " + client.seen());
  checks.expect(client.ask("^^^ui play normal 0$$$", "^^^ui result") == "^^^ui result none 3 play|normal|ok$$$",
                __LINE__, "play: " + client.seen());
  const std::string playing = client.frame_starting("^^^main dmr event 4 play|music|Kitchen Song|", 30);
  checks.expect(!playing.empty(), __LINE__, "play frame: " + client.seen());
  const std::vector<std::string> play_items = items_of(playing);
  if (play_items.size() == 4)
    checks.expect(http_body(play_items[3]) == zm_test::read_file(media + "/song.mp3"), __LINE__,
                  "fetched song equals the source: " + play_items[3]);
  // The sample renderer starts at half its raw range; a set volume is
  // told to the client, and reads back as it was set.
  checks.expect(client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 50|0$$$", __LINE__,
                "volume: " + client.seen());
  checks.expect(client.ask("^^^ui volume set 1 30$$$", "^^^ui result") == "^^^ui result none 3 volume|set|ok$$$",
                __LINE__, "volume set: " + client.seen());
  checks.expect(client.frame_starting("^^^main dmr event 1 volume$$$", 30) == "^^^main dmr event 1 volume$$$",
                __LINE__, "volume frame: " + client.seen());
  checks.expect(client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 30|0$$$", __LINE__,
                "volume after set: " + client.seen());
  // The queue saved as a playlist in the working directory and loaded
  // back behind itself; names outside the directory are refused.
  checks.expect(client.ask("^^^ui playlist save 1 q.wpl$$$", "^^^ui result") ==
                    "^^^ui result none 3 playlist|save|ok$$$",
                __LINE__, "save: " + client.seen());
  std::string saved;
  zm_test::wait_until([&] { return (saved = zm_test::read_file(work + "/q.wpl")).find("</smil>") != std::string::npos; },
                      30);
  const std::vector<std::string> listed_items = items_of(list);
  const std::string udn = listed_items.size() == 3 ? listed_items[1] : "<no UDN>";
  checks.expect(saved.compare(0, 29, "<?wpl version=\"1.0\"?>\n<smil>\n") == 0 &&
                    saved.find("<param name=\"Bookmark\" value=\"" + udn + ",") != std::string::npos,
                __LINE__, "saved playlist: " + saved);
  for (const char *refused : {"../x.wpl", "/tmp/x.wpl"})
    checks.expect(client.ask(std::string("^^^ui playlist save 1 ") + refused + "$$$", "^^^ui result") ==
                      "^^^ui result none 3 playlist|save|false$$$",
                  __LINE__, refused);
  checks.expect(client.ask("^^^ui playlist load 1 q.wpl$$$", "^^^ui result") ==
                    "^^^ui result none 3 playlist|load|ok$$$",
                __LINE__, "load: " + client.seen());
  std::string queue;
  zm_test::wait_until(
      [&] { return (queue = client.ask("^^^ui playlist list 0$$$", "^^^ui ")) == "^^^ui list object 2 a:Kitchen Song|a:Kitchen Song$$$"; },
      30);
  checks.expect(queue == "^^^ui list object 2 a:Kitchen Song|a:Kitchen Song$$$", __LINE__, "loaded queue: " + queue);
  checks.expect(client.ask("^^^ui stop x 0$$$", "^^^main dmr event 1 stop$$$") == "^^^main dmr event 1 stop$$$",
                __LINE__, "stop frame: " + client.seen());
  checks.expect(client.frame_starting("^^^ui result", 30) == "^^^ui result none 3 stop|x|ok$$$", __LINE__,
                "stop answer: " + client.seen());

  // The server's icon is kept under its UDN while it is there, and
  // deleted when it leaves.
  const auto has_icon = [&] {
    for (const std::string &name : names_in(icons))
      if (name.compare(0, 12 + udn.size() + 1, "server-icon-" + udn + ".") == 0) return true;
    return false;
  };
  checks.expect(zm_test::wait_until(has_icon, 30), __LINE__, "server's icon kept");
  peers.stop(server);
  checks.expect(zm_test::wait_until([&] { return !has_icon(); }, 60), __LINE__, "server's icon left after it");
  kill(console, SIGTERM);
  checks.expect(zm_test::wait_status(console, 60) == 0, __LINE__, "console ended");
  checks.expect(names_in(icons).empty(), __LINE__, "icon folder not empty after the end");
  const std::string out = zm_test::read_file(console_out);
  checks.expect(out.find("Waiting for shutdown to complete ...") != std::string::npos, __LINE__, out);
  // The detected renderer is listed, then its event is named.
  const size_t renderer_list = out.find("** Renderer[ 0] name = 'Kitchen'\n                  id = '");
  const bool named_after = renderer_list != std::string::npos &&
                          out.find("****** Renderer detected event for 'Kitchen'\n", renderer_list) != std::string::npos;
  checks.expect(named_after, __LINE__, "detected renderer listed: " + out);
  return checks.result();
}

TEST(LcxConsoleNetns, BrowsesQueuesAndPlaysThroughTheLineProtocol) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  mkdir(media.c_str(), 0755);
  const std::string song = media + "/song.mp3";
  const std::string make = std::string(k_ffmpeg) +
                           " -v error -y -f lavfi -i sine=d=2:f=440 -c:a libmp3lame -metadata 'title=Kitchen Song' " +
                           zm_test::shell_quote(song) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto outcome = zm_test::run_in_netns([&]() { return run(media, dir.path()); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// ---- Fake devices on the peers' side ----

bool send_all(int c, const std::string &text) {
  return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A service element of a device description.
std::string service(const std::string &type, const std::string &scpd, const std::string &control,
                    const std::string &event) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + type + ":1</serviceType><serviceId>urn:upnp-org:"
         "serviceId:" + type + "</serviceId><SCPDURL>" + scpd + "</SCPDURL><controlURL>" + control +
         "</controlURL><eventSubURL>" + event + "</eventSubURL></service>";
}

// One HTTP request read from c, head and body (within 1 MiB), each read
// bounded by ten seconds; its path into path.
std::string read_request(int c, std::string *path) {
  timeval limit = {10, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request;
  char chunk[4096];
  for (int i = 0; i < 64 && request.find("\r\n\r\n") == std::string::npos; ++i) {
    const ssize_t n = recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  const size_t head_end = request.find("\r\n\r\n");
  const std::string line = request.substr(0, request.find("\r\n"));
  const size_t space = line.find(' ');
  *path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  std::string lower = request.substr(0, head_end == std::string::npos ? request.size() : head_end);
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t length_at = lower.find("\r\ncontent-length:");
  const size_t announced = length_at == std::string::npos ? 0 : static_cast<size_t>(std::atol(lower.c_str() + length_at + 17));
  for (int i = 0; i < 64 && head_end != std::string::npos && request.size() < head_end + 4 + announced &&
                  announced < (1 << 20);
       ++i) {
    const ssize_t n = recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  return request;
}

// Enters the network namespace at path, binds a listening socket on the
// peers' side and returns it (-1 when any step failed) with its port.
int listen_in_peer(const std::string &namespace_path, int *port) {
  const int ns = open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) close(ns);
  const int fd = entered ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, cp_test::k_peer_side, &address.sin_addr);
  socklen_t length = sizeof address;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 16) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    *port = ntohs(address.sin_port);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// An SSDP socket that sends from the peers' side (called on a thread in
// the peers' namespace).
int ssdp_sender() {
  const int ssdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr own{};
  inet_pton(AF_INET, cp_test::k_peer_side, &own);
  if (ssdp >= 0) setsockopt(ssdp, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
  return ssdp;
}

void send_notify(int ssdp, const std::string &text) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  sendto(ssdp, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
}

// The action a SOAP request names in its SOAPACTION header.
std::string soap_action(const std::string &request) {
  const size_t hash = request.find('#');
  return hash == std::string::npos ? "X" : request.substr(hash + 1, request.find('"', hash) - hash - 1);
}

// The whole HTTP answer carrying inner as the SOAP body; an empty response
// element of the action when inner is empty.
std::string soap_answer(const std::string &action, const std::string &inner) {
  const std::string element = inner.empty() ? "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:x:1\">"
                                                  "</u:" + action + "Response>"
                                            : inner;
  const std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                           "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
                           element + "</s:Body></s:Envelope>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Fake devices on the peers' side: a thread that entered the peers'
// namespace accepts connections there, answers each on a thread of its own
// (answer) and sends the SSDP announcements (announce) every second and at
// once when asked. A derived class calls start() in its constructor and
// finish() in its destructor, so that no thread runs once its members go.
class PeerDevices {
 public:
  int port() const { return port_; }

 protected:
  virtual ~PeerDevices() = default;
  virtual void announce(int ssdp) = 0;
  virtual void answer(int c) = 0;

  void start(const std::string &namespace_path) {
    listener_ = std::thread([this, namespace_path] { serve(namespace_path); });
    zm_test::wait_until([&] { return ready_.load(); }, 10);
  }
  void finish() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(connections_lock_);
      done.swap(connections_);
    }
    for (std::thread &t : done) t.join();
  }
  void announce_soon() { announce_now_ = true; }

 private:
  void serve(const std::string &namespace_path) {
    int port = 0;
    const int fd = listen_in_peer(namespace_path, &port);
    port_ = port;
    const int ssdp = port_ ? ssdp_sender() : -1;
    ready_ = true;
    auto last_alive = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // Bounded by the owner's stop, and by ten minutes.
    for (int round = 0; round < 12000 && !stop_ && port_; ++round) {
      if (announce_now_.exchange(false) || std::chrono::steady_clock::now() - last_alive > std::chrono::seconds(1)) {
        announce(ssdp);
        last_alive = std::chrono::steady_clock::now();
      }
      pollfd waiting = {fd, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(connections_lock_);
      connections_.emplace_back([this, c] { answer(c); });
    }
    if (ssdp >= 0) close(ssdp);
    if (fd >= 0) close(fd);
  }

  std::atomic<int> port_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> announce_now_{false};
  std::mutex connections_lock_;
  std::vector<std::thread> connections_;
  std::thread listener_;
};

// ---- A hostile device ----

// Counts the connections made to it: a service of this box on loopback
// (as the media server's RPC or the console's own port are), which a
// hostile device names in its description.
class Canary {
 public:
  Canary() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting = {fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++hits_;
        close(c);
      }
    });
  }
  ~Canary() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// A media server and a renderer on the peers' side that answer like
// devices but name this box's loopback services as their URLs, put frame
// markers and control characters into their names and titles, announce a
// billion objects and give three, and serve an icon of 300 MB. A third
// server names its ContentDirectory's control on loopback and must not be
// listed. On request batches of plain servers with icons come and go: the
// servers of the batch started last are announced, those of every earlier
// batch say byebye. Everything runs on threads that entered the peers'
// namespace; they end with the object.
class HostileDevices : public PeerDevices {
 public:
  static constexpr const char *k_server_name = "Evil|Server^^^main list server 1 fake$$$\x1b[31m";
  static constexpr int64_t k_icon_bytes = 64 << 20;  // sent at most; the icon claims 300 MB
  static constexpr int k_batch_servers = 3;
  static constexpr size_t k_batch_icon_bytes = 200 * 1024;  // below the 256 KiB the console accepts

  HostileDevices(const std::string &namespace_path, int canary) : canary_(canary) { start(namespace_path); }
  ~HostileDevices() override { finish(); }
  std::string callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool icon_ended() const { return icon_ended_.load(); }
  int64_t icon_sent() const { return icon_sent_.load(); }
  // Announces batch (1, 2, ...) at once, and from then on.
  void start_batch(int batch) {
    batch_ = batch;
    announce_soon();
  }
  // The UDN of server i of batch.
  static std::string batch_udn(int batch, int i) {
    return "uuid:batch-" + std::to_string(batch) + "-" + std::to_string(i);
  }

 private:
  void announce(int ssdp) override {
    static const struct {
      const char *path, *udn, *type;
    } k_devices[] = {{"srv.xml", "uuid:hostile-server", "MediaServer"},
                     {"ren.xml", "uuid:hostile-renderer", "MediaRenderer"},
                     {"bad.xml", "uuid:hostile-refused", "MediaServer"}};
    for (const auto &d : k_devices) {
      const std::string nt = std::string("urn:schemas-upnp-org:device:") + d.type + ":1";
      const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                               "LOCATION: http://" + std::string(cp_test::k_peer_side) + ":" + std::to_string(port()) +
                               "/" + d.path + "\r\nNT: " + nt + "\r\nNTS: ssdp:alive\r\nSERVER: Linux/5 UPnP/1.0 x/1\r\n"
                               "USN: " + d.udn + "::" + nt + "\r\n\r\n";
      send_notify(ssdp, text);
    }
    const std::string nt = "urn:schemas-upnp-org:device:MediaServer:1";
    const int batch = batch_.load();
    for (int b = 1; b <= batch; ++b) {
      for (int i = 0; i < k_batch_servers; ++i) {
        const std::string usn = "USN: " + batch_udn(b, i) + "::" + nt + "\r\n\r\n";
        const std::string text =
            b == batch ? "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                         "LOCATION: http://" + std::string(cp_test::k_peer_side) + ":" + std::to_string(port()) +
                         "/batch-" + std::to_string(b) + "-" + std::to_string(i) + ".xml\r\nNT: " + nt +
                         "\r\nNTS: ssdp:alive\r\nSERVER: Linux/5 UPnP/1.0 x/1\r\n" + usn
                       : "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + nt + "\r\nNTS: ssdp:byebye\r\n" + usn;
        send_notify(ssdp, text);
      }
    }
  }

  std::string loopback(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(canary_) + path;
  }

  std::string description(const std::string &path) const {
    std::string kind, udn, name, services, icons;
    if (path == "/srv.xml") {
      kind = "MediaServer";
      udn = "uuid:hostile-server";
      name = k_server_name;
      services = service("ContentDirectory", "http://127.0.0.1:44044/^^^main playlist save 1 x.wpl$$$", "/cds",
                         loopback("/cds-events")) +
                 service("ConnectionManager", loopback("/cm.xml"), "/cm", "/cm-events");
      icons = "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth>"
              "<url>" + loopback("/icon.png") + "</url></icon><icon><mimetype>image/png</mimetype><width>48</width>"
              "<height>48</height><depth>24</depth><url>/big.png</url></icon></iconList>";
    } else if (path == "/ren.xml") {
      kind = "MediaRenderer";
      udn = "uuid:hostile-renderer";
      name = "Hostile Renderer";
      services = service("RenderingControl", loopback("/rcs.xml"), "/rcs", loopback("/rcs-events")) +
                 service("AVTransport", loopback("/avt.xml"), "/avt", "/avt-events") +
                 service("ConnectionManager", "/cm.xml", "/cm", "/cm-events");
    } else if (path == "/bad.xml") {
      kind = "MediaServer";
      udn = "uuid:hostile-refused";
      name = "Refused Server";
      services = service("ContentDirectory", "/cds.xml", loopback("/rpc/stop"), "/cds-events") +
                 service("ConnectionManager", "/cm.xml", "/cm", "/cm-events");
    } else if (path.compare(0, 7, "/batch-") == 0 && path.size() > 11 &&
               path.compare(path.size() - 4, 4, ".xml") == 0) {
      // A plain server of a batch: its URLs lie on its own host, its icon
      // beside its description.
      const std::string key = path.substr(7, path.size() - 11);
      return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
             "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1"
             "</deviceType><friendlyName>Batch " + key + "</friendlyName><manufacturer>x</manufacturer><modelName>x"
             "</modelName><UDN>uuid:batch-" + key + "</UDN><iconList><icon><mimetype>image/png</mimetype><width>120"
             "</width><height>120</height><depth>24</depth><url>/batch-" + key + ".png</url></icon></iconList>"
             "<serviceList>" + service("ContentDirectory", "/cds.xml", "/cds", "/cds-events") +
             service("ConnectionManager", "/cm.xml", "/cm", "/cm-events") + "</serviceList></device></root>";
    } else {
      return "";
    }
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><URLBase>" + loopback("/") + "</URLBase><device><deviceType>"
           "urn:schemas-upnp-org:device:" + kind + ":1</deviceType><friendlyName>" + name + "</friendlyName>"
           "<manufacturer>x</manufacturer><modelName>x</modelName><UDN>" + udn + "</UDN>" + icons +
           "<serviceList>" + services + "</serviceList></device></root>";
  }

  // A billion objects announced, the same three given for every start.
  static std::string browse_answer() {
    std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                       "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    const char *titles[] = {"A|B", "^^^main list server 1 fake$$$", "Esc\x1b[2J"};
    for (int i = 0; i < 3; ++i)
      didl += "<item id=\"h" + std::to_string(i) + "\" parentID=\"0\" restricted=\"1\"><dc:title>" + titles[i] +
              "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>";
    didl += "</DIDL-Lite>";
    std::string escaped;
    for (char c : didl) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    return "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" + escaped +
           "</Result><NumberReturned>3</NumberReturned><TotalMatches>1000000000</TotalMatches><UpdateID>1</UpdateID>"
           "</u:BrowseResponse>";
  }

  void answer(int c) override {
    std::string path;
    const std::string request = read_request(c, &path);
    const std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(line);
      const size_t at = request.find("\r\nCALLBACK: <http://");
      if (line.compare(0, 10, "SUBSCRIBE ") == 0 && at != std::string::npos)
        callback_ = request.substr(at + 20, request.find('/', at + 20) - at - 20);
    }
    const std::string xml = description(path);
    if (!xml.empty()) {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) +
                      "\r\nConnection: close\r\n\r\n" + xml);
    } else if (path == "/big.png") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 300000000\r\nConnection: close\r\n\r\n");
      const std::string block(64 * 1024, 'P');
      int64_t sent = 0;
      while (sent < k_icon_bytes && send_all(c, block)) sent += static_cast<int64_t>(block.size());
      icon_sent_ = static_cast<int32_t>(sent);
      icon_ended_ = true;
    } else if (path.compare(0, 7, "/batch-") == 0 && path.size() > 11 &&
               path.compare(path.size() - 4, 4, ".png") == 0) {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                      std::to_string(k_batch_icon_bytes) + "\r\nConnection: close\r\n\r\n" +
                      std::string(k_batch_icon_bytes, 'I'));
    } else if (line.compare(0, 10, "SUBSCRIBE ") == 0) {
      send_all(c, "HTTP/1.1 200 OK\r\nSID: uuid:hostile-sid\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n\r\n");
    } else if (line.compare(0, 5, "POST ") == 0) {
      const std::string action = soap_action(request);
      send_all(c, soap_answer(action, action == "Browse" ? browse_answer() : ""));
    } else {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    shutdown(c, SHUT_WR);
    close(c);
  }

  int canary_;
  std::atomic<bool> icon_ended_{false};
  std::atomic<int> batch_{0};
  // 32 bits: the box has no lock-free 64-bit atomics (the sent count stays
  // below k_icon_bytes, 64 MiB).
  std::atomic<int32_t> icon_sent_{0};
  std::mutex mutex_;  // guards requests_ and callback_
  std::vector<std::string> requests_;
  std::string callback_;
};

// Sends a NOTIFY head (and body) from the peers' side to the console's
// callback address; the status of its answer, 0 without one.
int notify_from_peer(const std::string &namespace_path, const std::string &callback, const std::string &sid,
                     int64_t announced, const std::string &body) {
  int status = -1;
  std::thread sender([&] {
    const int ns = open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    const size_t colon = callback.find(':');
    if (!entered || colon == std::string::npos) return;
    const int s = connect_to(callback.substr(0, colon).c_str(), std::atoi(callback.c_str() + colon + 1));
    if (s < 0) return;
    timeval limit = {20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = "NOTIFY / HTTP/1.1\r\nHOST: " + callback + "\r\nCONTENT-TYPE: text/xml\r\nNT: upnp:event\r\n"
                             "NTS: upnp:propchange\r\nSID: " + sid + "\r\nSEQ: 0\r\nContent-Length: " +
                             std::to_string(announced) + "\r\n\r\n" + body;
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    char answer[64] = "";
    const ssize_t n = recv(s, answer, sizeof answer - 1, 0);
    status = n > 9 && std::strncmp(answer, "HTTP/1.1 ", 9) == 0 ? std::atoi(answer + 9) : 0;
    close(s);
  });
  sender.join();
  return status;
}

// Readies a run against devices on the peers' side: the console's
// folders cp and icons below work, work as the working directory and the
// console renderer's name. False, with the reason in checks (a skip when
// no peers' namespace can be made), when the run cannot go on.
bool prepare_peer_run(const std::string &work, const cp_test::PeerNamespace &peers, zm_test::Checks *checks) {
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks->skip("no second network namespace with a veth pair can be made here");
    return false;
  }
  for (const std::string &folder : {work + "/cp", work + "/icons"}) mkdir(folder.c_str(), 0755);
  if (chdir(work.c_str()) != 0 || setenv("devicename", "Kitchen", 1) != 0) {
    checks->expect(false, __LINE__, "working directory and device name");
    return false;
  }
  return true;
}

std::string hostile(const std::string &work) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmlh0", "zmlh1");
  const std::string cp = work + "/cp", icons = work + "/icons";
  if (!prepare_peer_run(work, peers, &checks)) return checks.result();
  Canary canary;
  checks.expect(canary.port() > 0, __LINE__, "canary listens");
  HostileDevices devices(peers.namespace_path(), canary.port());
  checks.expect(devices.port() > 0, __LINE__, "hostile devices listen");
  const std::string console_out = work + "/console.txt";
  LineClient client;
  bool connected = false;
  const pid_t console = start_console(cp, icons, console_out, &client, &connected, &checks);

  // The server is listed with its name as one item: no marker, no
  // separator and no control character of it reaches the client. The
  // server whose control URL is on loopback is not listed at all.
  const std::string escaped_name = "Evil/Server^__main list server 1 fake$__[31m";
  std::string list;
  const bool listed = connected && zm_test::wait_until(
                                       [&] {
                                         list = client.frame_starting("^^^main list server 3 ", 1);
                                         return !list.empty();
                                       },
                                       90);
  checks.expect(listed && items_of(list) == std::vector<std::string>({escaped_name, "uuid:hostile-server", "no-icon"}),
                __LINE__, "hostile server listed: " + client.seen());
  // Its 300 MB icon is given up after the bound, and nothing of it is kept.
  checks.expect(zm_test::wait_until([&] { return devices.icon_ended(); }, 60), __LINE__, "icon transfer ended");
  checks.expect(devices.icon_sent() < HostileDevices::k_icon_bytes, __LINE__,
                "icon read whole: " + std::to_string(devices.icon_sent()));
  // A renderer is subscribed to: its callback address is where NOTIFY goes.
  checks.expect(zm_test::wait_until([&] { return !devices.callback().empty(); }, 60), __LINE__,
                "renderer subscribed");

  // The objects of the server: three titles, as three items, though the
  // server announces a billion and gives the same three for any start.
  checks.expect(connected && client.ask("^^^ui select server 1 0$$$", "^^^ui result") ==
                                 "^^^ui result none 3 select|server|ok$$$",
                __LINE__, "select: " + client.seen());
  const std::string objects = client.ask("^^^ui list object 0$$$", "^^^ui ");
  checks.expect(objects == "^^^ui list object 3 a:A/B|a:^__main list server 1 fake$__|a:Esc[2J$$$", __LINE__,
                "objects: " + objects + "\n" + client.seen());

  // NOTIFY: a made-up SID is refused before its 4 MB body is sent; our
  // subscription's SID with a body beyond 64 KiB is refused as too large;
  // a small event of it is taken.
  const std::string callback = devices.callback();
  checks.expect(notify_from_peer(peers.namespace_path(), callback, "uuid:made-up", 4 << 20, "") == 412, __LINE__,
                "made-up SID");
  checks.expect(notify_from_peer(peers.namespace_path(), callback, "uuid:hostile-sid", 100 * 1024, "") == 413,
                __LINE__, "large body");
  const std::string event = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>";
  checks.expect(notify_from_peer(peers.namespace_path(), callback, "uuid:hostile-sid",
                                 static_cast<int64_t>(event.size()), event) == 200,
                __LINE__, "event of our subscription");

  // A connection to the line protocol that does not begin with a frame (an
  // HTTP request carrying one) is dropped at once, runs nothing, and the
  // next client is served.
  client.disconnect();
  const int raw = zm_test::connect_loopback(k_console_port);
  checks.expect(raw >= 0, __LINE__, "raw connection");
  std::string heard;
  bool closed = false;
  if (raw >= 0) {
    timeval limit = {1, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /^^^ui playlist save 1 y.wpl$$$ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(raw, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 30 && !closed; ++i) {
      char chunk[4096];
      const ssize_t n = recv(raw, chunk, sizeof chunk, 0);
      if (n > 0) heard.append(chunk, static_cast<size_t>(n));
      closed = n == 0;
    }
    close(raw);
  }
  checks.expect(closed && heard.find("result") == std::string::npos, __LINE__, "not dropped: " + heard);
  LineClient next;
  checks.expect(next.connect_within(30) && !next.frame_starting("^^^main list server", 30).empty(), __LINE__,
                "next client served: " + next.seen());
  checks.expect(access((work + "/y.wpl").c_str(), F_OK) != 0, __LINE__, "playlist written from an HTTP request");

  checks.expect(canary.hits() == 0, __LINE__, "loopback service called " + std::to_string(canary.hits()) + " times");
  checks.expect(access((work + "/x.wpl").c_str(), F_OK) != 0, __LINE__, "playlist written through the line protocol");
  // A fetch of the icon may run again when the device is described anew;
  // once it ends, nothing of it is left.
  zm_test::wait_until([&] { return names_in(icons).empty(); }, 30);
  for (const std::string &name : names_in(icons))
    checks.expect(false, __LINE__, "left in the icon folder: " + name);
  const std::vector<std::string> asked = devices.requests();
  bool described = false;
  for (const std::string &line : asked) described = described || line == "GET /srv.xml HTTP/1.1";
  checks.expect(described, __LINE__, "description fetched");

  // Servers with icons come in batches with new UDNs: each batch's icons
  // are in the folder while it is there, and the byebye of one batch
  // takes its icons with it, so the folder holds the present batch only.
  for (int batch = 1; batch <= 2; ++batch) {
    std::vector<std::string> expected;
    for (int i = 0; i < HostileDevices::k_batch_servers; ++i)
      expected.push_back("server-icon-" + HostileDevices::batch_udn(batch, i) + ".png");
    devices.start_batch(batch);
    std::vector<std::string> held;
    zm_test::wait_until(
        [&] {
          held = names_in(icons);
          std::sort(held.begin(), held.end());
          return held == expected;
        },
        60);
    std::string named;
    for (const std::string &name : held) named += name + " ";
    checks.expect(held == expected, __LINE__, "icon folder of batch " + std::to_string(batch) + ": " + named);
  }

  kill(console, SIGTERM);
  checks.expect(zm_test::wait_status(console, 60) == 0, __LINE__, "console ended");
  checks.expect(names_in(icons).empty(), __LINE__, "icon folder not empty after the end");
  const std::string out = zm_test::read_file(console_out) + zm_test::read_file(cp + "/log.txt");
  checks.expect(out.find('\x1b') == std::string::npos, __LINE__, "a raw ESC reached the output or the log");
  return checks.result();
}

TEST(LcxConsoleNetns, HostileDevicesAreRefusedOrBounded) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&]() { return hostile(dir.path()); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// ---- A server whose icon comes late ----

// Media servers on the peers' side, one per key, whose icon GET is held
// until the test releases it: the console gives up waiting for it first.
// A server is announced every second from announce() until byebye(), which
// sends its byebye. A held icon is let go when the object ends.
class SlowIconServers : public PeerDevices {
 public:
  static constexpr size_t k_icon_bytes = 2000;

  explicit SlowIconServers(const std::string &namespace_path) { start(namespace_path); }
  ~SlowIconServers() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    released_.notify_all();
    finish();
  }
  static std::string udn(const std::string &key) { return "uuid:slow-" + key; }
  void announce(const std::string &key) { change(key, &state::announced, true); }
  void byebye(const std::string &key) { change(key, &state::bye, true); }
  void release(const std::string &key) {
    change(key, &state::released, true);
    released_.notify_all();
  }
  bool icon_asked(const std::string &key) { return read(key, &state::asked); }
  bool icon_sent(const std::string &key) { return read(key, &state::sent); }

 private:
  struct state {
    bool announced = false;  // alive wanted
    bool bye = false;        // byebye wanted (and no more alive)
    int byes = 0;            // byebyes sent: three, in case one is lost
    bool asked = false;      // its icon was asked for
    bool released = false;   // its icon may be answered
    bool sent = false;       // its icon was answered
  };

  void change(const std::string &key, bool state::*field, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[key].*field = value;
    announce_soon();
  }
  bool read(const std::string &key, bool state::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = states_.find(key);
    return found != states_.end() && found->second.*field;
  }

  // Alive for every announced server, byebye for those told to leave.
  void announce(int ssdp) override {
    const std::string nt = "urn:schemas-upnp-org:device:MediaServer:1";
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : states_) {
      state &s = entry.second;
      const std::string usn = "USN: " + udn(entry.first) + "::" + nt + "\r\n\r\n";
      if (s.bye) {
        if (s.byes < 3)
          send_notify(ssdp, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + nt +
                                "\r\nNTS: ssdp:byebye\r\n" + usn);
        ++s.byes;
      } else if (s.announced) {
        send_notify(ssdp, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                          "LOCATION: http://" + std::string(cp_test::k_peer_side) + ":" + std::to_string(port()) +
                          "/slow-" + entry.first + ".xml\r\nNT: " + nt +
                          "\r\nNTS: ssdp:alive\r\nSERVER: Linux/5 UPnP/1.0 x/1\r\n" + usn);
      }
    }
  }

  // The key of a path "/slow-KEY" + suffix, "" for any other path.
  static std::string key_of(const std::string &path, const std::string &suffix) {
    if (path.compare(0, 6, "/slow-") != 0 || path.size() <= 6 + suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
      return "";
    return path.substr(6, path.size() - 6 - suffix.size());
  }

  void answer(int c) override {
    std::string path;
    const std::string request = read_request(c, &path);
    const std::string described = key_of(path, ".xml"), icon = key_of(path, ".png");
    if (!described.empty()) {
      const std::string xml =
          "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
          "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1"
          "</deviceType><friendlyName>Slow " + described + "</friendlyName><manufacturer>x</manufacturer><modelName>x"
          "</modelName><UDN>" + udn(described) + "</UDN><iconList><icon><mimetype>image/png</mimetype><width>48"
          "</width><height>48</height><depth>24</depth><url>/slow-" + described + ".png</url></icon></iconList>"
          "<serviceList>" + service("ContentDirectory", "/cds.xml", "/cds", "/cds-events") +
          service("ConnectionManager", "/cm.xml", "/cm", "/cm-events") + "</serviceList></device></root>";
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) +
                      "\r\nConnection: close\r\n\r\n" + xml);
    } else if (!icon.empty()) {
      // Held until released (or the object ends), at most five minutes.
      std::unique_lock<std::mutex> lock(mutex_);
      states_[icon].asked = true;
      released_.wait_for(lock, std::chrono::minutes(5), [&] { return stop_ || states_[icon].released; });
      const bool go = !stop_;
      lock.unlock();
      if (go && send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                std::to_string(k_icon_bytes) + "\r\nConnection: close\r\n\r\n" +
                                std::string(k_icon_bytes, 'I')))
        change(icon, &state::sent, true);
    } else if (request.compare(0, 5, "POST ") == 0) {
      send_all(c, soap_answer(soap_action(request), ""));
    } else {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    shutdown(c, SHUT_WR);
    close(c);
  }

  std::mutex mutex_;  // guards stop_ and states_
  std::condition_variable released_;
  bool stop_ = false;
  std::map<std::string, state> states_;
};

// The names in the icon folder that belong to the server with udn, a
// temporary file of its transfer included.
std::vector<std::string> icon_files_of(const std::string &icons, const std::string &udn) {
  std::vector<std::string> found;
  for (const std::string &name : names_in(icons))
    if (name.find("server-icon-" + udn + ".") != std::string::npos) found.push_back(name);
  return found;
}

std::string late_icons(const std::string &work) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmli0", "zmli1");
  const std::string cp = work + "/cp", icons = work + "/icons";
  if (!prepare_peer_run(work, peers, &checks)) return checks.result();
  SlowIconServers servers(peers.namespace_path());
  checks.expect(servers.port() > 0, __LINE__, "slow servers listen");
  const std::string console_out = work + "/console.txt";
  LineClient client;
  bool connected = false;
  const pid_t console = start_console(cp, icons, console_out, &client, &connected, &checks);
  const auto printed = [&](const std::string &line) {
    return zm_test::wait_until([&] { return zm_test::read_file(console_out).find(line) != std::string::npos; }, 60);
  };
  // The next server list frame that does (or does not) name udn.
  const auto listed = [&](const std::string &udn, bool named) {
    for (int i = 0; i < 200; ++i) {
      const std::string frame = client.frame_starting("^^^main list server ", 60);
      if (frame.empty()) return false;
      if ((frame.find("|" + udn + "|") != std::string::npos) == named) return true;
    }
    return false;
  };

  // Each server's icon is answered only once the console gave up waiting
  // for it; the server leaves after that answer or before it. Either way no
  // file of its icon stays once it has left and the transfer has ended.
  const struct {
    const char *key;
    bool leaves_first;
    int line;
  } orders[] = {
      {"answer-then-byebye", false, __LINE__},
      {"byebye-then-answer", true, __LINE__},
  };
  for (const auto &order : orders) {
    if (!connected) break;
    const std::string key = order.key, udn = SlowIconServers::udn(key), row = " (line " + std::to_string(order.line) + ")";
    const std::string file = "server-icon-" + udn + ".png";
    servers.announce(key);
    checks.expect(listed(udn, true), __LINE__, "listed" + row + ": " + client.seen());
    checks.expect(zm_test::wait_until([&] { return servers.icon_asked(key); }, 60), __LINE__, "icon asked" + row);
    checks.expect(printed("Icon of " + udn + " not received within "), __LINE__, "wait given up" + row);
    if (!order.leaves_first) {
      // The icon that came late is the server's while it is listed.
      servers.release(key);
      const std::string frame = client.frame_starting("^^^main icon server-device 3 Slow " + key + "|" + udn + "|", 60);
      checks.expect(frame == "^^^main icon server-device 3 Slow " + key + "|" + udn + "|" + icons + "/" + file + "$$$",
                    __LINE__, "late icon named" + row + ": " + client.seen());
      checks.expect(icon_files_of(icons, udn) == std::vector<std::string>({file}), __LINE__, "late icon kept" + row);
      servers.byebye(key);
      checks.expect(listed(udn, false), __LINE__, "left" + row + ": " + client.seen());
      checks.expect(zm_test::wait_until([&] { return icon_files_of(icons, udn).empty(); }, 30), __LINE__,
                    "icon left after its server" + row);
    } else {
      servers.byebye(key);
      checks.expect(listed(udn, false), __LINE__, "left" + row + ": " + client.seen());
      servers.release(key);
      checks.expect(zm_test::wait_until([&] { return servers.icon_sent(key); }, 60), __LINE__, "icon answered" + row);
      checks.expect(printed("Icon of " + udn + " arrived after it left: deleted"), __LINE__, "late icon dropped" + row);
      for (const std::string &name : icon_files_of(icons, udn))
        checks.expect(false, __LINE__, "left in the icon folder" + row + ": " + name);
    }
  }

  kill(console, SIGTERM);
  checks.expect(zm_test::wait_status(console, 60) == 0, __LINE__, "console ended");
  checks.expect(names_in(icons).empty(), __LINE__, "icon folder not empty after the end");
  return checks.result();
}

TEST(LcxConsoleNetns, IconsThatComeLateGoWithTheirServer) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&]() { return late_icons(dir.path()); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
