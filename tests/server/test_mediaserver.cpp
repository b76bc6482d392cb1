// End-to-end tests of the media server program: it is started in a network
// namespace of its own (so its SSDP traffic stays there), in a scratch data
// directory, and spoken to over loopback. Runs that end before any server
// starts need no namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "catalogue_test_support.h"
#include "loopback_listener.h"
#include "upnp_database_items.h"
#include "mediaserver_test_support.h"
#include "zm_test_launcher.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::http_exchange;
using zm_test::start_server;
using zm_test::wait_for_file;
using zm_test::wait_status;

// In the cross build the test and the server it starts both run under the
// emulator: the box's 32-bit server answers these requests.
class MediaServerTest : public ::testing::Test {
 protected:
  zm_test::ScratchDir dir_;
};

struct stop_case {
  int line;
  int sig;
  int status;
};

// The server serves on its port, writes its redirect page, and leaves
// through its one stop path with the signal's number as its status.
TEST_F(MediaServerTest, ServesAndStopsWithTheSignalNumber) {
  const stop_case cases[] = {{__LINE__, SIGTERM, 15}, {__LINE__, SIGINT, 2}};
  for (const stop_case &c : cases) {
    std::string data = dir_.file("data" + std::to_string(c.sig));
    std::string out = dir_.file("out" + std::to_string(c.sig));
    int sig = c.sig, status = c.status;
    auto outcome = zm_test::run_in_netns([=]() -> std::string {
      zm_test::Checks checks;
      pid_t pid = start_server({"-appdata", data, "stdout", "-v", "1", "-friendlyname", "Test & Demo"}, out);
      std::string page = wait_for_file(data + "/zavrelmedia-config.html", 20);
      checks.expect(page.find("URL=http://127.0.0.1:9000/config") != std::string::npos, __LINE__,
                    "redirect page: " + page);
      std::string answer = http_exchange(9000, "GET /no/such/page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      checks.expect(answer.rfind("HTTP/1.1 404", 0) == 0, __LINE__, "answer: " + answer.substr(0, 80));
      std::string description =
          http_exchange(9000, "GET /DeviceDescription.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      checks.expect(description.find("<friendlyName>Test &amp; Demo</friendlyName>") != std::string::npos, __LINE__,
                    "description: " + description.substr(0, 400));
      kill(pid, sig);
      int got = wait_status(pid, 20);
      checks.expect(got == status, __LINE__, "exit status " + std::to_string(got));
      checks.expect(zm_test::exists(data + "/zavrelmedia-server.ini"), __LINE__, "settings file written");
      return checks.result();
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message, "") << "line " << c.line;
    std::string log = zm_test::read_file(out);
    EXPECT_EQ(log.rfind("ZavrelMedia Version 5.1.4\nusing logfile stdout\n", 0), 0u) << log.substr(0, 200);
    EXPECT_NE(log.find("upnp_server_stop"), std::string::npos) << "line " << c.line;
  }
}

// A first run at the default log level, its output going to a file as under
// a supervisor, with the port of the settings taken: while the server runs,
// its output already says where its log is, where its description is (on
// the port it took instead) and, after the first scan, how many items it
// lists; the log file holds the same lines.
TEST_F(MediaServerTest, FirstRunSaysWhereTheServerIsAndWhatItLists) {
  upnp_mem_init();
  zm_test::MediaDir media;
  media.put("library/one.mp3", "mp3");
  media.put("library/two.mp3", "mp3");
  std::string library = media.file("library"), data = media.file("data"), log_file = media.file("server-log.txt");
  std::string out = media.file("out");
  const std::string description = "device description http://127.0.0.1:9001/DeviceDescription.xml (HTTP port 9001)";
  const std::string scanned = "first scan done: 2 items listed (2 music, 0 pictures, 0 videos)";
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(9000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    checks.expect(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(taken, 1) == 0,
                  __LINE__, "port 9000 taken");
    pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + library, "-logfile", log_file}, out);
    auto said = [&](const std::string &text) {
      return zm_test::wait_until([&] { return zm_test::read_file(out).find(text) != std::string::npos; }, 60);
    };
    checks.expect(said("using logfile " + log_file + "\n"), __LINE__, "log target: " + zm_test::read_file(out));
    checks.expect(said(description), __LINE__, "description: " + zm_test::read_file(out));
    checks.expect(said(scanned), __LINE__, "scan: " + zm_test::read_file(out));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    close(taken);
    return checks.result();
  }, 120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
  std::string logged = zm_test::read_file(log_file);
  EXPECT_NE(logged.find(description), std::string::npos) << logged.substr(0, 2000);
  EXPECT_NE(logged.find(scanned), std::string::npos);
}

// The program loads the shipped converters from the cgi-bin folder beside
// it, clears leftovers from its cache folder, runs the cache keeper and
// answers "/cgi-bin" URLs (404 for an object it does not know).
TEST_F(MediaServerTest, ConvertersLoadBesideTheProgram) {
  std::string data = dir_.file("data"), cache = dir_.file("cache"), out = dir_.file("out");
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  zm_test::write_file(cache + "/leftoverT.mp3", "x");
  zm_test::write_file(cache + "/kept.mp3", "x");
  auto outcome = zm_test::run_in_netns([=]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "stdout", "-v", "2048", "-cachedir", cache, "-cachemaxsize", "50"},
                             out);
    wait_for_file(data + "/zavrelmedia-config.html", 20);
    std::string answer = http_exchange(
        9000, "GET /cgi-bin/W160/H120/Xjpeg-scale.desc/O1/x.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    checks.expect(answer.rfind("HTTP/1.1 404", 0) == 0, __LINE__, "answer: " + answer.substr(0, 80));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "exit status");
    return checks.result();
  });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
  std::string log = zm_test::read_file(out);
  EXPECT_NE(log.find("LOG_CGI cgi added: " + std::string(ZM_BINARY_DIR) + "/server/cgi-bin/jpeg-scale.sh"),
            std::string::npos);
  EXPECT_NE(log.find("LOG_CGI cache_size_keeper Max Size = 50 Mb"), std::string::npos);
  EXPECT_NE(log.find("http_cgi_handler - requested url /cgi-bin/W160/H120/Xjpeg-scale.desc/O1/x.jpg"),
            std::string::npos);
  EXPECT_FALSE(zm_test::exists(cache + "/leftoverT.mp3"));
  EXPECT_TRUE(zm_test::exists(cache + "/kept.mp3"));
}

// A UDP socket joined to the SSDP group on loopback, bound to its port
// beside the server's own socket.
int ssdp_observer() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(1900);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group;
  memset(&group, 0, sizeof group);
  inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &group.imr_interface);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads datagrams for up to seconds until one holds every text of want;
// that datagram, or "".
std::string wait_for_datagram(int fd, const std::vector<std::string> &want, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) continue;
    std::string packet(buffer, static_cast<size_t>(n));
    bool all = true;
    for (const std::string &w : want) all = all && packet.find(w) != std::string::npos;
    if (all) return packet;
  }
  return "";
}

// The running program announces itself on start, answers a search from a
// control point, and says goodbye when it is stopped.
TEST_F(MediaServerTest, AnnouncesAnswersSearchesAndSaysGoodbye) {
  std::string data = dir_.file("data");
  std::string out = dir_.file("out");
  auto outcome = zm_test::run_in_netns([=]() -> std::string {
    zm_test::Checks checks;
    if (!zm_test::have_program("ip") || !zm_test::run_program({"ip", "link", "set", "lo", "multicast", "on"}) ||
        !zm_test::run_program({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"})) {
      checks.skip("no multicast route on loopback can be set here");
      return checks.result();
    }
    int observer = ssdp_observer();
    checks.expect(observer >= 0, __LINE__, "observer joins the SSDP group");
    if (observer < 0) return checks.result();
    pid_t pid = start_server({"-appdata", data, "stdout", "-v", "3"}, out);
    std::string alive = wait_for_datagram(observer, {"NOTIFY * HTTP/1.1\r\n", "NTS: ssdp:alive\r\n",
                                                     "NT: upnp:rootdevice\r\n", "LOCATION: http://127.0.0.1:9000/"},
                                          20);
    checks.expect(!alive.empty(), __LINE__, "alive announcement of the root device");

    int searcher = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback;
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    setsockopt(searcher, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    struct sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
    sendto(searcher, search.data(), search.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    std::string answer = wait_for_datagram(
        searcher, {"HTTP/1.1 200 OK\r\n", "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"}, 10);
    checks.expect(!answer.empty(), __LINE__, "search answered");
    close(searcher);

    kill(pid, SIGTERM);
    std::string byebye = wait_for_datagram(observer, {"NTS: ssdp:byebye\r\n", "NT: upnp:rootdevice\r\n"}, 10);
    checks.expect(!byebye.empty(), __LINE__, "byebye announcement");
    int got = wait_status(pid, 20);
    checks.expect(got == 15, __LINE__, "exit status " + std::to_string(got));
    close(observer);
    return checks.result();
  });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// Servers start on one address per /24 network: a second address in the
// same network is skipped, and each served interface gets its redirect
// page under its index.
TEST_F(MediaServerTest, OneServerPerSubnet) {
  std::string data = dir_.file("data");
  std::string out = dir_.file("out");
  auto outcome = zm_test::run_in_netns([=]() -> std::string {
    zm_test::Checks checks;
    // Two ends of a veth pair stand for two interfaces of the box.
    if (!zm_test::have_program("ip") ||
        !zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"})) {
      checks.skip("no veth pair can be made here");
      return checks.result();
    }
    checks.expect(zm_test::run_program({"ip", "addr", "add", "192.168.77.10/24", "dev", "zm0"}), __LINE__, "address");
    checks.expect(zm_test::run_program({"ip", "addr", "add", "192.168.77.20/24", "dev", "zm1"}), __LINE__, "address");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zm0", "up"}), __LINE__, "zm0 up");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zm1", "up"}), __LINE__, "zm1 up");
    pid_t pid = start_server({"-appdata", data, "stdout", "-v", "1", "-nossdp"}, out);
    // Loopback comes first; the first of the pair gets index 1, the
    // second (index 2) is skipped.
    std::string page = wait_for_file(data + "/zavrelmedia-config1.html", 20);
    checks.expect(page.find("URL=http://192.168.77.") != std::string::npos, __LINE__,
                  "redirect page of the first address: " + page);
    checks.expect(!zm_test::exists(data + "/zavrelmedia-config2.html"), __LINE__, "no page for the skipped address");
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "exit status 15");
    return checks.result();
  });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(0, 3000);
  EXPECT_NE(log.find("IP skipping, because same subnet as already used IP: 192.168.77."), std::string::npos);
}

struct startup_case {
  int line;
  std::vector<std::string> extra;
  int status;
};

// Start-up failures end with the status the launcher reads: 1 when the
// log cannot be opened. (An ip setting that names no address of the box is
// no failure: the server serves every interface then, which
// test_mediaserver_listen shows.)
TEST_F(MediaServerTest, StartupFailuresEndWithTheirStatus) {
  std::string data = dir_.file("data");
  const startup_case cases[] = {
      {__LINE__, {"-logfile", "/proc/no/such/dir/log.txt"}, 1},
  };
  for (const startup_case &c : cases) {
    std::vector<std::string> args = {"-appdata", data};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out = dir_.file("out" + std::to_string(c.line));
    int status = c.status;
    auto outcome = zm_test::run_in_netns([=]() -> std::string {
      zm_test::Checks checks;
      int got = wait_status(start_server(args, out), 30);
      checks.expect(got == status, __LINE__, "exit status " + std::to_string(got));
      return checks.result();
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message, "") << "line " << c.line << "\n" << zm_test::read_file(out).substr(0, 2000);
  }
}

// A second server on the same application-data folder would announce the
// same device under another address and share the database: it ends at
// start with a clear message and status 1, and the first goes on.
TEST_F(MediaServerTest, SecondServerOnTheSameFolderEnds) {
  std::string data = dir_.file("data");
  std::string first_out = dir_.file("first");
  std::string second_out = dir_.file("second");
  auto outcome = zm_test::run_in_netns([=]() -> std::string {
    zm_test::Checks checks;
    pid_t first = start_server({"-appdata", data, "stdout", "-v", "1", "-nossdp"}, first_out);
    std::string page = wait_for_file(data + "/zavrelmedia-config.html", 20);
    checks.expect(!page.empty(), __LINE__, "the first server runs");
    const std::string settings = zm_test::read_file(data + "/zavrelmedia-server.ini");

    int second = wait_status(start_server({"-appdata", data, "stdout", "-v", "1", "-nossdp"}, second_out), 20);
    checks.expect(second == 1, __LINE__, "second server's status " + std::to_string(second));
    checks.expect(zm_test::read_file(second_out).find("another ZavrelMedia server uses the application-data folder " +
                                                      data) != std::string::npos,
                  __LINE__, "the second server says why: " + zm_test::read_file(second_out).substr(0, 600));
    checks.expect(zm_test::read_file(data + "/zavrelmedia-server.ini") == settings, __LINE__,
                  "the first server's settings file is untouched");

    std::string description =
        http_exchange(9000, "GET /DeviceDescription.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    checks.expect(description.rfind("HTTP/1.1 200", 0) == 0, __LINE__, "the first still answers");
    checks.expect(http_exchange(9001, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").empty(), __LINE__,
                  "nothing took the next port");
    kill(first, SIGTERM);
    checks.expect(wait_status(first, 20) == 15, __LINE__, "first server's status");

    // Once the first has ended, the folder is free again.
    unlink((data + "/zavrelmedia-config.html").c_str());
    pid_t third = start_server({"-appdata", data, "stdout", "-v", "1", "-nossdp"}, second_out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "a new server starts");
    kill(third, SIGTERM);
    checks.expect(wait_status(third, 20) == 15, __LINE__, "third server's status");
    return checks.result();
  });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(first_out).substr(0, 2000);
}

// The servers below keep their catalogue outside the data folder, so the
// home drive is named as well: a database folder outside it and outside
// every known removable drive is set back to it at start-up.
//
// The catalogue at start: a file that opens but is no catalogue ends the
// start with status 1 and is left exactly as it was (it may be the user's
// only copy). The start ends before any server runs, so no namespace is
// needed.
TEST_F(MediaServerTest, AFileThatIsNoCatalogueEndsTheStartWithStatus1) {
  std::string garbage = "not a catalogue, but maybe the user's only copy of one\n";
  while (garbage.size() < 8192) garbage += garbage;
  zm_test::write_file(dir_.file("zavrel.db"), garbage);
  std::string out = dir_.file("out");
  EXPECT_EQ(wait_status(start_server({"-appdata", dir_.file("data"), "-dbdir", dir_.path(), "-rmhomedrive", dir_.path(),
                                      "stdout", "-v", "4"}, out),
                        30),
            1)
      << zm_test::read_file(out);
  EXPECT_EQ(zm_test::read_file(dir_.file("zavrel.db")), garbage);
  EXPECT_FALSE(zm_test::exists(dir_.file("zavrel.db.bad1")));
  EXPECT_NE(zm_test::read_file(out).find("[Error] dbx_init failed. This is fatal."), std::string::npos);
}

// An installation laid out as packages lay it out: the program and its
// folders beside it are links, and so is every file of the resources
// folder (to where the package keeps them). Returns the program to start.
std::string linked_installation(const std::string &root, const std::vector<std::string> &left_out = {}) {
  const std::string built = std::string(ZM_BINARY_DIR) + "/server";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/resources").c_str(), 0755);
  EXPECT_EQ(symlink((built + "/zavrelmediaserver").c_str(), (root + "/zavrelmediaserver").c_str()), 0);
  EXPECT_EQ(symlink((built + "/rmm").c_str(), (root + "/rmm").c_str()), 0);
  EXPECT_EQ(symlink((std::string(ZM_RESOURCE_DIR) + "/cgi-bin").c_str(), (root + "/cgi-bin").c_str()), 0);
  for (upnp_find_handle *h = upnp_file_find_first_file(ZM_RESOURCE_DIR); h; h = upnp_file_find_next_file(h)) {
    if (std::find(left_out.begin(), left_out.end(), h->name) != left_out.end()) continue;
    EXPECT_EQ(symlink(h->full_path, (root + "/resources/" + h->name).c_str()), 0) << h->name;
  }
  return root + "/zavrelmediaserver";
}

std::string get_as(const std::string &path, const std::string &agent) {
  return http_exchange(9000, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
                                 "\r\nConnection: close\r\n\r\n");
}

// A resources folder whose files are links to files elsewhere serves every
// client: each client profile's device description (the DLNA 1.0, 1.5 and
// Windows templates), the service descriptions, the icons, the favicon
// (the device icon) and the web pages. A template, service description or
// page that goes missing, empty or unreadable while the server runs fails
// that request with 500 and nothing else, and is logged with the log
// settings left as they are.
TEST_F(MediaServerTest, AResourcesFolderOfLinksServesEveryClient) {
  std::string program = linked_installation(dir_.file("installed"));
  std::string resources = dir_.file("installed/resources"), data = dir_.file("data"), out = dir_.file("out");
  auto outcome = zm_test::run_in_netns([=]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = zm_test::start_program(program, {"-appdata", data, "-nossdp", "stdout"}, out);
    wait_for_file(data + "/zavrelmedia-config.html", 30);
    // The server remembers a client by its address, and a fixed profile
    // (Windows, Xbox) keeps it: the Windows client comes last.
    const struct {
      int line;
      const char *agent, *path, *holds;
    } rows[] = {
        {__LINE__, "DLNADOC/1.50", "/DeviceDescription.xml", "<dlna:X_DLNADOC>DMS-1.50<"},
        {__LINE__, "DLNADOC/1.00", "/DeviceDescription.xml", "<dlna:X_DLNADOC>DMS-1.00<"},
        {__LINE__, "Kodi/20.2 (X11; Linux x86_64)", "/DeviceDescription.xml", "<friendlyName>"},
        {__LINE__, "VLC/3.0.18 LibVLC/3.0.18", "/ContentDirectory.xml", "<scpd"},
        {__LINE__, "DLNADOC/1.50", "/ConnectionManager.xml", "<scpd"},
        {__LINE__, "DLNADOC/1.50", "/MediaReceiverRegistrar.xml", "<scpd"},
        {__LINE__, "DLNADOC/1.50", "/resources/icon-120.png", "PNG"},
        {__LINE__, "Mozilla/5.0 Chrome/120", "/favicon.ico", "PNG"},
        {__LINE__, "Mozilla/5.0 Chrome/120", "/webbrowse", "</html>"},
        {__LINE__, "Mozilla/5.0 Chrome/120", "/webbrowse/webbrowse.css", "{"},
        {__LINE__, "Mozilla/5.0 Chrome/120", "/images/webbrowse-home.gif", "GIF8"},
    };
    for (const auto &r : rows) {
      std::string answer = get_as(r.path, r.agent);
      checks.expect(answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find(r.holds) != std::string::npos, r.line,
                    std::string(r.agent) + " " + r.path + ": " + answer.substr(0, 300));
    }
    // The favicon is the device icon, a 48-pixel PNG in an icon file, sent
    // with the icon type (as octet-stream a browser offers it as a download).
    std::string icon = get_as("/favicon.ico", "Mozilla/5.0");
    size_t body = icon.find("\r\n\r\n");
    checks.expect(icon.find("\r\nContent-Type: image/x-icon\r\n") < body, __LINE__,
                  "favicon type: " + icon.substr(0, body == std::string::npos ? 200 : body));
    checks.expect(body != std::string::npos && icon.compare(body + 4, 4, std::string("\0\0\1\0", 4)) == 0 &&
                      icon.find(zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/icon-48.png")) != std::string::npos,
                  __LINE__, "favicon: " + icon.substr(0, 200));
    // A template taken away while the server runs: that request fails,
    // the server goes on.
    unlink((resources + "/devicedescription-dlna-1-5.xml").c_str());
    std::string failed = get_as("/DeviceDescription.xml", "DLNADOC/1.50");
    checks.expect(failed.rfind("HTTP/1.1 500", 0) == 0, __LINE__, "without its template: " + failed.substr(0, 100));
    std::string still = get_as("/DeviceDescription.xml", "DLNADOC/1.00");
    checks.expect(still.rfind("HTTP/1.1 200", 0) == 0, __LINE__, "another client after that: " + still.substr(0, 100));
    std::string windows = get_as("/DeviceDescription.xml", "Microsoft-Windows/6.1 UPnP/1.0");
    checks.expect(windows.rfind("HTTP/1.1 200", 0) == 0 && windows.find("VEN_0033&amp;DEV_0001") != std::string::npos,
                  __LINE__, "Windows template: " + windows.substr(0, 300));
    // Service descriptions that cannot be used: one emptied, one a folder.
    unlink((resources + "/cms.xml").c_str());
    zm_test::write_file(resources + "/cms.xml", "");
    unlink((resources + "/msreg.xml").c_str());
    mkdir((resources + "/msreg.xml").c_str(), 0755);
    // Asked for again and again, each is told once.
    for (int round = 0; round < 3; ++round)
      for (const char *path : {"/ConnectionManager.xml", "/MediaReceiverRegistrar.xml"}) {
        std::string unreadable = get_as(path, "DLNADOC/1.50");
        checks.expect(unreadable.rfind("HTTP/1.1 500", 0) == 0, __LINE__,
                      std::string(path) + ": " + unreadable.substr(0, 100));
      }
    // A folder of the resources that a URL names is a mistyped address: 404
    // and no line, however often.
    mkdir((resources + "/extra").c_str(), 0755);
    for (int round = 0; round < 3; ++round)
      for (const char *path : {"/config/views", "/configpage/views", "/config/extra"}) {
        std::string folder = get_as(path, "Mozilla/5.0 Chrome/120");
        checks.expect(folder.rfind("HTTP/1.1 404", 0) == 0, __LINE__, std::string(path) + ": " + folder.substr(0, 100));
      }
    // A page that is there but cannot be read: 500, not the 404 of a
    // mistyped address.
    unlink((resources + "/config.htm").c_str());
    mkdir((resources + "/config.htm").c_str(), 0755);
    std::string page = get_as("/config", "Mozilla/5.0 Chrome/120");
    checks.expect(page.rfind("HTTP/1.1 500", 0) == 0, __LINE__, "/config: " + page.substr(0, 100));
    std::string service = get_as("/ContentDirectory.xml", "DLNADOC/1.50");
    checks.expect(service.rfind("HTTP/1.1 200", 0) == 0 && service.find("<scpd") != std::string::npos, __LINE__,
                  "another service description after that: " + service.substr(0, 100));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM, not halted");
    return checks.result();
  }, 120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
  const std::string said = zm_test::read_file(out);
  for (const char *line : {"can not read device description xml file: devicedescription-dlna-1-5.xml",
                           "can not read service description xml file: cms.xml",
                           "can not read service description xml file: msreg.xml",
                           "can not read web page file config.htm"}) {
    size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "told more than once: " << line;
  }
  EXPECT_EQ(said.find("can not read web page file views"), std::string::npos) << said.substr(0, 3000);
  EXPECT_EQ(said.find("can not read web page file extra"), std::string::npos) << said.substr(0, 3000);
}

// Every description is read at the start: one that is missing or is no
// description of its kind stops the start with status 1 and a message
// naming it.
TEST_F(MediaServerTest, AMissingOrBrokenTemplateStopsTheStartNamingIt) {
  const struct {
    int line;
    const char *name;
    const char *text;  // null: missing
  } rows[] = {
      {__LINE__, "devicedescription-dlna-1-5.xml", nullptr},
      {__LINE__, "devicedescription-dlna-1-0.xml", "<root><specVersion/></root>"},
      {__LINE__, "devicedescription-win7.xml", nullptr},
      {__LINE__, "cds-noupdate.xml", nullptr},
      {__LINE__, "msreg.xml", "not a description"},
      {__LINE__, "cms.xml", ""},
  };
  for (const auto &r : rows) {
    std::string root = dir_.file("installed" + std::to_string(r.line));
    std::string program = linked_installation(root, {r.name});
    if (r.text) zm_test::write_file(root + "/resources/" + r.name, r.text);
    std::string out = dir_.file("out" + std::to_string(r.line));
    std::string data = dir_.file("data" + std::to_string(r.line));
    auto outcome = zm_test::run_in_netns([=]() -> std::string {
      zm_test::Checks checks;
      int got = wait_status(zm_test::start_program(program, {"-appdata", data, "-nossdp", "stdout"}, out), 60);
      checks.expect(got == 1, __LINE__, "exit status " + std::to_string(got));
      return checks.result();
    }, 90);
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    std::string said = zm_test::read_file(out);
    EXPECT_EQ(outcome.message, "") << "line " << r.line << "\n" << said.substr(0, 2000);
    EXPECT_NE(said.find(std::string("cannot start: the resources folder lacks a readable ") + r.name),
              std::string::npos)
        << "line " << r.line << "\n" << said.substr(0, 2000);
  }
}

struct backup_case {
  int line;
  const char *target;  // below the scratch folder
  int status;
};

// -backupusermetadata writes the backup and ends with 0, or with 1 when the
// backup cannot be written.
TEST_F(MediaServerTest, BackupRunEndsWithItsStatus) {
  upnp_mem_init();
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dir_.path().c_str());
  ASSERT_EQ(dbx_init(), 0);
  int32_t record = 0;
  ASSERT_EQ(upnp_database_item_add_empty("/media/music/a.mp3", &record), 0);
  db_object *item = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "Kept", 1);
  item = db_object_add_prop(item, DB_PROP_QH_LOCATION, "1", 1);
  ASSERT_EQ(upnp_database_item_update_by_record2(record, item, nullptr), 0);
  db_object_release(item);
  dbx_close();

  const backup_case cases[] = {
      {__LINE__, "backup.import.items", 0},
      {__LINE__, "no/such/folder/backup.import.items", 1},
  };
  for (const backup_case &c : cases) {
    std::string target = dir_.file(c.target);
    std::string out = dir_.file("out");
    pid_t pid = start_server({"-appdata", dir_.file("data"), "-dbdir", dir_.path(), "-rmhomedrive", dir_.path(),
                              "stdout", "-v", "4",
                              "-backupusermetadata", target},
                             out);
    EXPECT_EQ(wait_status(pid, 30), c.status) << "line " << c.line << "\n" << zm_test::read_file(out);
    if (c.status == 0) {
      EXPECT_EQ(zm_test::read_file(target), ">>>>\nC00011\n14004Kept\n3C012/media/music/a.mp3\n");
    }
  }
}

// The locations file's time of last scan of location 10, or -1.
long last_scan_of_10(const std::string &file) {
  std::string text = zm_test::read_file(file);
  size_t at = text.find("M10#");
  if (at == std::string::npos) return -1;
  size_t hash = text.find('#', at + 4);
  return hash == std::string::npos ? -1 : strtol(text.c_str() + hash + 1, nullptr, 10);
}

struct stored_row {
  std::string id, updated, keywords;
  bool operator==(const stored_row &o) const {
    return id == o.id && updated == o.updated && keywords == o.keywords;
  }
};

// The stored row of every item of the catalogue by file name.
std::vector<std::pair<std::string, stored_row>> catalogue(const std::string &db) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  std::vector<std::pair<std::string, stored_row>> rows;
  if (dbx_init() != 0) return rows;
  upnp_string *sql = upnp_string_create("SELECT item_id FROM Item ORDER BY filename;", 0);
  Set ids{};
  dbx_query2(&sql, &ids);
  for (int32_t i = 0; i < ids.count; ++i) {
    db_object *item = upnp_database_item_get_by_record(ids.items[i]);
    sql = upnp_string_sprintf(nullptr, "SELECT group_concat(value) FROM Keyword WHERE item_id = %ld;",
                              static_cast<long>(ids.items[i]));
    Row *row = nullptr;
    dbx_query1(&sql, &row);
    const char *res = db_object_get_prop(item, DB_PROP_RES);
    const char *updated = db_object_get_prop(item, DB_PROP_QH_LAST_UPDATED);
    rows.push_back({res ? res : "", {std::to_string(ids.items[i]), updated ? updated : "",
                                     row && row->value[0] ? row->value[0] : ""}});
    dbx_row_free(row);
    db_object_release(item);
  }
  dbx_set_free(&ids);
  dbx_close();
  return rows;
}

// The catalogue across restarts: the server started on a shared folder
// keeps the location (its id and its file), keeps every stored item whose
// file is still there without writing it again (same record, same
// last-updated time, same keyword rows), and drops the items whose files
// vanished while it was down.
TEST_F(MediaServerTest, TheCatalogueIsKeptAcrossRestarts) {
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string music = media.file("music"), data = media.file("data"), db = media.file("db");
  media.put("music/a.mp3", "a");
  media.put("music/b.mp3", "b");
  upnp_file_create_path(db.c_str());
  const std::string locations = data + "/zavrelmedia-locations.db";
  // Runs the server until its pass over the locations has set the time of
  // last scan of location 10 (the test leaves 1 there before each run).
  auto run = [&](int line) {
    std::string out = media.file("out");
    auto outcome = zm_test::run_in_netns([&]() -> std::string {
      zm_test::Checks checks;
      pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                                "-contentdir", "+M|" + music, "stdout", "-v", "4"}, out);
      bool scanned = zm_test::wait_until([&] { return last_scan_of_10(locations) > 1; }, 30);
      checks.expect(scanned, line, "the pass ran: " + zm_test::read_file(locations));
      kill(pid, SIGTERM);
      checks.expect(wait_status(pid, 20) == 15, line, "stopped by SIGTERM");
      return checks.result();
    });
    if (outcome.skipped) return outcome.message;
    EXPECT_EQ(outcome.message, "") << "line " << line << "\n" << zm_test::read_file(out).substr(0, 2000);
    // The next run shows its pass by setting the time again.
    std::string text = zm_test::read_file(locations);
    size_t at = text.find("M10#");
    size_t hash = at == std::string::npos ? at : text.find('#', at + 4);
    if (hash != std::string::npos) zm_test::write_file(locations, text.substr(0, hash + 1) + "1" + text.substr(text.find('\n', hash)));
    return std::string();
  };

  std::string skipped = run(__LINE__);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(zm_test::read_file(locations).substr(0, 9), "11010M10#") << zm_test::read_file(locations);

  // Items as the scanner stores them, through the write path; c's file
  // does not exist.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  ASSERT_EQ(dbx_init(), 0);
  for (const char *name : {"a.mp3", "b.mp3", "c.mp3"}) {
    std::string path = music + "/" + name;
    db_object *item = zm_test::make_object({{DB_PROP_RES, path},
                                            {DB_PROP_DC_TITLE, name},
                                            {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                            {DB_PROP_QH_LOCATION, "10"},
                                            {DB_PROP_QH_AV_KEYWORDS, std::string("k,") + name}});
    ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), item), 0);
    db_object_release(item);
  }
  dbx_close();
  auto before = catalogue(db);
  ASSERT_EQ(before.size(), 3u);

  // A rewrite would show in the time stamps, which are whole seconds.
  ASSERT_TRUE(zm_test::wait_next_second(time(nullptr)));
  run(__LINE__);
  auto after = catalogue(db);
  EXPECT_EQ(after, (std::vector<std::pair<std::string, stored_row>>{before[0], before[1]}))
      << "a and b kept as they were, c's vanished file dropped";

  unlink((music + "/b.mp3").c_str());
  run(__LINE__);
  after = catalogue(db);
  EXPECT_EQ(after, (std::vector<std::pair<std::string, stored_row>>{before[0]}));
  EXPECT_EQ(zm_test::read_file(locations).substr(0, 9), "11010M10#");
}

// The ContentDirectory of the running server on a small library whose names
// trouble escaping: a plain SOAP client walks every container, pages, reads
// metadata and the faults, parsing every answer with a real XML parser; then
// Net::UPnP, a control point written elsewhere, finds the server by SSDP and
// lists the root and one folder.
TEST_F(MediaServerTest, ControlPointsBrowseTheCatalogue) {
  if (!zm_test::run_command({"python3", "-c", "import xml.etree.ElementTree"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  if (!zm_test::run_command({"perl", "-MNet::UPnP::ControlPoint", "-e", "1"}, 20))
    GTEST_SKIP() << "Net::UPnP is missing (libnet-upnp-perl; scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data"), db = media.file("db");
  upnp_file_create_path(db.c_str());
  // A catalogue of this version: without its marker the start would
  // rebuild the directory.
  zm_test::write_file(db + "/5.1.4", "");
  struct entry {
    const char *file, *title, *cls, *mime, *profile;
  } entries[] = {
      {"Rock & Roll.mp3", "Rock & Roll", g_strClassTrack, "audio/mpeg", "MP3"},
      {"less.mp3", "<Less> than \"more\" 'here'", g_strClassTrack, "audio/mpeg", "MP3"},
      {"gruesse.mp3", "Grüße aus Köln", g_strClassTrack, "audio/mpeg", "MP3"},
      {"Bild & Co.jpg", "Bild & Co", g_strClassPhoto, "image/jpeg", "JPEG_LRG"},
  };
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  ASSERT_EQ(dbx_init(), 0);
  std::vector<std::string> args = {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_browse_check.py", "9000"};
  for (const entry &e : entries) {
    std::string path = media.put("library/" + std::string(e.file), "x");
    db_object *item = zm_test::make_object({{DB_PROP_RES, path},
                                            {DB_PROP_DC_TITLE, e.title},
                                            {DB_PROP_UPNP_CLASS, e.cls},
                                            {DB_PROP_MIME_TYPE, e.mime},
                                            {DB_PROP_DLNA_PN, e.profile},
                                            {DB_PROP_UPNP_ARTIST, "A & B"},
                                            {DB_PROP_UPNP_ALBUM, "Live <1>"},
                                            {DB_PROP_SIZE, "1"},
                                            {DB_PROP_QH_LOCATION, "10"}});
    ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), item), 0);
    db_object_release(item);
    args.push_back(e.title);
  }
  dbx_close();
  std::string out = media.file("out");
  std::string check_out, client_out;
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                              "-contentdir", "+A|" + library, "-scantime", "0",
                                 "stdout", "-v", "1"},
                                out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    check_out = zm_test::command_output(args, 1 << 20, 60);
    checks.expect(check_out.size() >= 3 && check_out.compare(check_out.size() - 3, 3, "OK\n") == 0, __LINE__,
                  "SOAP walk: " + check_out);
    // The control point sends its search to the multicast group, which
    // needs a route in the fresh namespace.
    zm_test::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}, 10);
    client_out = zm_test::command_output({"perl", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_upnp_client.pl"},
                                         1 << 20, 60);
    checks.expect(client_out.find("root ") == 0 && client_out.find("folder ") != std::string::npos, __LINE__,
                  "Net::UPnP: " + client_out);
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 180);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

using zm_test::make_media;
using zm_test::stored_files;

// One item as Browse shows it: the fields cds_items.py prints (id, title,
// class, artist, album, genre, date, albumArtURI, and of the first res its
// url, protocolInfo, duration, resolution, size).
using browsed_item = std::map<std::string, std::string>;

// Every item of the containers (by default this server's all-music,
// all-pictures and all-videos) of the server on 127.0.0.1:port, through
// BrowseDirectChildren with all pages; empty when the server does not
// answer.
std::vector<browsed_item> browsed_items(int port, const std::string &control = "/ContentDirectory/Control",
                                        const std::vector<std::string> &containers = {"0$1$7", "0$2$19", "0$3$27"}) {
  std::vector<std::string> argv = {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_items.py", "items",
                                   "127.0.0.1", std::to_string(port), control};
  argv.insert(argv.end(), containers.begin(), containers.end());
  std::string text = zm_test::command_output(argv, 1 << 22, 30);
  std::vector<browsed_item> items;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    browsed_item item;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) {
      size_t equals = field.find('=');
      if (equals != std::string::npos) item[field.substr(0, equals)] = field.substr(equals + 1);
    }
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// The last part of each browsed item's URL, which is its title and the
// file's extension ("song.mp3" for an untagged song.mp3); sorted.
std::vector<std::string> browsed_names(int port) {
  std::vector<std::string> names;
  for (const browsed_item &item : browsed_items(port)) {
    auto url = item.find("url");
    if (url == item.end()) continue;
    names.push_back(url->second.substr(url->second.rfind('/') + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The body of a GET of url (an http://127.0.0.1:port/ URL), or "" when the
// answer is not 200 with a Content-Length body. A converter's answer starts
// a program first, which on a busy machine takes seconds; hence the wait.
std::string http_body(const std::string &url, int seconds = 60) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0) return "";
  size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return "";
  int port = atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  std::string answer = http_exchange(
      port, "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", seconds);
  size_t head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos) return "";
  return answer.substr(head_end + 4);
}

// The running server with the real scanner on a shared folder of several
// kinds of media, nested folders, dot names, an unknown extension, an empty
// file and corrupt files of every parsed kind: the first scan catalogues
// exactly the media, and a control point's Browse lists them; files added,
// renamed and deleted while it runs reach or leave the catalogue and Browse
// after the scanner's delay; a restart keeps the catalogue without reading
// the files again and Browse lists the same items. The media carry no
// title tags, so Browse shows each under its file name.
TEST_F(MediaServerTest, TheScannerKeepsTheCatalogueInStepWithTheFolder) {
  if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/convert"))
    GTEST_SKIP() << "ffmpeg or /usr/bin/convert is missing";
  zm_test::MediaDir media;
  std::string share = media.file("share"), data = media.file("data");
  const std::string ff = "/usr/bin/ffmpeg -v error -y ";
  struct Made {
    std::string name;
    std::string command;
  } made[] = {
      {"Music/song.mp3", ff + "-f lavfi -i sine=d=1"},
      {"Music/Sub/Deeper/tune.m4a", ff + "-f lavfi -i sine=d=1 -c:a aac"},
      {"Music/voice.wma", ff + "-f lavfi -i sine=d=1 -c:a wmav2"},
      {"Pictures/photo.jpg", "/usr/bin/convert -size 320x240 xc:red"},
      {"Pictures/big.png", "/usr/bin/convert -size 320x240 xc:blue"},
      {"Pictures/anim.gif", "/usr/bin/convert -size 32x24 xc:green"},
      {"Videos/clip.mp4", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 -pix_fmt yuv420p"},
      {"Videos/clip.wmv", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v wmv2"},
      {"Music/tone.wav", ff + "-f lavfi -i sine=d=1"},
      {"Music/tone.flac", ff + "-f lavfi -i sine=d=1"},
      {"Videos/clip.avi", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4"},
      {"Videos/clip.mpg", ff + "-f lavfi -i testsrc=d=1:s=352x288 -c:v mpeg2video -f vob"},
  };
  std::vector<std::string> expected;
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xff);
  for (const Made &m : made) {
    std::string path = share + "/" + m.name;
    upnp_file_create_path(path.substr(0, path.rfind('/')).c_str());
    ASSERT_TRUE(make_media(m.command + " " + zm_test::shell_quote(path))) << m.name;
    expected.push_back(path);
    // A corrupt file of the same kind beside it: random bytes, and the
    // first third of the real file.
    std::string ext = m.name.substr(m.name.rfind('.'));
    media.put("share/Corrupt/noise" + ext, noise);
    std::string bytes = zm_test::read_file(path);
    media.put("share/Corrupt/cut" + ext, bytes.substr(0, bytes.size() / 3));
  }
  std::string song_bytes = zm_test::read_file(share + "/Music/song.mp3");
  media.put("share/Music/.hidden.mp3", song_bytes);
  media.put("share/.dotfolder/inside.mp3", song_bytes);
  media.put("share/Music/notes.txt", "text");
  media.put("share/Music/empty.mp3", "");
  std::string db = data + "/db/zavrel.db";
  std::string out = media.file("out.txt"), out2 = media.file("out2.txt");
  const std::string album = media.file("Album One");
  const std::string peer_dir = media.file("minidlna"), peer_out = media.file("minidlna/out.txt"),
                    peer_log = media.file("minidlna/minidlna.log");

  auto outcome = zm_test::run_in_netns(
      [=]() -> std::string {
        zm_test::Checks checks;
        auto contains = [&](const std::vector<std::string> &files, const std::string &path) {
          return std::find(files.begin(), files.end(), path) != files.end();
        };
        auto wait_for = [&](const std::function<bool(const std::vector<std::string> &)> &done, int seconds) {
          for (int i = 0; i < seconds * 10 * zm_test::k_load_slack; ++i) {
            if (done(stored_files(db))) return true;
            usleep(100000);
          }
          return false;
        };
        // The same through Browse; each look costs a Python start, so
        // the steps are counted by the clock.
        auto wait_for_browse = [&](const std::function<bool(const std::vector<std::string> &)> &done, int seconds) {
          struct timespec from, now;
          clock_gettime(CLOCK_MONOTONIC, &from);
          for (int i = 0; i < seconds * 10 * zm_test::k_load_slack; ++i) {
            if (done(browsed_names(9000))) return true;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - from.tv_sec > seconds) break;
            usleep(100000);
          }
          return false;
        };
        auto name_of = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
        std::vector<std::string> args = {"-appdata", data, "-contentdir", "+A|" + share, "-nossdp", "stdout", "-v",
                                         "261"};
        pid_t pid = start_server(args, out);
        // MiniDLNA watches the same music folder beside it, so that the
        // folders copied in below are listed by both: every file MiniDLNA
        // lists from them must be listed here too. It runs from the start,
        // and its watch is awaited before anything is copied. Under
        // emulation the test's programs run through the emulator, which
        // cannot run the host's MiniDLNA, so there it is left out.
        const bool peer = zm_test::executable("/usr/sbin/minidlnad") && !zm_test::under_emulation();
        pid_t minidlna = -1;
        if (peer) {
          mkdir(peer_dir.c_str(), 0755);
          zm_test::write_file(peer_dir + "/minidlna.conf",
                              "port=8200\nnetwork_interface=lo\nmedia_dir=A," + share + "/Music\ndb_dir=" + peer_dir +
                                  "/db\nlog_dir=" + peer_dir + "\nfriendly_name=peer-minidlna\ninotify=yes\n"
                                  "notify_interval=30\nlog_level=general,artwork,database,scanner,metadata,http,"
                                  "ssdp,tivo=warn,inotify=info\n");
          minidlna = zm_test::start_program("/usr/sbin/minidlnad",
                                            {"-S", "-f", peer_dir + "/minidlna.conf", "-P", peer_dir + "/pid"},
                                            peer_out);
        } else {
          printf("MiniDLNA (/usr/sbin/minidlnad) is missing or cannot run under emulation: the copied folders are "
                 "not compared with it\n");
          fflush(stdout);
        }
        // Corrupt files may produce items from their file facts; what
        // counts is that every real file and nothing hidden or foreign
        // is catalogued.
        bool all = wait_for(
            [&](const std::vector<std::string> &files) {
              for (const std::string &e : expected)
                if (!contains(files, e)) return false;
              return true;
            },
            60);
        std::vector<std::string> files = stored_files(db);
        checks.expect(all, __LINE__, "first scan catalogued " + std::to_string(files.size()) + " files");
        for (const char *name : {"Music/.hidden.mp3", ".dotfolder/inside.mp3", "Music/notes.txt", "Music/empty.mp3"})
          checks.expect(!contains(files, share + "/" + name), __LINE__, std::string("not catalogued: ") + name);
        checks.expect(zm_test::read_file(out).find("LOG_SCAN: scanned " + share + "/Corrupt") != std::string::npos,
                      __LINE__, "the corrupt folder was walked to its end");
        // Browse lists every real file (the corrupt folder comes first in
        // the walk, so it did not stop the scan) and nothing hidden,
        // foreign or empty.
        bool listed = wait_for_browse(
            [&](const std::vector<std::string> &names) {
              for (const std::string &e : expected)
                if (!contains(names, name_of(e))) return false;
              return true;
            },
            20);
        std::vector<std::string> names = browsed_names(9000);
        std::string shown;
        for (const std::string &n : names) shown += " " + n;
        checks.expect(listed, __LINE__, "Browse lists every file:" + shown);
        for (const char *name : {".hidden.mp3", "inside.mp3", "notes.txt", "empty.mp3"})
          checks.expect(!contains(names, name), __LINE__, std::string("not browsed: ") + name);

        // Changes while it runs.
        struct timespec begun;
        clock_gettime(CLOCK_MONOTONIC, &begun);
        zm_test::write_file(share + "/Music/added.mp3", song_bytes);
        checks.expect(rename((share + "/Music/song.mp3").c_str(), (share + "/Music/renamed.mp3").c_str()) == 0,
                      __LINE__, "rename");
        checks.expect(unlink((share + "/Pictures/photo.jpg").c_str()) == 0, __LINE__, "unlink");
        // The deletion is handled at the next cycle, before the new names
        // are read.
        bool removed = wait_for_browse(
            [&](const std::vector<std::string> &now) {
              return !contains(now, "song.mp3") && !contains(now, "photo.jpg");
            },
            5);
        checks.expect(removed, __LINE__, "deleted and renamed-away files left Browse within 5 s");
        bool browsed = wait_for_browse(
            [&](const std::vector<std::string> &now) {
              return contains(now, "added.mp3") && contains(now, "renamed.mp3") && !contains(now, "song.mp3") &&
                     !contains(now, "photo.jpg");
            },
            30);
        struct timespec ended;
        clock_gettime(CLOCK_MONOTONIC, &ended);
        long seconds = static_cast<long>(ended.tv_sec - begun.tv_sec);
        checks.expect(browsed, __LINE__, "changes reached Browse");
        // A changed file waits its 5 seconds before it is read.
        checks.expect(seconds >= 5, __LINE__, "changes took " + std::to_string(seconds) + " s");
        bool changed = wait_for(
            [&](const std::vector<std::string> &now) {
              return contains(now, share + "/Music/added.mp3") && contains(now, share + "/Music/renamed.mp3") &&
                     !contains(now, share + "/Music/song.mp3") && !contains(now, share + "/Pictures/photo.jpg");
            },
            10);
        checks.expect(changed, __LINE__, "changes reached the catalogue");

        // Whole folders appear while it runs: an album three folders deep
        // copied in three times over (each copy races the watch placed on
        // its new folders), and a tree made with mkdir -p whose files are
        // written at once. Every file is listed exactly once, however many
        // of them were written before their folder's watch.
        const char *album_files[] = {"a1.mp3", "a2.mp3", "a3.mp3", "CD1/c1.mp3", "CD1/c2.mp3", "CD1/c3.mp3",
                                     "CD1/Bonus/b1.mp3"};
        for (const char *f : album_files) {
          std::string path = album + "/" + f;
          upnp_file_create_path(path.substr(0, path.rfind('/')).c_str());
          zm_test::write_file(path, song_bytes);
        }
        if (peer)
          checks.expect(zm_test::wait_for_text(peer_log, "Added watch to " + share + "/Music [", 30), __LINE__,
                        "MiniDLNA watches the music folder:\n" + zm_test::read_file(peer_out).substr(0, 1000) +
                            zm_test::read_file(peer_log).substr(0, 3000));
        const int copies = 3;
        for (int i = 1; i <= copies; ++i)
          checks.expect(zm_test::run_command({"cp", "-r", album, share + "/Music/Copy " + std::to_string(i)}, 30),
                        __LINE__, "cp -r");
        const std::string made_tree = share + "/Music/Made/Deeper/Deepest";
        checks.expect(zm_test::run_command({"mkdir", "-p", made_tree}, 30), __LINE__, "mkdir -p");
        const char *made_files[] = {"Made/m1.mp3", "Made/Deeper/m2.mp3", "Made/Deeper/Deepest/m3.mp3",
                                    "Made/Deeper/Deepest/m4.mp3"};
        for (const char *f : made_files) zm_test::write_file(share + "/Music/" + f, song_bytes);
        std::map<std::string, int> appeared;
        for (const char *f : album_files) appeared[name_of(f)] = copies;
        for (const char *f : made_files) appeared[name_of(f)] = 1;
        auto counted = [&](const std::vector<std::string> &now) {
          std::map<std::string, int> seen;
          for (const std::string &n : now)
            if (appeared.count(n)) ++seen[n];
          return seen;
        };
        bool whole = wait_for_browse([&](const std::vector<std::string> &now) { return counted(now) == appeared; }, 40);
        std::string counts;
        for (const auto &c : counted(browsed_names(9000))) counts += " " + c.first + "x" + std::to_string(c.second);
        checks.expect(whole, __LINE__,
                      "folders copied or made while the server runs are listed whole, each file once (of each name " +
                          std::to_string(copies) + " copies, m1-m4 once):" + counts);
        if (peer) {
          // MiniDLNA's items carry the file's name without its extension
          // as title and a numbered URL with the extension.
          auto peer_names = [&]() {
            std::vector<std::string> names;
            for (const browsed_item &item : browsed_items(8200, "/ctl/ContentDir", {"1$4"})) {
              const std::string &url = item.count("url") ? item.at("url") : "";
              size_t dot = url.rfind('.');
              if (dot != std::string::npos && item.count("title")) names.push_back(item.at("title") + url.substr(dot));
            }
            return names;
          };
          // What MiniDLNA misses itself fails nothing here, so its wait
          // ends at its full count or after a bounded time.
          std::map<std::string, int> theirs;
          for (int i = 0; i < 20 * zm_test::k_load_slack && theirs != appeared; ++i) {
            theirs = counted(peer_names());
            if (theirs != appeared) usleep(500000);
          }
          std::map<std::string, int> ours = counted(browsed_names(9000));
          int our_total = 0, their_total = 0;
          std::string fewer;
          for (const auto &c : appeared) {
            our_total += ours[c.first];
            their_total += theirs[c.first];
            if (ours[c.first] < theirs[c.first])
              fewer += " " + c.first + " " + std::to_string(ours[c.first]) + "<" + std::to_string(theirs[c.first]);
          }
          printf("Of the files copied or made while running, this server lists %d and MiniDLNA %d\n", our_total,
                 their_total);
          fflush(stdout);
          checks.expect(fewer.empty(), __LINE__,
                        "every file MiniDLNA lists from the copied or made folders is listed here as often (here " +
                            std::to_string(our_total) + ", MiniDLNA " + std::to_string(their_total) + "):" + fewer);
          kill(minidlna, SIGTERM);
          checks.expect(zm_test::wait_status(minidlna, 20) == 0, __LINE__, "MiniDLNA ended on SIGTERM");
        }
        std::vector<std::string> browsed_before = browsed_names(9000);
        kill(pid, SIGTERM);
        checks.expect(wait_status(pid, 20) == 15, __LINE__, "first run ended with the signal's number");

        // While it is down a file is added, one deleted and one emptied,
        // one gets another modification time at the same size and one
        // another size at the same time; the restart takes the unchanged
        // files from the catalogue and still notices all five.
        std::vector<std::string> before = stored_files(db);
        zm_test::write_file(share + "/Music/downtime.mp3", song_bytes);
        checks.expect(unlink((share + "/Music/renamed.mp3").c_str()) == 0, __LINE__, "unlink while down");
        checks.expect(truncate((share + "/Videos/clip.avi").c_str(), 0) == 0, __LINE__, "truncate while down");
        const std::string retimed = share + "/Music/tone.flac", resized = share + "/Music/tone.wav";
        struct stat64 kept {};
        checks.expect(stat64(resized.c_str(), &kept) == 0, __LINE__, "stat " + resized);
        struct timespec back[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        checks.expect(utimensat(AT_FDCWD, retimed.c_str(), back, 0) == 0, __LINE__, "retime while down");
        zm_test::write_file(resized, zm_test::read_file(resized) + std::string(64, '\0'));
        struct timespec same[2] = {kept.st_atim, kept.st_mtim};
        checks.expect(utimensat(AT_FDCWD, resized.c_str(), same, 0) == 0, __LINE__, "resize while down");
        std::vector<std::string> browsed_after;
        for (const std::string &name : browsed_before)
          if (name != "renamed.mp3" && name != "clip.avi") browsed_after.push_back(name);
        browsed_after.push_back("downtime.mp3");
        std::sort(browsed_after.begin(), browsed_after.end());
        pid = start_server(args, out2);
        bool reused = false;
        for (int i = 0; i < 300 && !reused; ++i) {
          reused = zm_test::read_file(out2).find("LOG_SCAN: done scanning " + share) != std::string::npos;
          if (!reused) usleep(100000);
        }
        std::string log = zm_test::read_file(out2);
        checks.expect(reused, __LINE__, "second scan ended");
        checks.expect(log.find("LOG_SCAN: adding file based on db data " + share + "/Music/added.mp3") !=
                          std::string::npos,
                      __LINE__, "unchanged file taken from the catalogue");
        checks.expect(log.find("LOG_SCAN: adding file " + share + "/Music/added.mp3\n") == std::string::npos, __LINE__,
                      "unchanged file not read again");
        for (const std::string &changed : {retimed, resized})
          checks.expect(log.find("LOG_SCAN: adding file " + changed + "\n") != std::string::npos, __LINE__,
                        "a file whose time or size differs from the stored one is read again: " + changed);
        bool stored = wait_for(
            [&](const std::vector<std::string> &now) {
              for (const std::string &f : before)
                if (f != share + "/Music/renamed.mp3" && f != share + "/Videos/clip.avi" && !contains(now, f))
                  return false;
              return contains(now, share + "/Music/downtime.mp3") && !contains(now, share + "/Music/renamed.mp3");
            },
            10);
        checks.expect(stored, __LINE__, "the catalogue after the restart keeps the unchanged files, takes the new one "
                                        "and drops the deleted one");
        bool relisted = wait_for_browse(
            [&](const std::vector<std::string> &now) { return now == browsed_after; }, 10);
        std::string listed_now;
        for (const std::string &n : browsed_names(9000)) listed_now += " " + n;
        checks.expect(relisted, __LINE__,
                      "Browse after the restart lists the same items, the new file and neither the deleted nor the "
                      "emptied one:" + listed_now);
        kill(pid, SIGTERM);
        checks.expect(wait_status(pid, 20) == 15, __LINE__, "second run ended with the signal's number");
        return checks.result();
      },
      150);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// The first-scan line of every server the launcher starts names as many
// items as Browse lists. The device's management software asks for
// restarts (/rpc/resetclients) as soon as the catalogue answers, often
// before a new server has said its line: a server whose stop has begun
// (its connections and announcements are being shut, which takes long
// with many clients) must not report 0 items while it still lists them
// all, and the server started after it reports them all.
TEST_F(MediaServerTest, TheFirstScanLineCountsWhatBrowseListsAcrossRestartsUnderTheLauncher) {
  if (!zm_test::executable("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  zm_test::MediaDir media;
  const std::string bin = media.file("bin"), library = media.file("library"), data = media.file("data");
  const std::string db = media.file("db"), out = media.file("out.txt"), pid_file = media.file("launcher.pid");
  const std::string first = library + "/Music/t0.mp3";
  upnp_file_create_path((library + "/Music").c_str());
  ASSERT_TRUE(make_media("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=d=1 " + zm_test::shell_quote(first)));
  const int tracks = 20;
  const std::string bytes = zm_test::read_file(first);
  for (int i = 1; i < tracks; ++i) zm_test::write_file(library + "/Music/t" + std::to_string(i) + ".mp3", bytes);
  for (const std::string &d : {data, db}) mkdir(d.c_str(), 0755);
  ASSERT_TRUE(zm_test::make_program_folder(bin)) << "the program folder cannot be made";
  const std::string said = "first scan done: ";
  auto lines_said = [&] {
    std::vector<std::string> lines;
    std::istringstream text(zm_test::read_file(out));
    for (std::string line; std::getline(text, line);)
      if (line.find(said) != std::string::npos) lines.push_back(line.substr(line.find(said)));
    return lines;
  };
  // Servers started so far: each prints where it logs as its first line.
  auto starts = [&] {
    std::istringstream text(zm_test::read_file(out));
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.rfind("using logfile", 0) == 0 ? 1 : 0;
    return n;
  };
  auto walks = [&] {
    const std::string text = zm_test::read_file(out), walked = "LOG_SCAN: done scanning " + library + "\n";
    int n = 0;
    for (size_t at = text.find(walked); at != std::string::npos; at = text.find(walked, at + 1)) ++n;
    return n;
  };
  auto browsed = [] {
    return atoi(zm_test::command_output({"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_items.py", "count",
                                         "127.0.0.1", "9000", "/ContentDirectory/Control", "0$1$7"},
                                        4096, 30)
                    .c_str());
  };
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        // The launcher leaves the process that started it at once; as
        // subreaper this process stays its parent and can wait for it.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
          checks.skip("no child subreaper here");
          return checks.result();
        }
        std::string failure;
        const pid_t launcher = zm_test::start_launcher({bin + "/zavrelmedia", "-appdata", data, "-dbdir", db,
                                                        "-rmhomedrive", db, "-contentdir", "+A|" + library, "stdout",
                                                        "-v", "261"},
                                                       out, pid_file, 1, &failure);
        checks.expect(launcher > 0, __LINE__, "the launcher did not start: " + failure);
        checks.expect(zm_test::wait_until([&] { return lines_said().size() == 1; }, 60), __LINE__,
                      "the first server's line: " + zm_test::read_file(out).substr(0, 2000));
        // Each restart is asked for as soon as the new server has walked
        // the library, a second before its line is due.
        const int restarts = 3;
        for (int r = 1; r <= restarts; ++r) {
          const bool walked = zm_test::wait_until([&] { return starts() == r && walks() == r; }, 60);
          checks.expect(walked, __LINE__, "server " + std::to_string(r) + " walked the library");
          std::string answer =
              http_exchange(9000, "GET /rpc/resetclients HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          checks.expect(answer.rfind("HTTP/1.1 200", 0) == 0, __LINE__, "resetclients: " + answer.substr(0, 200));
          checks.expect(zm_test::wait_until([&] { return starts() == r + 1; }, 60), __LINE__,
                        "the launcher started server " + std::to_string(r + 1));
        }
        // The last server is left alone: it says its line.
        const size_t before = lines_said().size();
        checks.expect(zm_test::wait_until([&] { return lines_said().size() > before; }, 60), __LINE__,
                      "the last server's line");
        checks.expect(browsed() == tracks, __LINE__, "Browse lists every track");
        const std::string expected =
            said + std::to_string(tracks) + " items listed (" + std::to_string(tracks) + " music, 0 pictures, 0 videos)";
        for (const std::string &line : lines_said())
          checks.expect(line == expected, __LINE__, "a server said \"" + line + "\" while " + std::to_string(tracks) +
                                                         " tracks were listed");
        if (launcher > 0) kill(launcher, SIGTERM);
        checks.expect(launcher > 0 && wait_status(launcher, 20) >= 0, __LINE__, "the launcher ended");
        for (pid_t child; (child = waitpid(-1, nullptr, WNOHANG)) > 0;) {
        }
        return checks.result();
      },
      300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// The Content-Type of a HEAD of url (an http://127.0.0.1:port/ URL), or ""
// when the answer is not 200.
std::string http_content_type(const std::string &url) {
  const std::string prefix = "http://127.0.0.1:";
  size_t slash = url.find('/', prefix.size());
  if (url.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos) return "";
  int port = atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  std::string answer =
      http_exchange(port, "HEAD " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  size_t at = answer.find("\r\nContent-Type:");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return "";
  at += strlen("\r\nContent-Type:");
  while (at < answer.size() && answer[at] == ' ') ++at;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// Tags and stream facts of real files made here reach the DIDL-Lite of
// Browse: title, artist, album, genre, date, duration, resolution, the
// DLNA profile and the MIME type of protocolInfo, which the file's delivery
// sends as its Content-Type; an embedded cover is served at the item's
// albumArtURI byte for byte. A null expectation is not checked; an empty
// profile means none ("*" as the fourth field).
TEST_F(MediaServerTest, TagsAndStreamFactsReachTheDidlLite) {
  for (const char *tool : {"/usr/bin/ffmpeg", "/usr/bin/convert", "/usr/bin/sox", "/usr/bin/exiftool"})
    if (!zm_test::executable(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh installs it)";
  if (!zm_test::run_command({"/usr/bin/python3", "-c", "import mutagen"}, 30))
    GTEST_SKIP() << "python3-mutagen, the tagger, is missing (scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string share = media.file("share"), data = media.file("data"), cover = media.file("cover.jpg");
  upnp_file_create_path(share.c_str());
  ASSERT_TRUE(make_media("/usr/bin/convert -size 64x48 gradient:red-blue " + zm_test::shell_quote(cover)));
  const std::string cover_bytes = zm_test::read_file(cover);
  const std::string ff = "/usr/bin/ffmpeg -v error -y ";
  const std::string with_cover = "-i " + zm_test::shell_quote(cover) + " -map 0 -map 1 -c:v copy ";
  // Frames of 128 bytes and more, which ID3v2.4 counts 7 bits per byte.
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "Ж";
  const std::string v4_title = "V4 " + long_title, tagger4_title = "T4 " + long_title,
                    tagger3_title = "T3 " + long_title;
  // A desktop tagger replaces the tag of an MP3 file made by ffmpeg.
  const std::string tagger = ff + "-f lavfi -i sine=d=3 -c:a libmp3lame -id3v2_version 0 ../plain.mp3 && cp "
                                  "../plain.mp3 ../tagged.mp3 && /usr/bin/python3 " +
                             zm_test::shell_quote(std::string(ZM_SOURCE_TESTS_DIR) + "/support/id3_tagger.py");
  struct Case {
    int line;
    const char *file;
    std::string command;  // the file's path is appended
    const char *title, *artist, *album, *genre, *date, *duration, *resolution, *profile, *mime;
    int cover;  // 1 (true): the embedded cover is served; -1: the no-cover picture; 0: not looked at
  } cases[] = {
      // ID3v2.3 writes the non-ASCII title in UTF-16, 2.4 in UTF-8.
      {__LINE__, "song23.mp3",
       ff + "-f lavfi -i sine=d=3 " + with_cover +
           "-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Grüße -metadata artist='Mp3 Artist' "
           "-metadata album='Mp3 Album' -metadata genre=Jazz -metadata:s:v comment='Cover (front)'",
       "Grüße", "Mp3 Artist", "Mp3 Album", "Jazz", nullptr, "0:00:03", nullptr, "MP3", "audio/mpeg", true},
      {__LINE__, "song24.mp3",
       ff + "-f lavfi -i sine=d=3 " + with_cover + "-c:a libmp3lame -id3v2_version 4 -metadata 'title=" + v4_title +
           "' -metadata artist=Ärzte -metadata 'album=Album 4' -metadata genre=Rock -metadata:s:v comment='Cover (front)'",
       v4_title.c_str(), "Ärzte", "Album 4", "Rock", nullptr, "0:00:03", nullptr, "MP3", "audio/mpeg", true},
      // The tagger's twins in both versions: a long title, comment and
      // lyrics, and a cover whose description is UTF-16.
      {__LINE__, "tagger24.mp3",
       tagger + " 4 " + zm_test::shell_quote(cover) + " 'title=" + tagger4_title +
           "' artist=Tagger album=Tagged genre=Jazz ../tagged.mp3 && mv ../tagged.mp3",
       tagger4_title.c_str(), "Tagger", "Tagged", "Jazz", nullptr, "0:00:03", nullptr, "MP3", "audio/mpeg", true},
      {__LINE__, "tagger23.mp3",
       tagger + " 3 " + zm_test::shell_quote(cover) + " 'title=" + tagger3_title +
           "' artist=Tagger album=Tagged genre=Jazz ../tagged.mp3 && mv ../tagged.mp3",
       tagger3_title.c_str(), "Tagger", "Tagged", "Jazz", nullptr, "0:00:03", nullptr, "MP3", "audio/mpeg", true},
      // An older tagger's ID3v2.3 tag, unsynchronised as a whole with the
      // cover first: the texts behind the cover are read, and the cover,
      // whose bytes in the file unsynchronisation changed, is not offered.
      {__LINE__, "tagger23u.mp3",
       tagger + " 3u " + zm_test::shell_quote(cover) +
           " 'title=U3 Grüße' artist=Unsynced album=Tagged genre=Jazz ../tagged.mp3 && mv ../tagged.mp3",
       "U3 Grüße", "Unsynced", "Tagged", "Jazz", nullptr, "0:00:03", nullptr, "MP3", "audio/mpeg", -1},
      {__LINE__, "photo.jpg",
       "/usr/bin/convert -size 800x600 gradient:navy-gold ../made.jpg && /usr/bin/exiftool -q -overwrite_original "
       "'-DateTimeOriginal=2011:03:04 05:06:07' ../made.jpg && mv ../made.jpg",
       "photo", nullptr, nullptr, nullptr, "2011-03-04", nullptr, "800x600", "JPEG_MED", "image/jpeg", false},
      {__LINE__, "image.png", "/usr/bin/convert -size 300x200 xc:green", "image", nullptr, nullptr, nullptr, nullptr,
       nullptr, "300x200", "PNG_LRG", "image/png", false},
      // ADTS carries no length, so the duration is unknown and left out.
      {__LINE__, "stream.aac",
       ff + "-f lavfi -i sine=d=4 -ac 2 -c:a aac -f adts -write_id3v2 1 -metadata 'title=Aac Title' "
            "-metadata 'artist=Aac Artist' -metadata 'album=Aac Album' -metadata genre=Pop",
       "Aac Title", "Aac Artist", "Aac Album", "Pop", nullptr, "", nullptr, "AAC_ADTS", "audio/mp4", false},
      {__LINE__, "wave.wav", ff + "-f lavfi -i sine=d=2 -ac 2", "wave", nullptr, nullptr, nullptr, nullptr,
       "0:00:02", nullptr, "", "audio/x-wav", false},
      // A Vorbis date gives the year only.
      {__LINE__, "tagged.flac",
       ff + "-f lavfi -i sine=d=5 " + with_cover +
           "-disposition:v attached_pic -metadata 'title=Flac Title' -metadata 'artist=Flac Artist' "
           "-metadata 'album=Flac Album' -metadata genre=Rock -metadata date=2004-05-06",
       "Flac Title", "Flac Artist", "Flac Album", "Rock", "2004-01-01", "0:00:05", nullptr, "", "audio/x-flac", true},
      {__LINE__, "vorbis.ogg",
       ff + "-f lavfi -i sine=d=10:sample_rate=48000 -c:a libvorbis -metadata 'title=Ogg Title' "
            "-metadata 'artist=Ogg Artist' -metadata genre=Blues",
       "Ogg Title", "Ogg Artist", nullptr, "Blues", nullptr, "0:00:10", nullptr, "", "audio/ogg", false},
      // An Ogg file with a video stream is not typed as audio.
      {__LINE__, "video.ogg",
       ff + "-f lavfi -i testsrc=d=1:s=64x48 -f lavfi -i sine=d=1 -c:v libtheora -c:a libvorbis "
            "-metadata 'title=Ogg Video'",
       "Ogg Video", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", "application/ogg", false},
      {__LINE__, "sound.aiff", "/usr/bin/sox -n -r 44100 -c 2 -b 16", "sound", nullptr, nullptr, nullptr, nullptr,
       "0:00:10", nullptr, "", "audio/x-aiff", false},
  };
  for (const Case &c : cases) {
    std::string command = c.command + " " + zm_test::shell_quote(share + "/" + c.file);
    if (std::string(c.file) == "sound.aiff") command += " synth 10 sine 440";
    ASSERT_TRUE(make_media("cd " + zm_test::shell_quote(share) + " && " + command)) << "line " << c.line;
  }
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + share, "-nossdp", "stdout", "-v", "1"}, out);
    // Each look costs a Python start: at most 60 of them (stretched on a
    // loaded machine), 1 s apart.
    std::vector<browsed_item> items;
    for (int i = 0; i < 60 * zm_test::k_load_slack && (items = browsed_items(9000)).size() < std::size(cases); ++i)
      sleep(1);
    checks.expect(items.size() == std::size(cases), __LINE__, "every file listed once");
    for (const Case &c : cases) {
      auto item = std::find_if(items.begin(), items.end(),
                               [&](const browsed_item &i) { return i.count("title") && i.at("title") == c.title; });
      checks.expect(item != items.end(), c.line, std::string("listed: ") + c.title);
      if (item == items.end()) continue;
      auto field = [&](const char *key) { return item->count(key) ? item->at(key) : std::string(); };
      const std::pair<const char *, const char *> wanted[] = {
          {"artist", c.artist}, {"album", c.album},           {"genre", c.genre},
          {"date", c.date},     {"duration", c.duration}, {"resolution", c.resolution}};
      for (const auto &w : wanted)
        if (w.second) checks.expect(field(w.first) == w.second, c.line, std::string(w.first) + ": " + field(w.first));
      std::string info = field("protocolInfo");
      std::string expected_info = std::string("http-get:*:") + c.mime + ":" +
                                  (*c.profile ? std::string("DLNA.ORG_PN=") + c.profile + ";" : std::string("*"));
      checks.expect(info.compare(0, expected_info.size(), expected_info) == 0 &&
                        (*c.profile || info.size() == expected_info.size()),
                    c.line, "protocolInfo: " + info);
      std::string type = http_content_type(field("url"));
      checks.expect(type == c.mime, c.line, "Content-Type of " + field("url") + ": " + type);
      if (c.cover < 0) {
        checks.expect(field("albumArtURI").find("/resources/nocover_audio.jpg") != std::string::npos, c.line,
                      "no embedded cover offered: " + field("albumArtURI"));
      } else if (c.cover > 0) {
        // A DLNA client gets the cover through the JPEG scaler: the URL
        // names where the picture lies in the file (S offset, L length),
        // which must be the embedded cover byte for byte, and the scaler
        // answers a JPEG.
        std::string uri = field("albumArtURI");
        size_t s = uri.find("/S"), l = uri.find("/L", s == std::string::npos ? 0 : s);
        long offset = s == std::string::npos ? -1 : atol(uri.c_str() + s + 2);
        long length = l == std::string::npos ? -1 : atol(uri.c_str() + l + 2);
        std::string file = zm_test::read_file(share + "/" + c.file);
        std::string body = http_body(uri);
        checks.expect(uri.find("/cgi-bin/W160/H160/") != std::string::npos && offset >= 0 &&
                          length == static_cast<long>(cover_bytes.size()) &&
                          static_cast<size_t>(offset) <= file.size() && file.compare(static_cast<size_t>(offset), cover_bytes.size(), cover_bytes) == 0 &&
                          body.compare(0, 2, "\xFF\xD8") == 0,
                      c.line, "the cover is served at " + uri);
      }
    }
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// One seen client of "clients.data": name, MAC, IP, UDN, two patterns, icon
// URL and type, client type, access, fix flag, view.
std::string client_record(int type) {
  auto field = [](const std::string &value) {
    char length[8];
    snprintf(length, sizeof length, "%03zu", value.size());
    return length + value + "\n";
  };
  char number[8];
  std::string out = field("Player") + field("00:11:22:33:44:55") + field("10.0.0.9") + field("") +
                    field("HH-Player") + field("") + field("") + field("");
  snprintf(number, sizeof number, "%03d", type);
  return out + field(number) + field("1") + field("001") + field("");
}

// RTSP runs on every interface once a client of the RTP-streaming model
// has been seen, and not before.
TEST_F(MediaServerTest, RtspStartsOnceAnRtpClientHasBeenSeen) {
  struct Case {
    int line;
    int client_type;
    bool rtsp;
  } cases[] = {
      {__LINE__, 3, false},
      {__LINE__, 19, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string data = dir_.file("data" + std::to_string(c.client_type));
    std::string out = dir_.file("out" + std::to_string(c.client_type));
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0) << data << ": " << strerror(errno);
    zm_test::write_file(data + "/clients.data", client_record(c.client_type));
    bool rtsp = c.rtsp;
    auto outcome = zm_test::run_in_netns([=]() -> std::string {
      zm_test::Checks checks;
      pid_t pid = start_server({"-appdata", data, "stdout", "-v", "1", "-nossdp"}, out);
      wait_for_file(data + "/zavrelmedia-config.html", 20);
      std::string answer = http_exchange(9010, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
      if (rtsp)
        checks.expect(answer.rfind("RTSP/2.0 200 OK\r\nCSeq: 3\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n",
                                   0) == 0,
                      __LINE__, "OPTIONS answer: " + answer);
      else
        checks.expect(answer.empty(), __LINE__, "no RTSP server, yet: " + answer);
      kill(pid, SIGTERM);
      checks.expect(wait_status(pid, 20) == 15, __LINE__, "exit status 15");
      return checks.result();
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    std::string log = zm_test::read_file(out);
    EXPECT_EQ(outcome.message, "") << log.substr(0, 3000);
    EXPECT_EQ(log.find("RTP Server starting at 127.0.0.1:9010") != std::string::npos, c.rtsp) << log.substr(0, 3000);
  }
}

// Background transcoding as the running server sees it: scanned pictures,
// songs and movies are queued with their priorities; a loopback listener on
// the service's port hears the reload after the settings were written and
// the pause and resume around an object-file import.
TEST_F(MediaServerTest, ScannedItemsAreQueuedAndTheServiceIsTold) {
  if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/convert"))
    GTEST_SKIP() << "ffmpeg or /usr/bin/convert is missing";
  zm_test::MediaDir media;
  std::string share = media.file("share"), data = media.file("data");
  upnp_file_create_path(share.c_str());
  const std::string ff = "/usr/bin/ffmpeg -v error -y ";
  ASSERT_TRUE(make_media("/usr/bin/convert -size 64x48 xc:red " + zm_test::shell_quote(share + "/photo.jpg")));
  ASSERT_TRUE(make_media(ff + "-f lavfi -i sine=d=1 " + zm_test::shell_quote(share + "/song.mp3")));
  ASSERT_TRUE(make_media(ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 -pix_fmt yuv420p " +
                         zm_test::shell_quote(share + "/clip.mp4")));
  std::string db_dir = data + "/db", out = media.file("out.txt");

  auto outcome = zm_test::run_in_netns(
      [=]() -> std::string {
        zm_test::Checks checks;
        zm_test::LoopbackListener service({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
        pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + share, "-nossdp", "stdout", "-v", "4",
                                  "-varnelrpcport", std::to_string(service.port())},
                                 out);
        auto queued = [&]() {
          return zm_test::catalogue_column(db_dir + "/zavrel.db",
                                           "SELECT filename || ' ' || transcodingpriority || ' ' || transcodingstatus "
                                           "FROM Item ORDER BY filename;");
        };
        const std::vector<std::string> expected = {share + "/clip.mp4 7 0", share + "/photo.jpg 9 0",
                                                   share + "/song.mp3 8 0"};
        bool scanned = false;
        for (int i = 0; i < 600 && !scanned; ++i) {
          scanned = queued() == expected;
          if (!scanned) usleep(100000);
        }
        std::vector<std::string> rows = queued();
        std::string seen;
        for (const std::string &r : rows) seen += r + "; ";
        checks.expect(scanned, __LINE__, "queued items: " + seen);
        checks.expect(service.wait_for(1), __LINE__, "a command after start-up");
        std::vector<zm_test::RecordedRequest> heard = service.requests();
        checks.expect(!heard.empty() && heard[0].request_line() == "GET /rpc/reload HTTP/1.1", __LINE__,
                      "reload after the settings file was written");

        // The import pauses the service and lets it go on: the unpause goes
        // out last, after the pause unless the sender had not yet taken it.
        const size_t before_import = heard.size();
        zm_test::write_file(db_dir + "/items.import.items", "");
        auto unpaused = [&] {
          heard = service.requests();
          return heard.size() > before_import && heard.back().request_line() == "GET /rpc/unpause HTTP/1.1";
        };
        checks.expect(zm_test::wait_until(unpaused, 60), __LINE__, "unpause after the import");
        std::string import_lines;
        int pauses = 0, unpauses = 0;
        for (size_t i = before_import; i < heard.size(); ++i) {
          import_lines += heard[i].request_line() + "; ";
          pauses += heard[i].request_line() == "GET /rpc/pause HTTP/1.1";
          unpauses += heard[i].request_line() == "GET /rpc/unpause HTTP/1.1";
        }
        checks.expect(pauses <= 1 && unpauses == 1, __LINE__, "pause, then unpause around the import: " + import_lines);
        checks.expect(!zm_test::exists(db_dir + "/items.import.items"), __LINE__, "the object file was read");
        kill(pid, SIGTERM);
        checks.expect(wait_status(pid, 20) == 15, __LINE__, "ended with the signal's number");
        return checks.result();
      },
      100);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
}

// Search on the running server over loopback: a plain SOAP client checks
// class searches against a Browse walk, the criteria forms clients send,
// sorting, paging, the faults and a table of hostile criteria; the
// catalogue is the same afterwards.
TEST_F(MediaServerTest, ControlPointsSearchTheCatalogue) {
  if (!zm_test::run_command({"python3", "-c", "import xml.etree.ElementTree"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data"), db = media.file("db");
  upnp_file_create_path(db.c_str());
  zm_test::write_file(db + "/5.1.4", "");  // a catalogue of this version
  struct entry {
    const char *file, *title, *cls, *artist, *genre, *date;
  } entries[] = {
      {"roll.mp3", "Rock & Roll", g_strClassTrack, "A & B", "Rock", "1989-05-02"},
      {"less.mp3", "<Less> than \"more\" 'here'", g_strClassTrack, "Guns N' Roses & Friends", "Rock", "1979-11-30"},
      {"gruesse.mp3", "Grüße aus Köln", g_strClassTrack, "Kölsch", "Jazz", "2007-09-21"},
      {"pure.mp3", "100% Pure", g_strClassTrack, "Guns N Roses", "Pop", "2001-01-01"},
      {"Bild & Co.jpg", "Bild & Co", g_strClassPhoto, "", "Pop", "2000-06-01T12:00:00"},
      {"old.jpg", "Old Beach", g_strClassPhoto, "", "", "1999-12-31T23:00:00"},
      {"film.avi", "Film", g_strClassMovie, "", "", "2005-01-01"},
  };
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  ASSERT_EQ(dbx_init(), 0);
  for (const entry &e : entries) {
    std::string path = media.put("library/" + std::string(e.file), "x");
    std::vector<std::pair<int, std::string>> properties = {{DB_PROP_RES, path},
                                                           {DB_PROP_DC_TITLE, e.title},
                                                           {DB_PROP_UPNP_CLASS, e.cls},
                                                           {DB_PROP_DC_DATE, e.date},
                                                           {DB_PROP_SIZE, "1"},
                                                           {DB_PROP_QH_LOCATION, "10"}};
    if (*e.artist) properties.push_back({DB_PROP_UPNP_ARTIST, e.artist});
    if (*e.genre) properties.push_back({DB_PROP_UPNP_GENRE, e.genre});
    db_object *item = zm_test::make_object(properties);
    ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), item), 0);
    db_object_release(item);
  }
  dbx_close();
  auto before = catalogue(db);
  std::string out = media.file("out");
  std::string check_out;
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                              "-contentdir", "+A|" + library, "-scantime", "0",
                              "stdout", "-v", "1"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    check_out = zm_test::command_output(
        {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_search_check.py", "9000"}, 1 << 20, 240);
    checks.expect(check_out.size() >= 3 && check_out.compare(check_out.size() - 3, 3, "OK\n") == 0, __LINE__,
                  "SOAP search: " + check_out.substr(0, 3000));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
  EXPECT_EQ(catalogue(db), before) << "searching changed nothing";
}

// Runs cds_strict_check.py in one of its modes against the server over a
// catalogue of tracks (spread over seven album folders); "" when every
// check passed, "SKIP: ..." when the check could not run here, else what
// failed.
std::string run_strict_check(const char *mode, int tracks, const std::string &python = "python3") {
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data"), db = media.file("db");
  upnp_file_create_path(db.c_str());
  zm_test::write_file(db + "/5.1.4", "");  // a catalogue of this version
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
  if (dbx_init() != 0) return "the catalogue cannot be made";
  for (int i = 0; i < tracks; ++i) {
    std::string n = std::to_string(i);
    std::string path = media.put("library/album" + std::to_string(i % 7) + "/track" + n + ".mp3", "x");
    db_object *item = zm_test::make_object({{DB_PROP_RES, path},
                                            {DB_PROP_DC_TITLE, "A track with a rather long title, number " + n},
                                            {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                            {DB_PROP_UPNP_ARTIST, "An artist of some renown " + n},
                                            {DB_PROP_UPNP_ALBUM, "An album " + std::to_string(i % 7)},
                                            {DB_PROP_UPNP_GENRE, "Rock"},
                                            {DB_PROP_DC_DATE, "1999-05-02"},
                                            {DB_PROP_SIZE, "1"},
                                            {DB_PROP_QH_LOCATION, "10"}});
    int rc = upnp_database_item_add_or_update(path.c_str(), item);
    db_object_release(item);
    if (rc != 0) {
      dbx_close();
      return "track " + n + " cannot be stored";
    }
  }
  dbx_close();
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db, "-contentdir", "+A|" + library,
                              "-scantime", "0", "stdout", "-v", "1"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    std::string report =
        zm_test::command_output({python, std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_strict_check.py", mode,
                                 "9000", std::to_string(tracks)},
                                1 << 20, 240);
    bool skipped = report.compare(0, 5, "SKIP:") == 0;
    checks.expect(skipped || (report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0), __LINE__,
                  std::string("cds_strict_check.py ") + mode + ": " + report.substr(0, 3000));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    std::string result = checks.result();
    return skipped && result.empty() ? report : result;
  }, 300);
  if (outcome.skipped) return outcome.message.compare(0, 5, "SKIP:") == 0 ? outcome.message : "SKIP: " + outcome.message;
  return outcome.message.empty() ? "" : outcome.message + "\n" + zm_test::read_file(out).substr(0, 3000);
}

struct strict_case {
  const char *mode;  // of cds_strict_check.py
  int tracks;
  bool system_python;  // Debian's python3-gi serves the system's python3
};

void PrintTo(const strict_case &c, std::ostream *os) { *os << c.mode << ", " << c.tracks << " tracks"; }

class StrictClientsTest : public ::testing::TestWithParam<strict_case> {};

// "lists": a client that never pages (the home-automation libraries, through
// aiohttp) gets every one of 703 tracks from Browse and Search, while a DLNA
// device keeps the 200,000-byte cut; ids that name nothing are faults, not
// the root. "walk": every storage folder carries its used bytes, and every
// icon the device descriptions list is served as declared. "gupnp": GNOME's
// media clients read DIDL-Lite with GUPnP-AV, which refuses an empty
// DIDL-Lite element; every empty listing must parse.
TEST_P(StrictClientsTest, MeetWhatTheyExpect) {
  const strict_case &c = GetParam();
  std::string python = c.system_python && zm_test::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (!zm_test::run_command({python, "-c", "import xml.etree.ElementTree"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  std::string result = run_strict_check(c.mode, c.tracks, python);
  if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictClientsTest,
                         ::testing::Values(strict_case{"lists", 703, false}, strict_case{"walk", 10, false},
                                           strict_case{"gupnp", 10, true}),
                         [](const ::testing::TestParamInfo<strict_case> &info) {
                           return std::string(info.param.mode);
                         });

// Starts python's HTTP server for folder in a second network namespace,
// joined to the current one by a veth pair: this side 10.77.0.1, the
// server 10.77.0.2:8080. Returns the child's pid, or -1.
pid_t serve_in_second_namespace(const std::string &folder) {
  if (!zm_test::run_command({"ip", "link", "add", "zmv0", "type", "veth", "peer", "name", "zmv1"}, 10)) return -1;
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char byte = 0;
    if (unshare(CLONE_NEWNET) != 0) _exit(126);
    if (write(to_parent[1], "r", 1) != 1 || read(to_child[0], &byte, 1) != 1) _exit(126);
    zm_test::run_command({"ip", "link", "set", "lo", "up"}, 10);
    zm_test::run_command({"ip", "addr", "add", "10.77.0.2/24", "dev", "zmv1"}, 10);
    zm_test::run_command({"ip", "link", "set", "zmv1", "up"}, 10);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("python3", "python3", "-m", "http.server", "8080", "--bind", "10.77.0.2", "--directory", folder.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  char byte = 0;
  if (pid < 0 || read(to_parent[0], &byte, 1) != 1) return -1;
  bool ok = zm_test::run_command({"ip", "link", "set", "zmv1", "netns", std::to_string(pid)}, 10) &&
            zm_test::run_command({"ip", "addr", "add", "10.77.0.1/24", "dev", "zmv0"}, 10) &&
            zm_test::run_command({"ip", "link", "set", "zmv0", "up"}, 10);
  if (write(to_child[1], "m", 1) != 1) ok = false;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  // Python takes its time to start on a loaded machine: the usual 10 s,
  // stretched.
  for (int i = 0; ok && i < 100 * zm_test::k_load_slack; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    bool up = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(s);
    if (up) return pid;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The changing actions of the running server: uploads by CreateObject and
// POST with hostile titles, UpdateObject, a user playlist with references,
// the capability actions, ImportResource from a server in a second network
// namespace (and refused from loopback), DestroyObject; uploads and imports
// past the size setting (one megabyte here) are refused; the client's res
// values come back quoted as given; an MPEG video's DVD companion.
TEST_F(MediaServerTest, ControlPointsUploadAndEditTheCatalogue) {
  if (!zm_test::run_command({"python3", "-c", "import http.server"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data"), db = media.file("db");
  std::string upload = media.file("shares/upload"), served = media.file("served");
  std::string video = media.file("shares/video");
  for (const std::string &d : {library, db, upload, served, video}) upnp_file_create_path(d.c_str());
  std::string mp3 = served + "/song.mp3";
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                             "-c:a", "libmp3lame", "-b:a", "64k", mp3},
                            60))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  // An import source twice the server's size setting.
  zm_test::write_file(served + "/big.mp3", std::string(2 << 20, '\x55'));
  std::string out = media.file("out");
  std::string check_out;
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t web = serve_in_second_namespace(served);
    if (web < 0) return "SKIP: no second network namespace with a veth pair here";
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                              "-contentdir", "+A|" + library, "-uploadmusicdir", upload, "-uploadvideodir",
                              video, "-scantime", "0", "-uploadmaxsize", "1", "stdout", "-v", "1"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    check_out = zm_test::command_output({"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_edit_check.py",
                                         "9000", upload, mp3, "http://10.77.0.2:8080/song.mp3",
                                         "http://127.0.0.1:9000/description.xml", video},
                                        1 << 20, 90);
    checks.expect(check_out.size() >= 3 && check_out.compare(check_out.size() - 3, 3, "OK\n") == 0, __LINE__,
                  "edit walk: " + check_out);
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    kill(web, SIGTERM);
    waitpid(web, nullptr, 0);
    return checks.result();
  }, 115);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
}

// With the default scan setting the upload folder is watched: the server's
// own writes into it (the prepared file, the upload, a cut upload) must not
// take the uploaded objects out of the catalogue or change their ids.
TEST_F(MediaServerTest, UploadsKeepTheirIdsWhileTheFolderIsWatched) {
  if (!zm_test::run_command({"python3", "-c", "import http.server"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data"), db = media.file("db");
  std::string upload = media.file("shares/upload");
  for (const std::string &d : {library, db, upload}) upnp_file_create_path(d.c_str());
  std::string mp3 = media.file("song.mp3");
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                             "-c:a", "libmp3lame", "-b:a", "64k", mp3},
                            60))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    // The scanner's log tells the walk when the jobs of the watch are done.
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                              "-contentdir", "+A|" + library, "-uploadmusicdir",
                              upload, "stdout", "-v", "257"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    std::string check_out =
        zm_test::command_output({"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_edit_check.py", "9000",
                                 upload, mp3, "http://192.0.2.1/", "http://127.0.0.1/", "watched", out},
                                1 << 20, 150);
    checks.expect(check_out.size() >= 3 && check_out.compare(check_out.size() - 3, 3, "OK\n") == 0, __LINE__,
                  "watched walk: " + check_out);
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 200);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
}

// With uploads switched off (uploadenabled 0) no action may change the
// catalogue: CreateObject is not offered and the others are refused.
TEST_F(MediaServerTest, ChangesAreRefusedWhenUploadsAreOff) {
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string data = media.file("data"), db = media.file("db"), upload = media.file("upload");
  upnp_file_create_path(db.c_str());
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                              "-uploadmusicdir", upload, "-uploadenabled", "0",
                              "-scantime", "0", "stdout", "-v", "1"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    struct action {
      int line;
      const char *name;
      const char *args;
      const char *code;
    } actions[] = {
        {__LINE__, "CreateObject", "<ContainerID>DLNA.ORG_AnyContainer</ContainerID><Elements>x</Elements>", "602"},
        {__LINE__, "DestroyObject", "<ObjectID>0$1$7I1</ObjectID>", "606"},
        {__LINE__, "UpdateObject",
         "<ObjectID>0$1$7I1</ObjectID><CurrentTagValue></CurrentTagValue><NewTagValue>&lt;dc:title&gt;x&lt;/dc:title&gt;"
         "</NewTagValue>",
         "606"},
        {__LINE__, "CreateReference", "<ContainerID>0$1$8$40</ContainerID><ObjectID>0$1$7I1</ObjectID>", "606"},
        {__LINE__, "ImportResource",
         "<SourceURI>http://192.0.2.1/a.mp3</SourceURI><DestinationURI>http://127.0.0.1:9000/createobject/O0$1$7I1"
         "</DestinationURI>",
         "606"},
    };
    for (const action &a : actions) {
      std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                     "envelope/\"><s:Body><u:") +
                         a.name + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + a.args + "</u:" +
                         a.name + "></s:Body></s:Envelope>";
      std::string answer = http_exchange(
          9000, std::string("POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: close\r\n"
                            "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#") +
                    a.name + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      checks.expect(answer.find(std::string("<errorCode>") + a.code + "</errorCode>") != std::string::npos, a.line,
                    std::string(a.name) + ": " + answer.substr(0, 400));
    }
    std::string answer = http_exchange(9000,
                                       "POST /createobject/O0$1$7I1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: "
                                       "close\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
    checks.expect(answer.find("HTTP/1.1 501 ") != std::string::npos, __LINE__, "upload: " + answer.substr(0, 200));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 100);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

}  // namespace
