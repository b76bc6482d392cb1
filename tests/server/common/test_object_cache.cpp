// Compact objects and the object cache: what is kept and left out, the
// round trip of typed values, defaults, moves of the block, the property
// comparator as a sort order, the buckets, and the string-pool references.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "db_object.h"
#include "upnp_database_object_cache.h"
#include "upnp_mem.h"
#include "upnp_stringpool.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

// Each test starts with an empty string pool and object cache and takes both down again. Most
// tests build a plain object, store it as a compact object and then read, compare or rebuild it,
// while refs shows whether the pool references were given back. Compact objects hold their texts
// as references into the pool, so the pool has to be up before the first store and has to outlast
// the cache. Whatever a test stores or rebuilds it releases itself.
class ObjectCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // A fatal failure in SetUp keeps the test body from running, so no test stores into a pool
    // that did not start.
    ASSERT_EQ(init_string_pool(), 0);
    init_object_cache();
  }
  void TearDown() override {
    // The cache goes first, because leaving it gives back the pool references its entries hold.
    exit_object_cache();
    exit_string_pool();
  }

  // The rebuilt text of one property after a trip through the compact form.
  static std::string round_trip(int id, const std::string &value) {
    db_object *object = make_object({{DB_PROP_DC_TITLE, "t"}, {id, value}});
    compact_object *compact = object_cache_store(object);
    db_object *back = object_cache_convert_from_compact_object(compact);
    std::string text = prop(back, id);
    // The text is already a string of its own here, so it outlives the three objects released
    // below.
    db_object_release(back);
    object_cache_release(compact);
    db_object_release(object);
    return text;
  }

  // Walks the pool slots and compares by content. A text that is not in the pool gives 0, so
  // "released" and "never stored" read the same.
  static int32_t refs(const char *text) {
    for (int32_t i = 0; i < string_pool_entry_count(); ++i) {
      const char *s = string_pool_get_string(i);
      // Slots can be empty, and a string must not be built from null.
      if (s && std::string(s) == text) return string_pool_get_refcount(i);
    }
    return 0;
  }
};

TEST_F(ObjectCacheTest, TypedValuesSurviveTheRoundTrip) {
  // In and out differ where the compact form keeps less than the text: a date without a time comes
  // back with midnight, and 0$1$7I1234 comes back as 1234 alone. The numbers are picked to outgrow
  // narrow fields: 300 does not fit 8 bits, 70000 not 16, 20000000 not 24 and 5000000000 not 32.
  struct Case {
    int id;
    const char *in;
    const char *out;
    int line;
  } cases[] = {
      {DB_PROP_UPNP_ARTIST, "Abba", "Abba", __LINE__},
      {DB_PROP_DURATION, "0:03:25.500", "0:03:25.500", __LINE__},
      {DB_PROP_DURATION, "0:03:25", "0:03:25", __LINE__},
      {DB_PROP_DC_DATE, "2008-07-15", "2008-07-15T00:00:00", __LINE__},
      {DB_PROP_DC_DATE, "2008-07-15T10:20:30", "2008-07-15T10:20:30", __LINE__},
      {DB_PROP_DC_DATE, "1965-05-01", "1965-05-01T00:00:00", __LINE__},
      {DB_PROP_SIZE, "5000000000", "5000000000", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "12", "12", __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "300", "300", __LINE__},
      {DB_PROP_QH_PLAYCOUNT, "70000", "70000", __LINE__},
      {DB_PROP_QH_ALBUM_ART_OFFSET, "20000000", "20000000", __LINE__},
      {DB_PROP_ID, "0$1$7I1234", "1234", __LINE__},
      {DB_PROP_ID, "0$1$10R77", "77", __LINE__},
      {DB_PROP_QH_ADDED_TIME, "1700000000", "1700000000", __LINE__},
  };
  // The cases share one expectation, so the message carries the table line of the failing one.
  for (const Case &c : cases) EXPECT_EQ(round_trip(c.id, c.in), c.out) << "line " << c.line;
}

TEST_F(ObjectCacheTest, DefaultsAndDerivedPropertiesAreNotKept) {
  // Rating, restricted flag and channel count are given their default values; the resource path
  // and the parent id are left out whatever they hold.
  db_object *object = make_object({{DB_PROP_DC_TITLE, "Song"},
                                   {DB_PROP_QH_RATING, "0"},
                                   {DB_PROP_RESTRICTED, "1"},
                                   {DB_PROP_NR_AUDIO_CHANNELS, db_property_default_value(DB_PROP_NR_AUDIO_CHANNELS)
                                                                   ? db_property_default_value(DB_PROP_NR_AUDIO_CHANNELS)
                                                                   : "2"},
                                   {DB_PROP_RES, "/m/a.mp3"},
                                   {DB_PROP_PARENT_ID, "0$1"}});
  compact_object *compact = object_cache_store(object);
  ASSERT_NE(compact, nullptr);
  // The first element of the block is the number of properties stored in it.
  EXPECT_EQ(compact[0], 1) << "only the title is kept";
  // Leaving out a default loses nothing: reading an absent property yields the default, here 1 for
  // the flag and 0 for the rating.
  EXPECT_EQ(object_cache_get_prop(compact, DB_PROP_RESTRICTED).number, 1u);
  EXPECT_EQ(object_cache_get_prop(compact, DB_PROP_QH_RATING).number, 0u);
  db_object *back = object_cache_convert_from_compact_object(compact);
  // These two have no default to fall back on, so the rebuilt object lacks them altogether.
  EXPECT_EQ(prop(back, DB_PROP_RES), "<null>");
  EXPECT_EQ(prop(back, DB_PROP_PARENT_ID), "<null>");
  db_object_release(back);
  object_cache_release(compact);
  db_object_release(object);
  EXPECT_EQ(object_cache_store(nullptr), nullptr);
}

TEST_F(ObjectCacheTest, WritingAndRemovingPropertiesMovesTheBlock) {
  // Null is a valid start: the first write makes the block. Every write or removal may return
  // another address, so the result must replace the old pointer each time.
  compact_object *c = nullptr;
  compact_value title = compact_value_text("Jazz");
  c = object_cache_set_prop(c, DB_PROP_DC_TITLE, &title);
  ASSERT_NE(c, nullptr);
  compact_value sort = compact_value_text("-dc:date");
  c = object_cache_set_prop(c, DB_PROP_QH_SORT, &sort);
  EXPECT_STREQ(object_cache_get_prop(c, DB_PROP_QH_SORT).text, "-dc:date");
  // The default order removes the property; reading gives the default.
  compact_value plain = compact_value_text("+dc:title");
  c = object_cache_set_prop(c, DB_PROP_QH_SORT, &plain);
  // The sort order had raised the count to 2; writing its default takes it back to 1.
  EXPECT_EQ(c[0], 1);
  EXPECT_STREQ(object_cache_get_prop(c, DB_PROP_QH_SORT).text, "+dc:title");
  // A value of another type is refused; a number of the own type is written.
  compact_value wrong = compact_value_number(DB_TYPE_SIZE, 5);
  // A refused write still returns the block, so assigning the result does not lose it.
  c = object_cache_set_prop(c, DB_PROP_QH_PLAYCOUNT, &wrong);
  EXPECT_EQ(c[0], 1);
  compact_value count = compact_value_number(DB_TYPE_UINT, 5);
  c = object_cache_set_prop(c, DB_PROP_QH_PLAYCOUNT, &count);
  EXPECT_EQ(object_cache_get_prop(c, DB_PROP_QH_PLAYCOUNT).number, 5u);
  // Overwriting a text moves its pool reference.
  compact_value other = compact_value_text("Blues");
  // The old text gives up its reference and the new one takes its own, so "Jazz" falls to 0 and
  // "Blues" rises to 1.
  c = object_cache_set_prop(c, DB_PROP_DC_TITLE, &other);
  EXPECT_EQ(refs("Jazz"), 0);
  EXPECT_EQ(refs("Blues"), 1);
  c = object_cache_remove_prop(c, DB_PROP_DC_TITLE);
  EXPECT_EQ(refs("Blues"), 0);
  // A title has no default text, so reading it after the removal gives null.
  EXPECT_EQ(object_cache_get_prop(c, DB_PROP_DC_TITLE).text, nullptr);
  c = object_cache_remove_prop(c, DB_PROP_DC_TITLE);  // absent: unchanged
  // Only the play count is left in the block.
  EXPECT_EQ(c[0], 1);
  object_cache_release(c);
}

TEST_F(ObjectCacheTest, TheComparatorIsAStrictOrder) {
  std::vector<compact_object *> objects;
  // Equal titles occur twice, so the comparator must also return 0 for two different objects.
  const char *titles[] = {"b", "allname", "a", "c", "allname", "b"};
  for (const char *t : titles) {
    db_object *o = make_object({{DB_PROP_DC_TITLE, t}});
    objects.push_back(object_cache_store(o));
    db_object_release(o);
  }
  // A null object takes part as well; it must compare with everything else without breaking the
  // order.
  objects.push_back(nullptr);
  // Irreflexive, antisymmetric and the "all" title first.
  for (compact_object *x : objects) {
    EXPECT_EQ(compare_compact_object_prop(x, x, DB_PROP_DC_TITLE), 0);
    for (compact_object *y : objects)
      EXPECT_EQ(compare_compact_object_prop(x, y, DB_PROP_DC_TITLE), -compare_compact_object_prop(y, x, DB_PROP_DC_TITLE));
  }
  // Only pointers are copied; the objects are still released once, through the first list.
  std::vector<compact_object *> sorted = objects;
  // std::sort needs a strict "less", so an equal result of 0 must count as false.
  std::sort(sorted.begin(), sorted.end(), [](const compact_object *a, const compact_object *b) {
    return compare_compact_object_prop(a, b, DB_PROP_DC_TITLE) < 0;
  });
  std::string order;
  for (compact_object *o : sorted) {
    const char *t = o ? object_cache_get_prop(o, DB_PROP_DC_TITLE).text : nullptr;
    order += t ? t : "-";
    order += ' ';
  }
  // Plain text order would put "allname" after "a"; here it leads, and the null object comes last.
  EXPECT_EQ(order, "allname allname a b b c - ");
  // Flags: equal values are equal, otherwise a plain order.
  db_object *on = make_object({{DB_PROP_DC_TITLE, "x"}, {DB_PROP_QH_COMPILATION, "1"}});
  // This object has no flag and is compared under the default. Its title sorts after the other's
  // while its flag sorts before, so a mix-up of the two properties would show.
  db_object *off = make_object({{DB_PROP_DC_TITLE, "y"}});
  compact_object *con = object_cache_store(on), *coff = object_cache_store(off);
  EXPECT_EQ(compare_compact_object_prop(con, con, DB_PROP_QH_COMPILATION), 0);
  EXPECT_EQ(compare_compact_object_prop(coff, con, DB_PROP_QH_COMPILATION), -1);
  EXPECT_EQ(compare_compact_object_prop(con, coff, DB_PROP_QH_COMPILATION), 1);
  // Both lack the play count: equal under its default.
  EXPECT_EQ(compare_compact_object_prop(con, coff, DB_PROP_QH_PLAYCOUNT), 0);
  for (compact_object *o : {con, coff}) object_cache_release(o);
  db_object_release(on);
  db_object_release(off);
  // The list still holds the null entry, so release has to accept null.
  for (compact_object *o : objects) object_cache_release(o);
}

// Sort keys, read once per object, order every kind of value exactly as
// the comparator orders the objects: texts with the "all" title first,
// dates before 1970 and up to 2038 by their text form, small numbers,
// sizes beyond 32 bits, times, flags with a default, and absent values.
TEST_F(ObjectCacheTest, SortKeysOrderAsTheComparator) {
  // The values sit where a careless key would go wrong. 1901-12-14 and 2038-01-19 lie just inside
  // the range of signed 32-bit seconds, and read as unsigned the years before 1970 would sort
  // last. 4294967296 has only zeros in its low 32 bits, so a cut-off size would fall below 12. As
  // text, track "10" would come before "2".
  struct Case {
    int id;
    std::vector<const char *> values;  // null: the property is absent
    int line;
  } cases[] = {
      {DB_PROP_DC_TITLE, {"b", "allname", "a", "B", nullptr, "\xc3\xa4"}, __LINE__},
      {DB_PROP_DC_DATE,
       {"2020-01-01", "1969-07-20", "1901-12-14T00:00:00", "2038-01-19", "1970-01-01T00:00:00",
        "2020-01-01T10:00:00", nullptr},
       __LINE__},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, {"2", "10", "0", "300", nullptr}, __LINE__},
      {DB_PROP_SIZE, {"5000000000", "12", "4294967296", nullptr}, __LINE__},
      {DB_PROP_DURATION, {"0:03:25.000", "1:00:00", "0:00:01", nullptr}, __LINE__},
      {DB_PROP_RESTRICTED, {"0", "1", nullptr}, __LINE__},
      {DB_PROP_QH_ADDED_TIME, {"1700000000", "12", nullptr}, __LINE__},
  };
  for (const Case &c : cases) {
    std::vector<compact_object *> objects;
    for (const char *value : c.values) {
      // The title case lacks its title on the absent row; the others keep
      // one, as every stored item does.
      std::vector<std::pair<int, std::string>> properties;
      if (c.id != DB_PROP_DC_TITLE) properties.push_back({DB_PROP_DC_TITLE, "t"});
      // An absent value is replaced by an artist, so the object still has something to store.
      properties.push_back(value ? std::make_pair(c.id, std::string(value)) : std::make_pair(DB_PROP_UPNP_ARTIST, std::string("x")));
      db_object *o = make_object(properties);
      objects.push_back(object_cache_store(o));
      db_object_release(o);
    }
    // Every pair is compared in both directions, and each object with itself, so equality is
    // covered too.
    for (size_t i = 0; i < objects.size(); ++i) {
      compact_sort_key a = object_cache_sort_key(objects[i], c.id);
      for (size_t j = 0; j < objects.size(); ++j) {
        compact_sort_key b = object_cache_sort_key(objects[j], c.id);
        int expected = compare_compact_object_prop(objects[i], objects[j], c.id);
        EXPECT_EQ(compare_compact_sort_keys(a, b, c.id), expected)
            << "line " << c.line << ": " << (c.values[i] ? c.values[i] : "-") << " vs "
            << (c.values[j] ? c.values[j] : "-");
        if (c.id != DB_PROP_DC_DATE) continue;
        // Stored dates compare as seconds; the text form agrees.
        std::string x = object_cache_get_prop(objects[i], c.id).date, y = object_cache_get_prop(objects[j], c.id).date;
        // Texts of fixed width from year to second sort as the times do: 2020-01-01 is read back
        // with midnight and so stays before 2020-01-01T10:00:00.
        int by_text = x < y ? -1 : x > y ? 1 : 0;
        EXPECT_EQ(expected, by_text) << "line " << c.line << ": " << x << " vs " << y;
      }
    }
    for (compact_object *o : objects) object_cache_release(o);
  }
}

TEST_F(ObjectCacheTest, TheCacheKeepsItemsByRecord) {
  auto item = [](const char *id, const char *artist) {
    return make_object({{DB_PROP_ID, id},
                        {DB_PROP_DC_TITLE, "Song"},
                        {DB_PROP_UPNP_ARTIST, artist},
                        {DB_PROP_UPNP_CLASS, g_strClassTrack}});
  };
  // The two track records differ by exactly 1024.
  db_object *a = item("5", "Abba"), *b = item("1029", "Bach"), *folder = make_object({{DB_PROP_ID, "7"},
                                                                                       {DB_PROP_DC_TITLE, "F"},
                                                                                       {DB_PROP_UPNP_CLASS, g_strClassContainer}});
  upnp_database_object_cache_add_or_update(a);
  upnp_database_object_cache_add_or_update(b);
  upnp_database_object_cache_add_or_update(folder);
  upnp_database_object_cache_add_or_update(nullptr);
  EXPECT_EQ(upnp_database_object_cache_count(), 2u) << "containers are not cached";
  // 5 and 1029 share a bucket; the first goes, the second stays.
  upnp_database_object_cache_remove(5);
  EXPECT_EQ(upnp_database_object_cache_get_by_index(5), nullptr);
  // The lookup hands out an object that the caller must release.
  db_object *found = upnp_database_object_cache_get_by_index(1029);
  EXPECT_EQ(prop(found, DB_PROP_UPNP_ARTIST), "Bach");
  EXPECT_EQ(prop(found, DB_PROP_ID), "1029");
  db_object_release(found);
  // An update replaces the entry and moves the artist's reference.
  db_object *changed = item("1029", "Brahms");
  upnp_database_object_cache_add_or_update(changed);
  // The record was already there, so the count stays at 1.
  EXPECT_EQ(upnp_database_object_cache_count(), 1u);
  EXPECT_EQ(refs("Bach"), 0);
  EXPECT_EQ(refs("Brahms"), 1);
  // Leaving the cache early lets the counts be read while the pool still exists; TearDown then
  // leaves it a second time, which must do no harm.
  exit_object_cache();
  EXPECT_EQ(refs("Brahms"), 0);
  EXPECT_EQ(refs("Song"), 0) << "no reference of the cache is left";
  for (db_object *o : {a, b, folder, changed}) db_object_release(o);
}

TEST_F(ObjectCacheTest, RecordsOfIdTexts) {
  // The record is the number after the last letter, so 0$38$60P2R17 gives 17 and not 2. A plain
  // number is taken whole, and a text without a number gives 0, as null does.
  struct Case {
    const char *id;
    uint32_t record;
  } cases[] = {{"0$1$7I1234", 1234}, {"0$1$10$52R99", 99}, {"0$38$60P2R17", 17}, {"42", 42}, {nullptr, 0}, {"x", 0}};
  for (const Case &c : cases) EXPECT_EQ(getRecord(c.id), c.record) << (c.id ? c.id : "null");
}

}  // namespace
