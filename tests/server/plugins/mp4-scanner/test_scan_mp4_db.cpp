// The MP4 catalogue entry: the media object built from a parsed record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "mp4_test_support.h"
#include "scan_mp4.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

namespace {

using mp4_test::text;

// Feeds hand-filled parser records to the object builder and compares the resulting properties as
// text. A table pairs each record with just the properties it is about; a loop turns the record
// into a media info with its own copies of the tag texts, builds the object and checks it. The
// loop also checks which texts changed owner, because the info and the object are released
// separately afterwards. The second test takes the route through the parser instead, with a path
// that cannot be read.
class Mp4Object : public zm_test::MemCheckedTest {};

// A record as the parser leaves it; texts on the accounting allocator.
struct Record {
  // Only the path and the file size start out filled. The other fields mean "not found", so a row
  // sets no more than the case it tests.
  const char *path = "/share/music/a.m4a";
  const char *title = nullptr;
  const char *artist = nullptr;
  const char *album = nullptr;
  const char *genre = nullptr;
  const char *date = nullptr;
  int32_t compilation = 0;
  int32_t has_video = 0;
  int32_t is_protected = 0;
  // This pointer and the MIME type go into the info uncopied, as literals, unlike the five tag
  // texts above.
  const char *dlna_profile = nullptr;
  const char *mime_type = nullptr;
  uint32_t art_offset = 0;
  uint32_t art_length = 0;
  int64_t file_size = 1000;
  int32_t width = 0;
  int32_t height = 0;
};

// Null stays null, so a missing tag remains missing. An empty string still gets a copy of its own,
// which keeps the empty-genre row distinct from the row without a genre.
char *copy(const char *value) { return value ? upnp_strdup_impl(value) : nullptr; }

struct ObjectCase {
  int line;
  const char *what;
  Record record;
  // Properties left out of this list are not checked for the row.
  std::vector<std::pair<int, const char *>> expected;  // "<null>": absent
};

Record record_for(const char *path) {
  Record r;
  r.path = path;
  return r;
}

TEST_F(Mp4Object, BuildsTheItemFromTheRecord) {
  Record tagged;
  tagged.title = "Song";
  tagged.artist = "Band";
  tagged.album = "Disc";
  tagged.genre = "Jazz";
  tagged.date = "2021-05-06";
  tagged.dlna_profile = "AAC_ISO";
  tagged.mime_type = "audio/mp4";
  // The copy keeps the artist "Band", so the row can show that the flag replaces the artist but
  // leaves the creator alone.
  Record compilation = tagged;
  compilation.compilation = 1;
  Record compilation_untagged = record_for("/share/music/b.mp4");
  compilation_untagged.compilation = 1;
  Record m4a_video = record_for("/share/music/c.m4a");
  m4a_video.has_video = 1;
  m4a_video.width = 320;
  m4a_video.height = 240;
  Record mov_audio = record_for("/share/video/d.mov");
  Record mp4_audio = record_for("/share/music/e.mp4");
  Record mp4_video = record_for("/share/video/f.mp4");
  mp4_video.has_video = 1;
  // The last extension is still m4a. Protection is set by hand on the next line, not derived from
  // the name.
  Record protected_audio = record_for("/share/music/g.m4p.m4a");
  protected_audio.is_protected = 1;
  Record art = record_for("/share/music/h.m4a");
  art.art_offset = 4000;
  art.art_length = 3000;
  // Keeps the offset 4000 but clears the length; both art properties must then be absent, not just
  // the length.
  Record half_art = art;
  half_art.art_length = 0;
  Record short_date = record_for("/share/music/i.m4a");
  short_date.date = "2021";
  Record empty_genre = record_for("/share/music/j.m4a");
  empty_genre.genre = "";
  Record big = record_for("/share/video/k.3gp");
  // Larger than 2^32 = 4294967296. Cut to 32 bits it would come out as 705032704, so the row shows
  // that the size stays 64 bits wide up to the property text.
  big.file_size = 5000000000ll;
  Record no_extension = record_for("/share/music/noext");

  // Has to be the word that text() gives for a null pointer, because the loop below passes null
  // for an absent property.
  const char *const N = "<null>";
  const ObjectCase cases[] = {
      {__LINE__, "a tagged track", tagged,
       {{DB_PROP_UPNP_ALBUM, "Disc"}, {DB_PROP_UPNP_GENRE, "Jazz"}, {DB_PROP_DC_DATE, "2021-05-06"},
        {DB_PROP_UPNP_ARTIST, "Band"}, {DB_PROP_DC_CREATOR, "Band"}, {DB_PROP_QH_COMPILATION, N},
        {DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_DLNA_PN, "AAC_ISO"},
        {DB_PROP_MIME_TYPE, "audio/mp4"}, {DB_PROP_SIZE, "1000"}, {DB_PROP_RES, "/share/music/a.m4a"},
        {DB_PROP_PROTOCOL, "d"}, {DB_PROP_PROTECTION, N}, {DB_PROP_RESOLUTION, N}}},
      {__LINE__, "a compilation: the artist is Various, the creator stays", compilation,
       {{DB_PROP_UPNP_ARTIST, "Various"}, {DB_PROP_DC_CREATOR, "Band"}, {DB_PROP_QH_COMPILATION, "1"}}},
      {__LINE__, "a compilation without artist has no creator", compilation_untagged,
       {{DB_PROP_UPNP_ARTIST, "Various"}, {DB_PROP_DC_CREATOR, N}, {DB_PROP_QH_COMPILATION, "1"}}},
      {__LINE__, "no genre is Unknown", record_for("/share/music/x.m4a"), {{DB_PROP_UPNP_GENRE, "Unknown"}}},
      {__LINE__, "an empty genre is Unknown", empty_genre, {{DB_PROP_UPNP_GENRE, "Unknown"}}},
      {__LINE__, ".m4a with a video track is a music track", m4a_video,
       {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_RESOLUTION, "320x240"},
        {DB_PROP_MIME_TYPE, N}}},
      {__LINE__, ".mov without video is a movie", mov_audio,
       {{DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"}, {DB_PROP_MIME_TYPE, N}}},
      {__LINE__, "audio-only .mp4 without profile: the video type turned audio", mp4_audio,
       {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_MIME_TYPE, "audio/mp4"},
        {DB_PROP_DLNA_PN, N}}},
      {__LINE__, "video .mp4 without profile has no MIME type", mp4_video,
       {{DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"}, {DB_PROP_MIME_TYPE, N}}},
      {__LINE__, "protected content", protected_audio, {{DB_PROP_PROTECTION, "iTunes"}}},
      {__LINE__, "embedded art", art, {{DB_PROP_QH_ALBUM_ART_OFFSET, "4000"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "3000"}}},
      {__LINE__, "art without length is none", half_art,
       {{DB_PROP_QH_ALBUM_ART_OFFSET, N}, {DB_PROP_QH_ALBUM_ART_LENGTH, N}}},
      {__LINE__, "a year alone is no date", short_date, {{DB_PROP_DC_DATE, N}}},
      {__LINE__, "sizes past 4 GiB", big, {{DB_PROP_SIZE, "5000000000"}}},
      {__LINE__, "a path without extension follows the tracks", no_extension,
       {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_MIME_TYPE, N}}},
  };
  for (const ObjectCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    const Record &r = c.record;
    mp4_media_info info;
    // Fields that the record does not carry must reach the builder as null or zero, not as stack
    // garbage.
    memset(&info, 0, sizeof info);
    info.path = r.path;
    // Fresh copies are needed in every round, since the object takes texts over and the literals
    // of the table cannot be handed away.
    info.title = copy(r.title);
    info.artist = copy(r.artist);
    info.album = copy(r.album);
    info.genre = copy(r.genre);
    info.date = copy(r.date);
    info.compilation = r.compilation;
    info.has_video = r.has_video;
    info.is_protected = r.is_protected;
    info.dlna_profile = r.dlna_profile;
    info.mime_type = r.mime_type;
    info.art_offset = r.art_offset;
    info.art_length = r.art_length;
    info.file_size = r.file_size;
    info.width = r.width;
    info.height = r.height;
    db_object *object = mp4_metadata_DbObjects(nullptr, &info, r.path);
    // Existence is asked first, so that an absent property becomes null and can be compared with
    // N.
    for (const auto &e : c.expected)
      EXPECT_EQ(text(db_object_prop_exists(object, e.first) ? db_object_get_prop(object, e.first) : nullptr),
                e.second)
          << db_property_to_upnp_string(e.first);
    // The texts went over to the object.
    EXPECT_EQ(info.artist, nullptr);
    EXPECT_EQ(info.album, nullptr);
    EXPECT_EQ(info.genre, nullptr);
    // The info goes first and gives up only what it still holds. Had the artist, album or genre
    // pointer stayed set, the same text would belong to both the info and the object and be
    // released twice.
    mp4_media_info_release(&info);
    db_object_release(object);
  }
}

TEST_F(Mp4Object, CreatesTheItemOfAnUnreadableFile) {
  // A file that cannot be read still becomes an item titled after its name.
  mp4_test::Info parsed;
  // The title is the name without directory and last extension, so the space survives: "Holiday
  // Clip" and "3gp".
  const char path[] = "/share/nowhere/Holiday Clip.3gp";
  mp4_get_metadata(path, &parsed.info);
  db_object *object = mp4_create_object(path, &parsed.info);
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_DC_TITLE), "Holiday Clip");
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_QH_EXTENSION), "3gp");
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_UPNP_GENRE), "Unknown");
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_SIZE), "0");
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_RES), path);
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_PROTOCOL), "d");
  db_object_release(object);
  // With a null first argument and a zero the call must come back with 2 instead of failing.
  EXPECT_EQ(db_add_mp4(nullptr, 0, 'A'), 2);
}

}  // namespace
