// The console program as shipped: started with a scratch data directory in
// a network namespace of the test's own (its servers listen on fixed ports
// there), asked over HTTP, stopped by a signal, its ini file and its log on
// standard output read back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// The whole answer to "GET path" on 127.0.0.1:port, or "" when nothing
// answers within a few seconds.
std::string http_get(int port, const std::string &path) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  timeval limit = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(s);
  return answer;
}

struct ConsoleRun {
  std::string failures;
  std::string log;
  std::string ini;
  std::string answer;
  std::string description;  // the published renderer's device description
};

// Starts the console with args in its own namespace, asks port for an
// unknown URL, stops it with SIGTERM and reads back what it left.
ConsoleRun run_console(const std::vector<std::string> &extra_args, int port) {
  ConsoleRun run;
  zm_test::ScratchDir dir;
  const std::string data = dir.file("data");
  const std::string out = dir.file("stdout.txt");
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns([&] {
    zm_test::Checks checks;
    std::vector<std::string> args = {"-appdata", data, "-v", "1", "-logfile", "stdout"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_t pid = zm_test::start_program(ZM_LCX_CONSOLE, args, out);
    checks.expect(pid > 0, __LINE__, "started");
    if (pid <= 0) return checks.result();
    bool started = zm_test::wait_for_text(out, "lcx_console started", 60);
    checks.expect(started, __LINE__, "it says it started");
    std::string answer;
    std::string description;
    if (started) {
      zm_test::wait_until([&] { return !(answer = http_get(port, "/no/such/page")).empty(); }, 30);
      description = http_get(port, "/KVRDeviceDescription.xml");
    }
    kill(pid, SIGTERM);
    int status = zm_test::wait_status(pid, 60);
    checks.expect(status == 0, __LINE__, "exit status " + std::to_string(status));
    zm_test::write_file(dir.file("answer.txt"), answer);
    zm_test::write_file(dir.file("description.txt"), description);
    return checks.result();
  }, 180);
  if (outcome.skipped) {
    run.failures = "SKIP: " + outcome.message;
    return run;
  }
  run.failures = outcome.message;
  run.log = zm_test::read_file(out);
  run.ini = zm_test::read_file(data + "/zavrelmedia-dmr.ini");
  run.answer = zm_test::read_file(dir.file("answer.txt"));
  run.description = zm_test::read_file(dir.file("description.txt"));
  return run;
}

const char k_not_found_page[] =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1>The requested URL was not found on "
    "this server.</BODY></HTML>";

TEST(LcxConsole, WritesTheControllerIniAndServes404UntilSignalled) {
  ConsoleRun run = run_console({"-httpport", "9123"}, 9123);
  if (run.failures.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << run.failures;
  ASSERT_EQ(run.failures, "") << run.log;

  EXPECT_EQ(run.answer.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << run.answer;
  EXPECT_NE(run.answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << run.answer;
  ASSERT_GE(run.answer.size(), sizeof k_not_found_page - 1);
  EXPECT_EQ(run.answer.substr(run.answer.size() - (sizeof k_not_found_page - 1)), k_not_found_page);
  // The local renderer is published on the same server.
  EXPECT_EQ(run.description.compare(0, 15, "HTTP/1.1 200 OK"), 0) << run.description;
  EXPECT_NE(run.description.find("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"),
            std::string::npos)
      << run.description;

  const std::string header =
      "#! ZavrelMedia ini file / charset UTF-8\n"
      "#! Change settings by commandline or by editing this file\n";
  EXPECT_EQ(run.ini.substr(0, header.size()), header);
  EXPECT_NE(run.ini.find("\n[main]\n"), std::string::npos);
  EXPECT_NE(run.ini.find("\n# Port of the http server\nhttpport=9123\n\n"), std::string::npos) << run.ini;
  EXPECT_NE(run.ini.find("\nv=1\n"), std::string::npos);
  // The controller's settings, and the published renderer's beside them.
  for (const char *line : {"\nenable_reget=0\n", "\nmap_seekpct=auto\n", "\nrevalidate_time=15\n", "\nmaxvolume=100\n"})
    EXPECT_NE(run.ini.find(line), std::string::npos) << line << run.ini;
  for (const char *absent : {"version=", "ininame=", "appdata"})
    EXPECT_EQ(run.ini.find(absent), std::string::npos) << absent;

  const std::regex leveled(
      R"(\d\d:\d\d:\d\d:\d\d\d  \[Info\] - LOG_SYSTEM: lcx_console started, settings in .*zavrelmedia-dmr\.ini)");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(run.log, found, leveled)) << run.log;
  EXPECT_NE(run.log.find("[Info] - LOG_SYSTEM: LCX: Terminating upon signal or explicit request"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("lcx_console stopped, peak memory "), std::string::npos) << run.log;
}

// Without -httpport the library's default port serves.
TEST(LcxConsole, ServesOnTheDefaultPortWithoutOption) {
  ConsoleRun run = run_console({}, 9085);
  if (run.failures.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << run.failures;
  ASSERT_EQ(run.failures, "") << run.log;
  EXPECT_EQ(run.answer.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << run.answer;
}

// A line-protocol client on the console's port: the frames it read, in
// order.
struct LineClient {
  int fd = -1;
  std::string buffer;
  ~LineClient() {
    if (fd >= 0) close(fd);
  }
  bool connect_within(int seconds) {
    return zm_test::wait_until(
        [&] {
          fd = zm_test::connect_loopback(44044);
          if (fd < 0) return false;
          timeval limit = {1, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          return true;
        },
        seconds);
  }
  bool send_text(const std::string &text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next whole frame, or "" when none came within seconds.
  std::string next_frame(int seconds) {
    for (int i = 0; i < seconds + 1; ++i) {
      const size_t stop = buffer.find("$$$");
      if (stop != std::string::npos) {
        std::string frame = buffer.substr(0, stop + 3);
        buffer.erase(0, stop + 3);
        return frame;
      }
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      if (n == 0) return "";
      if (n > 0) --i;
    }
    return "";
  }
  // The next frame that answers the client: frames the console sends on
  // its own (owner "main") are passed over.
  std::string next_answer(int seconds) {
    for (int i = 0; i < 64; ++i) {
      std::string frame = next_frame(seconds);
      if (frame.compare(0, 8, "^^^main ") != 0) return frame;
    }
    return "";
  }
};

// The line protocol without any device on the network: the first frame,
// two requests in one write, a request cut over two writes, an overlong
// frame, a reconnect, and the stop with a client that only waits.
TEST(LcxConsole, ServesTheLineProtocolOnLoopback) {
  zm_test::ScratchDir dir;
  const std::string data = dir.file("data");
  const std::string out = dir.file("stdout.txt");
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns([&] {
    zm_test::Checks checks;
    pid_t pid = zm_test::start_program(ZM_LCX_CONSOLE, {"-appdata", data, "-logfile", "stdout"}, out);
    checks.expect(pid > 0, __LINE__, "started");
    if (pid <= 0) return checks.result();
    {
      LineClient client;
      checks.expect(client.connect_within(60), __LINE__, "connected");
      checks.expect(client.next_frame(30) == "^^^main list server 0$$$", __LINE__, "server list");
      client.send_text("^^^ui playlist delete 0$$$^^^ui foo bar 0$$$");
      checks.expect(client.next_frame(30) == "^^^ui result none 3 playlist|delete|ok$$$", __LINE__, "first of two");
      checks.expect(client.next_frame(30) == "^^^ui result none 3 foo|bar|false$$$", __LINE__, "second of two");
      client.send_text("^^^ui playlist cur");
      client.send_text("rent 0$$$");
      checks.expect(client.next_frame(30) == "^^^ui result none 3 playlist|current|ok$$$", __LINE__, "cut frame");
      client.send_text("^^^ui playlist append 1 " + std::string(10240, '1'));
      checks.expect(client.next_frame(30) == "^^^ui result none 3 playlist|append|false$$$", __LINE__, "overlong");
      client.send_text("$$$^^^ui volume set 1 abc$$$");
      checks.expect(client.next_frame(30) == "^^^ui result none 3 volume|set|ok$$$", __LINE__, "volume abc");
      // An option its command does not have gets no answer: the next
      // answer is that of the request behind it.
      client.send_text("^^^ui play fast 0$$$^^^ui volume loud 0$$$^^^ui playlist nextitem 0$$$");
      checks.expect(client.next_answer(30) == "^^^ui result none 3 playlist|nextitem|ok$$$", __LINE__, "silent");
      // Without a selection the renderer context stands on the first
      // listed renderer, here the console's own with an empty queue: play
      // has nothing to play and next nothing to skip to, and both succeed.
      std::string renderers;
      zm_test::wait_until(
          [&] {
            client.send_text("^^^ui list renderer 0$$$");
            renderers = client.next_answer(30);
            return renderers.find("!!!(me)@@@") != std::string::npos;
          },
          60);
      checks.expect(renderers.find("!!!(me)@@@") != std::string::npos, __LINE__, "own renderer: " + renderers);
      client.send_text("^^^ui play normal 0$$$");
      checks.expect(client.next_answer(30) == "^^^ui result none 3 play|normal|ok$$$", __LINE__, "empty queue");
      client.send_text("^^^ui play next 0$$$");
      checks.expect(client.next_answer(30) == "^^^ui result none 3 play|next|ok$$$", __LINE__, "no next item");
      client.send_text("^^^ui play previous 0$$$");
      checks.expect(client.next_answer(30) == "^^^ui result none 3 play|previous|false$$$", __LINE__,
                    "no first item");
    }
    LineClient again;
    checks.expect(again.connect_within(60), __LINE__, "reconnected");
    checks.expect(again.next_frame(30) == "^^^main list server 0$$$", __LINE__, "server list again");
    kill(pid, SIGTERM);
    checks.expect(zm_test::wait_for_text(out, "Waiting for shutdown to complete ...", 30), __LINE__, "shutdown wait");
    checks.expect(zm_test::wait_status(pid, 5) == 0, __LINE__, "ended within 5 s of the wait");
    return checks.result();
  }, 180);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(out);
}

TEST(LcxConsole, UsageEndsWithStatusOne) {
  for (const char *ask : {"?", "help"}) {
    zm_test::ScratchDir dir;
    std::vector<std::string> command = zm_test::program_command(ZM_LCX_CONSOLE);
    command.push_back(ask);
    std::string out = zm_test::command_output(command, 4096, 60);
    EXPECT_NE(out.find("\nusage: "), std::string::npos) << out;
    EXPECT_NE(out.find("       all params from the .ini file can be used as an option, preceded by a -\n"),
              std::string::npos);
    EXPECT_NE(out.find("       -ininame filename of ini file\n"), std::string::npos);
    const std::string log = dir.file("out.txt");
    pid_t pid = zm_test::start_program(ZM_LCX_CONSOLE, {ask}, log);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(zm_test::wait_status(pid, 60), 1) << ask;
  }
}

}  // namespace
