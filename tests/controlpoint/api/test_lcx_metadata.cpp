// Metadata keys of the control-point API read from DIDL-Lite objects: the
// key syntax, the key and resource-attribute tables, the converters, the
// outputs (text, 32-bit, 64-bit), counting, the enumeration of all keys,
// and the parts of a bookmark text. The last test runs the key reader in a
// started library, as the API families do.

#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cp_test_support.h"
#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_lcx_bookmark_parts.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"
#include "zr_ldmr.h"

namespace {

// A music track with three artists and two resources, a folder that has a
// name element instead of dc:title, an album and a picture.
const char k_didl[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
    "<item id=\"t1\" parentID=\"0$1\" restricted=\"1\">"
    "<dc:title>Rock &amp; Roll</dc:title>"
    "<upnp:artist>A</upnp:artist><upnp:artist>B</upnp:artist><upnp:artist>C</upnp:artist>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<qh:rating>true</qh:rating>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10;DLNA.ORG_CI=1\" size=\"1000\" "
    "duration=\"0:00:02.000\">http://h/1.mp3</res>"
    "<res protocolInfo=\"http-get:*:audio/x-mpegurl:*\" size=\"2000\">http://h/2.m3u</res>"
    "<upnp:extra><a x=\"1\">v&amp;</a></upnp:extra>"
    "</item>"
    "<container id=\"f\" parentID=\"0\"><name>Folder</name><upnp:class>object.container.storageFolder</upnp:class>"
    "<microsoft:userEffectiveRatingInStars>x</microsoft:userEffectiveRatingInStars></container>"
    "<container id=\"al\"><dc:title>Album</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>"
    "</container>"
    "<item id=\"p\"><upnp:class>object.item.imageItem.photo</upnp:class><upnp:class>object.thing</upnp:class>"
    "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM\">http://h/p.jpg</res></item>"
    "</DIDL-Lite>";

// Owns the parsed tree for the length of one test. The nodes handed out by object() point into
// that tree, so they must not be used after the Didl has gone out of scope.
struct Didl {
  upnp_xml_node *root = upnp_xml_parse(k_didl);
  ~Didl() { upnp_xml_release(root); }
  // Steps n siblings on from the first child of the root: 0 is the track, 1 the folder, 2 the
  // album, 3 the picture. A failed parse or an n past the last object gives null, so a test can
  // assert on the highest index it needs before using the lower ones.
  const upnp_xml_node *object(size_t n) const {
    const upnp_xml_node *o = root ? root->child : nullptr;
    for (; o && n > 0; --n) o = o->next;
    return o;
  }
};

// Building a std::string from a null pointer is undefined, and null and empty text must stay
// distinguishable in comparisons, so null becomes the marker "<null>" while "" stays "".
std::string text_or_null(const char *s) { return s ? s : "<null>"; }

using cp_test::take;

class LcxMetadata : public ::testing::Test {
 protected:
  // Runs before each test of this fixture. The library test at the end does not use the fixture
  // and therefore calls upnp_mem_init itself.
  void SetUp() override {
    upnp_mem_init();
    upnp_client_register_errors();
  }
};

// The name ends at the first '@' or '.', and the two suffixes are accepted in either order:
// "Title.Count@x" gives attribute x and command Count. A repeated separator stays inside its part,
// so "a.b.c" has the command "b.c". A suffix that is absent gives null, while one that is present
// but empty, as in "@.", gives an empty text. A null key is no error: it returns 0 with null
// parts.
TEST_F(LcxMetadata, KeysSplitIntoNameAttributeAndCommand) {
  struct Case {
    const char *key;
    const char *name;
    const char *attribute;
    const char *command;
  } cases[] = {
      {"Title", "Title", nullptr, nullptr},
      {"Resource@Size", "Resource", "Size", nullptr},
      {"Artist.Count", "Artist", nullptr, "Count"},
      {"Resource@Size.Count", "Resource", "Size", "Count"},
      {"Title.Count@x", "Title", "x", "Count"},
      {"a.b.c", "a", nullptr, "b.c"},
      {"a@b@c", "a", "b@c", nullptr},
      {"", "", nullptr, nullptr},
      {"@.", "", "", ""},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char *name = nullptr, *attribute = nullptr, *command = nullptr;
    EXPECT_EQ(zr_lcx_split_metadatakey(c.key, &name, &attribute, &command), 0);
    const std::string label = text_or_null(c.key);
    EXPECT_EQ(take(name), text_or_null(c.name)) << label;
    EXPECT_EQ(take(attribute), text_or_null(c.attribute)) << label;
    EXPECT_EQ(take(command), text_or_null(c.command)) << label;
  }
  // The attribute and command outputs are optional. Leaving them out must not change where the
  // name is cut: it is still "Resource", not the whole key.
  char *name = nullptr;
  EXPECT_EQ(zr_lcx_split_metadatakey("Resource@Size.Count", &name, nullptr, nullptr), 0);
  EXPECT_EQ(take(name), "Resource");
}

// Outputs are considered in the order text, 32-bit, 64-bit. In the table 0 is success, 10 a text
// that was cut, 706 a value that does not read as a number, and 2 a missing value or no output at
// all. Digits are read up to the first other character, so "42x" gives 42, and a value too large
// for 32 bits is clamped to INT32_MAX. A lone "-" counts as the number 0, but "x" and "" are
// refused.
TEST_F(LcxMetadata, ValuesAndCountsGoToTheFirstOutputGiven) {
  enum Out { TEXT, INT32, UINT64, NONE };
  struct Case {
    const char *value;
    Out out;
    uint32_t size;
    int32_t rc;
    std::string expected;  // the text, or the number written out
    int line;
  } cases[] = {
      {"abc", TEXT, 8, 0, "abc", __LINE__},
      {"abcdef", TEXT, 4, 10, "abc", __LINE__},
      {"", TEXT, 4, 0, "", __LINE__},
      {"-12", INT32, 0, 0, "-12", __LINE__},
      {"42x", INT32, 0, 0, "42", __LINE__},
      {"99999999999", INT32, 0, 0, std::to_string(INT32_MAX), __LINE__},
      {"true", INT32, 0, 0, "1", __LINE__},
      {"FALSE", INT32, 0, 0, "0", __LINE__},
      {"x", INT32, 0, 706, "7", __LINE__},
      {"", INT32, 0, 706, "7", __LINE__},
      {"-", INT32, 0, 0, "0", __LINE__},
      {"18446744073709551615", UINT64, 0, 0, "18446744073709551615", __LINE__},
      {"True", UINT64, 0, 0, "1", __LINE__},
      {"-1", UINT64, 0, 706, "7", __LINE__},
      {"abc", NONE, 0, 2, "", __LINE__},
      {nullptr, TEXT, 8, 2, "", __LINE__},
  };
  for (const Case &c : cases) {
    // The presets reveal what the call wrote. The buffer is full of z up to its own terminator, so
    // a missing end after "abc" would show as "abczzzz". The numbers start at 7, which is why the
    // rows with 706 expect 7: a refused value leaves the output alone.
    char buffer[8] = "zzzzzzz";
    int32_t out32 = 7;
    uint64_t out64 = 7;
    const int32_t rc = zr_lcx_storeMetadataString(c.value, c.out == TEXT ? c.size : 0, c.out == TEXT ? buffer : nullptr,
                                                  c.out == INT32 ? &out32 : nullptr, c.out == UINT64 ? &out64 : nullptr);
    EXPECT_EQ(rc, c.rc) << "line " << c.line;
    std::string written = c.expected;
    // With a null value or no output there is nothing to compare, so written keeps the expected
    // text and the row is decided by its return code alone.
    if (c.out == TEXT && c.value) written = buffer;
    if (c.out == INT32) written = std::to_string(out32);
    if (c.out == UINT64) written = std::to_string(out64);
    EXPECT_EQ(written, c.expected) << "line " << c.line;
  }

  // Three bytes hold two digits and the terminator. The count 7 fits and reads back as 7; 12345 is
  // cut to "12" and reported as 10, so a caller that ignores the code would take the count for 12.
  char buffer[3];
  EXPECT_EQ(zr_lcx_storeMetadataCount(7, sizeof buffer, buffer, nullptr, nullptr), 0);
  EXPECT_EQ(zr_lcx_getMetadataCount(sizeof buffer, buffer, nullptr, nullptr), 7u);
  EXPECT_EQ(zr_lcx_storeMetadataCount(12345, sizeof buffer, buffer, nullptr, nullptr), 10);
  EXPECT_STREQ(buffer, "12");
  int32_t out32 = 0;
  uint64_t out64 = ~0ull;
  // A buffer of size 0 does not count as an output although its pointer is set, so the 32-bit
  // number is the first one given and receives the 3.
  EXPECT_EQ(zr_lcx_storeMetadataCount(3, 0, buffer, &out32, &out64), 0);
  EXPECT_EQ(out32, 3);
  EXPECT_EQ(out64, ~0ull) << "only the first output is written";
  EXPECT_EQ(zr_lcx_storeMetadataCount(4, 0, nullptr, nullptr, &out64), 0);
  EXPECT_EQ(out64, 4u);
  EXPECT_EQ(zr_lcx_getMetadataCount(0, nullptr, nullptr, &out64), 4u);
  EXPECT_EQ(zr_lcx_storeMetadataCount(4, 0, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(zr_lcx_getMetadataCount(0, nullptr, nullptr, nullptr), 0u);
  // A count text that fills its buffer without an end is read within it.
  const char unterminated[2] = {'4', '2'};
  // The reader has to stop at the size passed in, as there is no terminator after the '2' to end
  // the number.
  EXPECT_EQ(zr_lcx_getMetadataCount(sizeof unterminated, unterminated, nullptr, nullptr), 42u);
}

// Occurrences count from 0, so with three artists index 2 gives "C" and index 3 gives 9, not
// found. A resource attribute the element lacks, such as Resolution, is different: it returns 0
// with an empty text. The seek and transcoding values come from the protocolInfo: DLNA.ORG_OP=10
// gives CanTimeSeek 1 and CanByteSeek 0, and DLNA.ORG_CI=1 gives IsTranscoded 1. The second res
// has no such fields, so CanTimeSeek gives 9 there.
TEST_F(LcxMetadata, PropertiesOfDidlObjects) {
  Didl didl;
  ASSERT_NE(didl.object(3), nullptr);
  enum Out { TEXT, INT32 };
  struct Case {
    size_t object;
    const char *name;
    const char *attribute;
    uint32_t occurrence;
    Out out;
    int32_t rc;
    const char *value;
    // The element name the key was resolved to. It depends on the object: "Title" is "dc:title" on
    // the track but "name" on the folder. It is reported on failure too, as for Genre with
    // "upnp:genre"; a name that is neither in the table nor in the object leaves it null.
    const char *name_used;
    // This flag is checked on failing rows as well, where it must be 0; the preset of -1 would
    // show a call that returned without setting it.
    int32_t plain;
    int line;
  } cases[] = {
      {0, "Title", nullptr, 0, TEXT, 0, "Rock & Roll", "dc:title", 1, __LINE__},
      {0, "dc:title", nullptr, 0, TEXT, 0, "Rock & Roll", "dc:title", 1, __LINE__},
      {1, "Title", nullptr, 0, TEXT, 0, "Folder", "name", 1, __LINE__},
      {0, "Artist", nullptr, 2, TEXT, 0, "C", "upnp:artist", 1, __LINE__},
      {0, "Artist", nullptr, 3, TEXT, 9, "", "upnp:artist", 0, __LINE__},
      {0, "Resource", "Size", 0, TEXT, 0, "1000", "res", 0, __LINE__},
      {0, "Resource", "size", 1, TEXT, 0, "2000", "res", 0, __LINE__},
      {0, "Resource", "URI", 1, TEXT, 0, "http://h/2.m3u", "res", 1, __LINE__},
      {0, "Resource", nullptr, 0, TEXT, 0, "http://h/1.mp3", "res", 1, __LINE__},
      {0, "Resource", "Resolution", 0, TEXT, 0, "", "res", 1, __LINE__},
      {0, "Resource", "", 0, TEXT, 0, "", "res", 1, __LINE__},
      {0, "Resource", "CanTimeSeek", 0, TEXT, 0, "1", "res", 0, __LINE__},
      {0, "Resource", "CanByteSeek", 0, TEXT, 0, "0", "res", 0, __LINE__},
      {0, "Resource", "IsTranscoded", 0, TEXT, 0, "1", "res", 0, __LINE__},
      {0, "Resource", "CanTimeSeek", 1, TEXT, 9, "", "res", 0, __LINE__},
      {0, "Resource", "MediaType", 0, TEXT, 0, "Audio", "res", 0, __LINE__},
      {0, "Resource", "MediaType", 1, TEXT, 0, "Playlist", "res", 0, __LINE__},
      {0, "ObjectType", nullptr, 0, TEXT, 0, "Audio", "upnp:class", 0, __LINE__},
      {1, "ObjectType", nullptr, 0, TEXT, 0, "Directory", "upnp:class", 0, __LINE__},
      {3, "ObjectType", nullptr, 1, TEXT, 0, "Unknown", "upnp:class", 0, __LINE__},
      {0, "MediaType", nullptr, 0, TEXT, 0, "Audio", "upnp:class", 0, __LINE__},
      {3, "MediaType", nullptr, 0, TEXT, 0, "Image", "upnp:class", 0, __LINE__},
      {3, "MediaType", nullptr, 1, TEXT, 9, "", "upnp:class", 0, __LINE__},
      {2, "MediaType", nullptr, 0, TEXT, 9, "", "upnp:class", 0, __LINE__},
      {0, "UserRating", nullptr, 0, INT32, 0, "1", "qh:rating", 1, __LINE__},
      {1, "UserRating", nullptr, 0, INT32, 706, "", "microsoft:userEffectiveRatingInStars", 0, __LINE__},
      {0, "Title", nullptr, 0, INT32, 706, "", "dc:title", 0, __LINE__},
      {0, "item", "id", 0, TEXT, 0, "t1", "item", 0, __LINE__},
      {0, "upnp:extra", nullptr, 0, TEXT, 0, "<a x=\"1\">v&amp;</a>", "upnp:extra", 0, __LINE__},
      {0, "Nothing", nullptr, 0, TEXT, 9, "", "<null>", 0, __LINE__},
      {0, "Genre", nullptr, 0, TEXT, 9, "", "upnp:genre", 0, __LINE__},
  };
  for (const Case &c : cases) {
    char buffer[64] = "stale";
    int32_t out32 = -99;
    char *name_used = nullptr;
    int32_t plain = -1;
    // The 1 after the attribute switches the key table on. The -1 and 0 after the occurrence
    // select no local renderer, so the value is read from the object passed first.
    const int32_t rc =
        zr_lcx_get_property(didl.object(c.object), c.name, c.attribute, 1, c.occurrence, -1, 0,
                            c.out == TEXT ? sizeof buffer : 0, c.out == TEXT ? buffer : nullptr,
                            c.out == INT32 ? &out32 : nullptr, nullptr, &name_used, &plain);
    EXPECT_EQ(rc, c.rc) << "line " << c.line;
    EXPECT_EQ(take(name_used), c.name_used) << "line " << c.line;
    EXPECT_EQ(plain, c.plain) << "line " << c.line;
    // On failure the code, the name used and the flag are checked, but not the content of the
    // value outputs.
    if (rc != 0) continue;
    EXPECT_EQ(c.out == TEXT ? std::string(buffer) : std::to_string(out32), c.value) << "line " << c.line;
  }
  // Without the table the name is an element name only.
  char buffer[16];
  EXPECT_EQ(zr_lcx_get_property(didl.object(0), "Title", nullptr, 0, 0, -1, 0, sizeof buffer, buffer, nullptr,
                                nullptr, nullptr, nullptr),
            9);
  EXPECT_EQ(zr_lcx_get_property(didl.object(0), nullptr, nullptr, 1, 0, -1, 0, sizeof buffer, buffer, nullptr,
                                nullptr, nullptr, nullptr),
            2);
  // A value that does not fit is cut and terminated.
  char small[5];
  // "Rock & Roll" needs 12 bytes with its terminator. Five bytes take "Rock" and the terminator,
  // and the code 10 tells the caller that the rest is missing.
  EXPECT_EQ(zr_lcx_get_property(didl.object(0), "Title", nullptr, 1, 0, -1, 0, sizeof small, small, nullptr, nullptr,
                                nullptr, nullptr),
            10);
  EXPECT_STREQ(small, "Rock");

  // Counting nothing is a success: Genre returns 0 with the count 0, where reading the same key
  // returns 9. The object itself counts as an element of its own name, so "item" gives 1 on the
  // track, and a key is counted through its table entry, so "Title" finds the folder's name
  // element.
  struct Count {
    size_t object;
    const char *name;
    uint32_t count;
  } counts[] = {
      {0, "Artist", 3}, {0, "Resource", 2}, {1, "Title", 1}, {0, "item", 1}, {0, "Genre", 0}, {0, "upnp:class", 1},
  };
  // Each count is requested once as text and once as a number, because the first usable output
  // takes the value and one call could not test both.
  for (const Count &c : counts) {
    char text[8] = "";
    int32_t number = -1;
    EXPECT_EQ(zr_lcx_get_property_count(didl.object(c.object), c.name, 1, -1, 0, sizeof text, text, nullptr, nullptr),
              0);
    EXPECT_EQ(std::string(text), std::to_string(c.count)) << c.name;
    EXPECT_EQ(zr_lcx_get_property_count(didl.object(c.object), c.name, 1, -1, 0, 0, nullptr, &number, nullptr), 0);
    EXPECT_EQ(number, static_cast<int32_t>(c.count)) << c.name;
  }
}

// Stands in for a renderer's device information. It supplies a run of elements without a common
// root, with the ampersand still escaped; the test expects "Me & Co", so the reader must accept
// such a fragment and resolve the entity itself.
int32_t local_info(char *buffer, int32_t size) {
  return upnp_client_store_string("<friendlyName>Den</friendlyName><manufacturer>Me &amp; Co</manufacturer>",
                                  static_cast<size_t>(size), buffer);
}

// Here the object is null and the id selects the source: 4096 reads the local renderer's hook and
// 4097 the image renderer's. The code 13 means that the renderer is not available, 9 that it
// answered without the wanted element, and 2 that an argument is invalid.
TEST_F(LcxMetadata, LocalRendererInformationComesFromItsHook) {
  // Value initialisation makes the other hooks null, so the table offers nothing but the device
  // information.
  zr_ldmr_hooks hooks{};
  hooks.get_device_info = local_info;
  ASSERT_EQ(zr_ldmr_set_hook_table(&hooks), 0);
  ASSERT_EQ(zr_ldmr_enable(1), 0);
  char buffer[16] = "";
  char *used = nullptr;
  EXPECT_EQ(zr_lcx_get_property(nullptr, "manufacturer", nullptr, 1, 0, 4096, 1, sizeof buffer, buffer, nullptr,
                                nullptr, &used, nullptr),
            0);
  EXPECT_STREQ(buffer, "Me & Co");
  EXPECT_EQ(take(used), "manufacturer");
  EXPECT_EQ(zr_lcx_get_property_count(nullptr, "friendlyName", 1, 4096, 1, sizeof buffer, buffer, nullptr, nullptr), 0);
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(zr_lcx_get_property(nullptr, "modelName", nullptr, 1, 0, 4096, 1, sizeof buffer, buffer, nullptr, nullptr,
                                nullptr, nullptr),
            9);
  // The image renderer answers through its own hook, once enabled.
  EXPECT_EQ(zr_lcx_get_property(nullptr, "friendlyName", nullptr, 1, 0, 4097, 1, sizeof buffer, buffer, nullptr,
                                nullptr, nullptr, nullptr),
            13);
  // The image renderer has its own table and its own enable call. The query for 4097 just above
  // returned 13 although the table for 4096 was already active, and it succeeds once both steps
  // are done here.
  zr_ldmr_img_hooks image{};
  image.get_device_info = local_info;
  ASSERT_EQ(zr_ldmr_img_set_hook_table(&image), 0);
  ASSERT_EQ(zr_ldmr_img_enable(1), 0);
  EXPECT_EQ(zr_lcx_get_property(nullptr, "friendlyName", nullptr, 1, 0, 4097, 1, sizeof buffer, buffer, nullptr,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(buffer, "Den");
  zr_ldmr_img_clear_hooks();
  upnp_xml_node *tree = nullptr;
  // These argument checks run before the local renderer's hooks are cleared, so the code 2 is due
  // to the bad argument and not to a missing renderer.
  EXPECT_EQ(zr_lcx_get_device_property(4096, 3, "friendlyName", &tree), 2);
  EXPECT_EQ(zr_lcx_get_device_property(-1, 1, "friendlyName", &tree), 2);
  EXPECT_EQ(zr_lcx_get_device_property(4096, 1, nullptr, &tree), 2);
  upnp_string *text = nullptr;
  EXPECT_EQ(zr_lcx_get_device_info(0, 5, &text), 2);
  EXPECT_EQ(zr_lcx_get_device_info(-1, 0, &text), 2);
  EXPECT_EQ(zr_lcx_get_device_info(0, 0, nullptr), 2);
  // Clearing the hooks brings the id back to 13, and it keeps the state of this test from reaching
  // later tests in the same process.
  zr_ldmr_clear_hooks();
  EXPECT_EQ(zr_lcx_get_property(nullptr, "friendlyName", nullptr, 1, 0, 4096, 1, sizeof buffer, buffer, nullptr,
                                nullptr, nullptr, nullptr),
            13);
}

// The last argument of a converter is the direction: 1 turns an API value back into its DIDL form,
// 0 turns DIDL text into the API value. For object types "Audio" becomes "object.item.audioItem",
// and a text that is already a class passes unchanged, even an unusual one like
// "object.custom.thing". Anything else gives 705 and must leave the value as it was.
TEST_F(LcxMetadata, ConvertersWriteBackOnlyObjectTypes) {
  struct Case {
    zr_lcx_metadata_converter converter;
    const char *value;
    int32_t rc;
    const char *expected;
  } cases[] = {
      {zr_lcx_convert_object_type, "Audio", 0, "object.item.audioItem"},
      {zr_lcx_convert_object_type, "object.container", 0, "object.container"},
      {zr_lcx_convert_object_type, "object.custom.thing", 0, "object.custom.thing"},
      {zr_lcx_convert_object_type, "Bogus", 705, "Bogus"},
      {zr_lcx_convert_media_type, "Audio", 705, "Audio"},
      {zr_lcx_convert_server_type, "Server", 705, "Server"},
      {zr_lcx_convert_renderer_type, "Renderer", 705, "Renderer"},
      {zr_lcx_convert_res_media_type, "Audio", 705, "Audio"},
      {zr_lcx_convert_stream_feature, "1", 705, "1"},
  };
  for (const Case &c : cases) {
    // The converter gets the address of the pointer and may put another string there, so it is
    // given a heap copy and not the literal. The check then takes whatever string the pointer
    // holds after the call.
    char *value = upnp_strdup_impl(c.value);
    EXPECT_EQ(c.converter("x", "CanTimeSeek", nullptr, &value, 1), c.rc) << c.value;
    EXPECT_EQ(take(value), c.expected) << c.value;
  }
  char *value = upnp_strdup_impl("anything");
  // In the reading direction the same converter succeeds, and here the input text has no influence
  // on the result: "anything" becomes "Server".
  EXPECT_EQ(zr_lcx_convert_server_type("server", nullptr, nullptr, &value, 0), 0);
  EXPECT_EQ(take(value), "Server");
}

// Collects what the enumeration reports.
struct Collected {
  std::vector<std::tuple<std::string, std::string, uint32_t>> pairs;
  std::vector<uint32_t> opens;  // the totals of the open and close calls
  size_t stop_after = 0;        // 0: take every pair
  // The answer collect gives to calls without a key. Setting it to 0 refuses the delivery at its
  // opening call.
  int32_t accept = 1;
  // Looks for an exact match of key, value and occurrence anywhere in the list, so the tests do
  // not depend on the order in which keys arrive.
  bool has(const std::string &key, const std::string &value, uint32_t occurrence) const {
    for (const auto &p : pairs)
      if (std::get<0>(p) == key && std::get<1>(p) == value && std::get<2>(p) == occurrence) return true;
    return false;
  }
};

// The callback of the enumeration. A null key marks the opening call, which carries the total of
// pairs in occurrence, and the closing call, which carries 0. Calls with a key deliver one pair
// each, and returning 0 ends the delivery.
int32_t collect(zr_context context, const char *key, const char *value, uint32_t occurrence, void *user) {
  Collected *c = static_cast<Collected *>(user);
  // The tests start the enumeration with context 77, so this shows that the value is handed
  // through to the callback unchanged.
  EXPECT_EQ(context, 77u);
  if (!key) {
    EXPECT_EQ(value, nullptr);
    c->opens.push_back(occurrence);
    return c->accept;
  }
  // The tuple copies key and value into its own strings, so nothing here relies on the pointers
  // staying valid after the callback returns.
  c->pairs.emplace_back(key, value, occurrence);
  // The size is tested after the pair was added: with stop_after 2 the second pair is kept and its
  // call returns 0.
  return c->stop_after && c->pairs.size() >= c->stop_after ? 0 : 1;
}

TEST_F(LcxMetadata, EnumerationReportsEveryKeyOfATrack) {
  Didl didl;
  Collected all;
  ASSERT_EQ(zr_lcx_load_metadata(77, didl.object(0), collect, &all), 0);
  ASSERT_EQ(all.opens.size(), 2u);
  EXPECT_EQ(all.opens[0], all.pairs.size()) << "the total counts the pairs";
  EXPECT_EQ(all.opens[1], 0u);
  // A selection of the pairs, not the full list; "B" of Artist, for instance, is left out. Values
  // are reported as text, so UserRating is "true" here although a 32-bit read gives 1. Elements
  // nested in upnp:extra appear under their own names with entities resolved ("v&"), while reading
  // upnp:extra as a property returns its inner markup with "v&amp;" as written.
  const struct {
    const char *key;
    const char *value;
    uint32_t occurrence;
  } expected[] = {
      {"item@id", "t1", 0},
      {"item@parentID", "0$1", 0},
      {"item@restricted", "1", 0},
      {"Title", "Rock & Roll", 0},
      {"Artist", "A", 0},
      {"Artist", "C", 2},
      {"ObjectType", "Audio", 0},
      {"MediaType", "Audio", 0},
      {"UserRating", "true", 0},
      {"Resource@URI", "http://h/1.mp3", 0},
      {"Resource@URI", "http://h/2.m3u", 1},
      {"Resource@ProtocolInfo", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10;DLNA.ORG_CI=1", 0},
      {"Resource@Size", "2000", 1},
      {"Resource@Duration", "0:00:02.000", 0},
      {"Resource@CanTimeSeek", "1", 0},
      {"Resource@CanByteSeek", "0", 0},
      {"Resource@IsTranscoded", "1", 0},
      {"Resource@MediaType", "Audio", 0},
      {"Resource@MediaType", "Playlist", 1},
      {"a", "v&", 0},
      {"a@x", "1", 0},
  };
  for (const auto &e : expected) EXPECT_TRUE(all.has(e.key, e.value, e.occurrence)) << e.key << " " << e.value;
  // The second res has no DLNA flags: no seek keys of occurrence 1.
  EXPECT_FALSE(all.has("Resource@CanTimeSeek", "0", 1));
  EXPECT_FALSE(all.has("Resource@CanTimeSeek", "1", 1));
  // The object's own attributes come before its children's keys.
  ASSERT_FALSE(all.pairs.empty());
  // rfind with start position 0 can match at the very beginning only, which makes this a prefix
  // test.
  EXPECT_EQ(std::get<0>(all.pairs.front()).rfind("item@", 0), 0u);

  // Stopping early is the receiver's choice and not an error, so the call still returns 0.
  Collected first_two;
  first_two.stop_after = 2;
  EXPECT_EQ(zr_lcx_load_metadata(77, didl.object(0), collect, &first_two), 0);
  EXPECT_EQ(first_two.pairs.size(), 2u);
  // A receiver that refuses at the opening gets no pairs but still gets the closing call, so
  // whatever it does at the opening can be undone in one place.
  Collected declined;
  declined.accept = 0;
  EXPECT_EQ(zr_lcx_load_metadata(77, didl.object(0), collect, &declined), 0);
  EXPECT_TRUE(declined.pairs.empty());
  EXPECT_EQ(declined.opens.size(), 2u) << "the delivery is closed also when it was declined";

  // This item has no attributes and its res has neither text nor attributes, so there is no pair
  // to report. The result is 9, and the callback is not called at all, not even to open and close.
  upnp_xml_node *empty = upnp_xml_parse("<item><res/></item>");
  Collected none;
  EXPECT_EQ(zr_lcx_load_metadata(77, empty, collect, &none), 9);
  EXPECT_TRUE(none.opens.empty());
  upnp_xml_release(empty);
  EXPECT_EQ(zr_lcx_load_metadata(77, nullptr, collect, &none), 2);
  EXPECT_EQ(zr_lcx_load_metadata(77, didl.object(0), nullptr, &none), 2);
}

TEST_F(LcxMetadata, BookmarkParts) {
  struct Case {
    const char *text;
    std::vector<std::string> parts;  // "<null>" for an empty part
    int line;
  } cases[] = {
      {"a\\,b,c", {"a,b", "c"}, __LINE__},
      {"a,", {"a"}, __LINE__},
      {",rest,x", {"<null>", "rest", "x"}, __LINE__},
      {"one", {"one"}, __LINE__},
      {"a,,b", {"a", "<null>", "b"}, __LINE__},
      {"\\,", {","}, __LINE__},
      {"", {"<null>"}, __LINE__},
      // A part ending in a backslash: its run is doubled before the comma.
      {"0\\Music\\\\,4", {"0\\Music\\", "4"}, __LINE__},
      {"a\\\\\\,b,c", {"a\\,b", "c"}, __LINE__},
  };
  for (const Case &c : cases) {
    // The reader moves this cursor past each part and sets it to null at the end of the text. A
    // null part alone does not mean the end, since empty parts are null too; a loop has to test
    // the cursor.
    const char *cursor = c.text;
    std::vector<std::string> parts;
    // Each call takes a part or ends the text: at most one call per byte.
    for (size_t i = 0; i <= std::strlen(c.text) && (cursor || parts.empty()); ++i)
      parts.push_back(take(zr_lcx_getNextBookmarkPart(&cursor)));
    EXPECT_EQ(parts, c.parts) << "line " << c.line;
    EXPECT_EQ(cursor, nullptr) << "line " << c.line;
  }
  EXPECT_EQ(take(zr_lcx_getNextBookmarkPart(nullptr)), "<null>");
  // Numbers use the same cursor and consume a whole part: "12x" gives 12, and "-3" and the empty
  // part both give 0. A caller therefore cannot tell a missing number from a real 0.
  const char *cursor = "12x,-3,,7";
  EXPECT_EQ(zr_lcx_getNextBookmarkUInt(&cursor), 12u);
  EXPECT_EQ(zr_lcx_getNextBookmarkUInt(&cursor), 0u);
  EXPECT_EQ(zr_lcx_getNextBookmarkUInt(&cursor), 0u);
  EXPECT_EQ(zr_lcx_getNextBookmarkUInt(&cursor), 7u);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(take(zr_lcx_escapeForBookmark("a,b,")), "a\\,b\\,");
  EXPECT_EQ(take(zr_lcx_unescapeFromBookmark("a\\,b\\,")), "a,b,");
  EXPECT_EQ(take(zr_lcx_escapeForBookmark(nullptr)), "<null>");
  // Escaped parts read back as written, whether a separator follows or not.
  for (const char *text : {"0\\Music\\", "a\\,b", "\\\\", ",", "plain"}) {
    std::string separated = take(zr_lcx_escapeForBookmark(text)) + ",";
    // The cursor points into this string, so the string has to stay alive and unchanged while
    // parts are read from it.
    const char *at = separated.c_str();
    EXPECT_EQ(take(zr_lcx_getNextBookmarkPart(&at)), text);
    EXPECT_EQ(take(zr_lcx_unescapeFromBookmark(take(zr_lcx_escapeForBookmark(text)).c_str())), text);
    // The 0 says that no separator follows, as for the last part of a bookmark. Such a part must
    // read back unchanged as well, including texts that end in backslashes.
    std::string last = take(zr_lcx_escapeBookmarkPart(text, 0));
    at = last.c_str();
    EXPECT_EQ(take(zr_lcx_getNextBookmarkPart(&at)), text);
  }

  // Cuts a bookmark into two parts and a remainder. Unlike most calls tested here it returns 1 for
  // success and 0 for failure. The two parts are unescaped, so 0$1\,2 becomes "0$1,2", and the
  // remainder "12,x" is kept in one piece. An empty or missing first or second part fails and
  // leaves all three outputs null, and a remainder that is absent or empty is null too.
  struct Resolve {
    const char *bookmark;
    int32_t rc;
    const char *first;
    const char *second;
    const char *rest;
  } resolves[] = {
      {"uuid:1,0$1\\,2,12,x", 1, "uuid:1", "0$1,2", "12,x"},
      {"uuid:1,obj", 1, "uuid:1", "obj", "<null>"},
      {"uuid:1,obj,", 1, "uuid:1", "obj", "<null>"},
      {"only", 0, "<null>", "<null>", "<null>"},
      {",obj,rest", 0, "<null>", "<null>", "<null>"},
      {"", 0, "<null>", "<null>", "<null>"},
  };
  for (const Resolve &r : resolves) {
    char *first = nullptr, *second = nullptr, *rest = nullptr;
    EXPECT_EQ(zr_lcx_resolveBookmark(r.bookmark, &first, &second, &rest), r.rc) << r.bookmark;
    EXPECT_EQ(take(first), r.first) << r.bookmark;
    EXPECT_EQ(take(second), r.second) << r.bookmark;
    EXPECT_EQ(take(rest), r.rest) << r.bookmark;
  }
  char *first = nullptr, *second = nullptr;
  // The remainder is optional, but the second part is not: without an output for it the next call
  // is refused and first is null afterwards.
  EXPECT_EQ(zr_lcx_resolveBookmark("a,b,c", &first, &second, nullptr), 1);
  EXPECT_EQ(take(first), "a");
  EXPECT_EQ(take(second), "b");
  EXPECT_EQ(zr_lcx_resolveBookmark("a,b", &first, nullptr, nullptr), 0);
  EXPECT_EQ(first, nullptr);
}

// The accessor of a test family: the track of the fixture, or its count.
const upnp_xml_node *g_object = nullptr;
// The device element name most recently passed to track_accessor, kept as text so that null shows
// as "<null>". It is a global, like g_object, because the accessor receives no user pointer
// through which a test could pass its own state.
std::string g_device_element;

// The library parses the key and calls this with the pieces. A nonzero count asks for the number
// of elements instead of a value, and then attribute, index and the two last outputs are not used.
int32_t track_accessor(zr_context, const char *device_element, int32_t count, const char *name, const char *attribute,
                       uint32_t index, uint32_t size, char *buffer, int32_t *out32, uint64_t *out64, char **name_out,
                       int32_t *plain_out) {
  g_device_element = text_or_null(device_element);
  if (count) return zr_lcx_get_property_count(g_object, name, 1, -1, 0, size, buffer, out32, out64);
  return zr_lcx_get_property(g_object, name, attribute, 1, index, -1, 0, size, buffer, out32, out64, name_out,
                             plain_out);
}

// Shared by the test, which creates the directory, and the function run in the namespace, which
// puts its log and settings there.
const std::string k_metadata_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/lcx_metadata";

// Collects its results in Checks and returns them as a string instead of using the test
// framework's assertions, so it can be handed to ZM_RUN_IN_NETNS.
std::string keys_through_an_accessor() {
  const std::string &scratch = k_metadata_scratch;
  zm_test::Checks checks;
  upnp_mem_init();
  const std::string log = scratch + "/log.txt";
  char out[64] = "";
  const std::string start =
      "StartLCX lcxmeta -appdata " + scratch + " -inipath " + scratch + " -logfile " + log + " -v 1";
  // The library has to be running before any key is extracted; the last check of this function
  // shows the refusal with 11 once it has stopped.
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), sizeof out, out) == 0, __LINE__, "started");
  Didl didl;
  // The accessor reads this borrowed node during the calls below, so didl must stay in scope until
  // the last of them.
  g_object = didl.object(0);
  // Shows how a key reaches the accessor: "Artist.Count" arrives as a count request and
  // "Resource@Size" with its attribute split off. Keys of device information also carry a device
  // element, which can differ from the key: "upnpVersion" arrives with "specVersion". Both device
  // keys end in 9 because the accessor searches the track, which has no such element.
  const struct {
    const char *key;
    uint32_t index;
    int32_t rc;
    const char *value;
    const char *device_element;
    int line;
  } cases[] = {
      {"Title", 0, 0, "Rock & Roll", "<null>", __LINE__},
      {"Artist.Count", 0, 0, "3", "<null>", __LINE__},
      {"Resource@Size", 1, 0, "2000", "<null>", __LINE__},
      {"Resource@CanTimeSeek", 0, 0, "1", "<null>", __LINE__},
      {"Title.Bogus", 0, 2, "", "<null>", __LINE__},
      {"upnpVersion", 0, 9, "", "specVersion", __LINE__},
      {"friendlyName", 0, 9, "", "friendlyName", __LINE__},
  };
  for (const auto &c : cases) {
    char buffer[32] = "stale";
    g_device_element = "<unset>";
    const int32_t rc =
        zr_lcx_extract_metadata(5, track_accessor, c.key, c.index, sizeof buffer, buffer, nullptr, nullptr, nullptr,
                                nullptr);
    // The buffer is compared on failures as well: "stale" must have been replaced by an empty
    // text, even for the unknown command.
    checks.expect(rc == c.rc && std::string(buffer) == c.value, c.line,
                  std::string(c.key) + ": " + std::to_string(rc) + " " + buffer);
    // With the code 2 the key is rejected for its command, so no device element is checked for
    // that row.
    if (c.rc != 2)
      checks.expect(g_device_element == c.device_element, c.line, "device element " + g_device_element);
  }
  // The element text "true" arrives as the number 1, the same conversion as in a direct property
  // read.
  int32_t rating = -1;
  checks.expect(zr_lcx_extract_metadata(5, track_accessor, "UserRating", 0, 0, nullptr, &rating, nullptr, nullptr,
                                        nullptr) == 0 &&
                    rating == 1,
                __LINE__, [&] { return "rating " + std::to_string(rating); });
  checks.expect(zr_lcx_extract_metadata(5, track_accessor, "Title", 0, 0, nullptr, nullptr, nullptr, nullptr,
                                        nullptr) == 2,
                __LINE__, "no output");
  checks.expect(zr_lcx_extract_metadata(5, nullptr, "Title", 0, 0, nullptr, &rating, nullptr, nullptr, nullptr) == 2,
                __LINE__, "no accessor");
  // Read while the library is still running, so the line must already be in the file and not wait
  // for the shutdown. The log path and the level come from the start command.
  checks.expect(zm_test::read_file(log).find("LCX: Extract metadata: Unknown command: Bogus") != std::string::npos,
                __LINE__, "unknown command logged");
  zr_lcx_ioctl(nullptr, "StopLCX", sizeof out, out);
  // Stopping may still be in progress when the command returns, so the state is polled; without
  // the wait the next call could meet a library that is not yet terminated.
  checks.expect(zm_test::wait_until([] { return zr_lcx_is_terminated() != 0; }, 10), __LINE__, "stopped");
  char buffer[8];
  // The arguments are the ones of a valid request, so the code 11 comes from the stopped library
  // alone.
  checks.expect(zr_lcx_extract_metadata(5, track_accessor, "Title", 0, sizeof buffer, buffer, nullptr, nullptr,
                                        nullptr, nullptr) == 11,
                __LINE__, "refused once stopped");
  return checks.result();
}

TEST(LcxMetadataLibrary, KeysReadThroughAnAccessor) {
  // The directory has to exist before the library starts, because the start command names it for
  // its data, its settings and its log.
  zm_test::run_command({"mkdir", "-p", k_metadata_scratch}, 10);
  ZM_RUN_IN_NETNS(keys_through_an_accessor);
}

}  // namespace
