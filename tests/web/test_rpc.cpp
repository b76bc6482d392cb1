// The RPC interface in the test process: its parsing on its own, and the
// handler behind the real HTTP server on loopback addresses, with the
// settings store of a scratch data folder. The server program's own runs
// (exit statuses, catalogue, clients) are in test_rpc_program.cpp.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_handlers.h"
#include "http_response.h"
#include "http_test_support.h"
#include "loopback_listener.h"
#include "upnp_database_locations.h"
#include "upnp_encoding.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_rpc.h"
#include "upnp_run_state.h"
#include "upnp_util.h"
#include "upnp_varnel_common.h"
#include "zm_test_util.h"

namespace {

// ---- parsing ----

TEST(RpcParsing, TheCommandIsTheWholeWordOfThePath) {
  // Each row stores its own __LINE__. The loops over these tables share one EXPECT between all
  // rows, so gtest alone would report the same source line whichever row failed; the stored number
  // names the row.
  struct Case {
    int line;
    const char *url;
    const char *word;  // null: the unknown-command answer
  };
  // Several words begin with or contain another one: version in long_version, reset in
  // resetclients, stat in info_status. A lookup that accepted a prefix or a substring would pick
  // the wrong row for some of them. The word ends at the first "?", so in "/rpc/translate?x/O12"
  // the later slash belongs to the parameter and the command is translate.
  const Case cases[] = {
      {__LINE__, "/rpc/long_version", "long_version"},
      {__LINE__, "/rpc/version", "version"},
      {__LINE__, "/rpc/resetclients", "resetclients"},
      {__LINE__, "/rpc/reset", "reset"},
      {__LINE__, "/rpc/info_status", "info_status"},
      {__LINE__, "/rpc/stat", "stat"},
      {__LINE__, "/rpc/translate_help?x", "translate_help"},
      {__LINE__, "/rpc/translate?x/O12", "translate"},
      {__LINE__, "/rpc/get_idle_time", "get_idle_time"},
      {__LINE__, "/rpc/skyloom_settings", "skyloom_settings"},
      // Parameter values never choose the command.
      {__LINE__, "/rpc/drive_added?path=/media/stopmotion&mediatype=flash", "drive_added"},
      {__LINE__, "/rpc/get_option?stop", "get_option"},
      {__LINE__, "/rpc/dir?path=restart/reset", "dir"},
      {__LINE__, "/rpc/set_option?friendlyname=reboot?stop", "set_option"},
      // Anything but an exact word is no command.
      {__LINE__, "/rpc/", nullptr},
      {__LINE__, "/rpc", nullptr},
      {__LINE__, "/rpcstop", nullptr},
      {__LINE__, "/rpc/nosuch", nullptr},
      {__LINE__, "/rpc/stopnow", nullptr},
      {__LINE__, "/rpc/Stop", nullptr},
      {__LINE__, "/rpc/x/stop", nullptr},
      {__LINE__, "/x/rpc/stop", nullptr},
      {__LINE__, "/rpc/?stop", nullptr},
      {__LINE__, "/rpc/help", "help"},
  };
  for (const Case &c : cases) {
    // The lookup hands back a pointer to a table row, or null when no row fits. The check below
    // tests the pointer before it reads the word, so a missing row is a failed expectation and not
    // a crash.
    const rpc_command_row *row = rpc_find_command(c.url);
    if (!c.word)
      EXPECT_EQ(row, nullptr) << "line " << c.line;
    else
      EXPECT_TRUE(row && std::string(row->word) == c.word) << "line " << c.line;
  }
  // Every word of the table reaches its own row, with and without a query.
  for (size_t i = 0; i < g_rpc_command_count; ++i) {
    // The rows are compared by address and not by word. Two rows with the same word would fail
    // here, since a lookup can return only one of them; a new command therefore needs a word of
    // its own.
    const rpc_command_row &row = g_rpc_commands[i];
    EXPECT_EQ(rpc_find_command(("/rpc/" + std::string(row.word)).c_str()), &row) << row.word;
    EXPECT_EQ(rpc_find_command(("/rpc/" + std::string(row.word) + "?a=b").c_str()), &row) << row.word;
  }
}

// The filter keeps the text before the first "<", ">", "&lt" or "&gt", with the entity names in
// either case. "a>b<c" gives "a", because the ">" comes first, and "x&gT;y" gives "x". A plain
// ampersand as in "Tom & Jerry" stays.
TEST(RpcParsing, MarkupIsCutFromFilteredValues) {
  struct Case {
    int line;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {__LINE__, "My<b>Box", "My"},
      {__LINE__, "a>b<c", "a"},
      {__LINE__, "host&LTscript", "host"},
      {__LINE__, "x&gT;y", "x"},
      {__LINE__, "/share/music", "/share/music"},
      {__LINE__, "Tom & Jerry", "Tom & Jerry"},
      {__LINE__, "", ""},
  };
  for (const Case &c : cases) {
    // The filter shortens the text in place, so it needs a writable copy of the literal. The + 1
    // copies the terminating zero too, which also gives the empty row one byte to point at.
    std::vector<char> value(c.in, c.in + strlen(c.in) + 1);
    rpc_markup_filter(value.data());
    EXPECT_STREQ(value.data(), c.out) << "line " << c.line;
  }
  // Whether a setting is filtered depends on its key. The name and the password are, the scan
  // interval is not.
  EXPECT_TRUE(rpc_setting_is_filtered(UPNP_INI_FRIENDLYNAME));
  EXPECT_TRUE(rpc_setting_is_filtered(UPNP_INI_ACCESSPWD));
  EXPECT_FALSE(rpc_setting_is_filtered(UPNP_INI_SCANTIME));
}

// Callback for rpc_split_settings_body: the context is the vector to fill. Name and value arrive
// with lengths and are copied by length, so a zero byte inside a value survives. They are joined
// with "|" so that a row of the table can state a pair as one string.
void collect_line(const char *name, size_t name_length, const char *value, size_t value_length, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(std::string(name, name_length) + "|" +
                                                               std::string(value, value_length));
}

TEST(RpcParsing, SettingsBodiesSplitIntoLines) {
  struct Case {
    int line;
    std::string body;
    std::vector<std::string> lines;
  };
  // A line without "=" is dropped, one with an empty name is kept, and the split is at the first
  // "=", so "c=d=e" gives the name c and the value d=e. A carriage return at the end of a line
  // goes, even when no line feed follows. The last row holds a zero byte, so its strings are built
  // with explicit lengths: 9 bytes for the body, 5 for the pair "a|x\0y".
  const Case cases[] = {
      {__LINE__, "a=1\nb=2\n", {"a|1", "b|2"}},
      {__LINE__, "a=1\r\nb=2\r\n", {"a|1", "b|2"}},
      {__LINE__, "a=1\nlast=x", {"a|1", "last|x"}},
      {__LINE__, "a=1\r\nlast=x\r", {"a|1", "last|x"}},
      {__LINE__, "noequals\n=v\nc=d=e\n", {"|v", "c|d=e"}},
      {__LINE__, "\n\r\n", {}},
      {__LINE__, std::string("a=x\0y\nb=2", 9), {std::string("a|x\0y", 5), "b|2"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    // The returned count must equal the number of callback calls. Dropped lines do not count:
    // "noequals\n=v\nc=d=e\n" has three lines and gives 2.
    EXPECT_EQ(rpc_split_settings_body(c.body.data(), c.body.size(), collect_line, &got), c.lines.size())
        << "line " << c.line;
    EXPECT_EQ(got, c.lines) << "line " << c.line;
  }
}

TEST(RpcParsing, DriveReportsComeFromLoopbackWithCanonicalFolders) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  const std::string drive = dir.file("usb"), odd = dir.file("a,b");
  // The folder with the comma in its name really exists, as do the file and the link made below.
  // Their refusal in the table therefore comes from what they are and not from a missing path.
  mkdir(drive.c_str(), 0755);
  mkdir(odd.c_str(), 0755);
  zm_test::write_file(dir.file("file"), "x");
  symlink(drive.c_str(), dir.file("link").c_str());
  struct Case {
    int line;
    const char *peer;
    std::string root;
    bool must_exist, allowed;
  };
  // With must_exist the root has to be an existing folder in the exact form that resolves to
  // itself: a trailing slash, "/.", "/../" and a link are refused though they lead to a real
  // folder. Without it only the text is judged: it must be absolute and free of commas, line
  // breaks and malformed UTF-8. Some literals are split, as in "\x8A" "b", because a hex escape
  // would otherwise swallow the following b as another digit.
  const Case cases[] = {
      {__LINE__, "127.0.0.1", drive, true, true},
      {__LINE__, "127.1.2.3", drive, true, true},
      {__LINE__, "10.0.0.2", drive, true, false},
      {__LINE__, "::1", drive, true, false},
      {__LINE__, "", drive, true, false},
      {__LINE__, "127.0.0.1", drive + "/", true, false},
      {__LINE__, "127.0.0.1", drive + "/.", true, false},
      {__LINE__, "127.0.0.1", drive + "/../usb", true, false},
      {__LINE__, "127.0.0.1", dir.file("link"), true, false},
      {__LINE__, "127.0.0.1", dir.file("file"), true, false},
      {__LINE__, "127.0.0.1", dir.file("nosuch"), true, false},
      {__LINE__, "127.0.0.1", odd, true, false},
      {__LINE__, "127.0.0.1", "usb", true, false},
      {__LINE__, "127.0.0.1", "/", true, true},
      // A removal names a root that may be gone with its drive.
      {__LINE__, "127.0.0.1", dir.file("nosuch"), false, true},
      {__LINE__, "127.0.0.1", "media/usb", false, false},
      {__LINE__, "127.0.0.1", "/media/a\nb", false, false},
      {__LINE__, "127.0.0.1", "/media/a,b", false, false},
      {__LINE__, "127.0.0.1", "/media/a\xC0\x8A" "b", false, false},
      {__LINE__, "127.0.0.1", "/media/a\xE2\x80\xA8" "b", false, false},
      {__LINE__, "127.0.0.1", "/media/K\xC3\xBC" "che", false, true},
      {__LINE__, "10.0.0.2", dir.file("nosuch"), false, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rpc_drive_report_allowed(c.peer, c.root.c_str(), c.must_exist), c.allowed) << "line " << c.line;
  // A missing peer address or a missing root is refused, whichever must_exist is given.
  EXPECT_FALSE(rpc_drive_report_allowed(nullptr, drive.c_str(), true));
  EXPECT_FALSE(rpc_drive_report_allowed("127.0.0.1", nullptr, false));
}

// What a browser adds to a request tells a page of another site from the
// configuration page; requests without these lines are the management
// software's.
TEST(RpcParsing, RequestsForPagesOfOtherSitesAreRecognised) {
  struct Case {
    int line;
    const char *headers;
    bool other_site;
  };
  const Case cases[] = {
      {__LINE__, "Host: 10.0.0.1:9000\r\n", false},
      {__LINE__, "", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nSec-Fetch-Site: same-origin\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nSec-Fetch-Site: none\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nSec-Fetch-Site: cross-site\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nSec-Fetch-Site: same-site\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nsec-fetch-site: Cross-Site\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: http://10.0.0.1:9000\r\n", false},
      {__LINE__, "Host: BOX:9000\r\nOrigin: http://box:9000\r\n", false},
      {__LINE__, "Host: box\r\nOrigin: http://box:80\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: http://10.0.0.1:8080\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: http://evil.example\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: null\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: \r\n", true},
      {__LINE__, "Origin: http://10.0.0.1:9000\r\n", true},  // no Host to compare with
      {__LINE__, "Host: 10.0.0.1:9000\r\nReferer: http://10.0.0.1:9000/config\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nReferer: http://u:p@10.0.0.1:9000/config?x#y\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nReferer: http://evil.example/10.0.0.1:9000/\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nReferer: http://10.0.0.1:9000.evil.example/\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: http://10.0.0.1:9000\r\nReferer: http://evil.example/\r\n", true},
      {__LINE__, "Host: 10.0.0.1:9000\r\nOrigin: http://10.0.0.1:9000\r\nSec-Fetch-Site: cross-site\r\n", true},
      // A header named like one of them is not one.
      {__LINE__, "Host: 10.0.0.1:9000\r\nX-Origin: http://evil.example\r\n", false},
      // A browser must show the server's own origin: an image with
      // referrerpolicy no-referrer on a page over plain http shows nothing.
      {__LINE__, "Host: 10.0.0.1:9000\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120\r\n", true},
      {__LINE__,
       "Host: 10.0.0.1:9000\r\nUser-Agent: Mozilla/5.0 Chrome/120\r\nReferer: http://10.0.0.1:9000/config\r\n",
       false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nUser-Agent: Mozilla/5.0\r\nOrigin: http://10.0.0.1:9000\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Site: none\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nUser-Agent: Python-urllib/3.11\r\n", false},
      {__LINE__, "Host: 10.0.0.1:9000\r\nUser-Agent: zavrelmedia-manager/1.0\r\n", false},
  };
  for (const Case &c : cases) {
    // Every entry of the table ends its header lines with CRLF, so the last "\r\n" added here is
    // the empty line that closes the request head.
    const std::string head = std::string("GET /rpc/stop HTTP/1.1\r\n") + c.headers + "\r\n";
    // The second argument tells whether the caller is on loopback. The table's other_site column
    // holds for a caller from the network; the loopback result is derived from it below.
    EXPECT_EQ(rpc_request_from_other_site(head.c_str(), false), c.other_site) << "line " << c.line;
    // On loopback a browser's agent alone counts for nothing: the device's
    // own programs send one.
    const bool agent_alone = strstr(c.headers, "Mozilla/") && !strstr(c.headers, "Sec-Fetch-Site") &&
                             !strstr(c.headers, "Origin") && !strstr(c.headers, "Referer");
    EXPECT_EQ(rpc_request_from_other_site(head.c_str(), true), c.other_site && !agent_alone) << "line " << c.line;
  }
  // Without a request head there is nothing that points to another site, so the answer is false.
  EXPECT_FALSE(rpc_request_from_other_site(nullptr, false));
}

TEST(RpcParsing, ListingEntriesAreFoundAtTheStartOfALineOnly) {
  // Each line is a three-digit number, D for a folder or F for a file, and the name. The second
  // line is a file whose name contains "002D", so a search through the whole text would take it
  // for folder 002.
  const char listing[] = "001D/\n002F/002Dx\n003D/music\n004F/x\n";
  struct Case {
    int line;
    const char *number;
    const char *found;  // the line found, null for none
  };
  const Case cases[] = {
      {__LINE__, "001", "001D/\n"},
      {__LINE__, "003", "003D/music\n"},
      {__LINE__, "002", nullptr},  // a file, though "002D" is in its name
      {__LINE__, "004", nullptr},
      {__LINE__, "005", nullptr},
      {__LINE__, "03", nullptr},
      {__LINE__, "", nullptr},
  };
  for (const Case &c : cases) {
    // The result points into the listing itself, which runs on after the line found. That is why
    // the check below compares only as many characters as the expected line has. The number "03"
    // occurs inside "003D" but not at a line start, and the empty number finds nothing.
    const char *line = rpc_find_listing_folder(listing, c.number, strlen(c.number));
    if (!c.found)
      EXPECT_EQ(line, nullptr) << "line " << c.line;
    else
      EXPECT_TRUE(line && strncmp(line, c.found, strlen(c.found)) == 0) << "line " << c.line;
  }
}

TEST(RpcParsing, LongScanPositionsKeepTheirEnds) {
  char out[RPC_SCAN_POSITION_SIZE];
  std::string dir97(97, 'd');
  // The prefix "[L]" takes 3 characters, so a folder of 97 gives exactly 100, the longest position
  // that is kept whole.
  rpc_format_scan_position("L", dir97.c_str(), out, sizeof out);  // 100 characters: kept whole
  EXPECT_EQ(std::string(out), "[L]" + dir97);
  // The folder has 2 + 96 + 2 = 100 characters and the position with its prefix 103, which is over
  // the limit.
  std::string directory = "/a" + std::string(96, 'm') + "yz";  // position of 101 characters
  rpc_format_scan_position("L", directory.c_str(), out, sizeof out);
  std::string position = "[L]" + directory;
  ASSERT_EQ(position.size(), 103u);
  // The cut keeps the first 50 characters and the last 47 with "..." between them: 50 + 3 + 47 =
  // 100 again. The differing ends "/a" and "yz" show that both ends survive.
  EXPECT_EQ(std::string(out), position.substr(0, 50) + "..." + position.substr(position.size() - 47));
}

TEST(RpcParsing, ClientAndDriveParameters) {
  rpc_client_add_params client;
  // The parameters of client_add are separated by "?" and not by "&". The same line written with
  // "&" is refused further down.
  ASSERT_TRUE(rpc_parse_client_add("/rpc/client_add?mac=00:11:22:33:44:55?id=7?enabled=1?view=music", &client));
  EXPECT_STREQ(client.mac, "00:11:22:33:44:55");
  EXPECT_EQ(client.type, 7);
  EXPECT_EQ(client.enabled, 1);
  EXPECT_STREQ(client.view, "music");
  // The order of the parameters is free and view may be left out. The same struct is parsed into
  // again, so the empty view checked below also shows that "music" from the first call was
  // cleared. mac, id and enabled are required.
  ASSERT_TRUE(rpc_parse_client_add("/rpc/client_add?enabled=0?id=3?mac=aa", &client));
  EXPECT_STREQ(client.mac, "aa");
  EXPECT_STREQ(client.view, "");
  EXPECT_FALSE(rpc_parse_client_add("/rpc/client_add?mac=00:11:22:33:44:55&id=7&enabled=1", &client));
  EXPECT_FALSE(rpc_parse_client_add("/rpc/client_add?mac=a?id=1", &client));

  struct Case {
    int line;
    const char *query;
    int result;
    const char *root;
    const char *type;
  };
  // The results are 0 for a usable report, 1 for a missing or empty path, 2 for a missing second
  // parameter and 3 for a second parameter that is not mediatype. An unfamiliar medium such as
  // cdrom is still accepted, as "unknown". After a failure the root is empty and the type
  // "unknown", even where a path was given.
  const Case cases[] = {
      {__LINE__, "path=/mnt/usb&mediatype=flash", 0, "/mnt/usb", "flash"},
      {__LINE__, "path=/mnt/hd&mediatype=harddrive", 0, "/mnt/hd", "harddrive"},
      {__LINE__, "path=/mnt/cd&mediatype=cdrom", 0, "/mnt/cd", "unknown"},
      {__LINE__, "path=", 1, "", "unknown"},
      {__LINE__, "x=1", 1, "", "unknown"},
      {__LINE__, "path=/mnt/usb", 2, "", "unknown"},
      {__LINE__, "path=/mnt/usb&type=flash", 3, "", "unknown"},
  };
  for (const Case &c : cases) {
    rpc_drive_params drive;
    EXPECT_EQ(rpc_parse_drive_added(c.query, &drive), c.result) << "line " << c.line;
    EXPECT_STREQ(drive.root, c.root) << "line " << c.line;
    EXPECT_STREQ(drive.type, c.type) << "line " << c.line;
  }
}

// ---- the handler on loopback ----

std::mutex g_stop_mutex;
// The exit codes in the order in which the server asked to stop. The delayed stop writes here
// while the test polls, so each access goes through g_stop_mutex.
std::vector<int> g_stops;

// Stands in for the program's exit callback: it notes the code and returns, so the test process
// goes on and one test can watch several stops.
int record_stop(int code) {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  g_stops.push_back(code);
  return 0;
}

// Returns a copy made under the lock, so a caller can compare it at leisure while another stop is
// being recorded.
std::vector<int> stops() {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  return g_stops;
}

class RpcTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    HttpServerFixture::SetUp();
    // The command line is how the settings store learns its data folder. Pointing -appdata into
    // the scratch folder keeps the settings of each test apart from those of other tests and of
    // the machine.
    std::vector<std::string> args = {dir_.file("zavrelmediaserver"), "-appdata", dir_.file("data")};
    std::vector<char *> argv;
    // argv holds pointers into the strings of args, so args must not change or go away before the
    // call below has returned. The closing null follows the convention of main and is not counted
    // in the size passed along.
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
    upnp_resource_set_dir(ZM_RESOURCE_DIR);
    // Several tests compare whole sentences of the answers, which are looked up by language, so
    // the language is fixed to English.
    upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "en");
    // Commands that are passed on to the transcoding service go to this port; the listener varnel_
    // takes them there and TheAccessMatrix counts them.
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELRPCPORT, std::to_string(varnel_.port()).c_str());
    // With 2 a caller from the network is served the settings commands too. With 0 or 1 it would
    // get 406 for them, and tests that call get() with loopback set to false would fail on that
    // first.
    upnp_ini_file_setPropertyByKey(UPNP_INI_ENABLEWEB, "2");
    // The handler is registered for the bare prefix "/rpc" without a slash, so a path such as
    // "/rpcstop" reaches it as well and gets the unknown-command answer. HEAD is not among the
    // methods, and a HEAD request is answered with 404.
    upnp_http_register_handler(HTTP_answer_rpc, HTTP_METHOD_GET | HTTP_METHOD_POST, "/rpc", 1);
    // A second server on another loopback address: a caller that did not
    // reach the server on 127.0.0.1.
    start_server(&other_, 0, "127.0.0.2");
    other_thread_ = std::thread(HTTP_accept_Impl, &other_);
    {
      // g_stops is global to the process and may still hold codes of the test before. It is
      // emptied before the callback is installed, so that the counts given to wait_for_stops start
      // at zero.
      std::lock_guard<std::mutex> lock(g_stop_mutex);
      g_stops.clear();
    }
    upnp_set_exit_callback(record_stop);
  }
  void TearDown() override {
    // Both servers end before the exit callback is taken away, so a request that is still being
    // answered finds the callback in place. The credentials are removed at the end so that they do
    // not carry over into the next test.
    stop_server(&other_, &other_thread_);
    HttpServerFixture::TearDown();
    upnp_set_exit_callback(nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
  }

  // The user name is stored as it is, the password in its scrambled form, as the store expects it.
  // The pair has to fit zm_test::k_admin_authorization, the header the tests send to pass the
  // check.
  void set_credentials() {
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, "admin");
    char stored[256];
    upnp_string_encrypt("secret", stored, sizeof stored);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, stored);
  }

  // One request; on the loopback server from 127.0.0.1, else on 127.0.0.2
  // from 127.0.0.3.
  zm_test::HttpResponse get(const std::string &path, bool loopback = true, const std::string &headers = "",
                            const char *method = "GET") {
    zm_test::HttpClient client(loopback ? port() : other_.http_port, 20000, loopback ? nullptr : "127.0.0.3",
                               loopback ? nullptr : "127.0.0.2");
    const std::string host = loopback ? "127.0.0.1" : "127.0.0.2";
    // The headers argument is pasted in as it stands, so each line in it must bring its own CRLF;
    // the final "\r\n" ends the head. The last argument tells the client that a HEAD answer has no
    // body to wait for.
    return client.request(std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n",
                          std::string(method) == "HEAD");
  }

  // Waits for the delayed stop to call the stop path.
  bool wait_for_stops(size_t count) {
    // Polls at most 1000 times with 20 ms between, about 20 seconds, and returns as soon as the
    // count is reached. The count is the total since SetUp, so a second stop is awaited with 2.
    // More stops than asked for also give true, which is why callers compare the exact list
    // afterwards.
    for (int i = 0; i < 1000 && stops().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stops().size() >= count;
  }

  // The settings file as text (it is written as UTF-16LE), line ends as
  // line feeds.
  std::string ini_text() {
    std::string raw = zm_test::read_file(getIniPath()), text;
    // In UTF-16LE an ASCII character is its own byte followed by a zero byte, so dropping the zero
    // bytes leaves plain ASCII text. Other characters do not come out readable, so searches in the
    // result should use ASCII only.
    for (char c : raw)
      if (c != '\0' && c != '\r') text += c;
    return text;
  }

  // An unset setting reads as an empty string, because building a std::string from a null pointer
  // is undefined.
  std::string setting(int32_t key) {
    const char *value = upnp_ini_file_getString(key);
    return value ? value : "";
  }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
  // Answers each request with an empty 200 and keeps what it received, so that tests can look at
  // the request lines.
  zm_test::LoopbackListener varnel_{zm_test::ListenerOptions{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
  HTTP_server other_;
  std::thread other_thread_;
};

TEST_F(RpcTest, TheAccessMatrix) {
  // The device itself (loopback) is served whatever enableweb says.
  enum { NONE, SET, SENT };  // credentials: unset, set but not sent, set and sent
  struct Case {
    int line;
    int credentials;
    bool loopback;
    int enableweb;
    int log_row, setting_row, unknown_row;  // statuses
  };
  // Loopback gets 200 in every row. From the network, credentials are checked first: set but not
  // sent gives 401 for all three commands, whatever enableweb is. After that the log command is
  // served at each level, while the setting and the unknown command need enableweb 2 and get 406
  // below it.
  const Case cases[] = {
      {__LINE__, NONE, true, 0, 200, 200, 200},  {__LINE__, NONE, true, 1, 200, 200, 200},
      {__LINE__, NONE, true, 2, 200, 200, 200},  {__LINE__, NONE, false, 0, 200, 406, 406},
      {__LINE__, NONE, false, 1, 200, 406, 406}, {__LINE__, NONE, false, 2, 200, 200, 200},
      {__LINE__, SET, true, 0, 200, 200, 200},   {__LINE__, SET, true, 1, 200, 200, 200},
      {__LINE__, SET, true, 2, 200, 200, 200},   {__LINE__, SET, false, 0, 401, 401, 401},
      {__LINE__, SET, false, 1, 401, 401, 401},  {__LINE__, SET, false, 2, 401, 401, 401},
      {__LINE__, SENT, true, 0, 200, 200, 200},  {__LINE__, SENT, true, 1, 200, 200, 200},
      {__LINE__, SENT, true, 2, 200, 200, 200},  {__LINE__, SENT, false, 0, 200, 406, 406},
      {__LINE__, SENT, false, 1, 200, 406, 406}, {__LINE__, SENT, false, 2, 200, 200, 200},
  };
  for (const Case &c : cases) {
    if (c.credentials == NONE) {
      upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
    } else {
      set_credentials();
    }
    // The level is written straight into the store. Through set_option the access rules under test
    // would decide whether the row's own preparation works.
    upnp_ini_file_setPropertyByKey(UPNP_INI_ENABLEWEB, std::to_string(c.enableweb).c_str());
    const std::string headers = c.credentials == SENT ? zm_test::k_admin_authorization : "";
    zm_test::HttpResponse log = get("/rpc/log_clear", c.loopback, headers);
    zm_test::HttpResponse setting = get("/rpc/get_option?enableweb", c.loopback, headers);
    zm_test::HttpResponse unknown = get("/rpc/nosuch", c.loopback, headers);
    EXPECT_EQ(log.status, c.log_row) << "line " << c.line;
    EXPECT_EQ(setting.status, c.setting_row) << "line " << c.line;
    EXPECT_EQ(unknown.status, c.unknown_row) << "line " << c.line;
    // The two kinds of answer differ in their headers: the log command leaves the connection open
    // and sends no Expires, while the setting's answer is marked as expired and closes the
    // connection.
    if (log.status == 200) {
      EXPECT_EQ(log.body, "logfile cleared!\n") << "line " << c.line;
      EXPECT_FALSE(log.has_header("Expires")) << "line " << c.line;
      EXPECT_EQ(log.header("Connection"), "keep-alive") << "line " << c.line;
    }
    if (setting.status == 200) {
      EXPECT_EQ(setting.body, std::to_string(c.enableweb)) << "line " << c.line;
      EXPECT_EQ(setting.header("Expires"), "0") << "line " << c.line;
      EXPECT_EQ(setting.header("Connection"), "close") << "line " << c.line;
    }
    if (unknown.status == 200) {
      EXPECT_EQ(unknown.body, RPC_UNKNOWN_COMMAND_ANSWER) << "line " << c.line;
    }
    if (setting.status == 406) {
      EXPECT_EQ(setting.body, "") << "line " << c.line;
    }
    // HTTP requires a 401 to carry WWW-Authenticate; without it a browser would not ask for the
    // name and password.
    if (setting.status == 401) {
      EXPECT_NE(setting.header("WWW-Authenticate"), "") << "line " << c.line;
    }
  }
  // log_clear reaches the transcoding service when it is answered; the ones
  // given while one still waits for the sender go as that one.
  EXPECT_TRUE(zm_test::wait_until(
      [] { return upnp_varnel_commands_in_flight() == 0 && !upnp_varnel_command_sender_runs(); }, 60));
  EXPECT_TRUE(varnel_.wait_for(1));
  // 15 is the number of log_clear requests answered with 200: nine on loopback, three from the
  // network without credentials set and three with them sent. The three refused with 401 must
  // forward nothing, and merged ones make the count smaller.
  EXPECT_LE(varnel_.count(), 15u);
  for (const auto &request : varnel_.requests()) EXPECT_EQ(request.request_line(), "GET /rpc/log_clear HTTP/1.1");
}

TEST_F(RpcTest, UnknownCommandsVersionTextsAndHead) {
  // help is a word of the command table, yet it answers with the same text as an unknown command.
  // "/rpc/stop/now" must not count as stop, which the empty list of stops at the end confirms.
  for (const char *path : {"/rpc/", "/rpc/help", "/rpc/nosuch", "/rpcstop", "/rpc/stop/now"}) {
    zm_test::HttpResponse answer = get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, RPC_UNKNOWN_COMMAND_ANSWER) << path;
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8") << path;
  }
  EXPECT_EQ(get("/rpc/version", true, "", "HEAD").status, 404);

  // A client of its own, because the test also checks that the server closes the connection after
  // the answer, and get() drops its client on return.
  zm_test::HttpClient client(port(), 20000);
  zm_test::HttpResponse version = client.request("GET /rpc/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(version.body, "5.1.4");
  EXPECT_EQ(version.header("Expires"), "0");
  EXPECT_EQ(version.header("Pragma"), "no-cache");
  EXPECT_EQ(version.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(client.closed_by_peer()) << "the connection stays open";

  zm_test::HttpResponse long_version = get("/rpc/long_version");
  EXPECT_EQ(long_version.header("Content-Type"), "text/plain; charset=utf-8");
  // rfind with position 0 can only match at the very start, so this is a test for the beginning of
  // the text; what follows the build number is left open.
  EXPECT_EQ(long_version.body.rfind("ZavrelMedia \nversion: 5.1.4 \nbuild date: Apr  1 2010 \nbuild number: 013 \n", 0),
            0u)
      << long_version.body;
  zm_test::HttpResponse copyright = get("/rpc/copyright_message");
  EXPECT_NE(copyright.body.find("&nbsp;"), std::string::npos);
  EXPECT_EQ(copyright.body.find(' '), std::string::npos);
  EXPECT_EQ(copyright.body.find('\n'), std::string::npos);
  EXPECT_TRUE(stops().empty());
}

// Rows that answer from their own module or from the request alone.
TEST_F(RpcTest, RowsReachTheirModules) {
  struct Case {
    int line;
    const char *path;
    int status;
    const char *body;  // null: not compared
  };
  // A request whose parameters do not parse is mainly answered with 404. drive_added with a path
  // alone is such a case (result 2 of its parser), while the complete request gets past the parser
  // and ends with 500. The bodies of the 404 answers are not compared.
  const Case cases[] = {
      {__LINE__, "/rpc/skyloom_update", 200, "update started"},
      {__LINE__, "/rpc/skyloom_settings", 500, ""},  // no keystore
      {__LINE__, "/rpc/set_varnel_priority?all=x", 400, ""},
      {__LINE__, "/rpc/translate?x", 404, nullptr},
      {__LINE__, "/rpc/translate?x/O", 404, nullptr},
      {__LINE__, "/rpc/client_delete", 404, nullptr},
      {__LINE__, "/rpc/client_add?mac=00:11:22:33:44:55", 404, nullptr},
      {__LINE__, "/rpc/drive_added?path=/mnt/usb", 404, nullptr},
      {__LINE__, "/rpc/drive_added?path=/mnt/usb&mediatype=flash", 500, ""},
      {__LINE__, "/rpc/drive_removed?path=", 404, nullptr},
      // No removable-media manager set up in this process: an empty table.
      {__LINE__, "/rpc/drive_dump", 200, "|\n"},
      {__LINE__, "/rpc/client_enable?mac=", 200, ""},
      {__LINE__, "/rpc/byebye", 200, "bye bye\n"},
      {__LINE__, "/rpc/wakeup", 200, "alive\n"},
      {__LINE__, "/rpc/nicchange", 200, "nic change\n"},
      {__LINE__, "/rpc/rescan", 200, "database rescan initiated!\n"},
  };
  for (const Case &c : cases) {
    zm_test::HttpResponse answer = get(c.path);
    EXPECT_EQ(answer.status, c.status) << "line " << c.line;
    if (c.body) {
      EXPECT_EQ(answer.body, c.body) << "line " << c.line;
    }
  }
  EXPECT_TRUE(stops().empty());
}

TEST_F(RpcTest, SettingsCommands) {
  // Filter, unknown names, no "=".
  EXPECT_EQ(get("/rpc/set_option?friendlyname=My<b>Box").body, "My");
  EXPECT_EQ(setting(UPNP_INI_FRIENDLYNAME), "My");
  // The "&" does not end the value of set_option: the whole rest of the query is the value, and
  // the markup filter then cuts it at "&LT".
  EXPECT_EQ(get("/rpc/set_option?dyndns=home.example&LTscript").body, "home.example");
  EXPECT_EQ(get("/rpc/set_option?nosuchsetting=1").body, RPC_NO_PROPERTY_ANSWER);
  EXPECT_EQ(get("/rpc/get_option?nosuchsetting").body, RPC_NO_PROPERTY_ANSWER);
  // Without "=" nothing is set and the answer is empty, so the name stored above stays. Names are
  // matched without regard to case, as the FriendlyName request shows.
  EXPECT_EQ(get("/rpc/set_option?friendlyname").body, "");
  EXPECT_EQ(setting(UPNP_INI_FRIENDLYNAME), "My");
  EXPECT_EQ(get("/rpc/set_option").status, 404);
  EXPECT_EQ(get("/rpc/get_option?FriendlyName").body, "My");

  // A value that is not one line of well-formed UTF-8 is refused whole and
  // the answer is the value in force; no line of its own reaches the file,
  // and no overlong form becomes markup.
  get("/rpc/set_option?webnodes=MPV");
  // In order: a line feed, a carriage return, an overlong two-byte line feed, overlong "<" and
  // ">", an overlong three-byte line feed, a surrogate half, a code point above U+10FFFF, the
  // next-line character, the line and the paragraph separator, and a tab. A lenient decoder would
  // turn the overlong forms into the very characters that are refused when written plainly.
  const char *refused[] = {
      "webnodes=MP%0Acodepage=4242%0A",
      "webnodes=MP%0Dcodepage=4242",
      "webnodes=x%C0%8Aaccessuser=pwn%C0%8Aaccesspwd=pwnpw",
      "webnodes=%C0%BCsvg%20onload=alert(1)%C0%BE",
      "webnodes=%E0%80%8Acodepage=1",
      "webnodes=lone%ED%A0%80",
      "webnodes=%F4%90%80%80",
      "webnodes=a%C2%85b",
      "webnodes=a%E2%80%A8b",
      "webnodes=a%E2%80%A9b",
      "webnodes=a%09b",
  };
  // The answer and the store are checked separately, because an answer of MPV alone would not show
  // that the stored value was left alone.
  for (const char *query : refused) {
    EXPECT_EQ(get(std::string("/rpc/set_option?") + query).body, "MPV") << query;
    EXPECT_EQ(setting(UPNP_INI_WEBNODES), "MPV") << query;
  }
  // The search for "\nwebnodes=MPV\n" includes both line ends, so it matches the complete line and
  // would miss one with more text after the value.
  std::string ini = ini_text();
  EXPECT_NE(ini.find("\nwebnodes=MPV\n"), std::string::npos);
  EXPECT_EQ(ini.find("codepage=4242"), std::string::npos) << "the file got a line from a value";
  EXPECT_EQ(ini.find("pwn"), std::string::npos) << "the file got a line from a value";
  EXPECT_EQ(ini.find("<svg"), std::string::npos);
  // Well-formed text beyond ASCII is taken.
  EXPECT_EQ(get("/rpc/set_option?webnodes=K%C3%BCche%20%F0%9F%8E%B5").body, "K\xC3\xBC" "che \xF0\x9F\x8E\xB5");
  get("/rpc/set_option?webnodes=MPV");

  // Passwords: stored and shown scrambled only, the answer included.
  std::string stored = get("/rpc/set_option?accesspwd=pa<ss").body;
  // The value "pa<ss" is cut to "pa" by the markup filter and then scrambled; the leading "::"
  // marks the scrambled form. Decrypting the answer below gives "pa" back, which shows the order
  // of the two steps.
  EXPECT_EQ(stored.rfind("::", 0), 0u) << stored;
  EXPECT_EQ(get("/rpc/get_option?accesspwd").body, stored);
  char plain[64];
  upnp_string_decrypt(stored.c_str(), plain, sizeof plain);
  EXPECT_STREQ(plain, "pa");
  // Removed again because the get_all check below expects accessuser and accesspwd both empty at
  // the start of the list.
  upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
  // adservicepassword has a built-in plain default: it is shown scrambled too.
  std::string all = get("/rpc/get_all").body;
  EXPECT_EQ(all.find("adservicepassword=tawnrig"), std::string::npos);
  EXPECT_NE(all.find("\r\nadservicepassword=::"), std::string::npos);
  EXPECT_NE(all.find("\r\nuploadmaxsize="), std::string::npos);
  EXPECT_NE(all.find("\r\nadserviceuser="), std::string::npos);
  EXPECT_EQ(all.rfind("accessuser=\r\naccesspwd=\r\n", 0), 0u) << all.substr(0, 80);
  const std::string answered = get("/rpc/set_option?adservicepassword=n3w").body;
  // The answer to set_option is the value as stored, so for a password it must equal the scrambled
  // text and never echo what was sent. The file is searched for the plain text as well.
  EXPECT_EQ(answered, setting(UPNP_INI_ADSERVICEPASSWORD));
  EXPECT_EQ(setting(UPNP_INI_ADSERVICEPASSWORD).rfind("::", 0), 0u);
  EXPECT_EQ(get("/rpc/get_option?adservicepassword").body, setting(UPNP_INI_ADSERVICEPASSWORD));
  EXPECT_EQ(ini_text().find("n3w"), std::string::npos);

  // set_all: CRLF lines, a last line without line feed, unknown names, a
  // value out of range and a refused value (an overlong line feed) that
  // leave their settings alone; the answer names each.
  zm_test::HttpClient client(port(), 20000);
  // The overlong line feed is not a line end for the splitter, so "accesspwd=x" belongs to the
  // value of codepage. That value is refused as a whole, and accesspwd stays empty. The lines
  // around it are still taken: one bad line does not stop the rest. The literal is split after
  // \x8A because the a of accesspwd would count as a hex digit.
  std::string body = "friendlyname=Den<i>\r\nnosuch=1\r\nwebnodes=MP\r\nstreambuffer=7\r\ncodepage=1\xC0\x8A" "accesspwd=x\n"
                     "webpicturenum=7";
  zm_test::HttpResponse answer = client.request("POST /rpc/set_all HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
  // The names are listed in the order of their lines. A value that was merely shortened by the
  // filter, such as "Den<i>", counts as taken and is not listed.
  EXPECT_EQ(answer.body, "<html><body>refused: nosuch, streambuffer, codepage</body></html>\r\n");
  EXPECT_EQ(setting(UPNP_INI_FRIENDLYNAME), "Den");
  EXPECT_EQ(setting(UPNP_INI_WEBNODES), "MP");
  EXPECT_EQ(setting(UPNP_INI_WEBPICTURENUM), "7");
  EXPECT_EQ(setting(UPNP_INI_CODEPAGE), "932");
  EXPECT_EQ(setting(UPNP_INI_ACCESSPWD), "");
  EXPECT_NE(ini_text().find("\nwebpicturenum=7\n"), std::string::npos);

  // A change that needs a restart marks it pending, without a restart.
  EXPECT_EQ(get("/rpc/reload").body, "1 - ini file reloaded!\n");
  EXPECT_EQ(upnp_ini_file_restartPending(), 1);
  EXPECT_EQ(get("/rpc/translate_option?restartalert").body,
            "The server is restarting. This page reloads in 5 seconds.");
  EXPECT_EQ(get("/rpc/translate_help?accessuser").status, 200);
  EXPECT_EQ(get("/rpc/translate_option").status, 404);
  EXPECT_NE(get("/rpc/get_language_file").body.find("|inprogress|in progress"), std::string::npos);
  EXPECT_TRUE(stops().empty());
}

TEST_F(RpcTest, StopAndRestartFollowTheirAnswers) {
  // Command words in parameter values do nothing.
  for (const char *path : {"/rpc/get_option?stop", "/rpc/dir?path=restart/reset", "/rpc/set_option?v=stop",
                           "/rpc/translate_option?restart", "/rpc/drive_removed?path=/media/stopmotion",
                           "/rpc/drive_added?path=/media/stopmotion&mediatype=flash", "/rpcstop", "/rpc/x?stop"})
    EXPECT_NE(get(path).status, 0) << path;
  // The paths above are only required to be answered. That none of them stopped anything shows in
  // the list below: it must hold exactly the one code of this request.
  zm_test::HttpResponse stop = get("/rpc/stop");
  EXPECT_EQ(stop.body, "The server has been stopped.");
  ASSERT_TRUE(wait_for_stops(1));
  // 41 is the code a stop passes to the exit callback and 42 that of a restart, so the list shows
  // the kind of each stop as well as its order.
  EXPECT_EQ(stops(), std::vector<int>({41}));

  zm_test::HttpClient client(port(), 20000);
  zm_test::HttpResponse restart = client.request("GET /rpc/restart HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The page sends the browser back to the configuration page after 5 seconds. The Host line of
  // the request has no port, yet the address in the page must carry the port the server really
  // listens on.
  std::string expected = "<html><head><meta http-equiv=\"refresh\" content=\"5; URL=http://127.0.0.1:" +
                         std::to_string(port()) + "/config\">\n</head><body>" +
                         "The server is restarting. This page reloads in 5 seconds.</body></html>";
  EXPECT_EQ(restart.body, expected);
  EXPECT_TRUE(client.closed_by_peer());
  ASSERT_TRUE(wait_for_stops(2));

  // A language change answers only with the restart page, changed or not.
  EXPECT_EQ(get("/rpc/set_option?language=en").body, expected);
  ASSERT_TRUE(wait_for_stops(3));
  EXPECT_EQ(stops(), std::vector<int>({41, 42, 42}));
}

TEST_F(RpcTest, ScanTimeReachesEveryLocation) {
  const std::string music = dir_.file("music"), pictures = dir_.file("pictures");
  mkdir(music.c_str(), 0755);
  mkdir(pictures.c_str(), 0755);
  // Each entry is a kind such as +M or +P, a bar and the folder; entries are separated by commas.
  // The locations are built from this setting by the two calls below, so it has to be set first.
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+M|" + music + ",+P|" + pictures).c_str());
  upnp_database_init_local_sources();
  upnp_database_read_local_sources();
  g_file_server_running.store(1);
  // The distinct evented/rescan pairs of all locations (the list may grow
  // by the upload locations), and whether both shared folders are there.
  auto states = [&]() {
    // A set keeps each evented/interval pair once. If all locations agree, the text is a single
    // pair such as "0/5 "; a location that was missed adds a second pair and the comparison fails.
    // This way the number of locations does not matter.
    std::set<std::string> seen;
    int shared = 0;
    for (int32_t id = upnp_database_get_next_location(0); id >= 0; id = upnp_database_get_next_location(id)) {
      seen.insert(std::to_string(upnp_database_location_get_evented(id)) + "/" +
                  std::to_string(upnp_database_location_get_rescanTime(id)) + " ");
      // The folder name comes back as an allocated string that the caller owns, so it is released
      // after the comparison.
      char *folder = upnp_database_location_get_location(id);
      if (folder && (folder == music || folder == pictures)) ++shared;
      if (folder) upnp_free_impl(folder);
    }
    // The prefix makes the text differ from every expected value, so a lost folder cannot pass
    // unnoticed just because the remaining locations agree.
    std::string text = shared == 2 ? "" : "shared folders missing ";
    for (const std::string &state : seen) text += state;
    return text;
  };
  struct Case {
    int line;
    const char *scantime;
    const char *answer;  // the value in force after the request
    const char *states;  // evented/rescan interval of each location
  };
  // -2 is below the setting's range: refused, and the locations keep theirs.
  const Case cases[] = {
      {__LINE__, "-1", "-1", "1/-1 "}, {__LINE__, "5", "5", "0/5 "},    {__LINE__, "0", "0", "0/0 "},
      {__LINE__, "-2", "0", "0/0 "},   {__LINE__, "-1", "-1", "1/-1 "}, {__LINE__, "30", "30", "0/30 "},
  };
  // A scantime of -1 turns events on and gives the pair 1/-1; 0 or more turns them off and becomes
  // the interval, so 5 gives 0/5. The refused -2 answers with the 0 set in the row before, so the
  // rows depend on their order.
  for (const Case &c : cases) {
    EXPECT_EQ(get(std::string("/rpc/set_option?scantime=") + c.scantime).body, c.answer) << "line " << c.line;
    EXPECT_EQ(states(), c.states) << "line " << c.line;
  }
  // The value the setting already has still reaches every location.
  upnp_database_location_set_rescanTime(upnp_database_get_next_location(0), 7);
  EXPECT_EQ(get("/rpc/set_option?scantime=30").body, "30");
  EXPECT_EQ(states(), "0/30 ");
  // So does a scantime line of set_all.
  zm_test::HttpClient client(port(), 20000);
  std::string body = "scantime=-1\n";
  client.request("POST /rpc/set_all HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
  EXPECT_EQ(states(), "1/-1 ");
  // The running flag and the location list are global to the process, so both are put back before
  // the next test.
  g_file_server_running.store(0);
  upnp_database_free_local_sources();
}

TEST_F(RpcTest, DirWalksByEntryNumbers) {
  zm_test::ScratchDir tree(ZM_BINARY_DIR);
  // The folders are listed parents first, because mkdir makes one level at a time.
  for (const char *folder : {"/music", "/music/rock", "/music/rock/deep"}) mkdir((tree.path() + folder).c_str(), 0755);
  zm_test::write_file(tree.path() + "/002Dx", "x");
  zm_test::write_file(tree.path() + "/music/a.mp3", "x");
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, tree.path().c_str());

  // The listings themselves, with the numbers the file system's order gives.
  auto listing = [](const char *path) {
    char *text = get_dir(path);
    std::string copy = text ? text : "";
    if (text) upnp_free_impl(text);
    return copy;
  };
  std::string root = listing("");
  EXPECT_EQ(root.rfind("001D/\n", 0), 0u);
  auto number_of = [](const std::string &text, const std::string &tail) {
    size_t at = text.find(tail + "\n");
    return at == std::string::npos || at < 3 ? std::string("???") : text.substr(at - 3, 3);
  };
  // The order of the entries is that of the file system and differs between machines, so the
  // numbers are read from the listing and not written into the test. Names in the top listing have
  // a leading slash, those further down have none.
  const std::string music = number_of(root, "D/music");
  EXPECT_NE(root.find("F/002Dx\n"), std::string::npos) << root;
  const std::string rock = number_of(listing("/music"), "Drock");
  const std::string song = number_of(listing("/music"), "Fa.mp3");

  struct Case {
    int line;
    std::string query;
    std::string folder;  // the listing answered
  };
  // The walk goes down one folder for each number and stops at the first that is no folder,
  // answering with the folder reached so far: song/001 and 999 both leave it in /music. The number
  // 002 belongs to either the music folder or the file "002Dx", depending on the order on disk, so
  // its expected folder is chosen at run time. Entry 001 is the root itself.
  const std::vector<Case> cases = {
      {__LINE__, "path=", ""},
      {__LINE__, "path=/", ""},
      {__LINE__, "path=" + music, "/music"},
      {__LINE__, "path=/" + music + "/" + rock, "/music/rock"},
      {__LINE__, "path=" + music + "/" + rock + "/", "/music/rock"},
      {__LINE__, "path=" + music + "/" + song + "/001", "/music"},  // a file ends the walk
      {__LINE__, "path=" + music + "/999", "/music"},
      {__LINE__, "path=002", "002" == music ? "/music" : ""},  // the file "002Dx" is no folder
      {__LINE__, "path=001", "/"},
  };
  for (const Case &c : cases) {
    zm_test::HttpResponse answer = get("/rpc/dir?" + c.query);
    // Every answer begins with a line holding "/" and continues with the listing exactly as
    // get_dir returns it for that folder.
    EXPECT_EQ(answer.body, "/\n" + listing(c.folder.c_str())) << "line " << c.line;
  }
  EXPECT_EQ(get("/rpc/dir").status, 404);

  // Out of memory at any step of a listing gives none, never a part.
  const std::string whole = listing("/music");
  // Each round lets one more allocation succeed before one fails. Failing is switched off right
  // after the call, so the allocations of the checks work. A null result is accepted; a text must
  // be the whole listing. Later rounds may need fewer allocations than allowed and then simply
  // succeed.
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    char *text = get_dir("/music");
    upnp_mem_fail_after(-1);
    if (text) {
      EXPECT_EQ(std::string(text), whole) << n;
      upnp_free_impl(text);
    }
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, nullptr);
}

// A page of another site reaches no command that changes, stops, writes or
// reads settings, folders or clients; the version texts and translations
// stay open to it. The same requests without the browser's lines, or from
// the server's own pages, are answered.
TEST_F(RpcTest, PagesOfOtherSitesReachNoCommandThatActs) {
  const std::string cross = "Sec-Fetch-Site: cross-site\r\n";
  const std::string origin = "Origin: http://evil.example\r\n";
  const std::string referer = "Referer: http://evil.example/page.html\r\n";
  const std::string no_referrer = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120\r\n";
  const std::string own = "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.2\r\n";
  for (size_t i = 0; i < g_rpc_command_count; ++i) {
    const rpc_command_row &row = g_rpc_commands[i];
    if (std::string(row.word) == "stop" || std::string(row.word) == "restart" || std::string(row.word) == "reset" ||
        std::string(row.word) == "rebuild" || std::string(row.word) == "resetclients")
      continue;  // their runs stop the test server; refused below
    const std::string path = std::string("/rpc/") + row.word;
    // The browser agent alone counts as a foreign page only away from loopback, so that one header
    // set is sent to the second server and the other three to the loopback one. The table's
    // any_site flag decides which result is expected, so a new command is covered as soon as it
    // has a row.
    for (const std::string &headers : {cross, origin, referer, no_referrer}) {
      zm_test::HttpResponse answer = get(path, headers != no_referrer, headers);
      if (row.any_site) {
        EXPECT_NE(answer.status, 403) << path << " " << headers;
      } else {
        EXPECT_EQ(answer.status, 403) << path << " " << headers;
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(answer.header("Content-Type"), RPC_PLAIN_TYPE) << path;
      }
    }
  }
  // Here the commands left out above can be sent too, because the refusal comes before they run;
  // the empty list of stops further down confirms it.
  for (const char *path : {"/rpc/stop", "/rpc/restart", "/rpc/reset", "/rpc/rebuild", "/rpc/resetclients",
                           "/rpc/set_option?friendlyname=pwned", "/rpc/backup_metadata?filename=x.items",
                           "/rpc/dir?path=/", "/rpc/get_all", "/rpc/get_option?accesspwd", "/rpc/log_getfile"}) {
    for (const std::string &headers : {cross, origin, referer, no_referrer}) {
      zm_test::HttpResponse answer = get(path, headers != no_referrer, headers);
      EXPECT_EQ(answer.status, 403) << path << " " << headers;
      EXPECT_EQ(answer.body.find("pwned"), std::string::npos);
    }
  }
  // Also with credentials that the browser would send along by itself.
  set_credentials();
  // Valid credentials do not lift the refusal: the site check applies to a request that would pass
  // the password check. The backup and the name must have had no effect either.
  EXPECT_EQ(get("/rpc/set_option?friendlyname=pwned", false, cross + zm_test::k_admin_authorization).status, 403);
  EXPECT_NE(setting(UPNP_INI_FRIENDLYNAME), "pwned");
  EXPECT_FALSE(zm_test::exists(dir_.file("data/x.items")));
  EXPECT_TRUE(stops().empty());
  // The owner's own pages and the management software.
  EXPECT_EQ(get("/rpc/set_option?friendlyname=Den", false, own + zm_test::k_admin_authorization).body, "Den");
  EXPECT_EQ(get("/rpc/set_option?friendlyname=Hall").body, "Hall");
  EXPECT_EQ(get("/rpc/version", true, cross).body, "5.1.4");
  // The device's own programs send a browser-like agent on loopback.
  EXPECT_EQ(get("/rpc/set_option?friendlyname=Box", true, no_referrer).body, "Box");
}

// While no credentials are set every host of the network is the owner, but
// only the device itself may stop the server for good; restart stays open.
TEST_F(RpcTest, StopFromTheNetworkNeedsCredentials) {
  // The same request goes through three states: without credentials set it is forbidden with 403,
  // with them set but not sent it gets 401, and with them sent it stops the server. Loopback needs
  // none, and restart is open to the network even while none are set.
  zm_test::HttpResponse refused = get("/rpc/stop", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(stops().empty());
  set_credentials();
  EXPECT_EQ(get("/rpc/stop", false).status, 401);
  EXPECT_EQ(get("/rpc/stop", false, zm_test::k_admin_authorization).body, "The server has been stopped.");
  ASSERT_TRUE(wait_for_stops(1));
  upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, nullptr);
  upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
  EXPECT_EQ(get("/rpc/stop").body, "The server has been stopped.");
  ASSERT_TRUE(wait_for_stops(2));
  EXPECT_EQ(get("/rpc/restart", false).status, 200);
  ASSERT_TRUE(wait_for_stops(3));
  // Two stops and one restart, three codes for the three admitted requests. The refused ones must
  // have left no entry.
  EXPECT_EQ(stops(), std::vector<int>({41, 41, 42}));
}

// While no credentials are set, what a caller from the network may change:
// no folder the server writes into, no narrower web access (a value outside
// 0-2 counts as narrower), not the statistics switch nor the remote-access
// name and port, and no reset. The device itself and a caller with
// credentials change them.
TEST_F(RpcTest, SettingsChangedFromTheNetworkWithoutCredentials) {
  struct Case {
    int line;
    int32_t key;
    const char *value;
    const char *refusal;  // from the network without credentials; null: taken
    bool valid;           // a value the store takes
  };
  const char *const folder = "folders the server writes into are set on the device only";
  const char *const narrowed = "web access is narrowed on the device only";
  const char *const remote = "remote access is set up on the device only";
  const std::string planted = dir_.file("planted");
  // 4294967296 is 2^32 and 4294967298 is 2^32 + 2; cut to 32 bits they would read as 0 and 2, and
  // the second would pass for full access. "02", "2 " and "2x" also begin with or convert to a 2,
  // but only the exact text "2" is taken as not narrowing. Rows with valid set to false are not
  // checked for success.
  const Case cases[] = {
      {__LINE__, UPNP_INI_ENABLEWEB, "2", nullptr, true},
      {__LINE__, UPNP_INI_ENABLEWEB, "1", narrowed, true},
      {__LINE__, UPNP_INI_ENABLEWEB, "0", narrowed, true},
      {__LINE__, UPNP_INI_ENABLEWEB, "3", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "4294967296", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "4294967298", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "-1", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "02", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "2%20", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "2x", narrowed, false},
      {__LINE__, UPNP_INI_ENABLEWEB, "", narrowed, false},
      {__LINE__, UPNP_INI_MEDIASTATISTICSENABLED, "1", "the statistics log is switched on the device only", true},
      {__LINE__, UPNP_INI_DYNDNS, "evil.example", remote, true},
      {__LINE__, UPNP_INI_HTTPREMOTEPORT, "8080", remote, true},
      {__LINE__, UPNP_INI_CACHEDIR, planted.c_str(), folder, true},
      {__LINE__, UPNP_INI_FRIENDLYNAME, "Hall", nullptr, true},
  };
  for (const Case &c : cases) {
    const char *name = upnp_ini_file_getPropParamName(c.key);
    const std::string query = std::string("/rpc/set_option?") + name + "=" + c.value;
    // The first pass has no credentials, the second sets and sends them. Both are removed at the
    // end of each pass, so the next row starts without them.
    for (int credentials = 0; credentials < 2; ++credentials) {
      if (credentials) set_credentials();
      const std::string headers = credentials ? zm_test::k_admin_authorization : "";
      // The pass needs enableweb at 2 whatever the row did before: at a lower level the network
      // caller would get 406, and the 403 of the rule under test would not show. The old value is
      // read after this, so for enableweb it is 2.
      upnp_ini_file_setPropertyByKey(UPNP_INI_ENABLEWEB, "2");
      const std::string before = setting(c.key);
      zm_test::HttpResponse answer = get(query, false, headers);
      if (c.refusal && !credentials) {
        EXPECT_EQ(answer.status, 403) << "line " << c.line;
        EXPECT_NE(answer.body.find(c.refusal), std::string::npos) << "line " << c.line << ": " << answer.body;
        EXPECT_EQ(setting(c.key), before) << "line " << c.line;
        // set_all names it and changes nothing either.
        zm_test::HttpClient client(other_.http_port, 20000, "127.0.0.3", "127.0.0.2");
        // In the query the trailing space has to be written as %20; a set_all line carries it as a
        // plain space, so the text is exchanged here.
        const std::string line = std::string(name) + "=" + (c.value == std::string("2%20") ? "2 " : c.value) + "\n";
        zm_test::HttpResponse all = client.request("POST /rpc/set_all HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: " +
                                                   std::to_string(line.size()) + "\r\n\r\n" + line);
        EXPECT_EQ(all.body, "<html><body>refused: " + std::string(name) + "</body></html>\r\n") << "line " << c.line;
        EXPECT_EQ(setting(c.key), before) << "line " << c.line;
      } else if (c.valid) {
        EXPECT_EQ(answer.status, 200) << "line " << c.line;
        EXPECT_EQ(setting(c.key), c.value) << "line " << c.line;
      }
      // Put back through the store, so that the loopback request below starts from the old value
      // and has to make the change itself.
      upnp_ini_file_setPropertyByKey(c.key, before.c_str());
      // The device itself is never refused by the rule.
      if (c.valid) {
        EXPECT_EQ(get(query).status, 200) << "line " << c.line;
        EXPECT_EQ(setting(c.key), c.value) << "line " << c.line;
        upnp_ini_file_setPropertyByKey(c.key, before.c_str());
      }
      upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, nullptr);
    }
  }
  // Raising web access stays open to the network: the device narrowed it
  // to 1 for a browser on the server's own address, which widens it again.
  upnp_ini_file_setPropertyByKey(UPNP_INI_ENABLEWEB, "1");
  zm_test::HttpClient own(other_.http_port, 20000, "127.0.0.2", "127.0.0.2");
  EXPECT_EQ(own.request("GET /rpc/set_option?enableweb=2 HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n").body, "2");

  // reset from the network: refused, nothing reset, no restart.
  upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, "Den");
  zm_test::HttpResponse reset = get("/rpc/reset", false);
  EXPECT_EQ(reset.status, 403);
  EXPECT_NE(reset.body.find("reset on the device only"), std::string::npos) << reset.body;
  EXPECT_EQ(setting(UPNP_INI_FRIENDLYNAME), "Den");
  EXPECT_TRUE(stops().empty());
}

// The remote-access server (the one that wants authorization) answers no
// command while no credentials are set, not even on loopback or the log
// rows: a page whose name was pointed at the box would pass every other
// check there. With credentials it serves the ones who send them.
TEST_F(RpcTest, TheRemoteAccessServerAnswersOnlyWithCredentials) {
  HTTP_server remote;
  std::thread remote_thread;
  // The second argument 1 makes this the server that wants authorization; the other servers
  // started in these tests by hand pass 0. It listens on loopback, so the refusals below do not
  // come from the caller's address.
  start_server(&remote, 1);
  remote_thread = std::thread(HTTP_accept_Impl, &remote);
  struct Case {
    int line;
    bool credentials_set, sent;
    int status;
  };
  // The order matters: credentials stay set once a row has set them, so the row without them has
  // to come first.
  const Case cases[] = {
      {__LINE__, false, false, 403},
      {__LINE__, true, false, 401},
      {__LINE__, true, true, 200},
  };
  for (const Case &c : cases) {
    if (c.credentials_set) set_credentials();
    for (const char *path : {"/rpc/version", "/rpc/log_getfile", "/rpc/log_clear", "/rpc/set_option?friendlyname=x"}) {
      // The name is reset before each request, so that the check at the end of the loop shows the
      // effect of this request alone. It may change to "x" only when set_option was admitted.
      upnp_ini_file_setPropertyByKey(UPNP_INI_FRIENDLYNAME, "Den");
      zm_test::HttpClient client(remote.http_port, 20000);
      zm_test::HttpResponse answer =
          client.request(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         (c.sent ? zm_test::k_admin_authorization : "") + "\r\n");
      // This server keeps no log file: log_getfile, once admitted, finds none.
      const int expected = c.status == 200 && strstr(path, "log_getfile") ? 404 : c.status;
      EXPECT_EQ(answer.status, expected) << "line " << c.line << " " << path;
      if (c.status == 403) {
        EXPECT_NE(answer.body.find("remote-access port answers no RPC"), std::string::npos) << answer.body;
      }
      EXPECT_EQ(setting(UPNP_INI_FRIENDLYNAME), c.status == 200 && strstr(path, "friendlyname") ? "x" : "Den")
          << "line " << c.line << " " << path;
    }
  }
  stop_server(&remote, &remote_thread);
}

// Texts of settings, folders and status go out as plain text that no
// browser sniffs into markup; only the pages are HTML, their values escaped.
TEST_F(RpcTest, AnswersArePlainTextButThePages) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_WEBNODES, "MP");
  const std::string markup = "<img src=x onerror=alert(1)>";
  // The folder's name is markup itself, to see that the listing passes it on unchanged. It is
  // valid as a file name because it contains no slash.
  mkdir(dir_.file(markup).c_str(), 0755);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, dir_.path().c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, "<script>alert(1)</script>");
  struct Case {
    int line;
    const char *path;
    const char *type;
  };
  const char *plain = "text/plain; charset=utf-8", *html = "text/html; charset=utf-8";
  const Case cases[] = {
      {__LINE__, "/rpc/get_option?webpicturenum", plain},
      {__LINE__, "/rpc/set_option?webpicturenum=<script>alert(2)</script>", plain},
      {__LINE__, "/rpc/get_all", plain},
      {__LINE__, "/rpc/dir?path=/", plain},
      {__LINE__, "/rpc/info_status", plain},
      {__LINE__, "/rpc/version", plain},
      {__LINE__, "/rpc/translate_help?webnodes", plain},
      {__LINE__, "/rpc/info_connected_clients", plain},
      {__LINE__, "/rpc/drive_dump", plain},
      {__LINE__, "/rpc/rescan", plain},
      {__LINE__, "/rpc/log_clear", plain},
      {__LINE__, "/rpc/nosuch", html},
      {__LINE__, "/rpc/copyright_message", html},
      {__LINE__, "/rpc/info_nics", html},
  };
  for (const Case &c : cases) {
    zm_test::HttpResponse answer = get(c.path);
    EXPECT_EQ(answer.status, 200) << "line " << c.line;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << "line " << c.line;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << "line " << c.line;
  }
  // The name arrives unescaped. That is acceptable here because the answer is plain text with
  // nosniff, so the browser shows it and does not build an image from it.
  EXPECT_NE(get("/rpc/dir?path=/").body.find(markup), std::string::npos);
  // The restart page escapes its values.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, "box\"onload=\"x");
  zm_test::HttpResponse restart = get("/rpc/restart");
  EXPECT_EQ(restart.header("Content-Type"), html);
  EXPECT_EQ(restart.body.find("\"onload"), std::string::npos) << restart.body;
  // The restart follows its answer with a delay. Waiting for it here keeps its code from arriving
  // during a later test.
  ASSERT_TRUE(wait_for_stops(1));
  upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, nullptr);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, nullptr);
}

// A backup goes into the data folder only, under a name of the backup's
// own format; no setting a caller can change widens that.
TEST_F(RpcTest, BackupTargetsAreNamesInTheDataFolder) {
  const std::string data = dir_.file("data"), other = dir_.file("other");
  mkdir(other.c_str(), 0755);
  // Both settings name the other folder, as a removable drive and as a shared folder. The rows
  // that point into it must be refused all the same.
  upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES, (other + "|harddrive").c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+A|" + other).c_str());
  char real[PATH_MAX];
  // The allowed folder is returned in its resolved form, so the expected value is resolved too;
  // otherwise a link somewhere above the build folder would make the comparison fail.
  ASSERT_NE(realpath(data.c_str(), real), nullptr);
  struct Case {
    int line;
    std::string path;
    bool allowed;
    const char *name;
  };
  // A bare name is placed in the data folder, and a path is accepted if it resolves to a file
  // directly in it, so "/./" passes while "/../other/" does not. The name must end in .items and
  // not begin with a dot, which keeps the settings file and the client database from being
  // overwritten.
  const Case cases[] = {
      {__LINE__, "meta.items", true, "meta.items"},
      {__LINE__, data + "/meta.items", true, "meta.items"},
      {__LINE__, data + "/./meta.items", true, "meta.items"},
      {__LINE__, data + "/zavrelmedia-server.ini", false, ""},
      {__LINE__, "zavrelmedia-server.ini", false, ""},
      {__LINE__, "clients.db", false, ""},
      {__LINE__, ".items", false, ""},
      {__LINE__, ".hidden.items", false, ""},
      {__LINE__, "", false, ""},
      {__LINE__, data + "/", false, ""},
      {__LINE__, data + "/db/x.items", false, ""},
      {__LINE__, other + "/keep.items", false, ""},
      {__LINE__, data + "/../other/keep.items", false, ""},
      {__LINE__, "/etc/x.items", false, ""},
      {__LINE__, "a\nb.items", false, ""},
      {__LINE__, "a\xC0\xAF" "b.items", false, ""},
  };
  // The subfolder is created so that the refusal of "/db/x.items" is due to the rule and not to a
  // missing folder.
  mkdir((data + "/db").c_str(), 0755);
  for (const Case &c : cases) {
    char folder[PATH_MAX] = "", name[PATH_MAX] = "";
    EXPECT_EQ(rpc_backup_target_allowed(c.path.c_str(), folder, sizeof folder, name, sizeof name), c.allowed)
        << "line " << c.line;
    if (c.allowed) {
      EXPECT_STREQ(folder, real) << "line " << c.line;
      EXPECT_STREQ(name, c.name) << "line " << c.line;
    }
  }
  zm_test::write_file(other + "/keep.txt", "keep");
  // The same rule through the handler: the file exists and could be written, so its unchanged
  // content shows that the refusal came before it was opened for writing.
  EXPECT_EQ(get("/rpc/backup_metadata?filename=" + other + "/keep.txt").body, "backup failed");
  EXPECT_EQ(zm_test::read_file(other + "/keep.txt"), "keep");
  upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES, nullptr);
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, nullptr);
}

TEST_F(RpcTest, LogCommands) {
  const std::string log = dir_.file("server-log.txt");
  ASSERT_EQ(upnp_log_init(log.c_str()), 1);
  upnp_log_puts("first line\n");
  zm_test::HttpResponse file = get("/rpc/log_getfile");
  EXPECT_EQ(file.header("Content-Type"), "text/plain");
  EXPECT_NE(file.body.find("first line\n"), std::string::npos);
  EXPECT_EQ(file.body.size(), static_cast<size_t>(atoll(file.header("Content-Length").c_str())));

  // Exactly "0" or "1" is accepted, and only when it changes something: "10" is no value, 0 fails
  // while the log is on, and a second 1 fails while it is off. While it is off there is no file
  // name, so log_getfile finds nothing. Switching it on again must bring back the same file.
  EXPECT_EQ(get("/rpc/log_disable?10").status, 404);
  EXPECT_EQ(get("/rpc/log_disable?0").status, 404);
  EXPECT_EQ(get("/rpc/log_disable?1").body, "logfile disabled!\n");
  EXPECT_EQ(upnp_log_get_filename(), nullptr);
  EXPECT_EQ(get("/rpc/log_getfile").status, 404);
  EXPECT_EQ(get("/rpc/log_disable?1").status, 404);
  EXPECT_EQ(get("/rpc/log_disable?0").body, "logfile enabled!\n");
  EXPECT_STREQ(upnp_log_get_filename(), log.c_str());

  EXPECT_EQ(get("/rpc/log_clear").body, "logfile cleared!\n");
  // Clearing empties the file itself, so the line written at the start, still there after the log
  // was switched off and on, is gone from the disk.
  EXPECT_EQ(zm_test::read_file(log).find("first line"), std::string::npos);
  upnp_log_init(nullptr);
}

}  // namespace
