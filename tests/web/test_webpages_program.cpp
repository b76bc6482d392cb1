// The web pages of the media server program in a browser: the program runs
// in a network namespace of its own, where an interface carries the
// server's address 10.54.0.1 and two further hosts of its network
// (10.54.0.2 and 10.54.0.3). webbrowse_check.py speaks raw HTTP for the
// file names, the scaled pictures, the upload bodies and the handheld
// console, and drives headless Chromium through the configuration page, the
// media browser, a page of another site (served from 10.54.0.2) that posts
// an upload, the upload form and its answers, the script skin's player and
// hostile texts. The music upload folder is a full tmpfs of the test's
// mount namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_support.h"
#include "mediaserver_test_support.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const int k_port = 9000;

zm_test::HttpResponse ask(const std::string &path) {
  zm_test::HttpClient client(k_port, 20000);
  return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(WebPagesProgram, BrowserPagesUploadsAndHostileTexts) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "no browser under emulation";
  if (!zm_test::run_command({"/usr/bin/python3", "-c", "import selenium, html5lib"}, 30) ||
      !zm_test::have_program("chromedriver"))
    GTEST_SKIP() << "python3-selenium, python3-html5lib or chromium-driver is missing (scripts/deps.sh installs them)";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    if (!zm_test::have_program("ip") ||
        !zm_test::run_program({"ip", "link", "add", "zmw0", "type", "veth", "peer", "name", "zmw1"})) {
      checks.skip("iproute2 or veth interfaces are missing");
      return checks.result();
    }
    for (const char *address : {"10.54.0.1/24", "10.54.0.2/24", "10.54.0.3/24"})
      checks.expect(zm_test::run_program({"ip", "addr", "add", address, "dev", "zmw0"}), __LINE__, address);
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmw0", "up"}), __LINE__, "up");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmw1", "up"}), __LINE__, "peer up");

    const std::string data = dir.file("data"), db = dir.file("db"), library = dir.file("library");
    const std::string uploads = dir.file("uploads"), cache = dir.file("cache"), sources = dir.file("sources");
    for (const std::string &d : {db, library, uploads, cache, sources}) mkdir(d.c_str(), 0755);
    const std::string secret = dir.file("secret.txt"), secret_text = "SECRET-7f3a-not-a-resource";
    zm_test::write_file(secret, secret_text);
    // Three JPEGs (one upright), a PNG larger than the picture page's box
    // and a track whose title is markup.
    const std::string hostile_title = "</a><script>window.pwned=3</script>it's \"loud\"";
    bool made = true;
    for (const char *spec : {"red:64x48:a", "green:64x48:b", "blue:48x64:c"}) {
      std::string s = spec;
      std::string color = s.substr(0, s.find(':')), size = s.substr(s.find(':') + 1, 5), name = s.substr(s.rfind(':') + 1);
      made = made && zm_test::run_command({"convert", "-size", size, "xc:" + color, library + "/" + name + ".jpg"}, 60);
    }
    made = made && zm_test::run_command({"convert", "-size", "1200x800", "gradient:navy-gold", library + "/d.png"}, 60) &&
           zm_test::run_command({"convert", "-size", "80x60", "xc:orange", sources + "/cat.jpg"}, 60) &&
           zm_test::run_command({"convert", "-size", "60x80", "xc:purple", sources + "/kitten.jpg"}, 60) &&
           zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-b:a", "64k", "-metadata",
                                 "title=" + hostile_title, library + "/song.mp3"},
                                60) &&
           // An MPEG-PS clip, which browsers cannot play in a page.
           zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=25",
                                 "-c:v", "mpeg1video", "-f", "mpeg", library + "/clip.mpg"},
                                60);
    if (!made) {
      checks.skip("ImageMagick or ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs them)");
      return checks.result();
    }

    // The music upload folder is too full to take anything (its free
    // space lies below the reserve an upload leaves), so a music upload
    // fails after its object was made.
    const std::string full = uploads + "/music";
    mkdir(full.c_str(), 0755);
    const bool full_mounted = mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") == 0;
    const std::string out = dir.file("out.txt");
    const std::vector<std::string> args = {
        "-appdata", data, "-dbdir", db, "-rmhomedrive", db, "-contentdir", "+A|" + library,
        "-uploadpicturedir", uploads + "/pictures", "-uploadmusicdir", uploads + "/music",
        "-uploadvideodir", uploads + "/videos", "-uploadmaxsize", "1", "-cachedir", cache,
        "stdout", "-v", "1", "-nossdp"};
    pid_t server = zm_test::start_server(args, out);
    auto serving = [&]() { return ask("/rpc/version").status == 200 || waitpid(server, nullptr, WNOHANG) == server; };
    bool up = zm_test::wait_until(serving, 60) && ask("/rpc/version").status == 200;
    // The four pictures, the track and the clip in the catalogue.
    auto scanned = [&]() {
      std::string status = ask("/rpc/info_status").body;
      return status.find("\nmusictracks|1\npictures|4\n") != std::string::npos &&
             status.find("\nvideos|1\n") != std::string::npos;
    };
    up = up && zm_test::wait_until(scanned, 90);
    checks.expect(up, __LINE__, "the server did not start or scan: " + ask("/rpc/info_status").body +
                                    zm_test::read_file(out).substr(0, 3000));
    if (up) {
      const std::string config = dir.file("check.json");
      zm_test::write_file(config,
                          "{\"port\": " + std::to_string(k_port) + ", \"server_ip\": \"10.54.0.1\", "
                          "\"other_ip\": \"10.54.0.2\", \"psp_ip\": \"10.54.0.3\", "
                          "\"secret\": " + zm_test::json_string(secret) + ", \"secret_text\": " + zm_test::json_string(secret_text) +
                          ", \"resources\": " + zm_test::json_string(std::string(ZM_BINARY_DIR) + "/server/resources") +
                          ", \"picture\": " + zm_test::json_string(sources + "/cat.jpg") +
                          ", \"form_picture\": " + zm_test::json_string(sources + "/kitten.jpg") +
                          ", \"upload_dir\": " + zm_test::json_string(uploads + "/pictures") + ", \"cache_dir\": " + zm_test::json_string(cache) +
                          ", \"hostile_title\": " + zm_test::json_string(hostile_title) + ", \"clip_title\": \"clip\"" +
                          ", \"out\": " + zm_test::json_string(out) +
                          ", \"full_dir\": " + (full_mounted ? zm_test::json_string(full) : std::string("null")) + "}");
      std::string report = zm_test::command_output(
          {"/usr/bin/python3", std::string(ZM_SOURCE_TESTS_DIR) + "/web/webbrowse_check.py", config}, 1 << 20, 200);
      checks.expect(report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0, __LINE__,
                    "browser walk:\n" + report);
    }
    kill(server, SIGTERM);
    bool ended = zm_test::wait_until([&]() { return waitpid(server, nullptr, WNOHANG) == server; }, 30);
    if (!ended) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    checks.expect(ended, __LINE__, "the server did not end on SIGTERM");
    std::string log = zm_test::read_file(out);
    checks.expect(log.find("ERROR: AddressSanitizer") == std::string::npos &&
                      log.find("runtime error:") == std::string::npos,
                  __LINE__, "sanitizer report: " + log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 280, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
