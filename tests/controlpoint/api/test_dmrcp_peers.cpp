// The renderer control-point API on Debian's gmediarender, found by the
// running library on a veth pair (libupnp will not serve on loopback):
// volume in percent, mute, pause and resume by the transport state and
// stop take effect on the device, its LastChange events reach a context's
// callback as keywords, and its byebye moves the context on.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_peer_netns.h"
#include "cp_program_hooks.h"
#include "cp_test_support.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"
#include "zr_ldmr.h"

namespace {

// A gmediarender in a second network namespace is driven through the default context, and each
// command is checked by reading the value or state back, or by waiting for what the callback
// recorded. The library calls record, which appends to g_seen, while the test thread polls that
// list through seen; g_lock guards both sides. The steps build on each other: the renderer must be
// listed before a command is sent, playback must run before pause and resume, and the renderer
// process is ended last because the context has no device after that.
std::mutex g_lock;
std::vector<std::string> g_seen;

// Stores an event as "<code> <text>", for example "0 DmrChangedVolume". The text is copied into
// the list, so the pointer isn't needed after the return, and a null text leaves the code and a
// space.
int32_t record(zr_context, int32_t code, const char *text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_seen.push_back(std::to_string(code) + " " + (text ? text : ""));
  return 0;
}

// Compares whole lines against everything recorded since the start. Nothing clears g_seen, so an
// event that came before the wait began counts too.
bool seen(const std::string &line) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const std::string &s : g_seen)
    if (s == line) return true;
  return false;
}

uint32_t state_of(zr_context ctx) {
  // 99 is none of the states waited for below (0, 1 and 3), so a query that writes nothing can't
  // pass for one of them.
  uint32_t state = 99;
  zr_dmrcp_get_state(ctx, &state, 0, nullptr, 0, nullptr);
  return state;
}

std::string run_dmrcp_peers(const std::string &scratch, const std::string &song) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmdr0", "zmdr1");
  if (!peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  upnp_mem_init();
  const pid_t renderer = cp_test::start_gmediarender(&peers, "000000000073", scratch + "/gmediarender.out");
  const std::string start =
      "StartLCX dmrcppeers -appdata " + scratch + " -inipath " + scratch + " -logfile " + scratch + "/lcx.log";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), 0, nullptr) == 0, __LINE__, "started");
  const zr_context ctx = ZR_DMRCP_DEFAULT_CONTEXT;
  zr_dmrcp_register_callback(ctx, record);
  // The last twelve digits are the string given to start_gmediarender above; change both together.
  const std::string UDN = "uuid:4d696e69-7265-6e64-6572-000000000073";
  char text[256] = "";
  const bool listed = zm_test::wait_until(
      [&] {
        // Emptied on each round, so a round that writes nothing can't pass on an older bookmark.
        text[0] = '\0';
        zr_dmrcp_get_bookmark(ctx, sizeof text, text);
        return std::string(text) == UDN;
      },
      90);
  checks.expect(listed, __LINE__, std::string("renderer listed: ") + text);
  if (listed) {
    uint32_t percent = 0;
    // The message is a lambda because percent is filled in while the condition is evaluated; a
    // string built in the argument list might still show the old value.
    checks.expect(zr_dmrcp_set_volume_percent(ctx, 40) == 0 && zr_dmrcp_get_volume_percent(ctx, &percent) == 0 &&
                      percent == 40,
                  __LINE__, [&] { return "volume " + std::to_string(percent); });
    checks.expect(zm_test::wait_until([] { return seen("0 DmrChangedVolume") || seen("1 DmrChangedVolume"); }, 30),
                  __LINE__, "the volume event reached the callback");
    int32_t mute = 0;
    checks.expect(zr_dmrcp_set_mute(ctx, 1) == 0 && zr_dmrcp_get_mute(ctx, &mute) == 0 && mute == 1, __LINE__,
                  "muted");
    zr_dmrcp_set_mute(ctx, 0);
    int32_t index = -1;
    // The XML queries below address a renderer by its list index, not by a context, so the
    // context's index is looked up first.
    zr_dmrcp_resolve(ctx, &index);
    const std::string uri = "<SetAVTransportURI><Index>" + std::to_string(index) +
                            "</Index><AVTransportURI>file://" + song + "</AVTransportURI></SetAVTransportURI>";
    // The answer strings are freed unread. A failed query shows up as the wait for "playing"
    // running out.
    upnp_string_free(zr_lcx_api_query(uri.c_str(), 1));
    upnp_string_free(zr_lcx_api_query(("<Play><Index>" + std::to_string(index) + "</Index></Play>").c_str(), 1));
    // As used here, state 1 is playing, 3 is paused and 0 is stopped.
    checks.expect(zm_test::wait_until([&] { return state_of(ctx) == 1; }, 30), __LINE__, "playing");
    // The state is read at once, without a wait, because it must not have left 1.
    checks.expect(zr_dmrcp_pause(ctx, 1) == 0 && state_of(ctx) == 1, __LINE__, "resume while playing changes nothing");
    checks.expect(zr_dmrcp_pause(ctx, 0) == 0 && zm_test::wait_until([&] { return state_of(ctx) == 3; }, 30),
                  __LINE__, "paused");
    checks.expect(zr_dmrcp_pause(ctx, 1) == 0 && zm_test::wait_until([&] { return state_of(ctx) == 1; }, 30),
                  __LINE__, "resumed");
    checks.expect(zr_dmrcp_stop(ctx) == 0 && zm_test::wait_until([&] { return state_of(ctx) == 0; }, 30), __LINE__,
                  "stopped");
    // Relies on the wait above having seen state 0.
    checks.expect(zr_dmrcp_pause(ctx, 0) == UPNP_CLIENT_TRANSITION_NOT_AVAILABLE, __LINE__, "pause when stopped");
    // The byebye: the context, alone on the list, keeps position 0 without
    // a renderer.
    peers.stop(renderer);
    checks.expect(zm_test::wait_until([&] { return seen("16385 " + UDN); }, 60), __LINE__, "removal delivered");
    // Starts at 9 so that a call which leaves it untouched doesn't read as an empty list.
    uint32_t count = 9;
    checks.expect(zr_dmrcp_get_count(ctx, &count) == 0 && count == 0 &&
                      zr_dmrcp_stop(ctx) == UPNP_CLIENT_DEVICE_GONE,
                  __LINE__, "the context has no renderer left");
  }
  // Also runs when the renderer was never listed, so the library is stopped on that path too.
  checks.expect(cp_test::stop_program_library(), __LINE__, "library stopped");
  return checks.result();
}

TEST(DmrcpPeers, VolumeMutePauseStopEventsAndByebyeOnGmediarender) {
  if (zm_test::under_emulation() || !zm_test::have_program("ip") || !zm_test::have_program("nsenter") ||
      !zm_test::executable("/usr/bin/gmediarender"))
    GTEST_SKIP() << "gmediarender, ip or nsenter is missing (scripts/deps.sh), or the run is emulated";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string song = dir.file("song.mp3");
  // A minute of tone, so that the song doesn't normally end by itself during the pause and resume
  // steps.
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=60",
                             "-c:a", "libmp3lame", song},
                            60))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh)";
  auto outcome = zm_test::run_in_netns([&]() -> std::string { return run_dmrcp_peers(dir.path(), song); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
