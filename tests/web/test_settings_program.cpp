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

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "mediaserver_test_support.h"
#include "program_test_support.h"
#include "upnp_ini_file_server.h"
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

// The server's arguments for the settings folder data: its output on
// standard output, no announcements, the stand-in transcoding service as
// the one it calls; extra after them.
std::vector<std::string> server_args(const std::string &data, const zm_test::LoopbackListener &varnel,
                                     const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"-appdata", data, "stdout", "-nossdp", "-varnelrpcport",
                                   std::to_string(varnel.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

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

// Every byte but letters and digits percent-encoded, for a query.
std::string url_encoded(const std::string &text) {
  static const char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    }
  }
  return out;
}

// A settings file of ASCII text as the server writes it: UTF-16LE with a
// byte-order mark.
std::string utf16_ini(const std::string &text) {
  std::string out("\xFF\xFE", 2);
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// Restarts the server from the device as the restart command does (the
// launcher starts it again; here the test does) and waits until it serves
// on loopback and on the network again.
bool restart_serving(const std::vector<std::string> &args, const std::string &out, pid_t *server,
                     zm_test::Checks *checks, int line) {
  ask("/rpc/restart");
  const int code = wait_exit(*server);
  checks->expect(code == 42, line, "restart status " + std::to_string(code));
  return start_serving(args, out, server, checks, line);
}

TEST(SettingsProgram, RefusedValuesChangeNothingAndTheServerAlwaysStarts) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  // The upload folder lives where the scanner walks, whatever the build folder.
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), ini_path = data + "/zavrelmedia-server.ini";
    const std::vector<std::string> args =
        server_args(data, varnel, {"-v", "1", "-uploadpicturedir", data + "/pictures"});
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
    const std::vector<std::string> quiet = server_args(data, varnel);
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
  zm_test::run_with_varnel_standin({150}, body);
}


// Where the box listens, what it calls and who may reach it are the
// device's, and every value is taken in its kind's one form or not at all:
// a stranger on the network neither shuts the box out through ip, nor has
// it call itself, nor hides it with an empty time-to-live, nor resets the
// owner's settings with values too large for the settings file.
TEST(SettingsProgram, StrangersDoNotMoveTheBoxAndEveryValueIsTakenInItsForm) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), ini_path = data + "/zavrelmedia-server.ini";
    const std::string varnel_port = std::to_string(varnel.port());
    const std::vector<std::string> args = server_args(data, varnel);
    pid_t server = 0;
    if (!start_serving(args, dir.file("out1.txt"), &server, &checks, __LINE__)) return checks.result();
    const std::string pictures = data + "/owner-pictures";
    checks.expect(set_all("friendlyname=Den\nuploadpicturedir=" + pictures + "\nuploadmaxsize=2\n").body ==
                      "<html><body>ok</body></html>\r\n",
                  __LINE__, "the owner's settings");

    struct Case {
      int line;
      const char *request;
      const char *source;
      int status;
      std::string answer;   // the body, or a part of the refusal
      const char *refusal;  // part of the X-Setting-Refused header; null: none
    };
    const Case cases[] = {
        // ip, the ports and the credentials: the device's.
        {__LINE__, "ip=127.0.0.1", k_other_ip, 403, "where the server listens", nullptr},
        {__LINE__, "ip=10.77.0.1", k_other_ip, 403, "where the server listens", nullptr},
        {__LINE__, "httpport=9100", k_other_ip, 403, "where the server listens", nullptr},
        {__LINE__, "rtpport=9100", k_other_ip, 403, "where the server listens", nullptr},
        {__LINE__, "varnelrpcport=9100", k_other_ip, 403, "what it calls", nullptr},
        {__LINE__, "accessuser=owned", k_other_ip, 403, "credentials are set on the device only", nullptr},
        {__LINE__, "accesspwd=owned", k_other_ip, 403, "credentials are set on the device only", nullptr},
        {__LINE__, "ip=%26%26%26", nullptr, 200, "", "IPv4 address"},
        {__LINE__, "ip=242.88", nullptr, 200, "", "IPv4 address"},
        {__LINE__, "ip=10.53.0.1", nullptr, 200, "10.53.0.1", nullptr},
        {__LINE__, "ip=", nullptr, 200, "", nullptr},
        // The server's own port is no port of its other services.
        {__LINE__, "varnelrpcport=9000", k_other_ip, 403, "the port this server answers on", nullptr},
        {__LINE__, "varnelrpcport=9000", nullptr, 403, "the port this server answers on", nullptr},
        {__LINE__, "rtpport=9000", nullptr, 403, "the port this server answers on", nullptr},
        {__LINE__, "httpport=9000", nullptr, 200, "9000", nullptr},
        {__LINE__, "httpport=", nullptr, 200, "", nullptr},
        {__LINE__, "rtpport=9012", nullptr, 200, "9012", nullptr},
        {__LINE__, "httpremoteport=9012", nullptr, 200, "", "the port of rtpport"},
        {__LINE__, "rtpport=0", nullptr, 200, "0", nullptr},
        // An empty time-to-live is the default, never 0.
        {__LINE__, "ssdpttl=", k_other_ip, 200, "4", nullptr},
        {__LINE__, "ssdpttl=9", k_other_ip, 200, "9", nullptr},
        {__LINE__, "ssdpttl=", k_other_ip, 200, "4", nullptr},
        // One form per value.
        {__LINE__, "startupmb=00", k_other_ip, 200, "1", "whole number from 0 to 1"},
        {__LINE__, "nicrestart=0001", k_other_ip, 200, "0", "whole number from 0 to 1"},
        {__LINE__, "httpport=09000", nullptr, 200, "", "whole number from 0 to 65535"},
        {__LINE__, "ignoredir=AppleDouble,tmpjunk,", k_other_ip, 200, "AppleDouble", "no empty item"},
    };
    for (const Case &c : cases) {
      zm_test::HttpResponse answer = ask(std::string("/rpc/set_option?") + c.request, c.source);
      const bool body_ok = c.status == 200 ? answer.body == c.answer : answer.body.find(c.answer) != std::string::npos;
      const std::string refusal = answer.header("X-Setting-Refused");
      checks.expect(answer.status == c.status && body_ok &&
                        (c.refusal ? refusal.find(c.refusal) != std::string::npos : refusal.empty()),
                    c.line, std::string(c.request) + ": " + answer.head + answer.body);
    }
    checks.expect(option("ip") == "" && option("varnelrpcport") == varnel_port, __LINE__,
                  "ip " + option("ip") + ", varnelrpcport " + option("varnelrpcport"));
    // set_all names what it did not store, and stores nothing of it.
    zm_test::HttpResponse all = set_all("ignoredir=AppleDouble,tmpjunk,\nssdpttl=\nstartupmb=00\n", k_other_ip);
    checks.expect(all.body == "<html><body>refused: ignoredir, startupmb</body></html>\r\n", __LINE__,
                  "set_all of forms: " + all.body);
    checks.expect(option("ignoredir") == "AppleDouble" && option("ssdpttl") == "4" && option("startupmb") == "1",
                  __LINE__, "after set_all of forms");

    // Seven texts of 900,000 bytes: each refused, nothing stored.
    const std::string huge(900000, 'x');
    for (const char *name :
         {"friendlyname", "webnodes", "platform", "defaultview", "varnel", "adserviceuser", "ituneslib"}) {
      zm_test::HttpResponse refused = set_all(std::string(name) + "=" + huge + "\n", k_other_ip);
      checks.expect(refused.body == std::string("<html><body>refused: ") + name + "</body></html>\r\n", __LINE__,
                    std::string(name) + " of 900,000 bytes: " + refused.head + refused.body.substr(0, 200));
    }
    const size_t ini_size = zm_test::read_file(ini_path).size();
    checks.expect(ini_size < 65536, __LINE__, "the settings file has " + std::to_string(ini_size) + " bytes");

    if (!restart_serving(args, dir.file("out2.txt"), &server, &checks, __LINE__)) return checks.result();
    checks.expect(option("friendlyname") == "Den" && option("uploadpicturedir") == pictures &&
                      option("uploadmaxsize") == "2" && option("ssdpttl") == "4",
                  __LINE__, "the owner's settings after the restart: " + option("friendlyname") + " " +
                      option("uploadpicturedir") + " " + option("uploadmaxsize") + " " + option("ssdpttl"));
    checks.expect(!zm_test::exists(ini_path + UPNP_INI_TOO_LARGE_SUFFIX), __LINE__, "a settings file set aside");
    stop(server, &checks, __LINE__);

    // A file written by hand with a switch of two zeros and a port cut by
    // a NUL: both refused, each with one line, and the browser and the
    // index answer the one way the default switch says.
    zm_test::write_file(ini_path, utf16_ini("[main]\r\nstartupmb=00\r\nrtpport=9") + std::string("\0\0", 2) +
                                      utf16_ini("000\r\nfriendlyname=Den\r\n").substr(2));
    const std::string out = dir.file("out3.txt");
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    const std::string output = zm_test::read_file(out);
    checks.expect(lines_with(output, "setting startupmb value \"00\" refused") == 1 &&
                      lines_with(output, "setting rtpport value \"9 000\" refused: it holds a NUL") == 1,
                  __LINE__, "the refusals in the output: " + output.substr(0, 3000));
    checks.expect(option("startupmb") == "1" && option("rtpport") == "" && option("friendlyname") == "Den", __LINE__,
                  "settings of the file: " + option("startupmb") + " " + option("rtpport"));
    stop(server, &checks, __LINE__);
    return checks.result();
  };
  zm_test::run_with_varnel_standin({150}, body);
}


// A small generator of its own (xorshift32), so that every machine sends
// the same requests for a seed.
struct Prng {
  uint32_t state;
  uint32_t below(uint32_t n) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % n;
  }
  template <size_t N>
  const char *pick(const char *const (&items)[N]) {
    return items[below(static_cast<uint32_t>(N))];
  }
};

// A value as a stranger would mutate one: empty, huge, junk, leading zeros,
// signs, lists with empty items, control characters and line breaks, and
// the values of other settings (ports, addresses, the owner's folders).
std::string mutated_value(Prng &prng, const std::vector<std::string> &others) {
  static const char *const k_junk[] = {"&&&", "242.88", "x y", "<b>x</b>", "../../etc", "yes", "-", "0x1f90",
                                       "\xC0\x8A", "\xED\xA0\x80", "\xE2\x80\xA8", "\xC2\x85", "%", "'\""};
  static const char *const k_zeros[] = {"00", "0001", "09000", "-01", "000000000000000000001"};
  static const char *const k_signs[] = {"+1", "-1", "-0", "--1", "+0", "-2147483648", "4294967296"};
  static const char *const k_lists[] = {"a,,b", ",", "a,", " , ", ",,,", "AppleDouble,tmpjunk,", "+A|,+A|"};
  static const char *const k_ports[] = {"0", "1", "23", "9000", "9010", "9020", "9030", "65535", "65536"};
  static const char *const k_addresses[] = {"127.0.0.1", "10.53.0.1", "10.53.0.2", "0.0.0.0", "255.255.255.255",
                                            "::1"};
  switch (prng.below(11)) {
    case 0:
      return "";
    case 1:
      return std::string(prng.below(4) == 0 ? 900000 : 1000 + prng.below(9000), "xZ,09"[prng.below(5)]);
    case 2:
      return prng.pick(k_junk);
    case 3:
      return prng.pick(k_zeros);
    case 4:
      return prng.pick(k_signs);
    case 5:
      return prng.pick(k_lists);
    case 6:
      return std::string("9") + static_cast<char>(prng.below(32)) + "000";
    case 7:
      return others[prng.below(static_cast<uint32_t>(others.size()))];
    case 8:
      return std::to_string(static_cast<int32_t>(prng.below(70010)) - 5);
    case 9:
      return prng.pick(k_ports);
    default:
      return prng.pick(k_addresses);
  }
}

// A mutation fuzz of the settings from a stranger on the network: set_option,
// set_all and the configuration page's POST over every setting but the
// credentials, with mutated values, each batch followed by a restart from the
// device. The server always comes back on the network with every setting
// the device owns as the owner left it: the folders, the address, the ports
// and the password. Run once without credentials and once with credentials
// set (the stranger sends none).
TEST(SettingsProgram, StrangersMutatedSettingsNeverKeepTheServerFromComingBack) {
  if (zm_test::under_emulation())
    GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(zm_test::media_base());
  // The drive list and home drive are written by the removable-media
  // monitor itself, which a stranger may switch on.
  std::vector<const upnp_ini_property *> keys, owned;
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    if (row.id != UPNP_INI_ACCESSUSER && row.id != UPNP_INI_ACCESSPWD) keys.push_back(&row);
    if (row.owner == UPNP_INI_OWNER_DEVICE && row.id != UPNP_INI_RMDRIVES && row.id != UPNP_INI_RMHOMEDRIVE)
      owned.push_back(&row);
  }
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const auto started = std::chrono::steady_clock::now();
    const int k_batches = 4, k_requests = 40;
    int requests = 0, batches = 0, restarts = 0;
    for (int credentials = 0; credentials < 2; ++credentials) {
      const std::string data = dir.file(credentials ? "data-credentials" : "data");
      const std::string ini_path = data + "/zavrelmedia-server.ini";
      const std::vector<std::string> args = server_args(data, varnel);
      const std::string out = dir.file(credentials ? "out-credentials.txt" : "out.txt");
      pid_t server = 0;
      if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
      // The owner's settings from the device.
      std::string owner = "friendlyname=Den\nuploadmusicdir=" + data + "/owner-music\nuploadpicturedir=" + data +
                          "/owner-pictures\nrtpport=9012\nhttpremoteport=9016\ndyndns=box.example\n";
      if (credentials) owner += "accessuser=admin\naccesspwd=secret\n";
      checks.expect(set_all(owner).body == "<html><body>ok</body></html>\r\n", __LINE__, "the owner's settings");
      if (!restart_serving(args, out, &server, &checks, __LINE__)) return checks.result();
      ++restarts;
      const std::string kept = zm_test::read_ini_ascii(ini_path);
      std::vector<std::string> others;
      for (const upnp_ini_property *row : keys) others.push_back(ini_value(kept, row->name));
      Prng prng{credentials ? 0x5eed2u : 0x5eed1u};
      for (int batch = 0; batch < k_batches; ++batch) {
        for (int i = 0; i < k_requests; ++i) {
          const int channel = static_cast<int>(prng.below(3));
          std::string lines;
          const int count = channel == 0 ? 1 : 1 + static_cast<int>(prng.below(4));
          std::string first_name, first_value;
          for (int n = 0; n < count; ++n) {
            const upnp_ini_property *row = keys[prng.below(static_cast<uint32_t>(keys.size()))];
            const std::string value = mutated_value(prng, others);
            if (n == 0) first_name = row->name, first_value = value;
            lines += std::string(row->name) + "=" + value + "\n";
          }
          zm_test::HttpClient client(k_port, 20000, k_other_ip, k_server_ip);
          const std::string host = std::string("Host: ") + k_server_ip + ":9000\r\n";
          if (channel == 0) {
            // A language sent by set_option restarts the server at once,
            // whatever it is: the other two carry it.
            if (first_name == "language") first_name = "webnodes";
            client.request("GET /rpc/set_option?" + first_name + "=" + url_encoded(first_value) + " HTTP/1.1\r\n" +
                           host + "\r\n");
          } else {
            // The configuration page posts from the server's own origin.
            const std::string page = channel == 2 ? std::string("Origin: http://") + k_server_ip +
                                                        ":9000\r\nReferer: http://" + k_server_ip +
                                                        ":9000/config\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                                                  : std::string();
            client.request("POST /rpc/set_all HTTP/1.1\r\n" + host + page +
                           "Content-Length: " + std::to_string(lines.size()) + "\r\n\r\n" + lines);
          }
          ++requests;
        }
        ++batches;
        checks.expect(waitpid(server, nullptr, WNOHANG) == 0, __LINE__,
                      "the server ended in batch " + std::to_string(batch) + ": " +
                          zm_test::read_file(out).substr(0, 2000));
        if (!restart_serving(args, out, &server, &checks, __LINE__)) return checks.result();
        ++restarts;
        const std::string now = zm_test::read_ini_ascii(ini_path);
        for (const upnp_ini_property *row : owned)
          checks.expect(ini_value(now, row->name) == ini_value(kept, row->name), __LINE__,
                        std::string(credentials ? "with" : "without") + " credentials, batch " +
                            std::to_string(batch) + ": " + row->name + " is " + ini_value(now, row->name) +
                            ", the owner left " + ini_value(kept, row->name));
        // The network reaches it: with credentials it asks for them.
        const int status = ask("/rpc/version", k_other_ip).status;
        checks.expect(status == (credentials ? 401 : 200), __LINE__, "version from the network: " + std::to_string(status));
      }
      stop(server, &checks, __LINE__);
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started).count();
    printf("settings fuzz: %d requests sent, %d batches, %d restarts, %lld ms\n", requests, batches, restarts, ms);
    fflush(stdout);
    return checks.result();
  };
  zm_test::run_with_varnel_standin({240}, body);
}

}  // namespace settings_program
}  // namespace
