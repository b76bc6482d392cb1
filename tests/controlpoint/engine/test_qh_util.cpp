/*
 * Checks the splitting of a command text into an array of arguments, and the joining of such an
 * array into one text. A fixture compares the memory in use before and after each test, so arrays
 * and strings must go back through their release calls on the failing paths too. Tables cover the
 * usual and the refused input, one test lets allocations fail at successive points, and the last
 * feeds the joined text to the splitter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qh_util.h"
#include "upnp_mem.h"

namespace {

class ArgvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // Taken after the allocator is set up, so the comparison at the end counts only what the test
    // itself left behind.
    before_ = upnp_mem_used();
  }
  void TearDown() override {
    // Lifts a failure limit that a test may have left set, so the next one can allocate.
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), before_) << "an array or token was not released";
  }
  int32_t before_ = 0;
};

TEST_F(ArgvTest, SplittingCommandTexts) {
  struct Case {
    int line;
    const char *text;
    int32_t first;
    int32_t slots;
    int32_t result;
    std::vector<std::string> entries;  // the first slots, "<null>" for an empty one; the rest are empty
  } cases[] = {
      {__LINE__, "a \"b c\" d", 0, 16, 0, {"a", "b c", "d"}},
      {__LINE__, "a \"b c\" d", 0, 2, 0, {"a", "b c"}},
      {__LINE__, "a \"b c\" d", 1, 3, 0, {"<null>", "a", "b c"}},
      {__LINE__, "  \t\r\n ", 0, 16, 8, {}},
      {__LINE__, "", 0, 4, 0, {"<null>", "<null>", "<null>", "<null>"}},
      {__LINE__, nullptr, 0, 1, 0, {"<null>"}},
      {__LINE__, "x \"\" y", 0, 3, 0, {"x", "", "y"}},
      {__LINE__, "x \"open to the end", 0, 3, 0, {"x", "open to the end", "<null>"}},
      {__LINE__, "  lead\ttab\r\nline  ", 0, 4, 0, {"lead", "tab", "line", "<null>"}},
      {__LINE__, "one\x01 two", 0, 2, 0, {"one", "two"}},
      {__LINE__, "a", 0, 0, 2, {}},
      {__LINE__, "a", 2, 2, 2, {}},
      {__LINE__, "a", -1, 2, 2, {}},
      {__LINE__, "a", 0, 256, 2, {}},
  };
  // Slots before first stay null, and tokens beyond the last slot are dropped. An empty or null
  // text gives an array of null slots, but one of blanks alone gives 8. The result is 2 for no
  // slots, for a first that is negative or not below slots, and for 256 slots. A control character
  // such as \x01 separates like a blank.
  for (const Case &c : cases) {
    // A pointer that is not null but must not be followed: a failing call has to replace it with
    // null, and the count of -1 with 0.
    char **array = reinterpret_cast<char **>(1);
    int32_t count = -1;
    EXPECT_EQ(qh_util_create_argv_str(c.text, c.first, c.slots, &array, &count), c.result) << "line " << c.line;
    if (c.result != 0) {
      EXPECT_EQ(array, nullptr) << "line " << c.line;
      EXPECT_EQ(count, 0) << "line " << c.line;
      continue;
    }
    int32_t tokens = 0;
    ASSERT_NE(array, nullptr) << "line " << c.line;
    for (int32_t i = 0; i < c.slots; ++i) {
      std::string expected = i < static_cast<int32_t>(c.entries.size()) ? c.entries[static_cast<size_t>(i)] : "<null>";
      EXPECT_EQ(array[i] ? std::string(array[i]) : "<null>", expected) << "line " << c.line << " slot " << i;
      tokens += array[i] != nullptr;
    }
    // count is the number of tokens, not of slots. With first 1 and three slots it is 2, although
    // the tokens sit in slots 1 and 2; the release gets this count, and the memory check shows
    // whether the last token went too.
    EXPECT_EQ(count, tokens) << "line " << c.line;
    qh_util_release_argv_str(&array, count);
    EXPECT_EQ(array, nullptr);
  }
  char **array = nullptr;
  int32_t count = 0;
  EXPECT_EQ(qh_util_create_argv_str("a", 0, 2, nullptr, &count), 2);
  EXPECT_EQ(qh_util_create_argv_str("a", 0, 2, &array, nullptr), 2);
  // Releasing does nothing when there is no array, whatever count is given.
  qh_util_release_argv_str(nullptr, 3);
  qh_util_release_argv_str(&array, 3);
}

TEST_F(ArgvTest, SplittingOutOfMemoryLeavesNothing) {
  // n allocations succeed and the next one fails. The text has three tokens and the array needs
  // room as well, so the failures fall on different steps, and what was already allocated must be
  // given back.
  for (int32_t n = 0; n < 4; ++n) {
    char **array = nullptr;
    int32_t count = 0;
    upnp_mem_fail_after(n);
    EXPECT_EQ(qh_util_create_argv_str("a b c", 0, 4, &array, &count), 8) << n;
    upnp_mem_fail_after(-1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0);
  }
}

TEST_F(ArgvTest, JoiningArguments) {
  struct Case {
    int line;
    std::vector<const char *> arguments;
    int32_t first;
    const char *start;  // text the string holds before, or null for no string
    const char *joined;
  } cases[] = {
      {__LINE__, {"x", "", "y z"}, 0, "", "x \"\" \"y z\""},
      {__LINE__, {"x", nullptr, "y"}, 0, nullptr, "x \"\" y"},
      {__LINE__, {"x", "y"}, 1, "cmd", "cmd y"},
      {__LINE__, {"x"}, 0, "", "x"},
      {__LINE__, {"a b"}, 0, nullptr, "\"a b\""},
      {__LINE__, {"x", "y"}, 2, "kept", "kept"},
  };
  // An argument that is empty or null is written as "", and one with a blank gets quotes. A space
  // goes in front only when the string already holds text: "cmd" becomes "cmd y". With first equal
  // to the number of arguments the string stays as it was.
  for (const Case &c : cases) {
    // Without a start text s is null, and the call has to create the string and store it there.
    // Either way it returns the same pointer, so it is freed once.
    upnp_string *s = c.start ? upnp_string_create(c.start, 16) : nullptr;
    upnp_string *out = qh_string_argv_to_string(const_cast<char *const *>(c.arguments.data()),
                                                static_cast<int32_t>(c.arguments.size()), c.first, &s);
    ASSERT_NE(out, nullptr) << "line " << c.line;
    EXPECT_EQ(out, s) << "line " << c.line;
    EXPECT_STREQ(out->data, c.joined) << "line " << c.line;
    upnp_string_free(s);
  }
  const char *one[] = {"x"};
  upnp_string *s = nullptr;
  // No array, no arguments and no place for the string each give null.
  EXPECT_EQ(qh_string_argv_to_string(nullptr, 1, 0, &s), nullptr);
  EXPECT_EQ(qh_string_argv_to_string(const_cast<char *const *>(one), 0, 0, &s), nullptr);
  EXPECT_EQ(qh_string_argv_to_string(const_cast<char *const *>(one), 1, 0, nullptr), nullptr);
}

// Splitting what joining made gives the arguments back (none holds a quote).
TEST_F(ArgvTest, JoinThenSplitGivesTheArgumentsBack) {
  // The empty argument is the critical one: without its quotes it would vanish and the count would
  // be 3.
  const char *arguments[] = {"play", "", "a b", "c"};
  upnp_string *s = nullptr;
  ASSERT_NE(qh_string_argv_to_string(const_cast<char *const *>(arguments), 4, 0, &s), nullptr);
  char **array = nullptr;
  int32_t count = 0;
  ASSERT_EQ(qh_util_create_argv_str(s->data, 0, 16, &array, &count), 0);
  ASSERT_EQ(count, 4);
  for (int32_t i = 0; i < 4; ++i) EXPECT_STREQ(array[i], arguments[i]) << i;
  qh_util_release_argv_str(&array, count);
  upnp_string_free(s);
}

}  // namespace
