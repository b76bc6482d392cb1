/*
 * Exercises the client profile table: profile text is split into entries at its ">>" markers, and
 * an entry's position is the client type that the matching and query functions work with. The text
 * comes from a fixture file, the shipped resource or strings built in place; it is loaded first,
 * and the queries then run against the loaded tables. Those tables and the view hooks are state of
 * the module rather than of a test object, so the teardown releases them and a second load inside
 * a test replaces the first. Many tests walk a table of cases whose first field is __LINE__, so
 * that a failure names the row and not the loop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "upnp_client_db.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_util.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

std::string fixture() { return zm_test::read_file(std::string(ZM_TEST_DATA_DIR) + "/clients-fixture.db"); }
// Reads the real resource, so an edit to the shipped profiles can fail ShippedProfiles without a
// change to the code.
std::string shipped() { return zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/clients.db"); }

// Returns the number of entries loaded. Callers often pass a temporary that is gone when the
// statement ends, yet read entries afterwards, so the loader has to keep its own copy of the text.
int32_t load(const std::string &text) { return upnp_client_db_load_profiles(text.data(), text.size()); }

class ClientDbTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  void TearDown() override {
    // Runs also after an ASSERT has left a test early, so the next test does not start with this
    // one's entries.
    upnp_client_db_release_profiles();
    // DefaultView installs hooks from a local variable and could return at a failed ASSERT before
    // its own reset; clearing them here keeps later tests from using them.
    upnp_client_db_set_hooks(nullptr);
  }
};

// Fixes how the text is cut up: an entry starts at its own marker and is complete only when
// another marker follows it.
TEST_F(ClientDbTest, EntriesRunFromMarkerToMarker) {
  // The fixture holds types 0 to 11; the tests below rely on these positions.
  ASSERT_EQ(load(fixture()), 12);
  // The label line belongs to the entry; the line break before the next
  // marker does not.
  EXPECT_STREQ(upnp_client_db_get_entry(4), ">>004 second pattern only\nNA:Second\nH2:CaseKept");
  // 12 is the first index past the last entry, 1000 lies far outside the table; both must give
  // null.
  EXPECT_EQ(upnp_client_db_get_entry(12), nullptr);
  EXPECT_EQ(upnp_client_db_get_entry(1000), nullptr);
  // Text ahead of the first marker belongs to no entry, and neither does text after the closing
  // marker.
  EXPECT_EQ(std::string(upnp_client_db_get_entry(0)).find("preamble"), std::string::npos);
  EXPECT_EQ(std::string(upnp_client_db_get_entry(11)).find("closing marker"), std::string::npos);

  // Without the closing marker the last model is lost.
  std::string text = fixture();
  // Finds the last marker that stands alone on its line; a label such as ">>004 second" does not
  // match because text follows its marker. Everything from there on is cut off.
  text.erase(text.rfind(">>\n"));
  EXPECT_EQ(load(text), 11);
  EXPECT_EQ(upnp_client_db_get_entry(11), nullptr);

  // Loading an empty text also drops the eleven entries of the load before, so entry 0 is gone.
  EXPECT_EQ(load(""), 0);
  EXPECT_EQ(upnp_client_db_get_entry(0), nullptr);
}

TEST_F(ClientDbTest, OutOfMemoryKeepsTheEntriesLoadedSoFar) {
  // Lets three allocations succeed and the next one fail. Three entries come out of it, one
  // allocation for each.
  upnp_mem_fail_after(3);
  int32_t count = load(fixture());
  // Switches the failure off before the checks, so that nothing after the load is affected by it.
  upnp_mem_fail_after(-1);
  EXPECT_EQ(count, 3);
  EXPECT_NE(upnp_client_db_get_entry(2), nullptr);
  EXPECT_EQ(upnp_client_db_get_entry(3), nullptr);
  // The MIME table needs no allocation and is complete.
  EXPECT_STREQ(upnp_client_db_special_mime_type_get_extension("video/x-mp4"), "mp4");
}

// Offers 160 entries to a table of 149, so that types 0 to 148 are kept and the rest is dropped
// without an error. Each entry carries AV:M, which lets the predicate tell a loaded type (1) from
// a dropped one (0).
TEST_F(ClientDbTest, AtMost149EntriesAreLoaded) {
  std::string text;
  for (int i = 0; i < 160; ++i) text += ">>" + std::to_string(i) + "\nNA:Model " + std::to_string(i) + "\nAV:M\n";
  text += ">>\n";
  ASSERT_EQ(load(text), UPNP_CLIENT_DB_MAX_ENTRIES);
  EXPECT_EQ(upnp_client_db_is_musicclient(148), 1);
  EXPECT_EQ(upnp_client_db_is_musicclient(149), 0);
  EXPECT_EQ(upnp_client_db_is_musicclient(159), 0);
  zm_test::OwnedText table{upnp_client_db_get_table()};
  std::string list = table.str();
  // The list alternates a three-digit type and its name, separated by commas. The first two pairs
  // are 12 characters each, hence 24.
  EXPECT_EQ(list.compare(0, 24, "000,Model 0,001,Model 1,"), 0) << list;
  // The leading comma ties the match to the start of an item in the list.
  EXPECT_NE(list.find(",148,Model 148"), std::string::npos);
  EXPECT_EQ(list.find("149,"), std::string::npos);
}

// Checks which entry wins for a header and what the output arguments hold afterwards, with and
// without a match.
TEST_F(ClientDbTest, HeaderMatching) {
  ASSERT_EQ(load(fixture()), 12);
  // The field result is the return value; type stays at the caller's -1 when nothing matches,
  // while fix is written in either case.
  struct Case {
    int line;
    const char *header;
    int result;
    int type;
    int fix;
    const char *first;
    const char *second;
    const char *name;
  };
  // The row with FixedAgent shows the order of the walk: entry 1 matches DLNADOC/1.50 and becomes
  // the candidate, entry 5 matches and is fixed, so the search stops there and never gets to entry
  // 8, which SharedAgent would have selected.
  const Case cases[] = {
      // The first pattern ignores case.
      {__LINE__, "GET / HTTP/1.1\r\nUser-Agent: LOWERCASE-AGENT/2\r\n", 1, 2, 0, "lowercase-agent", "", "Lower"},
      {__LINE__, "User-Agent: FirstOnly\r\n", 1, 3, 0, "FirstOnly", "SecondOnly", "Decided"},
      // An entry with a first pattern is not matched through its second.
      {__LINE__, "User-Agent: SecondOnly\r\n", 0, -1, 0, "", "", ""},
      // The second pattern keeps case.
      {__LINE__, "X-Agent: CaseKept\r\n", 1, 4, 0, "CaseKept", "CaseKept", "Second"},
      {__LINE__, "X-Agent: casekept\r\n", 0, -1, 0, "", "", ""},
      // Of several candidates the later one wins.
      {__LINE__, "DLNADOC/1.50 SharedAgent", 1, 8, 0, "SharedAgent", "", "Later Two"},
      {__LINE__, "DLNADOC/1.50", 1, 1, 0, "DLNADOC/1.50", "", "Generic"},
      // A fixed entry ends the search, also after earlier candidates.
      {__LINE__, "DLNADOC/1.50 FixedAgent SharedAgent", 1, 5, 1, "FixedAgent", "", "Fixed"},
      {__LINE__, "PcAgent SharedAgent", 1, 6, 2, "PcAgent", "", "FixedPC"},
      // Entry 0 alone is no match.
      {__LINE__, "zeroclient", 0, -1, 0, "", "", ""},
      {__LINE__, "nothing known", 0, -1, 0, "", "", ""},
  };
  for (const Case &c : cases) {
    int type = -1;
    // Starts at a value the function does not return here, so that the expected 0 proves it was
    // written and not just left alone.
    int fix = 7;
    zm_test::OwnedText first, second, name;
    EXPECT_EQ(upnp_client_db_check_header(c.header, &type, &fix, &first.p, &second.p, &name.p), c.result)
        << "line " << c.line;
    EXPECT_EQ(type, c.type) << "line " << c.line;
    EXPECT_EQ(fix, c.fix) << "line " << c.line;
    if (c.result) {
      EXPECT_EQ(first.str(), c.first) << "line " << c.line;
      EXPECT_EQ(second.str(), c.second) << "line " << c.line;
      EXPECT_EQ(name.str(), c.name) << "line " << c.line;
    } else {
      // Without a match no text is handed out, so the pointer keeps its null.
      EXPECT_EQ(first.p, nullptr) << "line " << c.line;
    }
  }
  int fix = 7;
  // A null header counts as no match and still clears the fix flag; the other outputs are null
  // here and are skipped.
  EXPECT_EQ(upnp_client_db_check_header(nullptr, nullptr, &fix, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(fix, 0);
  // Every output is optional: a caller may ask only whether the header matches.
  EXPECT_EQ(upnp_client_db_check_header("PcAgent", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// The header is written to the log for diagnosis, but the value of its Authorization line must not
// reach the file.
TEST_F(ClientDbTest, HeaderWithCredentialsIsLoggedRedacted) {
  ASSERT_EQ(load(fixture()), 12);
  zm_test::ScratchDir dir;
  std::string path = dir.file("log.txt");
  ASSERT_EQ(upnp_log_init(path.c_str()), 1);
  upnp_log_set_mode(LOG_CLIENT_DB);
  upnp_client_db_check_header("GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nUser-Agent: PcAgent\r\n", nullptr,
                              nullptr, nullptr, nullptr, nullptr);
  // The log is switched off and shut down before the file is read back.
  upnp_log_set_mode(0);
  upnp_log_exit();
  std::string log = zm_test::read_file(path);
  // These two checks show that the header was logged and matched to entry 6; without them the
  // check for the missing credentials would also pass on an empty file.
  EXPECT_NE(log.find("Checking http header to find a matching client.db entry"), std::string::npos) << log;
  EXPECT_NE(log.find("id=6"), std::string::npos) << log;
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
}

// Matches the text of a device description against the entries and takes the friendly name and the
// icon out of the description itself.
TEST_F(ClientDbTest, DeviceDescriptionMatching) {
  ASSERT_EQ(load(fixture()), 12);
  const char *renderer =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>Hall TV</friendlyName>"
      "<manufacturer>Acme</manufacturer><iconList><icon><mimetype>image/png</mimetype><url>/i.png</url></icon>"
      "<icon><mimetype>image/jpeg</mimetype><url>/j.jpg</url></icon></iconList></device></root>";
  int type = -1;
  int fix = 0;
  zm_test::OwnedText name, second, first, icon, mime;
  // The text outputs come in another order than in upnp_client_db_check_header: name, second,
  // first here, but first, second, name there. They all have the same type, so the compiler does
  // not notice a swap.
  upnp_client_db_match_device_description(renderer, &name.p, &second.p, &first.p, &icon.p, &mime.p, &type, &fix);
  EXPECT_EQ(type, 10);
  EXPECT_EQ(fix, 2);
  EXPECT_EQ(name.str(), "Hall TV");
  EXPECT_EQ(second.str(), "AcmeSecond");
  EXPECT_EQ(first.str(), "AcmeFirst");
  // The description lists two icons; address and MIME type are both taken from the first.
  EXPECT_EQ(icon.str(), "/i.png");
  EXPECT_EQ(mime.str(), "image/png");

  // The second pattern must occur as well; the walk goes on to entry 11.
  struct Case {
    int line;
    const char *description;
    int type;
  };
  // The last row is not well-formed XML and still gives 11, so the patterns are searched in the
  // raw text and no parsed document is needed. The middle row has the manufacturer alone, which
  // satisfies neither entry 10 nor entry 11.
  const Case cases[] = {
      {__LINE__, "<root><manufacturer>Acme</manufacturer><modelName>Widget 3</modelName></root>", 11},
      {__LINE__, "<root><manufacturer>Acme</manufacturer></root>", -1},
      {__LINE__, "not XML at all but <modelName>Widget", 11},
  };
  for (const Case &c : cases) {
    int t = -1;
    zm_test::OwnedText n;
    upnp_client_db_match_device_description(c.description, &n.p, nullptr, nullptr, nullptr, nullptr, &t, nullptr);
    EXPECT_EQ(t, c.type) << "line " << c.line;
  }
  // Nothing to fetch from: no answer.
  type = -1;
  // Nothing is expected to listen on port 1, so the fetch fails; the call returns 0 and leaves
  // type as it was.
  EXPECT_EQ(upnp_client_db_check_device_description("http://127.0.0.1:1/d.xml", nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &type, nullptr),
            0);
  EXPECT_EQ(type, -1);
}

// Reads single values out of an entry. An absent tag and a type beyond the table both give null,
// which a tag with an empty value does not.
TEST_F(ClientDbTest, ValuesOfAnEntry) {
  ASSERT_EQ(load(fixture()), 12);
  struct Case {
    int line;
    const char *what;
    char *(*get)(unsigned int);
    unsigned int type;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, "DF", upnp_client_db_get_description_file, 8, "own-template.xml"},
      {__LINE__, "DF absent", upnp_client_db_get_description_file, 7, "<null>"},
      // Trailing white space of the list is dropped.
      {__LINE__, "TR", upnp_client_db_get_supported_transcoding_profiles, 8, "MP3,LPCM"},
      {__LINE__, "TR absent", upnp_client_db_get_supported_transcoding_profiles, 1, "<null>"},
      // After the tag one separator, then up to "#" or the line's end.
      {__LINE__, "AASCALE", upnp_client_db_albumart_scaling, 8, "JPEG_SM"},
      {__LINE__, "AASCALE absent", upnp_client_db_albumart_scaling, 1, "<null>"},
      {__LINE__, "DF beyond the table", upnp_client_db_get_description_file, 500, "<null>"},
  };
  for (const Case &c : cases) {
    zm_test::OwnedText value{c.get(c.type)};
    // OwnedText::str() turns a null pointer into "<null>", so absent values can stand in the same
    // table as real ones.
    EXPECT_EQ(value.str(), c.expected) << c.what << ", line " << c.line;
  }
  zm_test::OwnedText hh{upnp_client_db_get_tag_value(3, "HH:")};
  zm_test::OwnedText h2{upnp_client_db_get_tag_value(3, "H2:")};
  zm_test::OwnedText dv{upnp_client_db_get_tag_value(11, "DV:")};
  zm_test::OwnedText none{upnp_client_db_get_tag_value(3, "XX:")};
  EXPECT_EQ(hh.str(), "FirstOnly");
  EXPECT_EQ(h2.str(), "SecondOnly");
  EXPECT_EQ(dv.str(), "2");
  // Compares the pointer itself, since a tag that is absent must be told apart from one with an
  // empty value.
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(upnp_client_db_get_fix_flag(5), 1);
  EXPECT_EQ(upnp_client_db_get_fix_flag(6), 2);
  EXPECT_EQ(upnp_client_db_get_fix_flag(7), 0);

  // A pattern ends at a control byte or after 127 bytes.
  std::string text = ">>0\nHH:" + std::string(200, 'a') + "\nXM:AASCALE\n>>\n";
  ASSERT_EQ(load(text), 1);
  zm_test::OwnedText long_pattern{upnp_client_db_get_tag_value(0, "HH:")};
  EXPECT_EQ(long_pattern.str(), std::string(UPNP_CLIENT_DB_PATTERN_MAX, 'a'));
  zm_test::OwnedText empty_scaling{upnp_client_db_albumart_scaling(0)};
  // The entry has the AASCALE tag with nothing behind it, so the answer is an empty string and not
  // null.
  EXPECT_EQ(empty_scaling.str(), "");
}

// 0 means that the entry declares no level or that the type is not loaded; -1 is a declared level
// of its own, so callers must not test for a level with "greater than 0".
TEST_F(ClientDbTest, DlnaLevel) {
  ASSERT_EQ(load(fixture()), 12);
  struct Case {
    int line;
    unsigned int type;
    int level;
  };
  // 149 is the first type the table can never hold, 4000 lies well past it.
  const Case cases[] = {
      {__LINE__, 1, 15}, {__LINE__, 2, 10}, {__LINE__, 8, -1},
      {__LINE__, 9, 0},  // XM:DLNA20 is no level
      {__LINE__, 3, 0},  {__LINE__, 149, 0}, {__LINE__, 4000, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(upnp_client_db_DLNA_version(c.type), c.level) << "line " << c.line;
}

// Covers both directions: from client type and extension to a MIME type, which depends on the
// entry, and from MIME type to extension, which looks through the rows of the whole file.
TEST_F(ClientDbTest, SpecialMimeTypes) {
  ASSERT_EQ(load(fixture()), 12);
  // Every MT: line of the file feeds the table, in order.
  const upnp_client_db_mime_row *row = upnp_client_db_mime_row_at(0);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->extension, "m4v");
  EXPECT_STREQ(row->mime_type, "video/mp4");
  row = upnp_client_db_mime_row_at(1);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->extension, "mp4");
  EXPECT_STREQ(row->mime_type, "video/x-mp4");
  EXPECT_EQ(upnp_client_db_mime_row_at(2), nullptr);

  struct Case {
    int line;
    unsigned int type;
    const char *extension;
    const char *mime;
  };
  const Case cases[] = {
      {__LINE__, 9, "m4v", "video/mp4"},
      {__LINE__, 9, "M4V", "video/mp4"},
      // The first "mp4" after the first MT: lies inside video/mp4, behind a
      // slash: the entry has no special type for it.
      {__LINE__, 9, "mp4", nullptr},
      {__LINE__, 9, "avi", nullptr},
      {__LINE__, 1, "m4v", nullptr},
      {__LINE__, 9, nullptr, nullptr},
      {__LINE__, 200, "m4v", nullptr},
  };
  for (const Case &c : cases) {
    const char *mime = upnp_client_db_needs_special_mime_type(c.type, c.extension);
    // Null is replaced by the same text on both sides, so an expected null equals a returned one
    // and shows up readably in a failure.
    EXPECT_STREQ(mime ? mime : "<null>", c.mime ? c.mime : "<null>") << "line " << c.line;
  }
  EXPECT_STREQ(upnp_client_db_special_mime_type_get_extension("video/x-mp4"), "mp4");
  // The whole type has to be equal: "video/x-mp" is only the beginning of a known one and finds
  // nothing.
  EXPECT_EQ(upnp_client_db_special_mime_type_get_extension("video/x-mp"), nullptr);
  EXPECT_EQ(upnp_client_db_special_mime_type_get_extension(nullptr), nullptr);
}

TEST_F(ClientDbTest, MimeLinesAndTheTableLimit) {
  // Several extensions per line; a line needs no comma after it anywhere in
  // the file; over-long and odd texts are cut; a line without a blank adds
  // nothing and does not pair with text of later lines.
  std::string text =
      ">>0\nMT:divx,avi,xvid video/divx\nMT:abcdefghijklmnop x/y,z\nMT:nomime\nMT:mkv video/x-mkv\n>>\n";
  // The four MT: lines make five rows: three from the first, one from the second, none from
  // "nomime" and one from the last. The second line shows both cuts: the extension keeps nine
  // characters ("abcdefghi") and the MIME type ends at the comma ("x/y").
  ASSERT_EQ(load(text), 1);
  const char *expected[][2] = {
      {"divx", "video/divx"}, {"avi", "video/divx"}, {"xvid", "video/divx"}, {"abcdefghi", "x/y"}, {"mkv", "video/x-mkv"},
  };
  for (int i = 0; i < 5; ++i) {
    const upnp_client_db_mime_row *row = upnp_client_db_mime_row_at(i);
    ASSERT_NE(row, nullptr) << i;
    EXPECT_STREQ(row->extension, expected[i][0]) << i;
    EXPECT_STREQ(row->mime_type, expected[i][1]) << i;
  }
  EXPECT_EQ(upnp_client_db_mime_row_at(5), nullptr);
  // The lookup through the entry must find extensions in the middle and at the end of the list
  // too, not only the one right behind the tag.
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(0, "avi"), "video/divx");
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(0, "xvid"), "video/divx");

  // An equal pair is kept once; an empty text adds nothing.
  upnp_client_db_add_mime_table("mkv", "video/x-mkv");
  // These three calls would have filled row 5 if a duplicate or an empty text were accepted.
  upnp_client_db_add_mime_table("", "video/x-mkv");
  upnp_client_db_add_mime_table("ts", "");
  EXPECT_EQ(upnp_client_db_mime_row_at(5), nullptr);

  // Fifty rows at most; the fifty-first pair is dropped.
  for (int i = 5; i < UPNP_CLIENT_DB_MIME_ROWS + 3; ++i)
    upnp_client_db_add_mime_table(("e" + std::to_string(i)).c_str(), "video/x-test");
  ASSERT_NE(upnp_client_db_mime_row_at(UPNP_CLIENT_DB_MIME_ROWS - 1), nullptr);
  // The last row still holds e49, so an overflowing pair neither replaces a row nor shifts the
  // table.
  EXPECT_STREQ(upnp_client_db_mime_row_at(UPNP_CLIENT_DB_MIME_ROWS - 1)->extension, "e49");
  EXPECT_EQ(upnp_client_db_mime_row_at(UPNP_CLIENT_DB_MIME_ROWS), nullptr);
}

// Every predicate reads its own tag and nothing else.
TEST_F(ClientDbTest, QuirkPredicatesReadTheirTags) {
  // A new predicate needs only a row in this table; its tag is then also used as a distractor for
  // the others.
  struct Case {
    int line;
    int (*predicate)(unsigned int);
    const char *tag;
  };
  const Case cases[] = {
      {__LINE__, upnp_client_db_is_musicclient, "AV:M"},
      {__LINE__, upnp_client_db_supports_chunked, "HP:chunked"},
      {__LINE__, upnp_client_db_wmc_compliant, "DX:WMC"},
      {__LINE__, upnp_client_db_needs_philips_srt_style, "XM:PHILIPSSRT"},
      {__LINE__, upnp_client_can_not_register_device, "XM:CANNOTREGISTERDEVICE"},
      {__LINE__, upnp_client_db_suppress_events, "ET:NO"},
      {__LINE__, upnp_client_db_redsonic_compliant, "DX:REDSONIC"},
      {__LINE__, upnp_client_db_needs_content_length_for_live, "HP:LIVEWITHLENGTH"},
      {__LINE__, upnp_client_db_needs_psp_sytle_content_length, "HP:LIVEPSPLENGTH"},
      {__LINE__, upnp_client_db_needs_1_0_response, "HP:1.0RESPONSE"},
      {__LINE__, upnp_client_db_needs_1_0_proxyresponse, "HP:1.0PROXYRESPONSE"},
      {__LINE__, upnp_client_db_give_roku_search, "SC:roku"},
      {__LINE__, upnp_client_db_no_utf, "XM:noutf8"},
      {__LINE__, upnp_client_db_force_res, "XM:FORCERES"},
      {__LINE__, upnp_client_db_philips_search, "XM:PHILIPSSEARCH"},
      {__LINE__, upnp_client_db_force_mp4_profile, "DL:MP4DLNA"},
      {__LINE__, upnp_client_db_add_time_to_date, "XM:DATETIME"},
      {__LINE__, upnp_client_db_viera_divxprofile, "XM:VIERA_DIVXPROFILE"},
      {__LINE__, upnp_client_db_is_sonybravia, "XM:BRAVIA_ROOT_DETECTION"},
      {__LINE__, upnp_client_db_give_only_transcoded_pictures, "XM:TRPICSONLY"},
      {__LINE__, upnp_client_db_give_no_transcoded_pictures, "XM:NOTRPICS"},
      {__LINE__, upnp_client_db_allow_unlimited_xml, "XM:UNLIMITED"},
      {__LINE__, upnp_client_db_exact_protocolinfo, "XM:EXACTPROTOCOLINFO"},
      {__LINE__, upnp_client_db_is_psp, "NA:PSP"},
      {__LINE__, upnp_client_db_supports_icy_data, "OS:supports_icy"},
      {__LINE__, upnp_client_db_needs_duration, "XM:FORCE_DURATION"},
      {__LINE__, upnp_client_db_needs_4th_field, "XM:FORCE_4TH_FIELD"},
  };
  // Entry 0 carries every tag but the one under test, entry 1 only that one.
  for (const Case &c : cases) {
    // Collects the tags of the other rows. Tags are found by substring search, so a tag that
    // contains the tested one has to be left out, or entry 0 would rightly answer 1.
    std::string others;
    for (const Case &o : cases)
      if (o.predicate != c.predicate && !strstr(o.tag, c.tag)) others += std::string(o.tag) + "\n";
    std::string text = ">>0\n" + others + ">>1\n" + c.tag + "\n>>\n";
    ASSERT_EQ(load(text), 2) << "line " << c.line;
    // Entry 0 catches a predicate that reads a wrong tag, entry 1 one that misses its own.
    EXPECT_EQ(c.predicate(0), 0) << c.tag;
    EXPECT_EQ(c.predicate(1), 1) << c.tag;
    // Type 2 is just past the two loaded entries and 150 is past the table's capacity; 0xffffffff
    // would be -1 as a signed number and must not slip through a range check.
    EXPECT_EQ(c.predicate(2), 0) << c.tag;
    EXPECT_EQ(c.predicate(150), 0) << c.tag;
    EXPECT_EQ(c.predicate(0xffffffffu), 0) << c.tag;
  }
  // A tag that begins a longer one is also found inside it.
  ASSERT_EQ(load(">>0\nNA:PSP Go\n>>1\nDB:FIXPC\n>>\n"), 2);
  EXPECT_EQ(upnp_client_db_is_psp(0), 1);
  // FIXPC has to give 2, the value for a fixed PC entry, and not 1, the value for a plain fixed
  // one.
  EXPECT_EQ(upnp_client_db_get_fix_flag(1), 2);
  // The answer is 0 for loaded and unloaded types alike, which is why this predicate has no row
  // above.
  for (unsigned int type : {0u, 1u, 5u, 150u}) EXPECT_EQ(upnp_client_db_needs_non_cachable_uris(type), 0);
}

// The hooks are plain function pointers without a context argument, so the set of existing views
// has to be global.
std::set<std::string> g_views;
int view_exists(const char *name) { return g_views.count(name) ? 1 : 0; }
const char *default_view_name() { return "engine-default"; }

// Follows the order in which a view is chosen: the DV: value if it is an existing view, then the
// built-in view of that number if it exists, then the engine's default.
TEST_F(ClientDbTest, DefaultView) {
  std::string text = ">>0\nDV:myview\n>>1\nDV:2\n>>2\nDV:7\n>>3\nDV:classic\n>>4\nNA:no view\n>>\n";
  ASSERT_EQ(load(text), 5);
  // Only the first two hooks, the existence check and the default name, are filled in for this
  // test.
  upnp_client_db_hooks hooks{view_exists, default_view_name, nullptr, nullptr};
  upnp_client_db_set_hooks(&hooks);
  struct Case {
    int line;
    std::set<std::string> views;
    unsigned int type;
    const char *expected;
  };
  // Type 1 has DV:2, which becomes "ipodlike" only while that view exists. Type 2 has DV:7, a
  // number with no built-in view, so the default is used although the built-in ones are present.
  // Type 3 has "classic", which reads as 0 and leads to "simpledefault"; type 4 has no DV: line
  // and goes straight to the default.
  const Case cases[] = {
      {__LINE__, {"myview"}, 0, "myview"},
      // A number names one of the built-in views, when that exists.
      {__LINE__, {"ipodlike"}, 1, "ipodlike"},
      {__LINE__, {}, 1, "engine-default"},
      {__LINE__, {"ipodlike", "simpledefault", "advanceddefault"}, 2, "engine-default"},
      // A name that is no view reads as the number 0.
      {__LINE__, {"simpledefault"}, 3, "simpledefault"},
      {__LINE__, {"simpledefault"}, 4, "engine-default"},
      {__LINE__, {"simpledefault"}, 999, "engine-default"},
  };
  for (const Case &c : cases) {
    // Must be set before the call, because the hook reads it during the lookup.
    g_views = c.views;
    zm_test::OwnedText view{upnp_client_db_default_view(c.type)};
    EXPECT_EQ(view.str(), c.expected) << "line " << c.line;
  }
  upnp_client_db_set_hooks(nullptr);
  zm_test::OwnedText none{upnp_client_db_default_view(0)};
  // Without hooks there is nobody to confirm "myview" or to name a default, so the result is null.
  EXPECT_EQ(none.p, nullptr);
}

TEST_F(ClientDbTest, InitReadsTheResourceAndExitReleasesIt) {
  zm_test::ScratchDir dir;
  zm_test::write_file(dir.file("clients.db"), fixture());
  // The directory has to be set before the init call, which reads clients.db from it.
  upnp_resource_set_dir(dir.path().c_str());
  upnp_client_db_init();
  EXPECT_EQ(upnp_client_db_DLNA_version(2), 10);
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(9, "m4v"), "video/mp4");
  upnp_client_db_exit();
  // The exit call has to empty both tables, the entries and the MIME rows.
  EXPECT_EQ(upnp_client_db_get_entry(0), nullptr);
  EXPECT_EQ(upnp_client_db_mime_row_at(0), nullptr);

  // A missing file leaves the tables empty: nothing matches.
  zm_test::ScratchDir empty;
  upnp_resource_set_dir(empty.path().c_str());
  upnp_client_db_init();
  // The same header selects entry 1 when the fixture is loaded, so 0 shows that nothing is left
  // from the first init.
  EXPECT_EQ(upnp_client_db_check_header("DLNADOC/1.50", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  zm_test::OwnedText table{upnp_client_db_get_table()};
  EXPECT_EQ(table.p, nullptr);
  upnp_client_db_exit();
  // The teardown does not reset the resource directory. This line does, and it is always reached
  // because the test uses no ASSERT; otherwise later tests would look in a scratch directory.
  upnp_resource_set_dir(nullptr);
}

// The shipped profiles: every entry parses and has what the server needs,
// and the common clients are recognised by their headers.
TEST_F(ClientDbTest, ShippedProfiles) {
  int32_t count = load(shipped());
  // Makes sure the entry of the RTP player exists, since a std::string is built from its pointer
  // further down and must not get null.
  ASSERT_GT(count, static_cast<int32_t>(UPNP_CLIENT_TYPE_RTP_PLAYER));
  // Strictly less, because a full table cannot be told from a cut one: 160 offered entries also
  // give a count of 149.
  ASSERT_LT(count, UPNP_CLIENT_DB_MAX_ENTRIES);
  std::set<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    std::string entry = upnp_client_db_get_entry(static_cast<unsigned int>(i));
    char label[16];
    // The label repeats the position in three digits, for example ">>004 ", which is six
    // characters. A profile inserted in the middle shifts the types after it and fails here until
    // they are relabelled.
    snprintf(label, sizeof label, ">>%03d ", i);
    EXPECT_EQ(entry.compare(0, 6, label), 0) << "entry " << i << " is labelled with its position";
    zm_test::OwnedText name{upnp_client_db_get_tag_value(static_cast<unsigned int>(i), "NA:")};
    ASSERT_NE(name.p, nullptr) << "entry " << i;
    // The set refuses a second equal name, which makes insert report false.
    EXPECT_TRUE(names.insert(name.str()).second) << "entry " << i << " repeats the name " << name.str();
    int level = upnp_client_db_DLNA_version(static_cast<unsigned int>(i));
    // A level of 0 would mean that the entry has no level tag.
    EXPECT_TRUE(level == 10 || level == 15 || level == -1) << "entry " << i << " declares no DLNA level";
    zm_test::OwnedText own{upnp_client_db_get_description_file(static_cast<unsigned int>(i))};
    // A description file of its own is optional, but one that is named has to exist among the
    // resources.
    if (own.p) {
      EXPECT_TRUE(zm_test::exists(std::string(ZM_RESOURCE_DIR) + "/" + own.str())) << own.str();
    }
    // Every line of an entry is its label or a tag.
    size_t at = entry.find('\n');
    while (at != std::string::npos) {
      // The last line has no line break after it, so find gives npos and the length becomes huge;
      // substr cuts it at the end of the entry. The loop then ends, because the next search gives
      // npos as well.
      std::string line = entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
      // Two characters, a colon and at least one more: a blank line or a tag without a value
      // fails.
      EXPECT_TRUE(line.size() > 3 && line[2] == ':') << "entry " << i << ": \"" << line << "\"";
      at = entry.find('\n', at + 1);
    }
  }
  EXPECT_EQ(upnp_client_db_get_entry(static_cast<unsigned int>(count)), nullptr);
  // The RTP-streaming player keeps its position.
  EXPECT_NE(std::string(upnp_client_db_get_entry(UPNP_CLIENT_TYPE_RTP_PLAYER)).find("HP:NETGEARRTP"),
            std::string::npos);
  // The generic client needs no quirks.
  EXPECT_EQ(upnp_client_db_DLNA_version(UPNP_CLIENT_TYPE_GENERIC), 15);

  struct Case {
    int line;
    const char *header;
    int type;  // -1: no match
  };
  // Several rows contain DLNADOC/1.50, which alone selects the generic type 1, so they also check
  // that a more specific entry wins over it.
  const Case cases[] = {
      {__LINE__, "User-Agent: Xbox/2.0.17559.0 UPnP/1.0 Xbox/2.0.17559.0\r\n", 6},
      {__LINE__, "X-AV-Client-Info: av=5.0; cn=\"Sony Computer Entertainment Inc.\"; mn=\"PLAYSTATION 3\";\r\n", 7},
      {__LINE__, "User-Agent: SEC_HHP_[TV]UE40D6500/1.0 DLNADOC/1.50\r\n", 13},
      {__LINE__, "User-Agent: SEC_HHP_Galaxy S5/1.0\r\n", 12},
      {__LINE__, "User-Agent: Windows-Media-Player/12.0.7601.17514\r\n", 4},
      {__LINE__,
       "User-Agent: Microsoft-Windows/6.1 UPnP/1.0 Windows-Media-Player-DMS/12.0.7601.17514 DLNADOC/1.50\r\n", 5},
      {__LINE__, "User-Agent: Linux/2.6.31-1.0 UPnP/1.0 DLNADOC/1.50 INTEL_NMPR/2.0 LGE_DLNA_SDK/1.5.0\r\n", 14},
      {__LINE__, "User-Agent: Panasonic MIL DLNA CP UPnP/1.0 DLNADOC/1.50\r\n", 15},
      {__LINE__, "User-Agent: BubbleUPnP UPnP/1.1\r\n", 25},
      {__LINE__, "User-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n", 26},
      {__LINE__, "User-Agent: Linux UPnP/1.0 Sonos/29.3-87071 (ZPS1)\r\n", 22},
      {__LINE__, "User-Agent: Mozilla/4.0 (PSP (PlayStation Portable); 2.00)\r\n", 9},
      {__LINE__, "User-Agent: SomeRenderer/1.0 DLNADOC/1.50\r\n", 1},
      {__LINE__, "User-Agent: curl/8.0\r\n", -1},
      {__LINE__, "User-Agent: Python/3.11 aiohttp/3.8.4\r\n", 36},
  };
  for (const Case &c : cases) {
    // Stays -1 when no entry matches, which is what the row expecting -1 compares against.
    int type = -1;
    upnp_client_db_check_header(c.header, &type, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, c.type) << "line " << c.line;
  }
  // Home-automation libraries never page: their listings are whole.
  EXPECT_EQ(upnp_client_db_allow_unlimited_xml(36), 1);
  EXPECT_EQ(upnp_client_db_supports_chunked(36), 1);
  EXPECT_EQ(upnp_client_db_allow_unlimited_xml(1), 0);
  EXPECT_EQ(upnp_client_db_is_psp(9), 1);
  EXPECT_EQ(upnp_client_db_wmc_compliant(6), 1);
  // The special type depends on the client as well as on the extension: "divx" is sent as
  // video/avi to type 6, while type 7 gets video/divx for "avi".
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(6, "divx"), "video/avi");
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(7, "avi"), "video/divx");
  EXPECT_STREQ(upnp_client_db_needs_special_mime_type(13, "mkv"), "video/x-mkv");
  EXPECT_EQ(upnp_client_db_needs_special_mime_type(1, "mkv"), nullptr);

  // Renderers that announce themselves are recognised by their description.
  int type = -1;
  upnp_client_db_match_device_description(
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<manufacturer>Samsung Electronics</manufacturer></device></root>",
      nullptr, nullptr, nullptr, nullptr, nullptr, &type, nullptr);
  // The description leads to type 13, the same type a header row above reaches.
  EXPECT_EQ(type, 13);
}

}  // namespace
