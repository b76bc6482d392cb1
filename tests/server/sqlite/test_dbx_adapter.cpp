/*
 * Checks the adapter between the catalogue and SQLite: the schema it creates, the indexes its
 * walks read through, the forms in which query results come back, the text of built statements,
 * and what a start does with a file it cannot use. Tests begin with the adapter open and reach SQL
 * through the dbx calls or through the one() and column() helpers. A query string passed by
 * address is used up by the call, so a second query needs a second string. Tests that close the
 * adapter open it again before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbx_adapter.h"
#include "dbx_schema.h"
#include "dbx_test_support.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

using zm_test::DbxTest;
using zm_test::remove_with_test_files;

// The result is meant to be handed by address to dbx_query1, dbx_query2 or dbx_query3, which free
// it; a caller that does not pass it on has to free it itself.
upnp_string *text(const std::string &s) { return upnp_string_create(s.c_str(), 0); }

// Copies by length before the string is freed, so a built statement can be compared within one
// expression. A null becomes a visible text, which makes the comparison fail instead of crashing
// the test.
std::string taken(upnp_string *s) {
  if (!s) return "<null>";
  std::string result(s->data, s->length);
  upnp_string_free(s);
  return result;
}

// The schema as it is created on an empty file, compared with the text
// that the transcoding service and stored files expect.
TEST_F(DbxTest, CreatesTheSevenTablesAndTheWalkIndexes) {
  // Ordering by rowid gives the tables in the order of their creation. The text has to match to
  // the letter, and the column order matters beyond this test: the row slots used further down
  // follow it, with filename in slot 0 and trackno in slot 10.
  EXPECT_EQ(column("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY rowid;"),
            (std::vector<std::string>{
                "CREATE TABLE Item (filename TEXT UNIQUE COLLATE NOCASE,class TEXT COLLATE NOCASE,title TEXT COLLATE "
                "NOCASE,artist TEXT COLLATE NOCASE,creator TEXT COLLATE NOCASE,actor TEXT COLLATE NOCASE,author TEXT "
                "COLLATE NOCASE,genre TEXT COLLATE NOCASE,album TEXT COLLATE NOCASE,albumartist TEXT COLLATE "
                "NOCASE,trackno INTEGER,date TEXT COLLATE NOCASE,keywords TEXT COLLATE NOCASE,rating "
                "INTEGER,transcodingpriority INTEGER,transcodingstatus INTEGER,onlineservicename TEXT COLLATE "
                "NOCASE,onlineservicetitle TEXT COLLATE NOCASE,playcount INTEGER,lastplayedtime TEXT COLLATE "
                "NOCASE,protocol TEXT COLLATE NOCASE,externalyinserted INTEGER,metadata TEXT,usermetadata TEXT,moddate "
                "TEXT COLLATE NOCASE,location INTEGER,item_id INTEGER PRIMARY KEY)",
                "CREATE TABLE PlayList (filename TEXT UNIQUE,location INTEGER,title TEXT,source INTEGER,type "
                "INTEGER,modificationdate INTEGER,playlist_id INTEGER PRIMARY KEY)",
                "CREATE TABLE PlayListItem (item_id INTEGER,track INTEGER,playlist_id INTEGER,playlistitem_id INTEGER "
                "PRIMARY KEY)",
                "CREATE TABLE SeekItem (filename TEXT UNIQUE,headerlength INTEGER,packetlength INTEGER,packetcount "
                "INTEGER,packetduration INTEGER,isvbr INTEGER,seekitem_id INTEGER PRIMARY KEY)",
                "CREATE TABLE SeekPoint (packet INTEGER,timeoffset INTEGER,seekitem_id INTEGER,seekpoint_id INTEGER "
                "PRIMARY KEY)",
                "CREATE TABLE ResElem (extrafilename TEXT UNIQUE,size INTEGER,duration INTEGER,bitrate "
                "INTEGER,frequency INTEGER,bitspersample INTEGER,channels INTEGER,resolution TEXT,metadata TEXT,"
                "item_id "
                "INTEGER,seekitem_id INTEGER,reselem_id INTEGER PRIMARY KEY)",
                "CREATE TABLE Keyword (value TEXT COLLATE NOCASE,item_id INTEGER,keyword_id INTEGER PRIMARY KEY)",
            }));
  // SQLite makes indexes of its own for UNIQUE columns and stores no SQL text for them, so the
  // NULL test leaves just the indexes that were created by statement.
  EXPECT_EQ(column("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                   "ORDER BY name;"),
            (std::vector<std::string>{"Item_location Item", "Keyword_item_id Keyword",
                                      "PlayListItem_item_id PlayListItem", "PlayListItem_playlist_id PlayListItem",
                                      "ResElem_item_id ResElem", "SeekPoint_seekitem_id SeekPoint"}));
  // WAL mode is recorded in the database file, but the synchronous setting belongs to the
  // connection and has to be made again at each open.
  EXPECT_EQ(one("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(one("PRAGMA synchronous;"), "1") << "NORMAL";
}

// The line is filled from __LINE__, so a failure message leads to the row of the table and not
// just to the loop.
struct plan_case {
  int line;
  const char *sql;
  const char *index;  // the index the plan must name
};

// Every walk reads through an index instead of scanning its table.
TEST_F(DbxTest, WalksUseTheirIndexes) {
  // The filename lookup is served by the index that comes with the UNIQUE column. The last case
  // compares the key with a quoted '7': SQLite turns it into an integer first, so the row is still
  // found by its key without a scan.
  const plan_case cases[] = {
      {__LINE__, "SELECT item_id FROM Item WHERE location = 3 ;", "Item_location"},
      {__LINE__, "SELECT * FROM ResElem WHERE item_id = 5;", "ResElem_item_id"},
      {__LINE__, "DELETE FROM Keyword WHERE item_id = 5;", "Keyword_item_id"},
      {__LINE__, "SELECT packet,timeoffset,seekitem_id FROM SeekPoint WHERE seekitem_id = 2 ORDER BY seekpoint_id;",
       "SeekPoint_seekitem_id"},
      {__LINE__, "SELECT item_id FROM PlayListItem WHERE playlist_id = 2;", "PlayListItem_playlist_id"},
      {__LINE__, "SELECT item_id FROM Item WHERE filename='/a';", "sqlite_autoindex_Item_1"},
      {__LINE__, "SELECT filename FROM Item WHERE item_id='7'", "INTEGER PRIMARY KEY"},
  };
  for (const plan_case &c : cases) {
    upnp_string *sql = text(std::string("EXPLAIN QUERY PLAN ") + c.sql);
    RowSet plan{};
    ASSERT_EQ(dbx_query3(&sql, &plan), 0) << "line " << c.line;
    std::string joined;
    // The last column of a query plan row holds its description. All rows are joined, because a
    // plan may have several steps and the index may be named in any of them.
    for (int32_t i = 0; i < plan.count; ++i) joined += std::string(plan.rows[i]->value[plan.rows[i]->count - 1]) + "|";
    dbx_rowset_free(&plan);
    EXPECT_NE(joined.find(c.index), std::string::npos) << "line " << c.line << ": " << joined;
  }
}

// Creating the schema has to accept a file that already has its tables: after the close, dbx_init
// runs on the same file and the row written before must still be there.
TEST_F(DbxTest, StartingAgainKeepsTablesAndRows) {
  ASSERT_EQ(dbx_query("INSERT INTO Item (filename) VALUES ('/m/a.mp3');", nullptr), 0);
  EXPECT_EQ(dbx_init(), 14) << "a second init leaves the open catalogue alone";
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");
  dbx_close();
  ASSERT_EQ(dbx_init(), 0);
  EXPECT_EQ(one("SELECT filename FROM Item;"), "/m/a.mp3");
}

TEST_F(DbxTest, AClosedAdapterAnswersEveryQueryWith14) {
  dbx_close();
  Row *row = nullptr;
  Set set{};
  RowSet rows{};
  int32_t id = 0;
  // Three strings are needed because each call frees the one it gets, even when it fails before
  // any SQL runs.
  upnp_string *a = text("SELECT 1;"), *b = text("SELECT 1;"), *c = text("SELECT 1;");
  EXPECT_EQ(dbx_query("SELECT 1;", &row), 14);
  EXPECT_EQ(dbx_query1(&a, &row), 14);
  EXPECT_EQ(dbx_query2(&b, &set), 14);
  EXPECT_EQ(dbx_query3(&c, &rows), 14);
  EXPECT_EQ(dbx_get_last_insert_rowid(&id), 14);
  EXPECT_EQ(a, nullptr) << "the string is freed whatever the outcome";
  EXPECT_EQ(row, nullptr);
  // From here on this variable hides the helper of the same name, so query strings have to be made
  // above it.
  std::string text = log();
  EXPECT_NE(text.find("[Error] dbx_query - db module not initialized"), std::string::npos);
  EXPECT_NE(text.find("[Error] dbx_query_set - db module not initialized"), std::string::npos);
  EXPECT_NE(text.find("[Error] dbx_query_rowset - db module not initialized"), std::string::npos);
  ASSERT_EQ(dbx_init(), 0);
}

TEST_F(DbxTest, ResultShapes) {
  // One call runs both statements. The recursive part counts from 1 to 3000, which gives the set
  // below enough entries to outgrow a small first allocation.
  ASSERT_EQ(dbx_query("CREATE TABLE n (v INTEGER);"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                      "INSERT INTO n SELECT x FROM c;",
                      nullptr),
            0);
  Set set{};
  upnp_string *sql = text("SELECT v FROM n ORDER BY v;");
  ASSERT_EQ(dbx_query2(&sql, &set), 0);
  EXPECT_EQ(set.count, 3000);
  // Count and capacity differ: 3000 entries sit in room for 4096, so a reader of the set must stop
  // at count.
  EXPECT_EQ(set.capacity, 4096);
  EXPECT_EQ(set.items[0], 1);
  EXPECT_EQ(set.items[2999], 3000);
  dbx_set_free(&set);

  // A NULL column keeps its place in the row but has a null pointer as its value, so callers must
  // test a value before reading it as text.
  Row *row = nullptr;
  ASSERT_EQ(dbx_query("SELECT 'a', NULL, 7;", &row), 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->count, 3);
  EXPECT_STREQ(row->value[0], "a");
  EXPECT_EQ(row->value[1], nullptr);
  dbx_row_free(row);

  // Numbers arrive as text too: the second row has v = 2, and its doubled value is read as the
  // string "4".
  RowSet rows{};
  sql = text("SELECT v, v * 2 FROM n WHERE v <= 2 ORDER BY v;");
  ASSERT_EQ(dbx_query3(&sql, &rows), 0);
  ASSERT_EQ(rows.count, 2);
  EXPECT_STREQ(rows.rows[1]->value[1], "4");
  dbx_rowset_free(&rows);

  sql = text("SELECT nonsense FROM nowhere;");
  EXPECT_EQ(dbx_query3(&sql, &rows), 14);
  EXPECT_NE(log().find("[Error] dbx_query_rowset - SQL error: no such table: nowhere"), std::string::npos);
  // A missing query string is reported as 2, apart from the 14 that stands for a failed query.
  EXPECT_EQ(dbx_query1(nullptr, &row), 2);
  EXPECT_EQ(dbx_query("SELECT 1;", nullptr), 0) << "the connection stays usable after an error";
}

// The slots follow the column order of the Item table and may stop early. To set trackno in slot
// 10, a case gives the filename and then nine nulls.
struct builder_case {
  int line;
  std::vector<const char *> slots;  // of the Item row, null: left out
  const char *insert;
};

// Values reach the statement only as literals: quoted and escaped, or as a
// plain integer in a bare column. Anything else in a bare column is quoted.
TEST_F(DbxTest, BuildersQuoteEveryValue) {
  // The cases with trackno show the choice made for a bare column: -12 is a whole integer and
  // stays bare, while 3/12 merely starts like one and is quoted.
  const builder_case cases[] = {
      {__LINE__, {"/m/a.mp3"}, "INSERT INTO Item (filename) VALUES ('/m/a.mp3');"},
      {__LINE__, {"/m/it's.mp3"}, "INSERT INTO Item (filename) VALUES ('/m/it''s.mp3');"},
      {__LINE__,
       {"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "-12"},
       "INSERT INTO Item (filename,trackno) VALUES ('x',-12);"},
      {__LINE__,
       {"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "1); DROP TABLE Item;--"},
       "INSERT INTO Item (filename,trackno) VALUES ('x','1); DROP TABLE Item;--');"},
      {__LINE__,
       {"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "3/12"},
       "INSERT INTO Item (filename,trackno) VALUES ('x','3/12');"},
  };
  for (const builder_case &c : cases) {
    // The slots of a new row have to start as null, since a null slot is what leaves a column out
    // of the statement.
    Row *row = dbx_row_alloc(DBX_ITEM_COLUMNS);
    for (size_t i = 0; i < c.slots.size(); ++i)
      if (c.slots[i]) row->value[i] = upnp_strdup_impl(c.slots[i]);
    EXPECT_EQ(taken(buildInsertSql(itemTable, "Item", row)), c.insert) << "line " << c.line;
    // The statement is built a second time because taken() has freed the first. Running it shows
    // that it is valid SQL and that the table is still there with one row.
    upnp_string *sql = buildInsertSql(itemTable, "Item", row);
    EXPECT_EQ(dbx_query1(&sql, nullptr), 0) << "line " << c.line;
    EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1") << "line " << c.line;
    // Several cases use the filename x, which is UNIQUE, and each expects a count of 1, so the
    // table must be empty again before the next one.
    ASSERT_EQ(dbx_query("DELETE FROM Item;", nullptr), 0);
    dbx_row_free(row);
  }

  Row *row = dbx_row_alloc(DBX_ITEM_COLUMNS);
  row->value[0] = upnp_strdup_impl("/m/b.mp3");
  row->value[DBX_ITEM_LOCATION] = upnp_strdup_impl("3");
  EXPECT_EQ(taken(buildInsertSql(itemTable, "Item", row)),
            "INSERT INTO Item (filename,location) VALUES ('/m/b.mp3',3);");
  // The location is written bare as 3, but the value in the WHERE clause is quoted even when it is
  // a number.
  EXPECT_EQ(taken(buildUpdateSql(itemTable, "Item", row, "item_id", "17")),
            "UPDATE Item SET filename='/m/b.mp3',location=3 WHERE item_id='17';");
  // Each of the four quotes in the key is doubled, so the whole text stays one literal that is
  // compared with filename and the OR never becomes part of the condition.
  EXPECT_EQ(taken(buildUpdateSql(itemTable, "Item", row, "filename", "a' OR '1'='1")),
            "UPDATE Item SET filename='/m/b.mp3',location=3 WHERE filename='a'' OR ''1''=''1';");
  // Unlike the insert and update statements, the select comes without a closing semicolon.
  EXPECT_EQ(taken(buildSelectSql(seekPoint, "SeekPoint", "seekitem_id", "2")),
            "SELECT packet,timeoffset,seekitem_id,seekpoint_id FROM SeekPoint WHERE seekitem_id='2'");
  dbx_row_free(row);
  Row *empty = dbx_row_alloc(DBX_ITEM_COLUMNS);
  EXPECT_EQ(buildInsertSql(itemTable, "Item", empty), nullptr) << "nothing to write";
  dbx_row_free(empty);
  // Escaping doubles the quotes inside the text but does not put quotes around it; the caller has
  // to add those. A null stays null and does not become an empty text.
  EXPECT_EQ(zm_test::take(dbx_escape("it's 'x'")), "it''s ''x''");
  EXPECT_EQ(dbx_escape(nullptr), nullptr);
}

// A catalogue that SQLite cannot open is kept aside (the newest three of
// them) and a new one is made, so the start goes on with an empty catalogue.
TEST_F(DbxTest, AnUnopenableCatalogueIsKeptAsideAndANewOneMade) {
  dbx_close();
  // Each round moves the older copies up by one number. After round 4, bad1 holds round 4, bad2
  // round 3 and bad3 round 2, and the copy of round 1 has been dropped.
  for (int round = 1; round <= 4; ++round) {
    std::string path = db_path();
    // Clears the catalogue made in the round before, so that mkdir finds the name free. The kept
    // copies have to survive this call, as the checks after the loop read them.
    remove_with_test_files(path);
    // A directory in the place of the file makes SQLite fail at the open itself, which is the case
    // that leads to a new catalogue.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    zm_test::write_file(path + "/round", std::to_string(round));
    // The write-ahead log has to move along with its catalogue: it belongs to the old file, and
    // the new one must not start beside it.
    zm_test::write_file(path + "-wal", "wal of round " + std::to_string(round));
    ASSERT_EQ(dbx_init(), 0) << "round " << round;
    EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
    dbx_close();
    EXPECT_EQ(zm_test::read_file(path + ".bad1/round"), std::to_string(round));
    EXPECT_EQ(zm_test::read_file(path + ".bad1-wal"), "wal of round " + std::to_string(round));
  }
  EXPECT_EQ(zm_test::read_file(db_path() + ".bad2/round"), "3");
  EXPECT_EQ(zm_test::read_file(db_path() + ".bad3/round"), "2");
  EXPECT_FALSE(zm_test::exists(db_path() + ".bad4"));
  EXPECT_NE(log().find("[Error] dbx_init - can't open database: unable to open database file"), std::string::npos);

  // A catalogue on a drive that is not mounted fails the start; there is
  // nothing to keep, so the copies kept earlier stay as they are.
  remove_with_test_files(db_path());
  // The link points into a folder that does not exist, so no file can be created there either.
  ASSERT_EQ(symlink(dir_.file("not-mounted/zavrel.db").c_str(), db_path().c_str()), 0);
  EXPECT_EQ(dbx_init(), 14);
  // Had this start moved the copies on as well, bad3 would now hold round 3.
  EXPECT_EQ(zm_test::read_file(db_path() + ".bad3/round"), "2");
  remove_with_test_files(db_path());
  ASSERT_EQ(dbx_init(), 0);
}

// A file that opens but is no catalogue fails the start and stays as it
// was: it may be the user's, damaged or from another program.
TEST_F(DbxTest, AGarbageFileFailsTheStartAndIsLeftAlone) {
  dbx_close();
  std::string garbage(4096, '\0');
  // The pattern is the same in every run and starts with the bytes 0 and 138, so it cannot be
  // taken for the header of a SQLite file.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
  zm_test::write_file(db_path(), garbage);
  // SQLite opens such a file without complaint and finds out only when a statement reads it. That
  // is why the failure is logged from the creation of the tables and the file is not moved aside.
  EXPECT_EQ(dbx_init(), 14);
  EXPECT_EQ(zm_test::read_file(db_path()), garbage);
  EXPECT_FALSE(zm_test::exists(db_path() + ".bad1"));
  std::string text = log();
  EXPECT_NE(text.find("dbx_item_init() failed\nFile: server/sqlite/adapter\nFunction: dbx_modules_init\n"),
            std::string::npos);
  EXPECT_NE(text.find("[Error] dbx_init failed. This is fatal."), std::string::npos);
  remove_with_test_files(db_path());
  ASSERT_EQ(dbx_init(), 0);
}

// The adapter stays open across the delete and has its seven tables again at once, without a
// dbx_init by the caller. On a closed adapter the call fails with 14 and does not open one.
TEST_F(DbxTest, DeleteStartsAnEmptyCatalogue) {
  ASSERT_EQ(dbx_query("INSERT INTO Item (filename) VALUES ('/m/a.mp3');", nullptr), 0);
  EXPECT_EQ(dbx_delete_db(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='table';").size(), 7u);
  dbx_close();
  EXPECT_EQ(dbx_delete_db(), 14);
  EXPECT_NE(log().find("[Error] dbx_delete_db - called without dbx_open"), std::string::npos);
  ASSERT_EQ(dbx_init(), 0);
}

TEST_F(DbxTest, InsertAndRowIdUnderOneLock) {
  // SQLite keeps the last row id for each connection, so an insert by another thread between the
  // two calls would replace it. Whoever needs the id must hold the section from the insert until
  // the id is read.
  upnp_lock_guard lock(&g_dbx_section);
  ASSERT_EQ(dbx_query("INSERT INTO Item (filename) VALUES ('/m/a.mp3');", nullptr), 0);
  int32_t id = 0;
  EXPECT_EQ(dbx_get_last_insert_rowid(&id), 0);
  EXPECT_EQ(std::to_string(id), one("SELECT item_id FROM Item WHERE filename='/m/a.mp3';"));
  EXPECT_GT(dbx_get_mem_in_use(), 0);
}

}  // namespace
