/*
 * Checks the property list of db_object: adding, replacing, removing and marking nodes, typed and
 * fallback reads, table lookups, and the text form that can be saved and parsed back. Most tests
 * run a local table of cases whose first field is __LINE__, so a failure names the row that caused
 * it. The list grows at its head, so expected id lists read newest first, and parsing a text form
 * reverses them. Values go in either as static literals or as allocated strings that the list
 * takes over, and the fixture counts memory around each test, so objects must be released before a
 * test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "db_object.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

// Makes a value that can be handed over with is_static 0. The object then owns it and frees it, so
// it must come from the upnp allocator and must not be freed by the test.
char *owned(const char *text) { return upnp_strdup_impl(text); }

// The ids of the object from head to tail.
std::vector<int> ids_of(const db_object *object) {
  // Marked nodes are listed too, since only the links are followed. This lets a test tell a
  // property that is marked from one that has no node at all.
  std::vector<int> ids;
  for (const db_object *node = object; node; node = node->next) ids.push_back(node->id);
  return ids;
}

std::string text_form(const db_object *object) {
  // The serializer returns a new string that the caller frees. The result is built from data and
  // length, not up to a terminator, so comparisons cover exactly the bytes written.
  upnp_string *text = db_object_serialize(object);
  if (!text) return "<null>";
  std::string result(text->data, text->length);
  upnp_string_free(text);
  return result;
}

// Building a std::string from a null pointer is undefined, so null becomes a visible text.
// Expected and actual values both pass through here, which makes null equal only to null in the
// case tables.
std::string value_or_null(const char *value) { return value ? value : "<null>"; }

// Fetched at run time because the text comes from the settings store; the tests compare with
// whatever it yields and do not fix the wording.
std::string missing_value_text() { return zm_test::take(upnp_ini_file_translate("missingvalue")); }

// Fixture on top of the memory-checking base. Anything that stays allocated across tests has to be
// created in the suite setup, or the first test to trigger it is charged for it.
class DbObjectTest : public zm_test::MemCheckedTest {
 protected:
  static void SetUpTestSuite() {
    upnp_mem_init();
    // The translation store loads its texts on first use and keeps them;
    // that happens here, outside the memory checks of the tests.
    db_object *audio = db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
    // The object has a track class but no album, so this read takes the class fallback and with it
    // the translated text. The object itself is released right after; only the store's own texts
    // remain.
    EXPECT_NE(db_object_get_prop(audio, DB_PROP_UPNP_ALBUM), nullptr);
    db_object_release(audio);
    upnp_free_impl(upnp_ini_file_translate("missingvalue"));
  }
};

// Pins the layout of the text form: a ">>>>" line, then per property two hex digits of id, three
// hex digits of value length, the value and a newline. Artist has id 22, which is 16 in hex, and 6
// bytes, giving "16006Artist".
TEST_F(DbObjectTest, AddingPrependsAndTheTextFormKeepsListOrder) {
  db_object *object = nullptr;
  object = db_object_add_prop(object, DB_PROP_DC_TITLE, owned("Title"), 0);
  object = db_object_add_prop(object, DB_PROP_DC_CREATOR, owned("Creator"), 0);
  object = db_object_add_prop(object, DB_PROP_UPNP_ARTIST, "Artist", 1);
  EXPECT_EQ(ids_of(object), (std::vector<int>{22, 21, 20}));
  std::string text = text_form(object);
  EXPECT_EQ(text, ">>>>\n16006Artist\n15007Creator\n14005Title\n");

  // The parser adds the properties in the order it reads them, and adding prepends, so the order
  // 22, 21, 20 comes back as 20, 21, 22. A second round trip would restore the first order.
  db_object *parsed = upnp_database_object_create_from_data(text.data(), text.size());
  EXPECT_EQ(ids_of(parsed), (std::vector<int>{20, 21, 22}));
  EXPECT_STREQ(db_object_get_prop(parsed, DB_PROP_UPNP_ARTIST), "Artist");
  db_object_release(parsed);
  db_object_release(object);
}

// One value offered to db_object_add_prop and what the node should hold afterwards. With is_static
// 1 the value is passed as the literal itself, otherwise as an allocated copy.
struct add_case {
  int line;
  int id;
  const char *value;
  int is_static;
  const char *stored;  // null: not added
};

// What the add path keeps of a value. Static values are literals here: a
// clamp that wrote into one would crash.
TEST_F(DbObjectTest, AddRulesForEmptyValuesDatesAndRatings) {
  // Empty values are refused, and so is the date "2004", while a full year-month-day date is kept
  // with or without a time. Ratings are clamped to 0 to 5, so "17" is stored as "5" and "-2" as
  // "0". The playcount row shows that the clamp belongs to the rating and not to numbers in
  // general.
  const add_case cases[] = {
      {__LINE__, DB_PROP_DC_TITLE, "", 0, nullptr},
      {__LINE__, DB_PROP_DC_TITLE, "", 1, nullptr},
      {__LINE__, DB_PROP_DC_DATE, "2004", 0, nullptr},
      {__LINE__, DB_PROP_DC_DATE, "2004-05-06", 0, "2004-05-06"},
      {__LINE__, DB_PROP_DC_DATE, "2004-05-06T07:08:09", 1, "2004-05-06T07:08:09"},
      {__LINE__, DB_PROP_QH_RATING, "9", 0, "5"},
      {__LINE__, DB_PROP_QH_RATING, "-2", 0, "0"},
      {__LINE__, DB_PROP_QH_RATING, "17", 1, "5"},
      {__LINE__, DB_PROP_QH_RATING, "-1", 1, "0"},
      {__LINE__, DB_PROP_QH_RATING, "3", 0, "3"},
      {__LINE__, DB_PROP_QH_PLAYCOUNT, "9", 0, "9"},
  };
  for (const add_case &c : cases) {
    // Allocated values are not freed here even in the rows that expect nothing to be stored:
    // adding takes over the value also when it refuses it, and the memory check would show a leak
    // otherwise.
    const char *value = c.is_static ? c.value : owned(c.value);
    db_object *object = db_object_add_prop(nullptr, c.id, value, c.is_static);
    EXPECT_EQ(value_or_null(object ? object->value : nullptr), value_or_null(c.stored)) << "line " << c.line;
    db_object_release(object);
  }
  // A null value adds nothing, and with no list to start from the result is still the null list.
  EXPECT_EQ(db_object_add_prop(nullptr, DB_PROP_DC_TITLE, nullptr, 0), nullptr);
}

// Follows one list through set and remove. With two titles in it, set changes only the one nearest
// the head and leaves the older node behind it untouched.
TEST_F(DbObjectTest, SetReplacesTheFirstNodeOrPrepends) {
  db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "old", 1);
  object = db_object_add_prop(object, DB_PROP_DC_TITLE, owned("newer"), 0);
  object = db_object_set_prop(object, DB_PROP_DC_TITLE, owned("replaced"), 0);
  EXPECT_EQ(ids_of(object), (std::vector<int>{20, 20}));
  EXPECT_STREQ(object->value, "replaced");
  EXPECT_STREQ(object->next->value, "old");

  // Replacing keeps what adding refuses.
  object = db_object_set_prop(object, DB_PROP_DC_TITLE, "", 1);
  // An empty title is stored here although adding one is refused, so a property can exist with an
  // empty value once it has been replaced.
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_DC_TITLE), "");
  // No rating exists yet, so this call prepends a node; the next one replaces its value. The clamp
  // applies on replacement as well, so -7 becomes "0".
  object = db_object_set_prop(object, DB_PROP_QH_RATING, owned("8"), 0);
  object = db_object_set_numprop(object, DB_PROP_QH_RATING, -7);
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_QH_RATING), "0");
  // The smallest 32-bit value checks that the number's text has room for a sign and ten digits. It
  // is written as a subtraction because 2147483648 does not fit an int.
  object = db_object_set_numprop(object, DB_PROP_QH_PLAYCOUNT, -2147483647 - 1);
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_QH_PLAYCOUNT), "-2147483648");
  EXPECT_EQ(ids_of(object), (std::vector<int>{31, 32, 20, 20}));

  // Only the first title goes, the one replaced with the empty text, so the older "old" becomes
  // visible again. Removing the date, which is absent, leaves the list unchanged.
  object = db_object_remove_prop(object, DB_PROP_DC_TITLE);
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_DC_TITLE), "old");
  object = db_object_remove_prop(object, DB_PROP_DC_DATE);
  EXPECT_EQ(ids_of(object), (std::vector<int>{31, 32, 20}));
  db_object_release(object);
}

// Marking differs from removing: the node stays in the list and hides the property from reads,
// existence checks and the text form.
TEST_F(DbObjectTest, AMarkedPropertyIsAbsentAlsoInCopiesAndTheTextForm) {
  db_object *object = db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
  object = db_object_add_prop(object, DB_PROP_DC_TITLE, owned("Song"), 0);
  object = db_object_add_prop(object, DB_PROP_UPNP_ALBUM, owned("Album"), 0);
  object = db_object_remove_prop_marked(object, DB_PROP_DC_TITLE);
  // The artist was never set, so marking has to add a node for it. Without that node the read
  // below would get the fallback text of the track class.
  object = db_object_remove_prop_marked(object, DB_PROP_UPNP_ARTIST);
  // A marked property yields none, not its class fallback.
  EXPECT_EQ(db_object_get_prop(object, DB_PROP_UPNP_ARTIST), nullptr);
  EXPECT_EQ(db_object_get_prop(object, DB_PROP_DC_TITLE), nullptr);
  EXPECT_EQ(db_object_prop_exists(object, DB_PROP_DC_TITLE), 0);
  // Only album and class are written. The class text is 32 bytes long, hence the length field 020.
  EXPECT_EQ(text_form(object), ">>>>\n1A005Album\n03020object.item.audioItem.musicTrack\n");

  db_object *copy = db_object_copy(object);
  // The list was 22, 26, 20, 3 and the copy comes out reversed. Both marked nodes, 20 and 22, are
  // copied with their marks, so the properties stay hidden in the copy as well.
  EXPECT_EQ(ids_of(copy), (std::vector<int>{3, 20, 26, 22}));
  EXPECT_EQ(db_object_get_prop(copy, DB_PROP_DC_TITLE), nullptr);
  EXPECT_EQ(db_object_prop_exists(copy, DB_PROP_UPNP_ARTIST), 0);
  EXPECT_EQ(db_object_prop_exists(copy, DB_PROP_UPNP_ALBUM), 1);
  db_object_release(copy);
  db_object_release(object);
}

// One read of a property that the object does not have, together with the class that decides the
// fallback.
struct getter_case {
  int line;
  const char *class_text;  // null: no class
  int id;
  const char *expected;  // "~" stands for the translated "missingvalue"
};

// A fallback depends on both class and property: a missing date gives "1900-01-01" for a photo but
// null for a track. The later rows switch between classes and return to earlier ones, so a result
// that lingered from a previous lookup would show up.
TEST_F(DbObjectTest, AbsentPropertiesFallBackByClass) {
  const getter_case cases[] = {
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_UPNP_ALBUM, "~"},
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_UPNP_ARTIST, "~"},
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_DURATION, "0"},
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_DC_DATE, nullptr},
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_DC_TITLE, nullptr},
      {__LINE__, "object.item.imageItem.photo", DB_PROP_DC_DATE, "1900-01-01"},
      {__LINE__, "object.item.imageItem.photo", DB_PROP_RESOLUTION, "0x0"},
      {__LINE__, "object.item.imageItem.photo", DB_PROP_UPNP_GENRE, nullptr},
      {__LINE__, "object.item.videoItem.movie", DB_PROP_DC_TITLE, nullptr},
      {__LINE__, "object.item.videoItem.movie", DB_PROP_DC_CREATOR, nullptr},
      {__LINE__, "object.item.videoItem.movie", DB_PROP_UPNP_GENRE, "~"},
      {__LINE__, "object.item.videoItem.movie", DB_PROP_SIZE, "0"},
      {__LINE__, "object.item.videoItem.movie", DB_PROP_UPNP_ARTIST, nullptr},
      {__LINE__, "object.album.musicAlbum", DB_PROP_UPNP_GENRE, "~"},
      {__LINE__, "object.album.musicAlbum", DB_PROP_UPNP_ALBUM, nullptr},
      {__LINE__, "object.container.storageFolder", DB_PROP_SIZE, nullptr},
      {__LINE__, nullptr, DB_PROP_UPNP_ALBUM, nullptr},
      // A property no class falls back for, then classes that do again.
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, nullptr},
      {__LINE__, "object.item.imageItem.photo", DB_PROP_QH_RATING, nullptr},
      {__LINE__, "object.item.audioItem.musicTrack", DB_PROP_SIZE, "0"},
      {__LINE__, "object.item.imageItem.photo", DB_PROP_DC_DATE, "1900-01-01"},
  };
  const std::string missing = missing_value_text();
  for (const getter_case &c : cases) {
    // The playcount node keeps the object from being null in the row without a class, so that row
    // tests a missing class and not a missing object.
    db_object *object = db_object_add_prop(nullptr, DB_PROP_QH_PLAYCOUNT, "1", 1);
    if (c.class_text) object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, c.class_text, 1);
    std::string expected = value_or_null(c.expected);
    if (expected == "~") expected = missing;
    EXPECT_EQ(value_or_null(db_object_get_prop(object, c.id)), expected) << "line " << c.line;
    // A fallback is only an answer of the getter. The existence check still says no, even where
    // the getter returned a text.
    EXPECT_EQ(db_object_prop_exists(object, c.id), 0) << "line " << c.line;
    db_object_release(object);
  }
}

TEST_F(DbObjectTest, WithoutClassFallbacksAnAbsentPropertyStaysAbsent) {
  db_object *object = db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
  object = db_object_add_prop(object, DB_PROP_QH_RATING, "4", 1);
  // The switch is not tied to an object, so it must be turned on again before the test ends or
  // later fallback tests in the same process fail. The checks in between are EXPECT, which do not
  // leave the test early.
  db_object_use_class_fallbacks(0);
  EXPECT_EQ(db_object_get_prop(object, DB_PROP_UPNP_ALBUM), nullptr);
  // Derived properties are not class fallbacks: the high-rated value still comes from the rating
  // while the switch is off.
  EXPECT_STREQ(db_object_get_prop(object, DB_PROP_QH_HIGHRATED), "4");
  db_object_use_class_fallbacks(1);
  EXPECT_NE(db_object_get_prop(object, DB_PROP_UPNP_ALBUM), nullptr);
  db_object_release(object);
}

// Input for a property that is computed from another one on reading; no node with the derived id
// is ever added.
struct derived_case {
  int line;
  int id;
  long added_days_ago;  // -1: no qh:addedTime
  const char *rating;   // null: no qh:rating
  bool present;
};

// The 60-day limit is inclusive, so 60 whole days still count and 61 do not. A rating counts as
// high from 4 on.
TEST_F(DbObjectTest, DerivedPropertiesFollowAddedTimeAndRating) {
  const derived_case cases[] = {
      {__LINE__, DB_PROP_QH_ADDED_LAST60, 60, nullptr, true},
      {__LINE__, DB_PROP_QH_ADDED_LAST60, 61, nullptr, false},
      {__LINE__, DB_PROP_QH_ADDED_LAST60, 0, nullptr, true},
      {__LINE__, DB_PROP_QH_ADDED_LAST60, -1, nullptr, false},
      {__LINE__, DB_PROP_QH_HIGHRATED, -1, "4", true},
      {__LINE__, DB_PROP_QH_HIGHRATED, -1, "5", true},
      {__LINE__, DB_PROP_QH_HIGHRATED, -1, "3", false},
      {__LINE__, DB_PROP_QH_HIGHRATED, -1, nullptr, false},
  };
  for (const derived_case &c : cases) {
    db_object *object = nullptr;
    std::string added;
    if (c.added_days_ago >= 0) {
      // Half a day more keeps the whole-day count away from its boundary.
      long seconds = static_cast<long>(time(nullptr)) - c.added_days_ago * 86400 - 43200;
      added = std::to_string(seconds);
      object = db_object_add_prop(object, DB_PROP_QH_ADDED_TIME, owned(added.c_str()), 0);
    }
    if (c.rating) object = db_object_add_prop(object, DB_PROP_QH_RATING, c.rating, 1);
    // A derived property that is present returns the text of its source, the rating or the added
    // time itself, and not a flag.
    std::string expected = !c.present ? "<null>" : c.id == DB_PROP_QH_HIGHRATED ? c.rating : added;
    EXPECT_EQ(value_or_null(db_object_get_prop(object, c.id)), expected) << "line " << c.line;
    db_object_release(object);
  }
}

// One stored text and the number expected from it; the test passes -99 as the default so that it
// cannot be mistaken for a parsed value.
struct number_case {
  int line;
  const char *value;  // null: absent
  int32_t expected;
};

// An absent or empty value gives the caller's default, but a text without leading digits gives 0.
// Trailing text is ignored, so "7 of 12" is 7, and a number too large for 32 bits is held at
// 2147483647.
TEST_F(DbObjectTest, NumericGetterReadsLeadingDigits) {
  const number_case cases[] = {
      {__LINE__, "42", 42},   {__LINE__, "7 of 12", 7},          {__LINE__, "-3", -3},
      {__LINE__, "abc", 0},   {__LINE__, nullptr, -99},          {__LINE__, "", -99},
      {__LINE__, "99999999999", 2147483647},
  };
  for (const number_case &c : cases) {
    // The row without a value uses a null object, so the getter is also shown to accept an empty
    // list.
    db_object *object = c.value ? db_object_set_prop(nullptr, DB_PROP_QH_PLAYCOUNT, c.value, 1) : nullptr;
    EXPECT_EQ(db_object_get_numprop(object, DB_PROP_QH_PLAYCOUNT, -99), c.expected) << "line " << c.line;
    db_object_release(object);
  }
}

// Each class text is put through all five tests. The online video class counts as both video and
// online, so these answers do not exclude one another.
TEST_F(DbObjectTest, ClassTests) {
  struct class_case {
    int line;
    const char *class_text;
    bool marked;
    int container, music, picture, video, online;
  } cases[] = {
      {__LINE__, "object.container.storageFolder", false, 1, 0, 0, 0, 0},
      {__LINE__, "object.item.audioItem.musicTrack", false, 0, 1, 0, 0, 0},
      {__LINE__, "object.item.imageItem.photo", false, 0, 0, 1, 0, 0},
      {__LINE__, "object.item.videoItem.online", false, 0, 0, 0, 1, 1},
      {__LINE__, "object.item.audioItem.musicTrack", true, 0, 0, 0, 0, 0},
      {__LINE__, nullptr, false, 0, 0, 0, 0, 0},
  };
  for (const class_case &c : cases) {
    db_object *object = c.class_text ? db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, c.class_text, 1) : nullptr;
    // With its class marked the object belongs to no kind, the same outcome as for the null object
    // in the last row.
    if (c.marked) object = db_object_remove_prop_marked(object, DB_PROP_UPNP_CLASS);
    EXPECT_EQ(db_object_is_container(object), c.container) << "line " << c.line;
    EXPECT_EQ(is_music_item(object), c.music) << "line " << c.line;
    EXPECT_EQ(is_picture_item(object), c.picture) << "line " << c.line;
    EXPECT_EQ(is_video_item(object), c.video) << "line " << c.line;
    EXPECT_EQ(is_online_item(object), c.online) << "line " << c.line;
    db_object_release(object);
  }
}

// A name or comma-separated list of names, the id it resolves to, and the id returned if the
// property may be updated. An id of 0 means no match.
struct name_case {
  int line;
  const char *name;
  int property;
  int updateable;
};

// A list resolves to a single id and is never updateable, even when it starts with dc:title, which
// is updateable alone. The list starting with upnp:albumArtist gives 26, the id of
// DB_PROP_UPNP_ALBUM, so code that passes lists cannot rely on the whole first name being matched.
TEST_F(DbObjectTest, NameLookupsTakeTheFirstRow) {
  const name_case cases[] = {
      {__LINE__, "upnp:albumArtURI", 36, 0},
      {__LINE__, "dc:title", 20, 20},
      {__LINE__, "dc:title,dc:date", 20, 0},
      {__LINE__, "upnp:albumArtist,dc:title", 26, 0},
      {__LINE__, "res@size", 60, 0},
      {__LINE__, "qh:rating", 32, 32},
      {__LINE__, "qh:addedTime", 49, 0},
      {__LINE__, "no:such", 0, 0},
      {__LINE__, nullptr, 0, 0},
  };
  for (const name_case &c : cases) {
    EXPECT_EQ(db_upnp_string_to_property(c.name), c.property) << "line " << c.line;
    EXPECT_EQ(db_object_get_updateable_prop(c.name), c.updateable) << "line " << c.line;
  }
}

// The table attributes expected for one id; a null name also stands for an id without a row.
struct row_case {
  int line;
  int id;
  const char *name;  // null: no row
  int16_t type;
  const char *default_value;
  char separator;
};

// An id without a row yields a null name and default, type DB_TYPE_STRING and separator 0. The ids
// 0, 9, 255 and -1 check this at the edges and in a gap, so callers may look up an unknown id but
// must not take the string type as proof that it exists.
TEST_F(DbObjectTest, ByIdLookups) {
  const row_case cases[] = {
      {__LINE__, DB_PROP_ID, "id", DB_TYPE_UINT, nullptr, 0},
      {__LINE__, DB_PROP_RESTRICTED, "restricted", DB_TYPE_BOOL, "1", 0},
      {__LINE__, DB_PROP_QH_SORT, "qh:sort", DB_TYPE_STRING, "+dc:title", 0},
      {__LINE__, DB_PROP_UPNP_GENRE, "upnp:genre", DB_TYPE_STRING, nullptr, ','},
      {__LINE__, DB_PROP_DC_DATE, "dc:date", DB_TYPE_DATE, nullptr, 0},
      {__LINE__, DB_PROP_DURATION, "duration", DB_TYPE_TIME, nullptr, 0},
      {__LINE__, DB_PROP_SIZE, "size", DB_TYPE_SIZE, nullptr, 0},
      {__LINE__, DB_PROP_PROTOCOL, "protocol", DB_TYPE_CHAR, "d", 0},
      {__LINE__, DB_PROP_QH_ITEM_DATA, "qh:itemData", DB_TYPE_DATA, nullptr, 0},
      {__LINE__, DB_PROP_NR_AUDIO_CHANNELS, "nrAudioChannels", DB_TYPE_SMALLINT, "2", 0},
      {__LINE__, DB_PROP_UPNP_ALBUM_ART_URI_USER, "upnp:albumArtURI", DB_TYPE_STRING, nullptr, 0},
      {__LINE__, DB_PROP_UPNP_RADIO_BAND, "upnp:radioBand", DB_TYPE_STRING, nullptr, 0},
      {__LINE__, DB_PROP_EXTERNALLY_INSERTED, nullptr, DB_TYPE_STRING, nullptr, 0},
      {__LINE__, 0, nullptr, DB_TYPE_STRING, nullptr, 0},
      {__LINE__, 9, nullptr, DB_TYPE_STRING, nullptr, 0},
      {__LINE__, 255, nullptr, DB_TYPE_STRING, nullptr, 0},
      {__LINE__, -1, nullptr, DB_TYPE_STRING, nullptr, 0},
  };
  for (const row_case &c : cases) {
    EXPECT_EQ(value_or_null(db_property_to_upnp_string(c.id)), value_or_null(c.name)) << "line " << c.line;
    EXPECT_EQ(db_property_type(c.id), c.type) << "line " << c.line;
    EXPECT_EQ(value_or_null(db_property_default_value(c.id)), value_or_null(c.default_value)) << "line " << c.line;
    EXPECT_EQ(db_object_property_get_enum_separator(c.id), c.separator) << "line " << c.line;
  }
}

// The flags checked against the lists that the ContentDirectory and the
// online-service code were written for.
TEST_F(DbObjectTest, TableFlagsGiveTheSortableUpdateableAndEncryptableSets) {
  // Compared as one string, so the order of the names matters here, unlike in the updateable set
  // below.
  EXPECT_EQ(zm_test::take(db_get_sortable_properties()),
            "dc:title,dc:creator,upnp:artist,upnp:actor,upnp:author,upnp:genre,upnp:album,upnp:albumArtist,"
            "dc:description,upnp:originalTrackNumber,qh:playcount,qh:rating,dc:date,qh:modificationTime,"
            "qh:addedTime,qh:lastPlayedTime,qh:lastUpdated,duration,qh:extension,qh:onlineServiceAccessCount,"
            "qh:onlineServiceTitle,qh:onlineServiceName");

  const std::set<std::string> updateable = {
      "dc:title", "dc:creator", "upnp:artist", "upnp:actor", "upnp:author", "upnp:genre", "upnp:album",
      "upnp:albumArtist", "dc:description", "upnp:originalTrackNumber", "qh:playcount", "qh:rating", "dc:date",
      "qh:lastPlayedTime", "qh:lastUpdated", "qh:userGeneratedPlaylist", "qh:avKeywords", "qh:orientation",
      "qh:compilation", "qh:aspectRatio", "qh:numberOfDiscs", "qh:numberOfThisDisc", "importUri", "ifoimportUri",
      "qh:current_song_title", "qh:current_song_duration", "qh:current_song_albumArtURI", "qh:current_song_artist",
      "qh:current_song_album", "qh:current_song_playtime", "qh:current_song_beginDate", "qh:replaced_by_ad",
      "qh:web_link", "qh:content_info_file", "qh:content_info_url", "qh:onlineServiceAccessCount"};
  std::set<std::string> found;
  std::set<int> ids;
  size_t rows = 0;
  // The table ends at a row with a null name, which is not counted in rows.
  for (const db_property_info *row = g_prop_upnp_table; row->name; ++row, ++rows) {
    ids.insert(row->id);
    // The lookup goes by name, and the set keeps a name once even if several rows carry it. The id
    // set below is what shows that no row was duplicated.
    if (db_object_get_updateable_prop(row->name)) found.insert(row->name);
    // The three ranges leave out 113 and 120 to 126. A new property with an id inside a range must
    // support encryption, and one outside must not, or this check has to change with it.
    bool encryptable = (row->id >= 90 && row->id <= 112) || (row->id >= 114 && row->id <= 119) ||
                       (row->id >= 127 && row->id <= 138);
    EXPECT_EQ(db_object_property_supports_encryption(row->id), encryptable ? 1 : 0) << row->name;
  }
  EXPECT_EQ(found, updateable);
  EXPECT_EQ(rows, DB_PROPERTY_TABLE_ROWS);
  EXPECT_EQ(ids.size(), DB_PROPERTY_TABLE_ROWS) << "ids are unique";
}

// Types 0 and 10 share the plain container class. The rows for 21, 22 and -1 mark the ends of the
// valid range: 21 still has a class, its neighbour 22 and negative types give null.
TEST_F(DbObjectTest, ObjectTypesToClasses) {
  const struct {
    int line;
    int type;
    const char *class_text;
  } cases[] = {
      {__LINE__, 0, "object.container"},
      {__LINE__, 10, "object.container"},
      {__LINE__, 5, "object.container.album.musicAlbum"},
      {__LINE__, 11, "object.container.storageFolder"},
      {__LINE__, 13, "object.item.imageItem.photo"},
      {__LINE__, 17, "object.item.videoItem.movie"},
      {__LINE__, 19, "object.item.audioItem.audioBroadcast"},
      {__LINE__, 21, "object.item"},
      {__LINE__, 22, nullptr},
      {__LINE__, -1, nullptr},
  };
  for (const auto &c : cases)
    EXPECT_EQ(value_or_null(db_objecttype_to_class(c.type)), value_or_null(c.class_text)) << "line " << c.line;
}

// A value size and the three hex digits that should announce it.
struct length_case {
  int line;
  size_t value_bytes;
  const char *length_field;
};

// 300 bytes must give 12C, as 1 * 256 + 2 * 16 + 12 = 300. 4095 is FFF, the largest size three
// digits can express.
TEST_F(DbObjectTest, TextFormLengthField) {
  const length_case cases[] = {
      {__LINE__, 5, "005"},
      {__LINE__, 300, "12C"},
      {__LINE__, 4095, "FFF"},
  };
  for (const length_case &c : cases) {
    std::string value(c.value_bytes, 'x');
    db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_DESCRIPTION, owned(value.c_str()), 0);
    std::string text = text_form(object);
    // Skips the five bytes of ">>>>\n" and takes the five of the property header: 1C is id 28, the
    // description, and the rest is the length.
    EXPECT_EQ(text.substr(5, 5), std::string("1C") + c.length_field) << "line " << c.line;
    db_object_release(object);
  }
}

// A value longer than the length field can say is cut where a whole
// character ends, and the form stays readable after it.
TEST_F(DbObjectTest, ATooLongValueIsCutAtACharacterBoundary) {
  struct cut_case {
    int line;
    size_t ascii_prefix;  // bytes before a run of three-byte characters
    size_t kept;
  } cases[] = {
      {__LINE__, 0, 4095},  // 1365 whole characters fill the field
      {__LINE__, 1, 4093},  // the character at 4093 would end at 4096
      {__LINE__, 2, 4094},
  };
  // With one ASCII byte in front, 1364 euro signs end at 1 + 1364 * 3 = 4093, and one more would
  // need 4096 bytes. The other properties stand on both sides of the long one in the list, to show
  // that cutting it disturbs neither.
  for (const cut_case &c : cases) {
    std::string value(c.ascii_prefix, 'a');
    while (value.size() < 5000) value += "\xE2\x82\xAC";  // the euro sign
    db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_DESCRIPTION, owned(value.c_str()), 0);
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, "after", 1);
    object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
    object = db_object_add_prop(object, DB_PROP_DC_CREATOR, "before", 1);
    std::string text = text_form(object);
    db_object *parsed = upnp_database_object_create_from_data(text.data(), text.size());
    // The description was added first and is written last, so it heads the parsed list. If the
    // length field did not match the bytes written, its text would not come back as the exact
    // prefix checked below.
    EXPECT_EQ(ids_of(parsed), (std::vector<int>{28, 20, 3, 21})) << "line " << c.line;
    EXPECT_STREQ(db_object_get_prop(parsed, DB_PROP_DC_TITLE), "after") << "line " << c.line;
    EXPECT_EQ(value_or_null(db_object_get_prop(parsed, DB_PROP_DC_DESCRIPTION)), value.substr(0, c.kept))
        << "line " << c.line;
    db_object_release(parsed);
    db_object_release(object);
  }
}

// The input bytes, the ids that survive parsing, and the title read from the result.
struct parse_case {
  int line;
  std::string data;
  std::vector<int> ids;  // of the parsed object, head first
  const char *title;
};

// The ">>>>" line and the last newline are both optional. The length decides where a value ends,
// so the newline inside "a\nb" belongs to the title. In the truncated row 099 announces 153 bytes,
// more than remain, so parsing stops there and keeps the creator already read.
TEST_F(DbObjectTest, ParsingTheTextForm) {
  const parse_case cases[] = {
      {__LINE__, ">>>>\n14005Title\n", {20}, "Title"},
      {__LINE__, "14005Title\n", {20}, "Title"},
      {__LINE__, "14005Title", {20}, "Title"},
      // A length that runs past the end keeps what came before.
      {__LINE__, ">>>>\n15002ab\n14099Title\n", {21}, nullptr},
      {__LINE__, ">>>>\n1500", {}, nullptr},
      // A digit that is no hexadecimal digit counts as 0.
      {__LINE__, "1G005Title\n", {16}, nullptr},
      // Empty values, short dates and ratings follow the add rules.
      {__LINE__, ">>>>\n14000\n210042004\n200019\n", {32}, nullptr},
      {__LINE__, ">>>>\n14003a\nb\n", {20}, "a\nb"},
  };
  for (const parse_case &c : cases) {
    // The size is passed explicitly, so the parser must stay within it and cannot depend on a
    // terminator.
    db_object *object = upnp_database_object_create_from_data(c.data.data(), c.data.size());
    EXPECT_EQ(ids_of(object), c.ids) << "line " << c.line;
    EXPECT_EQ(value_or_null(db_object_get_prop(object, DB_PROP_DC_TITLE)), value_or_null(c.title))
        << "line " << c.line;
    db_object_release(object);
  }
  // Null data gives null even with a nonzero size, and a size of 0 gives null whatever the data
  // pointer holds.
  EXPECT_EQ(upnp_database_object_create_from_data(nullptr, 5), nullptr);
  EXPECT_EQ(upnp_database_object_create_from_data(">>>>\n", 0), nullptr);
}

// Every property of the table survives the text form with its value.
TEST_F(DbObjectTest, EveryPropertyRoundTripsThroughTheTextForm) {
  db_object *object = nullptr;
  for (const db_property_info *row = g_prop_upnp_table; row->name; ++row) {
    // The value mixes a newline, quotes and a two-byte character to test that the form needs no
    // escaping. It is also long enough not to be dropped as a short date.
    std::string value = std::string(row->name) + " = 2001-02-03 \xC3\xA4\n'\"";
    object = db_object_add_prop(object, row->id, owned(value.c_str()), 0);
  }
  std::string text = text_form(object);
  db_object *parsed = upnp_database_object_create_from_data(text.data(), text.size());
  std::vector<int> ids = ids_of(object);
  std::vector<int> reversed(ids.rbegin(), ids.rend());
  EXPECT_EQ(ids_of(parsed), reversed);
  // Compared node by node: the getter would derive ids 50 and 51.
  for (const db_object *node = object; node; node = node->next) {
    const db_object *twin = parsed;
    while (twin && twin->id != node->id) twin = twin->next;
    // Compared with the value held by the node, not with the text offered, because adding may
    // adjust a value before storing it.
    EXPECT_EQ(value_or_null(twin ? twin->value : nullptr), node->value) << node->id;
  }
  db_object_release(parsed);
  db_object_release(object);
}

// Each save writes a complete form with its own ">>>>" line, so two saves to one open file follow
// each other. A null object counts as success and writes nothing.
TEST_F(DbObjectTest, SaveWritesTheTextFormToAFile) {
  zm_test::ScratchDir dir;
  std::string path = dir.file("object.import.items");
  db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "T", 1);
  upnp_file *file = upnp_file_open_write(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(db_object_save(object, file), 0);
  EXPECT_EQ(db_object_save(object, file), 0);
  EXPECT_EQ(db_object_save(nullptr, file), 0);
  upnp_file_close(file);
  EXPECT_EQ(zm_test::read_file(path), ">>>>\n14001T\n>>>>\n14001T\n");
  db_object_release(object);
}

// Out of memory: the offered value is freed, the object stays as it was,
// and a copy or a parse gives back what it took.
TEST_F(DbObjectTest, OutOfMemoryLosesNothingItWasNotGiven) {
  // The object and the spare value are allocated before failures are switched on; afterwards these
  // calls would fail themselves.
  db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, owned("T"), 0);
  char *value = owned("lost");
  upnp_mem_fail_after(0);
  db_object *same = db_object_add_prop(object, DB_PROP_DC_CREATOR, value, 0);
  // Getting the same pointer back is how adding reports failure, so callers can assign the result
  // to their list without losing it. The value is gone all the same and must not be freed or used
  // again.
  EXPECT_EQ(same, object);
  EXPECT_EQ(db_object_copy(object), nullptr);
  EXPECT_EQ(db_object_set_numprop(object, DB_PROP_QH_PLAYCOUNT, 3), object);
  // Lets one allocation succeed and fails the next, which stops the parser between copying the
  // first value and making its node. That copy has to be freed on the way out.
  upnp_mem_fail_after(1);
  std::string text = ">>>>\n14001a\n15001b\n";
  db_object *parsed = upnp_database_object_create_from_data(text.data(), text.size());
  // Turns the failures off again before the checks and the cleanup, so nothing after this point
  // runs short of memory.
  upnp_mem_fail_after(-1);
  EXPECT_EQ(ids_of(parsed), std::vector<int>{}) << "the value was copied, its node could not be made";
  db_object_release(parsed);
  db_object_release(object);
}

}  // namespace
