// The failure collector of the tests that run pieces in forked children
// (tests/support/zm_test_netns.h): a failed check's message shows what the
// condition found, not what the variable held before.

#include <gtest/gtest.h>

#include <string>

#include "zm_test_netns.h"

namespace {

// Reads a state the way a wait does: through a pointer, as a condition's
// part, and finds it wrong.
bool state_is_playing(std::string *state) {
  *state = "state=STOPPED";
  return false;
}

TEST(TestChecks, AFailedCheckShowsTheValueItsConditionRead) {
  zm_test::Checks checks;
  std::string state = "(not read yet)";
  checks.expect(state_is_playing(&state), 7, [&] { return "the renderer plays: " + state; });
  EXPECT_EQ(checks.result(), "line 7: the renderer plays: state=STOPPED\n");
}

TEST(TestChecks, AMessageIsMadeOnlyWhenTheCheckFails) {
  zm_test::Checks checks;
  int made = 0;
  checks.expect(true, 8, [&] {
    ++made;
    return std::string("made");
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(checks.result(), "");
  // A message of plain text, or of a C string, still takes the first form.
  checks.expect(false, 9, "plain");
  const char *text = "c string";
  checks.expect(false, 10, [&] { return text; });
  EXPECT_EQ(checks.result(), "line 9: plain\nline 10: c string\n");
}

}  // namespace
