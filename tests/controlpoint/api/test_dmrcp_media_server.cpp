// The renderer control-point API end to end: the project's media server
// runs in a second network namespace and is found over SSDP; two songs of
// it, made by ffmpeg, are queued on the local renderer by their object
// bookmarks and played. The local renderer's set-play-info hook then gets
// each song's URL on our server and its description as a DIDL-Lite document.
// The local renderer names its sink as a list of MIME types, which the
// control point matches as the entries its published device announces.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_peer_netns.h"
#include "cp_program_hooks.h"
#include "renderer_test_hooks.h"
#include "upnp_control.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_queue.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_ldmr.h"

namespace {

using cp_test::make_song;

// The set-play-info calls the local renderer got so far.
std::vector<std::string> play_infos(std::vector<std::string> *all) {
  for (const std::string &call : renderer_test::fake().take_calls())
    if (call.rfind("set_play_info ", 0) == 0) all->push_back(call);
  return *all;
}

std::string run_dmrcp_media_server(const std::string &scratch, const std::string &media) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmdm0", "zmdm1");
  if (!peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  upnp_mem_init();
  peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
              {"-appdata", scratch + "/ms", "-contentdir", "+A|" + media, "-httpport", "9310", "-friendlyname",
               "peer-zavrel-dmrcp", "stdout"},
              scratch + "/ms.out");
  cp_test::install_program_hooks();
  renderer_test::fake().reset();
  const std::string start = "StartLCX dmrcpmedia -appdata " + scratch + " -inipath " + scratch + " -logfile " +
                            scratch + "/lcx.log";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), 0, nullptr) == 0, __LINE__, "started");
  renderer_test::install();
  int32_t s = -1;
  checks.expect(zm_test::wait_until(
                    [&] { return (s = cp_test::device_named(UPNP_CP_SERVER, "peer-zavrel-dmrcp")) >= 0; }, 90),
                __LINE__, "our media server described");
  std::string one, two, last;
  // Found before the message that shows the last answer is made.
  const bool catalogued = s >= 0 && cp_test::find_songs(s, &one, &two, &last);
  if (s >= 0) checks.expect(catalogued, __LINE__, "catalogued: " + last.substr(0, 800));
  zr_context local = 0;
  zr_dmrcp_create_context(&local);
  const auto on_local = [&] {
    for (uint32_t i = 0; i < zr_dmrcp_renderer_count(); ++i)
      if (zr_dmrcp_go_index(local, i) == 0 && zr_dmrcp_is_local_dmr(local, nullptr)) return true;
    return false;
  };
  checks.expect(zm_test::wait_until(on_local, 10), __LINE__, "a context on the local renderer");
  if (!one.empty() && !two.empty()) {
    std::string UDN;
    if (upnp_cp_lock_section()) {
      const upnp_cp_device *device = upnp_cp_get_device(s, UPNP_CP_SERVER);
      if (device && device->UDN) UDN = device->UDN;
      upnp_cp_unlock_section();
    }
    // The server list of the API takes the server a little after the
    // control point described it.
    checks.expect(zm_test::wait_until(
                      [&] {
                        zr_dmscp_server_ref ref = zr_dmscp_find_server_by_udn(UDN.c_str());
                        const bool listed = ref.server != nullptr;
                        zr_dmscp_unlock_server(&ref);
                        return listed;
                      },
                      60),
                  __LINE__, "our server in the API's server list");
    for (const std::string &id : {one, two}) {
      // The object bookmark "<server UDN>,<object id>".
      char bookmark[512] = "";
      const int32_t written =
          zr_dmscp_write_object_bookmark(s, UDN.c_str(), 0, id.c_str(), 0, sizeof bookmark, bookmark);
      const int32_t added = written == 0 ? zr_queue_add_bookmark(local, bookmark) : -1;
      checks.expect(written == 0 && added == 0, __LINE__,
                    "queued by bookmark " + std::string(bookmark) + ": " + std::to_string(written) + ", " +
                        std::to_string(added));
    }
    uint32_t count = 0;
    checks.expect(zr_queue_get_count(local, &count) == 0 && count == 2, __LINE__,
                  [&] { return "two items: " + std::to_string(count); });
    zr_queue_go_index(local, 0);
    const int32_t played = zr_dmrcp_play(local, 0);
    std::vector<char> item(16384, '\0');
    zr_queue_get_metadata(local, static_cast<uint32_t>(item.size()), item.data());
    checks.expect(played == 0, __LINE__, "play: " + std::to_string(played) + ", item " + item.data());
    std::vector<std::string> seen;
    const bool got = zm_test::wait_until([&] { return !play_infos(&seen).empty(); }, 30);
    checks.expect(got, __LINE__, "the set-play-info hook was called");
    if (got) {
      // "set_play_info <URL> | <metadata>": the URL on our server and the
      // song's own description.
      const std::string &call = seen.front();
      const std::string server_url = std::string("set_play_info http://") + cp_test::k_peer_side + ":9310/";
      checks.expect(call.rfind(server_url, 0) == 0, __LINE__, "URL from our server: " + call.substr(0, 300));
      checks.expect(call.find(" | <DIDL-Lite ") != std::string::npos &&
                        call.find("<item id=\"" + one + "\"") != std::string::npos &&
                        call.find("<dc:title>One</dc:title>") != std::string::npos &&
                        call.find("</DIDL-Lite>") != std::string::npos,
                    __LINE__, "the song's DIDL: " + call.substr(0, 1500));
    }
    zr_dmrcp_stop(local);
  }
  checks.expect(cp_test::stop_program_library(), __LINE__, "stopped");
  if (!checks.result().empty())
    checks.expect(false, __LINE__, "log:\n" + zm_test::read_file(scratch + "/lcx.log").substr(0, 20000));
  return checks.result();
}

TEST(DmrcpMediaServer, SongsQueuedByBookmarkPlayOnTheLocalRenderer) {
  if (zm_test::under_emulation() || !zm_test::have_program("ip") || !zm_test::have_program("nsenter"))
    GTEST_SKIP() << "ip or nsenter is missing (scripts/deps.sh), or the run is emulated";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  mkdir(media.c_str(), 0755);
  mkdir(dir.file("ms").c_str(), 0755);
  for (const char *title : {"One", "Two"})
    if (!make_song(media + "/" + title + ".mp3", title))
      GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh)";
  auto outcome = zm_test::run_in_netns([&]() -> std::string { return run_dmrcp_media_server(dir.path(), media); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
