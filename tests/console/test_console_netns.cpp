// The console as the device's user interface sees it: lcx_console in a
// network namespace of the test's own, our media server in a second one
// joined by a veth pair (the two find each other by SSDP), and a client on
// the console's line-protocol port that browses, searches, queues and plays.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "console_line_client.h"
#include "cp_peer_netns.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using console_test::items_of;
using console_test::LineClient;

const char k_ffmpeg[] = "/usr/bin/ffmpeg";
constexpr int k_console_port = 44044;

int connect_to(const char *ip, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  timeval limit = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

bool all_start_with(const std::vector<std::string> &items, const std::string &prefix) {
  if (items.empty()) return false;
  for (const std::string &entry : items)
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  return true;
}

// The body of "GET url" (http://ip:port/path), or "" on any failure.
std::string http_body(const std::string &url) {
  const size_t host = url.find("://");
  if (host == std::string::npos) return "";
  const size_t path = url.find('/', host + 3);
  const std::string authority = url.substr(host + 3, path - host - 3);
  const size_t colon = authority.find(':');
  const std::string ip = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  const int s = connect_to(ip.c_str(), port);
  if (s < 0) return "";
  const std::string request = "GET " + url.substr(path) + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
  std::string answer;
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[8192];
    for (int i = 0; i < 4096; ++i) {
      const ssize_t n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(s);
  const size_t body = answer.find("\r\n\r\n");
  return answer.compare(0, 12, "HTTP/1.1 200") == 0 || answer.compare(0, 12, "HTTP/1.0 200") == 0
             ? answer.substr(body + 4)
             : "";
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
  const pid_t console = zm_test::start_program(
      ZM_LCX_CONSOLE, {"-appdata", cp, "-logfile", cp + "/log.txt", "-icondir", icons}, console_out);
  checks.expect(console > 0, __LINE__, "console started");
  LineClient client;
  const bool connected = console > 0 && client.connect_within(60);
  checks.expect(connected, __LINE__, "client connected");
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
  // told to the client.
  checks.expect(client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 49|0$$$", __LINE__,
                "volume: " + client.seen());
  checks.expect(client.ask("^^^ui volume set 1 30$$$", "^^^ui result") == "^^^ui result none 3 volume|set|ok$$$",
                __LINE__, "volume set: " + client.seen());
  checks.expect(client.frame_starting("^^^main dmr event 1 volume$$$", 30) == "^^^main dmr event 1 volume$$$",
                __LINE__, "volume frame: " + client.seen());
  checks.expect(client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 29|0$$$", __LINE__,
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

  peers.stop(server);
  kill(console, SIGTERM);
  checks.expect(zm_test::wait_status(console, 60) == 0, __LINE__, "console ended");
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

}  // namespace
