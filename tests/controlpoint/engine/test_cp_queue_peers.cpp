// Queue playback on a real renderer: Debian's gmediarender (null sinks) and
// the project's media server in a network namespace of the test's own, two
// short songs made by ffmpeg. The server's objects are sent as the
// resources the server offers (play, skip and skipto reach the renderer,
// whose transport URI follows; a renderer that refuses to play them has
// them skipped). Songs as file URLs are played: skip and skipto while the
// renderer plays, then each song to its end, where the test does
// what the renderer-event driven engine does when the renderer reports
// STOPPED after PLAYING: it plays the next valid object, and after the last
// one nothing is left (9) and the renderer stays stopped. An attempt that
// gmediarender spoiled by itself is made again with a fresh renderer.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cp_peer_netns.h"
#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_queue_play.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_res.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::take;

std::string current_uri(int32_t r) {
  char *uri = nullptr;
  upnp_get_MediaInfo(r, nullptr, nullptr, &uri, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return take(uri);
}

TEST(CpQueuePeers, QueuePlaysOnGmediarender) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "multicast socket options are not translated under emulation";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) GTEST_SKIP() << "ip or nsenter is missing";
  if (!zm_test::executable("/usr/bin/gmediarender")) GTEST_SKIP() << "gmediarender is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms");
  for (const std::string &d : {media, ms}) mkdir(d.c_str(), 0755);
  // Vorbis: the renderer's GStreamer decodes it with the base plugins; it
  // plays the songs' files when they are sent as file URLs, and the
  // server's resources only with the HTTP source of the good plugins.
  // The server catalogues One and Two; the long pair (kept out of its
  // folder) stays playing through the steps taken while the renderer plays,
  // however slowly they go.
  const std::string longer = dir.file("long");
  mkdir(longer.c_str(), 0755);
  const struct {
    const char *title;
    const char *frequency;
    const char *seconds;
    const std::string &folder;
  } songs[] = {{"One", "440", "8", media}, {"Two", "660", "8", media}, {"One", "440", "60", longer},
               {"Two", "660", "60", longer}};
  for (const auto &song : songs)
    if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i",
                               std::string("sine=frequency=") + song.frequency + ":duration=" + song.seconds, "-c:a",
                               "libvorbis", "-metadata", std::string("title=") + song.title,
                               song.folder + "/" + song.title + ".ogg"},
                              60))
      GTEST_SKIP() << "ffmpeg with a Vorbis encoder is missing (scripts/deps.sh installs it)";
  auto outcome = cp_test::gmediarender_attempts(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmqp0", "zmqp1");
        if (!peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");
        const std::string renderer_out = dir.file("gmediarender.out");
        const pid_t renderer = cp_test::start_gmediarender(&peers, "000000000003", renderer_out);
        // A renderer that failed by itself (it died, or its player would
        // not start) ends the waits early and has the attempt made again.
        const auto renderer_failed = [&] { return !cp_test::gmediarender_failure(renderer, renderer_out).empty(); };
        pid_t server = -1;
        // Called once the library has ended: a renderer that failed and
        // still answers with our media server stopped too was held by ours.
        const auto result = [&] {
          std::string held;
          const std::string peer = cp_test::proven_peer_failure(
              checks.result().empty() ? "" : cp_test::gmediarender_failure(renderer, renderer_out), renderer,
              renderer_out, cp_test::k_peer_side, [&] { peers.stop(server); }, &held);
          return cp_test::attempt_message(peer, held + checks.result());
        };
        server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                    {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                     "peer-zavrel", "stdout"},
                    ms + "/out.txt");
        checks.expect(zm_test::wait_until(
                          [] {
                            return cp_test::device_named(UPNP_CP_RENDERER, "peer-renderer") >= 0 &&
                                   cp_test::device_named(UPNP_CP_SERVER, "peer-zavrel") >= 0;
                          },
                          90),
                      __LINE__, "both described");
        const int32_t r = cp_test::device_named(UPNP_CP_RENDERER, "peer-renderer");
        const int32_t s = cp_test::device_named(UPNP_CP_SERVER, "peer-zavrel");
        std::string one, two, last;
        const bool catalogued = r >= 0 && s >= 0 && cp_test::find_songs(s, &one, &two, &last);
        checks.expect(catalogued, __LINE__, "catalogued: " + last.substr(0, 1500));
        if (!checks.result().empty()) {
          upnp_control_exit();
          upnp_ini_file_release();
          return result();
        }

        // The server's objects: each is sent as the resource the server
        // offers for the renderer's sink list.
        upnp_cp_queue *queue = upnp_cp_create_queue(nullptr);
        checks.expect(upnp_cp_queue_create_default_renderer(queue, r, 1, 1, nullptr, nullptr) == 0, __LINE__,
                      "binding");
        for (const std::string &id : {one, two})
          upnp_cp_queue_add_object(queue, id.c_str(), nullptr, nullptr, nullptr, s, -1, 1, nullptr, 1, nullptr,
                                   nullptr);
        const auto resource_of = [&](const std::string &id) {
          upnp_xml_node *item = nullptr, *res = nullptr;
          std::string url;
          if (upnp_cp_get_supported_res(r, s, id.c_str(), nullptr, &item, &res) == 0 && res && res->value)
            url = res->value;
          upnp_xml_release(item);
          return url;
        };
        const std::string url_one = resource_of(one), url_two = resource_of(two);
        checks.expect(url_one.find(std::string("http://") + cp_test::k_peer_side + ":9300/") == 0 &&
                          url_two.find(std::string("http://") + cp_test::k_peer_side + ":9300/") == 0,
                      __LINE__, "resources for the renderer: " + url_one + " " + url_two);
        // Whether this renderer plays the server's resources at all: its
        // GStreamer may lack an HTTP source, and then it takes the URI but
        // refuses Play, which makes the queue skip the object.
        const int32_t probe = upnp_set_AVTransportURI(r, url_one.c_str(), nullptr) == 0 ? upnp_play(r) : -1;
        const int32_t http = probe == 0 ? 1 : 0;
        upnp_stop(r);
        checks.expect(probe == 0 || probe >= 300, __LINE__, "Play of the resource: " + std::to_string(probe));
        int32_t at = -1, playable = 0;
        int32_t rc = upnp_cp_queue_play(queue, r, &at);
        // Refused, both were tried in one round and the last one stays set.
        checks.expect(http ? rc == 0 && at == 0 && current_uri(r) == url_one : rc == 9 && current_uri(r) == url_two,
                      __LINE__, "play: " + std::to_string(rc) + " at " + std::to_string(at) + ", " + current_uri(r));
        const struct {
          int line;
          int32_t kind;  // a step kind, or none with position 0
          int32_t rc, at;
          const std::string &uri;
        } steps[] = {
            {__LINE__, UPNP_CP_QUEUE_STEP_NONE, 0, 0, url_one},
            {__LINE__, UPNP_CP_QUEUE_STEP_NEXT, 0, 1, url_two},
            {__LINE__, UPNP_CP_QUEUE_STEP_NEXT, 9, -1, url_two},
            {__LINE__, UPNP_CP_QUEUE_STEP_PREVIOUS, 0, 0, url_one},
        };
        for (const auto &step : steps) {
          rc = step.kind == UPNP_CP_QUEUE_STEP_NONE ? upnp_cp_queue_skipto(queue, r, 1, 0, &at, &playable)
                                                    : upnp_cp_queue_skip(queue, r, 1, step.kind, &at, &playable);
          checks.expect(rc == step.rc && at == step.at && playable == (rc == 0 ? 1 : 0) && current_uri(r) == step.uri,
                        step.line,
                        "step: " + std::to_string(rc) + " at " + std::to_string(at) + " playable " +
                            std::to_string(playable) + ", " + current_uri(r));
        }
        upnp_stop(r);
        upnp_cp_release_queue(queue);

        // The songs as file URLs, which this renderer plays: skip and skipto
        // while it plays (the long pair), then each song to its end.
        const auto url_queue = [&](const std::string &folder) {
          upnp_cp_queue *q = upnp_cp_create_queue(nullptr);
          checks.expect(upnp_cp_queue_create_default_renderer(q, r, 1, 1, nullptr, nullptr) == 0, __LINE__,
                        "binding");
          for (const char *title : {"One", "Two"})
            upnp_cp_queue_add_object(q, nullptr, nullptr, nullptr, ("file://" + folder + "/" + title + ".ogg").c_str(),
                                     -1, -1, 1, nullptr, 1, nullptr, nullptr);
          return q;
        };
        const auto playing = [&](const std::string &uri) {
          const auto is_playing = [&] { return upnp_gettransportstate(r) == 1 && current_uri(r) == uri; };
          zm_test::wait_until([&] { return is_playing() || renderer_failed(); }, 60);
          return is_playing();
        };
        queue = url_queue(longer);
        const std::string long_one = "file://" + longer + "/One.ogg", long_two = "file://" + longer + "/Two.ogg";
        rc = upnp_cp_queue_play(queue, r, &at);
        checks.expect(rc == 0 && at == 0 && playing(long_one), __LINE__,
                      "play: " + std::to_string(rc) + ", " + current_uri(r));
        rc = upnp_cp_queue_skip(queue, r, 1, UPNP_CP_QUEUE_STEP_NEXT, &at, &playable);
        checks.expect(rc == 0 && at == 1 && playable == 1 && playing(long_two), __LINE__,
                      "skip next while playing: " + std::to_string(rc) + ", " + current_uri(r));
        rc = upnp_cp_queue_skipto(queue, r, 1, 0, &at, &playable);
        checks.expect(rc == 0 && at == 0 && playable == 1 && playing(long_one), __LINE__,
                      "skipto 0 while playing: " + std::to_string(rc) + ", " + current_uri(r));
        checks.expect(upnp_stop(r) == 0 && zm_test::wait_until(
                                               [&] { return upnp_gettransportstate(r) == 0 || renderer_failed(); }, 60) &&
                          upnp_gettransportstate(r) == 0,
                      __LINE__, "stopped");
        upnp_cp_release_queue(queue);

        queue = url_queue(media);
        const std::string file_one = "file://" + media + "/One.ogg", file_two = "file://" + media + "/Two.ogg";
        // Nothing but the end of the song stops the renderer once it plays
        // (and at the end it forgets the URI).
        const auto ended = [&] {
          zm_test::wait_until([&] { return upnp_gettransportstate(r) == 0 || renderer_failed(); }, 120);
          return upnp_gettransportstate(r) == 0 && !renderer_failed();
        };
        rc = upnp_cp_queue_play(queue, r, &at);
        checks.expect(rc == 0 && at == 0 && playing(file_one), __LINE__,
                      "play: " + std::to_string(rc) + ", " + current_uri(r));
        checks.expect(ended(), __LINE__, "One played to its end");
        // What the engine does at the end of a song.
        rc = upnp_cp_queue_play_next_valid(queue, r, &at);
        checks.expect(rc == 0 && at == 1 && playing(file_two), __LINE__,
                      "next: " + std::to_string(rc) + " at " + std::to_string(at) + ", " + current_uri(r));
        checks.expect(ended(), __LINE__, "Two played to its end");
        rc = upnp_cp_queue_play_next_valid(queue, r, &at);
        checks.expect(rc == 9 && at == -1, __LINE__, "nothing after the last: " + std::to_string(rc));
        const int32_t state = upnp_gettransportstate(r);
        checks.expect(state == 0, __LINE__, "the renderer stays stopped: " + std::to_string(state));
        upnp_cp_release_queue(queue);

        upnp_control_exit();
        upnp_ini_file_release();
        return result();
      });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
