/*
 * Exercises the control point's ini store: the defaults of its base table, the command line, the
 * ini file and later sets. CpIniTest gives each test a store and a scratch data directory; parse()
 * settles the paths and reads the file, so a test writes its ini file and registers extra
 * properties, default files or skip options before calling it. Then text() shows the effective
 * value, and upnp_ini_file_write_properties puts the table on disk. The store is global and counts
 * its users, so each test has to release what it initialised.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnp_cp_ini_file.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

// The base table as the writer lays it out, values at their defaults.
const char k_golden_ini[] =
    "#! ZavrelMedia ini file / charset UTF-8\n"
    "#! Change settings by commandline or by editing this file\n"
    "#! Do not add space characters before or after equal sign!\n"
    "\n"
    "[main]\n"
    "# Visible name in the network\n"
    "friendlyname=\n"
    "\n"
    "# IP address to listen to (default: all networks)\n"
    "ip=\n"
    "\n"
    "# Watch changes in machine's network conf (1: yes, 0: no)\n"
    "nicrestart=1\n"
    "\n"
    "# Verbose level for logging\n"
    "v=0\n"
    "\n"
    "# Compile platform\n"
    "platform=mipsel_gcc344_glibc239_eabi_softfloat\n"
    "\n"
    "# Port of the http server\n"
    "httpport=9000\n"
    "\n"
    "# Do not overwrite ini file after initial read. Default: 0\n"
    "read_only=0\n"
    "\n"
    "# TTL for SSDP packets. Default: 4\n"
    "ssdpttl=4\n"
    "\n"
    "# Logfile where all logs are stored\n"
    "logfile=stdout\n"
    "\n"
    "# clear detected clients table on each restart\n"
    "clearclientsonrestart=0\n"
    "\n"
    "# disable SSDP on localhost\n"
    "disablelocalssdp=0\n"
    "\n";

// One store per test, its data directory in a scratch folder.
class CpIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_ini_file_init();
    ASSERT_TRUE(upnp_ini_file_is_initialized());
  }
  // A store is gone only after as many releases as inits, so this loops until none is left, even
  // when a test stopped early; the limit of 10 keeps a release that does nothing from hanging the
  // run. The log mask is global too and is put back because setting the verbose level changes it.
  void TearDown() override {
    for (int i = 0; i < 10 && upnp_ini_file_is_initialized(); ++i) upnp_ini_file_release();
    upnp_log_set_mode(0);
  }

  // Runs the command-line parser on the program name "/opt/cp/lcx_console",
  // "-appdata <scratch>" and the arguments given.
  int32_t parse(std::vector<std::string> arguments, bool with_appdata = true) {
    // The parser expects the program name as the first argument, and the folder part of it becomes
    // the program directory.
    arguments.insert(arguments.begin(), "/opt/cp/lcx_console");
    if (with_appdata) {
      arguments.push_back("-appdata");
      arguments.push_back(dir_.path());
    }
    // The pointers are taken only after the last push_back, since growing the vector may move the
    // strings. The closing null follows the argv convention and is not part of the count passed
    // on.
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    return upnp_ini_file_parse_cmdline(static_cast<int>(arguments.size()), argv.data());
  }
  std::string ini() const { return dir_.file(UPNP_CP_INI_FILE_NAME); }
  static std::string text(int32_t key) {
    const char *value = upnp_ini_file_getString(key);
    return value ? value : "(none)";
  }

  // GoogleTest builds a new fixture object for each test, so no ini file is carried over from one
  // test to the next.
  zm_test::ScratchDir dir_;
};

TEST_F(CpIniTest, BaseTableAndItsGoldenFile) {
  EXPECT_EQ(text(UPNP_INI_KEY_HTTPPORT), "9000");
  EXPECT_EQ(text(UPNP_INI_KEY_FRIENDLYNAME), "(none)");
  // Keys 10 and 11 lie inside the valid range but have no property in the base table; other tests
  // use 10 as the example of an unknown key.
  EXPECT_FALSE(upnp_ini_file_has_key(10));
  EXPECT_FALSE(upnp_ini_file_has_key(11));
  // The lookup by name ignores case: "SSDPTTL" finds the property named "ssdpttl".
  EXPECT_EQ(upnp_ini_file_getPropertyKey("SSDPTTL"), UPNP_INI_KEY_SSDPTTL);
  EXPECT_STREQ(upnp_ini_file_getPropParamName(UPNP_INI_KEY_READ_ONLY), "read_only");
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);

  // With only -appdata given, the ini path follows the data directory and the file name stays at
  // its default.
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_APPDATA), dir_.path());
  EXPECT_EQ(text(UPNP_INI_KEY_INIPATH), dir_.path());
  EXPECT_STREQ(upnp_ini_file_get_path(), ini().c_str());
  EXPECT_STREQ(upnp_ini_file_get_DATA_Dir(), dir_.path().c_str());
  EXPECT_STREQ(upnp_ini_file_get_EXE_Name(), "/opt/cp/lcx_console");
  EXPECT_STREQ(upnp_ini_file_get_EXE_Dir(), "/opt/cp");
  upnp_ini_file_write_properties();
  // The whole file is compared, so order, help lines, blank lines and line ends count. A property
  // without a value is written as a bare "friendlyname=", and the data directory and ini path do
  // not appear although both were just set.
  EXPECT_EQ(zm_test::read_file(ini()), k_golden_ini);

  // The file read back leaves every value at its default.
  upnp_ini_file_release();
  // The single user was released, so this init starts from the base table and what follows can
  // come only from the file and the command line.
  upnp_ini_file_init();
  ASSERT_EQ(parse({}), 0);
  for (int32_t key = 0; key < UPNP_INI_KEY_COUNT; ++key) {
    // These two are modified by the -appdata that parse() adds, not by the file. The loop also
    // passes over keys without a property, which must answer false.
    if (key == UPNP_INI_KEY_APPDATA || key == UPNP_INI_KEY_INIPATH) continue;
    EXPECT_FALSE(upnp_ini_file_isModified(key)) << key;
  }
}

// Command line and ini file together: the command line wins, the file fills
// what it left unset.
TEST_F(CpIniTest, CommandLineAndFileCases) {
  struct Case {
    int line;
    std::vector<std::string> arguments;
    const char *file;  // contents of the ini file, or null for none
    int32_t key;
    const char *expected;  // effective text, "(none)" for none
    bool modified;
  } cases[] = {
      {__LINE__, {"-v", "255"}, "v=0\n", UPNP_INI_KEY_V, "255", true},
      {__LINE__, {}, "v=3\n", UPNP_INI_KEY_V, "3", true},
      // A name directly followed by an option gets the empty text, which
      // hides the default; the option after it still counts.
      {__LINE__, {"-friendlyname", "-v", "1"}, nullptr, UPNP_INI_KEY_FRIENDLYNAME, "", true},
      {__LINE__, {"-friendlyname", "-v", "1"}, nullptr, UPNP_INI_KEY_V, "1", true},
      {__LINE__, {"--httpport", "8080"}, "httpport=9085\n", UPNP_INI_KEY_HTTPPORT, "8080", true},
      {__LINE__, {"-HTTPPORT", "8080"}, nullptr, UPNP_INI_KEY_HTTPPORT, "8080", true},
      {__LINE__, {}, "httpport=9085\n", UPNP_INI_KEY_HTTPPORT, "9085", true},
      {__LINE__, {"-nosuchkey", "1", "loose"}, nullptr, UPNP_INI_KEY_HTTPPORT, "9000", false},
      // Blanks around "=" make another name, which no key has.
      {__LINE__, {}, "httpport = 9085\n", UPNP_INI_KEY_HTTPPORT, "9000", false},
      {__LINE__, {}, "httpport =9085\nssdpttl= 7\n", UPNP_INI_KEY_SSDPTTL, " 7", true},
      // A value equal to the default is no value.
      {__LINE__, {}, "httpport=9000\n", UPNP_INI_KEY_HTTPPORT, "9000", false},
      {__LINE__, {}, "httpport=\n", UPNP_INI_KEY_HTTPPORT, "9000", false},
      // Comments, sections, leading "=" and other line ends.
      {__LINE__, {}, "[main]\r\n#ssdpttl=9\r\n==ssdpttl=6\r\n", UPNP_INI_KEY_SSDPTTL, "6", true},
      {__LINE__, {}, "# x\n#ssdpttl=9\n", UPNP_INI_KEY_SSDPTTL, "4", false},
      {__LINE__, {}, "ssdpttl=5\tip=1.2.3.4\n", UPNP_INI_KEY_IP, "1.2.3.4", true},
      // Keys kept out of the file are not read from it.
      {__LINE__, {}, "ininame=other.ini\nappdata=/nowhere\n", UPNP_INI_KEY_ININAME, UPNP_CP_INI_FILE_NAME, false},
      // The last line counts without a line end.
      {__LINE__, {}, "v=0\nssdpttl=8", UPNP_INI_KEY_SSDPTTL, "8", true},
  };
  for (const Case &c : cases) {
    // One release and one init keep the user count at one, the same as SetUp left it, and drop the
    // values of the previous row.
    upnp_ini_file_release();
    upnp_ini_file_init();
    // The file of the previous row has to go, because a row with a null file expects none and
    // would otherwise read the old contents.
    upnp_file_unlink(ini().c_str());
    if (c.file) zm_test::write_file(ini(), c.file);
    ASSERT_EQ(parse(c.arguments), 0) << "line " << c.line;
    EXPECT_EQ(text(c.key), c.expected) << "line " << c.line;
    // The modified flag tells a default from a set value where the text alone cannot:
    // "httpport=9000" in the file gives the same text as no file, and must count as unmodified.
    EXPECT_EQ(upnp_ini_file_isModified(c.key), c.modified) << "line " << c.line;
  }
}

// The level given on the command line has to reach the log mask during parsing, in spite of the
// "v=0" in the file. Later sets move the mask at once, without another parse.
TEST_F(CpIniTest, VerboseLevelSetsTheLogMask) {
  zm_test::write_file(ini(), "v=0\n");
  ASSERT_EQ(parse({"-v", "255"}), 0);
  EXPECT_EQ(upnp_log_get_mode(), 255);
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_V, "8");
  EXPECT_EQ(upnp_log_get_mode(), 8);
  // A null value takes the setting back to its default, which is 0 for this key, and the mask
  // follows.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_V, nullptr);
  EXPECT_EQ(upnp_log_get_mode(), 0);
}

TEST_F(CpIniTest, IniFileOptionNamesPathAndName) {
  // The full name is split at its last slash into path and name. The -appdata that parse() appends
  // comes later on the command line and still must not replace the path named here.
  ASSERT_EQ(parse({"-inifile", "/data/x/my.ini"}), 0);
  EXPECT_STREQ(upnp_ini_file_get_path(), "/data/x/my.ini");
  EXPECT_EQ(text(UPNP_INI_KEY_INIPATH), "/data/x");
  EXPECT_EQ(text(UPNP_INI_KEY_ININAME), "my.ini");

  // Back into the scratch folder: neither key is written to the file.
  upnp_ini_file_release();
  upnp_ini_file_init();
  std::string mine = dir_.file("my.ini");
  ASSERT_EQ(parse({"-inifile", mine}), 0);
  EXPECT_STREQ(upnp_ini_file_get_path(), mine.c_str());
  upnp_ini_file_write_properties();
  std::string written = zm_test::read_file(mine);
  // Path and name differ from their defaults in this store, yet the file equals the golden one:
  // both keys are kept out of the file, whatever their values.
  EXPECT_EQ(written, k_golden_ini);
  EXPECT_EQ(written.find("inipath"), std::string::npos);
  EXPECT_EQ(written.find("ininame"), std::string::npos);
}

// Truth and number are separate readings of one text. "no" counts as set although its number is 0;
// "0x1" counts as unset and reads as 0, since hexadecimal is not understood. The number skips
// leading blanks, takes a sign and stops at the first other character, so " 42x" gives 42.
TEST_F(CpIniTest, TruthOfTexts) {
  struct Case {
    int line;
    const char *value;
    int set;
    int32_t number;
  } cases[] = {
      {__LINE__, "no", 1, 0},   {__LINE__, "0x1", 0, 0},  {__LINE__, "1", 1, 1},    {__LINE__, "", 0, 0},
      {__LINE__, " 42x", 1, 42}, {__LINE__, "-7", 1, -7}, {__LINE__, "+3", 1, 3},   {__LINE__, "00", 0, 0},
  };
  for (const Case &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_PLATFORM, c.value);
    EXPECT_EQ(upnp_ini_file_isSet(UPNP_INI_KEY_PLATFORM), c.set) << "line " << c.line;
    // Both queries have to agree for each text, as callers may use either.
    EXPECT_EQ(upnp_ini_file_getBoolean(UPNP_INI_KEY_PLATFORM), c.set != 0) << "line " << c.line;
    EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_KEY_PLATFORM), c.number) << "line " << c.line;
  }
}

// The flag comes from the file itself and has to take effect before the write. The ssdpttl of 2
// from the command line would change the file if it were written, so equal contents show that the
// write was skipped.
TEST_F(CpIniTest, ReadOnlyLeavesTheFileAlone) {
  const std::string before = "read_only=1\nhttpport=9085\n";
  zm_test::write_file(ini(), before);
  ASSERT_EQ(parse({"-ssdpttl", "2"}), 0);
  upnp_ini_file_write_properties();
  EXPECT_EQ(zm_test::read_file(ini()), before);
}

// Values reach the store from the network through the interface (the
// renderer's and the console's settings): one that is not a line of
// well-formed UTF-8 is refused whole and adds no line to the file.
TEST_F(CpIniTest, ValuesThatAreNotOneLineOfUtf8AreRefused) {
  ASSERT_EQ(parse({}), 0);
  // This is the value that has to survive each refusal below; a refused set returns 0 and does not
  // cut the text or clear the property.
  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, "Box"), 1);
  // A lenient decoder would turn C0 8A into a line feed (0x0A) and C0 BC into "<" (0x3C), which is
  // why overlong forms are refused as well as the plain characters. ED A0 80 would be U+D800 and
  // F4 90 80 80 would be U+110000. The literals are split before "b" because a hex escape takes in
  // each hex digit that follows.
  const struct {
    int line;
    const char *value;
  } refused[] = {
      {__LINE__, "Box\nread_only=1"},
      {__LINE__, "Box\rread_only=1"},
      {__LINE__, "Box\xC0\x8Aread_only=1"},  // overlong line feed
      {__LINE__, "\xC0\xBCsvg\xC0\xBE"},     // overlong markup
      {__LINE__, "lone \xED\xA0\x80"},        // surrogate
      {__LINE__, "\xF4\x90\x80\x80"},        // past U+10FFFF
      {__LINE__, "a\xC2\x85" "b"},            // U+0085
      {__LINE__, "a\xE2\x80\xA9" "b"},        // U+2029
  };
  for (const auto &c : refused) {
    EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, c.value), 0) << "line " << c.line;
    EXPECT_EQ(text(UPNP_INI_KEY_FRIENDLYNAME), "Box") << "line " << c.line;
  }
  // Valid sequences of two and four bytes pass unchanged, so the refusals above do not come from a
  // rule that allows ASCII alone.
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, "K\xC3\xBC" "che \xF0\x9F\x8E\xB5"), 1);
  upnp_ini_file_write_properties();
  std::string written = zm_test::read_file(ini());
  EXPECT_NE(written.find("\nfriendlyname=K\xC3\xBC" "che \xF0\x9F\x8E\xB5\n\n"), std::string::npos) << written;
  // The file does hold "read_only=0" from the default; a "read_only=1" could only have come from
  // one of the refused values.
  EXPECT_EQ(written.find("read_only=1"), std::string::npos);
}

TEST_F(CpIniTest, CreatingProperties) {
  // The valid keys run from 0 to UPNP_INI_KEY_COUNT - 1, and a key outside that range gets the
  // same answer as one in use. Names are compared without regard to case, so "HttpPort" collides
  // with "httpport" although key 50 is free.
  struct Case {
    int line;
    int32_t key;
    const char *name;
    int32_t result;
  } cases[] = {
      {__LINE__, UPNP_INI_KEY_MAXVOLUME, "maxvolume", UPNP_INI_CREATED},
      {__LINE__, 1, "ip2", UPNP_INI_KEY_TAKEN},
      {__LINE__, 50, "HttpPort", UPNP_INI_NAME_TAKEN},
      {__LINE__, 51, "", UPNP_INI_NO_NAME},
      {__LINE__, 52, nullptr, UPNP_INI_NO_NAME},
      {__LINE__, UPNP_INI_KEY_COUNT, "beyond", UPNP_INI_KEY_TAKEN},
      {__LINE__, -1, "below", UPNP_INI_KEY_TAKEN},
      {__LINE__, UPNP_INI_KEY_COUNT - 1, "last", UPNP_INI_CREATED},
  };
  for (const Case &c : cases)
    EXPECT_EQ(upnp_ini_file_create_property(c.key, c.name, "100", "help", 0, 0, 0, 0), c.result) << "line " << c.line;
  EXPECT_EQ(text(UPNP_INI_KEY_MAXVOLUME), "100");

  // From here the next allocation fails, until -1 switches the failing off again. The switch is
  // global, so it is turned off before the checks that follow.
  upnp_mem_fail_after(0);
  EXPECT_EQ(upnp_ini_file_create_property(60, "nomemory", nullptr, "", 0, 0, 0, 0), UPNP_INI_NO_MEMORY);
  upnp_mem_fail_after(-1);
  // A creation that failed must leave nothing behind: neither the key nor the name may be found
  // afterwards.
  EXPECT_FALSE(upnp_ini_file_has_key(60));
  EXPECT_EQ(upnp_ini_file_getPropertyKey("nomemory"), UPNP_INI_KEY_NONE);

  // Unknown keys: every query answers as for a missing property.
  EXPECT_EQ(upnp_ini_file_getString(UPNP_INI_KEY_COUNT), nullptr);
  EXPECT_EQ(upnp_ini_file_getString(10), nullptr);
  // A missing property counts as fixed and as not in the file, so a caller that asks first will
  // neither set it nor expect it to be written.
  EXPECT_TRUE(upnp_ini_file_is_fixed(10));
  EXPECT_TRUE(upnp_ini_file_is_not_in_file(-3));
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(10, "x"), 0);
}

TEST_F(CpIniTest, LastFileLineWithoutLineEndIsTaken) {
  // The property has to exist before parse() reads the file, because names without a property are
  // ignored there.
  ASSERT_EQ(upnp_ini_file_create_property(UPNP_INI_KEY_MAXVOLUME, "maxvolume", "100",
                                          "Maximum volume (default: 100)", 0, 0, 0, 0),
            UPNP_INI_CREATED);
  zm_test::write_file(ini(), "[main]\nmaxvolume=80");
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_MAXVOLUME), "80");
}

// The two flags differ in reach. A fixed property refuses sets, keeps its effective value and is
// left out of the file; the other flag is shown here only to keep its property out of the file.
TEST_F(CpIniTest, FixedAndNotInFileFlags) {
  ASSERT_EQ(parse({}), 0);
  upnp_ini_file_set_fixed(UPNP_INI_KEY_PLATFORM, 1);
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_PLATFORM, "x86"), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_PLATFORM), "mipsel_gcc344_glibc239_eabi_softfloat");
  upnp_ini_file_set_not_in_file(UPNP_INI_KEY_SSDPTTL, 1);
  EXPECT_TRUE(upnp_ini_file_is_not_in_file(UPNP_INI_KEY_SSDPTTL));
  upnp_ini_file_write_properties();
  std::string written = zm_test::read_file(ini());
  EXPECT_EQ(written.find("platform="), std::string::npos);
  EXPECT_EQ(written.find("ssdpttl="), std::string::npos);
  EXPECT_NE(written.find("httpport=9000"), std::string::npos);
}

TEST_F(CpIniTest, RestartIsPendingOnlyForLaterChangesOfRestartKeys) {
  // A restart key set on the command line is part of the start itself, so it leaves nothing
  // pending.
  ASSERT_EQ(parse({"-httpport", "9100"}), 0);
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_SSDPTTL, "2");
  EXPECT_EQ(upnp_ini_file_restartPending(), 1);
  // The pending mark stays until it is cleared, so without this call the next check would still
  // see the change of ssdpttl.
  upnp_ini_file_clear_restartPending();
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_NICRESTART, "0");
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
  // Setting the value it has already is no change.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_HTTPPORT, "9100");
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
}

TEST_F(CpIniTest, UsageIsPrintedForHelp) {
  // A request for help makes the parser return 1 instead of 0, even after valid options. The
  // captured text is compared whole, so nothing else may be printed, and the program name in it is
  // the one parse() put first.
  for (const char *asking : {"help", "-?", "--help"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-v", "1", asking}), 1) << asking;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\nusage: /opt/cp/lcx_console\n\n"
              "       all params from the .ini file can be used as an option, preceded by a -\n"
              "       e.g. /opt/cp/lcx_console -v 255\n"
              "       -inifile path and filename of ini file\n"
              "       -inipath path to ini file\n"
              "       -ininame filename of ini file\n")
        << asking;
  }
}

// Reading the file again later fills only what the command line left
// unset; deleting it removes the file at the kept path.
TEST_F(CpIniTest, FileIsReadAgainAndDeleted) {
  // There is no ini file at this point, so httpport stays at its default and remains open for a
  // later read, while ssdpttl is taken by the command line.
  ASSERT_EQ(parse({"-ssdpttl", "2"}), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_HTTPPORT), "9000");
  zm_test::write_file(ini(), "[main]\nhttpport=9333\nssdpttl=9\n");
  // Of the two lines in the file only httpport is used; the 9 for ssdpttl does not displace the 2
  // given on the command line.
  upnp_ini_file_read_properties();
  EXPECT_EQ(text(UPNP_INI_KEY_HTTPPORT), "9333");
  EXPECT_TRUE(upnp_ini_file_isModified(UPNP_INI_KEY_HTTPPORT));
  EXPECT_EQ(text(UPNP_INI_KEY_SSDPTTL), "2");

  upnp_ini_file_delete();
  EXPECT_FALSE(zm_test::exists(ini()));
  // The table keeps its values; a second delete of the missing file is harmless.
  EXPECT_EQ(text(UPNP_INI_KEY_HTTPPORT), "9333");
  upnp_ini_file_delete();
  // The path outlives the deletion, and writing creates the file again from the values in the
  // table.
  upnp_ini_file_write_properties();
  EXPECT_NE(zm_test::read_file(ini()).find("httpport=9333\n"), std::string::npos);
}

TEST_F(CpIniTest, SkippedOptionIsPassedOver) {
  // Only the option itself is passed over, not the word after it, so "-httpport 8000" still
  // counts. Without the skip, "-ssdpttl" directly followed by another option would get the empty
  // text instead of keeping its default 4.
  EXPECT_EQ(upnp_ini_file_add_skip_option("-ssdpttl"), 1);
  ASSERT_EQ(parse({"-ssdpttl", "-httpport", "8000"}), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_SSDPTTL), "4");
  EXPECT_EQ(text(UPNP_INI_KEY_HTTPPORT), "8000");
  // The loop starts at 1 because "-ssdpttl" already holds a place. Repeating "-x" works since
  // equal options are not merged: each takes a place, and the one after the maximum is refused
  // with 0.
  for (int i = 1; i < UPNP_INI_SKIP_OPTIONS_MAX; ++i) EXPECT_EQ(upnp_ini_file_add_skip_option("-x"), 1);
  EXPECT_EQ(upnp_ini_file_add_skip_option("-one-too-many"), 0);
}

// A missing ini file starts as a copy of the newest default file found,
// in the ini folder first, then beside the program.
TEST_F(CpIniTest, DefaultFileIsCopiedToAMissingIniFile) {
  zm_test::write_file(dir_.file("older.ini"), "ssdpttl=5\n");
  zm_test::write_file(dir_.file("newer.ini"), "ssdpttl=6\n");
  // The names are registered before parse(), which does the copying. A name without a file is
  // passed over and does not end the search.
  upnp_ini_file_add_default_file("missing.ini");
  upnp_ini_file_add_default_file("older.ini");
  upnp_ini_file_add_default_file("newer.ini");
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(zm_test::read_file(ini()), "ssdpttl=6\n");
  EXPECT_EQ(text(UPNP_INI_KEY_SSDPTTL), "6");

  // An existing ini file is kept.
  upnp_ini_file_release();
  upnp_ini_file_init();
  // The list is given again because the store is a new one. The existing file's 7 must win over
  // the 6 that the default file would bring.
  zm_test::write_file(ini(), "ssdpttl=7\n");
  upnp_ini_file_add_default_file("newer.ini");
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(text(UPNP_INI_KEY_SSDPTTL), "7");
}

TEST_F(CpIniTest, UnusableDataDirectoryFallsBackToTheProgramFolder) {
  // A regular file stands where a parent folder would be needed, so creating the directory fails
  // whatever rights the test runs with. The false passed to parse() keeps the scratch folder from
  // being given as a second data directory.
  zm_test::write_file(dir_.file("plain"), "x");
  std::string blocked = dir_.file("plain/data");
  testing::internal::CaptureStdout();
  ASSERT_EQ(parse({"-appdata", blocked}, false), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "could not create DataDir \"" + blocked + "\"\nusing strEXEDir \"/opt/cp\" instead\n");
  EXPECT_EQ(text(UPNP_INI_KEY_APPDATA), "/opt/cp");
  EXPECT_EQ(text(UPNP_INI_KEY_INIPATH), "/opt/cp");
}

TEST_F(CpIniTest, ListsAllTextAndCommaItems) {
  // The first flag after the help text is set for key 40 and makes it a list whose value is split
  // at commas.
  ASSERT_EQ(upnp_ini_file_create_property(40, "servers", nullptr, "", 1, 0, 0, 0), UPNP_INI_CREATED);
  // Blanks before an item are dropped and an empty item is kept, so index 3 gives "" and index 4
  // gives "d". Null comes only past the last item, which lets a caller loop until null without
  // stopping at the gap.
  upnp_ini_file_setPropertyByKey(40, "a, b,c,,  d");
  const char *expected[] = {"a", "b", "c", "", "d"};
  for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(upnp_ini_file_get_next_CSV(40, i), expected[i]) << i;
  EXPECT_EQ(upnp_ini_file_get_next_CSV(40, 5), nullptr);
  // A new value must replace the items of the old one: index 1 was "b" a moment ago and now has to
  // be null.
  upnp_ini_file_setPropertyByKey(40, "x");
  EXPECT_STREQ(upnp_ini_file_get_next_CSV(40, 0), "x");
  EXPECT_EQ(upnp_ini_file_get_next_CSV(40, 1), nullptr);
  // Not a list: the value at index 0, never the default.
  EXPECT_EQ(upnp_ini_file_get_next_CSV(UPNP_INI_KEY_HTTPPORT, 0), nullptr);
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_HTTPPORT, "1,2");
  EXPECT_STREQ(upnp_ini_file_get_next_CSV(UPNP_INI_KEY_HTTPPORT, 0), "1,2");
  EXPECT_EQ(upnp_ini_file_get_next_CSV(UPNP_INI_KEY_HTTPPORT, 1), nullptr);

  upnp_string *all = upnp_ini_file_get_all_text();
  ASSERT_NE(all, nullptr);
  // The caller owns the returned string and frees it, so the text is copied first.
  std::string lines = all->data;
  upnp_string_free(all);
  // The 31 characters compared are 15 for "friendlyname=" and its line end, 5 for "ip=" and 11 for
  // "nicrestart=". This listing ends its lines with CR LF, unlike the file, which uses LF alone.
  EXPECT_EQ(lines.compare(0, 31, "friendlyname=\r\nip=\r\nnicrestart="), 0) << lines;
  EXPECT_NE(lines.find("\r\nhttpport=1,2\r\n"), std::string::npos);
  EXPECT_NE(lines.find("\r\nservers=x\r\n"), std::string::npos);
}

// This test stands outside the fixture because it needs the time before the first init, which
// SetUp would already have passed. Queries then answer null or 0, and a creation reports that the
// store is not initialised.
TEST(CpIniLifecycle, UsersAndTheEmptyStore) {
  upnp_mem_init();
  EXPECT_FALSE(upnp_ini_file_is_initialized());
  EXPECT_EQ(upnp_ini_file_getString(UPNP_INI_KEY_HTTPPORT), nullptr);
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT), 0);
  EXPECT_EQ(upnp_ini_file_create_property(50, "early", nullptr, "", 0, 0, 0, 0), UPNP_INI_NOT_INITIALIZED);
  EXPECT_EQ(upnp_ini_file_get_all_text(), nullptr);

  // The count is taken before the first init, so the comparison after the last release shows that
  // the store gave back all it allocated.
  int32_t before = upnp_mem_used();
  upnp_ini_file_init();
  upnp_ini_file_init();
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_HTTPPORT, "1234");
  // Two inits make two users: the first release must leave the store and its value 1234 in place,
  // and only the second takes it down.
  upnp_ini_file_release();
  EXPECT_TRUE(upnp_ini_file_is_initialized());
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT), 1234);
  upnp_ini_file_release();
  EXPECT_FALSE(upnp_ini_file_is_initialized());
  EXPECT_EQ(upnp_mem_used(), before);

  // A later start is a fresh store.
  upnp_ini_file_init();
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT), 9000);
  upnp_ini_file_release();
}

}  // namespace
