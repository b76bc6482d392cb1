// The configuration pages' routing and the media browser's pages through
// their URL handlers on a socket pair, over items placed into the real view
// trees and a resources folder of the test's own, with the shipped
// converters offering the scaled pictures.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "converter_test_support.h"
#include "feed_test_support.h"
#include "kvs_views.h"
#include "upnp_database_locations.h"
#include "upnp_fileio.h"
#include "upnp_http_config.h"
#include "upnp_http_webbrowse.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_run_state.h"
#include "upnp_util.h"

namespace {

using zm_test::feed_answer;

const char k_profiles[] = "web profiles\n>>000 plain\nNA:Plain\n>>\n";

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WebBrowseTest : public zm_test::ConverterTest {
 protected:
  WebBrowseTest() : ConverterTest(k_profiles, sizeof k_profiles - 1, 1) {}

  void SetUp() override {
    ConverterTest::SetUp();
    if (!started_) return;
    // The pages of this test, beside copies of the skins' style sheets.
    resources_ = media_.file("resources");
    mkdir(resources_.c_str(), 0755);
    zm_test::write_file(resources_ + "/config.htm", "<html>CONFIG PAGE</html>\n");
    zm_test::write_file(resources_ + "/index.htm", "<!DOCTYPE html>\n<HTML>INDEX PAGE</HTML>");
    zm_test::write_file(resources_ + "/style.css", "body{}");
    zm_test::write_file(resources_ + "/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    zm_test::write_file(resources_ + "/webbrowse.css",
                        zm_test::read_file(std::string(ZM_RESOURCE_DIR) + "/webbrowse.css"));
    upnp_resource_set_dir(resources_.c_str());
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    upnp_resource_set_dir(nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_WEBNODES, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_STARTUPMB, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, nullptr);
    ConverterTest::TearDown();
  }

  static void place(int record, const char *cls, const std::string &title,
                    std::vector<std::pair<int, std::string>> more = {}) {
    more.insert(more.begin(), {{DB_PROP_ID, std::to_string(record)},
                               {DB_PROP_UPNP_CLASS, cls},
                               {DB_PROP_DC_TITLE, title},
                               {DB_PROP_RES, "/m/" + std::to_string(record)}});
    db_object *item = zm_test::make_object(more);
    ASSERT_EQ(views_add_or_update_object(item, nullptr), 0);
    db_object_release(item);
  }
  static void picture(int record, const std::string &title, const std::string &resolution) {
    std::vector<std::pair<int, std::string>> more = {{DB_PROP_QH_EXTENSION, "jpg"}, {DB_PROP_MIME_TYPE, "image/jpeg"}};
    if (!resolution.empty()) more.push_back({DB_PROP_RESOLUTION, resolution});
    place(record, "object.item.imageItem.photo", title, more);
  }
  static std::string id_of(const char *name) {
    const char *id = upnp_database_get_persistant_id(name);
    return id ? id : "<none>";
  }
  template <typename Handler>
  static feed_answer get(Handler handler, const std::string &url) {
    return zm_test::run_feed(handler, zm_test::feed_request(url));
  }

  std::string resources_;
};

// Which page or file each URL of the configuration handler sends, with and
// without the media browser as the start page.
TEST_F(WebBrowseTest, ConfigurationUrlsSendTheirPages) {
  struct Case {
    int line;
    const char *url;
    const char *startupmb;
    const char *expected;  // a text of the answer
    const char *type;      // its content type, null for the 404 page
  } cases[] = {
      {__LINE__, "/config", "0", "CONFIG PAGE", "text/html"},
      {__LINE__, "/config/", "0", "CONFIG PAGE", "text/html"},
      {__LINE__, "/configpage", "0", "CONFIG PAGE", "text/html"},
      {__LINE__, "/config/index.html", "0", "INDEX PAGE", "text/html"},
      {__LINE__, "/setup", "0", "INDEX PAGE", "text/html"},
      {__LINE__, "/index", "0", "INDEX PAGE", "text/html"},
      {__LINE__, "/config/style.css?v=2", "0", "body{}", "text/css"},
      {__LINE__, "/configpage/missing.htm", "0", nullptr, nullptr},
      {__LINE__, "/images/logo.png", "0", "PNG", "image/png"},
      {__LINE__, "/images/logo.png?x=1", "0", nullptr, nullptr},
      {__LINE__, "/resources/style.css?x=1", "0", "body{}", "text/css"},
      {__LINE__, "/resources/rss/feed/0", "0", "<rss version=\"2.0\"", nullptr},
      {__LINE__, "/index", "1", "ZavrelMedia server media browser", "text/html"},
      {__LINE__, "/config", "1", "CONFIG PAGE", "text/html"},
      {__LINE__, "/setup", "1", "INDEX PAGE", "text/html"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_ini_file_setPropertyByKey(UPNP_INI_STARTUPMB, c.startupmb);
    feed_answer a = get(process_http_config_page, c.url);
    if (!c.expected) {
      EXPECT_NE(a.head.find(" 404 "), std::string::npos) << a.head;
      continue;
    }
    EXPECT_NE(a.head.find(" 200 "), std::string::npos) << a.head;
    EXPECT_NE(a.body.find(c.expected), std::string::npos) << a.body.substr(0, 300);
    if (c.type) {
      EXPECT_NE(a.head.find("Content-Type: " + std::string(c.type)), std::string::npos) << a.head;
    }
  }
  EXPECT_EQ(process_http_config_page(nullptr), 1);
}

// A page the server names itself that is there but cannot be sent (a
// folder in its place, blanks, a page cut short) answers 500 and is logged
// with the log sections at none, once per page and fault however often it
// is asked for; the configuration page does not fall back to config.html
// then. A name the URL chose that is no regular file (a folder of the
// resources, a link to nothing) is a mistyped address: 404 and no line. A
// page that is not there keeps its 404 (or, for the first page, its
// fallback).
TEST_F(WebBrowseTest, BrokenPagesAnswer500OnceLoggedAndOtherNamesAre404) {
  zm_test::write_file(resources_ + "/index.html", "<html>INDEX FALLBACK</html>");
  zm_test::write_file(resources_ + "/config.html", "<html>CONFIG FALLBACK</html>");
  mkdir((resources_ + "/views").c_str(), 0755);
  upnp_ini_file_setPropertyByKey(UPNP_INI_STARTUPMB, "0");
  const std::string log_path = media_.file("log.txt");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(0);
  enum breakage { folder, link_to_nothing, text, gone, as_it_is };
  struct Case {
    int line;
    int (*handler)(HTTP_request *);
    const char *url;
    const char *file;
    breakage how;
    const char *text;  // the file's text for "text"
    int status;
    const char *answer;  // a text of a 200 answer
    bool logged;         // the first request adds a line naming the file
  } cases[] = {
      {__LINE__, process_http_config_page, "/config", "config.htm", folder, nullptr, 500, nullptr, true},
      // The same fault of the same page is not told again.
      {__LINE__, process_http_config_page, "/configpage", "config.htm", folder, nullptr, 500, nullptr, false},
      {__LINE__, process_http_config_page, "/index", "index.htm", folder, nullptr, 500, nullptr, true},
      {__LINE__, process_http_config_page, "/config", "config.htm", text, "", 500, nullptr, true},
      {__LINE__, process_http_config_page, "/index", "index.htm", text, " \r\n\t\n", 500, nullptr, true},
      {__LINE__, process_http_config_page, "/config", "config.htm", text, "\n", 500, nullptr, false},
      {__LINE__, process_http_config_page, "/config/index.htm", "index.htm", text, "<!DOCTYPE html>\n<html><body>cut",
       500, nullptr, false},
      // A link to nothing is the folder's fault again, told anew once the
      // page was sent whole in between.
      {__LINE__, process_http_config_page, "/config", "config.htm", as_it_is, nullptr, 200, "CONFIG PAGE", false},
      {__LINE__, process_http_config_page, "/config", "config.htm", link_to_nothing, nullptr, 500, nullptr, true},
      {__LINE__, process_http_config_page, "/config/style.css", "style.css", folder, nullptr, 404, nullptr, false},
      {__LINE__, process_http_config_page, "/config/style.css", "style.css", link_to_nothing, nullptr, 404, nullptr,
       false},
      {__LINE__, process_http_config_page, "/config/views", "views", as_it_is, nullptr, 404, nullptr, false},
      {__LINE__, process_http_config_page, "/configpage/views", "views", as_it_is, nullptr, 404, nullptr, false},
      {__LINE__, process_http_webbrowse, "/webbrowse/webbrowse.css", "webbrowse.css", folder, nullptr, 404, nullptr,
       false},
      {__LINE__, process_http_config_page, "/config", "config.htm", gone, nullptr, 200, "CONFIG FALLBACK", false},
      {__LINE__, process_http_config_page, "/index", "index.htm", gone, nullptr, 200, "INDEX FALLBACK", false},
      {__LINE__, process_http_config_page, "/config/style.css", "style.css", gone, nullptr, 404, nullptr, false},
      {__LINE__, process_http_webbrowse, "/webbrowse/webbrowse.css", "webbrowse.css", gone, nullptr, 404, nullptr,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = resources_ + "/" + c.file;
    const std::string kept = zm_test::read_file(path);
    if (c.how != as_it_is) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    if (c.how == folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    if (c.how == link_to_nothing) {
      ASSERT_EQ(symlink((resources_ + "/nothing-here").c_str(), path.c_str()), 0);
    }
    if (c.how == text) zm_test::write_file(path, c.text);
    const size_t before = zm_test::read_file(log_path).size();
    // Asked for twice: the second request never adds a line.
    for (int round = 0; round < 2; ++round) {
      feed_answer a = get(c.handler, c.url);
      EXPECT_NE(a.head.find(" " + std::to_string(c.status) + " "), std::string::npos) << round << "\n" << a.head;
      if (c.answer) {
        EXPECT_NE(a.body.find(c.answer), std::string::npos) << a.body.substr(0, 300);
      }
    }
    const std::string added = zm_test::read_file(log_path).substr(before);
    const size_t first = added.find(std::string("can not read web page file ") + c.file);
    EXPECT_EQ(first != std::string::npos, c.logged) << added;
    EXPECT_EQ(added.find("can not read web page file", first == std::string::npos ? 0 : first + 1),
              std::string::npos)
        << "more than one line: " << added;
    if (c.how == folder) rmdir(path.c_str());
    if (c.how != as_it_is) {
      unlink(path.c_str());
      zm_test::write_file(path, kept);
    }
  }
  upnp_log_exit();
}

// An upload that a browser sent for a page of another site is refused from
// its head: the peer sends no body at all, so a handler that went on to
// read one would answer its end with an upload page instead. The start
// page's "/index" leads to the same upload.
TEST_F(WebBrowseTest, UploadsSentForPagesOfOtherSitesAreRefusedFromTheHead) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_STARTUPMB, "1");
  const std::string head =
      "Host: 127.0.0.1:9000\r\nContent-Type: multipart/form-data; boundary=----x\r\nContent-Length: 1048576\r\n";
  const std::string agent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120\r\n";
  struct Case {
    int line;
    const char *url;
    std::string lines;
  } cases[] = {
      {__LINE__, "/webbrowse/webbrowse/upload", "Sec-Fetch-Site: cross-site\r\n"},
      {__LINE__, "/webbrowse/upload", agent + "Origin: http://evil.example\r\n"},
      {__LINE__, "/webbrowse-js/upload", agent + "Origin: null\r\n"},
      {__LINE__, "/webbrowse/webbrowse/upload", "Referer: http://127.0.0.1:9001/evil.html\r\n"},
      // A browser that shows no origin at all.
      {__LINE__, "/webbrowse/webbrowse/upload", agent},
      {__LINE__, "/index", agent + "Origin: http://evil.example\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    HTTP_request request = zm_test::feed_request(c.url);
    request.method = HTTP_METHOD_POST;
    snprintf(request.header, sizeof request.header, "POST %s HTTP/1.1\r\n%s%s\r\n", c.url, head.c_str(),
             c.lines.c_str());
    feed_answer a = zm_test::run_feed(
        strcmp(c.url, "/index") == 0 ? process_http_config_page : process_http_webbrowse, request, true);
    EXPECT_EQ(a.head.find("HTTP/1.1 403 Forbidden\r\n"), 0u) << a.head;
    EXPECT_NE(a.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(a.body, "refused: uploads are not taken from pages of other sites");
  }
}

TEST_F(WebBrowseTest, RootListingKeepsToTheWebNodesAndCountsItsEntries) {
  place(1, "object.item.audioItem.musicTrack", "Song", {{DB_PROP_QH_EXTENSION, "mp3"}});
  picture(2, "Photo", "640x480");
  place(3, "object.item.videoItem.movie", "Film", {{DB_PROP_QH_EXTENSION, "avi"}});
  struct Case {
    int line;
    const char *nodes;
    bool music, pictures, videos;
  } cases[] = {
      {__LINE__, "MPV", true, true, true},
      {__LINE__, "M", true, false, false},
      {__LINE__, "PV", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_ini_file_setPropertyByKey(UPNP_INI_WEBNODES, c.nodes);
    feed_answer a = get(process_http_webbrowse, "/webbrowse");
    auto listed = [&](const char *name) { return a.body.find("/O" + id_of(name) + "\"") != std::string::npos; };
    EXPECT_EQ(listed("music"), c.music);
    EXPECT_EQ(listed("picture"), c.pictures);
    EXPECT_EQ(listed("video"), c.videos);
    size_t entries = count_of(a.body, "<div class=\"linkitem\">");
    EXPECT_NE(a.body.find("[" + std::to_string(entries) + "]</div>"), std::string::npos) << a.body;
    EXPECT_NE(a.head.find("Cache-Control"), std::string::npos) << a.head;
  }
  // The console's skin marks containers with or without items of their own.
  upnp_ini_file_setPropertyByKey(UPNP_INI_WEBNODES, "MPV");
  feed_answer psp = get(process_http_webbrowse, "/webbrowse-psp/O" + id_of("music"));
  EXPECT_NE(psp.body.find("rss/feed/" + id_of("music/all") + ".rss"), std::string::npos) << psp.body;
  EXPECT_NE(psp.body.find("class=\"rsscontainer\""), std::string::npos);
  EXPECT_EQ(psp.body.find("/images/webbrowse-psp-play.gif"), std::string::npos);
  feed_answer root = get(process_http_webbrowse, "/webbrowse-psp");
  EXPECT_NE(root.body.find("/images/norss.gif"), std::string::npos) << root.body;
}

TEST_F(WebBrowseTest, PicturesShowOneThumbsBlockAndASlideshow) {
  picture(11, "Wide", "640x480");
  picture(12, "Tall", "480x640");
  picture(13, "Unknown", "");
  const std::string all = id_of("picture/all");
  feed_answer a = get(process_http_webbrowse, "/webbrowse/O" + all);
  EXPECT_EQ(count_of(a.body, "<div class=\"thumbs\">"), 1u);
  EXPECT_EQ(count_of(a.body, "class=\"thumbv\""), 1u) << a.body;
  EXPECT_EQ(count_of(a.body, "class=\"thumbh\""), 2u);
  EXPECT_NE(a.body.find("[3]</div>"), std::string::npos);
  // The thumbs block closes before the body does.
  EXPECT_NE(a.body.find("alt=\"\"></a></div></div></body></html>"), std::string::npos) << a.body;

  feed_answer first = get(process_http_webbrowse, "/webbrowse/O" + all + "-1");
  EXPECT_EQ(first.body.find("button-prev"), std::string::npos);
  EXPECT_NE(first.body.find("href=\"/webbrowse/O" + all + "-2\""), std::string::npos) << first.body;
  EXPECT_EQ(count_of(first.body, "<img class=\"picture\""), 1u);
  feed_answer last = get(process_http_webbrowse, "/webbrowse/O" + all + "-3");
  EXPECT_NE(last.body.find("href=\"/webbrowse/O" + all + "-2\""), std::string::npos);
  EXPECT_EQ(last.body.find("button-next"), std::string::npos);
  feed_answer beyond = get(process_http_webbrowse, "/webbrowse/O" + all + "-9");
  EXPECT_EQ(beyond.body.find("picture"), std::string::npos);

  feed_answer form = get(process_http_webbrowse, "/webbrowse-js/Oupload");
  EXPECT_NE(form.body.find("<form action=\"webbrowse-js/upload\" enctype=\"multipart/form-data\" method=\"post\">"),
            std::string::npos)
      << form.body;
  EXPECT_NE(form.body.find("src=\"webbrowse-js/webbrowse-js.js\""), std::string::npos);

  EXPECT_NE(get(process_http_webbrowse, "/webbrowse/webbrowse.css").head.find("Content-Type: text/css"),
            std::string::npos);
  EXPECT_NE(get(process_http_webbrowse, "/webbrowse/missing.css").head.find(" 404 "), std::string::npos);
}

// In a folder, child folders come before the pictures: the slideshow counts
// positions among all children and skips the folders.
TEST_F(WebBrowseTest, SlideshowCountsPositionsAmongAllChildren) {
  const std::string shared = media_.file("shared");
  upnp_file_create_path((shared + "/pics").c_str());
  share({"+P|" + shared});
  upnp_database_read_local_sources();
  auto at = [&](int record, const std::string &path) {
    place(record, "object.item.imageItem.photo", "P" + std::to_string(record),
          {{DB_PROP_QH_EXTENSION, "jpg"}, {DB_PROP_RES, shared + path}, {DB_PROP_QH_LOCATION, "1"}});
  };
  at(21, "/pics/s1/x.jpg");
  at(22, "/pics/s2/y.jpg");
  at(23, "/pics/a.jpg");
  at(24, "/pics/b.jpg");
  // Down the folder tree to the folder that holds two folders and two pictures.
  std::string pics;
  std::vector<std::string> open = {id_of("picture/folders")};
  for (int visited = 0; visited < 50 && !open.empty() && pics.empty(); ++visited) {
    db_object *container = views_read_object("advanceddefault", open.front().c_str());
    open.erase(open.begin());
    if (!container) continue;
    int32_t count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
    int32_t containers = 0;
    for (int32_t i = 0; i < count; ++i) {
      db_object *child = views_read_child("advanceddefault", container, static_cast<uint32_t>(i));
      if (child && db_object_is_container(child)) {
        ++containers;
        open.push_back(zm_test::prop(child, DB_PROP_ID));
      }
      db_object_release(child);
    }
    if (count == 4 && containers == 2) pics = zm_test::prop(container, DB_PROP_ID);
    db_object_release(container);
  }
  ASSERT_FALSE(pics.empty()) << "no folder of two folders and two pictures";
  struct Case {
    int line;
    int position;
    const char *shown;  // the record of the picture shown
    int previous, next;  // positions the buttons lead to, 0 for none
  } cases[] = {
      {__LINE__, 1, "23", 0, 4},
      {__LINE__, 2, "23", 0, 4},
      {__LINE__, 3, "23", 0, 4},
      {__LINE__, 4, "24", 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    feed_answer a = get(process_http_webbrowse, "/webbrowse/O" + pics + "-" + std::to_string(c.position));
    std::string picture = a.body.substr(std::min(a.body.size(), a.body.find("<img class=\"picture\"")));
    EXPECT_NE(picture.find("I" + std::string(c.shown) + ".jpg\""), std::string::npos) << picture;
    EXPECT_EQ(a.body.find("button-prev") != std::string::npos, c.previous != 0);
    EXPECT_EQ(a.body.find("button-next") != std::string::npos, c.next != 0);
    if (c.previous) {
      EXPECT_NE(a.body.find("O" + pics + "-" + std::to_string(c.previous) + "\""), std::string::npos);
    }
    if (c.next) {
      EXPECT_NE(a.body.find("O" + pics + "-" + std::to_string(c.next) + "\""), std::string::npos);
    }
  }
}

// Every kind of page, found or not, parses as a browser parses it without
// an error: no element left open (the tool bar is closed before what
// follows it), no stray end tag, no attributes run together.
TEST_F(WebBrowseTest, EveryPageParsesWithoutAnError) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      !zm_test::run_command({"/usr/bin/python3", "-c", "import html5lib"}, 30))
    GTEST_SKIP() << "Debian's python3-html5lib is missing (scripts/deps.sh installs it)";
  place(1, "object.item.audioItem.musicTrack", "Song <b>&", {{DB_PROP_QH_EXTENSION, "mp3"}});
  place(2, "object.item.videoItem.movie", "Film", {{DB_PROP_QH_EXTENSION, "mpg"}});
  for (int i = 0; i < 5; ++i) picture(10 + i, "Photo " + std::to_string(i), "640x480");
  const std::string all = id_of("picture/all");
  const std::string music = id_of("music/all");
  struct Case {
    int line;
    std::string url;
    const char *webpicturenum;
  } cases[] = {
      {__LINE__, "/webbrowse", "0"},
      {__LINE__, "/webbrowse-js", "0"},
      {__LINE__, "/webbrowse-psp", "0"},
      {__LINE__, "/webbrowse/O" + music, "0"},
      {__LINE__, "/webbrowse-js/O" + music, "0"},
      {__LINE__, "/webbrowse/O" + all, "0"},
      {__LINE__, "/webbrowse/O" + all, "2"},
      {__LINE__, "/webbrowse/O" + all + "?page=3", "2"},
      {__LINE__, "/webbrowse/O" + all + "?page=40", "2"},
      {__LINE__, "/webbrowse/Ono-such-container", "0"},
      {__LINE__, "/webbrowse/O" + all + "-1", "0"},
      {__LINE__, "/webbrowse/O" + all + "-3", "0"},
      {__LINE__, "/webbrowse/O" + all + "-9", "0"},
      {__LINE__, "/webbrowse/O" + music + "-1", "0"},
      {__LINE__, "/webbrowse/Ono-such-container-1", "0"},
      {__LINE__, "/webbrowse/O" + all + "X12", "0"},
      {__LINE__, "/webbrowse/Ono-such-containerX12", "0"},
      {__LINE__, "/webbrowse/Oupload", "0"},
      {__LINE__, "/webbrowse-js/Oupload", "0"},
  };
  std::vector<std::string> files;
  std::string shown;
  for (const Case &c : cases) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, c.webpicturenum);
    feed_answer a = get(process_http_webbrowse, c.url);
    EXPECT_NE(a.head.find(" 200 "), std::string::npos) << "line " << c.line << ": " << a.head;
    std::string file = media_.file("page-" + std::to_string(c.line) + ".html");
    zm_test::write_file(file, a.body);
    files.push_back(file);
    shown += "\nline " + std::to_string(c.line) + " " + c.url + ":\n" + a.body;
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, nullptr);
  std::vector<std::string> command = {"/usr/bin/python3", ZM_HTML_CHECK_SCRIPT};
  command.insert(command.end(), files.begin(), files.end());
  std::string report = zm_test::command_output(command, 1 << 20, 120);
  EXPECT_TRUE(report.size() >= 3 && report.compare(report.size() - 3, 3, "OK\n") == 0) << report << shown;
}

// With webpicturenum set a listing shows that many pictures at a time; the
// title still counts every entry, and the pager leads from page to page.
TEST_F(WebBrowseTest, WebPictureNumShowsThePicturesPageByPage) {
  for (int i = 0; i < 26; ++i) picture(100 + i, "Photo " + std::to_string(i), "640x480");
  const std::string all = id_of("picture/all");
  struct Case {
    int line;
    const char *setting;
    std::string query;
    size_t thumbs;
    int previous, next;  // pages the pager links to, 0 for none
    const char *pager;   // the pager's text, null when there is none
  } cases[] = {
      {__LINE__, "0", "", 26, 0, 0, nullptr},
      {__LINE__, "10", "", 10, 0, 2, "Pictures 1 to 10 of 26"},
      {__LINE__, "10", "?page=2", 10, 1, 3, "Pictures 11 to 20 of 26"},
      {__LINE__, "10", "?page=3", 6, 2, 0, "Pictures 21 to 26 of 26"},
      {__LINE__, "10", "?page=0", 10, 0, 2, "Pictures 1 to 10 of 26"},
      {__LINE__, "10", "?page=9", 0, 3, 0, "No more pictures: 26 in all"},
      {__LINE__, "26", "", 26, 0, 0, nullptr},
      {__LINE__, "30", "?page=2", 0, 1, 0, "No more pictures: 26 in all"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, c.setting);
    feed_answer a = get(process_http_webbrowse, "/webbrowse/O" + all + c.query);
    EXPECT_EQ(count_of(a.body, "<img class=\"thumb"), c.thumbs) << a.body;
    EXPECT_NE(a.body.find("[26]</div>"), std::string::npos) << a.body;
    auto link = [&](int page) {
      return "href=\"http://127.0.0.1:9000/webbrowse/O" + all + "?page=" + std::to_string(page) + "\"";
    };
    EXPECT_EQ(a.body.find("id=\"pictures-previous\"") != std::string::npos, c.previous != 0);
    EXPECT_EQ(a.body.find("id=\"pictures-next\"") != std::string::npos, c.next != 0);
    if (c.previous) {
      EXPECT_NE(a.body.find("\"pictures-previous\" class=\"pager\" " + link(c.previous)), std::string::npos);
    }
    if (c.next) {
      EXPECT_NE(a.body.find("\"pictures-next\" class=\"pager\" " + link(c.next)), std::string::npos);
    }
    if (c.pager) {
      EXPECT_NE(a.body.find(c.pager), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body.find("class=\"pager\""), std::string::npos);
    }
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_WEBPICTURENUM, nullptr);
}

TEST_F(WebBrowseTest, PictureBoxComesFromTheStyleSheet) {
  struct Case {
    int line;
    const char *sheet;  // null: no sheet
    int32_t width, height;
  } cases[] = {
      {__LINE__, "img.picture { width: 800px; height: 600px; }", 800, 600},
      {__LINE__, "IMG.PICTURE{HEIGHT:300}", 0, 300},
      {__LINE__, "img.thumb{width:1} img.picture{width:640px}", 640, 0},
      {__LINE__, "img.picture { color: red } div { width: 5px; height: 7px }", 0, 0},
      {__LINE__, "div { width: 5px }", 0, 0},
      {__LINE__, nullptr, 0, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string skin = "skin" + std::to_string(n++);
    if (c.sheet) zm_test::write_file(resources_ + "/" + skin + ".css", std::string(c.sheet) + "\n");
    int32_t width = -1, height = -1;
    webbrowse_css_picture_size(skin.c_str(), &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

// Every picture type the shipped converter takes is scaled into a JPEG, for
// the picture page's box and for the thumbnail; a file of another kind is
// not offered scaled.
TEST_F(WebBrowseTest, ScaledPicturesKeepTheirAspect) {
  struct Case {
    int line;
    const char *extension;
    const char *mime;  // the catalogue's, null: none stored
    int32_t box_width, box_height;
    const char *expected;  // a text of the scaled URL, null: none
    const char *named;     // the extension the scaled URLs end in, null: no thumbnail either
  } cases[] = {
      {__LINE__, "jpg", nullptr, 800, 600, "/W800/H600/", "jpg"},
      {__LINE__, "JPEG", nullptr, 800, 0, "/W800/H600/", "JPEG"},
      {__LINE__, "jpg", "image/jpeg", 0, 300, "/W400/H300/", "jpg"},
      {__LINE__, "jpg", nullptr, 0, 0, nullptr, "jpg"},
      {__LINE__, "png", nullptr, 800, 600, "/W800/H600/", "jpg"},
      {__LINE__, "gif", "image/gif", 0, 300, "/W400/H300/", "jpg"},
      {__LINE__, "bmp", nullptr, 800, 600, "/W800/H600/", "jpg"},
      {__LINE__, "mp3", nullptr, 800, 600, nullptr, nullptr},
      {__LINE__, "zzz", nullptr, 800, 600, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::pair<int, std::string>> props = {{DB_PROP_ID, "0$1I5"},
                                                      {DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"},
                                                      {DB_PROP_RESOLUTION, "1600x1200"},
                                                      {DB_PROP_QH_EXTENSION, c.extension}};
    if (c.mime) props.push_back({DB_PROP_MIME_TYPE, c.mime});
    db_object *object = zm_test::make_object(props);
    char *url = webbrowse_scaled_picture_url(object, c.box_width, c.box_height);
    if (!c.expected) {
      EXPECT_EQ(url, nullptr) << url;
    } else {
      ASSERT_NE(url, nullptr);
      EXPECT_NE(std::string(url).find(c.expected), std::string::npos) << url;
      EXPECT_NE(std::string(url).find("/Xjpeg-scale.desc/O0$1I5." + std::string(c.named)), std::string::npos) << url;
    }
    if (url) upnp_free_impl(url);
    char *thumbnail = webbrowse_thumbnail_url(object);
    if (!c.named) {
      EXPECT_EQ(thumbnail, nullptr) << thumbnail;
    } else {
      ASSERT_NE(thumbnail, nullptr);
      EXPECT_EQ(std::string(thumbnail), "cgi-bin/W160/H120/Xjpeg-scale.desc/O0$1I5.jpg");
    }
    if (thumbnail) upnp_free_impl(thumbnail);
    db_object_release(object);
  }
}

}  // namespace
