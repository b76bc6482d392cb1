// Converted resources in DIDL-Lite: the res elements offered through the
// shipped converters (resources/cgi-bin) and targets (transcoding.db) for
// clients whose own formats lack the item's, stored background results in
// place of on-the-fly conversions, and scaled album art.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "converter_test_support.h"
#include "dbx_reselem.h"
#include "kvs_views.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_didl.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_varnel_common.h"

namespace {

// Positions in k_res_profiles, used as the client of a request. Entry ">>003" is AASCALE = 3, so a
// profile added or moved there needs the same change here and in the count given to the fixture's
// constructor.
enum : int { MP3_LPCM = 0, PICTURES = 1, NO_TR_PICS = 2, AASCALE = 3, PLAIN_CLIENT = 4 };

// Each entry differs in what it lets the server convert. The TR lines name the targets, and entry
// 2 has picture targets but also NOTRPICS, which overrides them. Entry 3 asks for its own album
// art class, and entry 4 sets nothing beyond its name.
const char k_res_profiles[] =
    "res profiles\n"
    ">>000 mp3 and lpcm\nNA:Mp3\nXM:DLNA15\nTR:MP3,LPCM\n"
    ">>001 pictures\nNA:Pic\nXM:DLNA15\nTR:JPEG_TN,JPEG_SM,JPEG_MED\n"
    ">>002 no converted pictures\nNA:NoTr\nXM:DLNA15\nXM:NOTRPICS\nTR:JPEG_TN,JPEG_SM\n"
    ">>003 scaled art\nNA:Aa\nXM:AASCALE=JPEG_SM\n"
    ">>004 plain\nNA:Plain\n"
    ">>\n";

// DLNA.ORG_FLAGS is 32 hex digits long: eight that carry the flags, then reserved zeros. The tests
// write the eight and append this tail. Converter URLs carry just the eight.
const char k_flags_tail[] = "000000000000000000000000";

// Builds the DIDL-Lite for one object and one client profile, and cuts it into its res elements
// for comparison. The base fixture loads the profiles and provides the catalogue. The profile text
// is passed without its terminator, together with the number of entries.
class CdsResTest : public zm_test::ConverterTest {
 protected:
  CdsResTest() : ConverterTest(k_res_profiles, sizeof k_res_profiles - 1, 5) {}

  void TearDown() override {
    // The properties are cleared while the base fixture is still up, and just where its start-up
    // got far enough to set started_. Tests that never set them lose nothing by it.
    if (started_) {
      upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, nullptr);
    }
    ConverterTest::TearDown();
  }

  // The DIDL-Lite of one object as a client reads it.
  std::string didl(db_object *object, int client, const char *filter = "*") {
    HTTP_request request = zm_test::make_request(client);
    upnp_string *s = upnp_string_create(g_strCdsBrowseHead, 4096);
    // The builder returns the string to go on with, or null when it fails. The text "null" then
    // makes the caller's comparison fail with something readable.
    s = upnp_database_coin_xml_object(s, object, filter, &request);
    if (!s) return "null";
    char trailer[512];
    snprintf(trailer, sizeof trailer, g_strCdsBrowseTrailer, 1, 1, 0);
    s = upnp_string_concat(s, trailer);
    // The answer is parsed as a client would do it, which gives a status line and then the
    // DIDL-Lite. Runs of blanks are then reduced to one, because the search resumes at the same
    // position: three blanks become two, then one. That is why expected texts have a single blank
    // before ">".
    std::string out = zm_test::parse_answer(s->data, true);
    upnp_string_free(s);
    // Attribute texts leave blanks for the attributes not written.
    for (size_t at = out.find("  "); at != std::string::npos; at = out.find("  ", at)) out.erase(at, 1);
    EXPECT_EQ(out.compare(0, 3, "OK\n"), 0) << out;
    return out.size() > 3 ? out.substr(3) : "";
  }

  // The res elements of a DIDL-Lite text, in order.
  static std::vector<std::string> res_of(const std::string &text) {
    // Each element is taken from "<res " up to and including the six characters of "</res>". The
    // order is kept, since the tests check which resource is offered first.
    std::vector<std::string> out;
    for (size_t at = text.find("<res "); at != std::string::npos; at = text.find("<res ", at + 1))
      out.push_back(text.substr(at, text.find("</res>", at) + 6 - at));
    return out;
  }
};

// Title and extension also make up the resource path: "Song A" and "flac" give "/m/Song A.flac".
// No such file is written, as the offers are built from the properties.
db_object *track(const char *id, const char *title, const char *extension, const char *mime, const char *rate,
                 const char *channels) {
  return zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                               {DB_PROP_ID, id},
                               {DB_PROP_PARENT_ID, "0$1$7"},
                               {DB_PROP_DC_TITLE, title},
                               {DB_PROP_MIME_TYPE, mime},
                               {DB_PROP_SAMPLE_FREQUENCY, rate},
                               {DB_PROP_NR_AUDIO_CHANNELS, channels},
                               {DB_PROP_QH_EXTENSION, extension},
                               {DB_PROP_RES, (std::string("/m/") + title + "." + extension).c_str()}});
}

// The title is "Pic" but the file is "pic.jpg". The difference shows where a URL takes its name
// from: disk URLs end in "Pic.jpg", those of stored results in "pic.jpg".
db_object *photo(const char *id, const char *resolution, const char *profile) {
  return zm_test::make_object({{DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"},
                               {DB_PROP_ID, id},
                               {DB_PROP_PARENT_ID, "0$2$4"},
                               {DB_PROP_DC_TITLE, "Pic"},
                               {DB_PROP_DLNA_PN, profile},
                               {DB_PROP_MIME_TYPE, "image/jpeg"},
                               {DB_PROP_RESOLUTION, resolution},
                               {DB_PROP_RES, "/p/pic.jpg"}});
}

// Audio the client cannot play as it is: the converters' MP3 and LPCM
// resources follow the original, each with its converter URL.
TEST_F(CdsResTest, AudioThroughTheClientsTargets) {
  struct audio_case {
    int line;
    const char *extension, *mime, *rate, *channels;
    std::vector<std::string> expected;  // after the original, in order
  };
  const std::string mp3_info = std::string("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=1;"
                                           "DLNA.ORG_FLAGS=01700000") + k_flags_tail + "\"";
  // The client accepts MP3 and LPCM, but the flac track is expected to get only the MP3. The 22050
  // Hz mono wav gets LPCM_low as well, and there the rate and channel count appear both in the
  // MIME type and in the converter URL, so that the two agree.
  const audio_case cases[] = {
      {__LINE__, "flac", "audio/x-flac", "44100", "2",
       {mp3_info + " >http://127.0.0.1:9000/cgi-bin/Xaudio-mp3.desc/DLNA-PNMP3-OP00-CI1-FLAGS01700000/music/O31/"
                   "Song%20A.mp3</res>"}},
      {__LINE__, "wav", "audio/x-wav", "22050", "1",
       {mp3_info + " >http://127.0.0.1:9000/cgi-bin/Xaudio-mp3.desc/DLNA-PNMP3-OP00-CI1-FLAGS01700000/music/O31/"
                   "Song%20A.mp3</res>",
        std::string("protocolInfo=\"http-get:*:audio/L16;rate=22050;channels=1:DLNA.ORG_PN=LPCM_low;DLNA.ORG_CI=1;"
                    "DLNA.ORG_FLAGS=01700000") +
            k_flags_tail +
            "\" >http://127.0.0.1:9000/cgi-bin/Xinternal.desc/DLNA-PNLPCM_low-OP00-CI1-FLAGS01700000-rate22050-"
            "channels1/music/O31/Song%20A.lpcm</res>"}},
  };
  for (const audio_case &c : cases) {
    db_object *item = track("31", "Song A", c.extension, c.mime, c.rate, c.channels);
    std::vector<std::string> res = res_of(didl(item, MP3_LPCM));
    // Fatal on a wrong count, because the lines below index into the list. The original comes
    // first and is marked NON-DLNA, as these tracks have no DLNA profile.
    ASSERT_EQ(res.size(), c.expected.size() + 1) << "line " << c.line;
    EXPECT_NE(res[0].find(std::string("/disk/NON-DLNA/music/O31/Song%20A.") + c.extension), std::string::npos)
        << res[0];
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NE(res[i + 1].find(c.expected[i]), std::string::npos) << "line " << c.line << "\n" << res[i + 1];
    // Converted resources carry no size and never a seek flag.
    EXPECT_EQ(res[1].find("size="), std::string::npos);
    db_object_release(item);
  }
  // A protected item and an imported one get no conversions.
  db_object *item = track("32", "Song B", "flac", "audio/x-flac", "44100", "2");
  // Apart from title and id this is the flac track that got one conversion above, so a single res
  // element means that the added property held the conversion back.
  item = db_object_add_prop(item, DB_PROP_PROTECTION, upnp_strdup_impl("wmdrm"), 0);
  EXPECT_EQ(res_of(didl(item, MP3_LPCM)).size(), 1u);
  db_object_release(item);
  item = track("33", "Song C", "flac", "audio/x-flac", "44100", "2");
  item = db_object_add_prop(item, DB_PROP_IMPORT_URI, upnp_strdup_impl("http://x/y"), 0);
  EXPECT_EQ(res_of(didl(item, MP3_LPCM)).size(), 1u);
  db_object_release(item);
  // No conversions once the server stops.
  item = track("34", "Song D", "flac", "audio/x-flac", "44100", "2");
  // The flag is shared by the whole process and has to be 1 again before the next test. The check
  // in between is an EXPECT, so a failure still reaches the line that restores it.
  g_server_running.store(0);
  EXPECT_EQ(res_of(didl(item, MP3_LPCM)).size(), 1u);
  g_server_running.store(1);
  db_object_release(item);
}

// Pictures: a scaled copy per size class smaller than the picture; a
// picture smaller than a class is itself offered at that class's place.
TEST_F(CdsResTest, PicturesBySizeClass) {
  // The text stops right after "/photo/O", so it fits any item. The size appears twice, as the
  // resolution attribute and as W and H in the URL, and both come from the same arguments.
  auto scaled = [](const char *profile, const char *w, const char *h) {
    return std::string("resolution=\"") + w + "x" + h + "\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=" +
           profile + ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00f00000" + k_flags_tail +
           "\" >http://127.0.0.1:9000/cgi-bin/W" + w + "/H" + h + "/Xjpeg-scale.desc/DLNA-PN" + profile +
           "-OP00-CI1-FLAGS00f00000/photo/O";
  };
  struct picture_case {
    int line;
    int client;
    const char *resolution, *profile;
    std::vector<std::string> expected;  // every res, in order
  };
  // The copies keep the 4:3 shape: 1600x1200 becomes 160x120, 640x480 and 1024x768, smallest
  // first, with the original last. The 640x480 picture is already JPEG_SM, so it takes that place
  // itself and no JPEG_MED is made by enlarging it.
  const picture_case cases[] = {
      {__LINE__, PICTURES, "1600x1200", "JPEG_LRG",
       {scaled("JPEG_TN", "160", "120"), scaled("JPEG_SM", "640", "480"), scaled("JPEG_MED", "1024", "768"),
        "/disk/DLNA-PNJPEG_LRG-OP01-FLAGS00f00000/photo/O41/Pic.jpg"}},
      {__LINE__, PICTURES, "640x480", "JPEG_SM",
       {scaled("JPEG_TN", "160", "120"), "/disk/DLNA-PNJPEG_SM-OP01-FLAGS00f00000/photo/O41/Pic.jpg"}},
      {__LINE__, NO_TR_PICS, "1600x1200", "JPEG_LRG", {"/disk/DLNA-PNJPEG_LRG-OP01-FLAGS00f00000/photo/O41/Pic.jpg"}},
  };
  for (const picture_case &c : cases) {
    db_object *item = photo("41", c.resolution, c.profile);
    std::vector<std::string> res = res_of(didl(item, c.client));
    ASSERT_EQ(res.size(), c.expected.size()) << "line " << c.line;
    for (size_t i = 0; i < res.size(); ++i)
      EXPECT_NE(res[i].find(c.expected[i]), std::string::npos) << "line " << c.line << "\n" << res[i];
    db_object_release(item);
  }
}

// A stored background result takes the place of its on-the-fly conversion
// and is served below "/varnel".
TEST_F(CdsResTest, StoredBackgroundResults) {
  std::string varneldir = media_.file("varnel");
  mkdir(varneldir.c_str(), 0755);
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, varneldir.c_str());
  // Photo and music are switched separately in one value. Both the directory and the switches have
  // to be set before the output paths are built.
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=1+music=1");
  struct stored_case {
    int line;
    db_object *item;
    const char *target, *profile, *extension, *mime, *resolution;
    std::string converter_url;  // no longer offered
    std::string expected;
  };
  // A stored result is a finished file, so it has a size and OP=01, which in DLNA means byte
  // seeking; the converter URLs say OP00. The path is made of target and profile, the item id, and
  // the id in nine digits with the file name: "MP3,MP3/12/000000012-Song.mp3", with comma and
  // hyphen escaped in the URL.
  stored_case cases[] = {
      {__LINE__, track("12", "Song", "wav", "audio/x-wav", "44100", "2"), "MP3", "MP3", "mp3", "audio/mpeg",
       nullptr, "cgi-bin/Xaudio-mp3.desc",
       std::string("size=\"4\" duration=\"0:00:01\" protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"
                   "DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000") +
           k_flags_tail + "\" >http://127.0.0.1:9000/varnel/MP3%2CMP3/12/000000012%2DSong.mp3</res>"},
      {__LINE__, photo("13", "1600x1200", "JPEG_LRG"), "JPEG_TN", "JPEG_TN", "jpg", "image/jpeg", "160x120",
       "cgi-bin/W160/H120/",
       std::string("resolution=\"160x120\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;"
                   "DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00f00000") +
           k_flags_tail + "\" >http://127.0.0.1:9000/varnel/JPEG_TN%2CJPEG_TN/13/000000013%2Dpic.jpg"},
  };
  for (stored_case &c : cases) {
    // The path comes from the same function the server uses for its output, so it lies below the
    // configured directory. The caller owns the string and frees it at the end of the loop.
    char *path = upnp_varnel_build_res(c.item, c.target, c.profile, c.extension);
    ASSERT_NE(path, nullptr) << "line " << c.line;
    // Four bytes, to agree with the size of "4" stored in the row below.
    zm_test::write_file(path, "data");
    db_object *stored = zm_test::make_object({{DB_PROP_RES, path},
                                              {DB_PROP_MIME_TYPE, c.mime},
                                              {DB_PROP_SIZE, "4"},
                                              {DB_PROP_DURATION, "0:00:01"}});
    if (c.resolution) stored = db_object_add_prop(stored, DB_PROP_RESOLUTION, upnp_strdup_impl(c.resolution), 0);
    int32_t id = db_object_get_numprop(c.item, DB_PROP_ID, 0);
    ASSERT_EQ(upnp_database_item_res_add_or_update(id, path, stored), 0);
    // The first letter of the target picks the client: "MP3" goes to the audio profile, the JPEG
    // class to the picture profile. Each must list the target, or there would be no conversion to
    // replace.
    std::string text = didl(c.item, c.target[0] == 'M' ? MP3_LPCM : PICTURES);
    EXPECT_NE(text.find(c.expected), std::string::npos) << "line " << c.line << "\n" << text;
    EXPECT_EQ(text.find(c.converter_url), std::string::npos) << "line " << c.line << "\n" << text;
    // With every group off the stored results are not read.
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=0+music=0");
    // Row and file are both still there, so the switch alone decides. The on-the-fly conversion
    // has to return, or the client would be left without that format.
    text = didl(c.item, c.target[0] == 'M' ? MP3_LPCM : PICTURES);
    EXPECT_EQ(text.find("/varnel/"), std::string::npos) << "line " << c.line;
    EXPECT_NE(text.find(c.converter_url), std::string::npos) << "line " << c.line;
    // A stored result whose file is gone is not offered.
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=1+music=1");
    // The row stays in the database while its file goes, so this checks that the file is looked
    // for each time the object is described.
    unlink(path);
    text = didl(c.item, c.target[0] == 'M' ? MP3_LPCM : PICTURES);
    EXPECT_EQ(text.find("/varnel/"), std::string::npos) << "line " << c.line;
    upnp_free_impl(path);
    db_object_release(stored);
    db_object_release(c.item);
  }
}

// A stored row whose file lies outside the output tree is not offered.
TEST_F(CdsResTest, StoredResultOutsideTheOutputTree) {
  std::string varneldir = media_.file("varnel");
  mkdir(varneldir.c_str(), 0755);
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, varneldir.c_str());
  // This file exists and can be read, so its place is the one reason to refuse it. The second case
  // is the reverse, a path inside the tree with no file, and the third meets both conditions.
  std::string outside = media_.file("elsewhere.mp3");
  zm_test::write_file(outside, "data");
  struct place_case {
    int line;
    std::string path;
    bool offered;
  };
  const place_case cases[] = {
      {__LINE__, outside, false},
      {__LINE__, varneldir + "/MP3,MP3/12/missing.mp3", false},
      {__LINE__, varneldir + "/MP3,MP3/12/000000012-x.mp3", true},
  };
  upnp_file_create_path((varneldir + "/MP3,MP3/12").c_str());
  zm_test::write_file(varneldir + "/MP3,MP3/12/000000012-x.mp3", "data");
  HTTP_request request = zm_test::make_request(MP3_LPCM);
  for (const place_case &c : cases) {
    db_object *stored = zm_test::make_object({{DB_PROP_RES, c.path.c_str()}, {DB_PROP_MIME_TYPE, "audio/mpeg"}});
    // Both buffers start with text, so a refused result passes only if the function empties them.
    // Left as they were, they would end up in a client's answer.
    char attributes[UPNP_CDS_RES_TEXT_SIZE] = "junk", url[UPNP_CDS_RES_TEXT_SIZE] = "junk";
    build_background_transcoded_res(&request, stored, "*", attributes, url);
    EXPECT_EQ(*url != '\0', c.offered) << "line " << c.line << ": " << url;
    EXPECT_EQ(*attributes != '\0', c.offered) << "line " << c.line;
    db_object_release(stored);
  }
}

// Album art through the scaler: the thumbnail class for DLNA clients, the
// client's own class where it names one, the stored art for the others.
TEST_F(CdsResTest, ScaledAlbumArt) {
  // The art belongs to another stored object. The item below refers to it by the bare number "77",
  // which the output turns into the "O77" of the URL.
  db_object *art = zm_test::make_object({{DB_PROP_ID, "77"},
                                         {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                         {DB_PROP_DC_TITLE, "Art"},
                                         {DB_PROP_RES, "/m/art.mp3"}});
  ASSERT_EQ(views_add_or_update_object(art, nullptr), 0);
  db_object_release(art);
  db_object *item = track("78", "With Art", "mp3", "audio/mpeg", "44100", "2");
  item = db_object_add_prop(item, DB_PROP_UPNP_ALBUM_ART_URI, upnp_strdup_impl("77"), 0);
  struct art_case {
    int line;
    int client;
    std::string expected;
  };
  // The scaler URL names the box to fit the art into: 160 by 160 for the thumbnail class, 640 by
  // 480 for the client that asks for JPEG_SM. The profileID written is JPEG_TN in both. The plain
  // client gets neither a profile nor a scaler, just the "/albumart/" address.
  const art_case cases[] = {
      {__LINE__, MP3_LPCM,
       "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" >http://127.0.0.1:9000/cgi-bin/W160/H160/S0/L0/"
       "Xjpeg-scale.desc/O77.jpg</upnp:albumArtURI>"},
      {__LINE__, AASCALE,
       "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" >http://127.0.0.1:9000/cgi-bin/W640/H480/S0/L0/"
       "Xjpeg-scale.desc/O77.jpg</upnp:albumArtURI>"},
      {__LINE__, PLAIN_CLIENT, "<upnp:albumArtURI>http://127.0.0.1:9000/albumart/O77.jpg</upnp:albumArtURI>"},
  };
  for (const art_case &c : cases) {
    // The filter names the one property under test, which also shows that album art is written
    // when a client asks for it by name.
    std::string text = didl(item, c.client, "upnp:albumArtURI");
    EXPECT_NE(text.find(c.expected), std::string::npos) << "line " << c.line << "\n" << text;
  }
  db_object_release(item);
}

// The converter paths of the feed pages, by class.
TEST_F(CdsResTest, FeedPageUrls) {
  struct rss_case {
    int line;
    db_object *item;
    std::string url, extension;
  };
  // Audio goes to the MP3 converter and the photo to a copy within 1024 by 768. The path has no
  // host and stops at the converter's name; the extension is returned apart from it. A class
  // without a converter gives two empty strings.
  rss_case cases[] = {
      {__LINE__, track("51", "S", "flac", "audio/x-flac", "44100", "2"), "cgi-bin/Xaudio-mp3.desc", "mp3"},
      {__LINE__, photo("52", "1600x1200", "JPEG_LRG"), "cgi-bin/W1024/H768/Xjpeg-scale.desc", "jpg"},
      {__LINE__, zm_test::make_object({{DB_PROP_ID, "53"}, {DB_PROP_UPNP_CLASS, "object.item.textItem"}}), "", ""},
  };
  for (rss_case &c : cases) {
    // Filled beforehand so that the text item proves the function writes both buffers even when it
    // has nothing to offer.
    char url[256] = "junk", extension[16] = "junk";
    build_rss_URL(c.item, url, sizeof url, extension, sizeof extension);
    EXPECT_EQ(std::string(url), c.url) << "line " << c.line;
    EXPECT_EQ(std::string(extension), c.extension) << "line " << c.line;
    db_object_release(c.item);
  }
}

}  // namespace
