// Uploads, metadata changes and deletes of the server control-point API end
// to end: the project's media server runs with uploads on in a second
// network namespace and is found over SSDP. An MP3 made by ffmpeg is
// uploaded through a server context, found again by the object bookmark
// the upload gave, renamed and deleted; a playlist goes to the music
// playlists.

#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_peer_netns.h"
#include "dmscp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_device.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_nav.h"
#include "zr_dmscp_upload.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"

namespace {

const char k_name[] = "peer-zavrel-dmscp";

// A file handed out in chunks; "null" is recorded for the failure call.
struct Source {
  std::string data;
  size_t at = 0;
  std::mutex mutex;
  bool failed = false;
};

int32_t read_source(uint32_t, void **file, uint32_t chunk, char *buffer, uint32_t *count) {
  Source *s = static_cast<Source *>(*file);
  std::lock_guard<std::mutex> g(s->mutex);
  if (!buffer || !count) {
    s->failed = true;
    return 0;
  }
  const size_t n = std::min<size_t>(chunk, s->data.size() - s->at);
  s->data.copy(buffer, n, s->at);
  s->at += n;
  *count = static_cast<uint32_t>(n);
  return s->at < s->data.size() ? 1 : 0;
}

std::string title_of(uint32_t context) {
  char out[256] = "";
  const int32_t rc = zr_dmscp_extract_metadata(context, "Title", 0, sizeof out, out);
  return rc == 0 ? out : "<" + std::to_string(rc) + ">";
}

// The Result of a Search of server s for objects titled title (the
// criteria's quotes escaped as the action wants them).
std::string search_title(int32_t s, const std::string &title) {
  upnp_xml_node *answer = nullptr;
  const std::string criteria = "dc:title = &quot;" + title + "&quot;";
  const int32_t rc = upnp_control_search(s, "0", "*", 0, 10, "", criteria.c_str(), &answer);
  const char *result = upnp_xml_find_tag_value(answer, "Result");
  std::string text = rc == 0 && result ? result : "<" + std::to_string(rc) + ">";
  upnp_xml_release(answer);
  return text;
}

std::string children_of(int32_t s, const char *container) {
  upnp_xml_node *answer = nullptr;
  const int32_t rc = upnp_cp_browse_children(s, container, "*", 0, 50, nullptr, &answer);
  const char *result = upnp_xml_find_tag_value(answer, "Result");
  std::string text = rc == 0 && result ? result : "<" + std::to_string(rc) + ">";
  upnp_xml_release(answer);
  return text;
}

std::string run_dmscp_media_server(const std::string &scratch, const std::string &media, const std::string &song) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmds0", "zmds1");
  if (!peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  upnp_mem_init();
  peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
              {"-appdata", scratch + "/ms", "-contentdir", "+A|" + media, "-uploadmusicdir", scratch + "/upload",
               "-uploadenabled", "1", "-httpport", "9320", "-friendlyname", k_name, "stdout"},
              scratch + "/ms.out");
  const std::string log = scratch + "/lcx.log";
  const std::string start = "StartLCX dmscpmedia -appdata " + scratch + " -inipath " + scratch + " -logfile " + log + " -v 129";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), 0, nullptr) == 0, __LINE__, "started");
  int32_t s = -1;
  checks.expect(zm_test::wait_until([&] { return (s = cp_test::device_named(UPNP_CP_SERVER, k_name)) >= 0; }, 90),
                __LINE__, "our media server described");
  uint32_t id = 0;
  zr_dmscp_create_context(&id);
  // The API's server list takes the server a little after the control
  // point described it.
  const auto on_server = [&] {
    uint32_t count = 0;
    zr_dmscp_go_home(id);
    zr_dmscp_get_count(id, &count);
    for (uint32_t i = 0; i < count && i < 16; ++i) {
      char name[128] = "";
      if (zr_dmscp_go_index(id, i) == 0 && zr_dmscp_extract_metadata(id, "friendlyName", 0, sizeof name, name) == 0 &&
          std::string(name) == k_name)
        return true;
    }
    return false;
  };
  const bool listed = s >= 0 && zm_test::wait_until(on_server, 60);
  checks.expect(listed, __LINE__, "our server in the API's server list");
  if (listed) {
    checks.expect(zr_dmscp_go_directory(id) == 0, __LINE__, "into the server");

    // The upload, and the object its bookmark names.
    Source file;
    file.data = zm_test::read_file(song);
    char bookmark[512] = "";
    const int32_t uploaded =
        zr_dmscp_upload(id, &file, "Uploaded Song", "http-get:*:audio/mpeg:*", 0, read_source, sizeof bookmark, bookmark);
    checks.expect(uploaded == 0 && std::string(bookmark).find(',') != std::string::npos, __LINE__,
                  "upload: " + std::to_string(uploaded) + ", bookmark " + bookmark);
    checks.expect(zm_test::wait_for_text(log, "zr_dmscp_upload: Uploaded " + std::to_string(file.data.size()) + " bytes",
                                         60),
                  __LINE__, "the server took all " + std::to_string(file.data.size()) + " bytes");
    uint32_t item = 0;
    zr_dmscp_create_context(&item);
    checks.expect(zm_test::wait_until(
                      [&] { return zr_dmscp_go_bookmark(item, bookmark) == 0 && title_of(item) == "Uploaded Song"; },
                      60),
                  __LINE__, "the bookmark names the song: " + title_of(item));
    checks.expect(search_title(s, "Uploaded Song").find("<dc:title>Uploaded Song</dc:title>") != std::string::npos,
                  __LINE__, "listed with its title: " + search_title(s, "Uploaded Song"));
    {
      std::lock_guard<std::mutex> g(file.mutex);
      checks.expect(!file.failed && file.at == file.data.size(), __LINE__, "no failure call");
    }

    // A new title reaches the server; the same title again is no change.
    checks.expect(zr_dmscp_set_metadata(item, "Title", 0, "Renamed & Song") == 0, __LINE__, "renamed");
    checks.expect(title_of(item) == "Renamed & Song", __LINE__, "the server's title: " + title_of(item));
    checks.expect(zr_dmscp_set_metadata(item, "Title", 0, "Renamed & Song") == 0, __LINE__, "unchanged");
    checks.expect(search_title(s, "Renamed &amp; Song").find("Renamed &amp; Song") != std::string::npos, __LINE__,
                  "found by the new title: " + search_title(s, "Renamed &amp; Song"));

    // The delete: gone from the server's listings.
    checks.expect(zr_dmscp_delete_object(item) == 0, __LINE__, "deleted");
    checks.expect(search_title(s, "Renamed &amp; Song").find("<item") == std::string::npos, __LINE__,
                  "no longer listed: " + search_title(s, "Renamed &amp; Song"));
    checks.expect(zr_dmscp_go_bookmark(item, bookmark) != 0, __LINE__, "the bookmark names nothing now");
    zr_dmscp_delete_context(item);

    // A playlist of type 4 goes to the music playlists.
    Source list;
    list.data = "<?wpl version=\"1.0\"?><smil><head><title>Sent List</title></head><body><seq></seq></body></smil>";
    char list_mark[512] = "";
    const int32_t sent = zr_dmscp_upload_playlist(id, &list, "Sent List", 4, 0, 0, read_source, sizeof list_mark,
                                                  list_mark);
    // Our server makes a user playlist there and asks for no content: no
    // importUri, so nothing is posted.
    checks.expect(sent == UPNP_CLIENT_BAD_RESPONSE && list.at == 0, __LINE__, "playlist: " + std::to_string(sent));
    checks.expect(children_of(s, "12").find("Sent List") != std::string::npos, __LINE__,
                  "in container 12: " + children_of(s, "12"));
  }
  zr_dmscp_delete_context(id);
  dmscp_test::stop_library();
  if (!checks.result().empty())
    checks.expect(false, __LINE__,
                  "log:\n" + zm_test::read_file(log).substr(0, 20000) + "\nserver:\n" +
                      zm_test::read_file(scratch + "/ms.out").substr(0, 20000));
  return checks.result();
}

TEST(DmscpMediaServer, UploadedSongIsListedRenamedAndDeleted) {
  if (zm_test::under_emulation() || !zm_test::have_program("ip") || !zm_test::have_program("nsenter"))
    GTEST_SKIP() << "ip or nsenter is missing (scripts/deps.sh), or the run is emulated";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  for (const char *d : {"media", "ms", "upload"}) mkdir(dir.file(d).c_str(), 0755);
  // A song in the library, and the one to upload outside it.
  const std::string song = dir.file("song.mp3");
  for (const auto &made : {std::make_pair(media + "/tone.mp3", "Tone"), std::make_pair(song, "Uploaded Song")})
    if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=2", "-c:a", "libmp3lame", "-metadata",
                               std::string("title=") + made.second, made.first},
                              60))
      GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh)";
  auto outcome =
      zm_test::run_in_netns([&]() -> std::string { return run_dmscp_media_server(dir.path(), media, song); }, 300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
