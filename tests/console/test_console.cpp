// The console program as shipped: started with a scratch data directory,
// stopped by a signal, its ini file and its log on standard output read back.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "zm_test_util.h"

namespace {

TEST(LcxConsole, WritesItsIniFileAndLogsLeveledLinesUntilSignalled) {
  zm_test::ScratchDir dir;
  std::string data = dir.file("data");
  std::string out = dir.file("stdout.txt");
  pid_t pid = zm_test::start_program(ZM_LCX_CONSOLE, {"-appdata", data, "-v", "1", "-httpport", "9085"}, out);
  ASSERT_GT(pid, 0);
  bool started = zm_test::wait_for_text(out, "lcx_console started", 60);
  kill(pid, SIGTERM);
  int status = zm_test::wait_status(pid, 60);
  ASSERT_TRUE(started) << zm_test::read_file(out);
  EXPECT_EQ(status, 0);

  std::string ini = zm_test::read_file(data + "/zavrelmedia.ini");
  const std::string header =
      "#! ZavrelMedia ini file / charset UTF-8\n"
      "#! Change settings by commandline or by editing this file\n";
  EXPECT_EQ(ini.substr(0, header.size()), header);
  EXPECT_NE(ini.find("\n[main]\n"), std::string::npos);
  EXPECT_NE(ini.find("\n# Port of the http server\nhttpport=9085\n\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nv=1\n"), std::string::npos);
  EXPECT_EQ(ini.find("appdata"), std::string::npos);

  const std::regex leveled(R"(\d\d:\d\d:\d\d:\d\d\d  \[Info\] - LOG_SYSTEM: lcx_console started, settings in .*zavrelmedia\.ini)");
  std::string log = zm_test::read_file(out);
  std::smatch found;
  EXPECT_TRUE(std::regex_search(log, found, leveled)) << log;
  EXPECT_NE(log.find("[Info] - LOG_SYSTEM: lcx_console stopping on signal 15, peak memory "), std::string::npos) << log;
}

TEST(LcxConsole, HelpPrintsTheUsage) {
  std::vector<std::string> command = zm_test::program_command(ZM_LCX_CONSOLE);
  command.push_back("help");
  std::string out = zm_test::command_output(command, 4096, 60);
  EXPECT_NE(out.find("\nusage: "), std::string::npos) << out;
  EXPECT_NE(out.find("       all params from the .ini file can be used as an option, preceded by a -\n"),
            std::string::npos);
  EXPECT_NE(out.find("       -ininame filename of ini file\n"), std::string::npos);
}

}  // namespace
