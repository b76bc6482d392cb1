// The start-up steps the media server and the transcoding service share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnp_mem.h"
#include "upnp_program_start.h"

namespace {

// Builds a writable argument vector. The strings in texts own the characters and argv points into
// them, so texts must not change afterwards, and a copied Args would still point into the
// original. No null pointer ends argv, so argc() has to be used.
struct Args {
  std::vector<std::string> texts;
  std::vector<char *> argv;
  explicit Args(std::vector<std::string> t) : texts(std::move(t)) {
    for (std::string &text : texts) argv.push_back(&text[0]);
  }
  int argc() const { return static_cast<int>(argv.size()); }
};

TEST(ProgramStart, LogTargetFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char *target;  // null: standard output
  } cases[] = {
      {{"/opt/zm/server"}, "/tmp/ZavrelMediaServer-log.txt"},
      {{"/opt/zm/server", "-logfile", "/data/log.txt"}, "/data/log.txt"},
      {{"/opt/zm/server", "-logfile"}, "/tmp/ZavrelMediaServer-log.txt"},
      {{"/opt/zm/server", "-logfile", "/data/log.txt", "stdout"}, nullptr},
      {{"/opt/zm/server", "stdout"}, nullptr},
  };
  for (const Case &c : cases) {
    Args args(c.args);
    char buffer[256];
    const char *target =
        upnp_program_log_target(args.argc(), args.argv.data(), "ZavrelMediaServer", buffer, sizeof buffer);
    // A null target is turned into a marker text so both sides compare as strings. The rows show
    // that a -logfile without a value falls back to the default path and that stdout wins over
    // -logfile.
    EXPECT_EQ(target ? std::string(target) : "<stdout>", c.target ? c.target : "<stdout>") << c.args.size();
  }
}

TEST(ProgramStart, HomedirMovesTheProgramPath) {
  upnp_mem_init();
  Args moved({"/opt/zm/zavrelmediaserver", "-appdata", "/data", "-homedir", "/home/zm"});
  EXPECT_EQ(upnp_program_find_argument(moved.argc(), moved.argv.data(), "-homedir"), 3);
  upnp_program_apply_homedir(moved.argc(), moved.argv.data());
  EXPECT_STREQ(moved.argv[0], "/home/zm/zavrelmediaserver");
  // The replaced argv[0] is a heap string that the caller must free; it no longer points into
  // texts.
  upnp_free_impl(moved.argv[0]);
  // Started by its bare name, the program still lies in the folder, not
  // beside it ("/home/zmvarnel" before).
  Args bare({"varnel", "-homedir", "/home/zm"});
  upnp_program_apply_homedir(bare.argc(), bare.argv.data());
  EXPECT_STREQ(bare.argv[0], "/home/zm/varnel");
  upnp_free_impl(bare.argv[0]);
  Args without({"/opt/zm/varnel", "-homedir"});
  upnp_program_apply_homedir(without.argc(), without.argv.data());
  // A trailing -homedir has no folder, so argv[0] stays the Args object's own text and must not be
  // freed.
  EXPECT_STREQ(without.argv[0], "/opt/zm/varnel");
  EXPECT_EQ(upnp_program_find_argument(without.argc(), without.argv.data(), "/opt/zm/varnel"), 0);
}

}  // namespace
