// Probes of the builds that run each GoogleTest suite in one process
// (cmake/zm_gtest_suites.cmake, tests/support/zm_gtest_main.cpp). Every
// suite here is a fault that such a build must report: the program is built
// only with -DZM_SUITE_PROBES=ON, and CTest must then fail each of its
// suites. Build it with the emulated way forced natively:
//   cmake ... -DZM_BUILD_TESTS=ON -DZM_SUITE_PROBES=ON -DCMAKE_CROSSCOMPILING_EMULATOR=env
//   ctest -R test_suite_probes   (every test fails)

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace {

// A test that ends its process with status 0 must not hide the failing test
// after it.
TEST(SuiteProbeExit, EndsTheProcessWithStatusZero) { exit(0); }
TEST(SuiteProbeExit, FailsAfterTheExit) { FAIL() << "the failure that an exit(0) before it must not hide"; }

// A printed parameter with an unbalanced '[' must not drop the suites listed
// after it: the one after fails, so a lost suite shows as a pass.
class SuiteProbeBracket : public testing::TestWithParam<std::string> {};
TEST_P(SuiteProbeBracket, FailsWithAnUnbalancedBracketPrinted) { FAIL() << "parameter " << GetParam(); }
INSTANTIATE_TEST_SUITE_P(Printed, SuiteProbeBracket, testing::Values(std::string("[")));

class SuiteProbeAfterBracket : public testing::TestWithParam<int> {};
TEST_P(SuiteProbeAfterBracket, FailsAfterTheBracket) { FAIL() << "a suite listed after a printed '['"; }
INSTANTIATE_TEST_SUITE_P(Later, SuiteProbeAfterBracket, testing::Values(1));

// A test that hangs must be named within its own limit (the program's
// TIMEOUT), not only when its suite's summed limit runs out. It waits 300 s
// at most, far past that limit.
TEST(SuiteProbeHang, PassesFirst) { SUCCEED(); }
TEST(SuiteProbeHang, HangsPastItsLimit) {
  const time_t until = time(nullptr) + 300;
  while (time(nullptr) < until) {
    timespec pause{1, 0};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace
