// End-to-end tests of the catalogue's integrity under stress: the media
// server is stopped while clients and the scanner work, killed in the middle
// of a scan, and shares its catalogue with the transcoding service while
// clients change it. Each run happens in a network namespace of its own with
// the media below the build tree.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "mediaserver_test_support.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::start_server;
using zm_test::wait_status;

constexpr int k_port = 9000;

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    if (zm_test::under_emulation())
      GTEST_SKIP() << "the server program is started by exec, which user-mode emulation cannot follow";
    if (!zm_test::executable("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
    seed_ = media_.file("seed.mp3");
    ASSERT_TRUE(zm_test::make_media("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=d=2 -b:a 64k " +
                                    zm_test::shell_quote(seed_)));
  }

  // Copies the seed under count new names below folder, from index first.
  void add_tracks(const std::string &folder, int first, int count) const {
    upnp_file_create_path(folder.c_str());
    std::string bytes = zm_test::read_file(seed_);
    for (int i = first; i < first + count; ++i) zm_test::write_file(folder + "/t" + std::to_string(i) + ".mp3", bytes);
  }

  zm_test::MediaDir media_;
  std::string seed_;
};

// ---- A small HTTP client for the load threads ----

int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct timeval limit = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

// Sends a request and reads its answer head and (with a length) body, at
// most pause_us between reads of 4 KiB, so a stream is read slowly. The
// answer, or "" when the connection failed.
std::string round_trip(int s, const std::string &request, int pause_us = 0) {
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buffer[4096];
  size_t body_at = std::string::npos, length = 0;
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    answer.append(buffer, static_cast<size_t>(n));
    if (body_at == std::string::npos) {
      size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = answer.substr(0, body_at);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      size_t at = head.find("content-length:");
      length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    }
    if (answer.size() >= body_at + length) return answer;
    if (pause_us) usleep(static_cast<useconds_t>(pause_us));
  }
  return "";
}

std::string browse_request(const std::string &object_id) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
      object_id +
      "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>20</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  return "POST /ContentDirectory/Control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The path of the first resource in a Browse answer ("" when none).
std::string first_resource(const std::string &answer) {
  const std::string prefix = "http://127.0.0.1:" + std::to_string(k_port);
  size_t at = answer.find(prefix);
  if (at == std::string::npos) return "";
  size_t end = answer.find("&lt;", at);
  return end == std::string::npos ? "" : answer.substr(at + prefix.size(), end - at - prefix.size());
}

// One load thread: browses, streams a track slowly or subscribes, on one
// keep-alive connection that it opens again whenever it fails, until told
// to stop (every loop bounded).
void client_loop(int kind, int callback_port, const std::atomic<bool> *stop) {
  std::string stream;
  for (int round = 0; round < 100000 && !stop->load(); ++round) {
    int s = connect_loopback(k_port);
    if (s < 0) {
      usleep(20000);
      continue;
    }
    for (int i = 0; i < 1000 && !stop->load(); ++i) {
      std::string answer;
      if (kind == 0 || stream.empty()) {
        answer = round_trip(s, browse_request(i % 2 ? "0$1$7" : "0"));
        if (stream.empty()) stream = first_resource(answer);
      } else if (kind == 1) {
        answer = round_trip(s, "GET " + stream + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000);
      } else {
        answer = round_trip(s, "SUBSCRIBE /ContentDirectory/Event HTTP/1.1\r\nHost: 127.0.0.1\r\nCALLBACK: "
                             "<http://127.0.0.1:" + std::to_string(callback_port) +
                                 "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
      }
      if (answer.empty()) break;
    }
    close(s);
  }
}

// Takes the event notifications of the subscribers and answers them.
void callback_loop(int listener, const std::atomic<bool> *stop) {
  for (int i = 0; i < 1000000 && !stop->load(); ++i) {
    struct pollfd entry = {listener, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) continue;
    struct timeval limit = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    recv(s, buffer, sizeof buffer, 0);
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    send(s, ok, sizeof ok - 1, MSG_NOSIGNAL);
    close(s);
  }
}

int listen_loopback(int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return s;
}

// True once the server answers HTTP (bounded).
bool wait_until_serving(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::string answer = zm_test::http_exchange(
        k_port, "GET /DeviceDescription.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) == 0) return true;
    usleep(50000);
  }
  return false;
}

// What a sanitizer or the stop path writes when something went wrong.
std::string fault_in(const std::string &output) {
  for (const char *mark : {"AddressSanitizer", "runtime error:", "LeakSanitizer", "still running after"}) {
    size_t at = output.find(mark);
    if (at != std::string::npos) return output.substr(at > 200 ? at - 200 : 0, 1500);
  }
  return "";
}

// The server is stopped 50 times by a signal while eight clients browse,
// stream and subscribe and the scanner walks a folder that grows at every
// start: each stop ends with the signal's number as status, within the
// bound, and without a sanitizer report (no thread uses what the stop
// freed).
TEST_F(IntegrityTest, StopsWhileClientsAndTheScannerWork) {
  constexpr int k_stops = 50;
  constexpr int k_clients = 8;
  std::string library = media_.file("library"), data = media_.file("data");
  add_tracks(library, 0, 40);
  // A long track that the streaming clients read slowly: its connection
  // threads are in the middle of sending when the stop comes.
  ASSERT_TRUE(zm_test::make_media("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=d=300 -b:a 320k " +
                                  zm_test::shell_quote(library + "/a-long.mp3")));
  std::vector<std::string> outputs;
  for (int i = 0; i < k_stops; ++i) outputs.push_back(media_.file("out" + std::to_string(i) + ".txt"));
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        std::mt19937 random(47);
        int callback_port = 0;
        int listener = listen_loopback(&callback_port);
        if (listener < 0) return "no callback listener";
        for (int i = 0; i < k_stops; ++i) {
          add_tracks(library + "/more", i * 4, 4);
          pid_t pid = start_server({"-appdata", data, "-contentdir", "+A|" + library, "-httpport",
                                    std::to_string(k_port), "-nossdp", "-v", "0", "-logfile", "stdout"},
                                   outputs[i]);
          if (!wait_until_serving(pid, 60)) {
            checks.expect(false, __LINE__, "stop " + std::to_string(i) + ": the server did not serve");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
          }
          std::atomic<bool> stop{false};
          std::vector<std::thread> clients;
          for (int c = 0; c < k_clients; ++c) clients.emplace_back(client_loop, c % 3, callback_port, &stop);
          std::thread callbacks(callback_loop, listener, &stop);
          // The stop comes at a random point of the work.
          usleep(static_cast<useconds_t>(50000 + random() % 300000));
          int sig = i % 2 ? SIGINT : SIGTERM;
          kill(pid, sig);
          int status = wait_status(pid, 90);
          stop.store(true);
          for (std::thread &t : clients) t.join();
          callbacks.join();
          checks.expect(status == sig, __LINE__,
                        "stop " + std::to_string(i) + ": exit status " + std::to_string(status));
          std::string fault = fault_in(zm_test::read_file(outputs[i]));
          checks.expect(fault.empty(), __LINE__, "stop " + std::to_string(i) + ": " + fault);
          if (status != sig || !fault.empty()) break;
        }
        close(listener);
        return checks.result();
      },
      900);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// TotalMatches of a BrowseDirectChildren of object_id; -1 when the server
// did not answer.
int total_matches(const std::string &object_id) {
  int s = connect_loopback(k_port);
  if (s < 0) return -1;
  std::string answer = round_trip(s, browse_request(object_id));
  close(s);
  size_t at = answer.find("<TotalMatches>");
  return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 14);
}

// The result of PRAGMA integrity_check on a catalogue file.
std::string integrity_of(const std::string &db) {
  std::vector<std::string> rows = zm_test::catalogue_column(db, "PRAGMA integrity_check;");
  std::string text;
  for (const std::string &row : rows) text += row;
  return text;
}

// A scan of 1,000 files is cut by kill -9 at random points, three times;
// the next start still finds a whole catalogue, lists every file once
// within a minute and has lost none of the files listed before a kill.
TEST_F(IntegrityTest, AScanKilledAtRandomPointsLosesNothing) {
  constexpr int k_files = 1000;
  constexpr int k_kills = 3;
  std::string library = media_.file("library"), data = media_.file("data");
  for (int folder = 0; folder < 10; ++folder) add_tracks(library + "/f" + std::to_string(folder), folder * 100, 100);
  std::string db = data + "/db/zavrel.db";
  std::vector<std::string> args = {"-appdata", data, "-dbdir", data + "/db", "-contentdir", "+A|" + library,
                                   "-httpport", std::to_string(k_port), "-nossdp", "-v", "0", "-logfile", "stdout"};
  std::string out = media_.file("out.txt");
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        std::mt19937 random(4747);
        std::vector<std::string> listed;
        for (int kill_round = 0; kill_round < k_kills; ++kill_round) {
          pid_t pid = start_server(args, out);
          // Somewhere in the scan: after a random share of the files is in.
          // A scan that ended before the last kill has nothing left to
          // store: then this start is killed once it holds every file.
          size_t wanted = std::min<size_t>(listed.size() + 1 + random() % 200, k_files);
          zm_test::wait_until([&] { return zm_test::stored_files(db).size() >= wanted; }, 60);
          usleep(static_cast<useconds_t>(random() % 200000));
          listed = zm_test::stored_files(db);
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
          checks.expect(integrity_of(db) == "ok", __LINE__, "after kill " + std::to_string(kill_round) + ": " +
                                                                integrity_of(db));
        }
        pid_t pid = start_server(args, out);
        bool all = zm_test::wait_until([&] { return total_matches("0$1$7") == k_files; }, 60);
        checks.expect(all, __LINE__, "listed after the restart: " + std::to_string(total_matches("0$1$7")));
        std::vector<std::string> stored = zm_test::stored_files(db);
        checks.expect(stored.size() == static_cast<size_t>(k_files), __LINE__,
                      "stored rows: " + std::to_string(stored.size()));
        for (const std::string &path : listed)
          if (!std::binary_search(stored.begin(), stored.end(), path))
            checks.expect(false, __LINE__, "lost after a kill: " + path);
        kill(pid, SIGTERM);
        checks.expect(wait_status(pid, 90) == SIGTERM, __LINE__, "the last stop");
        checks.expect(integrity_of(db) == "ok", __LINE__, "at the end: " + integrity_of(db));
        checks.expect(fault_in(zm_test::read_file(out)).empty(), __LINE__, fault_in(zm_test::read_file(out)));
        return checks.result();
      },
      280);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// The media server scans 2,000 files into a catalogue that the transcoding
// service shares: the service converts the scanned tracks and stores its
// results while a client creates items and changes their titles in a loop.
// Afterwards every scanned file, every result the service reported and
// every change the server acknowledged is in the catalogue, and neither
// program logged a write as failed or dropped.
TEST_F(IntegrityTest, TheServerAndTheServiceShareTheCatalogue) {
  constexpr int k_files = 2000;
  if (!zm_test::executable("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
  const std::string varnel = std::string(ZM_BINARY_DIR) + "/varnel/varnel";
  if (!zm_test::executable(varnel)) GTEST_SKIP() << varnel << " is not built";
  std::string library = media_.file("library"), db = media_.file("db"), home = media_.file("home");
  for (int folder = 0; folder < 20; ++folder) add_tracks(library + "/f" + std::to_string(folder), folder * 100, 100);
  upnp_file_create_path(db.c_str());
  upnp_file_create_path(media_.file("upload").c_str());
  media_.put("home/resources/transcoding.db", "# background-transcoding-group:music=SMALL\nSMALL,aac,audio/aac,AAC_ADTS\n");
  media_.put("home/cgi-bin/conv", "#!/bin/sh\nhead -c 3000 /dev/zero > \"$2\"\n");
  chmod(media_.file("home/cgi-bin/conv").c_str(), 0755);
  media_.put("home/cgi-bin/conv.desc", "exec: conv \"$infile\" \"$outfile\"\nfrom=audio/mpeg\nto=audio/aac\n");
  std::string server_out = media_.file("server.txt"), service_out = media_.file("service.txt");
  std::string client_out = media_.file("client.txt");
  std::string catalogue = db + "/zavrel.db";
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        pid_t server = start_server({"-appdata", media_.file("server-data"), "-dbdir", db, "-rmhomedrive", db, "-contentdir",
                                     "+A|" + library, "-uploadmusicdir", media_.file("upload"), "-httpport",
                                     std::to_string(k_port), "-varnel", "music=1", "-varnelrpcport", "9020",
                                     "-nossdp", "-v", "5", "-logfile", "stdout"},
                                    server_out);
        checks.expect(wait_until_serving(server, 60), __LINE__, "the server serves");
        // The service opens the catalogue that the server has set up (a
        // database folder the server does not know is cleared at its start).
        pid_t service = zm_test::start_program(
            varnel,
            {"-appdata", media_.file("service-data"), "-dbdir", db, "-varneldir", media_.file("out"), "-varnel",
             "music=1", "-varnelrpcport", "9020", "-homedir", home, "stdout", "-v", "1"},
            service_out);
        // The client works while the scan and the conversions run.
        std::string client = zm_test::command_output(
            {"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_write_loop.py", std::to_string(k_port), "20"},
            1 << 22, 120);
        zm_test::write_file(client_out, client);
        checks.expect(client.size() > 3 && client.substr(client.size() - 3) == "OK\n", __LINE__,
                      "client: " + client.substr(0, 500));
        auto scanned = [&] {
          return zm_test::catalogue_column(catalogue, "SELECT COUNT(*) FROM Item WHERE filename LIKE '" + library +
                                                          "/%';");
        };
        bool all = zm_test::wait_until([&] { return scanned() == std::vector<std::string>{std::to_string(k_files)}; },
                                       120);
        checks.expect(all, __LINE__, "scanned rows: " + (scanned().empty() ? "none" : scanned()[0]));
        // On a fast machine the client and the scan may be done before the
        // service has finished its first job; it is asked to quit only
        // once it has reported a result.
        const std::string mark = "upnp_database_item_res_add_or_update(";
        zm_test::wait_for_text(service_out, mark, 120);
        std::string quit = zm_test::http_exchange(9020, "GET /rpc/quit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        checks.expect(wait_status(service, 60) == 0, __LINE__, "the service ends with status 0: " + quit);
        kill(server, SIGTERM);
        checks.expect(wait_status(server, 90) == SIGTERM, __LINE__, "the server ends with the signal's number");

        // Every result the service reported is stored. A job that ends
        // while the service quits may report after the log is closed: that
        // line names the unformatted text, not a path.
        std::string service_log = zm_test::read_file(service_out);
        std::vector<std::string> results;
        for (size_t at = service_log.find(mark); at != std::string::npos; at = service_log.find(mark, at + 1)) {
          size_t comma = service_log.find(',', at), close = service_log.find(')', at);
          if (comma == std::string::npos || close == std::string::npos) continue;
          std::string path = service_log.substr(comma + 1, close - comma - 1);
          if (path != "%s") results.push_back(path);
        }
        checks.expect(!results.empty(), __LINE__, "the service converted nothing: " +
                          service_log.substr(service_log.size() > 3000 ? service_log.size() - 3000 : 0));
        std::vector<std::string> stored_results =
            zm_test::catalogue_column(catalogue, "SELECT extrafilename FROM ResElem ORDER BY extrafilename;");
        for (const std::string &path : results)
          if (!std::binary_search(stored_results.begin(), stored_results.end(), path))
            checks.expect(false, __LINE__, "result not stored: " + path);
        // Every acknowledged change of the client is stored. The client
        // sends no content for its items, so an item whose content has not
        // come some 31 s after its creation is destroyed again, as a
        // created object whose upload never arrives is; how many reach
        // that age before the server ends depends on the machine's speed.
        // Such an item may be missing only when the server says it
        // destroyed it so (a line of the system log section, which -v 5
        // writes beside the database section).
        std::string server_log = zm_test::read_file(server_out);
        std::set<std::string> destroyed;
        const std::string destroy_mark = "perform auto-destroy of failed upload: RecordID=";
        for (size_t at = server_log.find(destroy_mark); at != std::string::npos;
             at = server_log.find(destroy_mark, at + 1)) {
          const size_t from = at + destroy_mark.size();
          destroyed.insert(server_log.substr(from, server_log.find(' ', from) - from));
        }
        size_t acknowledged = 0;
        std::istringstream lines(client);
        for (std::string line; std::getline(lines, line);) {
          size_t blank = line.find(' '), item = line.rfind('I', blank);
          if (blank == std::string::npos || item == std::string::npos) continue;
          ++acknowledged;
          std::string record = line.substr(item + 1, blank - item - 1), title = line.substr(blank + 1);
          std::vector<std::string> stored =
              zm_test::catalogue_column(catalogue, "SELECT title FROM Item WHERE item_id = " + record + ";");
          const bool gone = destroyed.count(record) > 0;
          checks.expect(stored == std::vector<std::string>{title} || (stored.empty() && gone), __LINE__,
                        "object " + line.substr(0, blank) + ": acknowledged " + title + ", stored " +
                            (stored.empty() ? "nothing" : stored[0]) +
                            (gone ? " (destroyed for want of content)" : ""));
        }
        checks.expect(acknowledged > 0, __LINE__, "no change was acknowledged");
        for (const char *dropped : {"dbx_queue_flush failed for item", "end transaction failed",
                                    "begin transaction failed"})
          checks.expect(server_log.find(dropped) == std::string::npos, __LINE__, std::string("server: ") + dropped);
        for (const char *failed : {"returns error", "failed, rc="})
          checks.expect(service_log.find(failed) == std::string::npos, __LINE__, std::string("service: ") + failed);
        checks.expect(fault_in(server_log).empty(), __LINE__, fault_in(server_log));
        checks.expect(fault_in(service_log).empty(), __LINE__, fault_in(service_log));
        return checks.result();
      },
      280);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
