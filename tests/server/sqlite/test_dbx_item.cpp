/*
 * Checks how media objects are stored as Item rows and read back, and how rows are walked, marked
 * for transcoding, deleted and written to a backup. Most rows are made by add_item, which creates
 * an empty row and then fills it by its record number; the results are read through the item
 * functions or directly with SQL. Objects handed out belong to the test, which releases them. A
 * walk keeps its place in a context that is freed and set to null at its end, and that the caller
 * must release if it stops earlier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_test_support.h"
#include "dbx_timeseek.h"
#include "upnp_mem.h"

namespace {

using zm_test::DbxTest;
using zm_test::make_object;
using zm_test::prop;

// Adds the path as the RES property as well, because walk_paths and other checks recognise an item
// by it. The checks are EXPECTs, since ASSERT cannot be used in a function that returns a value;
// after a failure the function goes on and may return record 0.
int32_t add_item(const std::string &path, const std::vector<std::pair<int, std::string>> &properties,
                 db_object *user = nullptr) {
  int32_t record = 0;
  EXPECT_EQ(upnp_database_item_add_empty(path.c_str(), &record), 0) << path;
  db_object *object = make_object(properties);
  // The returned pointer has to replace the old one: a list can start out empty, and then its
  // first node exists only in the return value.
  object = db_object_add_prop(object, DB_PROP_RES, upnp_strdup_impl(path.c_str()), 0);
  EXPECT_EQ(upnp_database_item_update_by_record2(record, object, user), 0) << path;
  db_object_release(object);
  return record;
}

// Takes the first item from the caller, so a test can change rows between the first step and the
// rest of the walk. Each item is released before the next is asked for, so the walk's place must
// be kept in the context and not in the item.
std::vector<std::string> walk_paths(db_object *first, dbx_item_find_context **context) {
  std::vector<std::string> paths;
  for (db_object *item = first; item; item = upnp_database_item_find_next_by_location(context)) {
    paths.push_back(prop(item, DB_PROP_RES));
    db_object_release(item);
  }
  return paths;
}

struct round_trip_case {
  int line;
  int id;
  const char *value;
};

// One property of every value type, in paired columns and in the metadata
// text, with texts that would break a statement that was not quoted.
TEST_F(DbxTest, ObjectsRoundTripThroughTheItemRow) {
  // Some values test limits of storage: 5000000000 is above the 32-bit maximum of 4294967295, and
  // 3/12 has to stay text in an INTEGER column, where SQLite converts only text that reads as a
  // number.
  const round_trip_case cases[] = {
      {__LINE__, DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
      {__LINE__, DB_PROP_DC_TITLE, "O'Brien'); DROP TABLE Item; --"},
      {__LINE__, DB_PROP_UPNP_ARTIST, "Ärzte \xE2\x82\xAC"},
      {__LINE__, DB_PROP_UPNP_GENRE, "Rock,Pop"},
      {__LINE__, DB_PROP_UPNP_ALBUM, "Album"},
      {__LINE__, DB_PROP_DC_DESCRIPTION, "two\nlines with 'quotes'"},
      {__LINE__, DB_PROP_QH_COMPILATION, "1"},                    // BOOL, metadata
      {__LINE__, DB_PROP_PROTOCOL, "d"},                          // CHAR, column
      {__LINE__, DB_PROP_DC_DATE, "2004-05-06T07:08:09"},         // DATE, column
      {__LINE__, DB_PROP_QH_CAPTUREDATE, "2003-01-02"},           // DATE, metadata
      {__LINE__, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "3/12"},     // SMALLINT, integer column
      {__LINE__, DB_PROP_QH_RATING, "4"},                         // SMALLINT, integer column
      {__LINE__, DB_PROP_QH_ORIENTATION, "6"},                    // SMALLINT, metadata
      {__LINE__, DB_PROP_QH_PLAYCOUNT, "1); DELETE FROM Item;"},  // UINT, integer column
      {__LINE__, DB_PROP_BITRATE, "320000"},                      // UINT, metadata
      {__LINE__, DB_PROP_QH_MODIFICATION_TIME, "1700000000"},     // TIME, column
      {__LINE__, DB_PROP_DURATION, "0:03:25.500"},                // TIME, metadata
      {__LINE__, DB_PROP_SIZE, "5000000000"},                     // SIZE, metadata
      {__LINE__, DB_PROP_QH_ITEM_DATA, "12345"},                  // DATA, metadata
      {__LINE__, DB_PROP_QH_LOCATION, "3"},
      {__LINE__, DB_PROP_QH_TRANSCODING_PRIORITY, "2"},
      {__LINE__, DB_PROP_EXTERNALLY_INSERTED, "0"},
      {__LINE__, DB_PROP_QH_AV_KEYWORDS, "a,b"},
  };
  std::vector<std::pair<int, std::string>> properties;
  for (const round_trip_case &c : cases) properties.push_back({c.id, c.value});
  // The user's object has the same two properties as the item, with other values: rating 5 against
  // 4, and its own title. Reading both back shows that neither overwrites the other.
  db_object *user = make_object({{DB_PROP_QH_RATING, "5"}, {DB_PROP_DC_TITLE, "Mine"}});
  int32_t record = add_item("/media/music/it's.mp3", properties, user);
  db_object_release(user);

  db_object *object = nullptr;
  db_object *own = nullptr;
  ASSERT_EQ(upnp_database_item_get_by_record2(record, &object, &own), 0);
  for (const round_trip_case &c : cases) EXPECT_EQ(prop(object, c.id), c.value) << "line " << c.line;
  // The id was not among the stored properties; reading takes it from the key of the row.
  EXPECT_EQ(prop(object, DB_PROP_ID), std::to_string(record));
  EXPECT_EQ(prop(object, DB_PROP_RES), "/media/music/it's.mp3");
  EXPECT_EQ(prop(own, DB_PROP_QH_RATING), "5");
  EXPECT_EQ(prop(own, DB_PROP_DC_TITLE), "Mine");
  // Two of the values contain DROP and DELETE statements, so a single remaining row shows that
  // they were stored as text and not run.
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");
  EXPECT_EQ(one("SELECT typeof(rating) FROM Item;"), "integer");
  EXPECT_EQ(one("SELECT location FROM Item;"), "3");
  db_object_release(object);
  db_object_release(own);
}

TEST_F(DbxTest, ColumnsHoldClassFallbacksAndUpdatesOnlyOverwrite) {
  int32_t record = add_item("/m/a.mp3", {{DB_PROP_UPNP_CLASS, g_strClassTrack}, {DB_PROP_DC_TITLE, "T"}});
  const std::string missing = zm_test::take(upnp_ini_file_translate("missingvalue"));
  // In SQL, joining with a NULL gives NULL, so this also shows that none of the three columns was
  // left empty. The query has no WHERE clause and depends on there being one row, so it must come
  // before the second item is added.
  EXPECT_EQ(one("SELECT artist || '|' || album || '|' || genre FROM Item;"), missing + "|" + missing + "|" + missing);

  // An object without album leaves the album column; a new title replaces
  // the old one; a marked description leaves the metadata text.
  add_item("/m/b.mp3", {});
  // The album column holds the fallback text at this point, and a real value has to replace it.
  // The next update carries no album, so Real must still be there at the end.
  db_object *change = make_object({{DB_PROP_DC_DESCRIPTION, "gone"}, {DB_PROP_UPNP_ALBUM, "Real"}});
  ASSERT_EQ(upnp_database_item_update_by_record2(record, change, nullptr), 0);
  db_object_release(change);
  // The title is given twice in one object, and the later value is the one that has to reach the
  // row.
  change = make_object({{DB_PROP_DC_TITLE, "Old"}, {DB_PROP_DC_TITLE, "New"}});
  // Leaving a property out of an update means no change, so a removal has to be carried in the
  // object as a mark of its own.
  change = db_object_remove_prop_marked(change, DB_PROP_DC_DESCRIPTION);
  // The path is written in capitals and still finds the row, as the filename column compares
  // without regard to ASCII letter case.
  ASSERT_EQ(upnp_database_item_update_by_path2("/M/A.MP3", change, nullptr), 0);
  db_object_release(change);
  db_object *object = upnp_database_item_get_by_path("/m/a.mp3");
  EXPECT_EQ(prop(object, DB_PROP_UPNP_ALBUM), "Real");
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "New");
  EXPECT_EQ(prop(object, DB_PROP_DC_DESCRIPTION), "<null>");
  db_object_release(object);
  // The two update calls answer a null object differently, 2 by path and 14 by record, so a caller
  // cannot test for one common code.
  EXPECT_EQ(upnp_database_item_update_by_path2("/m/a.mp3", nullptr, nullptr), 2);
  EXPECT_EQ(upnp_database_item_update_by_record2(record, nullptr, nullptr), 14);
}

// Row updates bind their values; each column keeps what a statement with
// the values written into it stored: texts with quotes as they are,
// integer literals of number columns as integers (a leading zero or sign
// read as in SQL, one beyond 64 bits as a real), other texts as texts.
TEST_F(DbxTest, RowUpdatesStoreValuesAsTheirTextFormDid) {
  // The expected text joins the value and its type, so 007 is expected as 7|integer and 12a as
  // 12a|text. The value 9223372036854775807 is the largest 64-bit integer and stays exact; the
  // longer row of nines is beyond it and becomes a real that prints as 1.0e+20.
  struct Case {
    int id;
    const char *value;
    const char *column;
    const char *stored;  // column text and type
    int line;
  } cases[] = {
      {DB_PROP_DC_TITLE, "It's 'quoted'", "title", "It's 'quoted'|text", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "007", "trackno", "7|integer", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "-5", "trackno", "-5|integer", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "+12", "trackno", "12|integer", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "12a", "trackno", "12a|text", __LINE__},
      {DB_PROP_QH_PLAYCOUNT, "99999999999999999999", "playcount", "1.0e+20|real", __LINE__},
      {DB_PROP_QH_PLAYCOUNT, "9223372036854775807", "playcount", "9223372036854775807|integer", __LINE__},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Filenames are UNIQUE, so the counter gives each case a row of its own.
    std::string path = "/m/typed" + std::to_string(n++) + ".mp3";
    int32_t record = add_item(path, {{DB_PROP_UPNP_CLASS, g_strClassTrack}, {DB_PROP_DC_TITLE, "T"}});
    db_object *change = make_object({{c.id, c.value}});
    ASSERT_EQ(upnp_database_item_update_by_record2(record, change, nullptr), 0) << "line " << c.line;
    db_object_release(change);
    EXPECT_EQ(one("SELECT " + std::string(c.column) + " || '|' || typeof(" + c.column + ") FROM Item WHERE item_id=" +
                  std::to_string(record) + ";"),
              c.stored)
        << "line " << c.line;
  }
}

TEST_F(DbxTest, ReadingUnknownItems) {
  db_object *stale = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "stale", 1);
  // Both results start out pointing at the same old object. The call has to set them to null
  // without releasing what they pointed to; the test still owns that object and releases it once
  // below.
  db_object *object = stale;
  db_object *own = stale;
  EXPECT_EQ(upnp_database_item_get_by_path2("/no/such.mp3", &object, &own), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(own, nullptr);
  db_object_release(stale);
  // An unknown record number is an error, while an unknown path above is a success with a null
  // object. Callers that look up by path must therefore test the pointer as well as the code.
  EXPECT_EQ(upnp_database_item_get_by_record2(4711, &object, nullptr), 14);
  EXPECT_EQ(upnp_database_item_get_by_record(4711), nullptr);
  // Paths differ from a stored one only in letter case: one row per file.
  int32_t record = 0;
  ASSERT_EQ(upnp_database_item_add_empty("/m/Song.mp3", &record), 0);
  // The UNIQUE rule of the filename column ignores letter case, so the insert itself fails and no
  // second row is made.
  EXPECT_EQ(upnp_database_item_add_empty("/M/SONG.MP3", &record), 14);
  dbx_close();
  EXPECT_EQ(upnp_database_item_get_by_path2("/m/Song.mp3", &object, nullptr), 14) << "a failure is no empty answer";
  ASSERT_EQ(dbx_init(), 0);
}

// One record of the metadata text form.
std::string text_record(int id, const std::string &value) {
  // The header is two hex digits for the id and three for the length of the value in bytes,
  // without the line end. The value 0:01 therefore has the length 004. Three digits reach up to
  // 4095 bytes, far more than the values used here.
  char header[8];
  snprintf(header, sizeof header, "%02X%03X", static_cast<unsigned>(id), static_cast<unsigned>(value.size()));
  return header + value + "\n";
}

// The stamp of a row (record, modification time, size) reads as those
// properties of the whole row, whatever way the row holds them (a value
// written twice in the metadata text, a modification time there instead of
// in its column, none at all), and carries nothing else.
TEST_F(DbxTest, AStampReadsAsTheWholeRow) {
  struct Case {
    int line;
    std::vector<std::pair<int, std::string>> properties;
    const char *metadata;  // SQL text set afterwards, or null
    const char *moddate;   // SQL value set afterwards, or null
  };
  // This is a complete SQL literal with its quotes, put into the UPDATE below as it is; that works
  // because none of the values contains a quote. The size appears as 100 and again as 200, with
  // another record between them, so a reader that stops at the wrong one gives a different size
  // than the whole row.
  const std::string twice = "'>>>>\n" + text_record(DB_PROP_SIZE, "100") + text_record(DB_PROP_DURATION, "0:01") +
                            text_record(DB_PROP_SIZE, "200") + "'";
  const std::string in_text = "'>>>>\n" + text_record(DB_PROP_QH_MODIFICATION_TIME, "1600000000") +
                              text_record(DB_PROP_SIZE, "300") + "'";
  // The last three rows change where the modification time is found: only in the text, in the
  // column as 7 while the text says 1600000000, and in the column with no text at all. The first
  // two strings must outlive the table, which holds just pointers into them.
  const Case cases[] = {
      {__LINE__, {{DB_PROP_QH_MODIFICATION_TIME, "1700000000"}, {DB_PROP_SIZE, "5000000000"}}, nullptr, nullptr},
      {__LINE__, {{DB_PROP_SIZE, "12"}}, nullptr, nullptr},
      {__LINE__, {{DB_PROP_QH_MODIFICATION_TIME, "5"}}, nullptr, nullptr},
      {__LINE__, {{DB_PROP_QH_MODIFICATION_TIME, "5"}}, twice.c_str(), nullptr},
      {__LINE__, {}, in_text.c_str(), "NULL"},
      {__LINE__, {{DB_PROP_QH_MODIFICATION_TIME, "7"}}, in_text.c_str(), nullptr},
      {__LINE__, {{DB_PROP_QH_MODIFICATION_TIME, "7"}}, "NULL", nullptr},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string path = "/m/stamp" + std::to_string(n++) + ".mp3";
    std::vector<std::pair<int, std::string>> properties = c.properties;
    properties.push_back({DB_PROP_UPNP_CLASS, g_strClassTrack});
    properties.push_back({DB_PROP_DC_TITLE, "T"});
    int32_t record = add_item(path, properties);
    std::string where = " WHERE item_id=" + std::to_string(record) + ";";
    // Changes the row directly, because these states come from how the columns are filled and not
    // from the properties given to add_item.
    if (c.metadata) one(std::string("UPDATE Item SET metadata=") + c.metadata + where);
    if (c.moddate) one(std::string("UPDATE Item SET moddate=") + c.moddate + where);
    db_object *whole = upnp_database_item_get_by_record(record);
    db_object *stamp = nullptr;
    // The expected values are not written down; the object read from the whole row is the measure.
    // If the way rows are read changes, the stamp has to change with it.
    ASSERT_EQ(upnp_database_item_get_stamp_by_path(path.c_str(), &stamp), 0) << "line " << c.line;
    for (int id : {DB_PROP_ID, DB_PROP_QH_MODIFICATION_TIME, DB_PROP_SIZE}) {
      EXPECT_EQ(db_object_prop_exists(stamp, id), db_object_prop_exists(whole, id)) << "line " << c.line << " id " << id;
      // Without a value of its own the whole item reads its class's
      // fallback, which the stamp cannot: a caller tells that case by the
      // existence test above.
      if (db_object_prop_exists(whole, id)) {
        EXPECT_EQ(prop(stamp, id), prop(whole, id)) << "line " << c.line << " id " << id;
      }
    }
    // The row has a title, a class and a path too, so the list is followed to its end to make sure
    // that none of them came along.
    for (const db_object *node = stamp; node; node = node->next)
      EXPECT_TRUE(node->id == DB_PROP_ID || node->id == DB_PROP_QH_MODIFICATION_TIME || node->id == DB_PROP_SIZE)
          << "line " << c.line << " carries " << node->id;
    db_object_release(stamp);
    db_object_release(whole);
  }
  db_object *stamp = nullptr;
  ASSERT_EQ(upnp_database_item_get_stamp_by_path("/M/STAMP0.MP3", &stamp), 0);
  EXPECT_NE(stamp, nullptr) << "a path differing in letter case finds its row";
  db_object_release(stamp);
  // The pointer still holds the object released above, so the call has to overwrite it with null
  // and must not release or read it.
  EXPECT_EQ(upnp_database_item_get_stamp_by_path("/no/such.mp3", &stamp), 0);
  EXPECT_EQ(stamp, nullptr);
  dbx_close();
  EXPECT_EQ(upnp_database_item_get_stamp_by_path("/m/stamp0.mp3", &stamp), 14) << "a failure is no empty answer";
  ASSERT_EQ(dbx_init(), 0);
}

TEST_F(DbxTest, WalkingALocation) {
  add_item("/m/1.mp3", {{DB_PROP_QH_LOCATION, "3"}});
  int32_t second = add_item("/m/2.mp3", {{DB_PROP_QH_LOCATION, "3"}});
  add_item("/m/3.mp3", {{DB_PROP_QH_LOCATION, "3"}});
  add_item("/x/4.mp3", {{DB_PROP_QH_LOCATION, "4"}});

  dbx_item_find_context *context = nullptr;
  // Both arguments use the address of the context, so walk_paths sees the value that the first
  // call stores there.
  EXPECT_EQ(walk_paths(upnp_database_item_find_first_by_location(3, &context), &context),
            (std::vector<std::string>{"/m/1.mp3", "/m/2.mp3", "/m/3.mp3"}));
  EXPECT_EQ(context, nullptr) << "a walk to its end frees the context";

  // An item deleted after the walk began is stepped over.
  db_object *first = upnp_database_item_find_first_by_location(3, &context);
  // The walk has already begun when the row goes. A missing row must lead on to the next one and
  // not be taken as the end, or /m/3.mp3 would be lost.
  ASSERT_EQ(dbx_query(("DELETE FROM Item WHERE item_id = " + std::to_string(second) + ";").c_str(), nullptr), 0);
  EXPECT_EQ(walk_paths(first, &context), (std::vector<std::string>{"/m/1.mp3", "/m/3.mp3"}));

  first = upnp_database_item_find_first_by_location(3, &context);
  ASSERT_NE(context, nullptr);
  db_object_release(first);
  // A walk that is left before its end does not free its context, so the caller has to; the
  // pointer is set to null as it is at a normal end.
  upnp_database_item_find_by_location_release(&context);
  EXPECT_EQ(context, nullptr);
  // With no match there is neither an item nor a context, and nothing has to be released.
  EXPECT_EQ(upnp_database_item_find_first_by_location(9, &context), nullptr);
  EXPECT_EQ(context, nullptr);
}

// A walk that reads ahead hands out every item once and in order across
// several reads; a row deleted after it was read ahead still comes, until
// the walk drops what it read ahead and reads again.
TEST_F(DbxTest, WalkingALocationReadingAhead) {
  // This is more than two reads of the chosen size, and not a multiple of it, so the walk crosses
  // the border between reads and ends with a short one.
  const int count = 2 * DBX_ITEM_WALK_AHEAD + 5;
  std::vector<std::string> all;
  std::vector<int32_t> records;
  for (int i = 0; i < count; ++i) {
    all.push_back("/m/" + std::to_string(100 + i) + ".mp3");
    // The record numbers are kept in the same order as the paths, so one index names the same item
    // in both lists.
    records.push_back(add_item(all.back(), {{DB_PROP_QH_LOCATION, "3"}}));
  }
  add_item("/x/other.mp3", {{DB_PROP_QH_LOCATION, "4"}});
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto remove = [](int32_t record) {
    ASSERT_EQ(dbx_query(("DELETE FROM Item WHERE item_id = " + std::to_string(record) + ";").c_str(), nullptr), 0);
  };

  dbx_item_find_context *context = nullptr;
  db_object *first = upnp_database_item_find_first_by_location(3, &context);
  // Reading ahead is set on the context, which exists only after the first item was found, so it
  // takes effect from the second item on.
  upnp_database_item_find_set_read_ahead(context, DBX_ITEM_WALK_AHEAD);
  EXPECT_EQ(walk_paths(first, &context), all);
  EXPECT_EQ(context, nullptr);

  first = upnp_database_item_find_first_by_location(3, &context);
  upnp_database_item_find_set_read_ahead(context, DBX_ITEM_WALK_AHEAD);
  ASSERT_NE(first, nullptr);
  std::vector<std::string> seen{prop(first, DB_PROP_RES)};
  db_object_release(first);
  // The second item is read with the ones after it.
  db_object *second = upnp_database_item_find_next_by_location(&context);
  ASSERT_NE(second, nullptr);
  seen.push_back(prop(second, DB_PROP_RES));
  db_object_release(second);
  // The third item was fetched together with the second, so its row can go without the walk
  // noticing. A user of reading ahead must expect items whose rows are already deleted.
  remove(records[2]);
  db_object *third = upnp_database_item_find_next_by_location(&context);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(prop(third, DB_PROP_RES), all[2]) << "read before its row went";
  seen.push_back(prop(third, DB_PROP_RES));
  db_object_release(third);
  // Dropped and read again: the rows deleted meanwhile are stepped over.
  remove(records[3]);
  // One deleted row comes directly after the last item handed out and would still be served from
  // memory; this one lies about one read further on. Both have to be missing after the drop.
  remove(records[DBX_ITEM_WALK_AHEAD + 1]);
  upnp_database_item_find_drop_ahead(context);
  std::vector<std::string> rest = walk_paths(upnp_database_item_find_next_by_location(&context), &context);
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::vector<std::string> expected = all;
  // The higher index is erased first, because erasing index 3 would move everything behind it down
  // by one. The third path stays in the list, as it was handed out although its row was gone.
  expected.erase(expected.begin() + DBX_ITEM_WALK_AHEAD + 1);
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(seen, expected);

  // A walk given up with items read ahead frees them (the leak check of
  // the sanitizer build says so).
  first = upnp_database_item_find_first_by_location(3, &context);
  upnp_database_item_find_set_read_ahead(context, DBX_ITEM_WALK_AHEAD);
  db_object_release(first);
  // This step makes the walk read ahead, so that the release below has unread items to free.
  db_object_release(upnp_database_item_find_next_by_location(&context));
  upnp_database_item_find_by_location_release(&context);
  EXPECT_EQ(context, nullptr);
}

struct folder_case {
  int line;
  const char *folder;
  std::vector<std::string> paths;
};

// The folder has to match as a whole name with its letter case, although the filename column
// ignores case. A plain prefix would let /media/music also take /media/music2, and a LIKE would
// take /media/Music.
TEST_F(DbxTest, WalkingAFolderMatchesItsWholeName) {
  for (const char *path : {"/media/music/a.mp3", "/media/music2/b.mp3", "/media/Music/c.mp3", "/media/it's/d.mp3",
                           "/media/\xC3\xA4rzte/e.mp3", "/media/other/f.mp3"})
    add_item(path, {{DB_PROP_QH_LOCATION, "1"}});
  // A slash at the end of the folder makes no difference. The folder with the umlaut has 12
  // characters but 13 bytes, so a comparison that takes its length once in bytes and once in
  // characters would miss it.
  const folder_case cases[] = {
      {__LINE__, "/media/music", {"/media/music/a.mp3"}},
      {__LINE__, "/media/music2", {"/media/music2/b.mp3"}},
      {__LINE__, "/media/music/", {"/media/music/a.mp3"}},
      {__LINE__, "/media/it's", {"/media/it's/d.mp3"}},
      {__LINE__, "/media/\xC3\xA4rzte", {"/media/\xC3\xA4rzte/e.mp3"}},
      {__LINE__, "/nothing", {}},
  };
  for (const folder_case &c : cases) {
    // Each folder starts with a fresh null context, and walking to the end leaves nothing to
    // release.
    dbx_item_find_context *context = nullptr;
    std::vector<std::string> paths =
        walk_paths(upnp_database_item_find_first_by_location_and_folder(1, c.folder, &context), &context);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << "line " << c.line;
  }
}

TEST_F(DbxTest, TranscodingColumns) {
  add_item("/v/1.avi", {{DB_PROP_QH_LOCATION, "2"}});
  add_item("/v/2.avi", {{DB_PROP_QH_LOCATION, "2"}});
  add_item("/v/3.avi", {{DB_PROP_QH_LOCATION, "5"}});
  ASSERT_EQ(dbx_set_transcoding_priority_by_location(2, 3), 0);
  ASSERT_EQ(dbx_set_transcoding_priority_by_path("/v/3.avi", 7), 0);
  ASSERT_EQ(dbx_set_transcoding_status_by_location(5, 0), 0);
  int32_t count = -1;
  ASSERT_EQ(dbx_get_tasks_by_status(&count, 0), 0);
  // Only /v/3.avi was given a status by a call of its own. The two items of location 2 count as
  // status 0 too, after nothing but their priority was set.
  EXPECT_EQ(count, 3);
  db_object *task = nullptr;
  ASSERT_EQ(dbx_get_next_transcoding_task(&task), 0);
  // The task with the highest priority comes first: 7 for this item against 3 for the others,
  // although it was added last.
  EXPECT_EQ(prop(task, DB_PROP_RES), "/v/3.avi");
  db_object_release(task);
  // The new status comes first and the one to be replaced second, so all rows with status 0 go to
  // 2. The next call moves the two items of location 2 on to 1, which leaves one row with 2 and
  // none with 0.
  ASSERT_EQ(dbx_change_transcoding_status(2, 0), 0);
  ASSERT_EQ(dbx_set_transcoding_status_by_location(2, 1), 0);
  ASSERT_EQ(dbx_get_tasks_by_status(&count, 2), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(dbx_get_tasks_by_status(&count, 0), 0);
  EXPECT_EQ(count, 0);
  // No row waits with status 0 any more. That is a success with a null task, and the pointer to
  // the task released above is overwritten.
  ASSERT_EQ(dbx_get_next_transcoding_task(&task), 0);
  EXPECT_EQ(task, nullptr);
}

TEST_F(DbxTest, RowsOfOtherProgramsAreTakenOnce) {
  // The row is written with plain SQL, as another program would do it, with the mark set to 1 and
  // without most of the columns.
  ASSERT_EQ(dbx_query("INSERT INTO Item (filename,title,externalyinserted) VALUES ('/e/1.mp3','One',1);", nullptr), 0);
  db_object *item = nullptr;
  // Handing out the row also clears its mark. If writing the object back set it again, the same
  // row would be returned without end.
  ASSERT_EQ(dbx_get_next_externally_inserted(&item), 0);
  EXPECT_EQ(prop(item, DB_PROP_DC_TITLE), "One");
  // Writing the object back does not mark the row again.
  ASSERT_EQ(upnp_database_item_update_by_path2("/e/1.mp3", item, nullptr), 0);
  db_object_release(item);
  ASSERT_EQ(dbx_get_next_externally_inserted(&item), 0);
  EXPECT_EQ(item, nullptr);
}

// SeekItem has no item id and is tied to an item by filename alone. That column compares letter
// case, unlike the one in Item, so a delete given as MOVIE.WMV has to find the table stored under
// Movie.wmv.
TEST_F(DbxTest, DeletingAnItemTakesItsTimeSeekTable) {
  add_item("/v/Movie.wmv", {{DB_PROP_QH_LOCATION, "2"}});
  add_item("/v/other.wmv", {{DB_PROP_QH_LOCATION, "2"}});
  upnp_timeseek_point points[2] = {{0, 0}, {1000, 20}};
  upnp_timeseek_info info = {100, 200, 50, 40, 1, 2, points};
  ASSERT_EQ(upnp_timeseek_write_info("/v/Movie.wmv", &info), 0);
  ASSERT_EQ(upnp_timeseek_write_info("/v/other.wmv", &info), 0);
  ASSERT_EQ(upnp_database_item_delete_by_path("/v/MOVIE.WMV"), 0);
  EXPECT_EQ(column("SELECT filename FROM SeekItem;"), std::vector<std::string>{"/v/other.wmv"});
  // Both files were written with two points each, so 2 means that the points of the deleted file
  // went with it and those of the other stayed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM SeekPoint;"), "2");
  upnp_database_item_delete_by_location(2);
  // The three counts are joined as text, and 000 means that the items, their seek tables and the
  // points are all gone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;") + one("SELECT COUNT(*) FROM SeekItem;") +
                one("SELECT COUNT(*) FROM SeekPoint;"),
            "000");
}

// The backup holds every item but online and feed-data items, without
// "id", and reads back as import records.
TEST_F(DbxTest, MetadataBackup) {
  add_item("/m/a.mp3", {{DB_PROP_QH_LOCATION, "1"}, {DB_PROP_DC_TITLE, "A"}, {DB_PROP_QH_RATING, "5"}});
  add_item("/p/b.jpg", {{DB_PROP_QH_LOCATION, "2"}, {DB_PROP_DC_TITLE, "B"}});
  add_item("http://x/c", {{DB_PROP_QH_LOCATION, "4"}, {DB_PROP_UPNP_CLASS, "object.item.audioItem.online"}});
  add_item("/f/d", {{DB_PROP_QH_LOCATION, "4"}, {DB_PROP_UPNP_CLASS, "object.item.feedDataItem"}});
  // This row has NULL as its class and location. A comparison with NULL is never true in SQL, not
  // even a negated one, so a filter on those columns could drop the row unless it allows for NULL.
  ASSERT_EQ(dbx_query("INSERT INTO Item (filename,title) VALUES ('/n/e.mp3','E');", nullptr), 0);
  std::string path = dir_.file("backup.import.items");
  zm_test::write_file(path, "old contents that must go");
  ASSERT_EQ(dbx_create_user_metadata_backup(path.c_str()), 0);
  std::string text = zm_test::read_file(path);
  std::vector<std::string> titles;
  // Every record starts with the five-character marker. The search for the next one starts behind
  // the current marker, and each piece keeps its own marker, since the reader of import records is
  // given it too.
  for (size_t at = 0; (at = text.find(">>>>\n", at)) != std::string::npos;) {
    size_t end = text.find(">>>>\n", at + 5);
    std::string record = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    db_object *object = upnp_database_object_create_from_data(record.data(), record.size());
    // An id would name a row of this catalogue, and after an import the same number may belong to
    // another item.
    EXPECT_EQ(db_object_prop_exists(object, DB_PROP_ID), 0);
    titles.push_back(prop(object, DB_PROP_DC_TITLE) + "@" + prop(object, DB_PROP_RES));
    db_object_release(object);
    at += 5;
  }
  // Sorted because the test does not depend on the order in which the backup writes the items.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"A@/m/a.mp3", "B@/p/b.jpg", "E@/n/e.mp3"}));
  // The folder of this path does not exist, so the file cannot be created and the call gives 14; a
  // null path is refused with 2.
  EXPECT_EQ(dbx_create_user_metadata_backup(dir_.file("no/such/folder/x").c_str()), 14);
  EXPECT_EQ(dbx_create_user_metadata_backup(nullptr), 2);
}

}  // namespace
