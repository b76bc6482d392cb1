// The GENA client against real devices in a namespace of the test's own:
// gmediarender (with null sinks) sends LastChange events for its
// AVTransport, the project's media server ContentDirectory events when its
// catalogue changes. The control point subscribes automatically, with the
// exact request a device expects, and unsubscribes at exit.

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "cp_peer_netns.h"
#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_eventing.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_server.h"
#include "zm_test_log.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// Events travel one way here: the subscription callback appends each delivery to a shared list
// under a mutex, and the test body reads that list through a cursor that only moves forward. Each
// wait therefore starts after the events that earlier waits examined, so the order of the test's
// steps matters. The scenario runs inside a network namespace, gathers its findings in a checks
// object and hands them back as one string, where an empty string means success.
struct Delivered {
  int32_t type;
  int32_t index;
  int32_t service;
  uint32_t seq;
  int32_t transport_state;
  std::string body;
};

std::mutex g_mutex;
// Guarded by g_mutex. Entries are only appended, never removed, so an index held by a waiter stays
// valid while new events arrive.
std::vector<Delivered> g_subscription_events;

// Decodes the transport state for every service, although only the AVTransport waits look at it.
// The body is kept as a std::string, so a record does not depend on the pointer after the callback
// returns; a null body is stored as an empty string.
int32_t record_subscription_event(int32_t type, int32_t index, int32_t service, uint32_t seq, const char *body) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_subscription_events.push_back(
      {type, index, service, seq, upnp_cp_get_event_TransportState(body), body ? body : ""});
  return 0;
}

// The first delivery since from that fits; false when none came in time.
bool wait_delivery(size_t *from, int seconds, Delivered *out, const std::function<bool(const Delivered &)> &fits) {
  // The lock is taken anew for each evaluation, so the callback can append between two of them.
  // Rejected events are passed for good, and a match is passed too: if indexes 0 to 2 are waiting
  // and 1 fits, *from ends at 2. On a timeout *out keeps its former value.
  return zm_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> guard(g_mutex);
        for (; *from < g_subscription_events.size(); ++*from)
          if (fits(g_subscription_events[*from])) {
            *out = g_subscription_events[(*from)++];
            return true;
          }
        return false;
      },
      seconds);
}

// A renderer counts as subscribed only when both its AVTransport and RenderingControl entries have
// a subscribe time; any other type is looked up as a server. Failing to get the lock reads as "not
// yet", which suits a caller that asks repeatedly. The index must be valid, as it is not checked
// here.
bool subscribed(int32_t type, int32_t index) {
  if (!upnp_cp_lock_section()) return false;
  bool ok;
  if (type == UPNP_CP_RENDERER)
    ok = g_cp_renderers[index].avt.subscribe_time > 0 && g_cp_renderers[index].rcs.subscribe_time > 0;
  else
    ok = g_cp_servers[index].cds.subscribe_time > 0;
  upnp_cp_unlock_section();
  return ok;
}

TEST(CpEventingPeers, RendererAndServerEventsReachTheCallback) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "multicast socket options are not translated under emulation";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) GTEST_SKIP() << "ip or nsenter is missing";
  if (!zm_test::executable("/usr/bin/gmediarender")) GTEST_SKIP() << "gmediarender is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(zm_test::media_base());
  // The MP3 is encoded in staging, outside the served directory, so the catalogue lacks it until
  // the test moves it in.
  const std::string media = dir.file("media"), ms = dir.file("ms"), staging = dir.file("staging");
  for (const std::string &d : {media, ms, staging}) mkdir(d.c_str(), 0755);
  const std::string mp3 = staging + "/tone.mp3";
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                             "-c:a", "libmp3lame", "-b:a", "64k", mp3},
                            60))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  // The renderer's GStreamer here has no HTTP source: it plays a local file.
  const std::string ogg = dir.file("tone.ogg");
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                             "-c:a", "libvorbis", ogg},
                            60))
    GTEST_SKIP() << "ffmpeg with a Vorbis encoder is missing (scripts/deps.sh installs it)";
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmev0", "zmev1");
        if (!peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        // Capture begins before the control point starts, because the SUBSCRIBE and UNSUBSCRIBE
        // requests are later counted from this log.
        zm_test::LogCapture log(LOG_EVENTING);
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");
        // Registered before any subscription is enabled; otherwise the initial event, which is
        // sent once per subscription, could be missed.
        upnp_cp_register_subscription_callback(record_subscription_event);

        cp_test::start_gmediarender(&peers, "000000000002", dir.file("gmediarender.out"));
        peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                    {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                     "peer-zavrel", "stdout"},
                    ms + "/out.txt");
        checks.expect(zm_test::wait_until(
                          [] {
                            return cp_test::device_named(1, "peer-renderer") >= 0 &&
                                   cp_test::device_named(0, "peer-zavrel") >= 0;
                          },
                          90),
                      __LINE__, "both described");
        const int32_t r = cp_test::device_named(1, "peer-renderer");
        const int32_t s = cp_test::device_named(0, "peer-zavrel");
        // Both values index the global device tables below, so a negative one must end the run
        // here; the failed wait above is already recorded.
        if (r < 0 || s < 0) return checks.result();

        // The renderer: the exact SUBSCRIBE of both services, and the
        // initial LastChange event with a transport state.
        size_t seen = 0;
        Delivered d;
        checks.expect(upnp_control_enable_auto_subscription(r, 1, 1) == 0, __LINE__, "renderer auto-subscription");
        checks.expect(zm_test::wait_until([&] { return subscribed(1, r); }, 30), __LINE__, "renderer subscribed");
        char callback[64] = "";
        // Copied under the lock, then used without it. If the lock is refused the buffer stays
        // empty and the prefix check below fails.
        if (upnp_cp_lock_section()) {
          snprintf(callback, sizeof callback, "%s", g_cp_renderers[r].device.callback);
          upnp_cp_unlock_section();
        }
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // callback must begin with this side's address and a colon, without a scheme.
        checks.expect(std::string(callback).rfind(std::string(cp_test::k_this_side) + ":", 0) == 0, __LINE__,
                      std::string("callback ") + callback);
        // Starting at a line break and ending with the blank line pins the whole tail of the
        // request: an additional header after CALLBACK, or another order, would not match.
        const std::string expected = std::string("\r\nCALLBACK: <http://") + callback +
                                     "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n";
        const std::string text = log.text();
        size_t subscribes = 0;
        for (size_t at = text.find("upnp_cp_subscribe Sending subscribe:\nSUBSCRIBE /"); at != std::string::npos;
             at = text.find("upnp_cp_subscribe Sending subscribe:\nSUBSCRIBE /", at + 1))
          if (text.compare(text.find("\r\nCALLBACK", at), expected.size(), expected) == 0) ++subscribes;
        // One request each for the renderer's two services. The server's auto-subscription is
        // enabled only later, so it cannot add to this count.
        checks.expect(subscribes == 2, __LINE__, "two exact SUBSCRIBE requests, found " + std::to_string(subscribes));
        checks.expect(wait_delivery(&seen, 30, &d,
                                    [&](const Delivered &e) { return e.type == 1 && e.index == r && e.service == 4; }),
                      __LINE__, "initial AVTransport event");
        // GENA numbers the initial event of a subscription 0. The wait does not filter on SEQ, so
        // this checks the first AVTransport event that arrived.
        checks.expect(d.seq == 0 && d.transport_state >= 0, __LINE__,
                      "initial event SEQ " + std::to_string(d.seq) + " state " + std::to_string(d.transport_state));

        // Play and Stop come back as LastChange events: PLAYING (1), then
        // STOPPED (0). Other states may come between (a transition).
        const std::string file = "file://" + ogg;
        checks.expect(upnp_set_AVTransportURI(r, file.c_str(), nullptr) == 0, __LINE__, "SetAVTransportURI");
        // The order matters: the wait for PLAYING moves the cursor past everything before it, so a
        // STOPPED reported in the initial event cannot satisfy the wait after Stop.
        for (const int32_t state : {1, 0}) {
          checks.expect((state == 1 ? upnp_play(r) : upnp_stop(r)) == 0, __LINE__, state == 1 ? "Play" : "Stop");
          checks.expect(wait_delivery(&seen, 30, &d,
                                      [&](const Delivered &e) {
                                        return e.type == 1 && e.index == r && e.service == 4 &&
                                               e.transport_state == state;
                                      }),
                        __LINE__, "an event with TransportState " + std::to_string(state));
        }

        // The server: its initial event, then one when a file is added.
        checks.expect(upnp_control_enable_auto_subscription(s, 1, 0) == 0, __LINE__, "server auto-subscription");
        checks.expect(wait_delivery(&seen, 30, &d,
                                    [&](const Delivered &e) { return e.type == 0 && e.index == s && e.service == 8; }),
                      __LINE__, "initial ContentDirectory event");
        checks.expect(d.body.find("SystemUpdateID") != std::string::npos, __LINE__, "initial body: " + d.body);
        // A rename within the scratch directory makes the finished file appear in one step, so the
        // server does not come upon a half-written MP3.
        checks.expect(rename(mp3.c_str(), (media + "/tone.mp3").c_str()) == 0, __LINE__, "file added");
        checks.expect(wait_delivery(&seen, 90, &d,
                                    [&](const Delivered &e) {
                                      // Requiring SEQ 1 or more rules out an initial event,
                                      // leaving only a notification of a later change.
                                      return e.type == 0 && e.index == s && e.service == 8 && e.seq >= 1;
                                    }),
                      __LINE__, "ContentDirectory event after the file was added");

        upnp_cp_register_subscription_callback(nullptr);
        upnp_control_exit();
        // A fresh copy of the log is needed, since the earlier one was taken before the exit above
        // sent its unsubscriptions.
        const std::string after = log.text();
        size_t unsubscribes = 0;
        for (size_t at = after.find("upnp_cp_unsubscribe Sending unsubscribe:\nUNSUBSCRIBE /"); at != std::string::npos;
             at = after.find("upnp_cp_unsubscribe Sending unsubscribe:\nUNSUBSCRIBE /", at + 1))
          ++unsubscribes;
        // Two services of the renderer and one of the server make three.
        checks.expect(unsubscribes == 3, __LINE__, "UNSUBSCRIBE of the three services at exit: " +
                                                       std::to_string(unsubscribes));
        checks.expect(after.find("CP received error in unsubscribe response") == std::string::npos, __LINE__,
                      "unsubscriptions accepted");
        // Adds the log only when something has already been recorded, so a passing run still
        // returns an empty string; the excerpt stops at 20000 characters.
        if (!checks.result().empty()) checks.expect(false, __LINE__, "log:\n" + after.substr(0, 20000));
        upnp_ini_file_release();
        return checks.result();
      },
      300);
  // A skip decided inside the namespace comes back as part of the outcome and has to be turned
  // into a GoogleTest skip here, before the message is compared with the empty string.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
