// The feed plugin program against the stand-in of the online service on
// 127.0.0.1: its options and exit statuses, the feed list and the paged
// feeds it fetches with digest authentication, the import files and the
// import log it leaves; and the media server starting it by its descriptor.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "mediaserver_test_support.h"
#include "skyloom_standin.h"
#include "upnp_mem.h"
#include "upnp_online_keystore.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

const char k_user[] = "kvs-oem-0011223344AA";
const char k_password[] = "f00dfeed5eed123";
const char k_import_name[] = "skyloom-integration-service.photo-1.import.online";
const char k_log_name[] = "skyloom-integration-service.import.log";

const std::string &plugin_program() {
  static const std::string program = std::string(ZM_BINARY_DIR) + "/feedplugin/skyloom-plugin";
  return program;
}

struct PluginRun {
  int status;
  std::string out;
};

// Runs the plugin with args, its output in a file of dir; ended after 60 s.
PluginRun run_plugin(const std::vector<std::string> &args, const zm_test::ScratchDir &dir) {
  std::string out_path = dir.file("plugin-out.txt");
  std::vector<std::string> words = zm_test::program_command(plugin_program());
  words.insert(words.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: the stand-in's
  // threads may hold the allocator's lock at that moment.
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = zm_test::wait_status(pid, 60);
  return {status, zm_test::read_file(out_path)};
}

std::string xml_escape(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

std::string photo(int n) {
  std::string id = std::to_string(n);
  return "<photo><title>Photo " + id + "</title><resourceList><resource><resourceType>Large</resourceType>"
         "<mimeType>image/jpeg</mimeType><streamUrl>http://pics/" + id + ".jpg</streamUrl><dimension><width>640"
         "</width><height>480</height></dimension></resource></resourceList></photo>";
}

std::string photo_page(int count, int first = 0) {
  std::string page = "<response><photoList>";
  for (int i = 0; i < count; ++i) page += photo(first + i);
  return page + "</photoList></response>";
}

std::string feed_list(const std::string &feeds) { return "<response><feedList>" + feeds + "</feedList></response>"; }

std::string feed(const std::string &id, const std::string &url, const std::string &extra = "") {
  return "<feed><title>Holiday</title><mediaServiceName>Pics</mediaServiceName><itemTypeName>photo</itemTypeName>"
         "<url>" + xml_escape(url) + "</url><feedId>" + xml_escape(id) + "</feedId>" + extra +
         "</feed>";
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The request targets of the accepted requests of a path.
std::vector<std::string> targets(const zm_test::SkyloomStandin &standin, const std::string &path) {
  std::vector<std::string> found;
  for (const auto &r : standin.accepted(path)) {
    std::string line = r.request_line();
    size_t first = line.find(' ');
    found.push_back(line.substr(first + 1, line.rfind(' ') - first - 1));
  }
  return found;
}

// The items of the server's all-pictures container as a control point's
// Browse gives them (through cds_items.py): title -> the URL and
// protocolInfo of the item's first res, "url protocolInfo".
std::map<std::string, std::string> browsed_pictures() {
  std::string text = zm_test::command_output({"python3", std::string(ZM_SOURCE_TESTS_DIR) + "/server/cds_items.py",
                                              "items", "127.0.0.1", "9000", "/ContentDirectory/Control", "0$2$19"},
                                             1 << 20, 30);
  std::map<std::string, std::string> items;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) {
      size_t equals = field.find('=');
      if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    }
    if (!fields["title"].empty()) items[fields["title"]] = fields["url"] + " " + fields["protocolInfo"];
  }
  return items;
}

class FeedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_online_keys_load(nullptr);
    out_ = dir_.file("db");
    mkdir(out_.c_str(), 0755);
    keystore_ = dir_.file("keystore.dat");
    standin_.add_account(k_user, k_password, "U42");
    ASSERT_EQ(upnp_online_service_update_keystore(keystore_.c_str(), nullptr, "U42", k_user, k_password, nullptr,
                                                  standin_.base().c_str(), "test"),
              1);
  }

  void serve_feed_list(const std::string &xml) {
    standin_.set_route("/rest/feed/userFeeds", [xml](const std::string &) { return zm_test::SkyloomStandin::xml(xml); });
  }

  PluginRun run(std::vector<std::string> extra = {"-reload"}) {
    std::vector<std::string> args = {out_, "-keystore", keystore_, "-logfile", dir_.file("plugin.log")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_plugin(args, dir_);
  }

  std::string import_file() const { return zm_test::read_file(out_ + "/" + k_import_name); }
  std::string import_log() const { return zm_test::read_file(out_ + "/" + k_log_name); }
  bool has_import_log() const { return zm_test::exists(out_ + "/" + k_log_name); }
  std::string log() const { return zm_test::read_file(dir_.file("plugin.log")); }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
  zm_test::SkyloomStandin standin_;
  std::string out_, keystore_;
};

TEST(FeedPluginOptions, UsageAndUnusableKeystoresEndWith255) {
  upnp_mem_init();
  upnp_online_keys_load(nullptr);
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  const std::string no_base = dir.file("no-base.dat");
  ASSERT_EQ(upnp_online_service_update_keystore(no_base.c_str(), nullptr, "U42", k_user, k_password, nullptr, nullptr,
                                                "test"),
            1);
  const std::string usage = "usage: " + plugin_program() +
                            " <OUTPUT DIRECTORY>  [<-url URL>|<-keystore KEYSTORE_FILE>] [-lang <LANGUAGE STRING>] "
                            "[-reload] [-debug] [-logfile LOGFILE]...\n";
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string out;  // "" : the keystore message
  };
  const Case cases[] = {
      {__LINE__, {}, usage},
      {__LINE__, {dir.path()}, usage},
      {__LINE__, {dir.path(), "-reload", "-lang", "de"}, usage},
      {__LINE__, {dir.path(), "-keystore", no_base, "-reload"}, ""},
      {__LINE__, {dir.path(), "-keystore", dir.file("missing.dat"), "-url", "http://127.0.0.1:1/x"}, ""},
  };
  for (const Case &c : cases) {
    PluginRun r = run_plugin(c.args, dir);
    EXPECT_EQ(r.status, 255) << "line " << c.line << ": " << r.out;
    if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << "line " << c.line;
    else EXPECT_NE(r.out.find("unable to open keystore."), std::string::npos) << "line " << c.line << ": " << r.out;
    EXPECT_FALSE(zm_test::exists(dir.file(k_log_name))) << "line " << c.line;
  }
}

TEST_F(FeedPlugin, APhotoFeedBecomesAnImportFileAndALogLine) {
  serve_feed_list(feed_list(feed("f1", standin_.base() + "/rest/feed/f1")));
  standin_.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(3)); });
  PluginRun r = run();
  EXPECT_EQ(r.status, 0) << r.out << log();

  std::vector<zm_test::RecordedRequest> listed = standin_.accepted("/rest/feed/userFeeds?user_id=U42&max_items=-1&filter=true");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization").rfind("Digest ", 0), 0u);
  EXPECT_EQ(targets(standin_, "/rest/feed/f1"), std::vector<std::string>{"/rest/feed/f1?max_items=%2D1"});

  std::string file = import_file();
  EXPECT_EQ(file.rfind("8C01Bskyloom-integration-service\n82004Pics\n80002f1\n", 0), 0u) << file;
  EXPECT_EQ(count(file, ">>>>\n45001h\n"), 3u) << file;
  EXPECT_EQ(count(file, "\n03022object.item.imageItem.online.photo\n"), 3u) << file;
  EXPECT_EQ(count(file, "\n55011http://pics/"), 3u) << file;
  EXPECT_TRUE(std::regex_match(import_log(), std::regex("source:skyloom-integration-service\nstart:[0-9]+\n\\+f1\n")))
      << import_log();
  EXPECT_TRUE(zm_test::exists(out_ + "/temp"));
  EXPECT_EQ(zm_test::command_output({"ls", "-A", out_ + "/temp"}, 4096), "");
  // The credentials stay out of the log.
  EXPECT_EQ(log().find(k_password), std::string::npos);
  EXPECT_NE(log().find("Using digest authentication"), std::string::npos) << log();
}

TEST_F(FeedPlugin, NoReloadFetchesNothingAndWritesNothing) {
  serve_feed_list(feed_list(feed("f1", standin_.base() + "/rest/feed/f1")));
  PluginRun r = run({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(standin_.accepted("/rest/feed/userFeeds").empty());
  EXPECT_FALSE(has_import_log());
  EXPECT_FALSE(zm_test::exists(out_ + "/" + k_import_name));
}

// A feed list that cannot be had leaves no log: a log naming no feed would
// make the media server drop every online feed.
TEST_F(FeedPlugin, AFeedListThatCannotBeHadLeavesNoLog) {
  // A port nobody listens on.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  close(probe);

  struct Case {
    int line;
    std::string base;
    zm_test::ScriptedAnswer answer;
  };
  const Case cases[] = {
      {__LINE__, closed, {}},
      {__LINE__, "", zm_test::answer_with_length("500 Internal Server Error", "<html><body>down</body></html>")},
      {__LINE__, "", zm_test::SkyloomStandin::xml("<html><body>maintenance</body></html>")},
      {__LINE__, "", zm_test::SkyloomStandin::xml("<response><error_msg>no such user</error_msg></response>")},
  };
  for (const Case &c : cases) {
    zm_test::ScriptedAnswer answer = c.answer;
    standin_.set_route("/rest/feed/userFeeds", [answer](const std::string &) { return answer; });
    std::string base = c.base.empty() ? standin_.base() : c.base;
    ASSERT_EQ(upnp_online_service_update_keystore(keystore_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  base.c_str(), nullptr),
              1);
    PluginRun r = run();
    EXPECT_EQ(r.status, 1) << "line " << c.line << ": " << r.out;
    EXPECT_FALSE(has_import_log()) << "line " << c.line;
    EXPECT_NE(log().find("error fetching feed list."), std::string::npos) << "line " << c.line;
  }
}

TEST_F(FeedPlugin, PagedFeedsAreFetchedPageByPage) {
  struct Case {
    int line;
    std::string qhx;
    std::string path;             // the feed's address below the base
    std::vector<int> pages;       // items of the answers in turn (0 after)
    std::vector<std::string> requested;
    size_t items;
  };
  const std::string paged = "<supportsMaxItems>TRUE</supportsMaxItems>";
  const Case cases[] = {
      // Paging without sizes: pages of 50, the limit of 50 reached at once.
      {__LINE__, paged, "/rest/feed/p", {50, 50}, {"/rest/feed/p?max_items=50&start_item=0"}, 50},
      // An address with its own max_items is asked as it is, until the
      // limit is reached.
      {__LINE__, paged + "<maxItemsLimit>6</maxItemsLimit>", "/rest/feed/p?max_items=3", {3, 3, 3},
       {"/rest/feed/p?max_items=3", "/rest/feed/p?max_items=3"}, 6},
      // An empty page ends the feed.
      {__LINE__, paged + "<maxItems>2</maxItems><maxItemsLimit>10</maxItemsLimit>", "/rest/feed/p", {2, 2, 0},
       {"/rest/feed/p?max_items=2&start_item=0", "/rest/feed/p?max_items=2&start_item=2",
        "/rest/feed/p?max_items=2&start_item=4"},
       4},
      // Without paging one page is fetched; items per type are asked for.
      {__LINE__, "<supportsMaxItemsPerType>true</supportsMaxItemsPerType>", "/rest/feed/p", {2, 2},
       {"/rest/feed/p?max_items_per_type=50"}, 2},
      // A negative limit is no limit given: pages of 25 up to the 50 items
      // of the default limit, however many more the service would send.
      {__LINE__, paged + "<maxItems>25</maxItems><maxItemsLimit>-1</maxItemsLimit>", "/rest/feed/p",
       {25, 25, 25, 25},
       {"/rest/feed/p?max_items=25&start_item=0", "/rest/feed/p?max_items=25&start_item=25"}, 50},
      // A negative page size is none given either.
      {__LINE__, paged + "<maxItems>-5</maxItems><maxItemsLimit>3</maxItemsLimit>", "/rest/feed/p", {3, 3},
       {"/rest/feed/p?max_items=50&start_item=0"}, 3},
  };
  for (const Case &c : cases) {
    zm_test::ScratchDir case_dir(ZM_BINARY_DIR);
    zm_test::SkyloomStandin standin;
    standin.add_account(k_user, k_password, "U42");
    std::string keystore = case_dir.file("keystore.dat");
    ASSERT_EQ(upnp_online_service_update_keystore(keystore.c_str(), nullptr, "U42", k_user, k_password, nullptr,
                                                  standin.base().c_str(), "test"),
              1);
    std::string list = feed_list(feed("f1", standin.base() + c.path, "<qhx>" + c.qhx + "</qhx>"));
    standin.set_route("/rest/feed/userFeeds", [list](const std::string &) { return zm_test::SkyloomStandin::xml(list); });
    auto served = std::make_shared<int>(0);
    std::vector<int> pages = c.pages;
    standin.set_route("/rest/feed/p", [served, pages](const std::string &) {
      int index = (*served)++;
      int items = index < static_cast<int>(pages.size()) ? pages[static_cast<size_t>(index)] : 0;
      return zm_test::SkyloomStandin::xml(photo_page(items, index * 100));
    });
    std::string out = case_dir.file("db");
    mkdir(out.c_str(), 0755);
    PluginRun r = run_plugin({out, "-keystore", keystore, "-reload", "-logfile", case_dir.file("plugin.log")}, case_dir);
    EXPECT_EQ(r.status, 0) << "line " << c.line << ": " << r.out << zm_test::read_file(case_dir.file("plugin.log"));
    EXPECT_EQ(targets(standin, "/rest/feed/p"), c.requested) << "line " << c.line;
    EXPECT_EQ(count(zm_test::read_file(out + "/" + k_import_name), ">>>>\n"), c.items) << "line " << c.line;
  }
}

// A page that fails after earlier ones would leave the media server a part
// of the feed, and it would drop the rest: the feed keeps its items. Every
// answer that is no page of the feed is such a failure, also a well-formed
// one, and also when the retry without credentials gets XML back. A first
// page that cannot be had leaves the feed unavailable for now just the same.
// Each case runs with and without -debug: a feed listed "-" leaves no
// import file in either mode (under -debug a failed first page once left
// one with the header twice and an error item), while the other feed's file
// is whole.
TEST_F(FeedPlugin, AFailedPageKeepsTheFeedAsItWas) {
  struct Case {
    int line;
    bool first;                      // the first page fails, else the second
    zm_test::ScriptedAnswer failed;  // the failing page's answer to the account
    std::string challenge;           // the body of the 401 to a request without credentials
  };
  const Case cases[] = {
      {__LINE__, false, zm_test::answer_with_length("500 Internal Server Error", "<r>down</r>"), "<r>denied</r>"},
      {__LINE__, false, zm_test::answer_with_length("500 Internal Server Error", "down"), "denied"},
      {__LINE__, false, zm_test::answer_with_length("503 Service Unavailable", photo_page(2, 100)), photo_page(2, 100)},
      {__LINE__, false, zm_test::SkyloomStandin::xml("<r>down</r>"), "denied"},
      {__LINE__, false,
       zm_test::SkyloomStandin::xml("<response><error_msg>down</error_msg>" + photo_page(0) + "</response>"), "denied"},
      {__LINE__, false, zm_test::SkyloomStandin::xml("<response><trackList/></response>"), "denied"},
      {__LINE__, false, zm_test::SkyloomStandin::xml("down"), "denied"},
      {__LINE__, true, zm_test::answer_with_length("503 Service Unavailable", photo_page(2, 100)), photo_page(2, 100)},
      {__LINE__, true, zm_test::answer_with_length("500 Internal Server Error", "<r>down</r>"), "<r>denied</r>"},
      {__LINE__, true, zm_test::SkyloomStandin::xml("down"), "denied"},
  };
  for (const Case &c : cases) for (const bool debug : {false, true}) {
    zm_test::ScratchDir case_dir(ZM_BINARY_DIR);
    zm_test::SkyloomStandin standin;
    standin.add_account(k_user, k_password, "U42");
    standin.set_challenge_body(c.challenge);
    std::string keystore = case_dir.file("keystore.dat");
    ASSERT_EQ(upnp_online_service_update_keystore(keystore.c_str(), nullptr, "U42", k_user, k_password, nullptr,
                                                  standin.base().c_str(), "test"),
              1);
    std::string qhx = "<qhx><supportsMaxItems>true</supportsMaxItems><maxItems>2</maxItems></qhx>";
    std::string list = feed_list(feed("f1", standin.base() + "/rest/feed/f1") +
                                 feed("f2", standin.base() + "/rest/feed/p", qhx));
    standin.set_route("/rest/feed/userFeeds", [list](const std::string &) { return zm_test::SkyloomStandin::xml(list); });
    standin.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(1)); });
    auto served = std::make_shared<int>(0);
    zm_test::ScriptedAnswer failed = c.failed;
    const int failing = c.first ? 0 : 1;
    standin.set_route("/rest/feed/p", [served, failed, failing](const std::string &) {
      return (*served)++ >= failing ? failed : zm_test::SkyloomStandin::xml(photo_page(2));
    });
    std::string out = case_dir.file("db");
    mkdir(out.c_str(), 0755);
    std::vector<std::string> args = {out, "-keystore", keystore, "-reload", "-logfile", case_dir.file("plugin.log")};
    if (debug) args.push_back("-debug");
    PluginRun r = run_plugin(args, case_dir);
    const std::string where = "line " + std::to_string(c.line) + (debug ? " -debug" : "");
    EXPECT_EQ(r.status, 0) << where << ": " << r.out;
    std::string log = zm_test::read_file(out + "/" + k_log_name);
    EXPECT_TRUE(std::regex_match(log, std::regex("source:skyloom-integration-service\nstart:[0-9]+\n\\+f1\n-f2\n")))
        << where << ": " << log << zm_test::read_file(case_dir.file("plugin.log"));
    // Only the first feed's file, whole: its header once and its one item.
    std::string file = zm_test::read_file(out + "/" + k_import_name);
    EXPECT_EQ(file.rfind("8C01Bskyloom-integration-service\n82004Pics\n80002f1\n>>>>\n", 0), 0u) << where << ": " << file;
    EXPECT_EQ(count(file, "8C01Bskyloom-integration-service\n"), 1u) << where;
    EXPECT_EQ(count(file, ">>>>\n"), 1u) << where;
    EXPECT_EQ(count(file, "\n03022object.item.imageItem.online.photo\n"), 1u) << where << ": " << file;
    EXPECT_EQ(file.find("f2"), std::string::npos) << where << ": " << file;
    EXPECT_FALSE(zm_test::exists(out + "/skyloom-integration-service.photo-2.import.online")) << where;
    EXPECT_EQ(zm_test::command_output({"ls", "-A", out + "/temp"}, 4096), "") << where;
  }
}

// The plugin's clean-up frees many fields that were never filled (hundreds
// per run); that is no fault and prints nothing. Six feeds of every outcome
// (whole, empty, unknown type, failed first page), with and without the log
// and -debug: the program's standard output and error hold no line of it.
TEST_F(FeedPlugin, FreeingUnfilledFieldsPrintsNothing) {
  std::string feeds;
  for (int n = 1; n <= 3; ++n) feeds += feed("p" + std::to_string(n), standin_.base() + "/rest/feed/p");
  feeds += feed("empty", standin_.base() + "/rest/feed/empty");
  feeds += "<feed><title>Odd</title><itemTypeName>odd</itemTypeName><url>" + standin_.base() + "/rest/feed/p</url></feed>";
  feeds += feed("down", standin_.base() + "/rest/feed/down");
  serve_feed_list(feed_list(feeds));
  standin_.set_route("/rest/feed/p", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(4)); });
  standin_.set_route("/rest/feed/empty", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(0)); });
  standin_.set_route("/rest/feed/down", [](const std::string &) {
    return zm_test::answer_with_length("500 Internal Server Error", "down");
  });
  const std::vector<std::string> modes[] = {
      {"-reload"},
      {"-reload", "-debug"},
  };
  for (const auto &extra : modes) {
    for (const bool logfile : {false, true}) {
      std::vector<std::string> args = {out_, "-keystore", keystore_};
      if (logfile) args.insert(args.end(), {"-logfile", dir_.file("plugin.log")});
      args.insert(args.end(), extra.begin(), extra.end());
      PluginRun r = run_plugin(args, dir_);
      const std::string where = std::string(extra.size() > 1 ? "-debug" : "no -debug") + (logfile ? ", log" : ", no log");
      EXPECT_EQ(r.status, 0) << where << ": " << r.out;
      EXPECT_EQ(r.out.find("NULL pointer"), std::string::npos) << where << ": " << r.out.substr(0, 2000);
      EXPECT_TRUE(std::regex_match(import_log(), std::regex("source:skyloom-integration-service\nstart:[0-9]+\n"
                                                            "\\+p1\n\\+p2\n\\+p3\n\\+empty\n\\+Odd\n-down\n")))
          << where << ": " << import_log();
    }
  }
  EXPECT_EQ(log().find("NULL pointer"), std::string::npos);
}

// An import file whose header or items do not all reach the disk holds
// only part of the feed: it is not kept, and the feed is listed with "-".
// The output folder is a small file system of the test's mount namespace.
TEST(FeedPluginWrites, AnImportFileThatCannotBeWrittenIsNotKept) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "network namespaces are not available under emulation";
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    upnp_online_keys_load(nullptr);
    std::string out = dir.file("db");
    mkdir(out.c_str(), 0755);
    if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16k") != 0) {
      checks.skip("no tmpfs can be mounted here");
      return checks.result();
    }
    zm_test::SkyloomStandin standin;
    standin.add_account(k_user, k_password, "U42");
    std::string keystore = dir.file("keystore.dat");
    checks.expect(upnp_online_service_update_keystore(keystore.c_str(), nullptr, "U42", k_user, k_password, nullptr,
                                                      standin.base().c_str(), "test") == 1,
                  __LINE__, "keystore");
    // The first feed's 400 items do not fit into the 16 KiB; the second's one does.
    std::string list = feed_list(feed("big", standin.base() + "/rest/feed/big") +
                                 feed("small", standin.base() + "/rest/feed/small"));
    standin.set_route("/rest/feed/userFeeds", [list](const std::string &) { return zm_test::SkyloomStandin::xml(list); });
    standin.set_route("/rest/feed/big", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(400)); });
    standin.set_route("/rest/feed/small", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(1)); });
    PluginRun r = run_plugin({out, "-keystore", keystore, "-reload", "-logfile", dir.file("plugin.log")}, dir);
    checks.expect(r.status == 0, __LINE__, "status " + std::to_string(r.status) + ": " + r.out);
    std::string log = zm_test::read_file(out + "/" + k_log_name);
    checks.expect(std::regex_match(log, std::regex("source:skyloom-integration-service\nstart:[0-9]+\n-big\n\\+small\n")),
                  __LINE__, "import log: " + log + zm_test::read_file(dir.file("plugin.log")).substr(0, 4000));
    std::string file = zm_test::read_file(out + "/" + k_import_name);
    checks.expect(file.find("80005small\n") != std::string::npos && count(file, ">>>>\n") == 1, __LINE__,
                  "the small feed's file: " + file.substr(0, 300));
    checks.expect(!zm_test::exists(out + "/skyloom-integration-service.photo-2.import.online"), __LINE__,
                  "no second import file");
    checks.expect(zm_test::command_output({"ls", "-A", out + "/temp"}, 4096) == "", __LINE__, "temp is empty");
    umount(out.c_str());
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 120, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// The feed list is the service's word: a feed or page address on this box
// (another port of loopback, such as the media server's RPC) or a
// link-local one is not fetched, while the service's own origin is.
TEST_F(FeedPlugin, FeedsOnThisBoxOrLinkLocalAreNotFetched) {
  zm_test::LoopbackServer box_service([](const zm_test::RecordedRequest &, int) {
    return zm_test::SkyloomStandin::xml(photo_page(1));
  });
  serve_feed_list(feed_list(
      feed("rpc", box_service.base() + "/rpc/set_option?webpicturenum=7") +
      feed("meta", "http://169.254.169.254/latest/meta-data/") +
      feed("zero", "http://0.0.0.0:" + std::to_string(box_service.port()) + "/x") +
      feed("own", standin_.base() + "/rest/feed/own")));
  standin_.set_route("/rest/feed/own", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(2)); });
  PluginRun r = run();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(box_service.requests().empty()) << box_service.requests()[0].request_line();
  const std::string port = std::to_string(box_service.port());
  for (const std::string &refused : {"127.0.0.1:" + port, std::string("169.254.169.254:80"), "0.0.0.0:" + port})
    EXPECT_NE(log().find("refused to fetch from " + refused + ":"), std::string::npos) << refused << "\n" << log();
  // The service's own feed is imported; the refused ones import nothing.
  EXPECT_NE(import_file().find("80003own\n"), std::string::npos) << import_file();
  EXPECT_EQ(count(import_file(), ">>>>\n"), 2u);
  EXPECT_FALSE(zm_test::exists(out_ + "/skyloom-integration-service.photo-2.import.online"));
}

// The feed list's texts that the plugin logs (a feed's id, title and URL)
// hold line breaks of every kind, one feed per text and break. Each stays
// inside the log line it is logged in, escaped: no line of the log starts
// with the text behind a break, no carriage return or Unicode line break
// reaches the log, and every mention of a text is its escaped form.
TEST_F(FeedPlugin, LineBreaksInFeedTextsStayInsideTheirLogLines) {
  struct Case {
    int line;
    std::string field;  // "id", "title", "url" (its path) or "host" (its host)
    std::string brk;
    std::string escaped;
  };
  const Case cases[] = {
      {__LINE__, "id", "\n", "\\n"},
      {__LINE__, "id", "\r", "\\r"},
      {__LINE__, "id", "\xe2\x80\xa8", "\\u2028"},
      {__LINE__, "id", "\xe2\x80\xa9", "\\u2029"},
      {__LINE__, "id", "\xc2\x85", "\\u0085"},
      {__LINE__, "title", "\n", "\\n"},
      {__LINE__, "title", "\r", "\\r"},
      {__LINE__, "title", "\xe2\x80\xa8", "\\u2028"},
      {__LINE__, "url", "\n", "\\n"},
      {__LINE__, "url", "\r", "\\r"},
      {__LINE__, "url", "\xe2\x80\xa8", "\\u2028"},
      {__LINE__, "host", "\n", "\\n"},
      {__LINE__, "host", "\xe2\x80\xa8", "\\u2028"},
  };
  // The text of case n: a head, the break, then "FORGED-n", which would
  // begin a line of its own if the break reached the log.
  auto text = [&cases](size_t n) {
    return "head" + cases[n].brk + "FORGED-" + std::to_string(n) + "-end";
  };
  std::string feeds;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case &c = cases[n];
    const std::string plain = "plain-" + std::to_string(n);
    std::string id = c.field == "id" ? text(n) : plain;
    std::string title = c.field == "title" ? text(n) : plain;
    std::string url = c.field == "host" ? "http://" + text(n) + "/x"
                                        : standin_.base() + "/rest/feed/f1" + (c.field == "url" ? "/" + text(n) : "");
    feeds += "<feed><title>" + title + "</title><mediaServiceName>Pics</mediaServiceName>"
             "<itemTypeName>photo</itemTypeName><url>" + xml_escape(url) + "</url><feedId>" + id + "</feedId></feed>";
  }
  serve_feed_list(feed_list(feeds));
  standin_.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(1)); });
  PluginRun r = run();
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string text_of_log = log();
  ASSERT_NE(text_of_log.find("all feeds processed"), std::string::npos) << text_of_log;
  // The log around a find, for the failure messages.
  auto around = [&text_of_log](size_t at) {
    return at == std::string::npos ? std::string() : text_of_log.substr(at < 200 ? 0 : at - 200, 400);
  };
  for (const char *raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85", "\nFORGED-"})
    EXPECT_EQ(text_of_log.find(raw), std::string::npos) << around(text_of_log.find(raw));
  // Carriage returns stand only before a line feed: the HTTP client's
  // request dumps end their header lines so.
  for (size_t at = text_of_log.find('\r'); at != std::string::npos; at = text_of_log.find('\r', at + 1))
    EXPECT_EQ(text_of_log.compare(at, 2, "\r\n"), 0) << around(at);
  for (size_t n = 0; n < std::size(cases); ++n)
    EXPECT_NE(text_of_log.find("head" + cases[n].escaped + "FORGED-" + std::to_string(n) + "-end"), std::string::npos)
        << "line " << cases[n].line;
}

// The feed id names a folder of the XML store that a successful import
// removes: an id that climbs out of the store removes nothing outside it.
TEST_F(FeedPlugin, AFeedIdCannotReachOutsideTheOutputFolder) {
  std::string outside = dir_.file("x");
  mkdir(outside.c_str(), 0755);
  zm_test::write_file(outside + "/sentinel", "keep");
  mkdir((out_ + "/xml").c_str(), 0755);
  // Even a link in the store under the id's safe name is not followed.
  ASSERT_EQ(symlink(outside.c_str(), (out_ + "/xml/..#..#x").c_str()), 0);
  serve_feed_list(feed_list(feed("../../x", standin_.base() + "/rest/feed/f1") +
                            feed("..", standin_.base() + "/rest/feed/f1")));
  standin_.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(1)); });
  PluginRun r = run();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(zm_test::read_file(outside + "/sentinel"), "keep");
  EXPECT_TRUE(zm_test::exists(out_ + "/xml"));
  EXPECT_TRUE(std::regex_match(import_log(), std::regex("source:skyloom-integration-service\nstart:[0-9]+\n"
                                                        "\\+\\.\\./\\.\\./x\n\\+\\.\\.\n")))
      << import_log();
  EXPECT_TRUE(zm_test::exists(out_ + "/skyloom-integration-service.photo-2.import.online"));
}

// The media server starts the plugin by the descriptor the build puts
// beside it, with its database directory and its keystore, and again at
// once when the RPC command "skyloom_update" asks; it then reads the
// plugin's import file into its catalogue, where a control point's Browse
// finds the online items, and a later import replaces them.
TEST(FeedPluginInTheServer, SkyloomUpdateRunsThePluginWithTheServersKeystore) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "network namespaces are not available under emulation";
  auto body = []() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    upnp_online_keys_load(nullptr);
    zm_test::ScratchDir data(ZM_BINARY_DIR);
    std::string out = data.file("out.txt");
    auto logged = [&out](const std::string &text, int seconds) {
      for (int i = 0; i < seconds * 20; ++i) {
        if (zm_test::read_file(out).find(text) != std::string::npos) return true;
        usleep(50000);
      }
      return false;
    };
    std::string online = data.file("online");
    mkdir(online.c_str(), 0755);
    // An empty shared folder: Browse answers only when something is shared.
    std::string shared = data.file("shared");
    mkdir(shared.c_str(), 0755);
    pid_t server = zm_test::start_server(
        {"-appdata", data.path(), "-contentdir", "+P|" + shared, "stdout", "-v", "1", "-nossdp", "-onlinedir", online},
        out);
    // The launcher's first pass starts the plugin at once; without a
    // keystore yet, that run ends at once (its output is the server's).
    checks.expect(logged("call plugin: [", 60) && logged("unable to open keystore.", 60), __LINE__,
                  "first pass: " + zm_test::read_file(out).substr(0, 3000));
    // The server reaps the plugin as soon as it ends, not at its next start
    // half an hour on: no zombie of it stays.
    auto reaped = [server] {
      return zm_test::child_named(server, "skyloom-plugin") == 0 && zm_test::zombie_children(server).empty();
    };
    checks.expect(zm_test::wait_until(reaped, 60), __LINE__, "a zombie child of the server stays after the first run");

    zm_test::SkyloomStandin standin;
    standin.add_account(k_user, k_password, "U42");
    std::string list = feed_list(feed("f1", standin.base() + "/rest/feed/f1"));
    standin.set_route("/rest/feed/userFeeds", [list](const std::string &) { return zm_test::SkyloomStandin::xml(list); });
    standin.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(3)); });
    std::string keystore = data.file(UPNP_ONLINE_KEYSTORE_NAME);
    checks.expect(upnp_online_service_update_keystore(keystore.c_str(), nullptr, "U42", k_user, k_password, nullptr,
                                                      standin.base().c_str(), "test") == 1,
                  __LINE__, "keystore");
    std::string answer = zm_test::http_exchange(
        9000, "GET /rpc/skyloom_update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    checks.expect(answer.find("update started") != std::string::npos, __LINE__, "RPC answer: " + answer);
    bool asked = false;
    for (int i = 0; i < 50 * 20 && !asked; ++i) {
      asked = !standin.accepted("/rest/feed/userFeeds?user_id=U42").empty();
      if (!asked) usleep(50000);
    }
    checks.expect(asked, __LINE__, "feed list not asked for: " + zm_test::read_file(out).substr(0, 3000));
    // The server's next pass over its database folder puts the feed into
    // the catalogue: its data object and its three photos at their paths.
    std::vector<std::string> paths;
    for (int i = 0; i < 60 * 20 && paths.size() < 4; ++i) {
      paths = zm_test::catalogue_column(data.file("db/zavrel.db"),
                                        "SELECT filename FROM Item WHERE filename LIKE '%/OSIDf1/%' ORDER BY filename");
      if (paths.size() < 4) usleep(50000);
    }
    checks.expect(paths.size() == 4, __LINE__, "catalogued: " + std::to_string(paths.size()));
    for (const std::string &p : paths)
      checks.expect(std::regex_match(p, std::regex(online + "/OSIDf1/([0-9a-f]{32}|feedData)")), __LINE__, "path " + p);
    std::vector<std::string> protocols = zm_test::catalogue_column(
        data.file("db/zavrel.db"), "SELECT DISTINCT protocol FROM Item WHERE filename LIKE '%/OSIDf1/%'");
    checks.expect(protocols == std::vector<std::string>{"h"}, __LINE__, "online items of protocol \"h\"");
    // The feed data row holds the feed id (128) and the service name (130)
    // only enciphered.
    std::vector<std::string> feed_row = zm_test::catalogue_column(
        data.file("db/zavrel.db"),
        "SELECT class || '|' || IFNULL(onlineservicename, '') || '|' || metadata FROM Item WHERE filename = '" +
            online + "/OSIDf1/feedData'");
    std::string feed_text = feed_row.empty() ? "" : feed_row[0];
    checks.expect(std::regex_search(feed_text, std::regex("^object\\.item\\.feedDataItem\\|[0-9a-f]{16,}\\|")) &&
                      std::regex_search(feed_text, std::regex("\n80[0-9A-F]{3}[0-9a-f]{16,}\n")) &&
                      feed_text.find("Pics") == std::string::npos && feed_text.find("\n80002f1\n") == std::string::npos,
                  __LINE__, "feed data row: " + feed_text);

    // A control point's Browse lists the photos as online items: each with
    // its title and a res served through the online proxy, not from disk.
    // Each Browse starts a client program, so the wait is bounded by the
    // clock as well as by the number of tries.
    auto listed = [](const std::vector<std::string> &titles, int seconds) {
      std::map<std::string, std::string> seen;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (int i = 0; i < seconds * 4 && std::chrono::steady_clock::now() < deadline; ++i) {
        seen = browsed_pictures();
        bool all = seen.size() == titles.size();
        for (const std::string &t : titles) all = all && seen.count(t);
        if (all) break;
        usleep(250000);
      }
      return seen;
    };
    std::map<std::string, std::string> seen = listed({"Photo 0", "Photo 1", "Photo 2"}, 20);
    std::string shown;
    for (const auto &item : seen) shown += "\n" + item.first + ": " + item.second;
    checks.expect(seen.size() == 3, __LINE__, "Browse after the first import:" + shown);
    const std::regex online_res(
        "http://[^/ ]+/httpproxy/skyloom/[^/ ]+/photo/O[^/ ]+/Photo%20[0-9]\\.jpg http-get:\\*:image/jpeg:.*");
    for (const auto &item : seen)
      checks.expect(std::regex_match(item.second, online_res), __LINE__, item.first + ": " + item.second);

    // A second import without "Photo 2" takes it out of Browse and keeps the
    // others. The launcher starts no second run of a plugin that still
    // runs (it would try again only at its next pass, half a minute on), so
    // the update is asked for once the first run has ended; the forced pass
    // then comes a few seconds later, whatever the plugin's period.
    checks.expect(zm_test::wait_until(reaped, 60), __LINE__, "the plugin's run did not end, or stays a zombie");
    standin.set_route("/rest/feed/f1", [](const std::string &) { return zm_test::SkyloomStandin::xml(photo_page(2)); });
    size_t fetched = standin.accepted("/rest/feed/f1").size();
    answer = zm_test::http_exchange(
        9000, "GET /rpc/skyloom_update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    checks.expect(answer.find("update started") != std::string::npos, __LINE__, "second RPC answer: " + answer);
    seen = listed({"Photo 0", "Photo 1"}, 60);
    shown.clear();
    for (const auto &item : seen) shown += "\n" + item.first + ": " + item.second;
    checks.expect(standin.accepted("/rest/feed/f1").size() > fetched, __LINE__, "feed not fetched again");
    checks.expect(seen.size() == 2 && seen.count("Photo 0") && seen.count("Photo 1"), __LINE__,
                  "Browse after the second import:" + shown);
    for (const auto &item : seen)
      checks.expect(std::regex_match(item.second, online_res), __LINE__, item.first + ": " + item.second);
    // The feed data object is stored at every import and kept out of the
    // views without a failure being reported.
    std::string log = zm_test::read_file(out);
    for (const char *failure : {"dbx_queue_flush failed", "views_add_or_update_object"})
      checks.expect(log.find(failure) == std::string::npos, __LINE__, std::string("logged: ") + failure);
    kill(server, SIGTERM);
    checks.expect(zm_test::wait_status(server, 20) == SIGTERM, __LINE__, "stop");
    return checks.result();
  };
  // Three plugin runs and two imports: more than the default minute on a
  // loaded machine.
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 150);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
