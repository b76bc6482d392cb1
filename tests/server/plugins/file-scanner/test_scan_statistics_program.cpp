// The media-statistics log of the running media server program, in a
// network namespace of its own: an interface carries 10.53.0.1 (the
// server's address) and 10.53.0.2 (a stranger on the network), beside
// loopback, where the device itself switches the log on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "mediaserver_test_support.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const char k_server_ip[] = "10.53.0.1";
const char k_other_ip[] = "10.53.0.2";
const int k_port = 9000;
// Fetches enough to fill two days' files with lines of about 650 bytes, so
// that one fills even when the test runs over midnight.
const int k_fetches = 3400;

// One request to the server at target from source (null: loopback).
zm_test::HttpResponse ask(const std::string &path, const char *target = nullptr, const char *source = nullptr) {
  zm_test::HttpClient client(k_port, 20000, source, target);
  const std::string host = target ? target : "127.0.0.1";
  return client.request("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// The names of the log's files in folder, sorted by date.
std::vector<std::string> log_files(const std::string &folder) {
  std::vector<std::string> found;
  for (upnp_find_handle *h = upnp_file_find_first_file(folder.c_str()); h; h = upnp_file_find_next_file(h)) {
    const std::string name = h->name;
    if (name.rfind("media-statistics-", 0) == 0 && name.size() == 31 && name.compare(27, 4, ".log") == 0)
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A stranger fetches one item 3,400 times with a long query whose start
// holds what would split a line (an encoded NEL, U+2028 and ';', which the
// server decodes and the log escapes again): the
// day's file fills to its byte bound and no further, every line in it is
// whole and of five fields, each field within its bound; the oldest of
// the log's files go so that the folder holds at most the files kept, and
// a file of the owner's in the folder stays.
TEST(StatisticsLogProgram, AStrangersFetchesStayWithinTheLogsBounds) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "3,400 fetches through the server take minutes under user-mode emulation";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    if (!zm_test::make_lan(&checks)) return checks.result();
    upnp_mem_init();
    const std::string data = dir.file("data"), out = dir.file("out.txt"), media = dir.file("media");
    const std::string stats = dir.file("stats") + "/";
    upnp_file_create_path(media.c_str());
    upnp_file_create_path(stats.c_str());
    // A short track, so that the many fetches cost little.
    if (!zm_test::make_media("/usr/bin/sox -n -r 8000 -c 1 -b 16 " + media + "/tone.wav synth 0.1 sine 440")) {
      checks.skip("sox could not make the track (scripts/deps.sh installs sox)");
      return checks.result();
    }
    // Ten more old files of the log than are kept, and the owner's notes.
    std::vector<std::string> old;
    for (int year = 1980; year < 1980 + SCAN_STATISTICS_FILES_KEPT + 10; ++year)
      old.push_back("media-statistics-" + std::to_string(year) + "-01-01.log");
    for (const std::string &f : old) zm_test::write_file(stats + f, "1980-01-01T00:00:00;;;generic client;/a;\n");
    zm_test::write_file(stats + "notes.txt", "the owner's\n");

    pid_t server = zm_test::start_server(
        {"-appdata", data, "stdout", "-v", "1", "-nossdp", "-contentdir", "+A|" + media}, out);
    bool serving = false;
    for (int i = 0; i < 600 && !serving; ++i) {
      serving = ask("/rpc/version").status == 200 && ask("/rpc/version", k_server_ip, k_other_ip).status != 0;
      if (!serving && waitpid(server, nullptr, WNOHANG) == server) break;
      if (!serving) usleep(50000);
    }
    if (!serving) {
      checks.expect(false, __LINE__, "the server did not start: " + zm_test::read_file(out).substr(0, 2000));
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
      return checks.result();
    }
    // The device itself switches the log on.
    checks.expect(ask("/rpc/set_option?mediastatisticsdir=" + stats).body == stats, __LINE__, "folder");
    checks.expect(ask("/rpc/set_option?mediastatisticsenabled=1").body == "1", __LINE__, "switch");

    // The track's address, once the scanner has catalogued it.
    std::string disk;
    for (int i = 0; i < 600 && disk.empty(); ++i) {
      const std::string body_text =
          "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
          "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0$1$7</ObjectID>"
          "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
          "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
      zm_test::HttpClient client(k_port, 20000);
      const std::string answer =
          client
              .request("POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                       "Content-Length: " + std::to_string(body_text.size()) + "\r\n\r\n" + body_text)
              .body;
      const size_t at = answer.find("/disk/");
      if (at != std::string::npos) disk = answer.substr(at, answer.find_first_of("&<\"", at) - at);
      if (disk.empty()) usleep(100000);
    }
    checks.expect(!disk.empty(), __LINE__, "the track is listed");

    // The server takes request paths of up to 1,023 bytes and decodes them.
    const std::string url = disk + "?x=%C2%85%E2%80%A8%3Bforged;" + std::string(900, 'q');
    int served = 0;
    std::string refused;
    for (int i = 0; i < k_fetches && !disk.empty(); ++i) {
      const zm_test::HttpResponse answer = ask(url, k_server_ip, k_other_ip);
      if (answer.status / 100 == 2) ++served;
      else refused = answer.head;
    }
    checks.expect(served == k_fetches, __LINE__, "fetches served: " + std::to_string(served) + ", refused: " + refused);

    // The scanner writes the lines; await the report of the first line
    // dropped, at most two minutes. Every later line is dropped too, so
    // what the folder holds then is final.
    bool filled = false;
    for (int i = 0; i < 1200 && !filled; ++i) {
      filled = zm_test::read_file(out).find("further lines of this day are dropped") != std::string::npos;
      if (!filled) usleep(100000);
    }
    checks.expect(filled, __LINE__, "no day's file reached its bound");
    const std::vector<std::string> files = log_files(stats);
    checks.expect(files.size() <= static_cast<size_t>(SCAN_STATISTICS_FILES_KEPT), __LINE__,
                  "files of the log: " + std::to_string(files.size()));
    for (size_t i = 0; i < 10; ++i)
      checks.expect(!zm_test::exists(stats + old[i]), __LINE__, "an old file stayed: " + old[i]);
    checks.expect(zm_test::read_file(stats + "notes.txt") == "the owner's\n", __LINE__, "the owner's file went");
    size_t lines = 0;
    bool full = false;
    for (const std::string &f : files) {
      const std::string text = zm_test::read_file(stats + f);
      checks.expect(static_cast<int64_t>(text.size()) <= SCAN_STATISTICS_FILE_BYTES, __LINE__,
                    f + " holds " + std::to_string(text.size()) + " bytes");
      if (text.compare(0, 4, "1980") == 0) continue;
      // The next line would pass the bound.
      full = full || static_cast<int64_t>(text.size() + text.find('\n') + 1) > SCAN_STATISTICS_FILE_BYTES;
      for (const char *end : {"\r", "\xc2\x85", "\xe2\x80\xa8"})
        checks.expect(text.find(end) == std::string::npos, __LINE__, "a raw line end in " + f);
      size_t at = 0;
      for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
        const std::string line = text.substr(at, end - at);
        // Five fields, each followed by ';'; the URL cut to its bound.
        const size_t fields = static_cast<size_t>(std::count(line.begin(), line.end(), ';'));
        const size_t ip = line.find(';') + 1, url_at = line.find(';', ip) + 1;
        const size_t url_length = line.find(';', url_at) - url_at;
        if (fields != 5 || line.back() != ';' || line.compare(ip, 10, "10.53.0.2;") != 0 ||
            url_length > static_cast<size_t>(SCAN_STATISTICS_FIELD_BYTES) ||
            line.find("?x=%C2%85%E2%80%A8%3Bforged%3Bqqq") == std::string::npos) {
          checks.expect(false, __LINE__, "line " + std::to_string(lines) + " of " + f + ": " + line.substr(0, 300));
          break;
        }
      }
      checks.expect(at == text.size(), __LINE__, "the last line of " + f + " is cut");
    }
    checks.expect(lines > 0 && lines < static_cast<size_t>(k_fetches), __LINE__, "lines written: " + std::to_string(lines));
    checks.expect(full, __LINE__, "no file of the day is full");

    kill(server, SIGTERM);
    checks.expect(zm_test::wait_status(server, 20) == 15, __LINE__, "stopped by SIGTERM");
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
