// Resource selection, best resource, the HEAD probe and simple answers
// against the project's media server in a network namespace of the test's
// own: an MP3, a JPEG and a video made by ffmpeg are catalogued, two stub
// renderers with small sink lists stand beside it, and the control point
// chooses, sends and probes what the server really offers.

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_proxy.h"
#include "upnp_encoding.h"
#include "upnp_cp_res.h"
#include "upnp_cp_simple.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_transport.h"
#include "upnp_ini_file.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::element;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::SoapStub;

const char k_ffmpeg[] = "/usr/bin/ffmpeg";
const char k_server_address[] = "192.168.79.1";
const char k_server_base[] = "http://192.168.79.1:9300";

// Runs ffmpeg through the shell and is true only for exit status 0. The path is quoted, but the
// arguments go in as they are, so they must already be valid shell text. All output is discarded.
bool make(const std::string &arguments, const std::string &path) {
  return std::system((std::string(k_ffmpeg) + " -v error -y " + arguments + " " + zm_test::shell_quote(path) +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// Registers a valid renderer record whose base URL is the stub, then gives it the control URLs
// that the requests are sent to. The stub reports sink as what the renderer can play and answers
// three transport actions with empty successes. If the lock cannot be had, the function returns
// without these answers, and the later checks on this renderer fail.
void put_stub_renderer(int32_t index, SoapStub &stub, const std::string &sink, const std::string &manufacturer) {
  cp_test::put_device(UPNP_CP_RENDERER, index, "uuid:stub" + std::to_string(index),
                      cp_test::description("MediaRenderer", "uuid:stub" + std::to_string(index), "stub",
                                           "<manufacturer>" + manufacturer + "</manufacturer>"),
                      UPNP_CP_STATE_VALID, stub.base().c_str());
  // The renderer table is shared with the control point, so the URLs are changed only while the
  // section is locked.
  if (!upnp_cp_lock_section()) return;
  set_text(&g_cp_renderers[index].avt.control_url, "/avt");
  set_text(&g_cp_renderers[index].rcs.control_url, "/rcs");
  set_text(&g_cp_renderers[index].device.cm_control_url, "/cm");
  upnp_cp_unlock_section();
  stub.answer("GetProtocolInfo", soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM,
                                             "<Source></Source><Sink>" + sink + "</Sink>"));
  for (const char *action : {"Stop", "SetAVTransportURI", "Seek"})
    stub.answer(action, soap_answer(action, UPNP_CP_SERVICE_TYPE_AVT, ""));
}

// The id of the catalogued item whose title is title, or "".
std::string id_of(const upnp_xml_node *answer, const std::string &title) {
  // Result holds the DIDL-Lite document as text, so it needs a second parse before its items can
  // be walked.
  const char *result = upnp_xml_find_tag_value(answer, "Result");
  upnp_xml_node *didl = result ? upnp_xml_parse(result) : nullptr;
  std::string id;
  // The loop ends at the first match with an id. The id is copied into a std::string, because the
  // attribute belongs to the tree that is released below.
  for (const upnp_xml_node *item = didl ? didl->child : nullptr; item && id.empty(); item = item->next) {
    const char *t = upnp_xml_find_tag_value(item->child, "dc:title");
    if (t && title == t) id = upnp_xml_find_attribute_value(item, "id") ? upnp_xml_find_attribute_value(item, "id") : "";
  }
  upnp_xml_release(didl);
  return id;
}

// DIDL-Lite as it travels, escaped once, with one res per URL.
std::string escaped_didl(const std::vector<std::string> &urls) {
  std::string didl = "<DIDL-Lite><item id=\"1\"><dc:title>T</dc:title>";
  for (const std::string &url : urls) {
    // Each URL is escaped as element text here and once more with the whole document below. An
    // ampersand in a URL therefore becomes "&amp;" first and "&amp;amp;" in the result, and a
    // reader has to undo both layers.
    char *text = upnp_xml_escape_cond(url.c_str(), false);
    didl += "<res protocolInfo=\"http-get:*:audio/mpeg:*\">" + std::string(text ? text : "") + "</res>";
    upnp_free_impl(text);
  }
  didl += "</item></DIDL-Lite>";
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  std::string out = escaped ? escaped : "";
  upnp_free_impl(escaped);
  return out;
}

TEST(CpMediaServer, ChoosesSendsAndProbesWhatTheServerOffers) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  // The media and the server's data get separate folders, so the server's own files do not turn up
  // in its catalogue.
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms");
  mkdir(media.c_str(), 0755);
  mkdir(ms.c_str(), 0755);
  // The titles matter because the items are found by them: the song and the clip carry one as
  // metadata, the picture is looked up by its file name. At 640x480 the picture is larger than the
  // 160x160 asked for later, so the original cannot pass as its thumbnail.
  ASSERT_TRUE(make("-f lavfi -i sine=d=2 -c:a libmp3lame -metadata title=Song", media + "/song.mp3"));
  ASSERT_TRUE(make("-f lavfi -i color=c=red:s=640x480 -frames:v 1", media + "/photo.jpg"));
  ASSERT_TRUE(make("-f lavfi -i testsrc=d=1:s=320x240 -c:v mpeg4 -metadata title=Clip", media + "/clip.mp4"));
  // The function runs inside the namespace and reports through a string: Checks gathers the
  // failures as text, and an empty text is a pass.
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        // The server is reached on an address of an interface of this
        // namespace, a home-network address for the control point.
        if (!zm_test::run_command({"ip", "link", "add", "zmms0", "type", "veth", "peer", "name", "zmms1"}, 10) ||
            !zm_test::run_command({"ip", "addr", "add", std::string(k_server_address) + "/24", "dev", "zmms0"}, 10) ||
            !zm_test::run_command({"ip", "link", "set", "zmms0", "up"}, 10) ||
            !zm_test::run_command({"ip", "link", "set", "zmms1", "up"}, 10)) {
          // Leaving here needs no cleanup, since neither the server nor the control point has been
          // started yet.
          checks.skip("no veth pair can be made here");
          return checks.result();
        }
        upnp_mem_init();
        upnp_ini_file_init();
        // The controller's settings are created between the start of the store and the start of
        // the control point, so they are in place when it comes up.
        cp_test::create_controller_settings();
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");
        const std::string out = ms + "/out.txt";
        // The port has to match the one in k_server_base. SSDP is switched off, so the control
        // point cannot discover this server, and its record is entered by hand below.
        pid_t server = zm_test::start_program(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                              {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300",
                                               "-nossdp", "stdout"},
                                              out);
        // A Search the server does not answer yet (still starting) sends the
        // record to revalidation, and the server sends no announcements
        // that would bring it back: each attempt starts from a valid record.
        const auto put_server = [] {
          cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:ms",
                              cp_test::description("MediaServer", "uuid:ms", "ms", ""), UPNP_CP_STATE_VALID,
                              k_server_base);
          if (upnp_cp_lock_section()) {
            // The control URLs are relative and are joined to the base URL given with the record.
            set_text(&g_cp_servers[0].cds.control_url, "/ContentDirectory/Control");
            set_text(&g_cp_servers[0].device.cm_control_url, "/ConnectionManager/Control");
            upnp_cp_unlock_section();
          }
        };
        // The three files catalogued.
        upnp_xml_node *answer = nullptr;
        std::string song, photo, clip, last;
        int32_t last_rc = -1;
        // Tries for up to 60 seconds, as starting and cataloguing take time. A search that
        // succeeds is not enough: the attempt counts only when all three ids are found, because
        // the files may appear one after another.
        const bool found = zm_test::wait_until(
            [&] {
              // Each attempt gets its own answer, so the previous one is released first. Setting
              // the pointer to null keeps a failed search from leaving a pointer to the released
              // tree.
              upnp_xml_release(answer);
              answer = nullptr;
              if (cp_test::state_of(UPNP_CP_SERVER, 0) != UPNP_CP_STATE_VALID) put_server();
              last_rc = upnp_control_search(0, "0", "*", 0, 50, nullptr,
                                            "upnp:class derivedfrom &quot;object.item&quot;", &answer);
              // The text is kept outside the loop so that a timeout can report what the server
              // last said.
              const char *result = upnp_xml_find_tag_value(answer, "Result");
              last = result ? result : "<no Result>";
              if (last_rc != 0) return false;
              song = id_of(answer, "Song");
              photo = id_of(answer, "photo");
              clip = id_of(answer, "Clip");
              // The server may list the video under its metadata title or its file name, so both
              // spellings are tried.
              if (clip.empty()) clip = id_of(answer, "clip");
              return !song.empty() && !photo.empty() && !clip.empty();
            },
            60);
        checks.expect(found, __LINE__, "catalogued (" + std::to_string(last_rc) + "): " + last.substr(0, 1500));
        upnp_xml_release(answer);

        // Both stubs live until the end of this function, after upnp_control_exit, so the control
        // point has them to talk to for as long as it runs.
        SoapStub audio_stub, video_stub;
        // The sink lists share no type, so each file suits exactly one renderer: song and picture
        // the first, clip the second. The manufacturer name of the second matters to the checks
        // further down.
        put_stub_renderer(0, audio_stub, "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*", "Acme");
        put_stub_renderer(1, video_stub, "http-get:*:video/mp4:*,http-get:*:video/mpeg:*", "Roku");
        // The rows with result 9 pair an item with a renderer whose sink lacks its type. The
        // colons in ":audio/mpeg:" make the whole third field of protocolInfo match, while
        // ":video/" leaves the subtype to the server.
        const struct {
          int line;
          int32_t renderer;
          std::string *id;
          int32_t result;
          const char *mime;
        } cases[] = {
            {__LINE__, 0, &song, 0, ":audio/mpeg:"}, {__LINE__, 0, &photo, 0, ":image/jpeg:"},
            {__LINE__, 0, &clip, 9, ""},             {__LINE__, 1, &song, 9, ""},
            {__LINE__, 1, &clip, 0, ":video/"},      {__LINE__, 1, &photo, 9, ""},
        };
        for (const auto &c : cases) {
          upnp_xml_node *item = nullptr, *res = nullptr;
          const int32_t rc = upnp_cp_get_supported_res(c.renderer, 0, c.id->c_str(), nullptr, &item, &res);
          const char *info = upnp_xml_find_attribute_value(res, "protocolInfo");
          // A success must also bring a URL that begins with the server's base, which shows that
          // the resource came from the running server. For a refusal the result code alone is
          // compared.
          checks.expect(rc == c.result && (c.result != 0 || (info && strstr(info, c.mime) && res->value &&
                                                             strncmp(res->value, k_server_base, strlen(k_server_base)) == 0)),
                        c.line, "result " + std::to_string(rc) + ", res " + (info ? info : "<none>"));
          // Only the item is released, since res points to a node inside its tree.
          upnp_xml_release(item);
        }

        // Put best: the chosen URL with the metadata escaped once; the Roku
        // renderer makes the server see the fixed filter.
        upnp_xml_node *res = nullptr;
        // Here the caller gets a resource of its own and releases it by itself, unlike the one
        // above that belonged to an item.
        checks.expect(upnp_cp_put_best_AVTransportURI(0, 0, song.c_str(), nullptr, &res) == 0 && res, __LINE__,
                      "put best");
        // The URL is copied before the release; the proxy rows and the position answer further
        // down use it again.
        const std::string song_url = res && res->value ? res->value : "";
        upnp_xml_release(res);
        std::string sent;
        // Each match overwrites the one before, so the last SetAVTransportURI sent is the one
        // examined.
        for (const SoapStub::Request &r : audio_stub.requests())
          if (r.action == "SetAVTransportURI") sent = r.body;
        std::string uri = element(sent, "CurrentURI");
        // Unescaping works in place and can only shorten the text, while the std::string keeps its
        // old length. That is why the comparison goes through c_str(), which stops at the new end.
        upnp_xml_unescape(&uri[0]);
        checks.expect(uri.c_str() == song_url, __LINE__, "sent " + uri + " for " + song_url);
        // Metadata escaped once begins with "&lt;DIDL-Lite"; escaped twice it would begin with
        // "&amp;lt;" and the find would not give 0.
        checks.expect(element(sent, "CurrentURIMetaData").find("&lt;DIDL-Lite") == 0, __LINE__,
                      "metadata escaped: " + sent.substr(0, 400));
        // The server answers the fixed filter of a Roku renderer with a
        // playable resource.
        checks.expect(upnp_cp_set_best_AVTransportURI(1, 0, clip.c_str()) == 0, __LINE__, "Roku put best");

        // The media server as proxy base: an online URL goes out as the
        // server's embedded proxy URL with the extension of its type; the
        // server's own resources, and metadata that mixes them with online
        // ones, go as they are. (The server relays catalogue ids only, so
        // the proxy URL is checked as a URL.)
        const std::string base = std::string(k_server_base) + "/";
        // A refused base must not be kept either, so the second call has to report that there is
        // none.
        checks.expect(upnp_cp_set_proxy_base("rtsp://192.168.79.1:9300/") == 2 && upnp_cp_has_proxy_base() == 0,
                      __LINE__, "an rtsp base is refused");
        checks.expect(upnp_cp_set_proxy_base(base.c_str()) == 0, __LINE__, "proxy base");
        // The host is from a range reserved for documentation, and the URL is only compared as
        // text. Its path ends in ".php", so the ".mp3" of the proxy URL can come only from the
        // audio/mpeg type in the metadata, not from the URL.
        const std::string online = "http://203.0.113.7/live/play.php?id=4&x=1";
        char *encoded = upnp_string_to_encoded_url(online.c_str(), 1);
        const std::string proxied = base + "httpproxy/embedded" + (encoded ? encoded : "?") + ".mp3";
        upnp_free_impl(encoded);
        // The first row has an online URL alone, so URI and metadata are both rewritten. The
        // second has the server's own resource and stays untouched. In the third the URI is online
        // and is rewritten, but the metadata mixes both sorts and goes out as it was.
        const struct {
          int line;
          std::string url;
          std::string metadata;
          std::string uri;       // the CurrentURI expected
          bool metadata_as_is;   // else the res texts are the proxied URLs
        } proxy_cases[] = {
            {__LINE__, online, escaped_didl({online}), proxied, false},
            {__LINE__, song_url, escaped_didl({song_url}), song_url, true},
            {__LINE__, online, escaped_didl({online, song_url}), proxied, true},
        };
        for (const auto &c : proxy_cases) {
          // Requests of earlier rows are dropped, so a row that sends nothing leaves body empty
          // and fails instead of passing on an old request.
          audio_stub.clear();
          checks.expect(upnp_cp_send_AVTransportURI(0, 0, c.url.c_str(), c.metadata.c_str()) == 0, c.line,
                        "sent through the proxy");
          std::string body;
          for (const SoapStub::Request &r : audio_stub.requests())
            if (r.action == "SetAVTransportURI") body = r.body;
          std::string current = element(body, "CurrentURI");
          upnp_xml_unescape(&current[0]);
          checks.expect(current.c_str() == c.uri, c.line, "CurrentURI " + current);
          const std::string metadata = element(body, "CurrentURIMetaData");
          if (c.metadata_as_is) {
            // The metadata is compared still escaped, byte for byte, so a second escaping or any
            // other rewriting would show.
            checks.expect(metadata == c.metadata, c.line, "metadata as it was: " + metadata);
          } else {
            std::string plain = metadata;
            // This takes off the outer layer of escaping and the parser takes off the inner one,
            // so the text of res can be compared with the plain proxy URL.
            upnp_xml_unescape(&plain[0]);
            upnp_xml_node *didl = upnp_xml_parse(plain.c_str());
            const char *res = upnp_xml_find_tag_value(didl, "res");
            checks.expect(res && res == proxied, c.line, "res rewritten: " + plain);
            upnp_xml_release(didl);
          }
        }
        // Without a base the requests that follow are no longer rewritten, and the seek below
        // deals with the server's own URL.
        checks.expect(upnp_cp_set_proxy_base(nullptr) == 0, __LINE__, "proxy base cleared");

        // Percent seek with the HEAD probe against the server: the renderer
        // knows nothing, the server's head gives DLNA.ORG_OP and the length.
        audio_stub.answer("GetPositionInfo",
                          soap_answer("GetPositionInfo", UPNP_CP_SERVICE_TYPE_AVT,
                                      "<Track>1</Track><TrackDuration></TrackDuration><TrackMetaData></TrackMetaData>"
                                      "<TrackURI>" + song_url + "</TrackURI><RelTime>0:00:00</RelTime><AbsTime>"
                                      "</AbsTime><RelCount>2147483647</RelCount><AbsCount>0</AbsCount>"));
        // The position answer has an empty duration and empty metadata, so a target time cannot be
        // worked out from it. Only the track's URL is left, and its size has to come from the
        // server.
        uint64_t features = 0;
        int32_t mode = 0;
        int64_t target = 0, size = 0;
        const int32_t seek = upnp_cp_seek_pct(0, 50, nullptr, &features, &mode, &target, nullptr, &size);
        // The target is half the size in whole bytes: a size of 33001, for instance, gives 16500.
        // Demanding a size above 0 keeps an unknown length from passing as 0 == 0 / 2.
        checks.expect(seek == 0 && mode == UPNP_CP_SEEK_PCT_BYTES && size > 0 && target == size / 2, __LINE__,
                      "seek " + std::to_string(seek) + " mode " + std::to_string(mode) + " size " +
                          std::to_string(size) + " target " + std::to_string(target));

        // Simple answers: the picture's thumbnail within 160x160, the
        // containers not playable with a renderer, everything without.
        upnp_string *simple = nullptr;
        checks.expect(upnp_control_search_simple_xml(0, 0, "0", nullptr, 0, 50, 160, 160, 0, nullptr, nullptr,
                                                     "upnp:class derivedfrom &quot;object.item&quot;", 1,
                                                     &simple) == 0 &&
                          simple,
                      __LINE__, "simple search");
        upnp_xml_node *document = simple ? upnp_xml_parse(simple->data) : nullptr;
        checks.expect(document != nullptr, __LINE__, "the document parses");
        bool thumbnail_fits = false;
        // In this document the listing stands below Result as real elements, so its children are
        // walked directly, without the second parse that id_of needs.
        const upnp_xml_node *listing = upnp_xml_find_tag(document, "Result");
        for (const upnp_xml_node *item = listing ? listing->child : nullptr; item; item = item->next) {
          const char *tn = upnp_xml_find_tag_value(item->child, "qh:thumbnailURI");
          const char *title = upnp_xml_find_tag_value(item->child, "dc:title");
          if (!tn || !title || std::string(title) != "photo") continue;
          // The thumbnail is given as a bare URL, so the res with the same URL is looked up to
          // learn its resolution.
          for (const upnp_xml_node *r = item->child; r; r = r->next)
            if (r->value && strcmp(r->value, tn) == 0) {
              int32_t w = 0, h = 0;
              upnp_cp_get_resolution(r, &w, &h);
              // Width and height start at 0, and a res without a resolution must not pass as a
              // small one. A 4:3 picture scaled to the limit would be 160x120.
              thumbnail_fits = w > 0 && w <= 160 && h > 0 && h <= 160;
            }
        }
        checks.expect(thumbnail_fits, __LINE__,
                      "thumbnail within 160x160: " + std::string(simple ? simple->data : "").substr(0, 3000));
        upnp_xml_release(document);
        upnp_string_free(simple);
        // The pointer is cleared after the release, so the next check cannot take the old document
        // for a new answer.
        simple = nullptr;
        // Renderer 0 is given here, so containers are judged against it: at least one must be
        // marked false and none true.
        checks.expect(upnp_control_browse_simple_xml(0, 0, "0", nullptr, 0, 50, 0, 0, 0, nullptr, nullptr,
                                                     "BrowseDirectChildren", 1, &simple) == 0 &&
                          simple && std::string(simple->data).find("<qh:supported>false</qh:supported>") !=
                                        std::string::npos &&
                          std::string(simple->data).find("<qh:supported>true</qh:supported>") == std::string::npos,
                      __LINE__, "root containers with a renderer");
        upnp_string_free(simple);
        simple = nullptr;
        // Renderer -1 stands for no renderer. With nothing to judge by, no container may be marked
        // as unsupported.
        checks.expect(upnp_control_browse_simple_xml(0, -1, "0", nullptr, 0, 50, 0, 0, 0, nullptr, nullptr,
                                                     "BrowseDirectChildren", 1, &simple) == 0 &&
                          simple && std::string(simple->data).find("<qh:supported>false</qh:supported>") ==
                                        std::string::npos,
                      __LINE__, "root containers without a renderer");
        upnp_string_free(simple);

        kill(server, SIGTERM);
        // 15 is the number of SIGTERM, the signal just sent, and the status expected from the
        // server. It is waited for so that no server process outlives the test.
        checks.expect(zm_test::wait_status(server, 20) == 15, __LINE__, "server stopped");
        // The control point is stopped before the settings store is released, the reverse of the
        // order in which they were started.
        upnp_control_exit();
        upnp_ini_file_release();
        return checks.result();
      },
      150);
  // The skip is looked at first, because a skipped run carries its reason in the message and would
  // fail the comparison with the empty text.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
