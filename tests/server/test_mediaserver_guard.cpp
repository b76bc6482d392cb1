// End-to-end tests of the media server program against an unfriendly host
// on the LAN: uploads and imports that would change or fetch what is not
// theirs, links out of the shared folders, request bodies smuggled behind
// short heads or never sent, and costly sort orders. As the other
// end-to-end tests, the program runs in a network namespace of its own, on
// files made in the build folder, and is spoken to over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "db_object.h"
#include "dbx_adapter.h"
#include "mediaserver_test_support.h"
#include "upnp_database_items.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::http_exchange;
using zm_test::start_server;
using zm_test::stored_files;
using zm_test::wait_for_file;
using zm_test::wait_status;

// In the cross build the test and the server it starts both run under the
// emulator.
class MediaServerGuardTest : public ::testing::Test {};

long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// A connection to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string soap_request(const char *action, const std::string &args) {
  std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                 "envelope/\"><s:Body><u:") +
                     action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + args + "</u:" +
                     action + "></s:Body></s:Envelope>";
  return std::string("POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: close\r\n"
                     "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#") +
         action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string &browse_root() {
  static const std::string request =
      soap_request("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                             "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                             "<SortCriteria></SortCriteria>");
  return request;
}

// Every "HTTP/1.1 " that starts an answer in a stream of answers.
int answers_in(const std::string &stream) {
  int count = 0;
  for (size_t at = 0; (at = stream.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
    if (at == 0 || stream.compare(at - 2, 2, "\r\n") == 0 || stream.compare(at - 1, 1, ">") == 0) ++count;
  return count;
}

// Adds a veth pair whose first end carries address (a /24) beside the
// namespace's loopback, with extra addresses on it; false when the
// namespace cannot have one.
bool add_interface(const std::string &address, const std::vector<std::string> &extra) {
  if (!zm_test::run_command({"ip", "link", "add", "zmg0", "type", "veth", "peer", "name", "zmg1"}, 10)) return false;
  bool ok = zm_test::run_command({"ip", "addr", "add", address + "/24", "dev", "zmg0"}, 10);
  for (const std::string &e : extra) ok = ok && zm_test::run_command({"ip", "addr", "add", e, "dev", "zmg0"}, 10);
  return ok && zm_test::run_command({"ip", "link", "set", "zmg1", "up"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmg0", "up"}, 10);
}

bool make_mp3(const std::string &path) {
  return zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                               "-c:a", "libmp3lame", "-b:a", "64k", path},
                              60);
}

// A shared folder that holds the upload folder, the way a box shares its
// whole disk: a stranger's upload to the import URI of a library track,
// a second upload to a complete object and an upload through a link must
// leave every file as it was; imports from the box's own second address,
// from a link-local address and from [::1] are refused without a
// connection; a transfer id the server never gave answers 717; sort orders
// of 20,000 terms, repeated or unknown terms answer 709 at once.
TEST_F(MediaServerGuardTest, StrangersChangeNothingAndCostLittle) {
  if (!zm_test::run_command({"python3", "-c", "import http.client"}, 20))
    GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string shares = media.file("shares"), upload = media.file("shares/upload"), data = media.file("data");
  std::string track = media.file("shares/music/track.mp3"), mp3 = media.file("song.mp3");
  for (const std::string &d : {upload, media.file("shares/music")}) upnp_file_create_path(d.c_str());
  if (!make_mp3(track) || !make_mp3(mp3))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    if (!add_interface("10.79.0.1", {"169.254.169.254/16"})) return "SKIP: no veth pair in a network namespace here";
    pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + shares, "-uploadmusicdir", upload, "stdout",
                              "-v", "1"},
                             out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    std::string check_out = zm_test::command_output(
        {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_guard_check.py", "9000", track, upload, mp3,
         "10.79.0.1", "169.254.169.254"},
        1 << 20, 150);
    checks.expect(check_out.size() >= 3 && check_out.compare(check_out.size() - 3, 3, "OK\n") == 0, __LINE__,
                  "guard walk: " + check_out);
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 200);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
}

// A body announced after a short head is never served as a request of its
// own, whatever the method and handler; 65 connections that announce bodies
// and send none hold no client out (every Browse beside them is answered)
// and are each closed once the body's bound has passed.
TEST_F(MediaServerGuardTest, BodiesAreNeitherSmuggledNorWithheld) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "65 held connections beside a stream of Browses take minutes under user-mode emulation";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string library = media.file("library"), data = media.file("data");
  std::string track = media.file("library/track.mp3");
  upnp_file_create_path(library.c_str());
  if (!make_mp3(track)) GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  std::string out = media.file("out");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + library, "stdout", "-v", "1"}, out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    // The item's address, once the scanner has catalogued it.
    std::string disk;
    for (int i = 0; i < 300 && disk.empty(); ++i) {
      std::string answer = http_exchange(
          9000, soap_request("Browse", "<ObjectID>0$1$7</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                                       "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0"
                                       "</RequestedCount><SortCriteria></SortCriteria>"));
      size_t at = answer.find("/disk/");
      if (at != std::string::npos) disk = answer.substr(at, answer.find_first_of("&<\"", at) - at);
      if (disk.empty()) usleep(100000);
    }
    checks.expect(!disk.empty(), __LINE__, "the track is listed");

    // The smuggled request would answer with the ConnectionManager's
    // description, which names GetProtocolInfo.
    const std::string smuggled = "GET /ConnectionManager.xml HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nX-Pad: 123456\r\n\r\n";
    struct carrier {
      int line;
      std::string head;
    } carriers[] = {
        {__LINE__, "GET /ContentDirectory.xml HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"},
        {__LINE__, "HEAD /ContentDirectory.xml HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"},
        {__LINE__, "SUBSCRIBE /ContentDirectory/Event HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nNT: upnp:event\r\n"
                   "CALLBACK: <http://127.0.0.1:9/>\r\n"},
        {__LINE__, "GET " + disk + " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"},
        {__LINE__, "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"},
    };
    for (const carrier &c : carriers) {
      std::string answer = http_exchange(
          9000, c.head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
      checks.expect(answer.rfind("HTTP/1.1 ", 0) == 0 && answer.find("GetProtocolInfo") == std::string::npos, c.line,
                    "the body was served as a request: " + answer.substr(0, 300));
      if (c.head.find("/disk/") == std::string::npos)
        checks.expect(answers_in(answer) == 1, c.line, "answers: " + answer.substr(0, 600));
    }

    // Heads whose bodies never come.
    const std::string held_head =
        "POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nSOAPACTION: "
        "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: 100\r\n\r\n";
    std::vector<int> held;
    const long start = now_ms();
    for (int i = 0; i < 65; ++i) {
      int s = connect_to(9000);
      if (s >= 0 && send(s, held_head.data(), held_head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(held_head.size()))
        held.push_back(s);
      else if (s >= 0)
        close(s);
    }
    checks.expect(held.size() == 65, __LINE__, "held connections: " + std::to_string(held.size()));
    std::vector<long> closed_at(held.size(), -1);
    // Browse from another client until every held connection has ended,
    // at most two minutes; the bound of a body is 5 s from its head. How
    // long a Browse takes beside them is the benchmarks' to measure: here
    // each one is answered, however loaded the machine.
    int browses = 0;
    while (now_ms() - start < 120000) {
      std::string answer = http_exchange(9000, browse_root());
      ++browses;
      checks.expect(answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("TotalMatches") != std::string::npos,
                    __LINE__, "Browse " + std::to_string(browses) + ": " + answer.substr(0, 200));
      for (size_t i = 0; i < held.size(); ++i) {
        if (closed_at[i] >= 0) continue;
        struct pollfd entry = {held[i], POLLIN, 0};
        char sink[512];
        while (poll(&entry, 1, 0) > 0) {
          ssize_t n = recv(held[i], sink, sizeof sink, MSG_DONTWAIT);
          if (n <= 0) {
            closed_at[i] = now_ms() - start;
            break;
          }
        }
      }
      if (std::count(closed_at.begin(), closed_at.end(), -1L) == 0) break;
      usleep(200000);
    }
    long last = *std::max_element(closed_at.begin(), closed_at.end());
    checks.expect(std::count(closed_at.begin(), closed_at.end(), -1L) == 0, __LINE__,
                  "held connections closed by " + std::to_string(last) + " ms");
    for (int s : held) close(s);

    // Alone, a withheld body is answered 408 once its bound has passed.
    int s = connect_to(9000);
    struct timeval limit = {120, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const long sent = now_ms();
    std::string answer;
    if (s >= 0 && send(s, held_head.data(), held_head.size(), MSG_NOSIGNAL) > 0) {
      char buffer[1024];
      for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
    if (s >= 0) close(s);
    long waited = now_ms() - sent;
    checks.expect(answer.rfind("HTTP/1.1 408", 0) == 0, __LINE__,
                  "a lone withheld body after " + std::to_string(waited) + " ms: " + answer.substr(0, 100));

    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 200);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  std::string log = zm_test::read_file(out);
  EXPECT_EQ(outcome.message, "") << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
}

// The body of a GET of a path on 127.0.0.1:9000 with its status, or the
// status alone ("HTTP/1.1 404 ...") when it is not 200.
std::string fetch(const std::string &path) {
  std::string answer =
      http_exchange(9000, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: close\r\n\r\n");
  size_t head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos) return answer.substr(0, 40);
  return answer.substr(head_end + 4);
}

// The /disk address of every item listed under the all-pictures container,
// by title.
std::vector<std::pair<std::string, std::string>> listed_pictures() {
  std::string answer = http_exchange(
      9000, soap_request("Browse", "<ObjectID>0$2$19</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                                   "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0"
                                   "</RequestedCount><SortCriteria></SortCriteria>"));
  std::vector<std::pair<std::string, std::string>> items;
  const std::string open = "&lt;dc:title&gt;";
  for (size_t at = 0; (at = answer.find(open, at)) != std::string::npos;) {
    at += open.size();
    std::string title = answer.substr(at, answer.find("&lt;", at) - at);
    size_t disk = answer.find("/disk/", at);
    std::string url = disk == std::string::npos ? "" : answer.substr(disk, answer.find("&lt;", disk) - disk);
    items.push_back({title, url});
  }
  return items;
}

bool has_file(const std::vector<std::string> &files, const std::string &path) {
  return std::find(files.begin(), files.end(), path) != files.end();
}

// Links in a shared folder: one to /etc/shadow, one to /etc, and links to a
// picture and a folder outside every share are neither walked, watched,
// listed nor served, also when they appear while the server runs; a link
// to another folder of the share and one to a picture in it work; a text
// file named as a picture is no picture. A catalogue that lists a link out
// of the shares from before (the second run, without a walk) still does
// not serve its target.
TEST_F(MediaServerGuardTest, LinksOutOfTheSharesAreNeitherWalkedNorServed) {
  if (!zm_test::executable("/usr/bin/convert")) GTEST_SKIP() << "/usr/bin/convert is missing";
  upnp_mem_init();
  zm_test::MediaDir media;
  std::string share = media.file("share"), data = media.file("data"), db = data + "/db";
  std::string elsewhere = media.file("elsewhere");
  for (const std::string &d : {share + "/Pictures", share + "/Links", elsewhere + "/folder"})
    upnp_file_create_path(d.c_str());
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x48 xc:red " + share + "/Pictures/photo.jpg"));
  // The secrets are real pictures, so that only the link rule keeps them
  // out.
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x48 xc:blue " + elsewhere + "/secret.jpg"));
  ASSERT_TRUE(zm_test::make_media("/usr/bin/convert -size 64x48 xc:green " + elsewhere + "/folder/inner.jpg"));
  media.put("share/Pictures/fake.jpg", "root:x:0:0:root:/root:/bin/sh\n");
  const std::string secret_bytes = zm_test::read_file(elsewhere + "/secret.jpg");
  struct link {
    const char *name;
    std::string target;
  } links[] = {
      {"Links/shadow.jpg", "/etc/shadow"},     {"Links/etc", "/etc"},
      {"Links/secret.jpg", elsewhere + "/secret.jpg"}, {"Links/away", elsewhere + "/folder"},
      {"Links/pictures", "../Pictures"},       {"Links/photo.jpg", share + "/Pictures/photo.jpg"},
  };
  for (const link &l : links) ASSERT_EQ(symlink(l.target.c_str(), (share + "/" + l.name).c_str()), 0) << l.name;
  // A hidden file that the test rewrites until its event is logged: the
  // watch reads events only once all its watches are placed. Rewriting a
  // file changes no folder's time.
  const std::string fence = share + "/.placed";
  media.put("share/.placed", "0");
  // The share's folders were changed a minute ago: the watch's start walks
  // again every folder changed since just before it began, and such a walk
  // of Links, a few seconds later, would list the new picture once more
  // through the link to Pictures.
  for (const std::string &folder : {share + "/Links", share + "/Pictures", share}) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
  }
  const std::string catalogue = db + "/zavrel.db";
  const std::vector<std::string> refused = {share + "/Links/shadow.jpg", share + "/Links/secret.jpg",
                                            share + "/Pictures/fake.jpg"};
  std::string out = media.file("out"), out2 = media.file("out2");
  auto outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    pid_t pid = start_server({"-appdata", data, "-contentdir", "+P|" + share, "stdout", "-v", "261"}, out);
    checks.expect(!wait_for_file(data + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    auto wait_for = [&](const std::string &path) {
      for (int i = 0; i < 600; ++i) {
        if (has_file(stored_files(catalogue), path)) return true;
        usleep(100000);
      }
      return false;
    };
    checks.expect(wait_for(share + "/Links/pictures/photo.jpg") && wait_for(share + "/Links/photo.jpg") &&
                      wait_for(share + "/Pictures/photo.jpg"),
                  __LINE__, "the links inside the share are catalogued");
    // The walk ends with its last folder; wait for it before looking at
    // what it left out.
    for (int i = 0; i < 300 && zm_test::read_file(out).find("LOG_SCAN: scanned " + share + "\n") == std::string::npos;
         ++i)
      usleep(100000);
    // The walk runs beside the thread that places the watches. Changes made
    // before a folder's watch is placed are found by a walk of that folder
    // (and of Links, through its link to Pictures) rather than by events,
    // so they wait until every watch is placed.
    bool placed = false;
    for (int i = 0; i < 30 && !placed; ++i) {
      zm_test::write_file(fence, std::to_string(i));
      placed = zm_test::wait_for_text(out, "LOG_DB:inotify name=.placed ", 1);
    }
    checks.expect(placed, __LINE__, "the folder watch is placed");
    // Links made while the server runs reach it through the folder watch.
    checks.expect(symlink("/etc", (share + "/Links/etc2").c_str()) == 0 &&
                      symlink((elsewhere + "/secret.jpg").c_str(), (share + "/Links/secret2.jpg").c_str()) == 0 &&
                      zm_test::make_media("/usr/bin/convert -size 64x48 xc:yellow " + share + "/Pictures/new.jpg"),
                  __LINE__, "links and a picture made while the server runs");
    checks.expect(wait_for(share + "/Pictures/new.jpg"), __LINE__, "a new picture is catalogued by the watch");
    std::vector<std::string> files = stored_files(catalogue);
    for (const std::string &f : files)
      checks.expect(f.find("/Links/etc") == std::string::npos && f.find("/Links/away") == std::string::npos &&
                        f.find("secret") == std::string::npos && !has_file(refused, f),
                    __LINE__, "catalogued: " + f);
    std::string log = zm_test::read_file(out);
    for (const char *folder : {"/Links/etc", "/Links/away"}) {
      checks.expect(log.find("LOG_SCAN: scanned " + share + folder) == std::string::npos, __LINE__,
                    std::string("walked ") + folder);
      checks.expect(log.find("upnp_database_watch_add_folder: \"" + share + folder) == std::string::npos, __LINE__,
                    std::string("watched ") + folder);
    }
    // The row is stored before the item reaches the views: the listing is
    // read once the new picture is in it.
    std::vector<std::pair<std::string, std::string>> listed;
    const auto lists_new = [&] {
      listed = listed_pictures();
      return std::any_of(listed.begin(), listed.end(), [](const auto &item) { return item.first == "new"; });
    };
    checks.expect(zm_test::wait_until(lists_new, 30), __LINE__, "the new picture is listed");
    // A wrong count names what was listed and what the catalogue holds, so
    // that a failure in a loaded run explains itself.
    std::string listed_text, stored_text;
    for (const auto &item : listed) listed_text += "\n  " + item.first + " " + item.second;
    for (const std::string &f : stored_files(catalogue)) stored_text += "\n  " + f;
    checks.expect(listed.size() == 4, __LINE__,
                  "pictures listed: " + std::to_string(listed.size()) + listed_text + "\nstored:" + stored_text);
    for (const auto &item : listed) {
      std::string body = fetch(item.second);
      checks.expect(body.size() > 100 && body.compare(0, 2, "\xff\xd8") == 0, __LINE__,
                    item.first + " is served: " + body.substr(0, 40));
    }
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 150);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  // The walk's and the watch's lines tell which jobs listed what; the
  // settings that open the log do not.
  std::string scan_lines;
  {
    const std::string log = zm_test::read_file(out);
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("LOG_SCAN") != std::string::npos || line.find("watch") != std::string::npos)
        scan_lines += line + "\n";
    }
  }
  ASSERT_EQ(outcome.message, "") << scan_lines.substr(scan_lines.size() > 20000 ? scan_lines.size() - 20000 : 0);

  // A catalogue row for the link to the picture outside, as an older
  // version would have stored it, in a catalogue of its own that the
  // server lists without a walk: listed, but its target is not served.
  std::string data2 = media.file("data2"), db2 = media.file("db2");
  upnp_file_create_path(db2.c_str());
  // A catalogue of this version: without its marker the start would
  // rebuild the directory.
  zm_test::write_file(db2 + "/5.1.4", "");
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db2.c_str());
  ASSERT_EQ(dbx_init(), 0);
  db_object *item = zm_test::make_object({{DB_PROP_RES, share + "/Links/secret.jpg"},
                                          {DB_PROP_DC_TITLE, "secret"},
                                          {DB_PROP_UPNP_CLASS, g_strClassPhoto},
                                          {DB_PROP_MIME_TYPE, "image/jpeg"},
                                          {DB_PROP_SIZE, std::to_string(secret_bytes.size())},
                                          {DB_PROP_QH_LOCATION, "10"}});
  ASSERT_EQ(upnp_database_item_add_or_update((share + "/Links/secret.jpg").c_str(), item), 0);
  db_object_release(item);
  dbx_close();
  outcome = zm_test::run_in_netns([&]() -> std::string {
    zm_test::Checks checks;
    // The catalogue lies outside the data folder: it is named the home
    // drive too, or the start would set the database folder back there.
    pid_t pid = start_server({"-appdata", data2, "-dbdir", db2, "-rmhomedrive", db2, "-contentdir", "+P|" + share,
                              "-scantime", "0", "stdout", "-v", "1"},
                             out2);
    checks.expect(!wait_for_file(data2 + "/zavrelmedia-config.html", 20).empty(), __LINE__, "the server runs");
    std::string url;
    for (int i = 0; i < 200 && url.empty(); ++i) {
      for (const auto &listed : listed_pictures())
        if (listed.first == "secret") url = listed.second;
      if (url.empty()) usleep(100000);
    }
    checks.expect(!url.empty(), __LINE__, "the stored row is listed");
    std::string answer = fetch(url);
    checks.expect(answer.rfind("HTTP/1.1 404", 0) == 0 && answer.find(secret_bytes.substr(0, 64)) == std::string::npos,
                  __LINE__, "the target of the stored link: " + answer.substr(0, 40));
    kill(pid, SIGTERM);
    checks.expect(wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  }, 100);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out2).substr(0, 6000);
}

}  // namespace
