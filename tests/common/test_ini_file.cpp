#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "upnp_encoding.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

// UTF-16LE bytes of a UTF-8 text (characters of the basic plane only, which
// is all the fixtures use).
std::string utf16le(const std::string &utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t unit;
    if (c < 0x80) {
      unit = c;
      i += 1;
    } else if (c < 0xE0) {
      unit = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      unit = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    }
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

const std::string k_bom("\xFF\xFE", 2);

std::string utf16_file(const std::string &utf8) { return k_bom + utf16le(utf8); }

// Translation fixtures: a small English and German text.
const char k_strings_en[] =
    "|friendlyname|Name of the server \xE2\x80\x93 shown to clients\n"
    "|friendlyname?Help for the name\n"
    "|contentdir|Shared folders\n"
    "|language|Language\n"
    "|short|Short\n"
    "|shortlonger|Long one\n"
    "|emptytext|\n"
    "|allname|All\n";
const char k_strings_de[] =
    "|friendlyname|Name des Servers\n"
    "|language|Sprache\n"
    "|allname|Alle\n";

// A program installed in a scratch folder: program directory with its
// resources, a data directory given by -appdata, and the log.
class IniStore : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    prog_ = dir_.file("prog");
    data_ = dir_.file("data");
    ASSERT_EQ(mkdir(prog_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((prog_ + "/resources").c_str(), 0777), 0);
    write_strings("en", k_strings_en);
    write_strings("de", k_strings_de);
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  }

  void TearDown() override {
    upnp_ini_file_release();
    upnp_ini_file_set_hooks(nullptr);
    upnp_ini_file_set_program(UPNP_INI_PROGRAM_MEDIASERVER);
    g_FORCE_UTF8_INIFILE = 0;
    g_nInstance = 0;
    upnp_log_exit();
    upnp_log_set_mode(0);
  }

  void write_strings(const std::string &language, const std::string &utf8) {
    zm_test::write_file(prog_ + "/resources/strings-" + language + ".txt", utf16_file(utf8));
  }

  // Runs the settings start-up with the program path, -appdata and the
  // given further arguments.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {prog_ + "/zavrelmediaserver", "-appdata", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
  }

  void restart(std::vector<std::string> extra = {}) {
    upnp_ini_file_release();
    start(std::move(extra));
  }

  std::string ini_path() const { return data_ + "/zavrelmedia-server.ini"; }
  std::string log() const { return zm_test::read_file(dir_.file("log.txt")); }
  static std::string value(int32_t key) {
    const char *text = upnp_ini_file_getString(key);
    return text ? text : "<unset>";
  }
  void write_ini(const std::string &bytes) {
    ASSERT_EQ(mkdir(data_.c_str(), 0777) == 0 || errno == EEXIST, true);
    zm_test::write_file(ini_path(), bytes);
  }

  zm_test::ScratchDir dir_;
  std::string prog_;
  std::string data_;
};

TEST_F(IniStore, StartsWithBuiltInDefaultsAndDerivedDirectories) {
  start();
  struct expectation {
    int line;
    int32_t key;
    std::string value;
  };
  const expectation cases[] = {
      {__LINE__, UPNP_INI_LANGUAGE, "en"},
      {__LINE__, UPNP_INI_FOLLOWLINKS, "1"},
      {__LINE__, UPNP_INI_ENABLEWEB, "2"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "16384"},
      {__LINE__, UPNP_INI_ADSERVICEUSER, "tawnrig"},
      {__LINE__, UPNP_INI_ADSERVICEPASSWORD, "tawnrig"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "4096"},
      {__LINE__, UPNP_INI_PLATFORM, "mipsel_gcc344_glibc239_eabi_softfloat_oem"},
      {__LINE__, UPNP_INI_COMPILATIONSDIR, "Compilations,Sampler"},
      {__LINE__, UPNP_INI_AUTOTREE, "3"},
      {__LINE__, UPNP_INI_DEFAULTVIEW, "advanceddefault"},
      {__LINE__, UPNP_INI_CODEPAGE, "932"},
      {__LINE__, UPNP_INI_SCANTIME, "-1"},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "9030"},
      {__LINE__, UPNP_INI_SSDPTTL, "4"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "<unset>"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "<unset>"},
      {__LINE__, UPNP_INI_UPLOADMUSICDIR, data_ + "/zavrelmedia-server-uploaded-music"},
      {__LINE__, UPNP_INI_ONLINEDIR, data_ + "/zavrelmedia-server-online-data"},
      {__LINE__, UPNP_INI_VARNELDIR, data_ + "/zavrelmedia-server-transcoding-data"},
      {__LINE__, UPNP_INI_MEDIASTATISTICSDIR, data_ + "/media-statistics/"},
      {__LINE__, UPNP_INI_DBDIR, data_ + "/db"},
      {__LINE__, UPNP_INI_CACHEDIR, data_ + "/db/cache"},
  };
  for (const auto &c : cases) EXPECT_EQ(value(c.key), c.value) << "line " << c.line;

  EXPECT_EQ(std::string(upnp_ini_file_get_EXE_Dir()), prog_);
  EXPECT_EQ(std::string(upnp_ini_file_get_DATA_Dir()), data_);
  EXPECT_EQ(std::string(getIniPath()), ini_path());
  for (const char *dir : {"/db", "/db/cache", "/zavrelmedia-server-uploaded-music",
                          "/zavrelmedia-server-transcoding-data"})
    EXPECT_TRUE(zm_test::exists(data_ + dir)) << dir;
  // Without an ini file the first one written is UTF-16LE with its mark.
  EXPECT_EQ(zm_test::read_file(ini_path()).substr(0, 2), k_bom);
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
}

// A folder a setting names grows as a chain inside the data folder only;
// elsewhere, and through a link that leads out of the data folder, only a
// folder whose parent exists is made.
TEST_F(IniStore, FoldersOfSettingsGrowChainsInsideTheDataFolderOnly) {
  start();
  const std::string outside = dir_.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(symlink(outside.c_str(), (data_ + "/out").c_str()), 0);
  struct Case {
    int line;
    std::string folder;
    int result;
    std::string made;  // the folder that must exist afterwards, or must not
  };
  const Case cases[] = {
      {__LINE__, data_ + "/statistics/daily/", 0, data_ + "/statistics/daily"},
      {__LINE__, data_ + "/db", 0, data_ + "/db"},
      {__LINE__, outside + "/one", 0, outside + "/one"},
      {__LINE__, outside + "/two/three", -1, outside + "/two"},
      {__LINE__, data_ + "/out/four/five", -1, outside + "/four"},
      {__LINE__, data_ + "/../outside/six/seven", -1, outside + "/six"},
      {__LINE__, "", -1, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(upnp_ini_file_make_folder(c.folder.c_str()), c.result) << "line " << c.line;
    if (!c.made.empty()) {
      EXPECT_EQ(zm_test::exists(c.made), c.result == 0) << "line " << c.line;
    }
  }
}

TEST_F(IniStore, InstanceNumberNamesIniFileAndDatabaseDirectory) {
  g_nInstance = 2;
  start();
  EXPECT_EQ(std::string(getIniPath()), data_ + "/(2)zavrelmedia-server.ini");
  EXPECT_EQ(value(UPNP_INI_DBDIR), data_ + "/(2)db");
  EXPECT_TRUE(zm_test::exists(data_ + "/(2)zavrelmedia-server.ini"));
}

TEST_F(IniStore, WrittenFileMatchesGoldenFixtureByteForByte) {
  start();
  struct setting {
    int32_t key;
    const char *value;
  };
  const setting known[] = {
      {UPNP_INI_DBDIR, "/zm/db"},
      {UPNP_INI_CACHEDIR, "/zm/db/cache"},
      {UPNP_INI_UPLOADMUSICDIR, "/zm/music"},
      {UPNP_INI_UPLOADPICTUREDIR, "/zm/pictures"},
      {UPNP_INI_UPLOADVIDEODIR, "/zm/videos"},
      {UPNP_INI_ONLINEDIR, "/zm/online"},
      {UPNP_INI_MEDIASTATISTICSDIR, "/zm/stats/"},
      {UPNP_INI_VARNELDIR, "/zm/varnel"},
      {UPNP_INI_FRIENDLYNAME, "K\xC3\xBC" "che \xE2\x82\xAC 1"},
      {UPNP_INI_CONTENTDIR, "M|/share/M\xC3\xBCsik"},
  };
  for (const auto &s : known) ASSERT_EQ(upnp_ini_file_setPropertyByKey(s.key, s.value), 1) << s.key;
  writeProperties();
  std::string golden = zm_test::read_file(ZM_TEST_DATA_DIR "/ini_golden_utf16.ini");
  ASSERT_FALSE(golden.empty());
  EXPECT_TRUE(zm_test::read_file(ini_path()) == golden) << "written file differs from the golden fixture";
}

// Each encoding the file may come in, with a non-ASCII value, read and then
// written back and read again.
TEST_F(IniStore, RoundTripsNonAsciiValuesInEveryEncoding) {
  const std::string name = "K\xC3\xBC" "che \xC3\xA9t\xC3\xA9";             // Küche été
  const std::string euro_name = "Wohnzimmer \xE2\x82\xAC \xE2\x80\x93 2";  // needs UTF-8/16
  struct encoding_case {
    int line;
    const char *label;
    std::string file;
    bool force_utf8;
    std::string expected;
    bool written_utf16;
  };
  const encoding_case cases[] = {
      {__LINE__, "UTF-16LE with mark", utf16_file("[main]\r\nfriendlyname=" + euro_name + "\r\n"), false,
       euro_name, true},
      {__LINE__, "UTF-8 under -utf8", "[main]\nfriendlyname=" + euro_name + "\n", true, euro_name, false},
      {__LINE__, "Latin-1", "[main]\nfriendlyname=K\xFC" "che \xE9t\xE9\n", false, name, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    g_FORCE_UTF8_INIFILE = c.force_utf8 ? 1 : 0;
    write_ini(c.file);
    restart();
    EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), c.expected) << "line " << c.line;
    std::string written = zm_test::read_file(ini_path());
    EXPECT_EQ(written.substr(0, 2) == k_bom, c.written_utf16) << "line " << c.line;
    std::string header = c.written_utf16 ? utf16le("#! VuvareVavidu ini file / charset UTF-16\n")
                                         : "#! VuvareVavidu ini file / charset UTF-8\n";
    EXPECT_EQ(written.find(header), c.written_utf16 ? 2u : 0u) << "line " << c.line;
    restart();
    EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), c.expected) << "second start, line " << c.line;
    EXPECT_TRUE(zm_test::read_file(ini_path()) == written) << "second write differs, line " << c.line;
    upnp_ini_file_release();
    unlink(ini_path().c_str());
  }
}

TEST_F(IniStore, FileWithoutMarkIsLatin1UnlessUtf8IsForced) {
  write_ini("friendlyname=caf\xC3\xA9\n");
  start();
  // Read as Latin-1, the two UTF-8 bytes are two characters.
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "caf\xC3\x83\xC2\xA9");
}

TEST_F(IniStore, IniLinesAreParsedByTheFileRules) {
  write_ini(std::string(
      "#! comment line\r\n"
      "[main]\r\n"
      "# friendlyname=commented\r\n"
      " ip=10.0.0.1\r\n"
      "FriendlyName=x=y\r\n"
      "nosuchkey=1\r\n"
      "=novalue\r\n"
      "httpport\r\n"
      "webnodes=\r\n") +
      "dbdir=" + data_ + "\\db2\r\n" +
      "contentdir=V|/videos/,-P|/pics\r\n"
      "streambuffer=100\r\n"
      "cachemaxsize=-5\r\n"
      "accessuser=admin\r\n"
      "accesspwd=::0123\r\n"
      "httpport=9100");
  start();
  struct expectation {
    int line;
    int32_t key;
    std::string value;
  };
  const expectation cases[] = {
      {__LINE__, UPNP_INI_FRIENDLYNAME, "x=y"},
      {__LINE__, UPNP_INI_IP, "<unset>"},
      {__LINE__, UPNP_INI_WEBNODES, "<unset>"},
      {__LINE__, UPNP_INI_DBDIR, data_ + "/db2"},
      {__LINE__, UPNP_INI_CONTENTDIR, "+V|/videos/,-P|/pics"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "16384"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "<unset>"},
      {__LINE__, UPNP_INI_ACCESSUSER, "admin"},
      {__LINE__, UPNP_INI_ACCESSPWD, "::0123"},
      {__LINE__, UPNP_INI_HTTPPORT, "9100"},
  };
  for (const auto &c : cases) EXPECT_EQ(value(c.key), c.value) << "line " << c.line;
  EXPECT_STREQ(upnp_ini_file_get_next_CSV(UPNP_INI_CONTENTDIR, 0), "+V|/videos");
  EXPECT_STREQ(upnp_ini_file_get_next_CSV(UPNP_INI_CONTENTDIR, 1), "-P|/pics");
}

TEST_F(IniStore, PlainPasswordInFileSwitchesAccessCheckOff) {
  write_ini("accessuser=admin\naccesspwd=secret\n");
  start();
  EXPECT_EQ(value(UPNP_INI_ACCESSUSER), "<unset>");
  EXPECT_EQ(value(UPNP_INI_ACCESSPWD), "<unset>");
}

TEST_F(IniStore, PasswordIsKeptScrambledAndNeverLogged) {
  start({"-v", "1", "-accesspwd", "Geheim42"});
  ASSERT_NE(upnp_ini_file_getString(UPNP_INI_ACCESSPWD), nullptr);
  const std::string stored = upnp_ini_file_getString(UPNP_INI_ACCESSPWD);
  EXPECT_EQ(stored.compare(0, 2, "::"), 0);
  char plain[256];
  upnp_string_decrypt(stored.c_str(), plain, sizeof plain);
  EXPECT_STREQ(plain, "Geheim42");
  // The same password again changes nothing, although scrambling differs.
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, "Geheim42"), 0);
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, stored.c_str()), 0);
  dumpPropertiesToLog();
  std::string text = log();
  EXPECT_NE(text.find("accesspwd=********"), std::string::npos);
  EXPECT_EQ(text.find("Geheim42"), std::string::npos);
  EXPECT_EQ(text.find(stored), std::string::npos);
  // The file keeps the stored form, which the next start accepts.
  restart();
  EXPECT_EQ(value(UPNP_INI_ACCESSPWD), stored);
}

// An advertisement password an older file holds in the clear is taken,
// kept scrambled and written back scrambled; one set later too. Only the
// built-in default, which everyone knows, stays as it is.
TEST_F(IniStore, AdvertisementPasswordIsStoredScrambledUnlessTheBuiltInDefault) {
  write_ini("adserviceuser=me\nadservicepassword=Cl34r-text\n");
  start();
  const std::string stored = value(UPNP_INI_ADSERVICEPASSWORD);
  EXPECT_EQ(stored.compare(0, 2, "::"), 0) << stored;
  char plain[64];
  upnp_string_decrypt(stored.c_str(), plain, sizeof plain);
  EXPECT_STREQ(plain, "Cl34r-text");
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEPASSWORD, "Cl34r-text"), 0) << "the same password";
  restart();
  EXPECT_EQ(value(UPNP_INI_ADSERVICEPASSWORD), stored);
  EXPECT_EQ(zm_test::read_file(ini_path()).find("Cl34r-text"), std::string::npos);

  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEPASSWORD, "S3cond"), 1);
  upnp_string_decrypt(value(UPNP_INI_ADSERVICEPASSWORD).c_str(), plain, sizeof plain);
  EXPECT_STREQ(plain, "S3cond");
  writeProperties();
  restart();
  upnp_string_decrypt(value(UPNP_INI_ADSERVICEPASSWORD).c_str(), plain, sizeof plain);
  EXPECT_STREQ(plain, "S3cond");
  EXPECT_EQ(zm_test::read_file(ini_path()).find("S3cond"), std::string::npos);

  ASSERT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_ADSERVICEPASSWORD, "tawnrig"), 1);
  EXPECT_EQ(value(UPNP_INI_ADSERVICEPASSWORD), "tawnrig");
}

TEST_F(IniStore, CommandLineOverridesFileAndSkipsOtherOptions) {
  write_ini(utf16_file("friendlyname=FromFile\nhttpport=9001\nip=10.0.0.2\n"));
  start({"-v", "1", "-logfile", "/tmp/x", "-friendlyname", "FromCmd", "-FriendlyName", "Ignored",
         "-dlna", "-nossdp", "stray", "-ip", "192.168.1.10", "stdout", "-homedir", "/opt/home"});
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "FromCmd");
  EXPECT_EQ(value(UPNP_INI_HTTPPORT), "9001");
  EXPECT_EQ(value(UPNP_INI_IP), "192.168.1.10");
  std::string text = log();
  EXPECT_NE(text.find("LOG_SYSTEM:cmdparam -friendlyname"), std::string::npos);
  EXPECT_NE(text.find("unknown command line parameter \"Ignored\", skipped."), std::string::npos);
  EXPECT_NE(text.find("unknown command line parameter \"stray\", skipped."), std::string::npos);
  EXPECT_EQ(text.find("unknown command line parameter \"/tmp/x\""), std::string::npos);
  // The program's own switches, as the demo gives them, are no strangers.
  EXPECT_EQ(text.find("unknown command line parameter \"stdout\""), std::string::npos);
  EXPECT_EQ(text.find("unknown command line parameter \"/opt/home\""), std::string::npos);
  // Command-line changes of restart keys are logged but not left pending.
  EXPECT_NE(text.find("restart needed because option friendlyname has changed"), std::string::npos);
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
  // The written file carries the command line's value.
  restart();
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "FromCmd");
}

TEST_F(IniStore, InifileOptionChoosesTheFile) {
  std::string other = dir_.file("other.ini");
  zm_test::write_file(other, "friendlyname=Other\n");
  start({"-INIFILE", other});
  EXPECT_EQ(std::string(getIniPath()), other);
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Other");
}

class IniUsage : public IniStore {};

TEST_F(IniUsage, HelpAndMissingValuesPrintUsageAndExitZero) {
  // The emulator cannot start the test program again, so it forks only.
  GTEST_FLAG_SET(death_test_style, zm_test::under_emulation() ? "fast" : "threadsafe");
  const std::vector<std::string> cases[] = {
      {"-?"}, {"--help"}, {"/help"}, {"-friendlyname", "ok", "-ip"}, {"-logfile"}, {"-inifile"},
  };
  for (const auto &args : cases) {
    EXPECT_EXIT(start(args), ::testing::ExitedWithCode(0), "") << args.back();
  }
}

// Numeric keys take a plain decimal number within their range, from every
// entry; anything else is refused, changes nothing and is logged. An empty
// value still clears a setting, and texts are not checked.
TEST_F(IniStore, NumericValuesAreCheckedForFormAndRangeBeforeTheyAreStored) {
  start();
  upnp_log_set_mode(LOG_SYSTEM);
  struct range_case {
    int line;
    int32_t key;
    const char *value;  // null unsets
    int result;
    std::string stored;
  };
  const range_case cases[] = {
      // Ports: 0 is the default first port, past 65535 nothing binds.
      {__LINE__, UPNP_INI_HTTPPORT, "70000", 0, "<unset>"},
      {__LINE__, UPNP_INI_HTTPPORT, "65535", 1, "65535"},
      {__LINE__, UPNP_INI_HTTPPORT, "65536", 0, "65535"},
      {__LINE__, UPNP_INI_HTTPPORT, "0", 1, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "-1", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "8080x", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, " 8080", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "8080 ", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "+8080", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "0x1f90", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "4294975296", 0, "0"},
      {__LINE__, UPNP_INI_HTTPPORT, "", 1, "<unset>"},
      {__LINE__, UPNP_INI_HTTPPORT, "9000", 1, "9000"},
      {__LINE__, UPNP_INI_HTTPPORT, nullptr, 1, "<unset>"},
      {__LINE__, UPNP_INI_RTPPORT, "65536", 0, "<unset>"},
      {__LINE__, UPNP_INI_HTTPREMOTEPORT, "99999", 0, "<unset>"},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "65536", 0, "9030"},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "0", 1, "0"},
      // enableweb: 0, 1 or 2, and empty is its default.
      {__LINE__, UPNP_INI_ENABLEWEB, "3", 0, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, "4294967296", 0, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, "-0", 0, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, "1", 1, "1"},
      {__LINE__, UPNP_INI_ENABLEWEB, "", 1, "2"},
      // Switches.
      {__LINE__, UPNP_INI_NICRESTART, "7", 0, "0"},
      {__LINE__, UPNP_INI_NICRESTART, "yes", 0, "0"},
      {__LINE__, UPNP_INI_NICRESTART, "1", 1, "1"},
      {__LINE__, UPNP_INI_DISABLELOCALSSDP, "2", 0, "<unset>"},
      {__LINE__, UPNP_INI_AUTOTREE, "4", 0, "3"},
      // Sizes and counts.
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "xyz", 0, "4096"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "2147483648", 0, "4096"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "2147483647", 1, "2147483647"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "0", 1, "0"},
      {__LINE__, UPNP_INI_WEBPICTURENUM, "abc", 0, "0"},
      {__LINE__, UPNP_INI_WEBPICTURENUM, "7", 1, "7"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "512", 0, "16384"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "1023", 0, "16384"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "600000", 0, "16384"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "abc", 0, "16384"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "1024", 1, "1024"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "524288", 1, "524288"},
      {__LINE__, UPNP_INI_STREAMBUFFER, "524289", 0, "524288"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "-1", 0, "<unset>"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "0", 1, "0"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "99999999", 1, "99999999"},
      {__LINE__, UPNP_INI_CACHEMAXSIZE, "99999999999", 0, "99999999"},
      {__LINE__, UPNP_INI_SSDPTTL, "0", 0, "4"},
      {__LINE__, UPNP_INI_SSDPTTL, "256", 0, "4"},
      {__LINE__, UPNP_INI_SSDPTTL, "255", 1, "255"},
      // scantime in minutes: -1 watches, at most a year between scans.
      {__LINE__, UPNP_INI_SCANTIME, "-2", 0, "-1"},
      {__LINE__, UPNP_INI_SCANTIME, "--1", 0, "-1"},
      {__LINE__, UPNP_INI_SCANTIME, "-", 0, "-1"},
      {__LINE__, UPNP_INI_SCANTIME, "525601", 0, "-1"},
      {__LINE__, UPNP_INI_SCANTIME, "525600", 1, "525600"},
      {__LINE__, UPNP_INI_SCANTIME, "-1", 1, "-1"},
      // The log mode is not switched off by a value that is refused.
      {__LINE__, UPNP_INI_V, "stop", 0, "0"},
      // Texts stay texts.
      {__LINE__, UPNP_INI_FRIENDLYNAME, "8080x", 1, "8080x"},
      {__LINE__, UPNP_INI_VARNEL, "music=1,photo=0", 1, "music=1,photo=0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_ini_file_setPropertyByKey(c.key, c.value), c.result) << "line " << c.line;
    EXPECT_EQ(value(c.key), c.stored) << "line " << c.line;
  }
  EXPECT_EQ(upnp_log_get_mode(), LOG_SYSTEM);
  // Refused at run time: the ordinary line, the caller has the answer.
  std::string text = log();
  EXPECT_NE(text.find("upnp_ini_file_setPropertyByKey streambuffer to 512. Value rejected."), std::string::npos);
  EXPECT_NE(text.find("upnp_ini_file_setPropertyByKey httpport to 70000. Value rejected."), std::string::npos);
  EXPECT_EQ(text.find("refused:"), std::string::npos) << text;
  // Every built-in default passes its own check.
  restart();
  EXPECT_EQ(log().find("refused:"), std::string::npos);
}

// The number of times part occurs in text.
size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A value out of range in the ini file (edited by hand, or written by an
// older version) or on the command line is read as the key's default, with
// one line naming key and value that the default log settings show; the file
// is then written back with the default, so the next start is clean.
TEST_F(IniStore, RefusedValuesAtStartUpKeepTheDefaultWithOneLine) {
  write_ini(utf16_file("httpport=70000\nenableweb=3\nnicrestart=7\nwebpicturenum=12\nstreambuffer=4096\n"
                       "ssdpttl=\xE2\x80\xA8\n"));
  start({"-uploadmaxsize", "xyz", "-rtpport", "9010\x1b[2J", "-friendlyname", "a\xC2\x85" "b"});
  EXPECT_EQ(upnp_log_get_mode(), 0) << "the default log settings";
  struct start_case {
    int line;
    int32_t key;
    std::string stored;
    std::string logged;  // the line's text; empty when the value was taken
  };
  const start_case cases[] = {
      {__LINE__, UPNP_INI_HTTPPORT, "<unset>",
       "setting httpport value \"70000\" refused: it takes a whole number from 0 to 65535; it stays unset"},
      {__LINE__, UPNP_INI_ENABLEWEB, "2",
       "setting enableweb value \"3\" refused: it takes a whole number from 0 to 2; it stays \"2\""},
      {__LINE__, UPNP_INI_NICRESTART, "0", "setting nicrestart value \"7\" refused"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "4096",
       "setting uploadmaxsize value \"xyz\" refused: it takes a whole number from 0 to 2147483647; it stays \"4096\""},
      // Escaped for the log: a control character and a line separator
      // would break or forge lines.
      {__LINE__, UPNP_INI_RTPPORT, "<unset>", "setting rtpport value \"9010\\x1B[2J\" refused: not a one-line"},
      {__LINE__, UPNP_INI_SSDPTTL, "4", "setting ssdpttl value \"\\u2028\" refused: not a one-line"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "<unset>", "setting friendlyname value \"a\\u0085b\" refused: not a one-line"},
      {__LINE__, UPNP_INI_WEBPICTURENUM, "12", ""},
      {__LINE__, UPNP_INI_STREAMBUFFER, "4096", ""},
  };
  std::string text = log();
  for (const auto &c : cases) {
    EXPECT_EQ(value(c.key), c.stored) << "line " << c.line;
    if (!c.logged.empty()) {
      EXPECT_EQ(occurrences(text, c.logged), 1u) << "line " << c.line << "\n" << text;
    }
  }
  EXPECT_EQ(occurrences(text, " refused: "), 7u) << text;
  // The file now holds the defaults, and the next start refuses nothing.
  std::string ini = zm_test::read_ini_ascii(ini_path());
  EXPECT_NE(ini.find("\nhttpport=\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nenableweb=2\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nnicrestart=0\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nwebpicturenum=12\n"), std::string::npos) << ini;
  restart();
  EXPECT_EQ(occurrences(log(), " refused: "), 7u);
  EXPECT_EQ(value(UPNP_INI_HTTPPORT), "<unset>");
  EXPECT_EQ(value(UPNP_INI_ENABLEWEB), "2");
}

// Each kind takes its values in one form only, so that what is stored is
// what every reader reads: the value in force stays when one is refused,
// and the store names why.
TEST_F(IniStore, EveryKindTakesItsValuesInOneFormOnly) {
  start();
  struct kind_case {
    int line;
    int32_t key;
    std::string value;
    int result;
    std::string stored;
    const char *why;  // part of the refusal; null when taken
  };
  const std::string path_1024 = "/" + std::string(1023, 'p');
  const kind_case cases[] = {
      // Numbers and switches: no leading zero, no sign they do not take.
      {__LINE__, UPNP_INI_STARTUPMB, "00", 0, "1", "whole number from 0 to 1"},
      {__LINE__, UPNP_INI_STARTUPMB, "01", 0, "1", "whole number"},
      {__LINE__, UPNP_INI_STARTUPMB, "0", 1, "0", nullptr},
      {__LINE__, UPNP_INI_NICRESTART, "0001", 0, "0", "whole number"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "+5", 0, "4096", "whole number"},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "05", 0, "4096", "whole number"},
      {__LINE__, UPNP_INI_SCANTIME, "-01", 0, "-1", "whole number"},
      {__LINE__, UPNP_INI_SCANTIME, "-0", 0, "-1", "whole number"},
      {__LINE__, UPNP_INI_SCANTIME, "0", 1, "0", nullptr},
      // An empty number with a default stores the default, never a 0.
      {__LINE__, UPNP_INI_SSDPTTL, "9", 1, "9", nullptr},
      {__LINE__, UPNP_INI_SSDPTTL, "", 1, "4", nullptr},
      {__LINE__, UPNP_INI_SSDPTTL, "", 0, "4", nullptr},
      {__LINE__, UPNP_INI_UPLOADMAXSIZE, "", 0, "4096", nullptr},
      {__LINE__, UPNP_INI_STARTUPMB, "", 1, "1", nullptr},
      // Ports: as numbers, and never the port of another service of the box.
      {__LINE__, UPNP_INI_HTTPPORT, "09000", 0, "<unset>", "whole number"},
      {__LINE__, UPNP_INI_HTTPPORT, "9000", 1, "9000", nullptr},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "9000", 0, "9030", "the port of httpport"},
      {__LINE__, UPNP_INI_RTPPORT, "9000", 0, "<unset>", "the port of httpport"},
      {__LINE__, UPNP_INI_HTTPREMOTEPORT, "9030", 0, "<unset>", "the port of varnelrpcport"},
      {__LINE__, UPNP_INI_HTTPPORT, "9030", 0, "9000", "the port of varnelrpcport"},
      {__LINE__, UPNP_INI_RTPPORT, "0", 1, "0", nullptr},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "0", 1, "0", nullptr},
      {__LINE__, UPNP_INI_RTPPORT, "9010", 1, "9010", nullptr},
      {__LINE__, UPNP_INI_VARNELRPCPORT, "", 1, "9030", nullptr},
      {__LINE__, UPNP_INI_HTTPPORT, "", 1, "<unset>", nullptr},
      // The address: dotted decimal IPv4 only.
      {__LINE__, UPNP_INI_IP, "&&&", 0, "<unset>", "IPv4 address"},
      {__LINE__, UPNP_INI_IP, "242.88", 0, "<unset>", "IPv4 address"},
      {__LINE__, UPNP_INI_IP, "010.53.0.1", 0, "<unset>", "IPv4 address"},
      {__LINE__, UPNP_INI_IP, "10.53.0.1 ", 0, "<unset>", "IPv4 address"},
      {__LINE__, UPNP_INI_IP, "::1", 0, "<unset>", "IPv4 address"},
      {__LINE__, UPNP_INI_IP, "127.0.0.1", 1, "127.0.0.1", nullptr},
      {__LINE__, UPNP_INI_IP, "", 1, "<unset>", nullptr},
      // Lists: no empty item, bounded items and length.
      {__LINE__, UPNP_INI_IGNOREDIR, "AppleDouble,tmpjunk,", 0, "AppleDouble", "no empty item"},
      {__LINE__, UPNP_INI_IGNOREDIR, ",tmpjunk", 0, "AppleDouble", "no empty item"},
      {__LINE__, UPNP_INI_IGNOREDIR, "AppleDouble,tmpjunk", 1, "AppleDouble,tmpjunk", nullptr},
      {__LINE__, UPNP_INI_CONTENTDIR, "+A|" + path_1024, 0, "<unset>", "item takes at most 1023"},
      {__LINE__, UPNP_INI_COMPILATIONSDIR, std::string(4100, 'c') + "," + std::string(4100, 'c'), 0,
       "Compilations,Sampler", "at most 8191 bytes"},
      // Texts and paths: bounded.
      {__LINE__, UPNP_INI_FRIENDLYNAME, std::string(1023, 'n'), 1, std::string(1023, 'n'), nullptr},
      {__LINE__, UPNP_INI_FRIENDLYNAME, std::string(1024, 'n'), 0, std::string(1023, 'n'), "at most 1023 bytes"},
      {__LINE__, UPNP_INI_WEBNODES, std::string(900000, 'M'), 0, "MPV", "at most 1023 bytes"},
      {__LINE__, UPNP_INI_DBDIR, path_1024, 0, data_ + "/db", "at most 1023 bytes"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_ini_file_setPropertyByKey(c.key, c.value.c_str()), c.result) << "line " << c.line;
    EXPECT_EQ(value(c.key), c.stored) << "line " << c.line;
    const char *why = upnp_ini_file_last_refusal();
    if (c.why)
      EXPECT_TRUE(why && strstr(why, c.why)) << "line " << c.line << ": " << (why ? why : "taken");
    else
      EXPECT_EQ(why, nullptr) << "line " << c.line << ": " << why;
  }
  // Every switch reads one way: only 0 and 1 are stored.
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    if (row.kind != UPNP_INI_KIND_SWITCH) continue;
    for (const char *junk : {"00", "01", "2", "-1", "+1", "true"})
      EXPECT_EQ(upnp_ini_file_setPropertyByKey(row.id, junk), 0) << row.name << "=" << junk;
  }
}

// A settings file past its bound (written by something else, or grown by
// an older version) is not read, and not lost: it is kept aside under
// another name with one line that the default log settings show, and the
// built-in settings are used and written.
TEST_F(IniStore, FilePastItsBoundIsKeptAsideWithOneLine) {
  std::string big = utf16_file("[main]\nfriendlyname=Den\nuploadmaxsize=2\n");
  big += std::string(static_cast<size_t>(UPNP_INI_FILE_MAX) + 2 - big.size(), ' ');
  write_ini(big);
  start();
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "<unset>");
  const std::string aside = ini_path() + UPNP_INI_TOO_LARGE_SUFFIX;
  EXPECT_EQ(zm_test::read_file(aside), big) << "the file kept aside";
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "kept as " + aside), 1u) << text;
  EXPECT_LT(zm_test::read_file(ini_path()).size(), 65536u) << "the defaults written in its place";
  restart();
  EXPECT_EQ(occurrences(log(), "kept as "), 1u) << "the next start reads the defaults without a line";
  // A second one is kept beside the first.
  write_ini(big);
  restart();
  EXPECT_EQ(zm_test::read_file(aside + ".1"), big) << "the second file kept aside";
  EXPECT_EQ(zm_test::read_file(aside), big) << "the first file kept aside";
}

// A value holding a NUL is refused whole, with one line, in a UTF-16 file
// and in an 8-bit one; the lines after it are read.
TEST_F(IniStore, ValueWithANulInTheFileIsRefusedWhole) {
  struct nul_case {
    int line;
    std::string file;
  };
  const nul_case cases[] = {
      {__LINE__, utf16_file(std::string("[main]\nrtpport=9") + '\0' + "000\nfriendlyname=Den\n")},
      {__LINE__, std::string("[main]\r\nrtpport=9") + '\0' + "000\r\nfriendlyname=Den\r\n"},
  };
  size_t lines = 0;
  for (const auto &c : cases) {
    write_ini(c.file);
    restart();
    EXPECT_EQ(value(UPNP_INI_RTPPORT), "<unset>") << "line " << c.line;
    EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Den") << "line " << c.line;
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "setting rtpport value \"9 000\" refused: it holds a NUL character"), ++lines)
        << "line " << c.line << "\n" << text;
  }
}

TEST_F(IniStore, SetOperationRules) {
  start();
  struct set_case {
    int line;
    int32_t key;
    const char *value;  // null unsets
    int result;
    std::string stored;
  };
  const set_case cases[] = {
      {__LINE__, UPNP_INI_FRIENDLYNAME, "Box", 1, "Box"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "Box", 0, "Box"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, nullptr, 1, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, nullptr, 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "", 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "Box", 1, "Box"},
      // Clearing with an empty text is a change like clearing with null.
      {__LINE__, UPNP_INI_FRIENDLYNAME, "", 1, "<unset>"},
      // A value that is not one line of well-formed UTF-8 is refused whole:
      // a line break, or an overlong one that a lax writer would decode.
      {__LINE__, UPNP_INI_FRIENDLYNAME, "Name\ndbdir=/etc", 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "x\xC0\x8A" "accesspwd=pw", 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "\xC0\xBCsvg\xC0\xBE", 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "lone \xED\xA0\x80", 0, "<unset>"},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "a\xE2\x80\xA8" "b", 0, "<unset>"},
      {__LINE__, UPNP_INI_CONTENTDIR, "+A|/a\tb", 0, "<unset>"},
      {__LINE__, UPNP_INI_ENABLEWEB, "", 0, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, nullptr, 0, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, "1", 1, "1"},
      {__LINE__, UPNP_INI_ENABLEWEB, nullptr, 1, "2"},
      {__LINE__, UPNP_INI_ENABLEWEB, "0", 1, "0"},
      {__LINE__, 5, "x", 0, "<unset>"},
      {__LINE__, UPNP_INI_NO_KEY, "x", 0, "<unset>"},
      {__LINE__, UPNP_INI_CONTENTDIR, "/music", 1, "+A|/music"},
      {__LINE__, UPNP_INI_CONTENTDIR, "A|/music", 1, "+A|/music"},
      {__LINE__, UPNP_INI_CONTENTDIR, "-V|/a/../b", 1, "-V|/a/b"},
      {__LINE__, UPNP_INI_CONTENTDIR, "+P|\\a\\..\\b", 1, "+P|\\a\\b"},
      {__LINE__, UPNP_INI_CONTENTBASE, "\\mnt\\", 1, "/mnt/"},
      {__LINE__, UPNP_INI_ITUNESLIB, "C:\\lib.xml", 1, "C:/lib.xml"},
      {__LINE__, UPNP_INI_COMPILATIONSDIR, "Compilations, Sampler,", 0, "Compilations,Sampler"},
      {__LINE__, UPNP_INI_COMPILATIONSDIR, "Compilations, Sampler", 1, "Compilations, Sampler"},
      {__LINE__, UPNP_INI_AUTOTREE, "2", 1, "2"},
      {__LINE__, UPNP_INI_DEFAULTVIEW, "myview", 1, "myview"},
      {__LINE__, UPNP_INI_LANGUAGE, "xx", 0, "en"},
      {__LINE__, UPNP_INI_LANGUAGE, "../de", 0, "en"},
      {__LINE__, UPNP_INI_LANGUAGE, "de", 1, "de"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_ini_file_setPropertyByKey(c.key, c.value), c.result) << "line " << c.line;
    EXPECT_EQ(value(c.key), c.stored) << "line " << c.line;
  }
}

TEST_F(IniStore, AutotreeIsDerivedFromDefaultview) {
  start();
  struct tree_case {
    int line;
    const char *autotree;
    std::string view;
    std::string derived;
  };
  const tree_case cases[] = {
      {__LINE__, "2", "ipodlike", "2"},
      {__LINE__, "3", "advanceddefault", "3"},
      {__LINE__, "1", "simpledefault", "1"},
      {__LINE__, "7", "simpledefault", "1"},
  };
  for (const auto &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_AUTOTREE, c.autotree);
    EXPECT_EQ(value(UPNP_INI_DEFAULTVIEW), c.view) << "line " << c.line;
    EXPECT_EQ(value(UPNP_INI_AUTOTREE), c.derived) << "line " << c.line;
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_DEFAULTVIEW, "custom");
  EXPECT_EQ(value(UPNP_INI_AUTOTREE), "0");
  EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_AUTOTREE), 0);
  upnp_ini_file_setPropertyByKey(UPNP_INI_DEFAULTVIEW, nullptr);
  EXPECT_EQ(upnp_ini_file_getString(UPNP_INI_AUTOTREE), nullptr);
}

TEST_F(IniStore, TranscodingServiceReadsAutotreeAsStored) {
  upnp_ini_file_set_program(UPNP_INI_PROGRAM_VARNEL);
  start();
  EXPECT_EQ(value(UPNP_INI_AUTOTREE), "3");
  EXPECT_EQ(value(UPNP_INI_DEFAULTVIEW), "<unset>");
  upnp_ini_file_setPropertyByKey(UPNP_INI_AUTOTREE, "2");
  EXPECT_EQ(value(UPNP_INI_AUTOTREE), "2");
  EXPECT_EQ(value(UPNP_INI_DEFAULTVIEW), "<unset>");
  // Its start-up leaves files and directories alone.
  EXPECT_FALSE(zm_test::exists(ini_path()));
  EXPECT_FALSE(zm_test::exists(data_ + "/db"));
}

TEST_F(IniStore, ListItemsAndNumbers) {
  start();
  struct list_case {
    int line;
    const char *value;
    std::vector<std::string> items;  // after the value, taken or refused
  };
  // A list with an empty item is refused whole and the list in force stays.
  const list_case cases[] = {
      {__LINE__, "a,b", {"a", "b"}},
      {__LINE__, "a, ,b", {"a", "b"}},
      {__LINE__, "a,,b", {"a", "b"}},
      {__LINE__, "a,b,", {"a", "b"}},
      {__LINE__, ",a", {"a", "b"}},
      {__LINE__, " a ,b", {" a ", "b"}},
      {__LINE__, "one", {"one"}},
      {__LINE__, "one,  two", {"one", "two"}},
  };
  for (const auto &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_IGNOREDIR, c.value);
    size_t i = 0;
    for (; i < c.items.size(); ++i) {
      const char *item = upnp_ini_file_get_next_CSV(UPNP_INI_IGNOREDIR, static_cast<int32_t>(i));
      ASSERT_NE(item, nullptr) << "line " << c.line << " item " << i;
      EXPECT_EQ(std::string(item), c.items[i]) << "line " << c.line << " item " << i;
    }
    EXPECT_EQ(upnp_ini_file_get_next_CSV(UPNP_INI_IGNOREDIR, static_cast<int32_t>(i)), nullptr)
        << "line " << c.line;
  }
  EXPECT_EQ(upnp_ini_file_get_next_CSV(UPNP_INI_FRIENDLYNAME, 0), nullptr);

  struct number_case {
    int line;
    const char *value;
    int32_t number;
  };
  const number_case numbers[] = {
      {__LINE__, "42", 42},       {__LINE__, "-7x", -7}, {__LINE__, "x", 0},
      {__LINE__, " 12", 12},      {__LINE__, nullptr, 0}, {__LINE__, "99999999999", INT32_MAX},
  };
  // Numeric keys take plain numbers only; a text key shows how any stored
  // text reads as a number.
  for (const auto &c : numbers) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, c.value);
    EXPECT_EQ(upnp_ini_file_getInt(UPNP_INI_FRIENDLYNAME), c.number) << "line " << c.line;
    EXPECT_EQ(upnp_ini_file_isSet(UPNP_INI_FRIENDLYNAME), c.number != 0) << "line " << c.line;
  }
}

TEST_F(IniStore, ContentDirectoriesAreCompletedWithContentbase) {
  start();
  struct dir_case {
    int line;
    const char *base;
    const char *dirs;
    std::vector<std::string> entries;
  };
  const dir_case cases[] = {
      {__LINE__, nullptr, "+A|/music/,-V|/video", {"+A|/music", "-V|/video"}},
      {__LINE__, "/mnt/", "+A|/music/", {"+A|/mnt/music"}},
      {__LINE__, "/mnt", "+A|music", {"+A|/mnt/music"}},
      {__LINE__, "/mnt", "+M|/a,-P|b", {"+M|/mnt/a", "-P|/mnt/b"}},
      {__LINE__, "/", "+A|/x", {"+A|/x"}},
      {__LINE__, "/mnt", nullptr, {}},
  };
  for (const auto &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, c.base);
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, c.dirs);
    size_t i = 0;
    for (; i < c.entries.size(); ++i) {
      const char *entry = upnp_ini_file_get_next_dir(static_cast<int32_t>(i));
      ASSERT_NE(entry, nullptr) << "line " << c.line;
      EXPECT_EQ(std::string(entry), c.entries[i]) << "line " << c.line;
      // Served again from the completed slot.
      EXPECT_EQ(std::string(upnp_ini_file_get_next_dir(static_cast<int32_t>(i))), c.entries[i]);
    }
    EXPECT_EQ(upnp_ini_file_get_next_dir(static_cast<int32_t>(i)), nullptr) << "line " << c.line;
  }
  // With contentbase only the first 25 entries are served.
  std::string many = "+A|/d0";
  for (int i = 1; i < 30; ++i) many += ",+A|/d" + std::to_string(i);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, many.c_str());
  EXPECT_STREQ(upnp_ini_file_get_next_dir(24), "+A|/mnt/d24");
  EXPECT_EQ(upnp_ini_file_get_next_dir(25), nullptr);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, nullptr);
  EXPECT_STREQ(upnp_ini_file_get_next_dir(25), "+A|/d25");
}

TEST_F(IniStore, KeyNamesAreLookedUpWithoutCase) {
  EXPECT_EQ(upnp_ini_file_getPropertyKey("FriendlyName"), UPNP_INI_FRIENDLYNAME);
  EXPECT_EQ(upnp_ini_file_getPropertyKey("RTPPORT"), UPNP_INI_RTPPORT);
  EXPECT_EQ(upnp_ini_file_getPropertyKey("friendly"), UPNP_INI_NO_KEY);
  EXPECT_EQ(upnp_ini_file_getPropertyKey(nullptr), UPNP_INI_NO_KEY);
  EXPECT_STREQ(upnp_ini_file_getPropParamName(UPNP_INI_DISABLELOCALSSDP), "disablelocalssdp");
  EXPECT_EQ(upnp_ini_file_getPropParamName(5), nullptr);
  // Every row has a distinct id; id 5 has none; the table ends with the
  // row of UPNP_INI_NO_KEY.
  std::set<int32_t> ids;
  int rows = 0;
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    ++rows;
    ids.insert(row.id);
  }
  EXPECT_EQ(rows, UPNP_INI_ROW_COUNT);
  EXPECT_EQ(ids.size(), static_cast<size_t>(UPNP_INI_ROW_COUNT));
  EXPECT_EQ(ids.count(5), 0u);
}

// A value other than the current one that the key's range takes: 2048
// where it may, else the minimum or the maximum.
std::string fresh_in_range(int32_t key) {
  const char *current = upnp_ini_file_getString(key);
  // Ports of the box never equal each other, and ip takes an address.
  if (key == UPNP_INI_IP) return "10.0.0.2";
  if (key == UPNP_INI_HTTPPORT || key == UPNP_INI_RTPPORT || key == UPNP_INI_HTTPREMOTEPORT ||
      key == UPNP_INI_VARNELRPCPORT)
    return std::to_string(2048 + key);
  for (const upnp_ini_range &range : g_ini_Ranges) {
    if (range.id == UPNP_INI_NO_KEY) break;
    if (range.id != key) continue;
    for (int32_t number : {2048, range.minimum, range.maximum}) {
      if (number < range.minimum || (range.maximum != -1 && number > range.maximum)) continue;
      std::string text = std::to_string(number);
      if (!current || text != current) return text;
    }
  }
  return "2048";
}

TEST_F(IniStore, RestartIsPendingOnlyForRestartKeysAfterStartUp) {
  start();
  upnp_log_set_mode(LOG_SYSTEM);
  const std::set<std::string> restart_keys = {
      "cachemaxsize", "compilationsdir", "contentbase", "dbdir",   "followlinks",
      "friendlyname", "httpport",        "ignoredir",   "ip",      "ituneslib",
      "language",     "rtpport",         "scantime",    "uploadenabled", "maxitems"};
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    if (row.id == UPNP_INI_V) continue;  // would switch the log off
    std::string fresh = row.id == UPNP_INI_LANGUAGE ? "de" : fresh_in_range(row.id);
    EXPECT_EQ(upnp_ini_file_setPropertyByKey(row.id, fresh.c_str()), 1) << row.name << "=" << fresh;
  }
  std::string text = log();
  const std::string marker = "restart needed because option ";
  std::set<std::string> logged;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t start_at = at + marker.size();
    logged.insert(text.substr(start_at, text.find(' ', start_at) - start_at));
  }
  EXPECT_EQ(logged, restart_keys);
  EXPECT_EQ(upnp_ini_file_restartPending(), 1);
}

TEST_F(IniStore, NonRestartKeysLeaveNothingPending) {
  start();
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, "+M|/music"), 1);
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPPORT, nullptr), 0);
  // The content locations complete an unset base to "/" at every start.
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, nullptr), 0);
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, "/"), 1);
  EXPECT_EQ(upnp_ini_file_restartPending(), 0);
  EXPECT_EQ(upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPPORT, "9200"), 1);
  EXPECT_EQ(upnp_ini_file_restartPending(), 1);
}

TEST_F(IniStore, LogModeFollowsKeyV) {
  start({"-v", "5"});
  EXPECT_EQ(upnp_log_get_mode(), 5);
  upnp_ini_file_setPropertyByKey(UPNP_INI_V, "5");  // unchanged, mode set again
  EXPECT_EQ(upnp_log_get_mode(), 5);
  upnp_ini_file_setPropertyByKey(UPNP_INI_V, nullptr);
  EXPECT_EQ(upnp_log_get_mode(), 0);
}

TEST_F(IniStore, DefaultFileBesideProgramIsReadAndRestoredByReset) {
  std::string shipped = zm_test::read_file(ZM_RESOURCE_DIR "/zavrelmedia-server-default.ini");
  ASSERT_FALSE(shipped.empty());
  // Built-in defaults alone, for comparison.
  start();
  std::vector<std::string> builtin;
  for (int32_t key = 0; key < UPNP_INI_NO_KEY; ++key) builtin.push_back(value(key));
  upnp_ini_file_release();
  unlink(ini_path().c_str());

  zm_test::write_file(prog_ + "/zavrelmedia-server-default.ini", shipped);
  start({"-friendlyname", "Changed"});
  for (int32_t key = 0; key < UPNP_INI_NO_KEY; ++key)
    if (key != UPNP_INI_FRIENDLYNAME) {
      EXPECT_EQ(value(key), builtin[key]) << key;
    }
  upnp_ini_file_reset();
  EXPECT_TRUE(zm_test::read_file(ini_path()) == shipped);
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Changed");
}

TEST_F(IniStore, OldFileNamesAreMovedToTheCurrentOnes) {
  ASSERT_EQ(mkdir(data_.c_str(), 0777), 0);
  zm_test::write_file(data_ + "/vuvarevavidu-mediaserver.ini", "friendlyname=Old\n");
  zm_test::write_file(prog_ + "/zavrelmedia-default.ini", "x=1\n");
  start({"-v", "256"});
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Old");
  EXPECT_FALSE(zm_test::exists(data_ + "/vuvarevavidu-mediaserver.ini"));
  EXPECT_TRUE(zm_test::exists(prog_ + "/zavrelmedia-server-default.ini"));
  EXPECT_FALSE(zm_test::exists(prog_ + "/zavrelmedia-default.ini"));
}

TEST_F(IniStore, AppendedSettingWinsAtTheNextStart) {
  start();
  upnp_ini_file_add_prop(UPNP_INI_FRIENDLYNAME, "Appended \xE2\x82\xAC");
  std::string written = zm_test::read_file(ini_path());
  EXPECT_EQ(written.find(k_bom, 2), std::string::npos) << "second byte-order mark";
  restart();
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Appended \xE2\x82\xAC");
  // Appended to a file that is gone, the setting starts a new file that
  // carries its byte-order mark and is read back.
  unlink(ini_path().c_str());
  upnp_ini_file_add_prop(UPNP_INI_FRIENDLYNAME, "Fresh \xC3\xA9");
  EXPECT_EQ(zm_test::read_file(ini_path()).substr(0, 2), k_bom);
  restart();
  EXPECT_EQ(value(UPNP_INI_FRIENDLYNAME), "Fresh \xC3\xA9");
}

TEST_F(IniStore, RewriteReplacesTheFileWhole) {
  start();
  // A leftover of an interrupted write, longer than the real file.
  zm_test::write_file(ini_path() + ".new", std::string(100000, 'x'));
  writeProperties();
  std::string written = zm_test::read_file(ini_path());
  EXPECT_EQ(written.find('x' + std::string(1, '\0') + 'x'), std::string::npos);
  EXPECT_FALSE(zm_test::exists(ini_path() + ".new"));
  restart();
  EXPECT_EQ(value(UPNP_INI_STREAMBUFFER), "16384");
}

struct hook_log {
  int notified = 0;
  int resets = 0;
  std::string db_dir;
};
hook_log g_hook_log;

TEST_F(IniStore, HooksAreCalledAtTheirPoints) {
  g_hook_log = hook_log();
  upnp_ini_file_hooks hooks = {};
  hooks.notify_param_change = [] { ++g_hook_log.notified; };
  hooks.reset_clients = [] { ++g_hook_log.resets; };
  hooks.view_exists = [](const char *name) { return name && strcmp(name, "ipodlike") == 0 ? 1 : 0; };
  hooks.default_view_name = [] { return "engine-default"; };
  hooks.set_default_db_dir = [](const char *path) { g_hook_log.db_dir = path; };
  upnp_ini_file_set_hooks(&hooks);
  write_ini("clearclientsonrestart=1\nclientautoenable=0\n");
  start();
  EXPECT_EQ(g_hook_log.resets, 1);
  EXPECT_EQ(value(UPNP_INI_CLIENTAUTOENABLE), "1");
  EXPECT_EQ(g_hook_log.notified, 1);
  EXPECT_EQ(g_hook_log.db_dir, data_);
  EXPECT_STREQ(upnp_ini_file_get_tree_view_name(), "engine-default");
  upnp_ini_file_setPropertyByKey(UPNP_INI_AUTOTREE, "2");
  EXPECT_STREQ(upnp_ini_file_get_tree_view_name(), "ipodlike");
  writeProperties();
  EXPECT_EQ(g_hook_log.notified, 2);
}

TEST_F(IniStore, TranslationsFallBackToEnglish) {
  start({"-v", "1"});
  struct lookup_case {
    int line;
    const char *language;
    const char *key;
    bool help;
    std::string text;
  };
  const lookup_case cases[] = {
      {__LINE__, "en", "friendlyname", false, "Name of the server \xE2\x80\x93 shown to clients"},
      {__LINE__, "en", "friendlyname", true, "Help for the name"},
      {__LINE__, "en", "short", false, "Short"},
      {__LINE__, "en", "shor", false, "shor"},
      {__LINE__, "en", "emptytext", false, ""},
      {__LINE__, "en", "missing", false, "missing"},
      {__LINE__, "en", "contentdir", true, "contentdir"},
      {__LINE__, "de", "friendlyname", false, "Name des Servers"},
      {__LINE__, "de", "contentdir", false, "Shared folders"},
      {__LINE__, "de", "friendlyname", true, "Help for the name"},
      {__LINE__, "en", "allname", false, "All"},
  };
  for (const auto &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, c.language);
    char *text = c.help ? upnp_ini_file_translate_help(c.key) : upnp_ini_file_translate(c.key);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text) << "line " << c.line;
    upnp_free_impl(text);
  }
  std::string logged = log();
  EXPECT_NE(logged.find("LOG_SYSTEM:NO TRANSLATION FOR missing"), std::string::npos);
  EXPECT_NE(logged.find("LOG_SYSTEM:NO HELP FOR contentdir"), std::string::npos);
  EXPECT_EQ(upnp_ini_file_translate(nullptr), nullptr);
}

TEST_F(IniStore, LanguageSwitchesLoadAndDropTexts) {
  std::string long_text(1500, 'a');
  write_strings("en", std::string(k_strings_en) + "|longtext|" + long_text + "\n");
  start();
  EXPECT_EQ(upnp_ini_file_get_complete_translation(), nullptr);
  ASSERT_NE(upnp_ini_file_get_complete_default_translation(), nullptr);
  EXPECT_NE(std::string(upnp_ini_file_get_complete_default_translation()).find("|short|Short"),
            std::string::npos);

  EXPECT_EQ(upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "en"), 0);
  EXPECT_EQ(upnp_ini_file_update_language(UPNP_INI_FRIENDLYNAME, "de"), 0);
  EXPECT_EQ(upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "de"), 1);
  ASSERT_NE(upnp_ini_file_get_complete_translation(), nullptr);
  EXPECT_NE(std::string(upnp_ini_file_get_complete_translation()).find("|language|Sprache"),
            std::string::npos);
  // The file's last character is dropped: the German text ends in "Alle".
  EXPECT_EQ(std::string(upnp_ini_file_get_complete_translation()).back(), 'e');
  EXPECT_EQ(upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "de"), 0);
  EXPECT_EQ(upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "en"), 1);
  EXPECT_EQ(upnp_ini_file_get_complete_translation(), nullptr);

  char *text = upnp_ini_file_translate("longtext");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 1023u);
  upnp_free_impl(text);
}

TEST_F(IniStore, ShippedEnglishTextsCoverEveryKey) {
  ASSERT_EQ(mkdir(dir_.file("shipped").c_str(), 0777), 0);
  prog_ = dir_.file("shipped");
  ASSERT_EQ(symlink(ZM_RESOURCE_DIR, (prog_ + "/resources").c_str()), 0);
  start();
  const std::string all = upnp_ini_file_get_complete_default_translation()
                              ? upnp_ini_file_get_complete_default_translation()
                              : "";
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    EXPECT_NE(all.find(std::string("|") + row.name + "|"), std::string::npos) << row.name;
    EXPECT_NE(all.find(std::string("|") + row.name + "?"), std::string::npos) << row.name;
  }
}

// Readers keep using texts they obtained while another thread changes the
// same settings; the sanitizers report any text freed under them. The
// changes start once every reader has read once and go on until each
// reader has done its rounds while they ran, so the overlap does not depend
// on how the threads happen to be scheduled.
TEST_F(IniStore, ConcurrentChangesNeverFreeTextsReadersHold) {
  start();
  constexpr int k_readers = 3;
  constexpr long k_rounds_during_changes = 200;
  std::atomic<int> phase{0};  // 0 before the changes, 1 while they run, 2 after
  std::atomic<int> ready{0};
  std::atomic<long> during[k_readers] = {};
  std::atomic<long> empty{0};
  auto reader = [&](int index) {
    // Bounded: the writer ends the phase long before this many rounds.
    for (long round = 0; round < 50000000 && phase.load() != 2; ++round) {
      const bool changing = phase.load() == 1;
      const char *name = upnp_ini_file_getString(UPNP_INI_FRIENDLYNAME);
      const char *item = upnp_ini_file_get_next_CSV(UPNP_INI_COMPILATIONSDIR, 1);
      const char *dir = upnp_ini_file_get_next_dir(0);
      const char *all = upnp_ini_file_get_complete_translation();
      size_t sum = 0;
      for (const char *text : {name, item, dir, all})
        if (text) sum += strlen(text);
      char *translated = upnp_ini_file_translate("language");
      if (translated) sum += strlen(translated);
      upnp_free_impl(translated);
      if (name) {
        EXPECT_EQ(name[0], 'N');
      }
      if (sum == 0) ++empty;
      if (round == 0) ++ready;
      if (changing) ++during[index];
    }
  };
  const auto all_readers = [&](long rounds) {
    for (const std::atomic<long> &count : during)
      if (count.load() < rounds) return false;
    return true;
  };
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, "/mnt");
  std::vector<std::thread> readers;
  for (int i = 0; i < k_readers; ++i) readers.emplace_back(reader, i);
  EXPECT_TRUE(zm_test::wait_until([&] { return ready.load() == k_readers; }, 120));
  phase = 1;
  // At least 2,000 changes, and on until every reader has done its rounds
  // during them (bounded in count; the readers need far fewer).
  int changes = 0;
  for (; changes < 5000000 && (changes < 2000 || !all_readers(k_rounds_during_changes)); ++changes) {
    std::string n = std::to_string(changes % 7);
    upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, ("Name " + n).c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_COMPILATIONSDIR, ("a,b" + n + ",c").c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+A|/d" + n).c_str());
    if (changes % 50 == 0) upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, changes % 100 ? "de" : "en");
  }
  phase = 2;
  for (auto &t : readers) t.join();
  EXPECT_TRUE(all_readers(k_rounds_during_changes)) << changes << " changes";
  EXPECT_EQ(empty.load(), 0);
}

TEST_F(IniStore, RepeatedChangesBetweenFewValuesDoNotGrowMemory) {
  start();
  auto toggle = [](int times) {
    for (int i = 0; i < times; ++i) {
      upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, i % 2 ? "One" : "Two");
      upnp_ini_file_setPropertyByKey(UPNP_INI_IGNOREDIR, i % 2 ? "x,y" : "z");
      upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, i % 2 ? "de" : "en");
    }
  };
  toggle(4);
  int32_t after_few = upnp_mem_used();
  toggle(1000);
  EXPECT_EQ(upnp_mem_used(), after_few);
}

TEST_F(IniStore, ReleaseFreesEverything) {
  // A first cycle, so that what other modules keep for the process (the
  // resources folder) is counted before.
  start();
  upnp_ini_file_release();
  int32_t before = upnp_mem_used();
  start();
  upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, "de");
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, "/mnt");
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, "+A|/x");
  ASSERT_NE(upnp_ini_file_get_next_dir(0), nullptr);
  upnp_ini_file_release();
  EXPECT_EQ(upnp_ini_file_getString(UPNP_INI_LANGUAGE), nullptr);
  EXPECT_EQ(upnp_mem_used(), before);
}

}  // namespace
