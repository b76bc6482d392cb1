// The RPC interface of the media server program, run in a network
// namespace of its own: an interface carries 10.53.0.1 (the server's
// address) and 10.53.0.2 (another host of the network), beside loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "mediaserver_test_support.h"
#include "program_test_support.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const char k_server_ip[] = "10.53.0.1";
const char k_other_ip[] = "10.53.0.2";
const int k_port = 9000;

// One request to the server at target from source (null: loopback).
zm_test::HttpResponse ask(const std::string &path, const char *target = nullptr, const char *source = nullptr,
                          const std::string &headers = "", const char *method = "GET") {
  zm_test::HttpClient client(k_port, 20000, source, target);
  const std::string host = target ? target : "127.0.0.1";
  return client.request(std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n",
                        std::string(method) == "HEAD");
}

// Waits until the server answers on loopback and, with on_server_ip, on
// the namespace's server address too. The server sets up its addresses one
// after the other, loopback first: on a loaded machine the other may not
// listen yet when loopback answers.
bool wait_until_serving(pid_t pid, bool on_server_ip = false) {
  for (int i = 0; i < 600; ++i) {
    if (ask("/rpc/version").status == 200 &&
        (!on_server_ip || ask("/rpc/version", k_server_ip, k_other_ip).status != 0))
      return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    usleep(50000);
  }
  return false;
}

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits up to 30 s for the server to end; its exit status (-1 when killed
// or still running) and the milliseconds from since to its end.
int wait_exit(pid_t pid, long long since, long long *elapsed) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *elapsed = now_ms() - since;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The lines of the server's output that speak of the monitor or of drives,
// the monitor's own among them ("rmm: <request> -> <status>"), at most the
// last 8000 characters of them.
std::string drive_lines(const std::string &out_path) {
  std::istringstream text(zm_test::read_file(out_path));
  std::string line, lines;
  while (std::getline(text, line))
    if (line.find("rmm") != std::string::npos || line.find("drive") != std::string::npos) lines += line + "\n";
  return "server output on drives:\n" + (lines.size() > 8000 ? lines.substr(lines.size() - 8000) : lines);
}

bool is_symlink(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(RpcProgram, AnswersByAddressAndCredentialsThenRestartsAndStops) {
  // The scanned track lives where the scanner walks, whatever the build folder.
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), out = dir.file("out.txt"), outside = dir.file("outside");
    const std::string media = dir.file("media");
    mkdir(outside.c_str(), 0755);
    mkdir(media.c_str(), 0755);
    // One track, so that the counts and the backup have something to show.
    const bool have_track = zm_test::make_media("/usr/bin/sox -n -r 44100 -c 2 -b 16 " + media +
                                                "/tone.wav synth 1 sine 440");
    checks.expect(have_track, __LINE__, "sox could not make the track (scripts/deps.sh installs sox)");
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp",
                                           "-contentdir", "+A|" + media,
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = zm_test::start_server(args, out);
    if (!wait_until_serving(server, true)) {
      checks.expect(false, __LINE__, "the server did not start: " + zm_test::read_file(out).substr(0, 2000));
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
      return checks.result();
    }

    // Command words in parameter values stop nothing.
    checks.expect(ask("/rpc/drive_added?path=/media/stopmotion&mediatype=flash").status == 500, __LINE__,
                  "drive report");
    checks.expect(ask("/rpc/drive_removed?path=/media/restart").status == 500, __LINE__, "drive removal");
    checks.expect(ask("/rpcstop").body == "<h1>unknown RPC call</h1>", __LINE__, "/rpcstop");
    checks.expect(ask("/rpc/get_option?stop").body == "PROPERTY NOT FOUND!", __LINE__, "get_option?stop");
    checks.expect(ask("/rpc/version", nullptr, nullptr, "", "HEAD").status == 404, __LINE__, "HEAD");

    // Without credentials another host of the network sets no folder the
    // server writes into and does not narrow web access, by set_option or
    // by set_all, which names what it refused; the device itself does both.
    const std::string planted = outside + "/planted/deep/";
    for (const char *name : {"mediastatisticsdir", "cachedir", "dbdir", "uploadmusicdir", "uploadpicturedir",
                             "uploadvideodir", "varneldir", "onlinedir", "rmhomedrive"}) {
      const std::string option = std::string("/rpc/get_option?") + name, before = ask(option).body;
      zm_test::HttpResponse refused =
          ask(std::string("/rpc/set_option?") + name + "=" + planted, k_server_ip, k_other_ip);
      checks.expect(refused.status == 403 && refused.header("Content-Type") == "text/plain; charset=utf-8" &&
                        refused.body.find("on the device only") != std::string::npos,
                    __LINE__, std::string(name) + " from another host: " + refused.head + refused.body);
      checks.expect(ask(option).body == before, __LINE__, std::string(name) + " changed");
    }
    zm_test::HttpClient stranger(k_port, 20000, k_other_ip, k_server_ip);
    const std::string settings = "cachedir=" + planted + "\nwebnodes=MP\nenableweb=0\nnosuch=<b>\n";
    zm_test::HttpResponse all = stranger.request(
        std::string("POST /rpc/set_all HTTP/1.1\r\nHost: ") + k_server_ip +
        "\r\nContent-Length: " + std::to_string(settings.size()) + "\r\n\r\n" + settings);
    checks.expect(all.body == "<html><body>refused: cachedir, enableweb, nosuch</body></html>\r\n", __LINE__,
                  "set_all from another host: " + all.body);
    checks.expect(ask("/rpc/get_option?webnodes").body == "MP", __LINE__, "the rest of set_all is taken");
    zm_test::HttpResponse narrowed = ask("/rpc/set_option?enableweb=0", k_server_ip, k_other_ip);
    checks.expect(narrowed.status == 403 && ask("/rpc/get_option?enableweb").body == "2", __LINE__,
                  "enableweb lowered from another host: " + narrowed.head);
    checks.expect(ask("/rpc/set_option?enableweb=0").body == "0", __LINE__, "enableweb lowered on the device");
    checks.expect(ask("/rpc/version").status == 200, __LINE__, "loopback reaches the RPC with enableweb 0");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip).status == 406, __LINE__, "enableweb 0 elsewhere");
    checks.expect(ask("/rpc/set_option?enableweb=2").body == "2", __LINE__, "enableweb raised on the device");
    const std::string statistics = data + "/statistics/daily/";
    checks.expect(ask("/rpc/set_option?mediastatisticsdir=" + statistics).body == statistics, __LINE__,
                  "a folder set on the device");
    checks.expect(!zm_test::exists(outside + "/planted"), __LINE__, "a folder was made for another host");

    // Credentials set: the namespace address wants them, loopback does not.
    checks.expect(ask("/rpc/set_option?accessuser=admin").body == "admin", __LINE__, "user");
    // The password is answered in its stored form only.
    const std::string stored = ask("/rpc/set_option?accesspwd=secret").body;
    checks.expect(stored.compare(0, 2, "::") == 0 && stored.find("secret") == std::string::npos, __LINE__,
                  "password answered as " + stored);
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip).status == 401, __LINE__, "no credentials");
    checks.expect(ask("/rpc/log_clear", k_server_ip, k_other_ip).status == 401, __LINE__, "log row");
    zm_test::HttpResponse version = ask("/rpc/version", k_server_ip, k_other_ip, zm_test::k_admin_authorization);
    checks.expect(version.status == 200 && version.body == "5.1.4" && version.header("Expires") == "0" &&
                      version.header("Connection") == "close",
                  __LINE__, "version with credentials: " + version.head);
    checks.expect(ask("/rpc/version").body == "5.1.4", __LINE__, "loopback");
    checks.expect(ask("/rpc/set_option?mediastatisticsdir=" + data + "/statistics/", k_server_ip, k_other_ip,
                      zm_test::k_admin_authorization)
                          .body == data + "/statistics/",
                  __LINE__, "with credentials a folder is set from another host");
    // enableweb 1: only a browser on the server's own address.
    checks.expect(ask("/rpc/set_option?enableweb=1").body == "1", __LINE__, "enableweb");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip, zm_test::k_admin_authorization).status == 406, __LINE__,
                  "another host");
    checks.expect(ask("/rpc/version", k_server_ip, k_server_ip, zm_test::k_admin_authorization).status == 200, __LINE__,
                  "the server's own address");
    checks.expect(
        ask("/rpc/log_clear", k_server_ip, k_other_ip, zm_test::k_admin_authorization).body == "logfile cleared!\n",
        __LINE__, "log row without enableweb");
    // Settings changes tell the service too; log_clear is one of its requests.
    auto log_clear_seen = [&varnel]() {
      for (const auto &request : varnel.requests())
        if (request.request_line() == "GET /rpc/log_clear HTTP/1.1") return true;
      return false;
    };
    for (int i = 0; i < 1000 && !log_clear_seen(); ++i) usleep(10000);
    checks.expect(log_clear_seen(), __LINE__, "log_clear reaches the transcoding service");
    checks.expect(ask("/rpc/set_option?enableweb=2").body == "2", __LINE__, "enableweb back");

    // The status text, line by line, once the track is in the catalogue.
    std::string status = ask("/rpc/info_status").body;
    for (int i = 0; have_track && i < 600 && status.find("\nmusictracks|1\n") == std::string::npos; ++i) {
      usleep(100000);
      status = ask("/rpc/info_status").body;
    }
    checks.expect(!have_track || status.find("\nmusictracks|1\npictures|0\nvideos|0\n") != std::string::npos,
                  __LINE__, "counts: " + status);
    std::vector<std::string> names;
    for (size_t at = 0; at < status.size();) {
      size_t end = status.find('\n', at);
      if (end == std::string::npos) break;
      names.push_back(status.substr(at, status.find('|', at) - at));
      at = end + 1;
    }
    const std::vector<std::string> order = {"serverkind", "serverplatform", "usedmem",  "allowedmaxmem",
                                            "maxmemexceeded", "configlocation", "dbupdate", "musictracks",
                                            "pictures",   "videos",         "uptime",   "version",
                                            "builddate",  "restartpending"};
    checks.expect(names == order, __LINE__, "status lines: " + status);
    checks.expect(status.find("\nconfiglocation|" + data + "/zavrelmedia-server.ini\n") != std::string::npos,
                  __LINE__, "config location: " + status);
    checks.expect(status.find("\nrestartpending|0\n") != std::string::npos, __LINE__, "nothing pending");
    checks.expect(ask("/rpc/set_option?friendlyname=Den").body == "Den", __LINE__, "friendlyname");
    checks.expect(ask("/rpc/info_status").body.find("\nrestartpending|1\n") != std::string::npos, __LINE__,
                  "restart pending");
    zm_test::HttpResponse idle = ask("/rpc/get_idle_time");
    checks.expect(idle.body == "0" && idle.header("Content-Type") == "text/plain; charset=utf-8", __LINE__,
                  "idle time " + idle.body);
    checks.expect(ask("/rpc/set_transcoding").status == 200, __LINE__, "set_transcoding");
    checks.expect(!ask("/rpc/view_names").body.empty(), __LINE__, "view names");

    // Clients.
    const std::string mac = "00:11:22:33:44:55";
    std::string added = ask("/rpc/client_add?mac=" + mac + "?id=1?enabled=1").body;
    checks.expect(added.find("\n" + mac + "\n") != std::string::npos && added.find("##########\n") != std::string::npos,
                  __LINE__, "client_add: " + added);
    checks.expect(ask("/rpc/client_add?mac=00-11?id=1?enabled=1").body == "invalid MAC address", __LINE__, "bad MAC");
    checks.expect(ask("/rpc/client_add?mac=" + mac + "&id=1&enabled=1").status == 404, __LINE__, "& parameters");
    checks.expect(ask("/rpc/client_enable?mac=" + mac).body == "", __LINE__, "already enabled");
    std::string disabled = ask("/rpc/client_disable?mac=" + mac).body;
    checks.expect(disabled.find(mac) != std::string::npos, __LINE__, "client_disable: " + disabled);
    checks.expect(ask("/rpc/client_disable?nokey=" + mac).body == "", __LINE__, "unknown key");
    checks.expect(ask("/rpc/info_connected_clients").body.find(mac) != std::string::npos, __LINE__, "client list");
    checks.expect(ask("/rpc/client_delete?mac=" + mac).body == "deleted!", __LINE__, "delete");
    checks.expect(ask("/rpc/client_delete?mac=" + mac).body == "not found!", __LINE__, "delete again");
    checks.expect(ask("/rpc/client_delete").status == 404, __LINE__, "delete without mac");

    // Metadata backup: into the data folder only, links replaced, not followed.
    checks.expect(ask("/rpc/backup_metadata?filename=" + data + "/meta.items").body == "ok", __LINE__, "backup");
    checks.expect(zm_test::exists(data + "/meta.items"), __LINE__, "backup written");
    checks.expect(ask("/rpc/backup_metadata?FileName=" + outside + "/meta.items").body == "backup failed", __LINE__,
                  "outside the allowed folders");
    checks.expect(ask("/rpc/backup_metadata?filename=" + data + "/../outside/meta.items").body == "backup failed",
                  __LINE__, "outside by ..");
    checks.expect(!zm_test::exists(outside + "/meta.items"), __LINE__, "written outside");
    zm_test::write_file(outside + "/target", "keep");
    symlink((outside + "/target").c_str(), (data + "/link.items").c_str());
    symlink(outside.c_str(), (data + "/linkdir").c_str());
    checks.expect(ask("/rpc/backup_metadata?filename=" + data + "/linkdir/meta.items").body == "backup failed",
                  __LINE__, "through a folder link");
    checks.expect(ask("/rpc/backup_metadata?filename=" + data + "/link.items").body == "ok", __LINE__, "over a link");
    checks.expect(!is_symlink(data + "/link.items") && zm_test::read_file(outside + "/target") == "keep", __LINE__,
                  "the link was followed");
    zm_test::HttpResponse backup = ask("/rpc/backup_metadata");
    checks.expect(backup.status == 200 && backup.body == zm_test::read_file(data + "/meta.items"), __LINE__,
                  "backup as the answer: " + backup.head);
    checks.expect(!have_track || backup.body.find("tone") != std::string::npos, __LINE__,
                  "the track in the backup: " + backup.body.substr(0, 300));

    // Restart: the answer first, status 42 half a second later.
    checks.expect(waitpid(server, nullptr, WNOHANG) == 0, __LINE__, "the server ended on a parameter value");
    zm_test::HttpResponse restart = ask("/rpc/restart");
    long long answered = now_ms(), elapsed = 0;
    checks.expect(restart.body.find("URL=http://127.0.0.1:9000/config") != std::string::npos, __LINE__,
                  "restart page: " + restart.body);
    int code = wait_exit(server, answered, &elapsed);
    checks.expect(code == 42, __LINE__, "restart status " + std::to_string(code));
    checks.expect(elapsed >= 400, __LINE__, "restart after " + std::to_string(elapsed) + " ms");

    // The settings stay; stop ends with 41.
    server = zm_test::start_server(args, out);
    checks.expect(wait_until_serving(server, true), __LINE__, "second start");
    const int kept = ask("/rpc/version", k_server_ip, k_other_ip).status;
    checks.expect(kept == 401, __LINE__, "credentials kept: " + std::to_string(kept));
    zm_test::HttpResponse stop = ask("/rpc/stop");
    answered = now_ms();
    checks.expect(stop.body == "The server has been stopped.", __LINE__, "stop answer: " + stop.body);
    code = wait_exit(server, answered, &elapsed);
    checks.expect(code == 41, __LINE__, "stop status " + std::to_string(code));
    checks.expect(elapsed >= 400, __LINE__, "stop after " + std::to_string(elapsed) + " ms");
    return checks.result();
  };
  // Two server starts under a loaded machine: more time than the default.
  zm_test::run_with_varnel_standin({110}, body);
}

// ---- removable drives ----

// True when the process is still running after ms milliseconds; a restart
// or stop would end it within its 500 ms delay.
bool stays_up(pid_t pid, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    usleep(20000);
  }
  return true;
}

// The value of a setting in a settings file's text; "(absent)" without
// its line.
std::string ini_value(const std::string &ini, const std::string &name) {
  size_t at = ini.find("\n" + name + "=");
  if (at == std::string::npos) return "(absent)";
  at += name.size() + 2;
  return ini.substr(at, ini.find('\n', at) - at);
}

// Starts the server and waits until it serves (wait_until_serving); false
// (and the server killed) when it did not come up.
bool start_serving(const std::vector<std::string> &args, const std::string &out, pid_t *server,
                   zm_test::Checks *checks, int line, bool on_server_ip = false) {
  *server = zm_test::start_server(args, out);
  if (wait_until_serving(*server, on_server_ip)) return true;
  checks->expect(false, line, "the server did not start: " + zm_test::read_file(out).substr(0, 2000));
  kill(*server, SIGKILL);
  waitpid(*server, nullptr, 0);
  return false;
}

// Drive reports against the running server: answers, the table and its
// dump, the shared folders, refusals, and the peers and paths taken.
TEST(RpcProgram, DriveReportsChangeTheTableAndTheSharedFolders) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), out = dir.file("out.txt");
    std::vector<std::string> drives;
    for (int i = 0; i < 12; ++i) {
      drives.push_back(dir.file("usb" + std::to_string(i)));
      mkdir(drives.back().c_str(), 0755);
    }
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp",
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = 0;
    if (!start_serving(args, out, &server, &checks, __LINE__, true)) return checks.result();
    auto added = [&](const std::string &root, const char *type, const char *target = nullptr,
                     const char *source = nullptr) {
      return ask("/rpc/drive_added?path=" + root + "&mediatype=" + type, target, source);
    };

    zm_test::HttpResponse first = added(drives[0], "flash");
    checks.expect(first.status == 200 && first.body == "ok" &&
                      first.header("Content-Type") == "text/plain; charset=utf-8",
                  __LINE__, "added: " + first.head + first.body);
    // The dump waits for the plan, so the shared folder is there after it.
    std::string table = drives[0] + "|flash\n";
    checks.expect(ask("/rpc/drive_dump").body == table + "|\n", __LINE__, "dump " + ask("/rpc/drive_dump").body);
    checks.expect(ask("/rpc/get_option?contentdir").body == "+A|" + drives[0], __LINE__, "shared");
    checks.expect(added(drives[0], "flash").status == 500, __LINE__, "known again");
    checks.expect(added(drives[1], "cdrom").body == "ok", __LINE__, "cdrom");
    table += drives[1] + "|unknown\n";
    checks.expect(ask("/rpc/drive_dump").body == table + "|\n", __LINE__, "cdrom is unknown");
    for (int i = 2; i < 10; ++i) {
      checks.expect(added(drives[i], "flash").body == "ok", __LINE__, "drive " + std::to_string(i));
      table += drives[i] + "|flash\n";
    }
    checks.expect(added(drives[10], "flash").status == 500, __LINE__, "eleventh");
    checks.expect(ask("/rpc/drive_dump").body == table + "|\n", __LINE__, "ten drives");
    checks.expect(zm_test::read_file(out).find("LOG_RMEDIA:upnp_rm_drive_add - too many drives") != std::string::npos,
                  __LINE__, "log of the eleventh");

    checks.expect(ask("/rpc/drive_removed?path=" + drives[11]).status == 500, __LINE__, "unknown removal");
    checks.expect(ask("/rpc/drive_removed?path=" + drives[1] + "&x=1").status == 500, __LINE__, "whole text");
    zm_test::HttpResponse removed = ask("/rpc/drive_removed?path=" + drives[0]);
    checks.expect(removed.status == 200 && removed.body == "ok", __LINE__, "removed: " + removed.head);
    table = table.substr(table.find('\n') + 1);
    checks.expect(ask("/rpc/drive_dump").body == table + "|\n", __LINE__, "first gone");
    checks.expect(ask("/rpc/get_option?contentdir").body.compare(0, drives[0].size() + 4, "-A|" + drives[0] + ",") ==
                      0,
                  __LINE__, "switched off: " + ask("/rpc/get_option?contentdir").body);
    checks.expect(ask("/rpc/drive_added?path=" + drives[0]).status == 404, __LINE__, "no &");

    // Reports from another host, and paths that are no canonical folder,
    // change nothing; the same drive from loopback is then taken.
    checks.expect(added(drives[10], "flash", k_server_ip, k_other_ip).status == 500, __LINE__, "from the network");
    checks.expect(ask("/rpc/drive_removed?path=" + drives[1], k_server_ip, k_other_ip).status == 500, __LINE__,
                  "removal from the network");
    for (const std::string &path : {drives[10] + "/.", drives[10] + "/../usb10", drives[10] + "/", dir.file("nosuch"),
                                    std::string("usb10"), drives[10] + "%2Cx"})
      checks.expect(added(path, "flash").status == 500, __LINE__, "path " + path);
    checks.expect(ask("/rpc/drive_dump").body == table + "|\n", __LINE__, "unchanged");
    checks.expect(added(drives[10], "flash").body == "ok", __LINE__, "taken from loopback");
    checks.expect(stays_up(server, 1500), __LINE__, "the server ended after drive reports");

    checks.expect(ask("/rpc/stop").body == "The server has been stopped.", __LINE__, "stop");
    long long elapsed = 0;
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 41, __LINE__, "stop status");
    return checks.result();
  };
  zm_test::run_with_varnel_standin({110}, body);
}

// tmpfs harddrives in a mount namespace: the first takes the database and
// the server restarts once; the drives survive restarts; removing the
// database drive moves the database to the other harddrive, then home.
TEST(RpcProgram, HarddrivesTakeTheDatabaseAcrossRestarts) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), out = dir.file("out.txt");
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    for (const std::string &drive : {a, b, c}) mkdir(drive.c_str(), 0755);
    for (const std::string &drive : {a, b}) {
      if (mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=16m") != 0) {
        checks.skip("tmpfs cannot be mounted here");
        return checks.result();
      }
    }
    const std::string ini_path = data + "/zavrelmedia-server.ini";
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp",
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = 0;
    long long elapsed = 0;
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    checks.expect(ask("/rpc/drive_added?path=" + a + "&mediatype=harddrive").body == "ok", __LINE__, "a added");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart for the database");
    std::string ini = zm_test::read_ini_ascii(ini_path);
    checks.expect(ini_value(ini, "dbdir") == a + "/.zavrel/", __LINE__, "dbdir " + ini_value(ini, "dbdir"));
    checks.expect(ini_value(ini, "cachedir") == "", __LINE__, "cachedir " + ini_value(ini, "cachedir"));
    checks.expect(ini_value(ini, "uploadenabled") == "1", __LINE__, "uploadenabled");
    checks.expect(ini_value(ini, "rmdrives") == a + "|harddrive", __LINE__, "rmdrives " + ini_value(ini, "rmdrives"));
    checks.expect(ini_value(ini, "contentdir") == "+A|" + a, __LINE__, "shared");
    const std::pair<const char *, const char *> folders[] = {
        {"uploadmusicdir", "zavrelmedia-server-uploaded-music"},
        {"uploadpicturedir", "zavrelmedia-server-uploaded-pictures"},
        {"uploadvideodir", "zavrelmedia-server-uploaded-videos"},
        {"onlinedir", "zavrelmedia-server-online-data"},
        {"varneldir", "zavrelmedia-server-transcoding-data"}};
    for (const auto &folder : folders)
      checks.expect(ini_value(ini, folder.first) == a + "/.zavrel/" + folder.second, __LINE__, folder.first);
    struct stat info;
    checks.expect(lstat((a + "/zavrel.tmp").c_str(), &info) != 0, __LINE__, "zavrel.tmp left");

    // Started again, the database lies on the drive; the monitor's report
    // of the same drive after the restart is refused and restarts nothing.
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    checks.expect(zm_test::exists(a + "/.zavrel/zavrel.db"), __LINE__, "catalogue on the drive");
    checks.expect(ask("/rpc/drive_dump").body == a + "|harddrive\n|\n", __LINE__, "known after the restart");
    checks.expect(ask("/rpc/drive_added?path=" + a + "&mediatype=harddrive").status == 500, __LINE__, "again");
    checks.expect(ask("/rpc/drive_added?path=" + b + "&mediatype=harddrive").body == "ok", __LINE__, "b added");
    checks.expect(ask("/rpc/drive_added?path=" + c + "&mediatype=flash").body == "ok", __LINE__, "c added");
    const std::string three = a + "|harddrive\n" + b + "|harddrive\n" + c + "|flash\n|\n";
    checks.expect(ask("/rpc/drive_dump").body == three, __LINE__, "three drives");
    checks.expect(stays_up(server, 1500), __LINE__, "restarted for a known drive or a second harddrive");
    ask("/rpc/restart");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart");

    // All three come back; the database drive goes, the database moves to b.
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    checks.expect(ask("/rpc/drive_dump").body == three, __LINE__, "three after the restart");
    checks.expect(ask("/rpc/drive_removed?path=" + a).body == "ok", __LINE__, "a removed");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart for the move");
    ini = zm_test::read_ini_ascii(ini_path);
    checks.expect(ini_value(ini, "dbdir") == b + "/.zavrel/", __LINE__, "dbdir " + ini_value(ini, "dbdir"));
    checks.expect(ini_value(ini, "rmdrives") == b + "|harddrive," + c + "|flash", __LINE__, "rmdrives");
    checks.expect(ini_value(ini, "uploadmusicdir") == b + "/.zavrel/zavrelmedia-server-uploaded-music", __LINE__,
                  "uploads follow");

    // Without another harddrive the database goes home, uploads off.
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    checks.expect(ask("/rpc/drive_removed?path=" + b).body == "ok", __LINE__, "b removed");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart for home");
    ini = zm_test::read_ini_ascii(ini_path);
    checks.expect(ini_value(ini, "dbdir") == ini_value(ini, "rmhomedrive") && ini_value(ini, "dbdir") == data,
                  __LINE__, "dbdir " + ini_value(ini, "dbdir"));
    checks.expect(ini_value(ini, "uploadenabled") == "0", __LINE__, "uploads off");
    checks.expect(ini_value(ini, "rmdrives") == c + "|flash", __LINE__, "rmdrives " + ini_value(ini, "rmdrives"));
    return checks.result();
  };
  zm_test::run_with_varnel_standin({110, /*lan=*/false, /*mounts=*/true}, body);
}

// The monitor program against a fixture mount table: not started while
// rmautoshare is 0 nor by set_option changing it, started by set_all; it
// reports the removable drives and ends with the server.
TEST(RpcProgram, TheMonitorReportsTheMountTableAndEndsWithTheServer) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), out = dir.file("out.txt"), sys = dir.file("sys");
    const std::string stick = dir.file("stick"), card = dir.file("my card"), boot = dir.file("boot");
    for (const std::string &folder : {stick, card, boot}) mkdir(folder.c_str(), 0755);
    // Two USB sticks and an internal disk.
    for (const char *disk : {"usb1/block/sdb", "usb2/block/sdc", "ata1/block/sda"}) {
      const std::string path = sys + "/devices/" + disk, name = path.substr(path.rfind('/') + 1);
      zm_test::run_command({"mkdir", "-p", path + "/" + name + "1", sys + "/class/block"});
      zm_test::write_file(path + "/removable", name == "sda" ? "0\n" : "1\n");
      zm_test::write_file(path + "/" + name + "1/partition", "1\n");
      symlink(("../../devices/" + std::string(disk) + "/" + name + "1").c_str(),
              (sys + "/class/block/" + name + "1").c_str());
    }
    zm_test::write_file(dir.file("mounts"), "/dev/sda1 " + boot + " ext4 rw 0 0\n/dev/sdb1 " + stick +
                                                " vfat rw 0 0\nproc /proc proc rw 0 0\n/dev/sdc1 " + dir.path() +
                                                "/my\\040card vfat rw 0 0\n");
    setenv("ZM_RMM_MOUNTS", dir.file("mounts").c_str(), 1);
    setenv("ZM_RMM_SYSFS", sys.c_str(), 1);
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp", "-rmautoshare", "0",
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = 0;
    if (!start_serving(args, out, &server, &checks, __LINE__)) return checks.result();
    checks.expect(zm_test::child_named(server, "rmm") == 0, __LINE__, "started with rmautoshare 0");
    // The monitor is forked before the answer of the request that starts it.
    checks.expect(ask("/rpc/set_option?rmautoshare=1").body == "1", __LINE__, "set_option");
    checks.expect(zm_test::child_named(server, "rmm") == 0, __LINE__, "started by a changed value");
    zm_test::HttpClient client(k_port, 20000);
    const std::string settings = "rmautoshare=1\n";
    zm_test::HttpResponse all = client.request("POST /rpc/set_all HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                               std::to_string(settings.size()) + "\r\n\r\n" + settings);
    checks.expect(all.status == 200, __LINE__, "set_all");
    // The server answers once it has forked the monitor; the child takes
    // the name "rmm" only when its exec is done.
    pid_t monitor = 0;
    zm_test::wait_until([&] { return (monitor = zm_test::child_named(server, "rmm")) > 0; }, 10);
    checks.expect(monitor > 0, __LINE__, "set_all started no monitor; " + drive_lines(out));

    const std::string expected = stick + "|flash\n" + card + "|flash\n|\n";
    std::string dump = ask("/rpc/drive_dump").body;
    for (int i = 0; i < 300 * zm_test::k_load_slack && dump != expected; ++i) {
      usleep(100000);
      dump = ask("/rpc/drive_dump").body;
    }
    const char *gone = monitor > 0 && kill(monitor, 0) == 0 ? "" : "the monitor is gone; ";
    checks.expect(dump == expected, __LINE__, "reported: " + dump + gone + drive_lines(out));

    ask("/rpc/stop");
    long long elapsed = 0;
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 41, __LINE__, "stop");
    checks.expect(monitor <= 0 || kill(monitor, 0) != 0, __LINE__, "the monitor outlived the server");
    return checks.result();
  };
  zm_test::run_with_varnel_standin({110, /*lan=*/false}, body);
}

// ---- strangers without credentials ----

// A POST of a settings body to set_all from source (null: loopback).
zm_test::HttpResponse set_all(const std::string &settings, const char *source = nullptr) {
  zm_test::HttpClient client(k_port, 20000, source, source ? k_server_ip : nullptr);
  return client.request(std::string("POST /rpc/set_all HTTP/1.1\r\nHost: ") + (source ? k_server_ip : "127.0.0.1") +
                        "\r\nContent-Length: " + std::to_string(settings.size()) + "\r\n\r\n" + settings);
}

// While no credentials are set, a stranger on the network does not narrow
// web access (also not by a value out of its range), reset the settings,
// switch the statistics log or set up remote access; the device itself
// does all of it. The remote-access port then answers a page that had its
// own name point at the box no command, until credentials are set.
TEST(RpcProgram, StrangersWithoutCredentialsChangeNothingThatLocksOutResetsOrOpensTheBox) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "the server program is started by exec, which emulation cannot follow";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&](zm_test::Checks &checks, zm_test::LoopbackListener &varnel) -> std::string {
    const std::string data = dir.file("data"), out = dir.file("out.txt");
    const std::string ini_path = data + "/zavrelmedia-server.ini";
    const std::vector<std::string> args = {"-appdata", data, "stdout", "-v", "1", "-nossdp",
                                           "-varnelrpcport", std::to_string(varnel.port())};
    pid_t server = 0;
    long long elapsed = 0;
    if (!start_serving(args, out, &server, &checks, __LINE__, true)) return checks.result();
    checks.expect(ask("/rpc/set_option?friendlyname=Den").body == "Den", __LINE__, "friendlyname on the device");

    // Refused by set_option with the reason, and by set_all by name; the
    // rest of set_all's body is taken.
    struct Refusal {
      int line;
      const char *setting;
      const char *value;
      const char *reason;
    };
    const Refusal refusals[] = {
        {__LINE__, "enableweb", "3", "enableweb takes 0, 1 or 2"},
        {__LINE__, "enableweb", "4294967296", "enableweb takes 0, 1 or 2"},
        {__LINE__, "enableweb", "1", "web access is narrowed on the device only"},
        {__LINE__, "mediastatisticsenabled", "1", "the statistics log is switched on the device only"},
        {__LINE__, "dyndns", "x", "remote access is set up on the device only"},
        {__LINE__, "httpremoteport", "8080", "remote access is set up on the device only"},
    };
    for (const Refusal &r : refusals) {
      const std::string option = std::string("/rpc/get_option?") + r.setting, before = ask(option).body;
      zm_test::HttpResponse refused =
          ask(std::string("/rpc/set_option?") + r.setting + "=" + r.value, k_server_ip, k_other_ip);
      checks.expect(refused.status == 403 && refused.body.find(r.reason) != std::string::npos, r.line,
                    std::string(r.setting) + "=" + r.value + " from the stranger: " + refused.head + refused.body);
      checks.expect(ask(option).body == before, r.line, std::string(r.setting) + " changed to " + ask(option).body);
    }
    zm_test::HttpResponse all =
        set_all("enableweb=3\nmediastatisticsenabled=1\ndyndns=x\nhttpremoteport=8080\nwebnodes=MP\n", k_other_ip);
    checks.expect(all.body == "<html><body>refused: enableweb, mediastatisticsenabled, dyndns, httpremoteport"
                              "</body></html>\r\n",
                  __LINE__, "set_all from the stranger: " + all.body);
    checks.expect(ask("/rpc/get_option?webnodes").body == "MP", __LINE__, "the rest of set_all");
    checks.expect(ask("/rpc/get_option?enableweb").body == "2", __LINE__, "enableweb");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip).status == 200, __LINE__, "the stranger shut out");

    // reset from the stranger: refused, nothing reset, the server runs on.
    const std::string ini_before = zm_test::read_file(ini_path);
    zm_test::HttpResponse reset = ask("/rpc/reset", k_server_ip, k_other_ip);
    checks.expect(reset.status == 403 && reset.body.find("reset on the device only") != std::string::npos, __LINE__,
                  "reset from the stranger: " + reset.head + reset.body);
    checks.expect(ask("/rpc/get_option?friendlyname").body == "Den", __LINE__, "the settings were reset");
    checks.expect(zm_test::read_file(ini_path) == ini_before, __LINE__, "the settings file changed");

    // The device itself sets them all.
    checks.expect(ask("/rpc/set_option?mediastatisticsenabled=1").body == "1", __LINE__, "statistics on");
    checks.expect(set_all("mediastatisticsenabled=0\ndyndns=evil.example\n").body == "<html><body>ok</body></html>\r\n",
                  __LINE__, "set_all on the device");
    checks.expect(ask("/rpc/get_option?dyndns").body == "evil.example", __LINE__, "dyndns");
    checks.expect(ask("/rpc/set_option?httpremoteport=8080").body == "8080", __LINE__, "httpremoteport");
    checks.expect(waitpid(server, nullptr, WNOHANG) == 0, __LINE__, "the server ended on the stranger's reset");
    ask("/rpc/restart");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart");
    if (!start_serving(args, out, &server, &checks, __LINE__, true)) return checks.result();

    // A page of evil.example with its name pointed at the box: the Host is
    // the remote name, the Origin its own, the agent a browser's.
    auto rebound = [&](const std::string &path, const std::string &headers) {
      zm_test::HttpClient client(8080, 20000, k_other_ip, k_server_ip);
      return client.request("GET " + path +
                            " HTTP/1.1\r\nHost: evil.example:8080\r\nOrigin: http://evil.example:8080\r\n"
                            "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0\r\n" +
                            headers + "\r\n");
    };
    zm_test::HttpResponse taken;
    for (int i = 0; i < 200 && (taken = rebound("/rpc/set_option?friendlyname=rebound", "")).status == 0; ++i)
      usleep(50000);
    checks.expect(taken.status == 403 && taken.body.find("remote-access port answers no RPC") != std::string::npos,
                  __LINE__, "rebinding without credentials: " + taken.head + taken.body);
    checks.expect(ask("/rpc/get_option?friendlyname").body == "Den", __LINE__, "friendlyname rebound");
    checks.expect(rebound("/rpc/log_getfile", "").status == 403, __LINE__, "the log on the remote port");

    // With credentials the remote port serves the RPC to whoever has them.
    checks.expect(ask("/rpc/set_option?accessuser=admin").body == "admin", __LINE__, "user");
    checks.expect(ask("/rpc/set_option?accesspwd=secret").body.compare(0, 2, "::") == 0, __LINE__, "password");
    checks.expect(rebound("/rpc/version", "").status == 401, __LINE__, "remote port without credentials");
    zm_test::HttpResponse remote = rebound("/rpc/set_option?friendlyname=Remote", zm_test::k_admin_authorization);
    checks.expect(remote.status == 200 && remote.body == "Remote", __LINE__,
                  "remote port with credentials: " + remote.head + remote.body);

    // Without credentials again, the device itself resets.
    checks.expect(ask("/rpc/set_option?accessuser=").body == "", __LINE__, "user cleared");
    checks.expect(ask("/rpc/reset").body == "reset to defaults!\n", __LINE__, "reset on the device");
    checks.expect(wait_exit(server, now_ms(), &elapsed) == 42, __LINE__, "restart after the reset");
    const std::string ini = zm_test::read_ini_ascii(ini_path);
    checks.expect(ini_value(ini, "friendlyname") != "Remote" && ini_value(ini, "dyndns") != "evil.example", __LINE__,
                  "settings after the reset: " + ini.substr(0, 400));
    return checks.result();
  };
  // Two server starts under a loaded machine: more time than the default.
  zm_test::run_with_varnel_standin({110}, body);
}

}  // namespace
