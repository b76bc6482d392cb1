// The management surface of the media server program as a network sees it:
// the server runs under its launcher in a network namespace of its own
// (10.56.0.1), and a second namespace joined to it by a veth pair is
// another host of the same network (10.56.0.2). config_check.py runs in
// that second namespace: a stranger's requests by hand, a page of another
// site that the owner opens in headless Chromium, and the owner's
// configuration page without and with credentials, ending with the owner's
// stop. The test itself is the device's management software on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_support.h"
#include "mediaserver_test_support.h"
#include "zm_test_launcher.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const int k_port = 9000;
const char k_box_ip[] = "10.56.0.1";
const char k_lan_ip[] = "10.56.0.2";
const char k_client_mac[] = "00:11:22:33:44:56";

zm_test::HttpResponse ask(const std::string &path) {
  zm_test::HttpClient client(k_port, 20000);
  return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(ConfigPageProgram, StrangerDriveByPagesAndTheOwnersPageUnderTheLauncher) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "no browser under emulation";
  if (!zm_test::run_command({"/usr/bin/python3", "-c", "import selenium"}, 30) ||
      !zm_test::have_program("chromedriver") || !zm_test::have_program("nsenter"))
    GTEST_SKIP() << "python3-selenium, chromium-driver or nsenter is missing (scripts/deps.sh installs them)";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    // The launcher leaves the process that started it at once; as subreaper
    // this process stays its parent and can wait for it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      checks.skip("no child subreaper here");
      return checks.result();
    }
    zm_test::SecondNamespace lan("zmc0", std::string(k_box_ip) + "/24", "zmc1", std::string(k_lan_ip) + "/24");
    if (!lan.ok()) {
      checks.skip("no second network namespace with a veth pair here");
      return checks.result();
    }
    const std::string bin = dir.file("bin"), data = dir.file("data"), db = dir.file("db");
    const std::string outside = dir.file("outside"), hostile = dir.file("shares");
    for (const std::string &d : {db, outside, hostile}) mkdir(d.c_str(), 0755);
    mkdir((hostile + "/\"><img src=x onerror=alert(1)>").c_str(), 0755);
    zm_test::write_file(outside + "/keep.txt", "keep");
    const std::string out = dir.file("out.txt"), pid_file = dir.file("launcher.pid");
    std::string failure = "the program folder cannot be made";
    const pid_t launcher =
        zm_test::make_program_folder(bin)
            ? zm_test::start_launcher({bin + "/zavrelmedia", "-appdata", data, "-dbdir", db, "-rmhomedrive", db,
                                       "stdout", "-v", "1", "-nossdp"},
                                      out, pid_file, 1, &failure)
            : -1;
    const bool up = launcher > 0 && zm_test::wait_until([] { return ask("/rpc/version").status == 200; }, 60);
    checks.expect(up, __LINE__,
                  "the server did not start under the launcher: " + (launcher > 0 ? "" : failure + "\n") +
                      zm_test::read_file(out).substr(0, 3000));
    if (up) {
      // The management software on loopback: a client for the page to show.
      std::string added = ask(std::string("/rpc/client_add?mac=") + k_client_mac + "?id=1?enabled=1").body;
      checks.expect(added.find(k_client_mac) != std::string::npos, __LINE__, "client_add: " + added);
      const std::string config = dir.file("check.json");
      using zm_test::json_string;
      zm_test::write_file(config, "{\"port\": " + std::to_string(k_port) + ", \"box_ip\": " + json_string(k_box_ip) +
                                      ", \"lan_ip\": " + json_string(k_lan_ip) + ", \"out\": " + json_string(out) +
                                      ", \"data\": " + json_string(data) + ", \"outside\": " + json_string(outside) +
                                      ", \"hostile_parent\": " + json_string(hostile) +
                                      ", \"client_mac\": " + json_string(k_client_mac) +
                                      ", \"device_netns\": " +
                                      json_string("/proc/" + std::to_string(getpid()) + "/ns/net") + "}");
      std::string report = zm_test::command_output(
          lan.there({"/usr/bin/python3", std::string(ZM_SOURCE_TESTS_DIR) + "/web/config_check.py", config}),
          1 << 20, 240);
      checks.expect(report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0, __LINE__,
                    "network walk:\n" + report);
    }
    // The owner's stop from the page ended the server with 41, and the
    // launcher with it; whatever still runs was started here and goes.
    const bool launcher_ended =
        launcher > 0 && zm_test::wait_until([&] { return waitpid(launcher, nullptr, WNOHANG) == launcher; }, 30);
    checks.expect(launcher_ended, __LINE__, "the launcher still runs after the owner's stop");
    if (launcher > 0 && !launcher_ended) {
      kill(launcher, SIGTERM);
      if (zm_test::wait_status(launcher, 20) == -1) kill(launcher, SIGKILL);
    }
    for (pid_t child; (child = waitpid(-1, nullptr, WNOHANG)) > 0;) {
    }
    std::string log = zm_test::read_file(out);
    checks.expect(log.find("ERROR: AddressSanitizer") == std::string::npos &&
                      log.find("runtime error:") == std::string::npos,
                  __LINE__, "sanitizer report: " + log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 290);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
