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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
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

}  // namespace
