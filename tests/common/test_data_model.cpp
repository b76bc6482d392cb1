#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zm_test_util.h"

// The box is 32-bit little-endian MIPS (o32 ABI, glibc); the build machines
// are x86_64. Both builds run every test, so code that keeps a pointer, a
// size or a file offset in a field only a 64-bit build makes wide enough
// fails in one of them. This file pins down the data model each build is
// for, so that the tests of the 32-bit one cannot quietly become tests of
// something else, and so that the sizes the code may not assume are written
// down next to the build that has them.

namespace {

struct data_model {
  const char *name;
  size_t pointer;
  size_t long_size;
  size_t size_type;
  size_t file_offset;  // off_t: 8 on both only through the large-file flag
  size_t time_type;    // time_t: 4 on the box, so file formats store int64_t
  size_t int64_align;  // 8 on both; differs on i386, which moves struct fields
  bool little_endian;
};

#if defined(__mips__) && defined(__MIPSEL__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
constexpr data_model kTarget = {"mipsel o32", 4, 4, 4, 8, 4, 8, true};
#define ZM_KNOWN_TARGET 1
#elif defined(__x86_64__) && defined(__LP64__)
constexpr data_model kTarget = {"x86_64", 8, 8, 8, 8, 8, 8, true};
#define ZM_KNOWN_TARGET 1
#endif

bool little_endian() {
  const uint32_t word = 0x01020304u;
  unsigned char first;
  memcpy(&first, &word, 1);
  return first == 0x04;
}

TEST(DataModel, MatchesTheTarget) {
#ifndef ZM_KNOWN_TARGET
  GTEST_SKIP() << "no data model recorded for this compiler target";
#else
  const struct {
    int line;
    const char *what;
    size_t got, expected;
  } cases[] = {
      {__LINE__, "sizeof(void *)", sizeof(void *), kTarget.pointer},
      {__LINE__, "sizeof(long)", sizeof(long), kTarget.long_size},
      {__LINE__, "sizeof(size_t)", sizeof(size_t), kTarget.size_type},
      {__LINE__, "sizeof(off_t)", sizeof(off_t), kTarget.file_offset},
      {__LINE__, "sizeof(time_t)", sizeof(time_t), kTarget.time_type},
      {__LINE__, "alignof(int64_t)", alignof(int64_t), kTarget.int64_align},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.expected) << c.what << " on " << kTarget.name << ", line " << c.line;
  EXPECT_EQ(little_endian(), kTarget.little_endian) << kTarget.name;
  // The emulated run exists to run the box's 32-bit code; a host build that
  // reached the emulator would make every test of it meaningless.
  if (zm_test::under_emulation()) {
    EXPECT_EQ(sizeof(void *), 4u) << "emulated, yet not a 32-bit build";
  }
#endif
}

// The files of a test program may be compiled as one unit: the marker must
// not reach the files after this one.
#undef ZM_KNOWN_TARGET

TEST(DataModel, TestsCanStartAProgramOfThisBuild) {
  // Black-box tests start the built programs; in the cross build the kernel
  // cannot run them directly, so the command carries the emulator.
  std::string self = std::string(ZM_BINARY_DIR) + "/tests/common/test_common";
  std::vector<std::string> argv = zm_test::program_command(self);
  argv.push_back("--gtest_filter=DataModel.MatchesTheTarget");
  std::string command = "timeout 60";
  for (const auto &word : argv) command += " '" + word + "'";
  FILE *child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[512];
  while (output.size() < 65536 && fgets(buffer, sizeof buffer, child)) output += buffer;
  int status = pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
