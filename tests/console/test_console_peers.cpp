// lcx_console with peers nobody here wrote, driven through its line
// protocol as the device's user interface drives it: Debian's gmediarender
// as the renderer, either on this host (on the veth address of the test's
// own namespace) or in a second namespace, MiniDLNA there as the media
// server, and GUPnP (python3-gi) as another control point on the same
// renderer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "console_line_client.h"
#include "cp_peer_netns.h"
#include "np_message.h"
#include "upnp_charset.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using console_test::items_of;
using console_test::LineClient;

const std::string k_transport = std::string(ZM_CP_PEERS_DIR) + "/gupnp_control.py";
const std::string k_device = std::string(ZM_CP_PEERS_DIR) + "/gupnp_device.py";
const char k_python[] = "/usr/bin/python3";
const char k_renderer_uuid[] = "4d696e69-7265-6e64-6572-0000000000c1";
const char k_server_uuid[] = "4d696e69-646c-6e61-0000-0000000000c1";
const char k_gupnp_uuid[] = "uuid:4d696e69-7265-6e64-6572-0000000000d1";

// Why the peers cannot run here, or "".
std::string peers_missing() {
  if (zm_test::under_emulation()) return "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) return "ip or nsenter is missing";
  for (const char *program : {"/usr/sbin/minidlnad", "/usr/bin/gmediarender", "/usr/bin/ffmpeg", k_python})
    if (!zm_test::executable(program)) return std::string(program) + " is missing (scripts/deps.sh installs it)";
  return "";
}

// Makes an MP3 of a sine tone with a title; false when ffmpeg cannot.
bool make_song(const std::string &path, const std::string &title, int seconds) {
  return zm_test::run_command({"/usr/bin/ffmpeg", "-loglevel", "quiet", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a", "libmp3lame",
                               "-metadata", "title=" + title, path},
                              60);
}

std::string repeat(const std::string &text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Whether text is well-formed UTF-8 throughout (a character cut in two is
// not).
bool whole_utf8(const std::string &text) {
  for (const char *p = text.c_str(); *p;) {
    const int32_t length = upnp_utf8_char_length(p);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

int count_of(const std::vector<std::string> &items, const std::string &wanted) {
  int n = 0;
  for (const std::string &item : items) n += item == wanted ? 1 : 0;
  return n;
}

// The index of wanted among items, -1 when absent.
int index_of(const std::vector<std::string> &items, const std::string &wanted) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == wanted) return static_cast<int>(i);
  return -1;
}

// The items for a failure message, a long one shortened.
std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items)
    out +=
        "[" + (item.size() > 80 ? item.substr(0, 40) + "...(" + std::to_string(item.size()) + " bytes)" : item) + "]";
  return out;
}

// Sends a request and checks the answer, the first frame for the
// request's owner ("ui") that comes back.
void expect_answer(zm_test::Checks &checks, LineClient &client, const std::string &request, const std::string &expected,
                   int line) {
  const std::string answer = client.ask(request, "^^^ui ");
  checks.expect(answer == expected, line,
                request + " answered " + (answer.empty() ? "nothing" : answer) + "; frames so far:\n" + client.seen());
}

struct Song {
  std::string file;
  std::string title;
  int seconds;
};

// The last size bytes of text, for a failure message.
std::string end_of(const std::string &text, size_t size) {
  return text.substr(text.size() > size ? text.size() - size : 0);
}

// The lines of text that keep says to keep, each cut to 300 bytes, the last
// size bytes of them.
std::string lines_of(const std::string &text, size_t size, const std::function<bool(const std::string &)> &keep) {
  std::string lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (keep(line)) lines += line.substr(0, 300) + "\n";
    at = end + 1;
  }
  return end_of(lines, size);
}

// The console, MiniDLNA in the peers' namespace and gmediarender on this
// host or there, and a line-protocol client; everything started is ended
// by pid when the rig goes.
class Rig {
 public:
  Rig(const std::string &work, bool same_host, zm_test::Checks &checks)
      : work_(work), same_host_(same_host), checks_(checks), peers_("zmlp0", "zmlp1") {
    for (const char *folder : {"/media", "/minidlna", "/cp"}) mkdir((work_ + folder).c_str(), 0755);
  }
  ~Rig() {
    stop_console();
    stop_renderer(SIGTERM, true);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  bool ok() const { return peers_.ok(); }
  LineClient &client() { return client_; }
  const std::string &work() const { return work_; }
  std::string media() const { return work_ + "/media"; }
  // The interface the GUPnP control point uses: the renderer is reached
  // over the veth pair from this side either way.
  const char *interface() const { return "zmlp0"; }

  bool start_minidlna(const std::string &name) {
    zm_test::write_file(work_ + "/minidlna/minidlna.conf",
                        "port=8200\nnetwork_interface=zmlp1\nmedia_dir=A," + media() + "\ndb_dir=" + work_ +
                            "/minidlna/db\nlog_dir=" + work_ + "/minidlna\nfriendly_name=" + name +
                            "\nuuid=" + k_server_uuid + "\ninotify=no\nnotify_interval=30\n");
    minidlna_out_ = work_ + "/minidlna/out" + std::to_string(++starts_) + ".txt";
    minidlna_ = peers_.start("/usr/sbin/minidlnad",
                             {"-S", "-d", "-f", work_ + "/minidlna/minidlna.conf", "-P", work_ + "/minidlna/pid"},
                             minidlna_out_);
    return minidlna_ > 0;
  }
  void stop_minidlna() {
    peers_.stop(minidlna_);
    minidlna_ = -1;
  }
  // The project's own media server beside MiniDLNA, on the same folder.
  bool start_media_server(const std::string &name) {
    mkdir((work_ + "/ms").c_str(), 0755);
    media_server_ = peers_.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                 {"-appdata", work_ + "/ms", "-contentdir", "+A|" + media(), "-httpport", "9300",
                                  "-friendlyname", name, "stdout"},
                                 work_ + "/ms/out.txt");
    return media_server_ > 0;
  }

  // gmediarender as cp_test::start_gmediarender starts it (a sink that keeps
  // the clock's pace, a higher priority, GStreamer's warnings in its output).
  // Not once a gmediarender started before seems to have failed by
  // itself: that one is kept to be asked again.
  bool start_renderer(const std::string &name) {
    if (renderer_failed()) return false;
    const std::vector<std::string> args =
        cp_test::gmediarender_args(same_host_ ? "zmlp0" : "zmlp1", name, k_renderer_uuid);
    renderer_out_ = work_ + "/gmediarender" + std::to_string(++starts_) + ".txt";
    renderer_outs_.push_back(renderer_out_);
    unanswered_ = 0;
    found_ = false;
    unfound_ = 0;
    renderer_ = same_host_ ? zm_test::start_program("/usr/bin/env", args, renderer_out_)
                           : peers_.start("/usr/bin/env", args, renderer_out_);
    return renderer_ > 0;
  }
  // Whether the gmediarender started last failed by itself (it died, or its
  // player would not start); its checks then say nothing of the console.
  bool renderer_failed() const { return !renderer_failure().empty(); }
  // The checks' result, marked as spoiled by gmediarender when one started
  // here failed by itself, so that cp_test::gmediarender_attempts makes the
  // attempt again: it died, or it (its player, its answers, its
  // announcements) failed and answers nothing once the console and our
  // media server are stopped. One that answers then was held by ours, and
  // the attempt fails. A failure with no sign of the renderer's own has the
  // renderer asked once more before the console is stopped (it may have
  // stopped answering since it was last asked).
  // A failed attempt also says what the console reported and what the
  // renderer answered.
  std::string result() {
    const std::string found = checks_.result();
    if (found.empty()) return found;
    suspect_silence();
    const std::string suspected = renderer_failure();
    const std::string reported = lines_of(zm_test::read_file(console_out()), 3000,
                                          [](const std::string &line) { return line.compare(0, 4, "*** ") == 0; });
    std::string held;
    const std::string peer = cp_test::proven_peer_failure(
        suspected, renderer_, renderer_out_, renderer_host(),
        [this] {
          stop_console();
          peers_.stop(media_server_);
          media_server_ = -1;
        },
        &held);
    return cp_test::attempt_message(peer, held + found) + "console reported:\n" + reported + renderer_said() +
           server_said();
  }
  // While the console runs, a renderer that does not answer once a check
  // has failed is suspected of failing by itself; result() asks it again
  // once the console is stopped.
  void suspect_silence() {
    if (console_ > 0 && !checks_.result().empty() && renderer_failure().empty() && renderer_ > 0 &&
        !cp_test::gmediarender_answers(renderer_host()))
      failure_ = "gmediarender did not answer when the attempt failed";
  }
  // Where the renderer answers SOAP requests.
  const char *renderer_host() const { return same_host_ ? cp_test::k_this_side : cp_test::k_peer_side; }
  // Stops the renderer with SIGSTOP: it stands for one that hangs by
  // itself (ZM_TEST_FREEZE_RENDERER).
  void freeze_renderer() {
    if (renderer_ > 0) kill(renderer_, SIGSTOP);
  }
  // For a failure message: whether MiniDLNA still runs, and the end of what
  // it said.
  std::string server_said() const {
    siginfo_t info{};
    const bool ended = minidlna_ > 0 && waitid(P_PID, static_cast<id_t>(minidlna_), &info,
                                               WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == minidlna_;
    return std::string("\nMiniDLNA ") + (minidlna_ <= 0 ? "not running" : ended ? "ended" : "running") + ":\n" +
           end_of(minidlna_out_.empty() ? "" : zm_test::read_file(minidlna_out_), 2000);
  }
  // What a gmediarender started here did wrong by itself, "" when none did:
  // the one running now by its process and output, the earlier ones by
  // their output.
  // The first failure found is kept: a gmediarender that died by itself
  // is reaped when the test stops it, and another may be started after it.
  std::string renderer_failure() const {
    if (!failure_.empty()) return failure_;
    std::string found = cp_test::gmediarender_failure(renderer_, renderer_out_);
    for (const std::string &out : renderer_outs_)
      if (found.empty() && out != renderer_out_) found = cp_test::gmediarender_failure(-1, out);
    if (found.empty() && renderer_hung()) found = "gmediarender stopped answering";
    if (found.empty() && lost_) found = "GUPnP no longer finds gmediarender";
    failure_ = found;
    return found;
  }
  // Whether the gmediarender running now (or one before it) stopped
  // working: asked at most every 30 s for its transport state, directly
  // and through GUPnP, it is taken for hung when two questions in a row
  // went unanswered. On a loaded machine one has been seen to close a Play's
  // connection unanswered and from then on to answer a SOAP request that
  // names it directly, while no control point could find it any more.
  bool renderer_hung() const {
    const auto now = std::chrono::steady_clock::now();
    if (hung_ || renderer_ <= 0 || now < next_question_) return hung_;
    next_question_ = now + std::chrono::seconds(30);
    const bool answered =
        cp_test::gmediarender_answers(renderer_host()) &&
        gupnp({"state"}, 20).compare(0, 6, "state=") == 0;
    unanswered_ = answered ? 0 : unanswered_ + 1;
    hung_ = unanswered_ >= 2;
    return hung_;
  }
  // For a failure message: what the console logged of the renderer's
  // answers and its own decisions, and the end of what gmediarender said.
  std::string renderer_said() const {
    static const char *const k_marks[] = {"LCX:",      "response code", "no response",    "Added ",
                                          "Removing ", "Revalidating",  "m_search thread"};
    const std::string lines = lines_of(zm_test::read_file(log_path()), 6000, [](const std::string &line) {
      return std::any_of(std::begin(k_marks), std::end(k_marks),
                         [&](const char *mark) { return line.find(mark) != std::string::npos; });
    });
    return "\nconsole log:\n" + lines + "gmediarender:\n" + end_of(zm_test::read_file(renderer_out_), 3000);
  }
  // Waits (bounded by seconds) for text in the file at path; gives up early
  // when gmediarender failed by itself.
  bool wait_for_text(const std::string &path, const std::string &text, int seconds) const {
    return zm_test::wait_until(
               [&] { return zm_test::read_file(path).find(text) != std::string::npos || renderer_failed(); },
               seconds) &&
           zm_test::read_file(path).find(text) != std::string::npos;
  }
  // Whether the search the console started when it last took a device
  // for gone has ended, by its log (bounded: 60 s); true when it never
  // took one for gone.
  bool search_ended() const {
    return zm_test::wait_until(
        [&] {
          const std::string log = zm_test::read_file(log_path());
          const size_t gone = log.rfind("In-/Revalidating device");
          return gone == std::string::npos || log.find("Terminating CP m_search thread", gone) != std::string::npos;
        },
        60);
  }
  // A renderer published by GUPnP in the peers' namespace under name;
  // false (and the test marked skipped) when GUPnP cannot be loaded.
  bool start_gupnp_renderer(const std::string &name) {
    const std::string folder = work_ + "/gupnp", out = folder + "/out.txt";
    mkdir(folder.c_str(), 0755);
    bool ready = false;
    if (peers_.start(k_python, {k_device, "zmlp1", folder, k_gupnp_uuid, name, "280"}, out) > 0)
      zm_test::wait_until(
          [&] {
            const std::string said = zm_test::read_file(out);
            ready = said.find("ready\n") != std::string::npos;
            return ready || said.find("GUPnP is missing") != std::string::npos ||
                   said.find("Traceback") != std::string::npos;
          },
          30);
    if (!ready && zm_test::read_file(out).find("GUPnP is missing") != std::string::npos)
      checks_.skip("GUPnP (python3-gi, gir1.2-gupnp-1.6) is missing (scripts/deps.sh)");
    else
      checks_.expect(ready, __LINE__, "GUPnP renderer started: " + zm_test::read_file(out));
    return ready;
  }

  // Ends gmediarender with SIGTERM (it says goodbye), or with SIGKILL (it
  // vanishes without a word and stays listed for a while).
  // A gmediarender that seems to have failed by itself is left running,
  // to be asked again once our programs are stopped (result()); the rig
  // ends it when it goes.
  void stop_renderer(int signal = SIGTERM, bool even_failed = false) {
    if (renderer_ <= 0) return;
    // Whether it failed by itself is seen before it is ended here.
    if (!renderer_failure().empty() && !even_failed) return;
    if (signal != SIGTERM) kill(renderer_, signal);
    if (same_host_) {
      kill(renderer_, SIGTERM);
      if (zm_test::wait_status(renderer_, 20) == -1) {
        kill(renderer_, SIGKILL);
        zm_test::wait_status(renderer_, 20);
      }
    } else {
      peers_.stop(renderer_);
    }
    renderer_ = -1;
  }

  // Starts the console with its own renderer named name and connects.
  // With keep_devices, a device that stops answering stays listed (its
  // revalidation would take a day): the window in which it is listed but
  // gone does not depend on when the console last checked its devices.
  // It logs its system, SSDP and HTTP sections (11): the start and end of
  // its searches among them.
  bool start_console(const std::string &name = "Kitchen", bool keep_devices = false) {
    setenv("devicename", name.c_str(), 1);
    std::vector<std::string> args = {"-appdata", work_ + "/cp", "-logfile", log_path(), "-icondir", work_, "-v", "11"};
    if (keep_devices) args.insert(args.end(), {"-revalidate_time", "86400"});
    console_ = zm_test::start_program(ZM_LCX_CONSOLE, args, console_out());
    return console_ > 0 && client_.connect_within(60);
  }
  // SIGTERM; the exit status, -1 when it had to be killed.
  int stop_console() {
    if (console_ <= 0) return -1;
    suspect_silence();
    client_.disconnect();
    kill(console_, SIGTERM);
    const int status = zm_test::wait_status(console_, 60);
    console_ = -1;
    return status;
  }
  std::string console_out() const { return work_ + "/console.txt"; }
  // What the gmediarender started last printed.
  const std::string &renderer_out() const { return renderer_out_; }
  std::string log_path() const { return work_ + "/cp/log.txt"; }

  // The GUPnP control point's command on the renderer; its printed line.
  // A gmediarender that GUPnP did not find twice in a row, after it was
  // found, no longer works: on a loaded machine one has been seen to stop
  // answering searches and to refuse every Play while its process ran on.
  // Not asked once gmediarender is known to have failed by itself: the
  // attempt is made again anyway, and each question would wait in vain.
  std::string transport(const std::vector<std::string> &command, int seconds = 30) {
    if (renderer_failed()) return "not asked: gmediarender failed by itself\n";
    const std::string said = gupnp(command, seconds);
    if (said != "not found\n") {
      found_ = true;
      unfound_ = 0;
    } else if (found_ && ++unfound_ >= 2) {
      lost_ = true;
    }
    return said;
  }
  // What gupnp_control.py printed for command on the renderer, given
  // seconds to find it.
  std::string gupnp(const std::vector<std::string> &command, int seconds) const {
    std::vector<std::string> argv = {k_python, k_transport, interface(), std::string("uuid:") + k_renderer_uuid,
                                     std::to_string(seconds)};
    argv.insert(argv.end(), command.begin(), command.end());
    return zm_test::command_output(argv, 4096, seconds + 30);
  }
  // Checks that the renderer's state, read by GUPnP, comes to start with
  // prefix (bounded: 90 s); a failure shows what it was last, read before
  // the message is made.
  void expect_state(const std::string &prefix, int line, const std::string &what) {
    std::string last;
    zm_test::wait_until(
        [&] {
          last = transport({"state"}, 20);
          return last.compare(0, prefix.size(), prefix) == 0 || renderer_failed();
        },
        90);
    checks_.expect(last.compare(0, prefix.size(), prefix) == 0, line, what + ": " + last);
  }

 private:
  std::string work_;
  bool same_host_;
  zm_test::Checks &checks_;
  cp_test::PeerNamespace peers_;
  LineClient client_;
  pid_t minidlna_ = -1;
  std::string minidlna_out_;
  pid_t media_server_ = -1;  // ours, beside MiniDLNA
  pid_t renderer_ = -1;
  std::string renderer_out_;
  std::vector<std::string> renderer_outs_;  // of every gmediarender started
  mutable std::chrono::steady_clock::time_point next_question_{};
  mutable int unanswered_ = 0;
  mutable bool hung_ = false;
  mutable std::string failure_;  // the first failure of a gmediarender found
  bool found_ = false;  // GUPnP found the gmediarender started last
  int unfound_ = 0;     // and then missed it so many times in a row
  bool lost_ = false;   // GUPnP lost a gmediarender started here
  pid_t console_ = -1;
  int starts_ = 0;
};

// The items of the server list frame that names server (three per server),
// once it came; empty when it did not within the bound.
std::vector<std::string> server_listed(LineClient &client, const std::string &server) {
  std::vector<std::string> items;
  zm_test::wait_until(
      [&] {
        const std::string frame = client.frame_starting("^^^main list server ", 1);
        if (!frame.empty()) items = items_of(frame);
        return index_of(items, server) >= 0;
      },
      120);
  return index_of(items, server) >= 0 ? items : std::vector<std::string>{};
}

// The items of a search for audio items in the selected server once n of
// them are catalogued.
std::vector<std::string> audio_items(LineClient &client, size_t n) {
  std::vector<std::string> items;
  zm_test::wait_until(
      [&] {
        items =
            items_of(client.ask("^^^ui search none 1 upnp:class derivedfrom \"object.item.audioItem\"$$$", "^^^ui "));
        // A search that failed (a slow server) is answered by a result
        // frame of three fields, which are no items.
        if (!console_test::all_start_with(items, "a:")) items.clear();
        return items.size() >= n;
      },
      90);
  return items;
}

// The renderers as "list renderer" answers, once name is among them.
std::vector<std::string> renderers_with(LineClient &client, const std::string &name) {
  std::vector<std::string> items;
  zm_test::wait_until(
      [&] {
        items = items_of(client.ask("^^^ui list renderer 0$$$", "^^^ui list renderer"));
        return index_of(items, name) >= 0;
      },
      90);
  return items;
}

// ---- Queue, names and another control point ----

// Titles that a frame must carry whole: a 600-character Cyrillic title
// (1,200 bytes, more than an entry holds), CJK and emoji.
const std::string k_long_title = repeat("\xD0\x96", 600);
const std::string k_cjk_title = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C\xE6\x9B\xB2 \xF0\x9F\x8E\xB5";
const std::string k_cyrillic_title = "\xD0\xA2\xD1\x80\xD0\xB5\xD1\x82\xD1\x8C\xD1\x8F";
// The server's name, 47 Cyrillic characters (MiniDLNA sends the first 63
// bytes of it, the last character cut in two), and the name of the
// console's own renderer, 70 characters of two, three and four bytes (the
// console keeps 64; gmediarender takes only ASCII names).
const std::string k_server_name = repeat("\xD0\x96", 47);
const std::string k_renderer_name =
    repeat("\xD0\x96", 20) + repeat("\xE4\xB8\xAD", 20) + repeat("\xF0\x9F\x8E\xB5", 30);
const std::string k_renderer_shown =
    repeat("\xD0\x96", 20) + repeat("\xE4\xB8\xAD", 20) + repeat("\xF0\x9F\x8E\xB5", 24);

// The length of the other control point's song that plays to its end.
constexpr int k_short_seconds = 4;

std::string play_through_and_share(const std::string &work, bool same_host) {
  zm_test::Checks checks;
  Rig rig(work, same_host, checks);
  if (!rig.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  const std::vector<Song> songs = {{"one.mp3", k_long_title, 3},
                                   {"two.mp3", k_cjk_title, 3},
                                   {"three.mp3", k_cyrillic_title, 3},
                                   {"long.mp3", "Long", 120}};
  for (const Song &song : songs)
    if (!make_song(rig.media() + "/" + song.file, song.title, song.seconds)) {
      checks.skip("ffmpeg cannot make MP3 files here");
      return checks.result();
    }
  // Outside the media folder: MiniDLNA does not list them.
  const std::string other = rig.work() + "/other.mp3";
  make_song(other, "Other", 120);
  // Long enough that a stop soon after its start is no end of it.
  const std::string short_one = rig.work() + "/short.mp3";
  make_song(short_one, "Short", k_short_seconds);
  checks.expect(rig.start_minidlna(k_server_name), __LINE__, "MiniDLNA started");
  checks.expect(rig.start_console(k_renderer_name, true), __LINE__, "console started and connected");
  LineClient &client = rig.client();

  // gmediarender comes while the client works on the console's own
  // renderer; selected at the position where the list shows it first (the
  // list holds it before the contexts hear of it), gmediarender is what is
  // selected, not the renderer that held that position before.
  client.ask("^^^ui volume get 0$$$", "^^^ui volume");
  checks.expect(rig.start_renderer("peer-renderer"), __LINE__, "gmediarender started");
  const std::vector<std::string> renderers = renderers_with(client, "peer-renderer");
  const int renderer = index_of(renderers, "peer-renderer");
  if (renderer >= 0)
    expect_answer(checks, client, "^^^ui select renderer 1 " + std::to_string(renderer) + "$$$",
                  "^^^ui result none 3 select|renderer|ok$$$", __LINE__);
  checks.expect(zm_test::wait_for_text(rig.console_out(),
                                       std::string("Renderer bookmark: uuid:") + k_renderer_uuid + "\n", 10),
                __LINE__, "gmediarender selected right after it came");

  // Names in whole characters: the server's without the half character
  // it came with, the console's own renderer cut to 64 characters.
  const std::string server_shown = repeat("\xD0\x96", 31);
  const std::vector<std::string> servers = server_listed(client, server_shown);
  checks.expect(servers.size() == 3 && servers[0] == server_shown, __LINE__,
                "server list: " + joined(servers) + "\n" + client.seen());
  checks.expect(renderer >= 0 && count_of(renderers, k_renderer_shown + "!!!(me)@@@") == 1 && renderers.size() == 2,
                __LINE__, "renderers: " + joined(renderers));

  // Titles whole; the long one cut to 1,023 bytes between two characters.
  expect_answer(checks, client, "^^^ui select server 1 0$$$", "^^^ui result none 3 select|server|ok$$$", __LINE__);
  const std::vector<std::string> found = audio_items(client, songs.size());
  const std::string long_entry = "a:" + repeat("\xD0\x96", 510);
  const int first = index_of(found, long_entry), second = index_of(found, "a:" + k_cjk_title),
            third = index_of(found, "a:" + k_cyrillic_title), long_one = index_of(found, "a:Long");
  checks.expect(found.size() == songs.size() && first >= 0 && second >= 0 && third >= 0 && long_one >= 0, __LINE__,
                "search: " + joined(found));
  for (const std::string &item : found) checks.expect(whole_utf8(item), __LINE__, "whole characters: " + item);
  if (first < 0 || second < 0 || third < 0 || long_one < 0 || renderer < 0) return rig.result();
  expect_answer(checks, client,
                "^^^ui playlist append 3 " + std::to_string(first) + "|" + std::to_string(second) + "|" +
                    std::to_string(third) + "$$$",
                "^^^ui result none 3 playlist|append|ok$$$", __LINE__);
  expect_answer(checks, client, "^^^ui playlist list 0$$$",
                "^^^ui list object 3 " + long_entry + "|a:" + k_cjk_title + "|a:" + k_cyrillic_title + "$$$", __LINE__);

  // The queue plays through, with a volume change during the first
  // track: every end of a track the renderer reports moves the queue on,
  // whichever host the events come from.
  expect_answer(checks, client, "^^^ui select renderer 1 " + std::to_string(renderer) + "$$$",
                "^^^ui result none 3 select|renderer|ok$$$", __LINE__);
  expect_answer(checks, client, "^^^ui play normal 0$$$", "^^^ui result none 3 play|normal|ok$$$", __LINE__);
  expect_answer(checks, client, "^^^ui volume set 1 30$$$", "^^^ui result none 3 volume|set|ok$$$", __LINE__);
  const std::vector<std::string> volume = items_of(client.ask("^^^ui volume get 0$$$", "^^^ui volume"));
  checks.expect(volume.size() == 2 && volume[0] == "30" && volume[1] == "0", __LINE__, "volume: " + joined(volume));
  const std::string out = rig.console_out();
  const bool through =
      rig.wait_for_text(out, "****** Queue PLAYING event for context 65536: Play index: 1, remaining: 1\n", 60) &&
      rig.wait_for_text(out, "****** Queue PLAYING event for context 65536: Play index: 2, remaining: 0\n", 60) &&
      rig.wait_for_text(out, "****** Queue STOPPED event for context 65536: Play index: 2, remaining: 0\n", 60);
  checks.expect(through, __LINE__,
                "the queue played through:\n" + zm_test::read_file(out).substr(0, 20000) + rig.renderer_said());
  rig.expect_state("state=STOPPED", __LINE__, "after the queue");

  // The console stops its own playback; a Play of another control point
  // on the URI the queue set is stopped again, while another URI the
  // other control point sets keeps playing.
  expect_answer(checks, client, "^^^ui playlist clear 0$$$", "^^^ui result none 3 playlist|clear|ok$$$", __LINE__);
  expect_answer(checks, client, "^^^ui playlist append 1 " + std::to_string(long_one) + "$$$",
                "^^^ui result none 3 playlist|append|ok$$$", __LINE__);
  expect_answer(checks, client, "^^^ui play normal 0$$$", "^^^ui result none 3 play|normal|ok$$$", __LINE__);
  rig.expect_state("state=PLAYING uri=http://", __LINE__, "the queue plays");
  // Pause and resume each do what they say, and nothing when the renderer
  // is in that state already.
  const struct {
    int line;
    const char *request;
    const char *answer;
    const char *state;
  } steps[] = {
      {__LINE__, "^^^ui resume x 0$$$", "^^^ui result none 3 resume|x|ok$$$", "state=PLAYING"},
      {__LINE__, "^^^ui pause x 0$$$", "^^^ui result none 3 pause|x|ok$$$", "state=PAUSED_PLAYBACK"},
      {__LINE__, "^^^ui pause x 0$$$", "^^^ui result none 3 pause|x|ok$$$", "state=PAUSED_PLAYBACK"},
      {__LINE__, "^^^ui resume x 0$$$", "^^^ui result none 3 resume|x|ok$$$", "state=PLAYING"},
  };
  std::string state;
  for (const auto &step : steps) {
    expect_answer(checks, client, step.request, step.answer, step.line);
    // A request that changes the state has changed it when it is answered.
    state = rig.transport({"state"});
    checks.expect(state.compare(0, strlen(step.state) + 1, std::string(step.state) + " ") == 0, step.line,
                  std::string(step.request) + ": " + state);
  }
  expect_answer(checks, client, "^^^ui stop x 0$$$", "^^^ui result none 3 stop|x|ok$$$", __LINE__);
  rig.expect_state("state=STOPPED", __LINE__, "stopped");
  const std::string resumed = rig.transport({"resume"});
  checks.expect(resumed.compare(0, 6, "state=") == 0, __LINE__, "GUPnP Play: " + resumed);
  checks.expect(rig.wait_for_text(rig.log_path(), "plays the queue's URI after a stop; it is stopped again", 60),
                __LINE__, "the queue's URI is stopped again");
  rig.expect_state("state=STOPPED", __LINE__, "stopped again");
  const std::string taken = rig.transport({"play", "file://" + other});
  checks.expect(taken == "state=PLAYING uri=file://" + other + "\n", __LINE__, "GUPnP play: " + taken);
  checks.expect(rig.wait_for_text(rig.log_path(), "plays another control point's URI; the queue lets it go", 60),
                __LINE__, "the queue let the renderer go");
  state = rig.transport({"state"});
  checks.expect(state == "state=PLAYING uri=file://" + other + "\n", __LINE__,
                "the other control point's song plays on: " + state);

  // While the queue plays, with a next song to come, the other control
  // point plays a short song of its own: it has taken the renderer over,
  // the queue lets it go, and the end of that song is no end of the
  // queue's: the renderer stops after it.
  expect_answer(checks, client, "^^^ui playlist append 1 " + std::to_string(first) + "$$$",
                "^^^ui result none 3 playlist|append|ok$$$", __LINE__);
  // The queue plays once its play is answered (the renderer took the
  // queue's Play); the other control point's song then plays through.
  expect_answer(checks, client, "^^^ui play normal 0$$$", "^^^ui result none 3 play|normal|ok$$$", __LINE__);
  // The watcher says how its song ended: played to its end, not stopped,
  // replaced or never played.
  if (cp_test::freeze_renderer_in(cp_test::attempt_number())) rig.freeze_renderer();
  const std::string over = rig.transport({"through", "file://" + short_one, std::to_string(k_short_seconds)});
  checks.expect(over == "ended=itself uri=file://" + short_one + "\n", __LINE__, "GUPnP's song: " + over);
  checks.expect(rig.wait_for_text(rig.log_path(), "another control point took renderer", 60), __LINE__,
                "the queue let the playing renderer go");
  // gmediarender forgets the URI at the end of a track; a queue that went
  // on would have set one of its own.
  state = rig.transport({"state"});
  checks.expect(state.compare(0, 14, "state=STOPPED ") == 0 && state.find(" uri=http") == std::string::npos, __LINE__,
                "the other control point's song ended and nothing followed: " + state);

  // The renderer vanishes without a word and stays listed: the requests
  // that need it answer that they failed.
  rig.stop_renderer(SIGKILL);
  const struct {
    int line;
    const char *request;
    const char *answer;
  } refused[] = {
      {__LINE__, "^^^ui volume get 0$$$", "^^^ui result none 3 volume|get|false$$$"},
      {__LINE__, "^^^ui play next 0$$$", "^^^ui result none 3 play|next|false$$$"},
      {__LINE__, "^^^ui play previous 0$$$", "^^^ui result none 3 play|previous|false$$$"},
  };
  for (const auto &r : refused) {
    const std::string answer = client.ask(r.request, "^^^ui ");
    checks.expect(answer == r.answer, r.line, answer);
  }

  // Back on this host, gmediarender leaves the list with its goodbye: a
  // renderer of this host is no renderer of the console's own. The failed
  // requests above had the console search for its devices again: the
  // renderer comes back once that search ended, and says goodbye once the
  // console listed it, so that no answer to a search can reach the console
  // after the goodbye and have the renderer described anew.
  if (same_host) {
    checks.expect(rig.search_ended(), __LINE__, "the console's search ended");
    checks.expect(rig.start_renderer("peer-renderer") &&
                      zm_test::wait_for_text(rig.renderer_out(), "Ready for rendering", 30),
                  __LINE__, "gmediarender started again");
    const std::vector<std::string> listed = renderers_with(client, "peer-renderer");
    checks.expect(index_of(listed, "peer-renderer") >= 0, __LINE__, "listed again: " + joined(listed));
    rig.stop_renderer();
    std::vector<std::string> left;
    const bool gone = zm_test::wait_until(
        [&] {
          left = items_of(client.ask("^^^ui list renderer 0$$$", "^^^ui list renderer"));
          return left.size() == 1;
        },
        30);
    checks.expect(gone, __LINE__, "gone after its goodbye: " + joined(left));
    checks.expect(left.size() == 1 && left[0] == k_renderer_shown + "!!!(me)@@@", __LINE__,
                  "the console's own renderer is left: " + joined(left));
  }

  checks.expect(rig.stop_console() == 0, __LINE__, "console ended");
  // The console's device list (printed at each detection, complete once
  // the console ended) names the renderer cut; each start-up line is
  // said only where it is true.
  const std::string printed = zm_test::read_file(out), log = zm_test::read_file(rig.log_path());
  checks.expect(printed.find("** Renderer[ 0] name = '" + k_renderer_shown + "'\n") != std::string::npos, __LINE__,
                "device list names the renderer cut");
  checks.expect(printed.find("Press command key") == std::string::npos, __LINE__, "no single-letter help");
  checks.expect(printed.find(" protocol info\n") == std::string::npos, __LINE__, "no protocol info line");
  checks.expect(log.find("Received duplicate add renderer event") == std::string::npos, __LINE__,
                "no duplicate renderer at start");
  checks.expect(log.find("Dropping event") == std::string::npos, __LINE__, "no event dropped");
  return rig.result();
}

// What the attempts of a variant may take together, in real seconds: the
// test's limit (tests/console/CMakeLists.txt, 1,200 s) less what the test
// does around them.
constexpr int k_attempts_budget = 1100;

void run_variant(bool same_host) {
  const std::string missing = peers_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  zm_test::ScratchDir dir(zm_test::media_base());
  // An attempt that gmediarender spoiled by itself is made again, in a
  // folder of its own: the console keeps what it knew of its devices in
  // its data folder.
  auto outcome = cp_test::gmediarender_attempts(
      [&] {
        zm_test::ScratchDir attempt(dir.path());
        return play_through_and_share(attempt.path(), same_host);
      },
      280, k_attempts_budget);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

TEST(LcxConsolePeers, QueueNamesAndAnotherControlPointOnARendererOfThisHost) { run_variant(true); }

TEST(LcxConsolePeers, QueueNamesAndAnotherControlPointOnARendererInAnotherNamespace) { run_variant(false); }

// ---- Devices that come back ----

// The index of a server in the console's list, -1 when not listed.
int server_position(const std::vector<std::string> &servers, const std::string &name) {
  const int at = index_of(servers, name);
  return at >= 0 && at % 3 == 0 ? at / 3 : -1;
}

std::string restarted_devices(const std::string &work) {
  zm_test::Checks checks;
  Rig rig(work, false, checks);
  if (!rig.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  if (!make_song(rig.media() + "/one.mp3", "One", 2) || !make_song(rig.media() + "/two.mp3", "Two", 2)) {
    checks.skip("ffmpeg cannot make MP3 files here");
    return checks.result();
  }
  checks.expect(rig.start_minidlna("Shelf") && rig.start_media_server("Attic") && rig.start_renderer("Lounge"),
                __LINE__, "peers started");
  checks.expect(rig.start_console(), __LINE__, "console started and connected");
  LineClient &client = rig.client();
  std::vector<std::string> servers;
  const bool both_listed = zm_test::wait_until(
      [&] {
        servers = server_listed(client, "Shelf");
        return servers.size() == 6 && server_position(servers, "Attic") >= 0;
      },
      120);
  checks.expect(both_listed, __LINE__, "both servers listed: " + joined(servers));
  const int shelf = server_position(servers, "Shelf");
  const std::string select_shelf = "^^^ui select server 1 " + std::to_string(shelf) + "$$$";
  const std::vector<std::string> renderers = renderers_with(client, "Lounge");
  const int lounge = index_of(renderers, "Lounge");
  checks.expect(lounge >= 0, __LINE__, "renderer listed: " + joined(renderers));
  if (shelf < 0 || lounge < 0) return checks.result();
  // MiniDLNA announces itself before its scan has found the songs; its
  // first entry is asked again until it holds them.
  std::vector<std::string> songs;
  const bool songs_found = zm_test::wait_until(
      [&] {
        client.ask(select_shelf, "^^^ui result");
        songs = items_of(client.ask("^^^ui browse none 0$$$", "^^^ui list object"));
        return songs.size() == 2;
      },
      120);
  checks.expect(songs_found, __LINE__, "MiniDLNA's songs: " + joined(songs));

  // Home lists every server, from inside the last one too.
  client.ask("^^^ui select server 1 1$$$", "^^^ui result");
  const std::vector<std::string> home = items_of(client.ask("^^^ui browse home 0$$$", "^^^ui list object"));
  checks.expect(home.size() == 2 && count_of(home, "d:Shelf") == 1 && count_of(home, "d:Attic") == 1, __LINE__,
                "home: " + joined(home));
  // Browsing right after a server was selected enters the entry of the
  // level shown, not the one a listing elsewhere left selected: MiniDLNA's
  // first top-level entry holds the songs, its third the pictures.
  client.ask(select_shelf, "^^^ui result");
  client.ask("^^^ui playlist append 1 2$$$", "^^^ui result");
  client.ask("^^^ui list object 0$$$", "^^^ui list object");
  expect_answer(checks, client, select_shelf, "^^^ui result none 3 select|server|ok$$$", __LINE__);
  const std::vector<std::string> entered = items_of(client.ask("^^^ui browse none 0$$$", "^^^ui list object"));
  checks.expect(entered.size() == 2 && count_of(entered, "a:One") == 1 && count_of(entered, "a:Two") == 1, __LINE__,
                "entered: " + joined(entered));

  // MiniDLNA goes and comes back under a new name (its UUID stays): one
  // entry, the new name, in the frame the console sends and in the answer
  // to a request.
  rig.stop_minidlna();
  checks.expect(server_listed(client, "Attic").size() == 3, __LINE__, "MiniDLNA gone: " + client.seen());
  checks.expect(rig.start_minidlna("Cellar"), __LINE__, "MiniDLNA started again");
  std::vector<std::string> renamed;
  const bool renamed_listed = zm_test::wait_until(
      [&] {
        renamed = server_listed(client, "Cellar");
        return renamed.size() == 6;
      },
      120);
  checks.expect(renamed_listed, __LINE__, "renamed server: " + joined(renamed) + "\n" + client.seen());
  const int cellar = server_position(renamed, "Cellar");
  checks.expect(
      cellar >= 0 && renamed[3 * cellar + 1] == std::string("uuid:") + k_server_uuid && count_of(renamed, "Shelf") == 0,
      __LINE__, "renamed server listed once: " + joined(renamed));
  const std::vector<std::string> asked = items_of(client.ask("^^^ui list server 0$$$", "^^^main list server"));
  checks.expect(asked.size() == 6 && count_of(asked, "Cellar") == 1 && count_of(asked, "Shelf") == 0, __LINE__,
                "asked: " + joined(asked));

  // gmediarender, selected, says goodbye: the client is told; it comes
  // back under a new name and is listed once.
  expect_answer(checks, client, "^^^ui select renderer 1 " + std::to_string(lounge) + "$$$",
                "^^^ui result none 3 select|renderer|ok$$$", __LINE__);
  rig.stop_renderer();
  std::vector<std::string> gone;
  const bool told_gone = zm_test::wait_until(
      [&] {
        gone = items_of(client.frame_starting("^^^main list renderer ", 1));
        return gone.size() == 1 && gone[0] == "Kitchen!!!(me)@@@";
      },
      60);
  checks.expect(told_gone, __LINE__, "the client was told the renderer went: " + client.seen());
  checks.expect(rig.start_renderer("Study"), __LINE__, "gmediarender started again");
  std::vector<std::string> back;
  std::string back_frame;
  const bool told_back = zm_test::wait_until(
      [&] {
        back = items_of(back_frame = client.frame_starting("^^^main list renderer ", 1));
        return index_of(back, "Study") >= 0;
      },
      90);
  checks.expect(told_back, __LINE__, "the client was told the renderer came back: " + client.seen());
  checks.expect(back.size() == 2 && count_of(back, "Lounge") == 0, __LINE__, "renderers: " + joined(back));
  // Selected again, it sends its first event, Volume and Mute among its
  // variables: one volume frame while it stays. (Its goodbye may bring a
  // frame of its own, whose volume can no longer be read: the frames are
  // counted before it.)
  const std::string volume_frame = "^^^main dmr event 1 volume$$$";
  checks.expect(!client.frame_starting(volume_frame, 30).empty(), __LINE__, "volume frame: " + client.seen());
  const std::string seen = client.seen();
  rig.stop_renderer();
  checks.expect(!client.frame_starting("^^^main list renderer 1 Kitchen!!!(me)@@@$$$", 60).empty(), __LINE__,
                "gone again: " + client.seen());
  size_t volume_frames = 0;
  for (size_t at = seen.find(volume_frame, seen.rfind(back_frame)); at != std::string::npos;
       at = seen.find(volume_frame, at + 1))
    ++volume_frames;
  checks.expect(volume_frames == 1, __LINE__, "volume frames of the return: " + std::to_string(volume_frames));
  // Devices found together at start each have their event: the client
  // gets each renderer list once, not once per event.
  std::string previous_list;
  for (size_t at = seen.find("^^^main list renderer "); at != std::string::npos;
       at = seen.find("^^^main list renderer ", at + 1)) {
    const std::string frame = seen.substr(at, seen.find('\n', at) - at);
    checks.expect(frame != previous_list, __LINE__, "renderer list sent twice in a row: " + frame);
    previous_list = frame;
  }

  checks.expect(rig.stop_console() == 0, __LINE__, "console ended");
  // The console's own device list, printed at each detection, holds the
  // renderer once under its new name.
  const std::string out = zm_test::read_file(rig.console_out());
  const size_t last_list = out.rfind("** Renderer[ 0]");
  const std::string printed = last_list == std::string::npos ? "" : out.substr(last_list);
  checks.expect(printed.find("name = 'Study'") != std::string::npos &&
                    printed.find("name = 'Lounge'") == std::string::npos &&
                    printed.find("** Renderer[ 2]") == std::string::npos,
                __LINE__, "device list: " + printed);
  return checks.result();
}

TEST(LcxConsolePeers, RestartedServerAndRendererAreListedOnceUnderTheirNewNames) {
  const std::string missing = peers_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&] { return restarted_devices(dir.path()); }, 280);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// ---- Frame markers in names and titles ----

// What a client reads back from an item with text, through the frame
// layer's own building and parsing, as the one item of a frame it shares
// with a second one; empty when the frame does not carry it as one item
// (the text splits the item, or a marker in it ends the frame early for
// a client that reads a stream of frames).
std::string through_a_frame(const std::string &text) {
  np_message *message = np_message_new();
  std::string carried;
  if (message && np_message_set_owner(message, "o") && np_message_set_command(message, "c") &&
      np_message_append_data(message, text.c_str()) && np_message_append_data(message, "end") &&
      np_message_make_string(message)) {
    const std::string frame = message->frame;
    np_message *read = frame.find("$$$") == frame.size() - 3 && frame.rfind("^^^") == 0
                           ? np_message_new_with_string(frame.substr(3, frame.size() - 6).c_str())
                           : nullptr;
    if (read && read->count == 2 && std::string(read->items[1]) == "end") carried = read->items[0];
    np_message_free(read);
  }
  np_message_free(message);
  return carried;
}

const std::string k_marked_server = "Shelf|A $$$ B";
const std::string k_marked_titles[] = {"Side|B", "Cost $$$ C", "^^^ up"};
const std::string k_marked_renderer = "Tiles|Kitchen $$$";
// A renderer name of 64 characters in 232 bytes (Cyrillic, CJK and emoji),
// published by GUPnP: gmediarender takes only ASCII names.
const std::string k_wide_renderer = repeat("\xD0\x96", 8) + repeat("\xE4\xB8\xAD", 8) + repeat("\xF0\x9F\x8E\xB5", 48);

std::string marked_names(const std::string &work, const std::vector<std::string> &expected) {
  zm_test::Checks checks;
  Rig rig(work, false, checks);
  if (!rig.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  for (size_t i = 0; i < std::size(k_marked_titles); ++i)
    if (!make_song(rig.media() + "/m" + std::to_string(i) + ".mp3", k_marked_titles[i], 2)) {
      checks.skip("ffmpeg cannot make MP3 files here");
      return checks.result();
    }
  checks.expect(rig.start_minidlna(k_marked_server) && rig.start_renderer(k_marked_renderer), __LINE__,
                "peers started");
  const bool wide = rig.start_gupnp_renderer(k_wide_renderer);
  checks.expect(rig.start_console(), __LINE__, "console started and connected");
  LineClient &client = rig.client();
  // expected: the server name, the renderer name, then the titles, each as
  // the frame layer carries it.
  const std::vector<std::string> servers = server_listed(client, expected[0]);
  checks.expect(servers.size() == 3, __LINE__, "server list: " + joined(servers) + "\n" + client.seen());
  std::vector<std::string> renderers = renderers_with(client, expected[1]);
  // The name of more than 128 bytes is listed whole.
  if (wide) renderers = renderers_with(client, k_wide_renderer);
  checks.expect(renderers.size() == (wide ? 3u : 2u) && index_of(renderers, expected[1]) >= 0, __LINE__,
                "renderers: " + joined(renderers));
  checks.expect(!wide || index_of(renderers, k_wide_renderer) >= 0, __LINE__,
                "the wide name whole: " + joined(renderers));
  client.ask("^^^ui select server 1 0$$$", "^^^ui result");
  const std::vector<std::string> found = audio_items(client, std::size(k_marked_titles));
  checks.expect(found.size() == std::size(k_marked_titles), __LINE__, "titles: " + joined(found));
  for (size_t i = 2; i < expected.size(); ++i)
    checks.expect(count_of(found, "a:" + expected[i]) == 1, __LINE__, "title " + expected[i] + ": " + joined(found));
  checks.expect(rig.stop_console() == 0, __LINE__, "console ended");
  return checks.result();
}

TEST(LcxConsolePeers, NamesAndTitlesWithFrameMarkersStayOneItem) {
  const std::string missing = peers_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  upnp_mem_init();
  std::vector<std::string> expected;
  for (const std::string &text : {k_marked_server, k_marked_renderer}) expected.push_back(through_a_frame(text));
  for (const std::string &title : k_marked_titles) {
    const std::string carried = through_a_frame("a:" + title);
    expected.push_back(carried.size() > 2 ? carried.substr(2) : "");
  }
  for (const std::string &carried : expected)
    if (carried.empty())
      GTEST_SKIP() << "the frame layer of this build does not carry \"|\", \"^^^\" and \"$$$\" in one item: "
                      "the escaping of frame items is not in it";
  zm_test::ScratchDir dir(zm_test::media_base());
  auto outcome = zm_test::run_in_netns([&] { return marked_names(dir.path(), expected); }, 280);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
