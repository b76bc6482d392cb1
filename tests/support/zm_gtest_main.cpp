// The main of every test program. Besides GoogleTest's own, a run whose every
// test skipped ends with status 77, which CTest takes for a skip: a program
// that runs a whole suite in one process (the emulated build) is then not
// reported as passed, and one test that skips among others that ran leaves
// the run to pass or fail by those.

#include <gtest/gtest.h>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest &run = *testing::UnitTest::GetInstance();
  if (failed == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return 77;
  return failed;
}
