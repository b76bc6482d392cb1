// The console's published renderer as control points nobody here wrote see
// it: lcx_console in a network namespace of the test's own, and in a second
// one joined by a veth pair GUPnP (through python3-gi), the npm
// upnp-mediarenderer-client, our media server and a stranger written here.
// The console's line-protocol client plays the part of the device's user
// interface, which renders what the renderer is told to play. Also the
// frames the console's renderer callback sends that client.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_commands.h"
#include "console_line_client.h"
#include "console_state.h"
#include "cp_npm_client.h"
#include "cp_peer_netns.h"
#include "http_test_support.h"
#include "loopback_listener.h"
#include "np_message.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using console_test::items_of;
using console_test::LineClient;

const char k_ffmpeg[] = "/usr/bin/ffmpeg";
// The console's HTTP port (its default) on this side of the veth pair.
constexpr int k_http_port = 9085;
const char k_peers_dir[] = ZM_PEERS_DIR;

std::string element_text(const std::string &xml, const std::string &name) {
  const std::string open = "<" + name + ">";
  size_t at = xml.find(open);
  if (at == std::string::npos) return "<missing>";
  at += open.size();
  return xml.substr(at, xml.find("</" + name + ">", at) - at);
}

std::string fault_code(const zm_test::HttpResponse &answer) { return element_text(answer.body, "errorCode"); }

// An element's text with the one escape a URL holds taken back.
std::string url_text(const std::string &xml, const std::string &name) {
  std::string text = element_text(xml, name);
  for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
    text.replace(at, 5, "&");
  return text;
}

std::string soap_body(const std::string &service, const std::string &action, const std::string &arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + arguments + "</u:" + action +
         "></s:Body></s:Envelope>";
}

// One SOAP action on the published renderer at host; the arguments as
// given (InstanceID included where the action has one).
zm_test::HttpResponse soap(const char *host, const std::string &service, const std::string &action,
                           const std::string &arguments) {
  const std::string body = soap_body(service, action, arguments);
  zm_test::HttpClient client(k_http_port, 10000, nullptr, host);
  const std::string request = "POST /" + service + "/Control HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(k_http_port) +
                              "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                              "\"urn:schemas-upnp-org:service:" +
                              service + ":1#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  if (!client.connected() || !client.send_text(request)) return zm_test::HttpResponse();
  return client.read_response(false);
}

zm_test::HttpResponse get(const char *host, const std::string &path) {
  zm_test::HttpClient client(k_http_port, 10000, nullptr, host);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!client.connected() || !client.send_text(request)) return zm_test::HttpResponse();
  return client.read_response(false);
}

// Runs f on a thread of its own in the peers' namespace: what it connects
// to and listens on is a stranger's on the network. f's result, or a
// default one when the namespace cannot be entered.
template <typename F>
auto as_stranger(const cp_test::PeerNamespace &peers, F f) -> decltype(f()) {
  decltype(f()) result{};
  std::thread stranger([&] {
    const int ns = open(peers.namespace_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) result = f();
    if (ns >= 0) close(ns);
  });
  stranger.join();
  return result;
}

// lcx_console started in this namespace with its working folder work and
// its renderer named name, its client connected and its renderer's
// description answering on this side's address.
struct Console {
  pid_t pid = -1;
  std::string out;
  LineClient client;
  std::string description;

  bool start(const std::string &work, const char *name) {
    const std::string cp = work + "/cp", icons = work + "/icons";
    for (const std::string &folder : {cp, icons}) mkdir(folder.c_str(), 0755);
    if (chdir(work.c_str()) != 0 || setenv("devicename", name, 1) != 0) return false;
    out = work + "/console-" + name + ".txt";
    pid = zm_test::start_program(ZM_LCX_CONSOLE, {"-appdata", cp, "-logfile", cp + "/log.txt", "-icondir", icons},
                                 out);
    return pid > 0 && client.connect_within(60) && zm_test::wait_until(
                                                          [&] {
                                                            description = get(cp_test::k_this_side,
                                                                              "/KVRDeviceDescription.xml")
                                                                              .body;
                                                            return description.find("<UDN>") != std::string::npos;
                                                          },
                                                          60);
  }
  // SIGTERM and its exit status (0 for a clean end).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    const int status = zm_test::wait_status(pid, 60);
    pid = -1;
    return status;
  }
  ~Console() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      zm_test::wait_status(pid, 20);
    }
  }
};

// GUPnP and the npm client play on the renderer; the renderer keeps its
// UDN when the console starts again under another name.
std::string run_peers(const std::string &work, const std::string &npm_module) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmcr0", "zmcr1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  std::unique_ptr<Console> console = std::make_unique<Console>();
  const bool started = console->start(work, "Kitchen");
  checks.expect(started, __LINE__, "console and its renderer started");
  if (!started) return checks.result();
  const std::string udn = element_text(console->description, "UDN");
  const std::string net = "--net=" + peers.namespace_path();
  const std::string media = std::string("http://") + cp_test::k_peer_side + ":9300/media/tone.mp3?a=1&b=2";

  // GUPnP, from the other host: the state it sees after each step and what
  // it reads back.
  const std::string gupnp = zm_test::command_output(
      {"nsenter", net, "/usr/bin/python3", std::string(k_peers_dir) + "/gupnp_transport.py", peers.peer_end(), udn,
       media, std::to_string(60 * zm_test::k_load_slack)},
      8192, 90);
  if (gupnp.find("GUPnP is missing") != std::string::npos) {
    checks.skip("GUPnP (python3-gi, gir1.2-gupnp-1.6) is missing (scripts/deps.sh)");
  } else {
    checks.expect(gupnp ==
                      "loaded=STOPPED\nplaying=PLAYING\nuri=same\nmetadata=same\ntrack_uri=same\n"
                      "playing_events=1\nstopped=STOPPED\n",
                  __LINE__, "GUPnP: " + gupnp);
    // The client was told to play it, title and URL whole, and to stop.
    checks.expect(!console->client.frame_starting("^^^main dmr event 4 play|music|Kitchen & Co <1>|" + media + "$$$", 10)
                       .empty(),
                  __LINE__, "GUPnP's play frame: " + console->client.seen());
    checks.expect(!console->client.frame_starting("^^^main dmr event 1 stop$$$", 10).empty(), __LINE__,
                  "GUPnP's stop frame: " + console->client.seen());
  }

  // The npm client: playing after its load, a volume set reads back as set,
  // stopped after its stop.
  if (npm_module.empty() || !zm_test::have_program("node")) {
    checks.skip("node with the npm upnp-mediarenderer-client is missing (scripts/deps.sh)");
  } else {
    const std::string base = std::string("http://") + cp_test::k_this_side + ":" + std::to_string(k_http_port);
    const std::string npm = zm_test::command_output(
        {"nsenter", net, "node", std::string(k_peers_dir) + "/mediarenderer_states.js", npm_module,
         base + "/KVRDeviceDescription.xml", media, std::to_string(60 * zm_test::k_load_slack)},
        4096, 90);
    checks.expect(npm == "playing PLAYING\nvolume 37\nstopped STOPPED\n", __LINE__, "npm client: " + npm);
    checks.expect(console->client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 37|0$$$",
                  __LINE__, "the volume the npm client set: " + console->client.seen());
  }
  // The console's own state frames for its renderer come from the renderer
  // alone, each once.
  checks.expect(console->client.seen().find("^^^main dmr event 1 play$$$") == std::string::npos, __LINE__,
                "no second play frame: " + console->client.seen());
  checks.expect(console->stop() == 0, __LINE__, "console ended");
  const std::string log = zm_test::read_file(work + "/cp/log.txt");
  size_t said = 0;
  for (size_t at = log.find("renderer_getCurrentBrightness not implemented"); at != std::string::npos;
       at = log.find("renderer_getCurrentBrightness not implemented", at + 1))
    ++said;
  checks.expect(said <= 1, __LINE__, "brightness said " + std::to_string(said) + " times");

  // Started again under another name, the renderer is the same device.
  console = std::make_unique<Console>();
  checks.expect(console->start(work, "Pantry"), __LINE__, "console started again");
  checks.expect(element_text(console->description, "UDN") == udn, __LINE__,
                "UDN " + element_text(console->description, "UDN") + " after " + udn);
  checks.expect(element_text(console->description, "friendlyName") == "Pantry", __LINE__,
                "renamed: " + element_text(console->description, "friendlyName"));
  checks.expect(console->stop() == 0, __LINE__, "console ended again");
  return checks.result();
}

// A stranger on the network: what it may hand the renderer, the arguments
// it is refused, and the subscriptions it may hold.
std::string run_stranger(const std::string &work) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmcs0", "zmcs1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  Console console;
  const bool started = console.start(work, "Kitchen");
  checks.expect(started, __LINE__, "console and its renderer started");
  if (!started) return checks.result();
  const char *box = cp_test::k_this_side;
  const std::string instance = "<InstanceID>0</InstanceID>";
  const std::string master = instance + "<Channel>Master</Channel>";
  struct Case {
    int line;
    const char *service;
    const char *action;
    std::string arguments;
    const char *code;  // "" for success
  };
  auto set_uri = [&](const std::string &uri) {
    return instance + "<CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>";
  };
  const std::string own = std::string("http://") + box + ":" + std::to_string(k_http_port) + "/KVRDeviceDescription.xml";
  const Case cases[] = {
      // Only http and https, and nothing that names the box or its loopback.
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri("file:///etc/shadow"), "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri(work + "/cp/lcx.ini"), "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri("|/bin/sh -c id"), "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri("http://127.0.0.1:9000/rpc/stop"), "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri("http://169.254.169.254/latest/meta-data/"), "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI", set_uri(own), "714"},
      {__LINE__, "AVTransport", "SetNextAVTransportURI", instance + "<NextURI>file:///etc/passwd</NextURI>", "714"},
      {__LINE__, "AVTransport", "SetAVTransportURI",
       set_uri(std::string("http://") + cp_test::k_peer_side + ":9300/a.mp3"), ""},
      // One instance, one channel, volumes of the range.
      {__LINE__, "AVTransport", "GetTransportInfo", "<InstanceID>-1</InstanceID>", "718"},
      {__LINE__, "AVTransport", "Play", "<InstanceID>abc</InstanceID><Speed>1</Speed>", "718"},
      {__LINE__, "AVTransport", "Stop", "<InstanceID>4294967296</InstanceID>", "718"},
      {__LINE__, "RenderingControl", "GetVolume", "<InstanceID>1</InstanceID><Channel>Master</Channel>", "702"},
      {__LINE__, "RenderingControl", "SetVolume", instance + "<Channel>LF</Channel><DesiredVolume>5</DesiredVolume>",
       "601"},
      {__LINE__, "RenderingControl", "SetVolume", master + "<DesiredVolume>-1</DesiredVolume>", "402"},
      {__LINE__, "RenderingControl", "SetVolume", master + "<DesiredVolume>abc</DesiredVolume>", "402"},
      {__LINE__, "RenderingControl", "SetVolume", master + "<DesiredVolume>4294967326</DesiredVolume>", "402"},
      {__LINE__, "RenderingControl", "SetVolume", master + "<DesiredVolume>101</DesiredVolume>", "601"},
      {__LINE__, "RenderingControl", "SetVolumeDB", master + "<DesiredVolume>256</DesiredVolume>", "601"},
      // Seeks the renderer does not take say so, with their own codes.
      {__LINE__, "AVTransport", "Seek", instance + "<Unit>TRACK_NR</Unit><Target>1</Target>", "710"},
      {__LINE__, "AVTransport", "Seek", instance + "<Unit>REL_TIME</Unit><Target>0:00:10</Target>", "710"},
  };
  const std::vector<std::string> answers = as_stranger(peers, [&] {
    std::vector<std::string> got;
    for (const Case &c : cases) {
      const zm_test::HttpResponse answer = soap(box, c.service, c.action, c.arguments);
      got.push_back(answer.status == 200 ? "" : fault_code(answer));
    }
    return got;
  });
  checks.expect(answers.size() == std::size(cases), __LINE__, "the stranger's requests ran");
  for (size_t i = 0; i < answers.size() && i < std::size(cases); ++i)
    checks.expect(answers[i] == cases[i].code, cases[i].line,
                  std::string(cases[i].action) + " answered " + (answers[i].empty() ? "200" : answers[i]));
  // The refused volumes left the volume as it was; the box's own control
  // point names the box.
  checks.expect(console.client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 50|0$$$",
                __LINE__, "volume unchanged: " + console.client.seen());
  checks.expect(fault_code(soap("127.0.0.1", "AVTransport", "SetAVTransportURI",
                                set_uri("http://127.0.0.1:9300/a.mp3"))) == "<missing>",
                __LINE__, "the box may name itself");
  const zm_test::HttpResponse info = soap(box, "ConnectionManager", "GetCurrentConnectionInfo",
                                          "<ConnectionID>0</ConnectionID>");
  checks.expect(element_text(info.body, "RcsID") == "0" && element_text(info.body, "AVTransportID") == "0" &&
                    element_text(info.body, "Direction") == "Input",
                __LINE__, "connection 0: " + info.body);

  // Sixty subscriptions of the stranger, twenty to each service: it keeps
  // three of each, its first ones are gone, and the box still subscribes.
  struct Held {
    int answered_200 = 0;
    std::string first_sid;
    int first_renewal = 0;
  };
  const Held held = as_stranger(peers, [&] {
    Held h;
    zm_test::ListenerOptions options;
    options.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    options.address = cp_test::k_peer_side;
    zm_test::LoopbackListener events(options);
    const std::string callback = std::string("<http://") + cp_test::k_peer_side + ":" + std::to_string(events.port()) +
                                 "/e>";
    for (int round = 0; round < 20; ++round)
      for (const char *url : {"/AVTransport/Event", "/RenderingControl/Event", "/ConnectionManager/Event"}) {
        zm_test::HttpClient client(k_http_port, 10000, nullptr, box);
        client.send_text(std::string("SUBSCRIBE ") + url + " HTTP/1.1\r\nHOST: " + box +
                         "\r\nCALLBACK: " + callback + "\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n");
        const zm_test::HttpResponse answer = client.read_response(false);
        if (answer.status == 200) ++h.answered_200;
        if (h.first_sid.empty()) h.first_sid = answer.header("SID");
      }
    zm_test::HttpClient renewal(k_http_port, 10000, nullptr, box);
    renewal.send_text("SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nHOST: " + std::string(box) + "\r\nSID: " +
                      h.first_sid + "\r\nTIMEOUT: Second-1800\r\n\r\n");
    h.first_renewal = renewal.read_response(false).status;
    return h;
  });
  checks.expect(held.answered_200 == 60, __LINE__, "answered " + std::to_string(held.answered_200));
  checks.expect(held.first_renewal == 412, __LINE__, "the stranger's first subscription was replaced: " +
                                                         std::to_string(held.first_renewal));
  zm_test::ListenerOptions options;
  options.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  zm_test::LoopbackListener own_events(options);
  zm_test::HttpClient own_client(k_http_port, 10000, nullptr, "127.0.0.1");
  own_client.send_text("SUBSCRIBE /AVTransport/Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                       std::to_string(own_events.port()) + "/e>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  checks.expect(own_client.read_response(false).status == 200, __LINE__, "the box subscribes beside the stranger");
  checks.expect(console.stop() == 0, __LINE__, "console ended");
  return checks.result();
}

// A GUPnP control point's command (gupnp_control.py) on the renderer udn,
// from the peers' namespace; the line it printed.
std::string gupnp_control(const cp_test::PeerNamespace &peers, const std::string &udn,
                          const std::vector<std::string> &command) {
  std::vector<std::string> argv = {"nsenter", "--net=" + peers.namespace_path(), "/usr/bin/python3",
                                   std::string(k_peers_dir) + "/gupnp_control.py", peers.peer_end(), udn, "30"};
  argv.insert(argv.end(), command.begin(), command.end());
  return zm_test::command_output(argv, 4096, 30 * zm_test::k_load_slack + 30);
}

// The changes of track a GUPnP watcher (gupnp_watch.py) heard before the
// track end, counted in *changes, and those among them that no PLAYING
// followed before the next change: a LastChange that leaves a playing
// renderer STOPPED. The watcher's first event, the state it found, is no
// change.
std::string tracks_left_stopped(const std::string &heard, const std::string &end, int *changes) {
  std::string unplayed;
  std::string waiting;
  int events = 0;
  *changes = 0;
  for (size_t at = heard.find("state="); at != std::string::npos; at = heard.find("state=", at + 1)) {
    const std::string line = heard.substr(at, heard.find('\n', at) - at);
    const size_t blank = line.find(" uri=");
    if (blank == std::string::npos || ++events == 1) continue;
    const std::string state = line.substr(6, blank - 6), uri = line.substr(blank + 5);
    if (uri == end) break;
    if (uri != "-") {
      if (!waiting.empty()) unplayed += "[" + waiting + "]";
      waiting = uri;
      ++*changes;
    }
    if (state == "PLAYING") waiting.clear();
  }
  return unplayed + (waiting.empty() ? "" : "[" + waiting + "]");
}

// The lines of text that start with prefix, each with its line feed.
std::string lines_starting(const std::string &text, const std::string &prefix) {
  std::string lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) lines += text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return lines;
}

// A queue of three songs of our media server, played through on the
// console's own renderer, with a volume change during the first.
std::string run_queue(const std::string &media, const std::string &work) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmcq0", "zmcq1");
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  const std::string ms = work + "/ms";
  mkdir(ms.c_str(), 0755);
  const pid_t server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                   {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                                    "Shelf", "stdout"},
                                   ms + "/out.txt");
  checks.expect(server > 0, __LINE__, "server started");
  Console console;
  const bool started = console.start(work, "Kitchen");
  checks.expect(started, __LINE__, "console and its renderer started");
  LineClient &client = console.client;
  // GUPnP in the peers' namespace listens to the renderer's events from
  // before the queue starts until another control point's URI, which ends
  // this test's use of the queue.
  const std::string udn = element_text(console.description, "UDN");
  const std::string other = std::string("http://") + cp_test::k_peer_side + ":9300/other.mp3";
  const std::string heard_path = work + "/gupnp-watch.txt";
  const pid_t watcher = started ? peers.start("/usr/bin/python3",
                                              {std::string(k_peers_dir) + "/gupnp_watch.py", peers.peer_end(), udn,
                                               std::to_string(150 * zm_test::k_load_slack), other},
                                              heard_path)
                                : -1;
  zm_test::wait_until(
      [&] {
        const std::string heard = zm_test::read_file(heard_path);
        return heard.find("subscribed\n") != std::string::npos || heard.find("GUPnP is missing") != std::string::npos;
      },
      60);
  const bool watching = zm_test::read_file(heard_path).find("subscribed\n") != std::string::npos;
  if (!watching && zm_test::read_file(heard_path).find("GUPnP is missing") != std::string::npos)
    checks.skip("GUPnP (python3-gi, gir1.2-gupnp-1.6) is missing (scripts/deps.sh)");
  else
    checks.expect(watching, __LINE__, "GUPnP subscribed: " + zm_test::read_file(heard_path));
  const bool listed = started && !client.frame_starting("^^^main list server 3 Shelf|uuid:", 90).empty();
  checks.expect(listed, __LINE__, "our server listed: " + client.seen());
  if (!listed) return checks.result();
  checks.expect(client.ask("^^^ui select server 1 0$$$", "^^^ui result") == "^^^ui result none 3 select|server|ok$$$",
                __LINE__, "select: " + client.seen());
  std::vector<std::string> found;
  zm_test::wait_until(
      [&] {
        found = items_of(client.ask("^^^ui search none 1 upnp:class derivedfrom \"object.item.audioItem\"$$$", "^^^ui "));
        return found.size() == 3;
      },
      60);
  checks.expect(found.size() == 3, __LINE__, "three songs found: " + client.seen());
  if (found.size() != 3) return checks.result();
  for (int i = 0; i < 3; ++i)
    checks.expect(client.ask("^^^ui playlist append 1 " + std::to_string(i) + "$$$", "^^^ui result") ==
                      "^^^ui result none 3 playlist|append|ok$$$",
                  __LINE__, "append " + std::to_string(i));
  const std::vector<std::string> renderers = items_of(client.ask("^^^ui list renderer 0$$$", "^^^ui "));
  int own = -1;
  for (size_t i = 0; i < renderers.size(); ++i)
    if (renderers[i] == "Kitchen!!!(me)@@@") own = static_cast<int>(i);
  checks.expect(own >= 0, __LINE__, "own renderer listed");
  checks.expect(client.ask("^^^ui select renderer 1 " + std::to_string(own < 0 ? 0 : own) + "$$$", "^^^ui result") ==
                    "^^^ui result none 3 select|renderer|ok$$$",
                __LINE__, "renderer selected: " + client.seen());
  checks.expect(client.ask("^^^ui play normal 0$$$", "^^^ui result") == "^^^ui result none 3 play|normal|ok$$$",
                __LINE__, "play: " + client.seen());

  // The first song plays (twelve seconds); the volume changes under it and
  // it plays on.
  std::vector<std::string> played;
  std::string frame = client.frame_starting("^^^main dmr event 4 play|music|", 60);
  checks.expect(!frame.empty(), __LINE__, "first play frame: " + client.seen());
  if (frame.empty()) return checks.result();
  played.push_back(frame);
  const std::string first_url = items_of(frame).back();
  checks.expect(client.ask("^^^ui volume set 1 25$$$", "^^^ui result") == "^^^ui result none 3 volume|set|ok$$$",
                __LINE__, "volume set: " + client.seen());
  checks.expect(!client.frame_starting("^^^main dmr event 1 volume$$$", 30).empty(), __LINE__, "volume frame");
  checks.expect(client.ask("^^^ui volume get 0$$$", "^^^ui volume") == "^^^ui volume none 2 25|0$$$", __LINE__,
                "volume reads back: " + client.seen());
  const std::string instance = "<InstanceID>0</InstanceID>";
  const zm_test::HttpResponse position = soap("127.0.0.1", "AVTransport", "GetPositionInfo", instance);
  checks.expect(url_text(position.body, "TrackURI") == first_url, __LINE__,
                "still the first song: " + position.body);
  // The metadata the queue gave the renderer reads back as DIDL-Lite.
  checks.expect(element_text(position.body, "TrackMetaData").compare(0, 14, "&lt;DIDL-Lite ") == 0, __LINE__,
                "track metadata: " + element_text(position.body, "TrackMetaData"));
  checks.expect(element_text(soap("127.0.0.1", "AVTransport", "GetTransportInfo", instance).body,
                             "CurrentTransportState") == "PLAYING",
                __LINE__, "playing");
  // The other two follow in order, each once.
  for (int i = 1; i < 3; ++i) {
    frame = client.frame_starting("^^^main dmr event 4 play|music|", 60);
    checks.expect(!frame.empty(), __LINE__, "play frame " + std::to_string(i) + ": " + client.seen());
    if (!frame.empty()) played.push_back(frame);
  }
  for (size_t i = 0; i < played.size() && i < found.size(); ++i)
    checks.expect(items_of(played[i])[2] == found[i].substr(2), __LINE__, "song " + std::to_string(i) + ": " + played[i]);
  checks.expect(zm_test::wait_until(
                    [&] {
                      return element_text(soap("127.0.0.1", "AVTransport", "GetTransportInfo", instance).body,
                                           "CurrentTransportState") == "STOPPED";
                    },
                    60),
                __LINE__, "stopped after the last song");
  checks.expect(client.frame_starting("^^^main dmr event 4 play|", 1).empty(), __LINE__,
                "no fourth play: " + client.seen());
  // The clients hear that the queue ended. The renderer reports STOPPED a
  // moment before the queue hears of it: a play asked in that moment would
  // start the queue again before it ended, and the end would go untold.
  const auto queue_stops = [&] {
    const std::string printed = zm_test::read_file(console.out);
    int n = 0;
    for (size_t at = printed.find("****** Queue STOPPED event"); at != std::string::npos;
         at = printed.find("****** Queue STOPPED event", at + 1))
      ++n;
    return n;
  };
  checks.expect(zm_test::wait_until([&] { return queue_stops() == 1; }, 30), __LINE__,
                "the queue's end told: " + std::to_string(queue_stops()) + " queue stops");
  if (!watching) {
    peers.stop(server);
    checks.expect(console.stop() == 0, __LINE__, "console ended");
    return checks.result();
  }

  // The queue plays again; GUPnP sets its own URI and plays it: it has
  // taken the renderer over and keeps it, the queue does not answer the
  // stop of its track with the next one.
  checks.expect(client.ask("^^^ui play normal 0$$$", "^^^ui result") == "^^^ui result none 3 play|normal|ok$$$",
                __LINE__, "play again: " + client.seen());
  frame = client.frame_starting("^^^main dmr event 4 play|music|", 60);
  checks.expect(!frame.empty() && items_of(frame).back() == first_url, __LINE__,
                "the first song again: " + client.seen());
  const std::string taken = gupnp_control(peers, udn, {"play", other});
  checks.expect(taken == "state=PLAYING uri=" + other + "\n", __LINE__, "GUPnP play: " + taken);
  frame = client.frame_starting("^^^main dmr event 4 play|", 30);
  checks.expect(!frame.empty() && items_of(frame).back() == other, __LINE__,
                "the client renders GUPnP's URI: " + client.seen());
  // The queue let the renderer go and told its clients: a second "queue
  // stopped" beside the one of its end.
  checks.expect(zm_test::wait_until([&] { return queue_stops() == 2; }, 30), __LINE__,
                "the queue let the renderer go: " + std::to_string(queue_stops()) + " queue stops");
  // Pause is no toggle: twice, and the renderer stays paused on GUPnP's
  // URI.
  const std::string paused = gupnp_control(peers, udn, {"pause"});
  checks.expect(paused == "state=PAUSED_PLAYBACK,PAUSED_PLAYBACK uri=" + other + "\n", __LINE__,
                "Pause twice: " + paused);

  // GUPnP heard PLAYING after every change of track the queue made.
  checks.expect(zm_test::wait_for_text(heard_path, "uri=" + other + "\n", 30), __LINE__,
                "GUPnP heard the other URI: " + zm_test::read_file(heard_path));
  peers.stop(watcher);
  int changes = 0;
  const std::string heard = zm_test::read_file(heard_path);
  // By the renderer's events, each song of the queue played to its end,
  // and the first one, played again, was replaced by GUPnP's URI.
  std::string expected_ends;
  for (const std::string &play : played) expected_ends += "ended=itself uri=" + items_of(play).back() + "\n";
  expected_ends += "ended=replaced uri=" + first_url + "\n";
  checks.expect(lines_starting(heard, "ended=") == expected_ends, __LINE__,
                "how the songs ended, by the renderer's events:\n" + heard);
  const std::string left_stopped = tracks_left_stopped(heard, other, &changes);
  checks.expect(left_stopped.empty() && changes >= 2, __LINE__,
                std::to_string(changes) + " changes of track, left STOPPED: " + left_stopped + "\n" + heard);
  peers.stop(server);
  checks.expect(console.stop() == 0, __LINE__, "console ended");
  return checks.result();
}

bool have_media_tools() { return zm_test::executable(k_ffmpeg); }

std::mutex g_written_lock;
std::string g_written;
int client_connected() noexcept { return 1; }
int client_write(const char *text, size_t length) noexcept {
  std::lock_guard<std::mutex> guard(g_written_lock);
  g_written.append(text, length);
  return 0;
}

// Every event of a renderer carries its transport state; the client hears
// of the state once per change of it, not once per event (a LastChange of
// four variables gave four "play" frames), and of volume and mute.
TEST(ConsoleRendererEvents, OneStateFramePerChangeOfTheState) {
  upnp_mem_init();
  ASSERT_EQ(console_state_init(), 0);
  const np_writer_hooks writer = {client_connected, client_write};
  np_writer_install(&writer);
  const struct {
    int line;
    int32_t state;
    const char *keyword;
    const char *frame;
  } cases[] = {
      {__LINE__, 1, "DmrChangedMetadata", ""},
      {__LINE__, 1, "DmrChangedState", "^^^main dmr event 1 play$$$"},
      {__LINE__, 1, "DmrChangedDuration", ""},
      {__LINE__, 1, "DmrChangedStatus", ""},
      {__LINE__, 1, "DmrChangedVolume", "^^^main dmr event 1 volume$$$"},
      {__LINE__, 3, "DmrChangedState", "^^^main dmr event 1 pause$$$"},
      {__LINE__, 0, "DmrChangedState", "^^^main dmr event 1 stop$$$"},
      {__LINE__, 0, "DmrChangedMute", "^^^main dmr event 1 volume$$$"},
      {__LINE__, 0, "DmrChangedMetadata", ""},
  };
  for (const auto &c : cases) {
    {
      std::lock_guard<std::mutex> guard(g_written_lock);
      g_written.clear();
    }
    lcx_renderer_callback(0x10000, c.state, c.keyword);
    std::lock_guard<std::mutex> guard(g_written_lock);
    EXPECT_EQ(g_written, c.frame) << "line " << c.line;
  }
  np_writer_install(nullptr);
  console_state_release();
}

TEST(ConsoleRendererPeers, GupnpAndNpmClientPlayOnThePublishedRenderer) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  // The install needs the registry, so it runs outside the namespace.
  const std::string npm_module = cp_test::npm_mediarenderer_client(ZM_NPM_PREFIX);
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&]() { return run_peers(dir.path(), npm_module); }, 110);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

TEST(ConsoleRendererPeers, AStrangerIsRefusedAndBounded) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&]() { return run_stranger(dir.path()); }, 110);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

TEST(ConsoleRendererPeers, AQueueOfThreePlaysThroughWithAVolumeChange) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  if (!have_media_tools()) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  mkdir(media.c_str(), 0755);
  // The first song is long enough for the volume change to come during it
  // on any machine; the others end soon.
  const struct {
    const char *file;
    const char *title;
    int seconds;
  } songs[] = {{"one.mp3", "One", 12}, {"two.mp3", "Two", 1}, {"three.mp3", "Three", 1}};
  for (const auto &song : songs) {
    const std::string make = std::string(k_ffmpeg) + " -v error -y -f lavfi -i sine=d=" + std::to_string(song.seconds) +
                             ":f=440 -ac 1 -ar 22050 -c:a libmp3lame -b:a 32k -metadata 'title=" + song.title + "' " +
                             zm_test::shell_quote(media + "/" + song.file) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << song.file;
  }
  auto outcome = zm_test::run_in_netns([&]() { return run_queue(media, dir.path()); }, 115);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
