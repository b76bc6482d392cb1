// Proxy URLs and the metadata helpers: the home-network prefixes, the
// proxy base, the embedded proxy URL and its extension, the res lookups,
// the fixes for renderers that need DLNA flags, and the res and DIDL-Lite
// made for a bare URL (probed on a loopback peer).

#include <string>

#include "cp_raw_http.h"
#include "cp_test_support.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_res.h"
#include "upnp_encoding.h"
#include "zm_test_netns.h"

namespace {

// Runs the proxy helpers against tables of inputs and compares their results with fixed codes or
// with URLs built by the local helpers embedded() and escaped_didl(). The proxy base is state
// shared by the whole process: proxied URLs and metadata come out only while one is set, so the
// CpProxyTables fixture clears it after its tests. A call that returns 0 with a null output means
// that nothing has to be rewritten, not that it failed. Plain CpProxy tests call upnp_mem_init()
// themselves, while tests that need devices or a base that can be set use the fixture. The last
// test runs a started control point in its own network namespace, because there the home prefixes
// come from the host's interfaces.
TEST(CpProxy, HomeNetworkUrlsByPrefix) {
  const char prefixes[2][UPNP_CP_PREFIX_SIZE] = {"192.168.1.", "10.0.0."};
  // The row's own __LINE__ goes into SCOPED_TRACE, so a failed check inside the shared loop names
  // the row that caused it. The other tables here work the same way.
  const struct {
    int line;
    const char *url;
    int32_t home;
  } cases[] = {
      {__LINE__, "http://192.168.1.5:9000/disk/1.mp3", 1},
      {__LINE__, "http://192.168.1.5/x", 1},
      {__LINE__, "HTTP://10.0.0.200:80/", 1},
      {__LINE__, "http://192.168.10.5/x", 0},
      {__LINE__, "http://192.168.2.5/x", 0},
      {__LINE__, "http://media.example.com/x", 0},
      {__LINE__, "https://192.168.1.5/x", 0},
      {__LINE__, "rtsp://192.168.1.5/x", 0},
      {__LINE__, "192.168.1.5/x", 0},
      {__LINE__, "", 0},
      {__LINE__, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_cp_url_has_prefix(c.url, prefixes, 2), c.home);
  }
  // With a count of 0 the array must not be consulted, so a URL that matches its first entry is
  // still not home.
  EXPECT_EQ(upnp_cp_url_has_prefix("http://192.168.1.5/", prefixes, 0), 0);
}

// Fixture for tests that set the proxy base or put devices into the control point's tables.
class CpProxyTables : public cp_test::TablesTest {
 protected:
  // The base is dropped before the parent's own teardown runs. Left set, it would leak into a
  // later test such as MetadataOfOnlineResourcesIsRewritten, which first expects no rewriting at
  // all.
  void TearDown() override {
    upnp_cp_set_proxy_base(nullptr);
    cp_test::TablesTest::TearDown();
  }
};

// Row order matters. A valid base comes before the rtsp, the empty and the null row, so a "set" of
// 0 there proves that the earlier base was dropped. A refused base therefore returns 2 and also
// clears the old one; it does not keep it.
TEST_F(CpProxyTables, ProxyBaseIsAnHttpUrlOrNothing) {
  const struct {
    int line;
    const char *base;
    int32_t result, set;
  } cases[] = {
      {__LINE__, "http://192.168.1.5:9000/", 0, 1},
      {__LINE__, "rtsp://192.168.1.5:9010/", 2, 0},
      {__LINE__, "http://192.168.1.5:9000/", 0, 1},
      {__LINE__, "", 0, 0},
      {__LINE__, "http://192.168.1.5:9000/", 0, 1},
      {__LINE__, nullptr, 0, 0},
      {__LINE__, "ftp://x/", 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_cp_set_proxy_base(c.base), c.result);
    EXPECT_EQ(upnp_cp_has_proxy_base(), c.set);
  }
}

// A plain TEST on purpose, as it needs the state in which the lock has not been made. Storing a
// base then fails with 11, but clearing still returns 0, so cleanup code may clear without
// checking for the lock.
TEST(CpProxy, WithoutTheLockSettingFailsAndClearingClears) {
  upnp_mem_init();
  ASSERT_EQ(upnp_cp_lock_exists(), 0);
  EXPECT_EQ(upnp_cp_set_proxy_base("http://1.2.3.4/"), 11);
  EXPECT_EQ(upnp_cp_set_proxy_base(nullptr), 0);
  EXPECT_EQ(upnp_cp_has_proxy_base(), 0);
  // A junk non-null start value: finding nullptr afterwards proves that the call wrote the output
  // itself. The pointer is never read through or freed.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(upnp_cp_get_proxied_url("http://example.com/a.mp3", nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
}

// Builds the expected proxy URL as base, "httpproxy/embedded", the encoded URL and, if given, a
// dot and the extension. It uses the library's own encoder, so the tests pin the layout of the
// result and not the encoding.
std::string embedded(const std::string &base, const std::string &url, const std::string &extension) {
  char *encoded = upnp_string_to_encoded_url(url.c_str(), 1);
  // If encoding fails, "?" takes the place of the null pointer, which must not be appended to a
  // std::string; the comparison then simply fails.
  std::string text = base + "httpproxy/embedded" + (encoded ? encoded : "?") + (extension.empty() ? "" : "." + extension);
  upnp_free_impl(encoded);
  return text;
}

// Metadata as it travels: DIDL-Lite escaped once.
std::string escaped_didl(const std::string &protocol_info, const std::string &url) {
  // The URL goes in raw and is escaped together with the markup, so an "&" in it gets the same
  // single pass as the tags around it.
  std::string didl = "<DIDL-Lite><item id=\"1\"><res protocolInfo=\"" + protocol_info + "\">" + url +
                     "</res></item></DIDL-Lite>";
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  std::string text = escaped ? escaped : "";
  upnp_free_impl(escaped);
  return text;
}

// Covers where the extension can come from: the URL path, the protocolInfo, a res in the metadata,
// or the host name. For "stream.mp3?session=1" the path gives mp3, but the query hides it at the
// end of the URL, so ".mp3" is added after the encoded text. Metadata counts only if its res holds
// the same URL: play.php finds video/mp4 and gets mp4, while a res for other.php yields nothing.
TEST_F(CpProxyTables, ProxiedUrlsCarryAnExtension) {
  const std::string base = "http://192.168.1.5:9000/";
  ASSERT_EQ(upnp_cp_set_proxy_base(base.c_str()), 0);
  const struct {
    int line;
    const char *url;
    const char *protocol_info;
    std::string metadata;
    const char *extension;
  } cases[] = {
      {__LINE__, "http://radio.example.com/live/stream.mp3?session=1", nullptr, "", "mp3"},
      // A URL that ends in its extension gets no second one.
      {__LINE__, "http://radio.example.com/live/stream.mp3", nullptr, "", ""},
      {__LINE__, "http://radio.example.com/play.php?id=4", "http-get:*:audio/mpeg:*", "", "mp3"},
      {__LINE__, "http://radio.example.com/play.php?id=4", nullptr,
       escaped_didl("http-get:*:video/mp4:*", "http://radio.example.com/play.php?id=4"), "mp4"},
      {__LINE__, "http://radio.example.com/play.php?id=4", nullptr,
       escaped_didl("http-get:*:video/mp4:*", "http://radio.example.com/other.php"), ""},
      {__LINE__, "http://radio.example.com/page.html", nullptr, "", ""},
      {__LINE__, "http://www.YouTube.com/watch?v=abc", nullptr, "", "mp4"},
      {__LINE__, "http://farm4.static.flickr.com/photo", nullptr, "", "jpg"},
      // The URL's own extension wins over the protocolInfo.
      {__LINE__, "http://radio.example.com/clip.avi?x=1", "http-get:*:audio/mpeg:*", "", "avi"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    char *out = nullptr;
    // An empty string in the table stands for no metadata and is passed as a null pointer.
    EXPECT_EQ(upnp_cp_get_proxied_url(c.url, c.protocol_info, c.metadata.empty() ? nullptr : c.metadata.c_str(), &out),
              0);
    EXPECT_EQ(std::string(out ? out : "<none>"), embedded(base, c.url, c.extension));
    upnp_free_impl(out);
  }
  char *out = nullptr;
  // An empty or null URL and a null output pointer are caller errors with result 2, unlike the
  // missing base below, which is a success without a URL.
  EXPECT_EQ(upnp_cp_get_proxied_url("", nullptr, nullptr, &out), 2);
  EXPECT_EQ(upnp_cp_get_proxied_url(nullptr, nullptr, nullptr, &out), 2);
  EXPECT_EQ(upnp_cp_get_proxied_url("http://a/b.mp3", nullptr, nullptr, nullptr), 2);
  ASSERT_EQ(upnp_cp_set_proxy_base(nullptr), 0);
  EXPECT_EQ(upnp_cp_get_proxied_url("http://radio.example.com/a.mp3", nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
}

// Sends escaped metadata through the rewriter and parses the result back, so the check is on the
// res value and its attributes and not on the exact text.
TEST_F(CpProxyTables, MetadataOfOnlineResourcesIsRewritten) {
  const std::string base = "http://192.168.1.5:9000/";
  const std::string metadata = escaped_didl("http-get:*:audio/mpeg:*", "http://radio.example.com/play.php?id=4&x=1");
  char *out = reinterpret_cast<char *>(1);
  // Without a base nothing changes.
  EXPECT_EQ(upnp_cp_get_proxied_metadata(metadata.c_str(), &out), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(upnp_cp_set_proxy_base(base.c_str()), 0);
  ASSERT_EQ(upnp_cp_get_proxied_metadata(metadata.c_str(), &out), 0);
  ASSERT_NE(out, nullptr);
  std::string text = out;
  upnp_free_impl(out);
  // The result must be escaped like the input, so no bare "<" may appear in it.
  EXPECT_EQ(text.find('<'), std::string::npos);
  // Unescaping works in place and needs a writable copy. The copy is freed right after parsing, so
  // the tree has to own its strings.
  char *plain = upnp_strdup_impl(text.c_str());
  upnp_xml_unescape(plain);
  upnp_xml_node *tree = upnp_xml_parse(plain);
  upnp_free_impl(plain);
  EXPECT_EQ(std::string(upnp_xml_find_tag_value(tree, "res")),
            embedded(base, "http://radio.example.com/play.php?id=4&x=1", "mp3"));
  // Only the URL is replaced; the protocolInfo still describes the original resource.
  EXPECT_STREQ(upnp_xml_find_attribute_value(upnp_xml_find_tag(tree, "res"), "protocolInfo"),
               "http-get:*:audio/mpeg:*");
  upnp_xml_release(tree);
  // Three texts with nothing to proxy: an empty one, one whose URL is not inside a res, and one
  // whose res is not an http URL. They succeed with a null output.
  for (const char *unchanged : {"", "&lt;DIDL-Lite&gt;&lt;item&gt;http://radio.example.com/a.mp3&lt;/item&gt;",
                                "&lt;res&gt;rtsp://radio.example.com/a&lt;/res&gt;"}) {
    EXPECT_EQ(upnp_cp_get_proxied_metadata(unchanged, &out), 0);
    EXPECT_EQ(out, nullptr) << unchanged;
  }
  // Missing metadata counts as nothing to do and gives 0, while a missing output pointer is an
  // error and gives 2.
  EXPECT_EQ(upnp_cp_get_proxied_metadata(nullptr, &out), 0);
  EXPECT_EQ(upnp_cp_get_proxied_metadata(metadata.c_str(), nullptr), 2);
}

TEST_F(CpProxyTables, ProxyingRunsOutOfMemoryCleanly) {
  ASSERT_EQ(upnp_cp_set_proxy_base("http://192.168.1.5:9000/"), 0);
  const std::string metadata = escaped_didl("http-get:*:video/mp4:*", "http://x.example.com/v.php");
  int32_t failures = 0;
  // Moves the point of failure one allocation further on each pass, so the call is cut off at
  // different stages. Once n exceeds what the call allocates, it succeeds, which is why 0 is
  // accepted beside 8.
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    char *out = nullptr;
    const int32_t rc = upnp_cp_get_proxied_url("http://x.example.com/v.php", nullptr, metadata.c_str(), &out);
    // Failing is switched off before the checks, so that only the call under test sees it.
    upnp_mem_fail_after(-1);
    EXPECT_TRUE(rc == 0 || rc == 8) << rc;
    if (rc == 8) {
      // After an out-of-memory result the caller must have nothing to free.
      EXPECT_EQ(out, nullptr);
      ++failures;
    }
    upnp_free_impl(out);
  }
  // Without at least one failure the loop would have tested only the normal path.
  EXPECT_GT(failures, 0);
}

TEST(CpProxy, SelectedResAndAbsoluteUrls) {
  upnp_mem_init();
  upnp_xml_node *tree = upnp_xml_parse(
      "<DIDL-Lite><item><res>http://a/1</res><res>http://a/2</res></item><item><res>http://a/2</res></item>"
      "</DIDL-Lite>");
  // This URL occurs in both items, and the first match in document order is the one expected.
  upnp_xml_node *second = upnp_cp_get_selected_res("http://a/2", tree);
  ASSERT_NE(second, nullptr);
  // The path is the first item, its first res, then the next sibling. Comparing pointers shows
  // that the result is a node of the tree and not a copy, so it must not be used after the tree is
  // released.
  EXPECT_EQ(second, tree->child->child->next);
  EXPECT_EQ(upnp_cp_get_selected_res("http://a/3", tree), nullptr);
  EXPECT_EQ(upnp_cp_get_selected_res(nullptr, tree), nullptr);
  upnp_xml_release(tree);
}

TEST_F(CpProxyTables, ResUrlsMadeAbsoluteAgainstTheServer) {
  // Puts a server with a base URL into slot 2, the index that the calls below pass to have
  // relative URLs joined.
  cp_test::put_device(UPNP_CP_SERVER, 2, "uuid:s", cp_test::description("MediaServer", "uuid:s", "s", ""),
                      UPNP_CP_STATE_VALID, "http://192.168.1.5:9000");
  upnp_xml_node *tree = upnp_xml_parse(
      "<DIDL-Lite><item><res>/disk/1.mp3</res><res></res><res>http://other/2.mp3</res><res>file:/x</res>"
      "<res>disk/3.mp3</res></item></DIDL-Lite>");
  // Relative paths are joined with one slash whether or not they start with one: "/disk/1.mp3" and
  // "disk/3.mp3" both end up below port 9000. An empty res stays empty, and a value with a scheme,
  // even "file:/x", is left alone.
  EXPECT_EQ(upnp_cp_make_absolute_res_elems(2, tree), 0);
  upnp_string *text = upnp_xml_tree_to_string(tree, false, true);
  EXPECT_STREQ(text->data,
               "<DIDL-Lite><item><res>http://192.168.1.5:9000/disk/1.mp3</res><res></res><res>http://other/2.mp3</res>"
               "<res>file:/x</res><res>http://192.168.1.5:9000/disk/3.mp3</res></item></DIDL-Lite>");
  upnp_string_free(text);
  EXPECT_EQ(upnp_cp_make_absolute_res_elems(2, nullptr), 2);
  char *empty = nullptr;
  EXPECT_EQ(upnp_cp_make_absolute_res(2, &empty), 2);
  EXPECT_EQ(upnp_cp_make_absolute_res(2, nullptr), 2);
  // A server that is gone: the join's error, the text unchanged.
  char *relative = upnp_strdup_impl("/disk/9.mp3");
  EXPECT_NE(upnp_cp_make_absolute_res(7, &relative), 0);
  EXPECT_STREQ(relative, "/disk/9.mp3");
  upnp_free_impl(relative);
  upnp_xml_release(tree);
}

// The fix adds what is missing and keeps what is there. A lone "*" in the fourth protocolInfo
// field is replaced by "DLNA.ORG_OP=01;" and the flags, while other content, even "**", is kept
// and extended after a semicolon. An existing OP=11 or FLAGS=1 is not overwritten. A missing
// duration becomes 99:59:59. The last row shows that a res without protocolInfo gets none, but
// still gets the duration.
TEST(CpProxy, FixesForRenderersThatNeedDlnaFlags) {
  upnp_mem_init();
  const std::string flags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
  const struct {
    int line;
    const char *attributes;
    std::string protocol_info;
    const char *duration;
  } cases[] = {
      {__LINE__, "protocolInfo=\"http-get:*:video/mpeg:*\"", "http-get:*:video/mpeg:DLNA.ORG_OP=01;" + flags,
       "99:59:59"},
      {__LINE__, "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL\" duration=\"0:01:00\"",
       "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;" + flags, "0:01:00"},
      {__LINE__, "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=11\"", "http-get:*:video/mpeg:DLNA.ORG_OP=11;" + flags,
       "99:59:59"},
      {__LINE__, "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_FLAGS=1\"",
       "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_FLAGS=1", "99:59:59"},
      {__LINE__, "protocolInfo=\"http-get:*:video/mpeg:**\"", "http-get:*:video/mpeg:**;DLNA.ORG_OP=01;" + flags,
       "99:59:59"},
      {__LINE__, "", "", "99:59:59"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("<item><res ") + c.attributes + ">http://a/1</res></item>";
    upnp_xml_node *tree = upnp_xml_parse(text.c_str());
    EXPECT_EQ(upnp_cp_fix_res_elems(tree), 0);
    // The root of the parsed tree is the item itself, so its first child is the res.
    const char *info = upnp_xml_find_attribute_value(tree->child, "protocolInfo");
    EXPECT_EQ(std::string(info ? info : ""), c.protocol_info);
    const char *duration = upnp_xml_find_attribute_value(tree->child, "duration");
    EXPECT_STREQ(duration ? duration : "", c.duration);
    upnp_xml_release(tree);
  }
}

// The model name is matched as a prefix without regard to case: "SAMSUNG dtv 2010" matches, "My
// Samsung DTV" does not because the text comes later.
TEST_F(CpProxyTables, RenderersThatNeedTheFixesByModelName) {
  const struct {
    int line;
    const char *model;
    int32_t needs;
  } cases[] = {
      {__LINE__, "Samsung DTV", 1},
      {__LINE__, "SAMSUNG dtv 2010", 1},
      {__LINE__, "samsung DTV", 1},
      {__LINE__, "Samsung TV", 0},
      {__LINE__, "My Samsung DTV", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Slot 3 is filled anew for each row, so the result depends on the model just stored.
    cp_test::put_device(UPNP_CP_RENDERER, 3, "uuid:r",
                        cp_test::description("MediaRenderer", "uuid:r", "r",
                                             std::string("<modelName>") + c.model + "</modelName>"));
    EXPECT_EQ(upnp_cp_renderer_needs_res_fixes(3), c.needs);
  }
  // An index of -1 and a slot that this test never filled both answer 0, so callers need no check
  // of their own.
  EXPECT_EQ(upnp_cp_renderer_needs_res_fixes(-1), 0);
  EXPECT_EQ(upnp_cp_renderer_needs_res_fixes(4), 0);
}

TEST(CpProxy, ResAndMetadataForABareUrl) {
  upnp_mem_init();
  // The peer picks its answer from the request text. The space before the slash ties the match to
  // the start of the request target, and " /clip?" matches only if the query is really sent.
  cp_test::RawHttp peer([](const std::string &request) -> std::string {
    if (request.find(" /song.mp3") != std::string::npos)
      return cp_test::http_answer("200 OK", "Content-Type: audio/mpeg\r\n", std::string(1234, 'x'));
    if (request.find(" /clip?") != std::string::npos)
      return cp_test::http_answer("200 OK", "Content-Type: video/mp4\r\n", "abc");
    if (request.find(" /bare") != std::string::npos) return cp_test::http_answer("200 OK", "", "abc");
    if (request.find(" /odd") != std::string::npos)
      return cp_test::http_answer("200 OK", "Content-Type: text/plain\"><evil/>\r\n", "abc");
    return cp_test::http_answer("404 Not Found", "Content-Type: text/html\r\n");
  });
  ASSERT_GT(peer.port(), 0);
  upnp_string *text = nullptr;
  // 3723000 is in milliseconds: 3723 seconds are 1 hour, 2 minutes and 3 seconds, hence
  // "01:02:03". The size is the peer's body of 1234 bytes, and the fourth argument, 1, adds the
  // upnp:class derived from the audio type.
  EXPECT_EQ(upnp_cp_create_res_from_url(peer.url("song.mp3").c_str(), 3723000, "bitrate=\"16000\"", 1, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text->data),
            "<res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"01:02:03\" size=\"1234\" bitrate=\"16000\">" +
                peer.url("song.mp3") + "</res><upnp:class>object.item.audioItem</upnp:class>");
  upnp_string_free(text);
  text = nullptr;
  // A duration of 0 leaves the attribute out, and a fourth argument of 0 leaves out the class.
  // Without extra attributes a space remains before ">", which the expected text includes.
  EXPECT_EQ(upnp_cp_create_res_from_url(peer.url("song.mp3").c_str(), 0, nullptr, 0, &text), 0);
  EXPECT_EQ(std::string(text->data),
            "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"1234\" >" + peer.url("song.mp3") + "</res>");
  upnp_string_free(text);

  // An HTTP error comes back as its status, here 404. An answer without a Content-Type gives 7, an
  // empty URL 2, and a port where nothing is expected to listen 6.
  const struct {
    int line;
    std::string url;
    int32_t result;
  } failures[] = {
      {__LINE__, peer.url("missing.mp3"), 404},
      {__LINE__, peer.url("bare"), 7},
      {__LINE__, "", 2},
      {__LINE__, "http://127.0.0.1:1/closed.mp3", 6},
  };
  for (const auto &c : failures) {
    SCOPED_TRACE(c.line);
    // The output starts with a real string, because a failed call must leave the caller's text as
    // it was. The metadata function differs: it sets its output to null, as checked at the end of
    // this test.
    text = upnp_string_create("kept", 16);
    EXPECT_EQ(upnp_cp_create_res_from_url(c.url.c_str(), 0, nullptr, 1, &text), c.result);
    EXPECT_STREQ(text->data, "kept");
    upnp_string_free(text);
  }
  EXPECT_EQ(upnp_cp_create_res_from_url(peer.url("song.mp3").c_str(), 0, nullptr, 1, nullptr), 2);

  // The whole document: a URL with a query keeps it well-formed.
  const std::string clip = peer.url("clip?id=7&fmt=hd");
  char *metadata = nullptr;
  // No title is given, so one is derived from the URL: "clip?id=7&fmt=hd" loses its query and
  // becomes "clip". The album is an empty string, which must produce no upnp:album element.
  ASSERT_EQ(upnp_cp_create_metadata_from_url(clip.c_str(), 0, nullptr, nullptr, "Artist", "", nullptr,
                                             "http://a/art.jpg", "<upnp:genre>x</upnp:genre>", &metadata),
            0);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(std::string(metadata).find('<'), std::string::npos);
  upnp_xml_unescape(metadata);
  // rfind with position 0 can only match at the very start, so this tests a prefix. The size of 3
  // is the length of the peer's "abc".
  EXPECT_EQ(std::string(metadata).rfind(
                "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
                "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item restricted=\"1\" parentID=\"-1\" "
                "id=\"9085\"><res protocolInfo=\"http-get:*:video/mp4:*\" size=\"3\" >",
                0),
            0u)
      << metadata;
  upnp_xml_node *tree = upnp_xml_parse(metadata);
  ASSERT_NE(tree, nullptr);
  // Parsed back, the value equals the URL with its "&" intact.
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "res"), clip.c_str());
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "upnp:class"), "object.item.videoItem");
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "dc:title"), "clip");
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "upnp:artist"), "Artist");
  EXPECT_EQ(upnp_xml_find_tag(tree, "upnp:album"), nullptr);
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "upnp:genre"), "x");
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "upnp:albumArtURI"), "http://a/art.jpg");
  upnp_xml_release(tree);
  upnp_free_impl(metadata);

  // A given empty title adds none; a Content-Type with markup stays text.
  ASSERT_EQ(upnp_cp_create_metadata_from_url(peer.url("odd").c_str(), 0, nullptr, "", nullptr, nullptr, nullptr,
                                             nullptr, nullptr, &metadata),
            0);
  upnp_xml_unescape(metadata);
  tree = upnp_xml_parse(metadata);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(upnp_xml_find_tag(tree, "dc:title"), nullptr);
  EXPECT_EQ(upnp_xml_find_tag(tree, "evil"), nullptr);
  // The quote and the tag sent in the header must come back as plain attribute text, which is why
  // the search for "evil" above finds no element.
  EXPECT_STREQ(upnp_xml_find_attribute_value(upnp_xml_find_tag(tree, "res"), "protocolInfo"),
               "http-get:*:text/plain\"><evil/>:*");
  upnp_xml_release(tree);
  upnp_free_impl(metadata);
  EXPECT_EQ(upnp_cp_create_metadata_from_url(peer.url("missing").c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, &metadata),
            404);
  // The variable still held the address freed above, so null here proves that a failed call resets
  // the output and leaves nothing to free twice.
  EXPECT_EQ(metadata, nullptr);
  EXPECT_EQ(upnp_cp_create_metadata_from_url(clip.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr),
            2);
}

// On a host whose only interface (besides loopback) is 192.168.1.20, the
// prefix list makes 192.168.1.x home and everything else not; an object
// with both kinds of resources is matched on its home ones only.
TEST(CpProxy, HomeNetworkFromTheInterfacesOfThisHost) {
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  // The body returns its findings as text through Checks instead of using the test macros; an
  // empty message at the end means that every check passed.
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        zm_test::Checks checks;
        // Both ends of the pair are brought up, since a veth end has no carrier while its peer is
        // down. The address is in place before the control point starts.
        if (!zm_test::run_program({"ip", "link", "add", "zmh0", "type", "veth", "peer", "name", "zmh1"}) ||
            !zm_test::run_program({"ip", "addr", "add", "192.168.1.20/24", "dev", "zmh0"}) ||
            !zm_test::run_program({"ip", "link", "set", "zmh0", "up"}) ||
            !zm_test::run_program({"ip", "link", "set", "zmh1", "up"})) {
          checks.skip("no veth pair can be made here");
          return checks.result();
        }
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");
        const struct {
          int line;
          const char *url;
          int32_t home;
        } cases[] = {
            {__LINE__, "http://192.168.1.5:9000/disk/a.mp3", 1},
            {__LINE__, "http://192.168.1.5/a.mp3", 1},
            {__LINE__, "http://192.168.10.5/a.mp3", 0},
            {__LINE__, "http://nas.local/a.mp3", 0},
        };
        for (const auto &c : cases)
          checks.expect(upnp_cp_is_home_network_http_url(c.url) == c.home, c.line, c.url);

        // Home first: the online copy is better by profile but elsewhere.
        const char *sink = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:audio/x-ms-wma:*";
        upnp_xml_node *item = upnp_xml_parse(
            "<item><upnp:class>object.item.audioItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\">http://radio.example.com/a.mp3</res>"
            "<res protocolInfo=\"http-get:*:audio/x-ms-wma:*\">http://192.168.1.5:9000/disk/a.wma</res></item>");
        upnp_xml_node *res = nullptr;
        // The node belongs to the item, so its value is compared before the item is released.
        checks.expect(upnp_cp_get_best_res(0, sink, item, &res) == 0 && res &&
                          std::string(res->value) == "http://192.168.1.5:9000/disk/a.wma",
                      __LINE__, "home resource chosen");
        upnp_xml_release(item);
        // Only resources elsewhere: all are considered.
        item = upnp_xml_parse(
            "<item><upnp:class>object.item.audioItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\">http://radio.example.com/a.mp3</res></item>");
        checks.expect(upnp_cp_get_best_res(0, sink, item, &res) == 0 && res, __LINE__, "online resource chosen");
        upnp_xml_release(item);

        // A home URL is never proxied, one elsewhere is.
        checks.expect(upnp_cp_set_proxy_base("http://192.168.1.5:9000/") == 0, __LINE__, "proxy base");
        char *out = nullptr;
        checks.expect(upnp_cp_get_proxied_url("http://192.168.1.7/a.mp3", nullptr, nullptr, &out) == 0 && !out,
                      __LINE__, "home URL left alone");
        checks.expect(upnp_cp_get_proxied_url("http://radio.example.com/a.mp3", nullptr, nullptr, &out) == 0 && out,
                      __LINE__, "online URL proxied");
        upnp_free_impl(out);
        // Metadata with home or mixed resources goes unchanged.
        const std::string home = escaped_didl("http-get:*:audio/mpeg:*", "http://192.168.1.7/a.mp3");
        // Two documents joined in one string give one home and one online resource; a single home
        // URL is enough to leave the whole text unchanged.
        const std::string mixed = home + escaped_didl("http-get:*:audio/mpeg:*", "http://radio.example.com/a.mp3");
        const std::string online = escaped_didl("http-get:*:audio/mpeg:*", "http://radio.example.com/a.mp3");
        for (const std::string *metadata : {&home, &mixed}) {
          out = nullptr;
          checks.expect(upnp_cp_get_proxied_metadata(metadata->c_str(), &out) == 0 && !out, __LINE__,
                        "unchanged: " + *metadata);
          upnp_free_impl(out);
        }
        out = nullptr;
        checks.expect(upnp_cp_get_proxied_metadata(online.c_str(), &out) == 0 && out &&
                          std::string(out).find("httpproxy/embedded") != std::string::npos,
                      __LINE__, "online metadata rewritten");
        upnp_free_impl(out);
        // Taken down in the reverse order of the start: base, control point, then the settings.
        upnp_cp_set_proxy_base(nullptr);
        upnp_control_exit();
        upnp_ini_file_release();
        return checks.result();
      },
      120);
  // The skip is raised out here because GTEST_SKIP returns from the function it stands in, which
  // has to be the test body and not the lambda that returns a string.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
