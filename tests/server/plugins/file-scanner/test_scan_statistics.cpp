// The media-statistics log on its own, without a catalogue: what a field
// may hold once written (escapes, the cut between characters) and the
// bounds of the log's files and folder. A stranger's request decides the
// URL and, through the client table, the friendly name, so every field is
// fed texts that would split a line or fill the disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "upnp_fileio.h"
#include "upnp_file_scanner.h"
#include "upnp_ini_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_test::read_file;
using zm_test::write_file;

// Settings with a data folder and a log of their own; the statistics go to
// stats_ (a folder in the scratch folder, made by the first line).
class StatisticsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    upnp_mem_init();
    const std::string data = scratch_.file("data");
    const char *argv[] = {"test", "-appdata", data.c_str()};
    upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
    log_path_ = scratch_.file("log.txt");
    ASSERT_EQ(upnp_log_init(log_path_.c_str()), 1);
    upnp_log_set_mode(LOG_SCAN);
    stats_ = scratch_.file("stats") + "/";
    upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, stats_.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSENABLED, "1");
  }
  void TearDown() override {
    upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSENABLED, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, nullptr);
    upnp_log_set_mode(0);
    upnp_log_exit();
  }

  // The names in folder that begin with prefix, sorted.
  static std::vector<std::string> names(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> found;
    upnp_find_handle *h = upnp_file_find_first_file(folder.c_str());
    for (; h; h = upnp_file_find_next_file(h))
      if (std::string(h->name).rfind(prefix, 0) == 0) found.push_back(h->name);
    std::sort(found.begin(), found.end());
    return found;
  }
  // The log's files of this fixture's folder, sorted by date.
  std::vector<std::string> log_files() const {
    std::vector<std::string> files;
    for (const std::string &n : names(stats_, "media-statistics-"))
      if (n.size() == 31 && n.compare(27, 4, ".log") == 0) files.push_back(stats_ + n);
    return files;
  }
  // The last line of the newest file (a test that runs over midnight
  // writes its last line into the new day's file).
  std::string last_line() const {
    std::vector<std::string> files = log_files();
    if (files.empty()) return "<no file>";
    std::string text = read_file(files.back());
    if (text.empty() || text.back() != '\n') return "<no line end>";
    size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
  }
  // The fields of a line, split at ';' (the line's end is a field too).
  static std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t semi; (semi = line.find(';', at)) != std::string::npos; at = semi + 1)
      out.push_back(line.substr(at, semi - at));
    out.push_back(line.substr(at));
    return out;
  }

  zm_test::ScratchDir scratch_{zm_test::media_base()};
  std::string log_path_;
  std::string stats_;
};

// Every text from outside is one field of one line, whatever it holds: the
// line ends of other readers (NEL, U+2028, U+2029, C0 and C1 controls,
// bytes that are no UTF-8) and the separator ';' are written as %XX per
// byte, '%' too, so that no escape can be forged; other characters stay as
// they are. A field is cut to its bound between two characters and never
// inside an escape.
TEST_F(StatisticsLogTest, FieldsAreEscapedAndCutBetweenCharacters) {
  const size_t bound = static_cast<size_t>(SCAN_STATISTICS_FIELD_BYTES);
  const std::string a509(bound - 3, 'a'), a510(bound - 2, 'a'), a511(bound - 1, 'a'), a508(bound - 4, 'a');
  struct Case {
    int line;
    std::string url;
    std::string written;
  } cases[] = {
      {__LINE__, "/disk/O12.mp3?a=b&c=d", "/disk/O12.mp3?a=b&c=d"},
      {__LINE__, "/disk/x;1;2;3;4", "/disk/x%3B1%3B2%3B3%3B4"},
      {__LINE__, "a%3Bb%0A", "a%253Bb%250A"},
      {__LINE__, "a\nb\r\tc\x7f\x1b", "a%0Ab%0D%09c%7F%1B"},
      {__LINE__, "a\xc2\x85z", "a%C2%85z"},                   // NEL
      {__LINE__, "a\xc2\x80\xc2\x9f", "a%C2%80%C2%9F"},       // the other C1 controls
      {__LINE__, "a\xe2\x80\xa8z\xe2\x80\xa9", "a%E2%80%A8z%E2%80%A9"},  // line and paragraph separators
      {__LINE__, "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x82\xac\xe6\x97\xa5\xf0\x9f\x8e\xb5",
       "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x82\xac\xe6\x97\xa5\xf0\x9f\x8e\xb5"},  // NBSP, é, U+2027, €, 日, 🎵
      {__LINE__, "a\x85z", "a%85z"},                          // a lone NEL byte of Latin-1
      {__LINE__, "a\xe2\x80", "a%E2%80"},                     // a character cut short
      {__LINE__, "\xc0\x8a", "%C0%8A"},                       // an overlong line feed
      {__LINE__, std::string(bound + 100, 'a'), std::string(bound, 'a')},
      {__LINE__, a511 + "\xc3\xa9", a511},                    // é would pass the bound
      {__LINE__, a510 + "\xc3\xa9", a510 + "\xc3\xa9"},
      {__LINE__, a508 + "\xf0\x9f\x8e\xb5z", a508 + "\xf0\x9f\x8e\xb5"},
      {__LINE__, a510 + ";", a510},                           // the escape would pass the bound
      {__LINE__, a509 + ";;", a509 + "%3B"},
      {__LINE__, a509 + "\xc2\x85", a509},                    // an escaped character is cut whole
  };
  size_t written = 0;
  for (const Case &c : cases) {
    file_write_statistics(c.url.c_str(), "/share/song.mp3", "10.0.0.2", 0);
    ++written;
    const std::string line = last_line();
    const std::vector<std::string> parts = fields(line);
    ASSERT_EQ(parts.size(), 6u) << "line " << c.line << ": " << line;
    EXPECT_EQ(parts[2], c.written) << "line " << c.line;
    EXPECT_EQ(parts[5], "\n") << "line " << c.line;
  }
  // A path, an address and a client name are fields like the URL.
  file_write_statistics("/disk/y", "/share/a;b\xe2\x80\xa8.mp3", "1;2\n", 0);
  ++written;
  EXPECT_EQ(last_line().substr(19), ";1%3B2%0A;/disk/y;generic client;/share/a%3Bb%E2%80%A8.mp3;\n");
  // However the day's lines are cut, each call wrote one line, and no line
  // holds a byte sequence that some reader takes for a line end.
  std::string all;
  for (const std::string &f : log_files()) all += read_file(f);
  EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), written);
  for (const char *end : {"\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x0b", "\x0c"})
    EXPECT_EQ(all.find(end), std::string::npos) << "raw line end " << static_cast<int>(end[0] & 0xff);
}

// A day's file stops at its byte bound: lines that would pass it are
// dropped whole (the day's first lines stay), and the server log says so
// once per file. 2,000 lines of the longest kind are twice the bound.
TEST_F(StatisticsLogTest, TheDaysFileStaysWithinItsBound) {
  const std::string long_text(2000, 'x');
  size_t longest = 0;
  for (int i = 0; i < 2000; ++i) {
    file_write_statistics(("/disk/O1.mp3?" + std::to_string(i) + long_text).c_str(), long_text.c_str(),
                          long_text.c_str(), 0);
    if (i == 0) longest = read_file(log_files().front()).size();
  }
  // A line of the longest kind: the date, the three cut fields, the client.
  EXPECT_EQ(longest, 19 + 5 + 3 * static_cast<size_t>(SCAN_STATISTICS_FIELD_BYTES) + 14 + 1);
  const std::vector<std::string> files = log_files();
  ASSERT_FALSE(files.empty());
  // Two files only when the test ran over midnight; one of them is full.
  EXPECT_LE(files.size(), 2u);
  bool full = false;
  for (const std::string &f : files) {
    const std::string text = read_file(f);
    EXPECT_LE(static_cast<int64_t>(text.size()), SCAN_STATISTICS_FILE_BYTES) << f;
    full = full || static_cast<int64_t>(text.size() + longest) > SCAN_STATISTICS_FILE_BYTES;
    EXPECT_EQ(text.size() % longest, 0u) << "a line was cut in " << f;
    EXPECT_EQ(text.compare(19, 21, ";" + long_text.substr(0, 20)), 0) << "not a whole line first";
  }
  EXPECT_TRUE(full);
  const std::string log = read_file(log_path_);
  size_t reports = 0;
  for (size_t at = log.find("further lines of this day are dropped"); at != std::string::npos;
       at = log.find("further lines of this day are dropped", at + 1))
    ++reports;
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, files.size()) << log;
}

// Before a day's file is made, the oldest files of the log go, by the date
// in their names, so that the folder holds at most the files kept; nothing
// else in the folder is touched: other files, names of the log's form with
// something added, a folder and a link of a log file's name (and what the
// link points to). A setting without a trailing '/' names files beside the
// folder ("…/statsmedia-statistics-<date>.log"), and those are counted.
TEST_F(StatisticsLogTest, OnlyTheOldestOfTheLogsOwnFilesAreRemoved) {
  const size_t kept = static_cast<size_t>(SCAN_STATISTICS_FILES_KEPT);
  struct Case {
    int line;
    std::string setting;  // below the scratch folder
    std::string prefix;   // of the log's names in the folder
  } cases[] = {
      {__LINE__, "stats/", "media-statistics-"},
      {__LINE__, "beside/stats", "statsmedia-statistics-"},
  };
  for (const Case &c : cases) {
    const std::string setting = scratch_.file(c.setting);
    const std::string folder = setting.substr(0, setting.rfind('/'));
    upnp_file_create_path(folder.c_str());
    const std::vector<std::string> foreign = {
        "notes.txt",
        c.prefix + "old.log",
        c.prefix + "1970-01-01.log.gz",
        c.prefix + "1970-01-01.txt",
        "x" + c.prefix + "1970-01-01.log",
        c.prefix + "197O-01-01.log",
        c.prefix == "media-statistics-" ? "statsmedia-statistics-1970-01-01.log" : "media-statistics-1970-01-01.log",
    };
    for (const std::string &f : foreign) write_file(folder + "/" + f, "keep\n");
    upnp_file_mkdir((folder + "/" + c.prefix + "1971-01-01.log").c_str());
    ASSERT_EQ(symlink((folder + "/notes.txt").c_str(), (folder + "/" + c.prefix + "1972-01-01.log").c_str()), 0);
    // Ten more old files than are kept, the oldest first by name.
    std::vector<std::string> old;
    for (int year = 1980; year < 1980 + static_cast<int>(kept) + 10; ++year)
      old.push_back(c.prefix + std::to_string(year) + "-01-01.log");
    for (const std::string &f : old) write_file(folder + "/" + f, "2000-01-01T00:00:00;;;generic client;/a;\n");

    upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, setting.c_str());
    file_write_statistics("/disk/O1.mp3", "/share/a.mp3", "10.0.0.2", 0);

    // What must stay: every foreign entry and the newest old files, which
    // with today's file make the files kept.
    std::vector<std::string> stay = foreign;
    stay.push_back(c.prefix + "1971-01-01.log");
    stay.push_back(c.prefix + "1972-01-01.log");
    stay.insert(stay.end(), old.end() - static_cast<long>(kept - 1), old.end());
    const std::vector<std::string> present = names(folder, "");
    for (const std::string &f : stay)
      EXPECT_NE(std::find(present.begin(), present.end(), f), present.end()) << "line " << c.line << ": " << f;
    for (auto f = old.begin(); f != old.end() - static_cast<long>(kept - 1); ++f)
      EXPECT_EQ(std::find(present.begin(), present.end(), *f), present.end()) << "line " << c.line << ": " << *f;
    // Besides them, one new file of the log: today's, with the line.
    std::vector<std::string> made;
    for (const std::string &n : names(folder, c.prefix))
      if (std::find(stay.begin(), stay.end(), n) == stay.end()) made.push_back(n);
    ASSERT_EQ(made.size(), 1u) << "line " << c.line;
    EXPECT_EQ(made[0].size(), c.prefix.size() + 14) << "line " << c.line;
    EXPECT_NE(read_file(folder + "/" + made[0]).find(";10.0.0.2;/disk/O1.mp3;"), std::string::npos);
    for (const std::string &f : foreign)
      EXPECT_EQ(read_file(folder + "/" + f), "keep\n") << "line " << c.line << ": " << f;
    struct stat info;
    EXPECT_TRUE(lstat((folder + "/" + c.prefix + "1971-01-01.log").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    EXPECT_TRUE(lstat((folder + "/" + c.prefix + "1972-01-01.log").c_str(), &info) == 0 && S_ISLNK(info.st_mode));
  }
}

}  // namespace
