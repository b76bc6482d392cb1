// The RPC interface of the media server program, run in a network
// namespace of its own: an interface carries 10.53.0.1 (the server's
// address) and 10.53.0.2 (another host of the network), beside loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_support.h"
#include "loopback_listener.h"
#include "mediaserver_test_support.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const char k_server_ip[] = "10.53.0.1";
const char k_other_ip[] = "10.53.0.2";
const int k_port = 9000;
// Basic credentials of admin/secret.
const char k_authorization[] = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";

// One request to the server at target from source (null: loopback).
zm_test::HttpResponse ask(const std::string &path, const char *target = nullptr, const char *source = nullptr,
                          const std::string &headers = "", const char *method = "GET") {
  zm_test::HttpClient client(k_port, 20000, source, target);
  const std::string host = target ? target : "127.0.0.1";
  return client.request(std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n",
                        std::string(method) == "HEAD");
}

// Waits until the server answers on loopback.
bool wait_until_serving(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (ask("/rpc/version").status == 200) return true;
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

bool is_symlink(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(RpcProgram, AnswersByAddressAndCredentialsThenRestartsAndStops) {
  // The scanned track lives where the scanner walks, whatever the build folder.
  zm_test::ScratchDir dir(zm_test::media_base());
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    if (!zm_test::have_program("ip") ||
        !zm_test::run_program({"ip", "link", "add", "zmr0", "type", "veth", "peer", "name", "zmr1"})) {
      checks.skip("iproute2 or veth interfaces are missing");
      return checks.result();
    }
    checks.expect(zm_test::run_program({"ip", "addr", "add", "10.53.0.1/24", "dev", "zmr0"}), __LINE__, "address");
    checks.expect(zm_test::run_program({"ip", "addr", "add", "10.53.0.2/24", "dev", "zmr0"}), __LINE__, "address 2");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmr0", "up"}), __LINE__, "up");
    checks.expect(zm_test::run_program({"ip", "link", "set", "zmr1", "up"}), __LINE__, "peer up");
    upnp_mem_init();
    zm_test::LoopbackListener varnel(zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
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
    if (!wait_until_serving(server)) {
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

    // Credentials set: the namespace address wants them, loopback does not.
    checks.expect(ask("/rpc/set_option?accessuser=admin").body == "admin", __LINE__, "user");
    checks.expect(ask("/rpc/set_option?accesspwd=secret").body == "secret", __LINE__, "password");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip).status == 401, __LINE__, "no credentials");
    checks.expect(ask("/rpc/log_clear", k_server_ip, k_other_ip).status == 401, __LINE__, "log row");
    zm_test::HttpResponse version = ask("/rpc/version", k_server_ip, k_other_ip, k_authorization);
    checks.expect(version.status == 200 && version.body == "5.1.4" && version.header("Expires") == "0" &&
                      version.header("Connection") == "close",
                  __LINE__, "version with credentials: " + version.head);
    checks.expect(ask("/rpc/version").body == "5.1.4", __LINE__, "loopback");
    // enableweb 1: only a browser on the server's own address.
    checks.expect(ask("/rpc/set_option?enableweb=1").body == "1", __LINE__, "enableweb");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip, k_authorization).status == 406, __LINE__,
                  "another host");
    checks.expect(ask("/rpc/version", k_server_ip, k_server_ip, k_authorization).status == 200, __LINE__,
                  "the server's own address");
    checks.expect(ask("/rpc/log_clear", k_server_ip, k_other_ip, k_authorization).body == "logfile cleared!\n",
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
    checks.expect(wait_until_serving(server), __LINE__, "second start");
    checks.expect(ask("/rpc/version", k_server_ip, k_other_ip).status == 401, __LINE__, "credentials kept");
    zm_test::HttpResponse stop = ask("/rpc/stop");
    answered = now_ms();
    checks.expect(stop.body == "The server has been stopped.", __LINE__, "stop answer: " + stop.body);
    code = wait_exit(server, answered, &elapsed);
    checks.expect(code == 41, __LINE__, "stop status " + std::to_string(code));
    checks.expect(elapsed >= 400, __LINE__, "stop after " + std::to_string(elapsed) + " ms");
    return checks.result();
  };
  // Two server starts under a loaded machine: more time than the default.
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 110);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
