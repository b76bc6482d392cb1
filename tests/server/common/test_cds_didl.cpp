/*
 * Checks the DIDL-Lite text that Browse answers carry for stored objects, and the DLNA fourth
 * field of protocolInfo together with the cache name placed in resource URLs. Most tests load a
 * small profile table first; the position of a profile in it is the client type that a request
 * carries into the rendering calls. Object tests build a db_object, render it for such a request
 * and look at the raw escaped element or at the document a parser recovers from a complete answer.
 * The loaded profiles and started views are global state, so a test that sets them up also has to
 * release them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cds_test_support.h"
#include "db_object.h"
#include "kvs_views.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_didl.h"
#include "upnp_client_db.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Client types of the profiles below, by position.
enum : int {
  PLAIN = 0,
  DLNA15 = 1,
  MP4DLNA = 2,
  VIERA = 3,
  FORCE4TH = 4,
  WMC = 5,
  NOUTF = 6,
  DATETIME = 7,
  HIDES_MP3 = 8,
  DLNANO = 9,
};

// The order of the entries has to match the enum above. A new profile also changes the count of 10
// that the load checks expect, the last client of the delivery loop and the product 10 * 6 * 7
// checked after it. The closing bare ">>" is not counted as a profile.
const char k_profiles[] =
    "test profiles\n"
    ">>000 plain\nNA:Plain\n"
    ">>001 dlna15\nNA:D15\nXM:DLNA15\n"
    ">>002 mp4\nNA:Mp4\nDL:MP4DLNA\nXM:DLNA15\n"
    ">>003 viera\nNA:Viera\nXM:VIERA_DIVXPROFILE\nXM:DLNA15\n"
    ">>004 force4th\nNA:F4\nXM:FORCE_4TH_FIELD\n"
    ">>005 wmc\nNA:Wmc\nDX:WMC\nXM:DLNA15\n"
    ">>006 noutf\nNA:Latin\nXM:noutf8\n"
    ">>007 datetime\nNA:Dt\nXM:DATETIME\n"
    ">>008 hides mp3\nNA:Hide\nMT:mp3 not-supported\n"
    ">>009 dlnano\nNA:No\nXM:DLNANO\n"
    ">>\n";

class CdsDidlTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test renders with a missing or
  // partly read profile table. The size passed leaves out the terminating NUL of the array.
  void SetUp() override {
    upnp_mem_init();
    zm_test::start_views();
    ASSERT_EQ(upnp_client_db_load_profiles(k_profiles, sizeof k_profiles - 1), 10);
  }
  // Undoes SetUp in reverse order. gtest runs it even when the ASSERT in SetUp failed.
  void TearDown() override {
    upnp_client_db_release_profiles();
    zm_test::stop_views();
  }

  // The element of one object as the Result text holds it.
  std::string render(db_object *object, const char *filter, int client) {
    HTTP_request request = zm_test::make_request(client);
    // Passing nullptr lets the call create the string. An object that yields no element may leave
    // no string or no data, and both become an empty text here, so a check that something is
    // absent also holds for an empty rendering.
    upnp_string *s = upnp_database_coin_xml_object(nullptr, object, filter, &request);
    std::string out = s && s->data ? s->data : "";
    upnp_string_free(s);
    return out;
  }

  // The same wrapped into a Browse answer and read back by a real parser:
  // the DIDL-Lite text a client sees.
  std::string client_view(db_object *object, const char *filter, int client) {
    // The element is already escaped for the Result argument, so it is joined to the head and
    // trailer as it is; escaping it again would give the client one layer too many.
    std::string answer = std::string(g_strCdsBrowseHead) + render(object, filter, client);
    char trailer[512];
    // The trailer is a printf format taking three numbers, which is why it needs its own buffer
    // while the head can be used directly.
    snprintf(trailer, sizeof trailer, g_strCdsBrowseTrailer, 1, 1, 0);
    std::string out = zm_test::parse_answer(answer + trailer, true);
    // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions returning void. After
    // a parse error the test goes on with whatever text followed the first three characters.
    EXPECT_EQ(out.compare(0, 3, "OK\n"), 0) << out;
    // A good answer is "OK", a newline and then the document, so the text starts at offset 3.
    return out.size() > 3 ? out.substr(3) : "";
  }
};

// Returns a new object that the caller releases. It has neither album art nor a time-seek table,
// and tests rely on that: the placeholder cover and OP=01 both follow from it. The blank in the
// title shows how a URL encodes it.
db_object *mp3_item() {
  return zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                               {DB_PROP_ID, "0$1$7I4711"},
                               {DB_PROP_PARENT_ID, "0$1$7"},
                               {DB_PROP_DC_TITLE, "My Song"},
                               {DB_PROP_UPNP_ARTIST, "Artist"},
                               {DB_PROP_UPNP_ALBUM, "Album"},
                               {DB_PROP_DLNA_PN, "MP3"},
                               {DB_PROP_MIME_TYPE, "audio/mpeg"},
                               {DB_PROP_SIZE, "123456"},
                               {DB_PROP_DURATION, "0:03:10"},
                               {DB_PROP_RES, "/music/My Song.mp3"},
                               {DB_PROP_PROTOCOL, "d"}});
}

// The rows show how the eight flag digits add up: 00300000 is the base, streaming adds 01000000,
// interactive 00800000 and background 00400000. Streaming with background gives 01700000,
// interactive with background 00f00000. The x_wmdrm_y profile departs from this sum with 41104000.
// In OP the first digit is time seek and the second byte seek, so byte seek alone gives 01.
TEST(CdsFourthField, FlagsSeekDigitsAndCacheNames) {
  upnp_mem_init();
  ASSERT_EQ(upnp_client_db_load_profiles(k_profiles, sizeof k_profiles - 1), 10);
  // The fourth field pads the eight flag digits with 24 zeros to 32 digits, while the cache name
  // keeps just the eight.
  const std::string zeros(24, '0');
  // Fourth field and cache name differ in what they leave out. Without any seek the field usually
  // drops OP, but the cache name still says OP00. VIERA gets OP=00 and CI=0 written out, and
  // MP4DLNA gets no flags in either text. FORCE4TH receives a field even without a profile, where
  // PLAIN gets "*".
  struct Case {
    int line;
    int client;  // -1: no request
    const char *profile;
    int byte_seek, time_seek, converted, streaming, interactive, background;
    std::string fourth, cache;
  } cases[] = {
      {__LINE__, -1, "MP3", 1, 0, 0, 1, 0, 1, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + zeros,
       "DLNA-PNMP3-OP01-FLAGS01700000"},
      {__LINE__, -1, "JPEG_TN", 0, 0, 1, 0, 1, 1, "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00f00000" + zeros,
       "DLNA-PNJPEG_TN-OP00-CI1-FLAGS00f00000"},
      {__LINE__, DLNA15, "x_wmdrm_y", 1, 1, 0, 1, 0, 1, "DLNA.ORG_PN=x_wmdrm_y;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=41104000" + zeros,
       "DLNA-PNx_wmdrm_y-OP11-FLAGS41104000"},
      {__LINE__, -1, "MP3", 0, 0, 0, 0, 0, 1, "DLNA.ORG_PN=MP3;DLNA.ORG_FLAGS=00700000" + zeros,
       "DLNA-PNMP3-OP00-FLAGS00700000"},
      {__LINE__, -1, "MP3", 1, 0, 0, 1, 0, 0, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01300000" + zeros,
       "DLNA-PNMP3-OP01-FLAGS01300000"},
      {__LINE__, PLAIN, nullptr, 1, 0, 0, 1, 0, 1, "*", "NON-DLNA"},
      {__LINE__, MP4DLNA, "AVC_MP4_MP_SD", 1, 0, 1, 1, 0, 1, "DLNA.ORG_PN=AVC_MP4_MP_SD;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
       "DLNA-PNAVC_MP4_MP_SD-OP01-CI1"},
      {__LINE__, VIERA, "AVI", 1, 0, 0, 1, 0, 1, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000" + zeros,
       "DLNA-PNAVI-OP01-FLAGS01700000"},
      {__LINE__, VIERA, "MPEG_PS_PAL", 0, 0, 1, 1, 0, 1,
       "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000" + zeros,
       "DLNA-PNMPEG_PS_PAL-OP00-CI1-FLAGS01700000"},
      {__LINE__, FORCE4TH, nullptr, 1, 0, 0, 1, 0, 1, "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + zeros,
       "NON-DLNA-OP01-FLAGS01700000"},
      {__LINE__, FORCE4TH, nullptr, 0, 0, 1, 0, 1, 1, "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00f00000" + zeros,
       "NON-DLNA-OP00-CI1-FLAGS00f00000"},
  };
  for (const Case &c : cases) {
    // Client -1 still needs a valid index to build a request, so 0 is used; the call below then
    // receives nullptr instead of that request. Without a request the full DLNA field is built.
    HTTP_request request = zm_test::make_request(c.client < 0 ? 0 : c.client);
    char fourth[UPNP_CDS_FOURTH_FIELD_SIZE], cache[UPNP_CDS_FOURTH_FIELD_SIZE];
    upnp_build_dlna_fourth_field(c.client < 0 ? nullptr : &request, c.profile, c.byte_seek, c.time_seek, c.converted,
                                 c.streaming, c.interactive, c.background, fourth, sizeof fourth, cache, sizeof cache);
    EXPECT_EQ(fourth, c.fourth) << "line " << c.line;
    EXPECT_EQ(cache, c.cache) << "line " << c.line;
    // The second operand is true just for MP4DLNA rows, so this can fail only there: such a client
    // must not be given DLNA.ORG_FLAGS.
    EXPECT_EQ(std::string(fourth).find("DLNA.ORG_FLAGS") != std::string::npos && c.client == MP4DLNA, false)
        << "line " << c.line;
  }
  // A zero-sized cache name leaves only the "*".
  char fourth[8], cache[1] = {'x'};
  upnp_build_dlna_fourth_field(nullptr, "MP3", 1, 0, 0, 1, 0, 1, fourth, sizeof fourth, cache, 0);
  EXPECT_STREQ(fourth, "*");
  // With a size of 0 not even a terminator may be written. The 'x' put there beforehand would be
  // lost if one were.
  EXPECT_EQ(cache[0], 'x');
  upnp_client_db_release_profiles();
}

// The delivery answers contentFeatures with the fourth field Browse offers
// the same client, byte for byte, from the cache name in the URL alone: for
// every client kind, profile (none, AVI, a DivX one, WMDRM) and kind of
// resource (own file with or without time seek, converted copy, picture,
// online item). A URL from before that names AVI answers what Browse
// offers now.
TEST(CdsFourthField, TheDeliveryAnswersWhatWasOffered) {
  upnp_mem_init();
  ASSERT_EQ(upnp_client_db_load_profiles(k_profiles, sizeof k_profiles - 1), 10);
  // Prefix and kind become parts of the URL, and the numbers are the arguments the offer is built
  // from. The delivery gets none of these numbers, so whatever it needs has to be recoverable from
  // the cache name and the client.
  const struct {
    const char *what, *prefix, *kind;
    int byte_seek, time_seek, converted, streaming, interactive;
  } resources[] = {
      {"own file", "disk", "video", 1, 0, 0, 1, 0},  {"time seek", "disk", "video", 1, 1, 0, 1, 0},
      {"converted", "cgi-bin/Xv.desc", "video", 0, 0, 1, 1, 0},
      {"picture", "disk", "photo", 1, 0, 0, 0, 1},   {"thumbnail", "cgi-bin/W160/H120/Xj.desc", "photo", 0, 0, 1, 0, 1},
      {"online", "httpproxy/skyloom", "video", 0, 0, 0, 0, 0},
  };
  // The null entry stands for an item without a stored profile. AVI and the DivX name are here
  // because clients differ in whether they are told such a profile at all.
  const char *profiles[] = {nullptr, "MP3", "AVI", "QH_DIVX_DX50", "JPEG_TN", "x_wmdrm_y", "LPCM_low"};
  int compared = 0;
  for (int client = PLAIN; client <= DLNANO; ++client)
    for (const auto &r : resources)
      for (const char *profile : profiles) {
        HTTP_request request = zm_test::make_request(client);
        char fourth[UPNP_CDS_FOURTH_FIELD_SIZE], cache[UPNP_CDS_FOURTH_FIELD_SIZE];
        upnp_dlna_offered_fourth_field(&request, profile, r.byte_seek, r.time_seek, r.converted, r.streaming,
                                       r.interactive, 1, fourth, sizeof fourth, cache, sizeof cache);
        // The cache name just produced becomes a path segment after the prefix, for example
        // /disk/DLNA-PNMP3-OP01-FLAGS01700000/video/ and so on. This is the one way the offer
        // reaches the delivery call below, apart from the client type in the same request.
        snprintf(request.URL, sizeof request.URL, "/%s/%s/%s/O0$1$7I4/title.x", r.prefix, cache, r.kind);
        char answered[UPNP_CDS_FOURTH_FIELD_SIZE];
        upnp_dlna_content_features(&request, answered, sizeof answered);
        EXPECT_STREQ(answered, fourth) << "client " << client << ", " << r.what << ", profile "
                                       << (profile ? profile : "none") << ", URL " << request.URL;
        ++compared;
      }
  // Ten clients, six resources and seven profiles make 420 comparisons. The count guards against a
  // loop bound that silently skips combinations.
  EXPECT_EQ(compared, 10 * 6 * 7);
  const std::string flags = "DLNA.ORG_FLAGS=01700000" + std::string(24, '0');
  // The answer column holds "*" or the part before the flags, which are appended below. The first
  // two rows send the same URL and get different answers, so the client counts as well as the URL.
  // A NON-DLNA segment without OP and flags gives "*" even to FORCE4TH, as does a path with no
  // cache name.
  const struct {
    int line;
    int client;
    const char *url, *answer;
  } earlier[] = {
      {__LINE__, DLNA15, "/disk/DLNA-PNAVI-OP01-FLAGS01700000/video/O1/a.avi", "*"},
      {__LINE__, VIERA, "/disk/DLNA-PNAVI-OP01-FLAGS01700000/video/O1/a.avi", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;"},
      {__LINE__, FORCE4TH, "/disk/NON-DLNA-OP01-FLAGS01700000/video/O1/a.avi", "DLNA.ORG_OP=01;"},
      {__LINE__, DLNA15, "/disk/NON-DLNA-OP01-FLAGS01700000/video/O1/a.avi", "*"},
      {__LINE__, FORCE4TH, "/disk/NON-DLNA/video/O1/a.avi", "*"},
      {__LINE__, DLNA15, "/albumart/O1.jpg", "*"},
  };
  for (const auto &e : earlier) {
    HTTP_request request = zm_test::make_request(e.client);
    snprintf(request.URL, sizeof request.URL, "%s", e.url);
    char answered[UPNP_CDS_FOURTH_FIELD_SIZE];
    upnp_dlna_content_features(&request, answered, sizeof answered);
    // Adds the common flags to a partial answer. For FORCE4TH, "DLNA.ORG_OP=01;" becomes
    // "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" followed by 24 zeros.
    const std::string want = strcmp(e.answer, "*") == 0 ? "*" : e.answer + flags;
    EXPECT_EQ(answered, want) << "line " << e.line;
  }
  upnp_client_db_release_profiles();
}

// A hit counts when the name ends there, at a comma, a blank, an "@" or the end of the filter. In
// "upnp:albumArtURI" the hit for "album" is followed by "A" and refused, and with ",upnp:album"
// behind it the search must go on to the second hit. Comparison is case-sensitive, and a null or
// empty filter admits nothing.
TEST(CdsFilter, AdmitsNamesFollowedByAnEndOfName) {
  struct Case {
    int line;
    const char *filter, *name;
    int admitted;
  } cases[] = {
      {__LINE__, "*", "anything", 1},
      {__LINE__, "dc:date", "date", 1},
      {__LINE__, "res@size", "res", 1},
      {__LINE__, "res@size", "size", 1},
      {__LINE__, "upnp:album", "album", 1},
      {__LINE__, "upnp:albumArtURI", "album", 0},
      {__LINE__, "upnp:albumArtURI", "albumArtURI", 1},
      {__LINE__, "upnp:albumArtist", "artist", 0},
      {__LINE__, "upnp:albumArtURI,upnp:album", "album", 1},
      {__LINE__, "dc:title upnp:genre", "title", 1},
      {__LINE__, "dc:title", "title", 1},
      {__LINE__, "dc:Title", "title", 0},
      {__LINE__, nullptr, "title", 0},
      {__LINE__, "", "title", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(db_filter_contains(c.filter, c.name), c.admitted) << "line " << c.line;
}

TEST_F(CdsDidlTest, Mp3ItemForADlnaClient) {
  db_object *item = mp3_item();
  std::string didl = client_view(item, "*", DLNA15);
  EXPECT_NE(didl.find("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" +
                      std::string(24, '0') + "\""),
            std::string::npos)
      << didl;
  // The path after the server is built from the cache name, the kind of media, "O" with the object
  // id, and the title encoded with its extension. The cache name has to agree with the fourth
  // field checked above, since the delivery answers from it.
  EXPECT_NE(didl.find(">http://127.0.0.1:9000/disk/DLNA-PNMP3-OP01-FLAGS01700000/music/O0$1$7I4711/My%20Song.mp3</res>"),
            std::string::npos)
      << didl;
  EXPECT_NE(didl.find("size=\"123456\""), std::string::npos);
  EXPECT_NE(didl.find("duration=\"0:03:10\""), std::string::npos);
  EXPECT_NE(didl.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"), std::string::npos);
  // No art stored: the placeholder of the class.
  EXPECT_NE(didl.find("dlna:profileID=\"JPEG_TN\" >http://127.0.0.1:9000/resources/nocover_audio.jpg"),
            std::string::npos)
      << didl;
  // A time-seek table announces time seek.
  item = db_object_add_prop(item, DB_PROP_QH_SEEK_ID, upnp_strdup_impl("3"), 0);
  // The item is the same except for the seek table, so the change from OP=01 to OP=11 comes from
  // that property alone.
  EXPECT_NE(render(item, "res", DLNA15).find("DLNA.ORG_OP=11"), std::string::npos);
  // A client without DLNA gets no profile.
  std::string plain = client_view(item, "res", DLNANO);
  EXPECT_NE(plain.find("protocolInfo=\"http-get:*:audio/mpeg:*\""), std::string::npos) << plain;
  // The slash right after NON-DLNA matters: for this client the cache name carries neither OP nor
  // flags, unlike the Windows Media case further down, where they follow.
  EXPECT_NE(plain.find("/disk/NON-DLNA/music/"), std::string::npos) << plain;
  // A client whose table hides the format sees no resource of it.
  EXPECT_EQ(render(item, "*", HIDES_MP3).find("&lt;res"), std::string::npos);
  db_object_release(item);
}

// A play time nobody knows is left out rather than written as 0, which
// players show as a track of no length.
TEST_F(CdsDidlTest, UnknownPlayTimeIsLeftOut) {
  // A stored zero counts as unknown however it is spelled, with or without a fraction. Two
  // milliseconds is already a play time and has to come through unchanged.
  const struct {
    int line;
    const char *stored;  // null: no duration stored
    const char *attribute;  // null: none written
  } cases[] = {
      {__LINE__, nullptr, nullptr},
      {__LINE__, "0", nullptr},
      {__LINE__, "0:00:00.000", nullptr},
      {__LINE__, "0:00:00.002", "duration=\"0:00:00.002\""},
      {__LINE__, "0:00:07.500", "duration=\"0:00:07.500\""},
  };
  // Runs the table for music and for video, so the rule is checked for both classes.
  for (const char *klass : {"object.item.audioItem.musicTrack", "object.item.videoItem.movie"}) {
    for (const auto &c : cases) {
      db_object *item = mp3_item();
      item = db_object_set_prop(item, DB_PROP_UPNP_CLASS, upnp_strdup_impl(klass), 0);
      if (c.stored)
        item = db_object_set_prop(item, DB_PROP_DURATION, upnp_strdup_impl(c.stored), 0);
      else
        item = db_object_remove_prop(item, DB_PROP_DURATION);
      // The filter "*" would admit a duration, so its absence below comes from the value. The
      // search covers the whole document, so no other resource of the item may carry one either.
      std::string didl = client_view(item, "*", DLNA15);
      if (c.attribute)
        EXPECT_NE(didl.find(c.attribute), std::string::npos) << "line " << c.line << " " << klass << "\n" << didl;
      else
        EXPECT_EQ(didl.find("duration="), std::string::npos) << "line " << c.line << " " << klass << "\n" << didl;
      db_object_release(item);
    }
  }
}

// Two layers of escaping are involved. A stored "&" is "&amp;" in the DIDL-Lite document and
// "&amp;amp;" in the Result text around it; client_view removes the outer layer, so one layer must
// be left here.
TEST_F(CdsDidlTest, TextsAreEscapedOnceInTheDocument) {
  const char *title = "Rock & Roll <live> \"quoted\" 'n' Grüße";
  db_object *item = mp3_item();
  item = db_object_set_prop(item, DB_PROP_DC_TITLE, upnp_strdup_impl(title), 0);
  item = db_object_add_prop(item, DB_PROP_IMPORT_URI, upnp_strdup_impl("http://h/a?x=1&y=2"), 0);
  item = db_object_add_prop(item, DB_PROP_QH_CUSTOM, upnp_strdup_impl("<evil>x</evil>&"), 0);
  item = db_object_add_prop(item, DB_PROP_UPNP_GENRE, upnp_strdup_impl("R&B"), 0);
  std::string didl = client_view(item, "*", DLNA15);
  // After the client's one unescape of Result, the document carries each
  // text escaped once; its parser gives back the stored text.
  EXPECT_NE(didl.find("<dc:title>Rock &amp; Roll &lt;live&gt; &quot;quoted&quot; &apos;n&apos; Grüße</dc:title>"),
            std::string::npos)
      << didl;
  EXPECT_NE(didl.find("<upnp:genre>R&amp;B</upnp:genre>"), std::string::npos) << didl;
  // A client's custom property stays text.
  EXPECT_NE(didl.find("<qh:custom>&lt;evil&gt;x&lt;/evil&gt;&amp;</qh:custom>"), std::string::npos) << didl;
  EXPECT_EQ(didl.find("<evil>"), std::string::npos);
  EXPECT_NE(didl.find("importUri=\"http://h/a?x=1&amp;y=2\""), std::string::npos) << didl;
  // Long values stay whole: no entity or quote is cut off.
  std::string long_uri = "http://h/?" + std::string(600, '&') + "end";
  std::string long_title(400, 'T');
  db_object *big = db_object_copy(item);
  // Each of the 600 ampersands grows to five characters in the document, about 3000 in all, and to
  // nine in the Result text, 5400. This reaches far beyond the stored length, so a buffer sized by
  // the stored value would cut it.
  big = db_object_set_prop(big, DB_PROP_IMPORT_URI, upnp_strdup_impl(long_uri.c_str()), 0);
  big = db_object_set_prop(big, DB_PROP_DC_TITLE, upnp_strdup_impl(long_title.c_str()), 0);
  std::string long_didl = client_view(big, "*", DLNA15);
  // The closing quote is part of the searched text: it proves that the attribute is complete to
  // its last character.
  EXPECT_NE(long_didl.find("&amp;&amp;end\""), std::string::npos);
  EXPECT_NE(long_didl.find("/" + long_title + ".mp3</res>"), std::string::npos);
  db_object_release(big);
  // The URL carries the title encoded, nothing outside printable ASCII.
  EXPECT_NE(didl.find("/O0$1$7I4711/Rock%20%26%20Roll%20%3Clive%3E%20%22quoted%22%20%27n%27%20Gr%C3%BC%C3%9Fe.mp3"),
            std::string::npos)
      << didl;
  db_object_release(item);
}

TEST_F(CdsDidlTest, FilterAndClientQuirksShapeTheTags) {
  db_object *item = mp3_item();
  item = db_object_add_prop(item, DB_PROP_DC_DATE, upnp_strdup_impl("2008-05-01T10:20:30"), 0);
  item = db_object_add_prop(item, DB_PROP_QH_RATING, upnp_strdup_impl("0"), 0);
  std::string only_title = render(item, "dc:title", DLNA15);
  // The filter names just the title, yet id, parentID, restricted and the class are written too,
  // because an element is not valid without them. The comparison is of the complete raw text, so
  // any additional tag or attribute fails it.
  EXPECT_EQ(only_title,
            "&lt;item id=\"0$1$7I4711\" parentID=\"0$1$7\" restricted=\"1\"&gt;&lt;dc:title&gt;My Song&lt;/dc:title&gt;"
            "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;/item&gt;");
  std::string art = render(item, "upnp:albumArtURI", DLNA15);
  // The search includes the end of the tag, since "upnp:album" alone is also the start of
  // upnp:albumArtURI, which must be present.
  EXPECT_EQ(art.find("upnp:album&gt;"), std::string::npos);
  EXPECT_NE(art.find("upnp:albumArtURI"), std::string::npos);
  // An ordinary client gets the ten characters of the date alone; the time from "T" on is dropped.
  // The DATETIME profile below keeps the stored text whole.
  EXPECT_NE(render(item, "dc:date", DLNA15).find("&gt;2008-05-01&lt;"), std::string::npos);
  db_object *copy = db_object_copy(item);
  copy = db_object_set_prop(copy, DB_PROP_DC_DATE, upnp_strdup_impl("2008-05-01T10:20:30"), 0);
  EXPECT_NE(render(copy, "dc:date", DATETIME).find("&gt;2008-05-01T10:20:30&lt;"), std::string::npos);
  db_object_release(copy);
  // A rating of "0" means no tag even though the filter asks for it; "3" below is written.
  EXPECT_EQ(render(item, "qh:rating", DLNA15).find("qh:rating"), std::string::npos);
  item = db_object_set_prop(item, DB_PROP_QH_RATING, upnp_strdup_impl("3"), 0);
  EXPECT_NE(render(item, "qh:rating", DLNA15).find("&lt;qh:rating&gt;3&lt;/qh:rating&gt;"), std::string::npos);
  // Latin-1 for a client that asks for it.
  item = db_object_set_prop(item, DB_PROP_DC_TITLE, upnp_strdup_impl("Gr\xc3\xbc\xc3\x9f" "e"), 0);
  // The two UTF-8 pairs c3 bc and c3 9f must come out as the single bytes fc and df. The literals
  // are split before "e" because it is a hex digit and would be read as part of the escape in
  // front of it.
  EXPECT_NE(render(item, "dc:title", NOUTF).find("Gr\xfc\xdf" "e"), std::string::npos);
  // An element without id, parentID or class is left out.
  db_object *partial = zm_test::make_object({{DB_PROP_DC_TITLE, "x"}, {DB_PROP_ID, "5"}});
  HTTP_request request = zm_test::make_request(DLNA15);
  upnp_string *s = upnp_string_create("keep", 16);
  // An element is appended to the string passed in and the returned pointer replaces it. For an
  // object that is left out, the text already there has to survive unchanged, otherwise one bad
  // row would spoil the elements before it.
  s = upnp_database_coin_xml_object(s, partial, "*", &request);
  EXPECT_STREQ(s->data, "keep");
  upnp_string_free(s);
  db_object_release(partial);
  db_object_release(item);
}

TEST_F(CdsDidlTest, VideoForAWindowsMediaClientAndDivx) {
  // Stores no album and a duration without a fraction, so the values the Windows Media client sees
  // for both have to be made by the rendering.
  db_object *video = zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"},
                                           {DB_PROP_ID, "0$3$9I12"},
                                           {DB_PROP_PARENT_ID, "0$3$9"},
                                           {DB_PROP_DC_TITLE, "Film"},
                                           {DB_PROP_DLNA_PN, "DIVX5"},
                                           {DB_PROP_MIME_TYPE, "video/avi"},
                                           {DB_PROP_DURATION, "1:00:00"},
                                           {DB_PROP_RES, "/v/Film.avi"}});
  std::string wmc = client_view(video, "*", WMC);
  // This client gets the class shortened to object.item.videoItem, the title "Film" in place of
  // the missing album, and ".000" added to the duration.
  EXPECT_NE(wmc.find("<upnp:class>object.item.videoItem</upnp:class>"), std::string::npos) << wmc;
  EXPECT_NE(wmc.find("<upnp:album>Film</upnp:album>"), std::string::npos) << wmc;
  EXPECT_NE(wmc.find("duration=\"1:00:00.000\""), std::string::npos) << wmc;
  // An ordinary client: the DivX profile announced as AVI, fourth field "*",
  // and the URL carries no profile for the delivery to answer with.
  EXPECT_NE(wmc.find(":video/avi:*\""), std::string::npos) << wmc;
  EXPECT_NE(wmc.find("/disk/NON-DLNA-OP01-FLAGS01700000/video/"), std::string::npos) << wmc;
  std::string viera = client_view(video, "res", VIERA);
  // The VIERA client is told the DivX profile by name, with the MIME type changed from the stored
  // video/avi to video/divx and CI=0 written out.
  EXPECT_NE(viera.find("http-get:*:video/divx:DLNA.ORG_PN=DIVX5;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"), std::string::npos)
      << viera;
  db_object_release(video);
}

TEST_F(CdsDidlTest, PicturesProtectionAndContainers) {
  db_object *thumb = zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"},
                                           {DB_PROP_ID, "0$2$4I7"},
                                           {DB_PROP_PARENT_ID, "0$2$4"},
                                           {DB_PROP_DC_TITLE, "Small"},
                                           {DB_PROP_DLNA_PN, "JPEG_TN"},
                                           {DB_PROP_MIME_TYPE, "image/jpeg"},
                                           {DB_PROP_RESOLUTION, "160x120"},
                                           {DB_PROP_RES, "/p/small.jpg"}});
  std::string didl = client_view(thumb, "*", DLNA15);
  EXPECT_NE(didl.find("DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00f00000"), std::string::npos) << didl;
  // The same file is offered a second time as JPEG_SM, in addition to its stored JPEG_TN. The
  // second URL carries JPEG_SM in its cache name, so the delivery answers with the profile of the
  // resource the client picked.
  EXPECT_NE(didl.find("DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00f00000"), std::string::npos) << didl;
  EXPECT_NE(didl.find("/disk/DLNA-PNJPEG_SM-OP01-FLAGS00f00000/photo/O0$2$4I7/Small.jpg"), std::string::npos) << didl;
  EXPECT_NE(didl.find("resolution=\"160x120\""), std::string::npos);
  EXPECT_EQ(didl.find("upnp:albumArtURI"), std::string::npos);
  // The embedded EXIF thumbnail of a larger picture.
  db_object *photo = zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"},
                                           {DB_PROP_ID, "0$2$4I8"},
                                           {DB_PROP_PARENT_ID, "0$2$4"},
                                           {DB_PROP_DC_TITLE, "Big"},
                                           {DB_PROP_DLNA_PN, "JPEG_LRG"},
                                           {DB_PROP_MIME_TYPE, "image/jpeg"},
                                           {DB_PROP_RESOLUTION, "3000x2000"},
                                           {DB_PROP_QH_ALBUM_ART_OFFSET, "400"},
                                           {DB_PROP_QH_ALBUM_ART_LENGTH, "5000"},
                                           {DB_PROP_QH_ALBUM_ART_RESOLUTION, "160x107"},
                                           {DB_PROP_RES, "/p/big.jpg"}});
  didl = client_view(photo, "*", DLNA15);
  EXPECT_NE(didl.find("DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00f00000"), std::string::npos) << didl;
  // A JPEG_LRG picture gets no JPEG_SM resource. Its small version is the embedded thumbnail,
  // served from /albumart/ with its own resolution and "*" as the fourth field.
  EXPECT_EQ(didl.find("JPEG_SM"), std::string::npos);
  EXPECT_NE(didl.find("resolution=\"160x107\" protocolInfo=\"http-get:*:image/jpeg:*\" >"
                      "http://127.0.0.1:9000/albumart/O0$2$4I8.jpg"),
            std::string::npos)
      << didl;
  // A protected item: one res with the protection attribute.
  db_object *item = mp3_item();
  item = db_object_add_prop(item, DB_PROP_PROTECTION, upnp_strdup_impl("wmdrm"), 0);
  didl = client_view(item, "*", DLNA15);
  EXPECT_NE(didl.find("protection=\"wmdrm\""), std::string::npos) << didl;
  size_t first = didl.find("<res ");
  // The search starts one past the first hit, so a second resource of any kind would be found.
  EXPECT_EQ(didl.find("<res ", first + 1), std::string::npos);
  // Containers: attributes by Filter, the root's search class.
  db_object *root = zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.container"},
                                          {DB_PROP_ID, "0"},
                                          {DB_PROP_PARENT_ID, "-1"},
                                          {DB_PROP_DC_TITLE, "root"},
                                          {DB_PROP_CHILD_COUNT, "3"},
                                          {DB_PROP_SEARCHABLE, "1"}});
  didl = client_view(root, "*", DLNA15);
  // With "*" the container shows childCount and searchable, and the tags come in this exact order.
  // With "dc:title" below both attributes disappear, while id, parentID and restricted stay.
  EXPECT_NE(didl.find("<container id=\"0\" parentID=\"-1\" restricted=\"1\" childCount=\"3\" searchable=\"1\">"
                      "<upnp:searchClass includeDerived=\"1\">object</upnp:searchClass><dc:title>root</dc:title>"),
            std::string::npos)
      << didl;
  EXPECT_NE(render(root, "dc:title", DLNA15).find("&lt;container id=\"0\" parentID=\"-1\" restricted=\"1\"&gt;"),
            std::string::npos);
  // A storage folder always carries its used bytes, which strict parsers
  // require of the class; other containers do not.
  db_object *folder = zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.container.storageFolder"},
                                            {DB_PROP_ID, "0$1$12$40"},
                                            {DB_PROP_PARENT_ID, "0$1$12"},
                                            {DB_PROP_DC_TITLE, "Albums"}});
  // The empty filter admits no name, so it shows that storageUsed does not depend on the filter.
  // The folder stores no size, and -1 is written for it.
  for (const char *filter : {"*", "dc:title", ""}) {
    EXPECT_NE(client_view(folder, filter, DLNA15).find("<upnp:storageUsed>-1</upnp:storageUsed>"), std::string::npos)
        << "filter " << filter;
    EXPECT_EQ(client_view(root, filter, DLNA15).find("storageUsed"), std::string::npos) << "filter " << filter;
  }
  db_object_release(folder);
  db_object_release(root);
  db_object_release(item);
  db_object_release(photo);
  db_object_release(thumb);
}

// Every shipped client profile gets well-formed DIDL-Lite for every kind of
// object, with the texts that trouble escaping.
TEST(CdsDidlShipped, EveryProfileGetsWellFormedDidl) {
  // Does its own setup because the fixture would load the test profiles instead of the shipped
  // table.
  upnp_mem_init();
  zm_test::start_views();
  std::string text = zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/clients.db");
  int32_t count = upnp_client_db_load_profiles(text.data(), text.size());
  // The test table has ten profiles, so a larger count shows that the shipped one was read. The
  // count is also the bound of the client loop below.
  ASSERT_GT(count, 10);
  db_object *objects[] = {
      mp3_item(),
      zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"},
                            {DB_PROP_ID, "0$2$4I7"},
                            {DB_PROP_PARENT_ID, "0$2$4"},
                            {DB_PROP_DC_TITLE, "A&B <c> \"d\" é"},
                            {DB_PROP_DLNA_PN, "JPEG_TN"},
                            {DB_PROP_RESOLUTION, "160x120"},
                            {DB_PROP_RES, "/p/a&b.jpg"}}),
      zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"},
                            {DB_PROP_ID, "0$3$9I12"},
                            {DB_PROP_PARENT_ID, "0$3$9"},
                            {DB_PROP_DC_TITLE, "Film & <more>"},
                            {DB_PROP_SUBTITLE, "/v/Film.srt"},
                            {DB_PROP_IFO, "/v/VIDEO_TS.IFO"},
                            {DB_PROP_DURATION, "1:00:00"},
                            {DB_PROP_RES, "/v/Film & more.mpg"}}),
      zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.container.album.musicAlbum"},
                            {DB_PROP_ID, "0$1$12$40"},
                            {DB_PROP_PARENT_ID, "0$1$12"},
                            {DB_PROP_DC_TITLE, "Best of \"<&>\""},
                            {DB_PROP_CHILD_COUNT, "2"}}),
  };
  for (int client = 0; client < count; ++client) {
    HTTP_request request = zm_test::make_request(client);
    upnp_string *s = upnp_string_create(g_strCdsBrowseHead, 4096);
    // The elements are chained into one Result: each call appends to the string and returns it for
    // the next. The 4 and 4 in the trailer match these four objects.
    for (db_object *&object : objects) s = upnp_database_coin_xml_object(s, object, "*", &request);
    ASSERT_NE(s, nullptr);
    char trailer[512];
    snprintf(trailer, sizeof trailer, g_strCdsBrowseTrailer, 4, 4, 0);
    s = upnp_string_concat(s, trailer);
    // A profile without UTF-8 gets Latin-1 bytes, such as the single byte for the accented letter
    // in the photo title, and the parser has to be told so or it would reject them. With false as
    // second argument the answer is a bare "OK" without the document.
    EXPECT_EQ(zm_test::parse_answer(s->data, false, upnp_client_db_no_utf(static_cast<unsigned>(client)) != 0), "OK")
        << "client type " << client;
    upnp_string_free(s);
  }
  for (db_object *object : objects) db_object_release(object);
  upnp_client_db_release_profiles();
  zm_test::stop_views();
}

}  // namespace
