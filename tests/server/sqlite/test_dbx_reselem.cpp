/*
 * Checks the extra resource rows of catalogue items and the stored time-seek tables by writing
 * through the database functions and reading back. The helper add wraps one write in a temporary
 * object, and resources turns an item's rows into texts that compare as a whole. Steps within a
 * test build on each other, so reordering writes changes what later checks must expect. Whatever a
 * read hands out is the test's to give back: objects one by one, then their array, and seek tables
 * through their own free function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_reselem.h"
#include "dbx_test_support.h"
#include "dbx_timeseek.h"
#include "upnp_mem.h"

namespace {

using zm_test::DbxTest;
using zm_test::make_object;
using zm_test::prop;

// The resources of an item as "res size mime" texts.
std::vector<std::string> resources(int32_t item_id) {
  db_object **list = nullptr;
  // Starting at -1 keeps the loop from touching list if the call leaves the count unset.
  int32_t count = -1;
  EXPECT_EQ(upnp_database_item_res_get(item_id, &list, &count), 0);
  std::vector<std::string> texts;
  for (int32_t i = 0; i < count; ++i) {
    // The item id follows as a fourth part, as in "/c/a.mp4 100 video/mp4 7".
    texts.push_back(prop(list[i], DB_PROP_RES) + " " + prop(list[i], DB_PROP_SIZE) + " " +
                    prop(list[i], DB_PROP_MIME_TYPE) + " " + prop(list[i], DB_PROP_ID));
    db_object_release(list[i]);
  }
  if (list) upnp_free_impl(list);
  // No rows must mean no array: list is not reset after the free, so an allocated array of length
  // zero would fail here.
  if (count == 0) {
    EXPECT_EQ(list, nullptr);
  }
  return texts;
}

// Hands the status back unchecked, so that callers can expect a refusal as well as 0.
int add(int32_t item_id, const std::string &path, const std::string &size, const std::string &mime) {
  db_object *object = make_object({{DB_PROP_RES, path}, {DB_PROP_SIZE, size}, {DB_PROP_MIME_TYPE, mime}});
  int rc = upnp_database_item_res_add_or_update(item_id, path.c_str(), object);
  db_object_release(object);
  return rc;
}

TEST_F(DbxTest, ExtraResourcesOfAnItem) {
  EXPECT_EQ(resources(7), std::vector<std::string>{});
  ASSERT_EQ(add(7, "/c/a.mp4", "100", "video/mp4"), 0);
  ASSERT_EQ(add(7, "/c/a.mpg", "200", "video/mpeg"), 0);
  // Item 8 is the bystander: its path is the taken one below, and its row must outlive the
  // deletion of item 7's rows.
  ASSERT_EQ(add(8, "/c/b.mp4", "300", "video/mp4"), 0);
  // Updating the second resource changes its row only.
  ASSERT_EQ(add(7, "/c/a.mpg", "250", "video/mpeg"), 0);
  EXPECT_EQ(resources(7), (std::vector<std::string>{"/c/a.mp4 100 video/mp4 7", "/c/a.mpg 250 video/mpeg 7"}));
  // The path of another item's extra file is taken.
  EXPECT_EQ(add(9, "/c/b.mp4", "1", "video/mp4"), 14);
  // Deletion names only the path, which is enough because a second item cannot take the same one.
  ASSERT_EQ(upnp_database_item_res_delete("/c/a.mp4"), 0);
  EXPECT_EQ(resources(7), std::vector<std::string>{"/c/a.mpg 250 video/mpeg 7"});
  ASSERT_EQ(upnp_database_item_res_delete_all(7), 0);
  EXPECT_EQ(resources(7), std::vector<std::string>{});
  EXPECT_EQ(resources(8).size(), 1u);
}

TEST_F(DbxTest, ResourceColumnsAndMetadata) {
  // Only paired properties: no metadata text. The item and path of the call
  // decide the row, whatever the object says.
  db_object *paired = make_object({{DB_PROP_RES, "/c/other"}, {DB_PROP_ID, "99"}, {DB_PROP_DURATION, "61"}});
  ASSERT_EQ(upnp_database_item_res_add_or_update(4, "/c/x.mp3", paired), 0);
  db_object_release(paired);
  // Without quote() a NULL metadata would turn the whole concatenated text into NULL.
  EXPECT_EQ(one("SELECT quote(metadata) || ' ' || item_id || ' ' || extrafilename || ' ' || duration FROM ResElem;"),
            "NULL 4 /c/x.mp3 61");
  // The apostrophe would end an SQL string literal early if it were written unescaped.
  db_object *mixed = make_object({{DB_PROP_RES, "/c/y.mp3"}, {DB_PROP_DLNA_PN, "MP3"}, {DB_PROP_MIME_TYPE, "a'b"}});
  ASSERT_EQ(upnp_database_item_res_add_or_update(4, "/c/y.mp3", mixed), 0);
  db_object_release(mixed);
  db_object **list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(upnp_database_item_res_get(4, &list, &count), 0);
  // Must be an ASSERT, since list[1] is read below.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(prop(list[1], DB_PROP_DLNA_PN), "MP3");
  EXPECT_EQ(prop(list[1], DB_PROP_MIME_TYPE), "a'b");
  // Neither input object set this property, so the read has to supply it.
  EXPECT_NE(prop(list[1], DB_PROP_QH_RESELEM_ID), "<null>");
  for (int32_t i = 0; i < count; ++i) db_object_release(list[i]);
  upnp_free_impl(list);
  EXPECT_EQ(upnp_database_item_res_add_or_update(4, "/c/z", nullptr), 2);
}

// Time-seek tables, as the ASF parser queues them.
TEST_F(DbxTest, TimeSeekTables) {
  int32_t record = 0;
  ASSERT_EQ(upnp_database_item_add_empty("/v/a.wmv", &record), 0);
  // Each point is a time offset and a packet number. 5000000000 exceeds 32 bits and would come
  // back as 705032704 if cut.
  upnp_timeseek_point first[3] = {{0, 0}, {500, 10}, {1000, 5000000000ULL}};
  // Field order: headerlength, packetlength, a value not read back here, packetduration, isvbr,
  // point_count, points.
  upnp_timeseek_info info = {100, 200, 50, 40, 1, 3, first};
  ASSERT_EQ(upnp_timeseek_write_info("/v/a.wmv", &info), 0);
  upnp_timeseek_point second[2] = {{0, 1}, {700, 2}};
  info = {111, 222, 33, 44, 1, 2, second};
  ASSERT_EQ(upnp_timeseek_write_info("/v/a.wmv", &info), 0);
  // The second write for the same file replaced the first table instead of adding a row.
  EXPECT_EQ(one("SELECT COUNT(*) FROM SeekItem;"), "1");

  upnp_timeseek_info *read = nullptr;
  ASSERT_EQ(upnp_timeseek_read_info("/v/a.wmv", &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->headerlength, 111u);
  EXPECT_EQ(read->packetduration, 44u);
  ASSERT_EQ(read->point_count, 2);
  EXPECT_EQ(read->points[1].timeoffset, 700u);
  EXPECT_EQ(read->points[1].packet, 2u);
  upnp_timeseek_free(read);
  db_object *item = upnp_database_item_get_by_record(record);
  // Writing a table also links it to the file's item through the row id.
  EXPECT_EQ(prop(item, DB_PROP_QH_SEEK_ID), one("SELECT seekitem_id FROM SeekItem;"));
  db_object_release(item);

  // 64-bit packet numbers survive; a table without points reads as such.
  info = {1, 2, 3, 4, 1, 3, first};
  ASSERT_EQ(upnp_timeseek_write_info("/v/a.wmv", &info), 0);
  read = nullptr;
  ASSERT_EQ(upnp_timeseek_read_info("/v/a.wmv", &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->points[2].packet, 5000000000ULL);
  upnp_timeseek_free(read);
  info = {1, 2, 3, 4, 1, 0, nullptr};
  // Three stored points are replaced by none, so leftovers of the previous table would show in the
  // count.
  ASSERT_EQ(upnp_timeseek_write_info("/v/a.wmv", &info), 0);
  read = nullptr;
  ASSERT_EQ(upnp_timeseek_read_info("/v/a.wmv", &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->point_count, 0);
  upnp_timeseek_free(read);

  // A constant-rate table reads as its packet geometry without points
  // (time seek divides by the packet duration); a file without a table
  // reads as none.
  info = {1, 2, 3, 4, 0, 0, nullptr};
  ASSERT_EQ(upnp_timeseek_write_info("/v/a.wmv", &info), 0);
  read = nullptr;
  EXPECT_EQ(upnp_timeseek_read_info("/v/a.wmv", &read), 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->headerlength, 1u);
  EXPECT_EQ(read->packetlength, 2u);
  EXPECT_EQ(read->packetduration, 4u);
  EXPECT_EQ(read->isvbr, 0);
  EXPECT_EQ(read->point_count, 0);
  EXPECT_EQ(read->points, nullptr);
  upnp_timeseek_free(read);
  read = nullptr;
  // The status is 0 with or without a table; only the pointer tells them apart.
  EXPECT_EQ(upnp_timeseek_read_info("/v/none.wmv", &read), 0);
  EXPECT_EQ(read, nullptr);

  // A file without item: the table is stored, the item part fails.
  EXPECT_EQ(upnp_timeseek_write_info("/v/orphan.wmv", &info), 14);
  EXPECT_EQ(one("SELECT COUNT(*) FROM SeekItem WHERE filename = '/v/orphan.wmv';"), "1");
}

}  // namespace
