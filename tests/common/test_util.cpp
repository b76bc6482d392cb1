/*
 * Checks a set of helper functions, mostly by walking tables of inputs and expected results. Many
 * rows carry their own __LINE__, so a failure inside the shared loop names the row it came from.
 * Tests of helpers that hand out pool memory run on the UtilTest fixture, while the plain Util
 * tests cover helpers that write into storage the caller supplies. The temporary base, the
 * resource folder, the resource provider and the allocation failure counter stay set between
 * calls, so a test that changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_util.h"
#include "zm_test_util.h"
#include "zm_test_mem.h"

namespace {

class UtilTest : public zm_test::MemCheckedTest {};

using zm_test::take;

// The title is what lies between the last slash or backslash and the last dot; the extension is
// whatever follows the last dot of the whole name. So "dir.x/file" has the title "file" but the
// extension "x/file", and "/music/.hidden" has nothing before its dot and becomes "No Title". The
// byte E9 alone is taken as Latin-1 and becomes C3 A9, while a name already in UTF-8 keeps its
// bytes.
TEST_F(UtilTest, TitlesAndExtensionsFromNames) {
  struct Case {
    const char *name;
    const char *title;
    const char *extension;
    int line;
  } cases[] = {
      {"/music/Song.mp3", "Song", "mp3", __LINE__},
      {"/pics/lat\xE9n & <p>.jpg", "lat\xC3\xA9n & <p>", "jpg", __LINE__},  // Latin-1 name
      {"/pics/lat\xC3\xA9n.jpg", "lat\xC3\xA9n", "jpg", __LINE__},        // UTF-8 name
      {"C:\\x\\a.b.c", "a.b", "c", __LINE__},
      {"/music/.hidden", "No Title", "hidden", __LINE__},
      {"README", "README", "bin", __LINE__},
      {"dir.x/file", "file", "x/file", __LINE__},
      {"/music/", "No Title", "bin", __LINE__},
      {"", "No Title", "bin", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_build_title_from_filename(c.name)), c.title);
    EXPECT_EQ(take(upnp_get_extension(c.name)), c.extension);
  }
  // The two helpers differ on null: there is no title at all, but the extension still falls back
  // to "bin".
  EXPECT_EQ(upnp_build_title_from_filename(nullptr), nullptr);
  EXPECT_EQ(take(upnp_get_extension(nullptr)), "bin");
}

// Each forbidden character is replaced by one '#', so the length never changes and the work can be
// done in place. The count is a limit in bytes: with 2, "a/b/c" has only the slash at index 1
// replaced and the one at index 3 stays. A count beyond the end, such as 100, must stop at the
// terminator.
TEST(Util, SafeFileNames) {
  struct Case {
    const char *text;
    size_t n;
    const char *result;
    int line;
  } cases[] = {
      {"a/b\\c*d?e<f>g:h|i\"j", 100, "a#b#c#d#e#f#g#h#i#j", __LINE__},
      {"a/b/c", 2, "a#b/c", __LINE__},  // only the first n bytes
      {"AC/DC - Live", 12, "AC#DC - Live", __LINE__},
      {"", 5, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = c.text;
    upnp_util_convert_string_to_filename(&text[0], c.n);
    EXPECT_EQ(text, c.result);
  }
}

// The side that fills its box first sets the scale. For 1920x1080 in 640x480 that is the width,
// 640/1920 = 1/3, so the height is 1080/3 = 360. The other side is rounded to the nearest whole
// number: 100*10/1001 = 0.999 gives 1, where cutting off would give 0. A zero in the source or the
// box means no ratio can be used, and the box comes back as given.
TEST(Util, ProportionalScaleFitsTheBox) {
  struct Case {
    int sw, sh, bw, bh;
    int w, h;
    int line;
  } cases[] = {
      {1600, 1200, 160, 160, 160, 120, __LINE__},
      {1200, 1600, 160, 160, 120, 160, __LINE__},
      {1600, 1200, 160, 0, 160, 0, __LINE__},
      {1600, 1200, 0, 120, 0, 120, __LINE__},
      {0, 1200, 160, 120, 160, 120, __LINE__},
      {800, 600, 160, 120, 160, 120, __LINE__},   // same ratio: the box
      {1920, 1080, 640, 480, 640, 360, __LINE__},
      {100, 333, 100, 100, 30, 100, __LINE__},    // 30.03 rounds down
      {100, 301, 10, 10, 3, 10, __LINE__},        // 3.32
      {1001, 100, 10, 10, 10, 1, __LINE__},       // 0.999 rounds up
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // No row expects -1, so an output that was never written fails the comparison.
    int w = -1;
    int h = -1;
    get_proportional_scale(c.sw, c.sh, c.bw, c.bh, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

// The search takes the first run of digits and dots and drops the dots at its end, so
// "192.168.1.10." has length 12 and "1..." has length 1. It does not ask for four numbers: a lone
// "7" counts as found.
TEST_F(UtilTest, IpAddressesInTexts) {
  struct Case {
    const char *text;
    const char *found;  // null: none
    int offset;
    int length;
    int line;
  } cases[] = {
      {"host 192.168.1.10. up", "192.168.1.10", 5, 12, __LINE__},
      {"http://10.0.0.2:9000/desc.xml", "10.0.0.2", 7, 8, __LINE__},
      {"abc", nullptr, 0, 0, __LINE__},
      {"7", "7", 0, 1, __LINE__},
      {"x 1...", "1", 2, 1, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    int offset = -1;
    int length = -1;
    const char *run = upnp_extract_ipaddress(c.text, &offset, &length);
    // With no run in the text, as in "abc", the result is null but offset and length are still set
    // to 0.
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(length, c.length);
    if (!c.found) {
      EXPECT_EQ(run, nullptr);
      EXPECT_EQ(upnp_copy_ipaddress(c.text), nullptr);
      continue;
    }
    ASSERT_NE(run, nullptr);
    // The result points into the caller's text and is not terminated at the end of the address, so
    // the length is needed with it; upnp_copy_ipaddress gives a separate string.
    EXPECT_EQ(run, c.text + c.offset);
    EXPECT_EQ(take(upnp_copy_ipaddress(c.text)), c.found);
  }
  int offset = -1;
  int length = -1;
  // An empty text is turned away before the outputs are set, unlike "abc" above.
  EXPECT_EQ(upnp_extract_ipaddress("", &offset, &length), nullptr);
  EXPECT_EQ(offset, -1);  // nothing written
  EXPECT_EQ(upnp_extract_ipaddress("1.2", nullptr, &length), nullptr);
  EXPECT_EQ(upnp_copy_ipaddress(nullptr), nullptr);
}

TEST_F(UtilTest, GroupAllocationSetsEveryVariableOrNone) {
  char *name = nullptr;
  int32_t *numbers = nullptr;
  double *values = nullptr;
  // After the count come pairs of a variable's address and a size. The sizes here are deliberately
  // of different integer types: int, size_t and unsigned.
  upnp_group *group = upnp_group_malloc(3, &name, 16, &numbers, sizeof(int32_t) * 4, &values, 8u);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(numbers, nullptr);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(numbers[3], 0);  // zeroed
  // Fifteen characters and the terminator fill the 16 bytes exactly.
  strcpy(name, "fifteen chars!!");
  numbers[3] = 7;
  // The three blocks take 16 + 4*4 + 8 = 40 bytes. The check is a lower bound because the group's
  // own bookkeeping is counted too.
  EXPECT_GE(upnp_mem_used(), start_ + 16 + 16 + 8);
  upnp_group_free(group);
  upnp_group_free(nullptr);

  // The second size is 0: the first block is freed and its variable reset,
  // the third variable is not touched.
  char *first = nullptr;
  char *second = nullptr;
  // This marker address is only compared, never read through. It tells a variable left alone from
  // one that was reset to null.
  char *third = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(upnp_group_malloc(3, &first, 10, &second, 0, &third, 10), nullptr);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(third, reinterpret_cast<char *>(0x1));

  // Each of these calls is refused as a whole: a null address, a negative size, a count of 2 with
  // only one pair, and no pairs at all.
  EXPECT_EQ(upnp_group_malloc(1, nullptr, 10), nullptr);
  EXPECT_EQ(upnp_group_malloc(1, &first, -5), nullptr);
  EXPECT_EQ(upnp_group_malloc(2, &first, 10), nullptr);  // count does not match
  EXPECT_EQ(upnp_group_malloc(0), nullptr);

  upnp_mem_fail_after(2);  // group and first block, then the second fails
  EXPECT_EQ(upnp_group_malloc(2, &first, 10, &second, 10), nullptr);
  upnp_mem_fail_after(-1);
  // The first block had already been allocated when the second failed, so its variable must be
  // reset or it would point to freed memory.
  EXPECT_EQ(first, nullptr);

  // Counting skips the leading argument and ends at the first pair with a null address or a zero
  // size. Here the third pair has size 0, so the result is 2 and the valid fourth pair is not
  // reached.
  EXPECT_EQ(upnp_group_count_args(0, &first, 1, &second, 2, &third, 0, &name, 4), 2);
  EXPECT_EQ(upnp_group_count_args(0, &first, 1, nullptr, 2), 1);
  EXPECT_EQ(upnp_group_count_args(0), 0);
}

TEST_F(UtilTest, TemporaryNamesCountUpInsideTheBaseFolder) {
  zm_test::ScratchDir dir;
  upnp_util_set_temp_base(dir.path().c_str());
  std::string a = take(upnp_make_temp_filename());
  std::string b = take(upnp_make_temp_filename());
  std::string prefix = dir.path() + "/temp/tempfile";
  // These must be ASSERTs: the number is cut out behind the prefix below, and substr or stoi would
  // throw on a name of another shape.
  ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
  ASSERT_EQ(b.compare(0, prefix.size(), prefix), 0) << b;
  EXPECT_EQ(std::stoi(b.substr(prefix.size())), std::stoi(a.substr(prefix.size())) + 1);
  struct stat info;
  // Nothing in this test makes the "temp" folder, so finding it shows that asking for a name
  // creates it.
  ASSERT_EQ(stat((dir.path() + "/temp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  upnp_util_set_temp_base(nullptr);
  std::string c = take(upnp_make_temp_filename());
  const std::string fallback = "/tmp/temp/tempfile";
  EXPECT_EQ(c.compare(0, fallback.size(), fallback), 0) << c;
}

std::string dump(const std::string &bytes, int indent) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  EXPECT_EQ(upnp_hex_dump(bytes.data(), bytes.size(), stream, indent), 0);
  // The stream's buffer and size are only settled once it is flushed or closed, so this must come
  // before they are read. The buffer comes from the C library and is released with free, not with
  // the pool's function.
  fclose(stream);
  std::string s(text, size);
  free(text);
  return s;
}

// A space follows each byte, except that a line break takes its place after the sixteenth when
// more bytes follow. The last byte keeps its space before the final line break, so 16 bytes end in
// "0F \n" but the first line of 17 ends in "0F\n". The indent is repeated on each line.
TEST(Util, HexDumpSixteenPerLine) {
  std::string bytes;
  for (int i = 0; i < 17; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(dump(bytes, 2),
            "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
            "  10 \n");
  EXPECT_EQ(dump(bytes.substr(0, 16), 0), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n");
  // A byte above 7F must not be sign-extended, which would print more than two digits.
  EXPECT_EQ(dump("\xFF", 1), " FF \n");
  EXPECT_EQ(upnp_hex_dump(nullptr, 3, stdout, 0), -1);
  EXPECT_EQ(upnp_hex_dump("a", 0, stdout, 0), -1);
  EXPECT_EQ(upnp_hex_dump("a", 1, nullptr, 0), -1);
}

int g_provider_calls = 0;
// Follows the provider contract: 1 with a pool buffer that the caller frees, or 0 with the outputs
// left alone. The size 13 is the length of "from provider" without its terminator.
int test_provider(const char *name, uint32_t *size, char **buffer) {
  ++g_provider_calls;
  if (strcmp(name, "builtin.txt") != 0) return 0;
  *buffer = upnp_strdup_impl("from provider");
  *size = 13;
  return 1;
}

TEST_F(UtilTest, ResourcesAreReadWholeFromTheDirectory) {
  zm_test::ScratchDir dir;
  // The explicit length 11 is needed because of the zero byte at index 7; without it the string
  // would end after "clients".
  std::string content("clients\0db\n", 11);
  zm_test::write_file(dir.file("clients.db"), content);
  zm_test::write_file(dir.file("empty.txt"), "");
  mkdir(dir.file("views").c_str(), 0755);
  zm_test::write_file(dir.file("views/default.xml"), "<v/>");
  upnp_resource_set_dir(dir.path().c_str());

  struct Case {
    const char *name;
    int result;
    std::string data;
    int line;
  } cases[] = {
      {"clients.db", 1, content, __LINE__},
      {"views/default.xml", 1, "<v/>", __LINE__},
      {"empty.txt", 1, "", __LINE__},
      {"missing.txt", 0, "", __LINE__},
      {"views", 0, "", __LINE__},  // a folder is no resource
      {"..", 0, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Both outputs start with values no result should leave behind. A failed lookup has to set the
    // buffer to null, and the empty file has to give a real buffer with size 0.
    uint32_t size = 99;
    char *buffer = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(upnp_resource_get(c.name, &size, &buffer), c.result);
    if (c.result) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(std::string(buffer, size), c.data);
      upnp_free_impl(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr);
    }
  }

  uint32_t size = 0;
  char *buffer = nullptr;
  EXPECT_EQ(upnp_resource_get(nullptr, &size, &buffer), 0);
  EXPECT_EQ(upnp_resource_get("clients.db", nullptr, &buffer), 0);
  EXPECT_EQ(upnp_resource_get("clients.db", &size, nullptr), 0);

  // The path (format buffer, record, text) and the file record succeed,
  // the buffer for the contents does not.
  upnp_mem_fail_after(4);
  EXPECT_EQ(upnp_resource_get("clients.db", &size, &buffer), 0);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(buffer, nullptr);

  // A file missing from the directory is asked of the provider.
  upnp_resource_set_provider(test_provider);
  g_provider_calls = 0;
  EXPECT_EQ(upnp_resource_get("builtin.txt", &size, &buffer), 1);
  EXPECT_EQ(std::string(buffer, size), "from provider");
  upnp_free_impl(buffer);
  EXPECT_EQ(upnp_resource_get("clients.db", &size, &buffer), 1);
  upnp_free_impl(buffer);
  // Only "builtin.txt" was asked of the provider; "clients.db" was found in the directory, which
  // comes first.
  EXPECT_EQ(g_provider_calls, 1);
  upnp_resource_set_provider(nullptr);

  // Without a directory set, the folder "resources" beside the program.
  upnp_resource_set_dir(nullptr);
  // Holds as long as the folder beside the test program has no "clients.db" of its own.
  EXPECT_EQ(upnp_resource_get("clients.db", &size, &buffer), 0);
}

// Resource names come from URLs: no name reaches outside the folder, whether
// by "..", absolutely or encoded. Links inside the folder are the
// installer's (packages link the folder's files to where they keep them)
// and are followed wherever they lead.
TEST_F(UtilTest, ResourcesStayInsideTheirFolder) {
  zm_test::ScratchDir dir;
  const std::string folder = dir.file("resources");
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/flash").c_str(), 0755);
  zm_test::write_file(dir.file("secret.txt"), "secret");
  zm_test::write_file(folder + "/page.htm", "page");
  // Two dots within a name are not a step to the parent folder, so this file must stay readable.
  zm_test::write_file(folder + "/flash/a..b.txt", "dots");
  symlink(dir.file("secret.txt").c_str(), (folder + "/out.txt").c_str());
  symlink(dir.path().c_str(), (folder + "/up").c_str());
  symlink((folder + "/page.htm").c_str(), (folder + "/in.htm").c_str());
  upnp_resource_set_dir(folder.c_str());
  upnp_resource_set_provider(test_provider);
  // The counter is shared with the test above and would otherwise carry its calls over.
  g_provider_calls = 0;
  struct Case {
    std::string name;
    const char *data;  // null: refused
    int line;
  } cases[] = {
      {"page.htm", "page", __LINE__},
      {"in.htm", "page", __LINE__},  // a link that stays inside
      {"flash/a..b.txt", "dots", __LINE__},
      {"../secret.txt", nullptr, __LINE__},
      {"flash/../../secret.txt", nullptr, __LINE__},
      {"..\\secret.txt", nullptr, __LINE__},
      {dir.file("secret.txt"), nullptr, __LINE__},
      {"/" + dir.file("secret.txt"), nullptr, __LINE__},
      {"out.txt", "secret", __LINE__},        // a file linked from elsewhere
      {"up/secret.txt", "secret", __LINE__},  // a folder linked from elsewhere
      {"%2e%2e/secret.txt", nullptr, __LINE__},
      {"flash/..", nullptr, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    uint32_t size = 0;
    char *buffer = nullptr;
    EXPECT_EQ(upnp_resource_get(c.name.c_str(), &size, &buffer), c.data ? 1 : 0);
    EXPECT_EQ(buffer ? std::string(buffer, size) : std::string("(none)"), c.data ? c.data : "(none)");
    upnp_free_impl(buffer);
  }
  // Only the name that is missing but harmless reaches the provider.
  EXPECT_EQ(g_provider_calls, 1);
  upnp_resource_set_provider(nullptr);
  upnp_resource_set_dir(nullptr);
}

// Resource durations of servers come in every shape; the renderer side
// wants one.
TEST(Util, ScrubbedDurations) {
  struct Case {
    int line;
    const char *duration;
    const char *scrubbed;
  } cases[] = {
      {__LINE__, "1:02:03.5", "00001:02:03.005"},
      {__LINE__, "75", "00000:00:59.000"},
      {__LINE__, "0:61:00", "00000:59:00.000"},
      {__LINE__, "2:03", "00000:02:03.000"},
      {__LINE__, "123456:00:00.1234", "99999:00:00.999"},
      {__LINE__, "0:00:01.500", "00000:00:01.500"},
      {__LINE__, "", "00000:00:00.000"},
      {__LINE__, "x:1y:2z.3w", "00000:01:02.003"},
      {__LINE__, "1:2:3:4", "00001:03:04.000"},
      {__LINE__, "99999999999999999999", "00000:00:59.000"},
  };
  for (const Case &c : cases) {
    // The starting text shows, in the null case below, that the buffer was not written.
    char buffer[UPNP_SCRUBBED_DURATION_SIZE] = "untouched";
    upnp_util_scrub_res_duration(c.duration, buffer);
    EXPECT_STREQ(buffer, c.scrubbed) << "line " << c.line;
  }
  char buffer[UPNP_SCRUBBED_DURATION_SIZE] = "untouched";
  upnp_util_scrub_res_duration(nullptr, buffer);
  EXPECT_STREQ(buffer, "untouched");
  upnp_util_scrub_res_duration("1:00", nullptr);
}

// The slash after the base is added only when the base is not empty and lacks one. An extension
// the URL already ends in, whatever its case, is not added twice, so "x.ogg" with "OGG" keeps a
// single ".ogg". "jpeg" is appended, but the longer "mpeg4" is left out.
TEST_F(UtilTest, EmbeddedResourceUrls) {
  struct Case {
    int line;
    const char *base;
    const char *url;
    const char *extension;
    const char *created;
    const char *parsed;
  } cases[] = {
      {__LINE__, "/a", "x", "mp3", "/a/httpproxy/embeddedx.mp3", "x.mp3"},
      {__LINE__, "http://h:9000/", "http://s/a b.MP3", "mp3", "http://h:9000/httpproxy/embeddedhttp:%2F%2Fs%2Fa%20b.MP3",
       "http://s/a b.MP3"},
      {__LINE__, nullptr, "x", nullptr, "httpproxy/embeddedx", "x"},
      {__LINE__, "", "x", "jpeg", "httpproxy/embeddedx.jpeg", "x.jpeg"},
      {__LINE__, "/a", "x", "mpeg4", "/a/httpproxy/embeddedx", "x"},
      {__LINE__, "/a", "x.ogg", "OGG", "/a/httpproxy/embeddedx.ogg", "x.ogg"},
  };
  for (const Case &c : cases) {
    char *created = upnp_util_create_embedded_url(c.base, c.url, c.extension);
    ASSERT_NE(created, nullptr) << "line " << c.line;
    EXPECT_STREQ(created, c.created) << "line " << c.line;
    // Parsing undoes the escaping but keeps an appended extension: "x" created with "mp3" comes
    // back as "x.mp3", not as "x".
    char *parsed = upnp_util_parse_embedded_url(created);
    EXPECT_STREQ(parsed, c.parsed) << "line " << c.line;
    upnp_free_impl(parsed);
    upnp_free_impl(created);
  }
  EXPECT_EQ(upnp_util_create_embedded_url("/a", nullptr, "mp3"), nullptr);
  EXPECT_EQ(upnp_util_parse_embedded_url("/a/httpproxy/other"), nullptr);
  EXPECT_EQ(upnp_util_parse_embedded_url(nullptr), nullptr);
}

}  // namespace
