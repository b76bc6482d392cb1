// Transport URI, best resource, percent seek and simple answers against a
// stub renderer and a stub media server on loopback: what goes out (Stop
// before SetAVTransportURI, the chosen URL and its escaped metadata, the
// filter for Roku renderers, proxied URLs, the DLNA-flag fixes), the local
// renderers' hooks, the seek by bytes or time with the HEAD probe and its
// time-out, and the enriched listing.

#include <functional>
#include <string>
#include <vector>

#include "cp_raw_http.h"
#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "http_client.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_res.h"
#include "upnp_cp_simple.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_transport.h"
#include "upnp_encoding.h"
#include "upnp_ini_file.h"
#include "upnp_ldmr_hooks.h"

namespace {

using cp_test::browse_answer;
using cp_test::element;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::SoapStub;
using cp_test::xml_escape;
using cp_test::xml_unescape;

// MP3 and JPEG are accepted and FLAC is not, so of the resources in k_song the first is out, while
// the song and its thumbnail both match by type.
const char k_renderer_sink[] = "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*";

// The order and form of the resources matter. FLAC comes first, so taking the first res would pick
// a wrong one. The paths are relative, so a base URL has to be put in front, and the MP3 query
// holds &amp;, so a missing or doubled unescape shows up in the URL.
const char k_song[] =
    "<item id=\"7\" parentID=\"1\" restricted=\"1\"><dc:title>Rock &amp; Roll</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<res protocolInfo=\"http-get:*:audio/x-flac:*\">/disk/7.flac</res>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"1000\">/disk/7.mp3?a=1&amp;b=2</res>"
    "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" resolution=\"160x120\">/art/7.jpg</res></item>";

class CpTransportActions : public cp_test::TablesTest {
 protected:
  // The base class sets up first, since the device entries are written into its tables. The stubs
  // are members and so already exist, which lets their base URLs go into the entries. A test may
  // replace an answer later by calling answer() again for the same action.
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    put_renderer(0, "<manufacturer>Acme</manufacturer><modelName>Box</modelName>");
    put_server(0);
    renderer_.answer("GetProtocolInfo",
                     soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM,
                                 std::string("<Source></Source><Sink>") + k_renderer_sink + "</Sink>"));
    // GetPositionInfo is not among the prepared actions, so the seek tests give their own answer
    // for it.
    for (const char *action : {"Stop", "SetAVTransportURI", "SetNextAVTransportURI", "Play", "Seek"})
      renderer_.answer(action, soap_answer(action, UPNP_CP_SERVICE_TYPE_AVT, ""));
    server_.answer("Browse", browse_answer(k_song));
    // The Search answer is the Browse answer with its element renamed at the opening and the
    // closing tag. Both names have 14 letters, and the new one does not contain the old one, so
    // searching on from at + 1 skips nothing and comes to an end.
    std::string found = browse_answer(k_song);
    for (const char *from : {"BrowseResponse"})
      for (size_t at = found.find(from); at != std::string::npos; at = found.find(from, at + 1))
        found.replace(at, strlen(from), "SearchResponse");
    server_.answer("Search", found);
  }
  // Proxy base and hooks are set for the whole program, not for one renderer, so a test that set
  // them would change the URLs or the call path of the tests after it.
  void TearDown() override {
    upnp_cp_set_proxy_base(nullptr);
    upnp_ldmr_set_hooks(nullptr);
    cp_test::TablesTest::TearDown();
  }
  // Writes a whole entry, so a test can call it again for the same index to give the renderer
  // another description. The service paths are then set directly in the entry. ASSERT_TRUE leaves
  // this helper only, not the calling test, but it does keep the table untouched without the lock.
  void put_renderer(int32_t index, const std::string &inside) {
    cp_test::put_device(UPNP_CP_RENDERER, index, "uuid:r" + std::to_string(index),
                        cp_test::description("MediaRenderer", "uuid:r" + std::to_string(index), "r", inside),
                        UPNP_CP_STATE_VALID, renderer_.base().c_str());
    ASSERT_TRUE(upnp_cp_lock_section());
    set_text(&g_cp_renderers[index].avt.control_url, "/avt");
    set_text(&g_cp_renderers[index].rcs.control_url, "/rcs");
    set_text(&g_cp_renderers[index].device.cm_control_url, "/cm");
    upnp_cp_unlock_section();
  }
  // The uuid does not depend on the index, unlike that of the renderers, so a second server put
  // this way would share it. The tests here use index 0.
  void put_server(int32_t index) {
    cp_test::put_device(UPNP_CP_SERVER, index, "uuid:s", cp_test::description("MediaServer", "uuid:s", "s", ""),
                        UPNP_CP_STATE_VALID, server_.base().c_str());
    ASSERT_TRUE(upnp_cp_lock_section());
    set_text(&g_cp_servers[index].cds.control_url, "/cds");
    set_text(&g_cp_servers[index].device.cm_control_url, "/cm");
    upnp_cp_unlock_section();
  }
  // Gives the action names in the order they arrived since the last clear(), so that a comparison
  // checks the sequence and also that nothing else was sent.
  std::vector<std::string> actions() {
    std::vector<std::string> names;
    for (const SoapStub::Request &r : renderer_.requests()) names.push_back(r.action);
    return names;
  }
  // Returns the first request with this action. Without one it returns an empty Request, and the
  // seek tests read its empty action as proof that nothing was sent.
  SoapStub::Request request_of(const std::string &action) {
    for (const SoapStub::Request &r : renderer_.requests())
      if (r.action == action) return r;
    return SoapStub::Request();
  }
  SoapStub renderer_;
  SoapStub server_;
};

TEST_F(CpTransportActions, PutBestSendsTheChosenUrlWithEscapedMetadata) {
  upnp_xml_node *item = nullptr, *res = nullptr;
  // The server and renderer are both index 0, and both result nodes are asked for. Only item is
  // released here, so res must not be used after that. Further down item is not asked for, and
  // there res is released itself.
  ASSERT_EQ(upnp_cp_put_best_AVTransportURI(0, 0, "7", &item, &res), 0);
  // The relative path has the server's base in front, and &amp; from the DIDL-Lite is a plain &
  // again.
  const std::string mp3 = server_.base() + "/disk/7.mp3?a=1&b=2";
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(std::string(res->value), mp3);
  EXPECT_STREQ(upnp_xml_find_tag_value(item, "dc:title"), "Rock & Roll");
  upnp_xml_release(item);
  // The sink list is fetched before Stop goes out, so the choice of a resource comes before
  // playback is touched.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetProtocolInfo", "Stop", "SetAVTransportURI"}));
  const std::string body = request_of("SetAVTransportURI").body;
  EXPECT_EQ(xml_unescape(element(body, "CurrentURI")), mp3);
  // The metadata is the object's DIDL-Lite with absolute URLs, escaped
  // once for the renderer and once more for the envelope.
  const std::string metadata = xml_unescape(xml_unescape(element(body, "CurrentURIMetaData")));
  // Parsing after two unescapes checks the number of escapes: with one too many or too few, the
  // text would not be the document looked into below.
  upnp_xml_node *tree = upnp_xml_parse(metadata.c_str());
  ASSERT_NE(tree, nullptr) << metadata;
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "dc:title"), "Rock & Roll");
  // Looks the res up by the absolute URL, so the metadata must name the same URL as CurrentURI and
  // not the relative path the server gave.
  EXPECT_NE(upnp_cp_get_selected_res(mp3.c_str(), tree), nullptr) << metadata;
  upnp_xml_release(tree);
  // The server was asked for all properties of the object.
  const std::string filter = element(server_.last().body, "Filter");
  EXPECT_EQ(filter, "*");
  EXPECT_EQ(element(server_.last().body, "BrowseFlag"), "BrowseMetadata");

  // The next URI: no Stop.
  renderer_.clear();
  // No GetProtocolInfo shows up in the list below, although clear() only emptied the record of
  // requests: the sink list from the first call is used again.
  ASSERT_EQ(upnp_cp_put_best_NextAVTransportURI(0, 0, "7", nullptr, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(std::string(res->value), mp3);
  upnp_xml_release(res);
  EXPECT_EQ(actions(), (std::vector<std::string>{"SetNextAVTransportURI"}));

  // Play after put.
  renderer_.clear();
  ASSERT_EQ(upnp_cp_play_best_AVTransportURI(0, 0, "7"), 0);
  EXPECT_EQ(actions(), (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play"}));
}

// Tells the results apart: 9 when no resource suits the renderer, 2 for an empty object id, 1 for
// an index without a renderer, and the server's own code when it answers with a fault.
TEST_F(CpTransportActions, NothingPlayableSendsNothing) {
  server_.answer("Browse", browse_answer("<item id=\"8\"><upnp:class>object.item.videoItem</upnp:class>"
                                         "<res protocolInfo=\"http-get:*:video/x-matroska:*\">/disk/8.mkv</res></item>"));
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(0, 0, "8"), 9);
  // The sink list was asked for but no Stop followed, so an object that cannot be played leaves
  // the renderer's current playback alone.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetProtocolInfo"}));
  EXPECT_EQ(upnp_cp_renderer_can_play_object(0, 0, "8"), 9);
  EXPECT_EQ(upnp_cp_renderer_can_play_object(0, 0, "7"), 9);  // the server still answers the video
  server_.answer("Browse", browse_answer(k_song));
  // The same call gave 9 two lines earlier. Only the server's answer has changed, so the verdict
  // comes from a new Browse and not from a remembered one.
  EXPECT_EQ(upnp_cp_renderer_can_play_object(0, 0, "7"), 0);
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(0, 0, ""), 2);
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(30, 0, "7"), 1);
  // A server fault is passed on.
  server_.answer("Browse", cp_test::soap_fault(701, "No such object"));
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(0, 0, "9"), 701);
}

TEST_F(CpTransportActions, RendererFilterAndFixesByDescription) {
  // fixed_filter tells whether the Browse carries the fixed property list instead of "*", and
  // samsung whether the metadata gets the added flags and duration. The rows "Roku Inc" and "roku"
  // show that the manufacturer must match as a whole and in its case.
  const struct {
    int line;
    const char *inside;
    bool fixed_filter;
    bool samsung;
  } cases[] = {
      {__LINE__, "<manufacturer>Roku</manufacturer>", true, false},
      {__LINE__, "<manufacturer>Sonos, Inc.</manufacturer>", true, false},
      {__LINE__, "<manufacturer>Roku Inc</manufacturer>", false, false},
      {__LINE__, "<manufacturer>roku</manufacturer>", false, false},
      {__LINE__, "<manufacturer>Samsung</manufacturer><modelName>Samsung DTV RCR</modelName>", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Index 1 is written anew for each row, so the description of the row before has no effect.
    // Both records are cleared as well, because request_of returns the first match and would
    // otherwise find an older request.
    put_renderer(1, c.inside);
    server_.clear();
    renderer_.clear();
    ASSERT_EQ(upnp_cp_set_best_AVTransportURI(1, 0, "7"), 0);
    const std::string filter = element(server_.last().body, "Filter");
    // The fixed list is expected between a leading "res,res@protocolInfo,upnp:class," and a
    // closing ",res", so res appears more than once and the text is compared exactly.
    if (c.fixed_filter)
      EXPECT_EQ(filter, std::string("res,res@protocolInfo,upnp:class,") + UPNP_CP_FIXED_FILTER + ",res");
    else
      EXPECT_EQ(filter, "*");
    const std::string metadata =
        xml_unescape(xml_unescape(element(request_of("SetAVTransportURI").body, "CurrentURIMetaData")));
    // The MP3 resource of k_song has "*" in the fourth protocolInfo field and no duration, so
    // whatever is found here was added on the way. Comparing with c.samsung also checks that the
    // other rows get neither.
    const bool flags = metadata.find("DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000") != std::string::npos;
    const bool duration = metadata.find("duration=\"99:59:59\"") != std::string::npos;
    EXPECT_EQ(flags, c.samsung) << metadata;
    EXPECT_EQ(duration, c.samsung) << metadata;
  }
}

TEST_F(CpTransportActions, ProxyRewritesUrlAndMetadataOfOnlineMedia) {
  const std::string base = server_.base() + "/";
  // The proxy base ends in a slash, and the expected URL below continues directly with
  // "httpproxy".
  ASSERT_EQ(upnp_cp_set_proxy_base(base.c_str()), 0);
  const std::string url = "http://radio.example.com/live.php?id=4&x=1";
  // The caller hands over metadata that is already escaped once. The URL inside is escaped on its
  // own first, so its & becomes &amp; in the DIDL-Lite and &amp;amp; in the argument.
  const std::string metadata =
      xml_escape("<DIDL-Lite><item id=\"1\"><dc:title>Live</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\">" +
                     xml_escape(url) + "</res></item></DIDL-Lite>");
  ASSERT_EQ(upnp_cp_put_AVTransportURI(0, url.c_str(), metadata.c_str()), 0);
  // The encoded text belongs to the caller and is freed as soon as the expected URL is built. The
  // original URL has no .mp3 in it; the metadata names audio/mpeg, and the proxied URL is expected
  // to end in .mp3.
  char *encoded = upnp_string_to_encoded_url(url.c_str(), 1);
  const std::string proxied = base + "httpproxy/embedded" + encoded + ".mp3";
  upnp_free_impl(encoded);
  const std::string body = request_of("SetAVTransportURI").body;
  EXPECT_EQ(xml_unescape(element(body, "CurrentURI")), proxied);
  // Two unescapes undo the envelope and the caller's escape; the parser undoes the one inside the
  // document. The res value can then be compared with the plain proxied URL, the same one as in
  // CurrentURI.
  const std::string sent = xml_unescape(xml_unescape(element(body, "CurrentURIMetaData")));
  upnp_xml_node *tree = upnp_xml_parse(sent.c_str());
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "res"), proxied.c_str()) << sent;
  upnp_xml_release(tree);
  // An empty URL is refused before anything is sent.
  renderer_.clear();
  EXPECT_EQ(upnp_cp_put_AVTransportURI(0, "", nullptr), 2);
  EXPECT_TRUE(actions().empty());
}

// The local renderers' hooks record what they are asked.
std::vector<std::string> g_ldmr_calls;
// The hooks answer 0, so the call under test goes on to its next step. The record is a global that
// the fixture does not clear, so a test clears it before it counts or compares.
int32_t ldmr_stop(int32_t index) {
  g_ldmr_calls.push_back("stop " + std::to_string(index));
  return 0;
}
int32_t ldmr_play(int32_t index) {
  g_ldmr_calls.push_back("play " + std::to_string(index));
  return 0;
}
int32_t ldmr_set(int32_t index, const char *url, const char *metadata) {
  g_ldmr_calls.push_back("set " + std::to_string(index) + " " + url + " " + (metadata ? metadata : "<none>"));
  return 0;
}
int32_t ldmr_set_next(int32_t index, const char *url, const char *metadata) {
  g_ldmr_calls.push_back("next " + std::to_string(index) + " " + url + " " + (metadata ? metadata : "<none>"));
  return 0;
}
// Gives the same sink list as the stub renderer, so the best form has to arrive at the same MP3.
// snprintf keeps the text within size and ends it with a zero. The call is not recorded.
int32_t ldmr_protocol_info(int32_t, char *buffer, int32_t size) {
  snprintf(buffer, static_cast<size_t>(size), "%s", k_renderer_sink);
  return 0;
}

TEST_F(CpTransportActions, LocalRenderersThroughTheirHooks) {
  // Without hooks the local indexes answer 13, both for a given URL and for the best form.
  EXPECT_EQ(upnp_cp_put_AVTransportURI(UPNP_LDMR_AV_INDEX, "http://a/b.mp3", nullptr), 13);
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(UPNP_LDMR_AV_INDEX, 0, "7"), 13);
  // The braces set the hooks that are not assigned below to null.
  upnp_ldmr_hooks hooks = {};
  hooks.get_protocol_info = ldmr_protocol_info;
  hooks.stop = ldmr_stop;
  hooks.play = ldmr_play;
  hooks.set_playinfo = ldmr_set;
  hooks.set_next_playinfo = ldmr_set_next;
  upnp_ldmr_set_hooks(&hooks);
  g_ldmr_calls.clear();
  const std::string metadata =
      xml_escape("<DIDL-Lite><item id=\"1\"><dc:title>A &amp; B</dc:title></item></DIDL-Lite>");
  // The metadata goes in escaped once and reaches the hook unescaped once, so the title still
  // reads "A &amp; B" there, as it must inside a document. No envelope is involved and no second
  // escape is added.
  EXPECT_EQ(upnp_cp_play_AVTransportURI(UPNP_LDMR_AV_INDEX, "http://a/b.mp3", metadata.c_str()), 0);
  // The 1 selects the next URI: the record shows the next hook, with no stop before it and no play
  // after it.
  EXPECT_EQ(upnp_cp_send_AVTransportURI(UPNP_LDMR_IMAGE_INDEX, 1, "http://a/c.jpg", nullptr), 0);
  EXPECT_EQ(g_ldmr_calls,
            (std::vector<std::string>{
                "stop 4096",
                "set 4096 http://a/b.mp3 <DIDL-Lite><item id=\"1\"><dc:title>A &amp; B</dc:title></item></DIDL-Lite>",
                "play 4096", "next 4097 http://a/c.jpg <none>"}));
  // The best form asks the hook for the sink list.
  g_ldmr_calls.clear();
  EXPECT_EQ(upnp_cp_set_best_AVTransportURI(UPNP_LDMR_AV_INDEX, 0, "7"), 0);
  // Two entries, stop and set: the best form does not play, and the sink hook leaves no entry.
  ASSERT_EQ(g_ldmr_calls.size(), 2u);
  // rfind from position 0 tests for the beginning only. The rest of the metadata is left open.
  EXPECT_EQ(g_ldmr_calls[1].rfind("set 4096 " + server_.base() + "/disk/7.mp3?a=1&b=2 <DIDL-Lite", 0), 0u)
      << g_ldmr_calls[1];
  EXPECT_TRUE(actions().empty());
}

// Builds a GetPositionInfo answer in which the absolute time and count repeat the relative ones.
// Metadata and URI are escaped here, so callers pass them plain; the times and counts go in as
// they stand.
std::string position(const std::string &duration, const std::string &metadata, const std::string &uri,
                     const std::string &rel_time, const std::string &rel_count) {
  return soap_answer("GetPositionInfo", UPNP_CP_SERVICE_TYPE_AVT,
                     "<Track>1</Track><TrackDuration>" + duration + "</TrackDuration><TrackMetaData>" +
                         xml_escape(metadata) + "</TrackMetaData><TrackURI>" + xml_escape(uri) +
                         "</TrackURI><RelTime>" + rel_time + "</RelTime><AbsTime>" + rel_time + "</AbsTime><RelCount>" +
                         rel_count + "</RelCount><AbsCount>" + rel_count + "</AbsCount>");
}

// Only the URI is escaped. The attributes are inserted as given and must bring their own quotes.
std::string didl_res(const std::string &uri, const std::string &attributes) {
  return "<DIDL-Lite><item id=\"1\"><res " + attributes + ">" + xml_escape(uri) + "</res></item></DIDL-Lite>";
}

TEST_F(CpTransportActions, PercentSeekByBytesOrTime) {
  cp_test::RawHttp media([](const std::string &request) -> std::string {
    // Without this request header the answer is a 400, so the rows that use this server also check
    // that the probe asks for the DLNA features.
    if (request.find("getcontentFeatures.dlna.org: 1\r\n") == std::string::npos)
      return cp_test::http_answer("400 Bad Request", "");
    // Comparing the position with 0 ties the match to the start of the request, so another method
    // on the same path falls through to the last answer, which has no DLNA features.
    if (request.find("HEAD /ranges ") == 0)
      return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
             "contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\r\nContent-Length: 4000\r\n"
             "Connection: close\r\n\r\n";
    if (request.find("HEAD /gone ") == 0) return cp_test::http_answer("404 Not Found", "");
    return cp_test::http_answer("200 OK", "Content-Type: audio/mpeg\r\n");
  });
  const std::string track = "http://192.168.1.5:9000/disk/7.mp3";
  // The two documents differ in what they allow: OP=01 with a size permits a seek by bytes, OP=10
  // without a size permits one by time.
  const std::string sized = didl_res(track, "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_OP=01\" size=\"1000\"");
  const std::string timed = didl_res(track, "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_OP=10\"");
  // Each row sets the map setting, the renderer's position answer and the caller's metadata, then
  // names the result and the Seek that should go out. An empty unit stands for a row where no Seek
  // may be sent.
  const struct {
    int line;
    const char *map_seekpct;
    std::string answer;
    const char *metadata;  // the caller's, null for none
    int32_t percent;
    int32_t result;
    const char *unit;  // of the Seek sent, "" for none
    const char *target;
  } cases[] = {
      // The renderer counts bytes and the res has a size.
      {__LINE__, "auto", position("0:10:00", sized, track, "0:01:00", "100"), nullptr, 50, 0, "REL_COUNT", "500"},
      {__LINE__, "time", position("0:10:00", sized, track, "0:01:00", "100"), nullptr, 50, 0, "REL_TIME",
       "00:05:00"},
      {__LINE__, "bytes", position("0:10:00", sized, track, "0:01:00", "100"), nullptr, 50, 0, "REL_COUNT", "500"},
      // RelCount 2147483647: bytes only when the res says so.
      {__LINE__, "auto", position("0:10:00", timed, track, "0:01:00", "2147483647"), nullptr, 25, 0, "REL_TIME",
       "00:02:30"},
      {__LINE__, "auto", position("0:10:00", sized, track, "0:00:00", "2147483647"), nullptr, 25, 0, "REL_COUNT",
       "250"},
      // Percent 0 with one way known.
      {__LINE__, "auto", position("", "", "", "0:00:01", "0"), nullptr, 0, 0, "REL_TIME", "00:00:00"},
      {__LINE__, "auto", position("", "", "", "0:00:00", "0"), nullptr, 0, 710, "", ""},
      // The caller's metadata fills in; above 100 counts as 100.
      {__LINE__, "auto", position("", "", track, "0:00:00", "0"), sized.c_str(), 150, 0, "REL_COUNT", "1000"},
      // The HEAD probe: interim answer skipped, OP and Content-Length read.
      {__LINE__, "auto", position("", "", media.url("ranges"), "0:00:00", "0"), nullptr, 50, 0, "REL_COUNT",
       "2000"},
      {__LINE__, "auto", position("", "", media.url("gone"), "0:00:00", "0"), nullptr, 50, 404, "", ""},
      {__LINE__, "auto", position("", "", media.url("plain"), "0:00:00", "0"), nullptr, 50, 710, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The setting decides when both ways are open: the first three rows share one position answer,
    // and "time" turns the byte target 500 into 00:05:00. Reading it back makes sure that the row
    // really runs with its value.
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_MAP_SEEKPCT, c.map_seekpct);
    ASSERT_STREQ(upnp_ini_file_getString(UPNP_INI_KEY_MAP_SEEKPCT), c.map_seekpct);
    renderer_.answer("GetPositionInfo", c.answer);
    // clear() comes after answer(), so it drops the recorded requests but not the prepared
    // answers. Without it, request_of would find the Seek of an earlier row.
    renderer_.clear();
    std::string metadata = c.metadata ? xml_escape(c.metadata) : "";
    // The outputs start with values the call does not produce, so that the 0 expected for features
    // and mode in the failing rows must have been written by the call.
    uint64_t features = 99;
    int32_t mode = 99;
    int64_t target = -1;
    EXPECT_EQ(upnp_cp_seek_pct(0, c.percent, c.metadata ? metadata.c_str() : nullptr, &features, &mode, &target,
                               nullptr, nullptr),
              c.result);
    const SoapStub::Request seek = request_of("Seek");
    if (*c.unit) {
      // Targets are the percentage of the whole: 50 of 1000 bytes is 500, 25 of 0:10:00 is 150
      // seconds or 00:02:30, and 50 of the probed 4000 bytes is 2000. A percent of 150 is taken as
      // 100 and gives 1000. Percent 0 needs no total, only a known unit.
      EXPECT_EQ(element(seek.body, "Unit"), c.unit);
      EXPECT_EQ(element(seek.body, "Target"), c.target);
      // Mode 1 stands for a seek by bytes and 2 for one by time; 0 is left when no seek was
      // possible.
      EXPECT_EQ(mode, std::string(c.unit) == "REL_COUNT" ? 1 : 2);
    } else {
      EXPECT_EQ(seek.action, "");
      EXPECT_EQ(mode, 0);
      EXPECT_EQ(features, 0u);
    }
  }
  // Leaves the setting at "auto" whatever value the last row used.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_MAP_SEEKPCT, "auto");
  // No renderer was put at 30 or at 5, and both answer 1. The optional outputs are all null here.
  EXPECT_EQ(upnp_cp_seek_pct(30, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(upnp_cp_seek_pct(5, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(CpTransportActions, ProbeThatNeverAnswersIsCutByTheClientTimeOut) {
  cp_test::RawHttp silent([](const std::string &) { return std::string(); });
  // The time-out holds for the whole HTTP client, so it is saved and put back right after the
  // call. The checks in between are EXPECTs, which do not leave the test, so the restoring line is
  // reached even when one fails.
  const uint32_t saved = HTTP_get_client_timeout();
  HTTP_set_client_timeout(1);
  renderer_.answer("GetPositionInfo", position("", "", silent.url("never"), "0:00:00", "0"));
  // A probe that is cut off gives 404, the same result as a resource that is gone.
  EXPECT_EQ(upnp_cp_seek_pct(0, 50, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 404);
  HTTP_set_client_timeout(saved);
  EXPECT_EQ(request_of("Seek").action, "");
  // One request means that the probe is not repeated after the time-out.
  EXPECT_EQ(silent.requests_with("HEAD /never ").size(), 1u);
}

TEST_F(CpTransportActions, SimpleBrowseWithAndWithoutRenderer) {
  upnp_string *out = nullptr;
  // Renderer 0 accepts MP3, so the item is marked as supported. The 160x120 thumbnail fits the
  // 160x160 asked for, and its path stays as the server gave it. The null filter makes the default
  // one go out.
  ASSERT_EQ(upnp_control_browse_simple_xml(0, 0, "1", nullptr, 0, 10, 160, 160, 0, nullptr, nullptr,
                                           "BrowseDirectChildren", 1, &out),
            0);
  // The text is copied before the result string is freed, since the checks below still need it.
  const std::string text = out->data;
  upnp_string_free(out);
  EXPECT_NE(text.find("<qh:supported>true</qh:supported><qh:thumbnailURI>/art/7.jpg</qh:thumbnailURI>"),
            std::string::npos)
      << text;
  EXPECT_EQ(element(server_.last().body, "Filter"), UPNP_CP_SIMPLE_DEFAULT_FILTER);
  EXPECT_EQ(element(server_.last().body, "BrowseFlag"), "BrowseDirectChildren");
  // A renderer that plays only video: not supported.
  renderer_.answer("GetProtocolInfo", soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM,
                                                  "<Source></Source><Sink>http-get:*:video/mpeg:*</Sink>"));
  // Index 2 has not been used in this test, so its sink list has to be fetched and the video-only
  // answer set just before takes effect.
  put_renderer(2, "");
  ASSERT_EQ(upnp_control_search_simple_xml(0, 2, "0", "dc:title,res", 0, 10, 0, 0, 0, nullptr, nullptr,
                                           "upnp:class derivedfrom &quot;object.item&quot;", 0, &out),
            0);
  const std::string found = out->data;
  upnp_string_free(out);
  EXPECT_EQ(found.rfind("<SearchResponse><Result><item ", 0), 0u) << found;
  // The verdict comes before the title, and the next check finds no res in the answer although the
  // filter sent to the server asks for it.
  EXPECT_NE(found.find("<qh:supported>false</qh:supported><dc:title>"), std::string::npos) << found;
  EXPECT_EQ(found.find("<res"), std::string::npos);
  EXPECT_EQ(element(server_.last().body, "Filter"), "dc:title,res");
  // Errors of the server and of the renderer are passed on.
  EXPECT_EQ(upnp_control_browse_simple_xml(0, 29, "1", nullptr, 0, 10, 0, 0, 0, nullptr, nullptr,
                                           "BrowseDirectChildren", 1, &out),
            1);
  EXPECT_EQ(out, nullptr);
  server_.answer("Browse", cp_test::soap_fault(710, "No such container"));
  // With renderer index -1 no renderer is looked up: the call gets as far as the server, whose
  // fault 710 comes back, where index 29 ended with 1.
  EXPECT_EQ(upnp_control_browse_simple_xml(0, -1, "1", nullptr, 0, 10, 0, 0, 0, nullptr, nullptr,
                                           "BrowseDirectChildren", 1, &out),
            710);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(upnp_control_browse_simple_xml(0, -1, "1", nullptr, 0, 10, 0, 0, 0, nullptr, nullptr,
                                           "BrowseDirectChildren", 1, nullptr),
            2);
}

TEST_F(CpTransportActions, UrlTestByTheProbedType) {
  cp_test::RawHttp media([](const std::string &request) -> std::string {
    // The blank before the slash ties the match to the path in the request line, whatever method
    // the probe uses.
    if (request.find(" /song") != std::string::npos)
      return cp_test::http_answer("200 OK", "Content-Type: audio/mpeg\r\n", "x");
    if (request.find(" /film") != std::string::npos)
      return cp_test::http_answer("200 OK", "Content-Type: video/mp4\r\n", "x");
    return cp_test::http_answer("200 OK", "", "x");
  });
  // This function answers yes or no as 1 or 0, not with an error code. A missing Content-Type, a
  // type outside the sink list, a URL that is not HTTP and an index without a renderer all give 0.
  EXPECT_EQ(upnp_cp_renderer_can_play_url(0, media.url("song").c_str()), 1);
  EXPECT_EQ(upnp_cp_renderer_can_play_url(0, media.url("film").c_str()), 0);
  EXPECT_EQ(upnp_cp_renderer_can_play_url(0, media.url("bare").c_str()), 0);
  EXPECT_EQ(upnp_cp_renderer_can_play_url(0, "rtsp://127.0.0.1/song"), 0);
  EXPECT_EQ(upnp_cp_renderer_can_play_url(17, media.url("song").c_str()), 0);
}

}  // namespace
