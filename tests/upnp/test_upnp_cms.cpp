/*
 * Tests the ConnectionManager side of the UPnP server at three depths: merging protocol entries
 * into a list, building and sending answers through the upnp_cms functions, and posting SOAP
 * requests over loopback HTTP. An in-memory catalogue stands in for the media library. Its
 * callbacks reach the running test's data through one global pointer, which each fixture sets
 * before the test and clears afterwards. By default the answer comes from protocolinfo.xml in the
 * resource directory. A client whose profile asks for the exact list gets one built from the
 * catalogue instead. The file's text is remembered, so tests that change directory or content call
 * upnp_cms_release to have it read again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "soap_test_support.h"
#include "upnp_client_db.h"
#include "upnp_cms.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"
#include "zm_test_util.h"

namespace {

using zm_test::element_text;
using zm_test::envelope;
using zm_test::HttpResponse;
using zm_test::kCmsType;
using zm_test::kExactClient;
using zm_test::load_exact_client_profile;
using zm_test::PairRequest;
using zm_test::RawAnswer;
using zm_test::SoapServerTest;

const char kMp3[] = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3";

// Feeds the inputs in order into a fresh list and returns its text. A null input is passed through
// on purpose, as one merge case contains it.
std::string list_text(const std::vector<const char *> &inputs) {
  upnp_mem_init();
  upnp_cms_protocol_entry *list = nullptr;
  for (const char *input : inputs) upnp_cms_add_protocol_info(&list, input);
  upnp_string *text = upnp_cms_protocol_list_to_string(list);
  upnp_cms_free_protocol_list(list);
  // Keeps a missing text apart from an empty one: the case without profile names expects "" and
  // would fail on "<null>".
  std::string out = text && text->data ? text->data : "<null>";
  upnp_string_free(text);
  return out;
}

// Entries with the same key merge and their flags are united: OP 01 and OP 10 give 11. The key
// runs from the start of the entry to the ';' after the profile name, so an OP placed before the
// name stays in the key and is written again behind it. Flags are padded on the left to eight
// digits and followed by 24 zeros: 8D1 becomes 000008d1, while 8d10000000000 is cut to 8d100000.
TEST(CmsProtocolMerge, EntriesAndFlags) {
  struct Case {
    // Source line of the row, printed on failure, since all rows share one EXPECT_EQ.
    int line;
    std::vector<const char *> inputs;
    std::string expected;
  } cases[] = {
      {__LINE__,
       {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
        "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
        "01700000000000000000000000000000"},
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      // Without a profile name nothing is listed.
      {__LINE__, {"http-get:*:audio/mpeg:*", "http-get:*:video/avi:DLNA.ORG_OP=01", nullptr}, ""},
      // Newest first; the key runs to the end when no ';' follows the name.
      {__LINE__, {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", kMp3},
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN"},
      // Keys compare exactly.
      {__LINE__, {kMp3, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X", kMp3},
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X,http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"},
      // One OP digit, an empty OP, CI=0 and all-zero flags add no flag.
      {__LINE__, {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=1"},
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10"},
      {__LINE__, {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP="}, kMp3},
      {__LINE__,
       {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00000000000000000000000000000000"},
       kMp3},
      // Parameters before the name count as well; flags are read from up
      // to eight hexadecimal digits in either case.
      {__LINE__, {"http-get:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_PN=MPEG1;DLNA.ORG_FLAGS=8D1"},
       "http-get:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_PN=MPEG1;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "000008d1000000000000000000000000"},
      {__LINE__, {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG1;DLNA.ORG_FLAGS=8d10000000000"},
       "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG1;DLNA.ORG_FLAGS=8d100000000000000000000000000000"},
      // The list is XML text.
      {__LINE__, {"http-get:*:audio/x<y&z:DLNA.ORG_PN=A"}, "http-get:*:audio/x&lt;y&amp;z:DLNA.ORG_PN=A"},
  };
  for (const Case &c : cases) EXPECT_EQ(list_text(c.inputs), c.expected) << "line " << c.line;
  // A null list pointer must be tolerated. Returning without a crash is the whole check.
  upnp_cms_add_protocol_info(nullptr, kMp3);
}

// A catalogue in memory: per view container the DIDL-Lite of its children
// (an empty text is a child that cannot be rendered).
struct FakeCatalogue {
  // Keyed by view name such as "music/all". The address of a mapped vector serves as the open
  // handle, so an entry must not be erased while it is open.
  std::map<std::string, std::vector<std::string>> containers;
  // Every name asked for, in order, including names that have no container.
  std::vector<std::string> opened;
  // Raised by a successful open and lowered by each close, so anything but zero at the end of a
  // test means an unbalanced pair.
  int open_handles = 0;
};
// The catalogue callbacks have no context argument, so they find their data here. It must be set
// whenever one of them can run.
FakeCatalogue *g_fake = nullptr;

// An unknown name gives null, leaves child_count untouched and counts no handle, so no close is
// expected for it.
void *fake_open(const char *name, HTTP_request *, uint32_t *child_count) {
  g_fake->opened.push_back(name);
  auto found = g_fake->containers.find(name);
  if (found == g_fake->containers.end()) return nullptr;
  ++g_fake->open_handles;
  *child_count = static_cast<uint32_t>(found->second.size());
  return &found->second;
}

// The index is not checked and must be below the child count that fake_open reported. An empty
// text returns null, which plays the child that fails to render.
upnp_string *fake_render(void *container, uint32_t index, HTTP_request *) {
  const std::string &didl = (*static_cast<std::vector<std::string> *>(container))[index];
  if (didl.empty()) return nullptr;
  // Escaped as the DIDL-Lite of a Result element.
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  // The length passed includes the terminating zero.
  upnp_string *out = upnp_string_create(escaped, static_cast<uint32_t>(strlen(escaped)) + 1);
  upnp_free_impl(escaped);
  return out;
}

// Only the count changes, because the vector behind the handle belongs to the map.
void fake_close(void *) { --g_fake->open_handles; }

const upnp_cms_catalogue kFakeCatalogue = {fake_open, fake_render, fake_close};

// Makes one item with a res element per protocol, so a single child can offer several entries. The
// protocol text goes into the attribute unescaped and must hold no quotes or markup characters.
std::string item(const std::vector<std::string> &protocols) {
  std::string didl = "<item id=\"0$1$I7\" parentID=\"0$1\" restricted=\"1\"><dc:title>t</dc:title>";
  for (const std::string &p : protocols) didl += "<res protocolInfo=\"" + p + "\">http://127.0.0.1:9000/disk/x</res>";
  return didl + "</item>";
}

// Expected GetProtocolInfo body for a source list. It is formatted from the server's own template,
// so a comparison with it proves the inserted list rather than the envelope around it.
std::string protocol_answer(const std::string &source) {
  upnp_string *text = upnp_string_sprintf(nullptr, g_strCMSGetProtocolInfo, source.c_str(), "");
  std::string out = text->data;
  upnp_string_free(text);
  return out;
}

// The catalogue of the built-list tests: MP3 in music (twice, the second
// time with more flags, then a child that cannot be rendered, after which
// nothing of music counts), a JPEG picture, and in video an MP4 and the MP3
// profile again with one more flag.
const char kBuiltSource[] =
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01,"
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_FLAGS=00f00000000000000000000000000000,"
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
    "81700000000000000000000000000000";

class CmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    g_fake = &fake_;
    // Forgets any protocol text remembered from an earlier test, so that the directory set next is
    // the one read.
    upnp_cms_release();
    upnp_resource_set_dir(ZM_RESOURCE_DIR);
    // Gives kExactClient the profile that selects the built list. Other client ids keep getting
    // the file.
    load_exact_client_profile();
  }
  void TearDown() override {
    // Holds even after a build that stopped at a child without text: the container must still have
    // been closed.
    EXPECT_EQ(fake_.open_handles, 0);
    // The catalogue is detached before g_fake is cleared, since its callbacks dereference that
    // pointer.
    upnp_cms_set_catalogue(nullptr);
    upnp_client_db_release_profiles();
    upnp_cms_release();
    upnp_resource_set_dir(nullptr);
    g_fake = nullptr;
  }

  // Traced to kBuiltSource: the two music items merge OP 01 and 10 into 11 and add CI and flags
  // 01700000. The video item then adds 80000000, giving 81700000. That late match does not move
  // the MP3 entry, which stays last because the newest keys come first. The audio/x-wav entry has
  // no profile name and is dropped, and MP3X lies behind the empty child, so it is never reached.
  void fill_catalogue() {
    fake_.containers["music/all"] = {
        item({"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"}),
        item({"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
              "01700000000000000000000000000000",
              "http-get:*:audio/x-wav:*"}),
        "",
        item({"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X"}),
    };
    fake_.containers["picture/all"] = {
        item({"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_FLAGS=00f00000000000000000000000000000"})};
    fake_.containers["video/all"] = {
        item({"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01"}),
        item({"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_FLAGS=80000000000000000000000000000000"}),
    };
    upnp_cms_set_catalogue(&kFakeCatalogue);
  }

  // Calls the builder directly, so the list is built whatever the client id of the request.
  std::string built(HTTP_request *request) {
    upnp_string *text = upnp_cms_build_protocolinfo(nullptr, request);
    std::string out = text && text->data ? text->data : "<null>";
    upnp_string_free(text);
    return out;
  }

  // The protocol file as a client gets it: its bytes less the last one.
  std::string file_answer() {
    std::string file = zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/protocolinfo.xml");
    // For an empty file size() - 1 wraps to npos, and substr still returns an empty string.
    return file.substr(0, file.size() - 1);
  }

  // googletest creates a new fixture object for each test, so containers, opened names and handle
  // count start fresh.
  FakeCatalogue fake_;
};

TEST_F(CmsTest, BuiltListFromTheCatalogue) {
  PairRequest pair;
  // No catalogue, or an empty one: an empty source list.
  EXPECT_EQ(built(pair.get()), protocol_answer(""));
  // Only music exists, with no children. Picture and video make fake_open return null, which must
  // not end the build.
  fake_.containers["music/all"] = {};
  upnp_cms_set_catalogue(&kFakeCatalogue);
  EXPECT_EQ(built(pair.get()), protocol_answer(""));
  // Three names from two builds: the first ran without a catalogue and opened nothing, and the
  // second went on past the empty container and the missing one.
  EXPECT_EQ(fake_.opened, (std::vector<std::string>{"music/all", "picture/all", "video/all"}));

  fill_catalogue();
  EXPECT_EQ(built(pair.get()), protocol_answer(kBuiltSource));
}

TEST_F(CmsTest, ProtocolFileIsTheDefaultAnswer) {
  PairRequest pair;
  ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
  RawAnswer answer = pair.take();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(answer.body, file_answer());
  // Zero means an answer was sent. A null request is refused with 1.
  EXPECT_EQ(upnp_cms_get_protocol_info(nullptr), 1);
}

TEST_F(CmsTest, ShippedProtocolFileIsAValidAnswer) {
  std::string text = file_answer();
  // Clients get the file less its last byte, so that byte has to be a newline and not part of the
  // markup.
  EXPECT_EQ(zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/protocolinfo.xml").back(), '\n');
  upnp_xml_node *tree = upnp_xml_parse(text.c_str());
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(tree->name, "s:Envelope");
  EXPECT_STREQ(upnp_xml_find_attribute_value(upnp_xml_find_tag(tree, "u:GetProtocolInfoResponse"), "xmlns:u"),
               kCmsType);
  const char *source = upnp_xml_find_tag_value(tree, "Source");
  ASSERT_NE(source, nullptr);
  std::string list = source;
  size_t count = 0;
  // Walks the comma-separated entries. For "a,b" (size 3), at goes 0, 2, 4 and count ends at 2.
  // The <= lets a trailing comma or an empty list produce an empty entry, which then fails the
  // prefix check.
  for (size_t at = 0; at <= list.size(); ++count) {
    size_t comma = list.find(',', at);
    std::string entry = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // rfind with position 0 can match only at the start, so a result of 0 means the entry begins
    // with the prefix.
    EXPECT_EQ(entry.rfind("http-get:*:", 0), 0u) << entry;
    size_t colons = 0;
    for (char c : entry) colons += c == ':';
    // Three colons separate the four fields: protocol, network, content format and additional
    // info.
    EXPECT_EQ(colons, 3u) << entry;
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
  }
  EXPECT_GT(count, 20u);
  // The closing ';' pins the name to exactly MP3, so a longer name such as MP3X would not satisfy
  // it.
  EXPECT_NE(list.find("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"), std::string::npos);
  upnp_xml_release(tree);
}

// The ConnectionManager events carry the Source that GetProtocolInfo
// answers; the short fixed list only when there is no protocol file.
TEST_F(CmsTest, EventedSourceIsTheAnsweredOne) {
  upnp_xml_node *tree = upnp_xml_parse(file_answer().c_str());
  ASSERT_NE(tree, nullptr);
  const char *answered = upnp_xml_find_tag_value(tree, "Source");
  upnp_string *evented = upnp_cms_source_protocol_info();
  ASSERT_NE(evented, nullptr);
  EXPECT_STREQ(evented->data, answered);
  upnp_string_free(evented);
  upnp_xml_release(tree);

  zm_test::ScratchDir dir;
  // Without this release the text remembered above would still be used and the empty directory
  // would go unnoticed.
  upnp_cms_release();
  upnp_resource_set_dir(dir.path().c_str());
  evented = upnp_cms_source_protocol_info();
  ASSERT_NE(evented, nullptr);
  EXPECT_STREQ(evented->data, g_strProtocolsSimple);
  upnp_string_free(evented);
}

TEST_F(CmsTest, MissingFileGivesTheEmptyAnswerAndIsTriedAgain) {
  zm_test::ScratchDir dir;
  upnp_resource_set_dir(dir.path().c_str());
  {
    PairRequest pair;
    ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
    EXPECT_EQ(pair.take().body, g_strCMSGetProtocolInfoEmpty);
  }
  // An empty file counts as missing.
  zm_test::write_file(dir.file("protocolinfo.xml"), "");
  // This lookup attempts a load and finds nothing usable. The failure must not be remembered, or
  // "first" below would never be served.
  EXPECT_FALSE(upnp_cms_supported_protocol("DLNA.ORG_PN=MP3", PairRequest().get()));
  zm_test::write_file(dir.file("protocolinfo.xml"), "first\n");
  {
    PairRequest pair;
    ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
    EXPECT_EQ(pair.take().body, "first");
  }
  // Read once: a later change of the file is not seen until the release.
  zm_test::write_file(dir.file("protocolinfo.xml"), "second\n");
  {
    PairRequest pair;
    ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
    EXPECT_EQ(pair.take().body, "first");
  }
  // Drops "first", so the next request reads the file again and answers "second".
  upnp_cms_release();
  {
    PairRequest pair;
    ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
    EXPECT_EQ(pair.take().body, "second");
  }
}

TEST_F(CmsTest, ExactListForClientsThatAskForIt) {
  fill_catalogue();
  PairRequest pair;
  // The client id alone switches the answer from the file to the built list. The call is the same
  // as in the default test.
  pair.get()->client_id = kExactClient;
  ASSERT_EQ(upnp_cms_get_protocol_info(pair.get()), 0);
  EXPECT_EQ(pair.take().body, protocol_answer(kBuiltSource));
}

TEST_F(CmsTest, SupportedProtocolFollowsTheClientsList) {
  fill_catalogue();
  PairRequest pair;
  // A pattern is plain text looked for in the list that the client would get, so it may be a bare
  // profile name or include the parameter name and a ';'. A nonzero exact selects the built list,
  // zero the file.
  struct Case {
    int line;
    int32_t exact;
    const char *pattern;
    bool supported;
  } cases[] = {
      {__LINE__, 0, "DLNA.ORG_PN=MP3;", true},
      {__LINE__, 0, "PNG_LRG", true},
      {__LINE__, 0, "NO_SUCH_PROFILE", false},
      {__LINE__, 1, "JPEG_SM", true},
      {__LINE__, 1, "AVC_MP4_BL_CIF15_AAC_520", true},
      // In the file but not in the catalogue, and music's child past the
      // one that could not be rendered.
      {__LINE__, 1, "PNG_LRG", false},
      {__LINE__, 1, "MP3X", false},
  };
  for (const Case &c : cases) {
    // One request serves all rows, so the id is set both ways each time and no row inherits the
    // previous client.
    pair.get()->client_id = c.exact ? kExactClient : 0;
    EXPECT_EQ(upnp_cms_supported_protocol(c.pattern, pair.get()), c.supported) << "line " << c.line;
  }
  EXPECT_FALSE(upnp_cms_supported_protocol(nullptr, pair.get()));
}

TEST_F(CmsTest, FixedConnectionAnswers) {
  PairRequest ids;
  ASSERT_EQ(upnp_cms_get_current_connectionIDs(ids.get()), 0);
  RawAnswer answer = ids.take();
  EXPECT_EQ(answer.status, 200);
  // The whole body is compared, including the runs of spaces between elements, so any change to
  // the fixed text shows up here.
  EXPECT_EQ(answer.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">  <s:Body>    "
            "<u:GetCurrentConnectionIDsResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
            "      <ConnectionIDs>0</ConnectionIDs>    </u:GetCurrentConnectionIDsResponse>  </s:Body></s:Envelope>");

  PairRequest info;
  ASSERT_EQ(upnp_cms_get_current_connection_info(info.get()), 0);
  answer = info.take();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">  <s:Body>    "
            "<u:GetCurrentConnectionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
            "      <RcsID>-1</RcsID>      <AVTransportID>-1</AVTransportID>      <ProtocolInfo></ProtocolInfo>"
            "      <PeerConnectionManager></PeerConnectionManager>      <PeerConnectionID>0</PeerConnectionID>"
            "      <Direction>Output</Direction>      <Status>Unknown</Status>"
            "    </u:GetCurrentConnectionInfoResponse>  </s:Body></s:Envelope>");
  EXPECT_EQ(upnp_cms_get_current_connectionIDs(nullptr), 1);
  EXPECT_EQ(upnp_cms_get_current_connection_info(nullptr), 1);
}

TEST_F(CmsTest, WithoutMemory) {
  // Connection info: nothing is sent at all.
  PairRequest info;
  // Allocations fail from here until the call with -1. The result is kept in rc so that memory
  // works again before the checks run and take() collects the answer.
  upnp_mem_fail_after(0);
  int rc = upnp_cms_get_current_connection_info(info.get());
  upnp_mem_fail_after(-1);
  EXPECT_EQ(rc, 1);
  // An empty head means that not even a status line went out.
  EXPECT_EQ(info.take().head, "");

  // Protocol info: the fixed short list when not even a copy can be made.
  PairRequest warm;
  // Loads and remembers the file while memory is available, so the failure below hits the making
  // of the answer and not the reading of the file.
  ASSERT_EQ(upnp_cms_get_protocol_info(warm.get()), 0);
  PairRequest protocols;
  upnp_mem_fail_after(0);
  rc = upnp_cms_get_protocol_info(protocols.get());
  upnp_mem_fail_after(-1);
  // Unlike connection info, this still counts as success, because the short list is sent in place
  // of the file's text.
  EXPECT_EQ(rc, 0);
  RawAnswer answer = protocols.take();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, protocol_answer(g_strProtocolsSimple));
}

// ---- over HTTP on loopback ----

class CmsServerTest : public SoapServerTest {
 protected:
  void SetUp() override {
    // Set before the base fixture comes up and cleared only after it has gone down, so a request
    // handled in between finds a valid pointer.
    g_fake = &fake_;
    SoapServerTest::SetUp();
  }
  void TearDown() override {
    SoapServerTest::TearDown();
    g_fake = nullptr;
  }
  FakeCatalogue fake_;
};

TEST_F(CmsServerTest, GetProtocolInfoFromTheFileAndBuilt) {
  std::string file = zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/protocolinfo.xml");
  std::string body = envelope(kCmsType, "GetProtocolInfo", "");
  // The envelope is sent in both its prefixed and unprefixed form, and both must get the same
  // answer.
  for (bool prefixed : {true, false}) {
    HttpResponse response =
        post("/ConnectionManager/Control", kCmsType, "GetProtocolInfo", envelope(kCmsType, "GetProtocolInfo", "", prefixed));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(response.body, file.substr(0, file.size() - 1));
  }

  fake_.containers["music/all"] = {item({"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"})};
  upnp_cms_set_catalogue(&kFakeCatalogue);
  // Every sender is now the client whose profile asks for the exact list.
  zm_test::set_fixed_client(kExactClient, 0, 0, 0);
  load_exact_client_profile();
  // Sends the same kind of request as the loop above. Only the client and the catalogue have
  // changed, so the different body shows which list was chosen.
  HttpResponse built = post("/ConnectionManager/Control", kCmsType, "GetProtocolInfo", body);
  EXPECT_EQ(built.status, 200);
  EXPECT_EQ(built.body, protocol_answer("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"));
  // Reads the element itself, because protocol_answer shares the server's template and would not
  // notice a Source put in the wrong place.
  EXPECT_EQ(element_text(built.body, "Source"), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
}

// The requested id has no influence: a known, an unknown, a negative and an empty one all get the
// same fixed values and status 200, never a SOAP error.
TEST_F(CmsServerTest, ConnectionInfoForAnyConnection) {
  for (const char *id : {"0", "17", "-3", ""}) {
    HttpResponse response =
        post("/ConnectionManager/Control", kCmsType, "GetCurrentConnectionInfo",
             envelope(kCmsType, "GetCurrentConnectionInfo", std::string("<ConnectionID>") + id + "</ConnectionID>"));
    EXPECT_EQ(response.status, 200) << id;
    EXPECT_EQ(element_text(response.body, "RcsID"), "-1") << id;
    EXPECT_EQ(element_text(response.body, "AVTransportID"), "-1") << id;
    EXPECT_EQ(element_text(response.body, "ProtocolInfo"), "") << id;
    EXPECT_EQ(element_text(response.body, "Direction"), "Output") << id;
    EXPECT_EQ(element_text(response.body, "Status"), "Unknown") << id;
  }
  HttpResponse ids = post("/ConnectionManager/Control", kCmsType, "GetCurrentConnectionIDs",
                          envelope(kCmsType, "GetCurrentConnectionIDs", ""));
  EXPECT_EQ(ids.status, 200);
  EXPECT_EQ(element_text(ids.body, "ConnectionIDs"), "0");
}

}  // namespace
