#pragma once

// Peers in a second network namespace for the tests that run the control
// point against real devices: a child that only waits holds the namespace,
// a veth pair joins it to the test's own namespace (made by run_in_netns),
// with 192.168.79.10 on this side and 192.168.79.20 on the peers' side and
// the multicast route on both. Programs started in it are ended by pid.

#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_device.h"
#include "upnp_cp_eventing.h"
#include "cp_listener.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace cp_test {

constexpr char k_this_side[] = "192.168.79.10";
constexpr char k_peer_side[] = "192.168.79.20";

// The index of the valid device of a type whose friendly name is name, or
// -1.
inline int32_t device_named(int32_t type, const std::string &name) {
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
    char text[128];
    if (upnp_cp_isValidIndex(i, type) && upnp_control_get_device_info(i, text, sizeof text, nullptr, 0, type) == 0 &&
        name == text)
      return i;
  }
  return -1;
}

class PeerNamespace {
 public:
  // this_end and peer_end name the veth ends; peer_end moves into the new
  // namespace.
  PeerNamespace(const std::string &this_end, const std::string &peer_end) : peer_end_(peer_end) {
    int ready[2];
    if (pipe(ready) != 0) return;
    holder_ = fork();
    if (holder_ == 0) {
      close(ready[0]);
      const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      // Ended by the owner with SIGKILL; gives up by itself after 10 minutes.
      for (int i = 0; i < 600; ++i) sleep(1);
      _exit(0);
    }
    close(ready[1]);
    char ok = '0';
    const bool made = holder_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
    if (!made) return;
    net_ = "--net=/proc/" + std::to_string(holder_) + "/ns/net";
    ok_ = zm_test::run_command({"ip", "link", "add", this_end, "type", "veth", "peer", "name", peer_end}, 10) &&
          zm_test::run_command({"ip", "link", "set", peer_end, "netns", std::to_string(holder_)}, 10) &&
          zm_test::run_command({"ip", "addr", "add", std::string(k_this_side) + "/24", "dev", this_end}, 10) &&
          zm_test::run_command({"ip", "link", "set", this_end, "up"}, 10) &&
          zm_test::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", this_end}, 10) &&
          in_peer({"ip", "link", "set", "lo", "up"}) &&
          in_peer({"ip", "addr", "add", std::string(k_peer_side) + "/24", "dev", peer_end}) &&
          in_peer({"ip", "link", "set", peer_end, "up"}) &&
          in_peer({"ip", "route", "add", "224.0.0.0/4", "dev", peer_end});
  }
  // The programs started are ended before the namespace's holder. stop()
  // takes each out of started_, so the loop does not walk the vector it
  // shrinks.
  ~PeerNamespace() {
    while (!started_.empty()) stop(started_.back());
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      zm_test::wait_status(holder_, 20);
    }
  }
  PeerNamespace(const PeerNamespace &) = delete;
  PeerNamespace &operator=(const PeerNamespace &) = delete;

  bool ok() const { return ok_; }
  const std::string &peer_end() const { return peer_end_; }
  // The peers' namespace, for a thread of the test to enter with setns.
  std::string namespace_path() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

  // Starts a program in the peers' namespace (nsenter execs it: the pid is
  // the program's); it is ended with the namespace unless stopped before.
  pid_t start(const std::string &program, std::vector<std::string> args, const std::string &out) {
    args.insert(args.begin(), {net_, program});
    const pid_t pid = zm_test::start_program("/usr/bin/nsenter", args, out);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // SIGTERM, then SIGKILL after 20 s.
  void stop(pid_t pid) {
    if (pid <= 0) return;
    for (size_t i = 0; i < started_.size(); ++i)
      if (started_[i] == pid) started_.erase(started_.begin() + static_cast<long>(i));
    kill(pid, SIGTERM);
    if (zm_test::wait_status(pid, 20) == -1) {
      kill(pid, SIGKILL);
      zm_test::wait_status(pid, 20);
    }
  }

  bool in_peer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", net_});
    return zm_test::run_command(argv, 10);
  }

 private:
  std::string peer_end_;
  pid_t holder_ = -1;
  std::string net_;
  bool ok_ = false;
  std::vector<pid_t> started_;
};

// The arguments of /usr/bin/env that start gmediarender as
// start_gmediarender does, on interface under name with the UUID uuid.
inline std::vector<std::string> gmediarender_args(const std::string &interface, const std::string &name,
                                                  const std::string &uuid) {
  return {"GST_DEBUG=2", "GST_DEBUG_NO_COLOR=1", "/usr/bin/nice", "-n", "-10", "/usr/bin/gmediarender",
          "-I", interface, "-p", "49494", "-f", name, "-u", uuid,
          "--gstout-audiopipe=fakesink sync=true", "--gstout-videosink=fakesink"};
}

// Starts Debian's gmediarender in the peers' namespace as "peer-renderer" on
// port 49494 with null sinks; its UDN ends in uuid_tail, which keeps the
// renderers of different tests apart. The audio sink keeps the pace of the
// clock: a plain fakesink takes a song as fast as it is decoded, so a song
// ended before its PLAYING was ever seen by a control point. It runs at a
// higher priority than the tests (where the user may raise it): on a loaded
// machine its player lags behind its own end-of-song handling, and a Play
// that comes meanwhile fails or crashes it. GStreamer's warnings and errors
// go to out too: gmediarender itself says no more than that its player
// refused a change of state.
inline pid_t start_gmediarender(PeerNamespace *peers, const std::string &uuid_tail, const std::string &out) {
  return peers->start("/usr/bin/env",
                      gmediarender_args(peers->peer_end(), "peer-renderer", "4d696e69-7265-6e64-6572-" + uuid_tail),
                      out);
}

// What gmediarender itself did wrong, read from its process and its output
// (out): it died, or its player would not start. "" when neither. A
// process that ended is left unreaped, for its owner to end by pid.
inline std::string gmediarender_failure(pid_t pid, const std::string &out) {
  siginfo_t info{};
  if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid)
    return std::string("gmediarender ended (") + (info.si_code == CLD_EXITED ? "status " : "signal ") +
           std::to_string(info.si_status) + ")";
  const std::string said = zm_test::read_file(out);
  const size_t at = said.find("setting play state failed");
  return at == std::string::npos ? "" : "gmediarender: " + said.substr(at, said.find('\n', at) - at);
}

// Makes an MP3 of a tone, seconds long, with the title tag title; false
// when ffmpeg failed.
inline bool make_song(const std::string &path, const char *title, int seconds = 2) {
  return zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a", "libmp3lame",
                               "-metadata", std::string("title=") + title, path},
                              60);
}

// The answer of the gmediarender at host (port 49494, as started here) to
// the AVTransport action with the arguments args (after InstanceID), ""
// when none came within ten seconds.
inline std::string gmediarender_action(const std::string &host, const std::string &action,
                                       const std::string &args = "") {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" + args + "</u:" + action +
      "></s:Body></s:Envelope>";
  return zm_test::command_output({"curl", "-s", "-m", "10", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                                  "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"",
                                  "--data-binary", body, "http://" + host + ":49494/upnp/control/rendertransport1"},
                                 4096, 20);
}

// The text of the first element name in a SOAP answer, "" without one.
inline std::string answer_value(const std::string &answer, const char *name) {
  upnp_xml_node *xml = upnp_xml_parse(answer.c_str());
  const char *value = upnp_xml_find_tag_value(xml, name);
  const std::string text = value ? value : "";
  upnp_xml_release(xml);
  return text;
}

// Whether the gmediarender at host answers a GetTransportInfo within ten
// seconds. On a loaded machine it has been seen to stop answering for good
// after a Play, its process alive and nothing said in its output.
inline bool gmediarender_answers(const std::string &host) {
  return gmediarender_action(host, "GetTransportInfo").find("GetTransportInfoResponse") != std::string::npos;
}

// How the gmediarender at host begins the events of new subscriptions to
// its AVTransport, for a stand-in subscriber of no program of ours (curl
// subscribes; this process, at listen_ip, takes the events): "" when each
// of `subscriptions` got its first event within ten seconds and that event
// was numbered 0, as every new subscription's first event must be;
// otherwise what came instead. A subscriber that takes events in sequence
// (GUPnP) drops any other and subscribes anew.
inline std::string gmediarender_misnumbers_events(const std::string &host, const std::string &listen_ip,
                                                  int subscriptions = 3) {
  for (int n = 1; n <= subscriptions; ++n) {
    const std::string which = "stand-in subscription " + std::to_string(n) + " of " + std::to_string(subscriptions);
    int port = 0;
    const int listener = listen_on(listen_ip.c_str(), 4, &port);
    if (port == 0) {
      if (listener >= 0) close(listener);
      return "";  // no listener here: nothing proven
    }
    const std::string callback = "<http://" + listen_ip + ":" + std::to_string(port) + "/ev>";
    const std::string status = zm_test::command_output(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-X", "SUBSCRIBE", "-H",
         "CALLBACK: " + callback, "-H", "NT: upnp:event", "-H", "TIMEOUT: Second-60",
         "http://" + host + ":49494/upnp/event/rendertransport1"},
        64, 20);
    if (status != "200") {
      close(listener);
      return which + " was answered \"" + status + "\"";
    }
    pollfd waiting{listener, POLLIN, 0};
    const int connection = poll(&waiting, 1, 10000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (connection < 0) return which + ": no event came within 10 s";
    const std::string event = read_http_message(connection);
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const ssize_t sent = write(connection, ok, sizeof ok - 1);
    (void)sent;  // the event is read; the renderer may have gone meanwhile
    close(connection);
    uint32_t seq = 0;
    const bool numbered = upnp_cp_get_event_sequence(event.c_str(), &seq) == UPNP_CLIENT_OK;
    const std::string number = numbered ? std::to_string(seq) : "";
    if (number != "0") return which + ": its first event was numbered \"" + number + "\", not 0";
  }
  return "";
}

// Whether the gmediarender at host refuses a Play by itself: a stand-in
// control point (curl, no program of ours) plays the file song again and
// again, each time as soon as the play before has ended, as a queue does,
// at most plays times and for about seconds. On a loaded machine
// gmediarender's player refuses such a Play now and then ("setting play
// state failed", UPnP error 704), whoever sends it. Says which Play was
// refused and how, "" when every one was played; *played counts those.
inline std::string gmediarender_refuses_a_play(const std::string &host, const std::string &song, int plays,
                                               int seconds, int *played) {
  *played = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto state = [&] { return answer_value(gmediarender_action(host, "GetTransportInfo"), "CurrentTransportState"); };
  for (int i = 1; i <= plays && std::chrono::steady_clock::now() < deadline; ++i) {
    gmediarender_action(host, "SetAVTransportURI",
                        "<CurrentURI>file://" + song + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    const std::string answer = gmediarender_action(host, "Play", "<Speed>1</Speed>");
    if (answer.find("PlayResponse") == std::string::npos) {
      const std::string why = answer_value(answer, "errorDescription");
      return "Play " + std::to_string(i) + " of a stand-in control point was refused (" +
             (why.empty() ? "no answer" : why) + ")";
    }
    // The song plays, then ends by itself (bounded: 10 s for a short song).
    bool seen = false;
    for (int j = 0; j < 200; ++j) {
      const std::string now = state();
      if (now == "PLAYING") seen = true;
      if (seen && now == "STOPPED") break;
      usleep(50000);
    }
    if (seen) ++*played;
  }
  return "";
}

// How an attempt that gmediarender spoiled by itself begins its message.
const std::string k_peer_failed = "the renderer failed by itself: ";

// An attempt's message: its checks' result, marked as spoiled by the
// renderer when peer (a failure proven_peer_failure confirmed) is not
// empty, so that gmediarender_attempts makes it again.
inline std::string attempt_message(const std::string &peer, const std::string &result) {
  return peer.empty() ? result : k_peer_failed + peer + "\n" + result;
}

// How a test's suspicion begins when a second control point that takes
// the renderer's events in sequence (GUPnP) took none.
const std::string k_no_event = "a second control point took no event of the renderer: ";

// Whether a failure that the renderer seemed to make by itself (suspected,
// what gmediarender_failure or the test's own questions found) is the
// renderer's own: suspected when it is, "" when it is not, with *held
// saying why not. A renderer that died is failed whatever made it die.
// One that lives is asked again once stop_ours has stopped every program
// of ours in the attempt (the console by its pid, the library in the
// test's own process, our media server): a renderer that answers
// GetTransportInfo at host then (asked three times, 10 s apart) was held
// by ours, which made it slow or deaf, and the attempt fails. A player
// that would not start while the renderer answers is its own fault only
// when it refuses a Play of a stand-in control point again then
// (gmediarender_refuses_a_play, up to 60 songs or 150 s); one whose events
// a second control point never took (k_no_event) when the events of a
// stand-in subscriber are misnumbered or missing then
// (gmediarender_misnumbers_events), or when that control point, asked to
// subscribe again then (ask_second_again: "" when it took an event, then or
// before, else what it said), still takes none.
inline std::string proven_peer_failure(const std::string &suspected, pid_t pid, const std::string &out,
                                       const std::string &host, const std::function<void()> &stop_ours,
                                       std::string *held,
                                       const std::function<std::string()> &ask_second_again = nullptr) {
  held->clear();
  if (suspected.empty()) return "";
  stop_ours();
  if (suspected.rfind("gmediarender ended", 0) == 0) return suspected;
  const std::string died = gmediarender_failure(pid, "");
  if (!died.empty()) return suspected + "; " + died;
  if (pid <= 0) {
    *held = "the renderer was ended before it could be asked again with our programs stopped (" + suspected + ")\n";
    return "";
  }
  // A renderer stopped for a test of this check (ZM_TEST_FREEZE_RENDERER)
  // stays stopped: it stands for one that hangs by itself.
  bool answers = false;
  for (int i = 0; i < 3 && !answers; ++i) {
    if (i > 0) sleep(10);
    answers = gmediarender_answers(host);
  }
  if (!answers) return suspected + "; it answers nothing with our programs stopped";
  const std::string said = suspected + "); gmediarender said:\n" + zm_test::read_file(out).substr(0, 2000) + "\n";
  // A player that refused a Play while the renderer still answers is its
  // own fault only when it refuses one again for a control point of no
  // program of ours, in the same way.
  if (suspected.find("setting play state failed") != std::string::npos) {
    const std::string song = out + ".alone.mp3";
    int played = 0;
    const std::string refused =
        make_song(song, "Alone", 1) ? gmediarender_refuses_a_play(host, song, 60, 150, &played) : "";
    if (!refused.empty()) return suspected + "; with our programs stopped, " + refused;
    *held = "the renderer's player failed only with our programs running: with them stopped it played " +
            std::to_string(played) + " songs for a stand-in control point, each as soon as the one before ended (" +
            said;
    return "";
  }
  // A second control point that took no event of the renderer (GUPnP
  // takes them in sequence) is the renderer's fault only when a stand-in
  // subscriber, with our programs stopped, meets the same.
  if (suspected.rfind(k_no_event, 0) == 0) {
    const std::string wrong = gmediarender_misnumbers_events(host, k_this_side);
    if (!wrong.empty()) return suspected + "; with our programs stopped, " + wrong;
    const std::string still = ask_second_again ? ask_second_again() : "";
    if (!still.empty())
      return suspected + "; with our programs stopped, the renderer's events reached a stand-in subscriber in " +
             "sequence, and the second control point, asked to subscribe again, still took none: " + still;
    const char *second = ask_second_again ? ", and the second control point had taken an event or took one when "
                                            "asked to subscribe again"
                                          : "";
    *held = std::string("the renderer's events reached a stand-in subscriber in sequence once our programs were ") +
            "stopped" + second + " (" + said;
    return "";
  }
  *held = "the renderer answers once our programs are stopped: they held it (" + said;
  return "";
}

// Whether the test is asked to stop the renderer with SIGSTOP in its
// first n attempts (ZM_TEST_FREEZE_RENDERER=n), to see a renderer that
// hangs by itself spoil an attempt; attempt counts from 1.
inline bool freeze_renderer_in(int attempt) {
  const char *n = getenv("ZM_TEST_FREEZE_RENDERER");
  return n && attempt <= atoi(n);
}

// The number of the attempt gmediarender_attempts runs now, from 1.
inline int &attempt_number() {
  static int number = 0;
  return number;
}

// Runs an attempt in a network namespace of its own (run_in_netns, bounded
// by limit_seconds, stretched by the load slack); one that gmediarender
// spoiled by itself (proven_peer_failure) is made again with a fresh
// renderer, three attempts at most, each bounded by what is left of
// budget_seconds (real seconds, below the test's own limit of 600 s unless
// its folder gives another), so that all of them end within that limit. On a loaded machine gmediarender's
// player lags behind its own end-of-song handling, and a Play in between
// then fails in it or crashes it, whatever the control point does. The
// spoiled attempts are said at once, counted at the end and named in the
// message of a failure.
inline zm_test::NetnsOutcome gmediarender_attempts(const std::function<std::string()> &attempt,
                                                   int limit_seconds = 400, int budget_seconds = 540) {
  zm_test::NetnsOutcome outcome;
  const auto seconds_since = [](std::chrono::steady_clock::time_point from) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count());
  };
  const auto start = std::chrono::steady_clock::now();
  int spoiled = 0;
  for (int i = 1; i <= 3; ++i) {
    const long left = budget_seconds - seconds_since(start);
    // Another attempt is made only with a quarter of the budget left: a
    // spoiled attempt waits out its bounds and takes longer than one that
    // runs through, which needs far less than that.
    if (i > 1 && left < budget_seconds / 4) break;
    attempt_number() = i;
    outcome = zm_test::run_in_netns(
        attempt, std::min<int>(limit_seconds, static_cast<int>(left / zm_test::k_load_slack)));
    if (outcome.skipped || outcome.message.rfind(k_peer_failed, 0) != 0) break;
    ++spoiled;
    // Said at once, so that a run whose last attempt fails shows what
    // spoiled the ones before.
    fprintf(stderr, "attempt %d spoiled: %s\n", i, outcome.message.c_str());
  }
  if (spoiled > 0) {
    fprintf(stderr, "spoiled attempts: %d\n", spoiled);
    if (!outcome.message.empty())
      outcome.message += "\n(" + std::to_string(spoiled) + " attempt(s) spoiled by the renderer)";
  }
  return outcome;
}

// The ids of the audio items titled "One" and "Two" of server s, found by
// Search once it catalogued both (bounded: 90 s); last gets the last answer
// for a failure message.
inline bool find_songs(int32_t s, std::string *one, std::string *two, std::string *last) {
  return zm_test::wait_until(
      [&] {
        one->clear();
        two->clear();
        upnp_xml_node *answer = nullptr;
        const int32_t rc = upnp_control_search(s, "0", "*", 0, 10, "",
                                               "upnp:class derivedfrom &quot;object.item.audioItem&quot;", &answer);
        const char *result = upnp_xml_find_tag_value(answer, "Result");
        *last = std::to_string(rc) + ": " + (result ? result : "<no Result>");
        upnp_xml_node *didl = rc == 0 && result ? upnp_xml_parse(result) : nullptr;
        for (const upnp_xml_node *n = didl ? didl->child : nullptr; n; n = n->next) {
          const char *id = upnp_xml_find_attribute_value(n, "id");
          const char *title = upnp_xml_find_tag_value(n, "dc:title");
          if (id && title && std::string(title) == "One") *one = id;
          if (id && title && std::string(title) == "Two") *two = id;
        }
        upnp_xml_release(didl);
        upnp_xml_release(answer);
        return !one->empty() && !two->empty();
      },
      90);
}

}  // namespace cp_test
