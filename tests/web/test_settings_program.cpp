// Settings values against the media server program, run in a network
// namespace of its own: an interface carries 10.53.0.1 (the server's
// address) and 10.53.0.2 (a stranger on the network), beside loopback (the
// device itself). A value that a setting cannot take is refused from every
// entry and changes nothing, so that no one can stop the server from
// starting, shut browsers out or lift a limit with junk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "mediaserver_test_support.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {
// The test programs compile their files as one unit: the names of this
// file stay apart from those of the other program tests.
namespace settings_program {

const char k_server_ip[] = "10.53.0.1";
const char k_other_ip[] = "10.53.0.2";
// The server's default first port: the settings never name another.
const int k_port = 9000;

// One request to the server at target from source (null: loopback).
zm_test::HttpResponse ask(const std::string &path, const char *source = nullptr) {
  zm_test::HttpClient client(k_port, 20000, source, source ? k_server_ip : nullptr);
  return client.request("GET " + path + " HTTP/1.1\r\nHost: " + (source ? k_server_ip : "127.0.0.1") + "\r\n\r\n");
}

// A POST of a settings body to set_all from source (null: loopback).
zm_test::HttpResponse set_all(const std::string &settings, const char *source = nullptr) {
  zm_test::HttpClient client(k_port, 20000, source, source ? k_server_ip : nullptr);
  return client.request(std::string("POST /rpc/set_all HTTP/1.1\r\nHost: ") + (source ? k_server_ip : "127.0.0.1") +
                        "\r\nContent-Length: " + std::to_string(settings.size()) + "\r\n\r\n" + settings);
}

std::string option(const std::string &name) { return ask("/rpc/get_option?" + name).body; }

// Starts the server with out as its output and waits until it answers on
// loopback and on the server's address (set up after loopback); false, with
// the server ended and its output in checks, when it does not come up.
bool start_serving(const std::vector<std::string> &args, const std::string &out, pid_t *server,
                   zm_test::Checks *checks, int line) {
  *server = zm_test::start_server(args, out);
  for (int i = 0; i < 600; ++i) {
    if (ask("/rpc/version").status == 200 && ask("/rpc/version", k_other_ip).status != 0) return true;
    if (waitpid(*server, nullptr, WNOHANG) == *server) break;
    usleep(50000);
  }
  checks->expect(false, line, "the server did not serve on port 9000: " + zm_test::read_file(out).substr(0, 3000));
  kill(*server, SIGKILL);
  waitpid(*server, nullptr, 0);
  return false;
}

// Waits up to 30 s for the server to end; its exit status, -1 when it was
// killed or had to be.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Asks the server to stop from the device and waits for it to end.
void stop(pid_t server, zm_test::Checks *checks, int line) {
  ask("/rpc/stop");
  const int code = wait_exit(server);
  checks->expect(code == 41, line, "stop status " + std::to_string(code));
}

// The value of a setting in a settings file's text; "(absent)" without
// its line.
std::string ini_value(const std::string &ini, const std::string &name) {
  size_t at = ini.find("\n" + name + "=");
  if (at == std::string::npos) return "(absent)";
  at += name.size() + 2;
  return ini.substr(at, ini.find('\n', at) - at);
}

// The number of times part occurs in text.
size_t lines_with(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Announces a picture upload of size bytes from the device and sends it;
// the answer. A server that refuses the announced size answers before the
// body, and may close while it is still being sent.
zm_test::HttpResponse upload(size_t size) {
  const std::string boundary = "----zmSettingsBoundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"datafile\"; filename=\"big.jpg\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           std::string(size, '\0') + "\r\n--" + boundary + "--\r\n";
  zm_test::HttpClient client(k_port, 20000);
  client.send_text("POST /webbrowse/webbrowse/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                   "multipart/form-data; boundary=" +
                   boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  client.send_text(body);
  return client.read_response();
}

TEST(SettingsProgram, RefusedValuesChangeNothingAndTheServerAlwaysStarts) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  // The upload folder lives where the scanner walks, whatever the build folder.
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    if (!zm_test::make_lan(&checks)) return checks.result();
    upnp_mem_init();
    zm_test::LoopbackListener varnel(zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    const std::string data = dir.file("data"), ini_path = data + "/zavrelmedia-server.ini";
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp",
                                           "-uploadpicturedir", data + "/pictures",
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = 0;
    if (!start_serving(args, dir.file("out1.txt"), &server, &checks, __LINE__)) return checks.result();

    // A stranger's set_all names every value that did not take; the rest
    // of the body is taken, the refused settings keep their values.
    zm_test::HttpResponse all =
        set_all("httpport=70000\nenableweb=3\nuploadmaxsize=xyz\nwebnodes=MP\n", k_other_ip);
    checks.expect(all.body == "<html><body>refused: httpport, enableweb, uploadmaxsize</body></html>\r\n", __LINE__,
                  "set_all from the stranger: " + all.body);
    checks.expect(option("webnodes") == "MP", __LINE__, "the rest of set_all");
    // The device itself cannot store them either.
    all = set_all("httpport=70000\nenableweb=3\nrtpport=8554x\nssdpttl=300\n");
    checks.expect(all.body == "<html><body>refused: httpport, enableweb, rtpport, ssdpttl</body></html>\r\n",
                  __LINE__, "set_all on the device: " + all.body);
    struct Kept {
      int line;
      const char *setting;
      const char *value;
    };
    const Kept kept[] = {
        {__LINE__, "httpport", ""},       {__LINE__, "enableweb", "2"}, {__LINE__, "uploadmaxsize", "4096"},
        {__LINE__, "rtpport", ""},        {__LINE__, "ssdpttl", "4"},
    };
    for (const Kept &k : kept)
      checks.expect(option(k.setting) == k.value, k.line, std::string(k.setting) + " is " + option(k.setting));
    checks.expect(ini_value(zm_test::read_ini_ascii(ini_path), "httpport") == "", __LINE__, "httpport in the file");

    // set_option answers the value in force, to the stranger as to the
    // device.
    struct Answer {
      int line;
      const char *request;
      const char *source;
      const char *answer;
    };
    const Answer answers[] = {
        {__LINE__, "nicrestart=7", k_other_ip, "0"},
        {__LINE__, "webpicturenum=abc", k_other_ip, "0"},
        {__LINE__, "httpport=8080x", nullptr, ""},
        {__LINE__, "nicrestart=1", nullptr, "1"},
        {__LINE__, "nicrestart=yes", nullptr, "1"},
        {__LINE__, "uploadmaxsize=4", nullptr, "4"},
    };
    for (const Answer &a : answers) {
      zm_test::HttpResponse answer = ask(std::string("/rpc/set_option?") + a.request, a.source);
      checks.expect(answer.status == 200 && answer.body == a.answer, a.line,
                    std::string(a.request) + ": " + answer.head + answer.body);
    }
    // An upload of 3 MB within a limit of 4 MB is taken; with 2 MB it is
    // refused, and still is after junk that would read as 0 (no limit).
    zm_test::HttpResponse taken = upload(3 << 20);
    checks.expect(taken.status == 200 && taken.body.find("big.jpg") != std::string::npos, __LINE__,
                  "an upload of 3 MB within 4 MB: " + taken.head + taken.body.substr(0, 400));
    checks.expect(ask("/rpc/set_option?uploadmaxsize=2").body == "2", __LINE__, "uploadmaxsize=2");
    checks.expect(ask("/rpc/set_option?uploadmaxsize=xyz").body == "2", __LINE__, "uploadmaxsize=xyz by set_option");
    checks.expect(set_all("uploadmaxsize=xyz\n").body == "<html><body>refused: uploadmaxsize</body></html>\r\n",
                  __LINE__, "uploadmaxsize=xyz by set_all");
    zm_test::HttpResponse big = upload(3 << 20);
    checks.expect(big.status == 400 && big.body.find("larger than the server takes") != std::string::npos, __LINE__,
                  "an upload of 3 MB beyond 2 MB: " + big.head + big.body.substr(0, 400));

    // The server restarts on its port.
    checks.expect(waitpid(server, nullptr, WNOHANG) == 0, __LINE__, "the server ended");
    ask("/rpc/restart");
    const int code = wait_exit(server);
    checks.expect(code == 42, __LINE__, "restart status " + std::to_string(code));
    if (!start_serving(args, dir.file("out2.txt"), &server, &checks, __LINE__)) return checks.result();
    checks.expect(option("uploadmaxsize") == "2" && option("nicrestart") == "1", __LINE__, "settings kept");
    stop(server, &checks, __LINE__);

    // A file edited by hand: the values it cannot take are read as their
    // defaults, each with one line that the default log settings show, and
    // the file is written back with the defaults.
    zm_test::write_file(ini_path, "[main]\nhttpport=70000\nenableweb=3\nfriendlyname=Den\n");
    const std::string out = dir.file("out3.txt");
    const std::vector<std::string> quiet = {"-appdata", data, "stdout", "-nossdp",
                                            "-varnelrpcport", std::to_string(varnel.port())};
    if (!start_serving(quiet, out, &server, &checks, __LINE__)) return checks.result();
    const std::string output = zm_test::read_file(out);
    checks.expect(lines_with(output, "setting httpport value \"70000\" refused") == 1 &&
                      lines_with(output, "setting enableweb value \"3\" refused") == 1,
                  __LINE__, "the refusals in the output: " + output.substr(0, 3000));
    checks.expect(option("friendlyname") == "Den" && option("enableweb") == "2", __LINE__, "settings of the file");
    const std::string ini = zm_test::read_ini_ascii(ini_path);
    checks.expect(ini_value(ini, "httpport") == "" && ini_value(ini, "enableweb") == "2" &&
                      ini_value(ini, "friendlyname") == "Den",
                  __LINE__, "the file written back: " + ini.substr(0, 600));
    stop(server, &checks, __LINE__);
    return checks.result();
  };
  // Three server starts under a loaded machine: more time than the default.
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 150);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace settings_program
}  // namespace
