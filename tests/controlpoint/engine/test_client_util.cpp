/*
 * Runs the client helpers against tables of inputs and expected results: bounded string copies,
 * option lookup, result texts, AVTransport names, URL and metadata text, an HTTP probe and the
 * property store. The text tests need only the memory layer, which the first fixture starts before
 * each test. The probe test talks to a loopback server that picks its answer by the requested
 * path. The settings tests also build the property store and release it around each test, because
 * a port or key set in one of them would otherwise still be there in the next.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "http_client.h"
#include "loopback_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "zm_test_util.h"

namespace {

using cp_test::take;
using zm_test::answer_with_length;
using zm_test::LoopbackServer;
using zm_test::RecordedRequest;
using zm_test::ScriptedAnswer;

class ClientUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

TEST_F(ClientUtilTest, StoreStringAndOptions) {
  // A row carries its own __LINE__, so a failure in the shared loop names the row and not the
  // loop. With buffer false, a null destination is passed.
  struct Case {
    int line;
    const char *text;
    size_t size;
    bool buffer;
    int32_t result;
    const char *stored;
  };
  // The size includes the terminator: with 5, abcd fits and gives 0, while abcde is cut to abcd
  // and gives 10. A null text gives 9 but still empties the buffer. A size of 0 or a null
  // destination gives 2 and writes nothing, so the initial x stays.
  const Case cases[] = {
      {__LINE__, "abcde", 5, true, 10, "abcd"}, {__LINE__, "abcd", 5, true, 0, "abcd"},
      {__LINE__, nullptr, 5, true, 9, ""},      {__LINE__, "abc", 0, true, 2, "x"},
      {__LINE__, "abc", 5, false, 2, "x"},
  };
  for (const Case &c : cases) {
    char buffer[8] = "x";
    EXPECT_EQ(upnp_client_store_string(c.text, c.size, c.buffer ? buffer : nullptr), c.result) << "line " << c.line;
    EXPECT_STREQ(buffer, c.stored) << "line " << c.line;
  }
  char a0[] = "prog", a1[] = "-x", a2[] = "-y", a3[] = "-x";
  char *argv[] = {a0, a1, a2, a3};
  // The result is the index of the first match, so the second -x at index 3 is not reported.
  EXPECT_EQ(upnp_client_have_option("-x", 4, argv), 1);
  EXPECT_EQ(upnp_client_have_option("-y", 4, argv), 2);
  // 0 also means not found, so a caller cannot tell the program name at index 0 from a missing
  // option.
  EXPECT_EQ(upnp_client_have_option("prog", 4, argv), 0);
  EXPECT_EQ(upnp_client_have_option("", 4, argv), 0);
  EXPECT_EQ(upnp_client_have_option("-x", 4, nullptr), 0);
}

TEST_F(ClientUtilTest, ResultTextsAndAvTransportNames) {
  upnp_client_register_errors();
  EXPECT_STREQ(upnp_get_errmsg(11), "System going down");
  EXPECT_STREQ(upnp_get_errmsg(701), "Transition not available");
  EXPECT_STREQ(upnp_get_errmsg(200), "OK");
  EXPECT_STREQ(upnp_get_errmsg(21), "Rejected invocation of broken action");
  upnp_set_errmsgs(nullptr);

  // Names match without regard to case, here and for the play and seek modes below.
  EXPECT_EQ(upnp_client_convert_transport_state2("paused_playback"), 3);
  EXPECT_EQ(upnp_client_convert_transport_state2("NO_MEDIA_PRESENT"), 6);
  // The failure values differ by family: transport states give -1 for empty or null text and null
  // for a number without a name, while play and seek modes give 0xffff and the text
  // NOT_IMPLEMENTED.
  EXPECT_EQ(upnp_client_convert_transport_state2(""), -1);
  EXPECT_EQ(upnp_client_convert_transport_state2(nullptr), -1);
  EXPECT_STREQ(upnp_client_convert_transport_state(1), "PLAYING");
  EXPECT_EQ(upnp_client_convert_transport_state(7), nullptr);
  EXPECT_EQ(upnp_client_convert_transport_state(-1), nullptr);
  EXPECT_STREQ(upnp_client_convert_playmode(6), "INTRO");
  EXPECT_STREQ(upnp_client_convert_playmode(7), "NOT_IMPLEMENTED");
  EXPECT_EQ(upnp_client_convert_playmode2("repeat_all"), 3);
  EXPECT_EQ(upnp_client_convert_playmode2("loop"), 0xffff);
  EXPECT_STREQ(upnp_client_convert_seekmode(8), "TAPE-INDEX");
  EXPECT_STREQ(upnp_client_convert_seekmode(10), "NOT_IMPLEMENTED");
  EXPECT_EQ(upnp_client_convert_seekmode2("rel_time"), 4);
  EXPECT_EQ(upnp_client_convert_seekmode2(nullptr), 0xffff);
}

TEST_F(ClientUtilTest, UrlsProtocolInfoAndParameters) {
  struct Protocol {
    const char *url;
    int32_t protocol;
  };
  // The scheme is matched without regard to case, and file is accepted with a single slash. A
  // scheme outside the four, an empty URL and a null one give -1.
  for (const Protocol &p : {Protocol{"http://a/", 1}, Protocol{"HTTPS://a/", 2}, Protocol{"rtp://a", 3},
                            Protocol{"file:/x", 4}, Protocol{"ftp://a/", -1}, Protocol{"", -1},
                            Protocol{nullptr, -1}})
    EXPECT_EQ(upnp_client_get_protocol(p.url), p.protocol) << (p.url ? p.url : "null");

  struct Name {
    int line;
    const char *url;
    int safe;
    const char *expected;
  };
  // The name starts after the last slash or backslash and is percent-decoded. The query is dropped
  // after My%20Song.mp3 and after get, but stream?x keeps it as part of the name. With safe set,
  // the question mark and the colon come out as #. A URL ending in a slash has no name and gives
  // null.
  const Name names[] = {
      {__LINE__, "http://h/music/My%20Song.mp3?id=4", 0, "My Song.mp3"},
      {__LINE__, "http://h/stream?x", 0, "stream?x"},
      {__LINE__, "http://h/stream?x", 1, "stream#x"},
      {__LINE__, "http://h/get?file=a.mp3", 0, "get"},
      {__LINE__, "http://h/dir\\win.wav", 0, "win.wav"},
      {__LINE__, "http://h/dir/", 0, "<null>"},
      {__LINE__, "http://h/a+b:c.mp3", 1, "a b#c.mp3"},
      {__LINE__, nullptr, 0, "<null>"},
  };
  for (const Name &c : names)
    EXPECT_EQ(take(upnp_client_get_url_filename(c.url, c.safe)), c.expected) << "line " << c.line;

  // The type is the third field between colons. A field that is there but empty gives null, just
  // as a missing one does.
  EXPECT_EQ(take(upnp_client_extract_mimetype("http-get:*:audio/mpeg:*")), "audio/mpeg");
  EXPECT_EQ(take(upnp_client_extract_mimetype("http-get:*::*")), "<null>");
  EXPECT_EQ(take(upnp_client_extract_mimetype("http-get:*")), "<null>");
  EXPECT_EQ(take(upnp_client_extract_mimetype(nullptr)), "<null>");

  struct Remove {
    int line;
    const char *text;
    const char *name;
    const char *expected;
  };
  // A quoted value goes as a whole, spaces included, and &quot; counts as a quote. Every
  // occurrence goes, so both x parameters vanish from the third row. A quote that is never closed
  // takes the rest of the text with it.
  const Remove removes[] = {
      {__LINE__, "<a id=\"1\" x=2>", "id", "<a x=2>"},
      {__LINE__, "a x='q r' b", "x", "a b"},
      {__LINE__, "a x=&quot;q r&quot; b x=1 c", "x", "a b c"},
      {__LINE__, "a x=\"open", "x", "a "},
      {__LINE__, "a b c", "x", "a b c"},
      {__LINE__, "xx", "x", ""},
  };
  for (const Remove &c : removes) {
    std::string text = c.text;
    char *result = upnp_client_remove_param(&text[0], c.name);
    EXPECT_EQ(std::string(result), c.expected) << "line " << c.line;
    // The result can be the caller's own buffer or a new allocation. Only the latter may be freed
    // here, since the former belongs to the std::string.
    if (result != text.c_str()) upnp_free_impl(result);
  }
  // Skips the blanks, the equals sign, the quoted value and the blanks after it. Without an equals
  // sign, as in the next call, only the leading blanks go.
  const char *rest = upnp_client_skip_param("  = \"v w\"  next");
  EXPECT_STREQ(rest, "next");
  EXPECT_STREQ(upnp_client_skip_param(" next"), "next");
}

TEST_F(ClientUtilTest, StripsAndScrubsInPlace) {
  // A comment of nine characters between two letters.
  std::string text = "a<!--12-->b";
  // Sections are overwritten with blanks rather than cut out, so the length and the position of
  // the text after them stay the same.
  upnp_client_strip_xml_comments(&text[0]);
  EXPECT_EQ(text, "a" + std::string(9, ' ') + "b");
  // A CDATA section goes with its content; an open comment runs to the end.
  text = "x<![CDATA[<y>]]>z<!-- open";
  // The CDATA section is 9 + 3 + 3 = 15 characters and the open comment 9, which gives the two
  // runs of blanks expected below.
  upnp_client_strip_xml_cdata_sections(&text[0]);
  upnp_client_strip_xml_comments(&text[0]);
  EXPECT_EQ(text, "x" + std::string(15, ' ') + "z" + std::string(9, ' '));

  struct Didl {
    int line;
    std::string text;
    std::string expected;  // substring of the result, or "<null>"
  };
  // A date that cannot be read becomes 2000-01-01, while one with a time part passes unchanged.
  // The hours of a duration are padded to five digits. Text without any element gives null.
  const Didl cases[] = {
      {__LINE__, "<item><dc:date>bad</dc:date><res duration=\"1:02:03.5\">u</res></item>", "<dc:date>2000-01-01</dc:date>"},
      {__LINE__, "<item><dc:date>bad</dc:date><res duration=\"1:02:03.5\">u</res></item>",
       "duration=\"00001:02:03.005\""},
      {__LINE__, "<item><dc:date>2003-04-05T10:00</dc:date></item>", "<dc:date>2003-04-05T10:00</dc:date>"},
      {__LINE__, "<item><!-- <bad --><dc:title><![CDATA[x]]>T</dc:title></item>", "<dc:title>"},
      {__LINE__, "no xml here", "<null>"},
  };
  for (const Didl &c : cases) {
    // The scrubber takes writable text, so each row works on its own copy and the table stays
    // intact.
    std::string copy = c.text;
    std::string result = take(upnp_client_scrub_didl(&copy[0]));
    EXPECT_EQ(copy.size(), c.text.size()) << "line " << c.line;
    if (c.expected == "<null>")
      EXPECT_EQ(result, "<null>") << "line " << c.line;
    else
      EXPECT_NE(result.find(c.expected), std::string::npos) << "line " << c.line << ": " << result;
  }
}

// A port nobody listens on: bound once and closed again.
int closed_port() {
  int probe = upnp_socket_create_tcp();
  // Port 0 lets the system choose a free port. getsockname then has to read the number before the
  // socket is closed.
  upnp_socket_bind(probe, "127.0.0.1", 0);
  sockaddr_in address;
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
  close(probe);
  return ntohs(address.sin_port);
}

TEST_F(ClientUtilTest, ProbeReadsTypeAndSizeOnly) {
  // Paths are matched as prefixes of the request head, and any path not named here gets the large
  // audio answer.
  LoopbackServer server([](const RecordedRequest &request, int) {
    if (request.head.find("GET /missing") == 0) return answer_with_length("404 Not Found", "");
    if (request.head.find("GET /silent-close") == 0) return ScriptedAnswer{"", false};
    // A body far larger than the probe reads.
    return answer_with_length("200 OK", std::string(100000, 'b'), "Content-Type: audio/mpeg\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    int line;
    std::string url;
    int32_t result;
    std::string mime;
    int64_t size;
  };
  // The result is 0 on success, the HTTP status when the server refuses, and 6 when no connection
  // can be made.
  const Case cases[] = {
      {__LINE__, base + "/song.mp3", 0, "audio/mpeg", 100000},
      {__LINE__, base + "/missing", 404, "<null>", 0},
      {__LINE__, "http://127.0.0.1:" + std::to_string(closed_port()) + "/x", 6, "<null>", 0},
  };
  for (const Case &c : cases) {
    // Both outputs start with values no row expects, so the failing rows prove that they are reset
    // to null and 0 and not just left alone.
    static char stale[] = "stale";
    char *mime = stale;
    int64_t size = -5;
    EXPECT_EQ(upnp_client_get_http_info(c.url.c_str(), &mime, &size), c.result) << "line " << c.line;
    EXPECT_EQ(take(mime), c.mime) << "line " << c.line;
    EXPECT_EQ(size, c.size) << "line " << c.line;
  }
  EXPECT_EQ(upnp_client_get_http_info(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(take(upnp_client_get_mimetype((base + "/a.mp3").c_str())), "audio/mpeg");
  EXPECT_EQ(take(upnp_client_get_mimetype((base + "/missing").c_str())), "<null>");
  // A server that closes without a header is asked twice.
  size_t before = server.requests().size();
  // Both outputs may be null when only the result matters. The requests are counted as a
  // difference because the server has already recorded those of the rows above.
  EXPECT_EQ(upnp_client_get_http_info((base + "/silent-close").c_str(), nullptr, nullptr), 6);
  EXPECT_EQ(server.requests().size() - before, 2u);
}

class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_ini_file_init();
  }
  void TearDown() override {
    // Released in the reverse order of creation: the client's part first, then the store that was
    // set up before it.
    upnp_ini_file_client_release();
    upnp_ini_file_release();
  }
};

TEST_F(ClientSettingsTest, SidesCreateTheirOwnPropertiesOnce) {
  upnp_ini_file_dmr_init();
  EXPECT_TRUE(upnp_ini_file_has_key(UPNP_INI_KEY_MAXVOLUME));
  EXPECT_TRUE(upnp_ini_file_has_key(UPNP_INI_KEY_VERSION));
  EXPECT_FALSE(upnp_ini_file_has_key(UPNP_INI_KEY_ENABLE_REGET));
  EXPECT_STREQ(upnp_ini_file_getString(UPNP_INI_KEY_ININAME), "zavrelmedia-dmr.ini");
  // Counts properties as the line breaks in the dump of the store. The text is copied before the
  // dump is freed.
  auto property_count = [] {
    upnp_string *all = upnp_ini_file_get_all_text();
    std::string text = all && all->data ? all->data : "";
    upnp_string_free(all);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
  };
  const size_t before = property_count();
  upnp_ini_file_dmc_init();
  // The controller side adds three keys to what the first call created; shared ones such as the
  // version are not added a second time.
  EXPECT_EQ(property_count(), before + 3);
  // Only the controller's own three are new.
  for (int32_t key : {UPNP_INI_KEY_ENABLE_REGET, UPNP_INI_KEY_MAP_SEEKPCT, UPNP_INI_KEY_REVALIDATE_TIME})
    EXPECT_TRUE(upnp_ini_file_has_key(key)) << key;
  EXPECT_STREQ(upnp_ini_file_getString(UPNP_INI_KEY_MAP_SEEKPCT), "auto");
  EXPECT_STREQ(upnp_ini_file_getString(UPNP_INI_KEY_VERSION), "4.5.27");
  EXPECT_TRUE(upnp_ini_file_is_fixed(UPNP_INI_KEY_VERSION));
  upnp_ini_file_client_init_all();  // both created already: nothing new
  EXPECT_EQ(upnp_client_default_httpport(), 9020);
  // The default port follows the store at the time of the call, so a change shows without a new
  // init: 9020 before, 9123 after.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_HTTPPORT, "9123");
  EXPECT_EQ(upnp_client_default_httpport(), 9123);
}

// The client's command line goes to the store; asking for help ends the
// process with status 1 after the usage text.
TEST_F(ClientSettingsTest, CommandLineSetsPropertiesOrEndsOnHelp) {
  // Passed as the -appdata directory, so the runs below are pointed at a scratch place and not at
  // the user's own data.
  zm_test::ScratchDir dir;
  std::string a0 = "/opt/cp/lcx_console", a1 = "-httpport", a2 = "9444", a3 = "-appdata", a4 = dir.path();
  // The strings are writable and the array ends with a null pointer, as in a real main; the count
  // of 5 leaves that null out.
  char *argv[] = {&a0[0], &a1[0], &a2[0], &a3[0], &a4[0], nullptr};
  upnp_client_parse_cmdline(5, argv);
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT), 9444);
  EXPECT_EQ(upnp_client_default_httpport(), 9444);

  // Forking only: the test program is not started again.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string h1 = "--help";
  char *help[] = {&a0[0], &h1[0], &a3[0], &a4[0], nullptr};
  // The call runs in a forked child, so its exit does not end the test program. The empty pattern
  // accepts any error output: only the status 1 is checked, not the usage text.
  EXPECT_EXIT(upnp_client_parse_cmdline(4, help), ::testing::ExitedWithCode(1), "");
}

}  // namespace
