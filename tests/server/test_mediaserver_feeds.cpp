// The feeds of the running media server: a library made by ffmpeg, sox and
// ImageMagick in a shared folder below the build tree is scanned by the
// server, which runs in a network namespace of the test's own; the RSS,
// Media RSS, game-console and JSON feeds are fetched over loopback as their
// clients fetch them and read by Python's XML and JSON parsers, and the
// links they give are followed.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "feed_test_support.h"
#include "mediaserver_test_support.h"
#include "upnp_fileio.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::lines_with;
using zm_test::parse_feed;

const std::string k_ff = "/usr/bin/ffmpeg -v error -y ";
constexpr int k_port = 9000;
constexpr int k_remote_port = 9050;

struct Answer {
  std::string head, body;
};

// One GET; a silence of seconds ends the answer (a conversion is made
// before its first byte is sent).
Answer fetch(int port, const std::string &path, const std::string &headers, int seconds = 5) {
  std::string raw = zm_test::http_exchange(
      port, "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n", seconds);
  size_t split = raw.find("\r\n\r\n");
  Answer a;
  a.head = split == std::string::npos ? raw : raw.substr(0, split + 2);
  a.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) a.body = zm_test::dechunk(a.body);
  return a;
}

Answer get(const std::string &path, const std::string &headers = "Host: 127.0.0.1:9000\r\n") {
  return fetch(k_port, path, headers);
}

std::vector<std::string> texts(const std::vector<std::string> &lines, const std::string &path) {
  std::vector<std::string> out;
  for (const std::string &l : lines_with(lines, path + " =")) out.push_back(l.substr(path.size() + 2));
  return out;
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class FeedsOfTheServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"/usr/bin/ffmpeg", "/usr/bin/sox", "/usr/bin/convert"})
      if (!zm_test::executable(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh installs it)";
    if (!zm_test::run_command({"python3", "-c", "import json, xml.etree.ElementTree"}, 30))
      GTEST_SKIP() << "python3 is missing (scripts/deps.sh installs it)";
    share_ = media_.file("share");
    data_ = media_.file("data");
  }

  // Makes a file below the shared folder: command, its path, after.
  void make(const std::string &name, const std::string &command, const std::string &after = "") {
    std::string path = share_ + "/" + name;
    upnp_file_create_path(path.substr(0, path.rfind('/')).c_str());
    ASSERT_TRUE(zm_test::make_media(command + " " + zm_test::shell_quote(path) + after)) << name << ": " << command;
    files_.push_back(name);
  }

  // Runs the server on the shared folder until every file is catalogued,
  // then body; stops it. The bounds leave room for a machine under heavy
  // load, where every feed read by Python and every conversion is slow.
  void serve(const std::function<void(zm_test::Checks &)> &body) {
    std::string out = media_.file("out.txt"), db = data_ + "/db/zavrel.db";
    auto outcome = zm_test::run_in_netns(
        [&]() -> std::string {
          zm_test::Checks checks;
          pid_t pid = zm_test::start_server({"-appdata", data_, "-contentdir", "+A|" + share_, "-nossdp", "stdout",
                                             "-httpremoteport", std::to_string(k_remote_port), "-dyndns",
                                             "http://home.example.org", "-v", "261"},
                                            out);
          bool ready = zm_test::wait_until(
              [&] {
                if (zm_test::read_file(out).find("LOG_SCAN: done scanning " + share_) == std::string::npos)
                  return false;
                std::vector<std::string> stored = zm_test::stored_files(db);
                for (const std::string &f : files_)
                  if (std::find(stored.begin(), stored.end(), share_ + "/" + f) == stored.end()) return false;
                return true;
              },
              120);
          checks.expect(ready, __LINE__, "scan done");
          if (ready) body(checks);
          kill(pid, SIGTERM);
          checks.expect(zm_test::wait_status(pid, 20) == 15, __LINE__, "stopped by SIGTERM");
          return checks.result();
        },
        230);
    if (outcome.skipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message, "") << zm_test::read_file(out).substr(0, 3000);
  }

  zm_test::MediaDir media_;
  std::string share_, data_;
  std::vector<std::string> files_;
};

TEST_F(FeedsOfTheServerTest, EveryFeedOfAScannedLibrary) {
  const std::string tone = k_ff + "-f lavfi -i sine=f=440:d=2:sample_rate=44100 -ac 2 ";
  // A title with what XML and JSON must escape or leave out: quote,
  // ampersand, angle bracket, TAB and the unit separator 0x1F.
  make("Music/hostile.mp3", tone + "-c:a libmp3lame -metadata title=\"$(printf 'Tom & \\042Jerry\\042 <b>\\tx\\037y')\" "
                                   "-metadata artist=Ann -metadata album='A|B'");
  make("Music/plain.mp3", tone + "-c:a libmp3lame -metadata title='Plain Song' -metadata album=Plain");
  make("Music/sox.flac", "/usr/bin/sox -n -r 44100 -c 2 -b 16", " synth 2 sine 440");
  make("Music/sox.wav", "/usr/bin/sox -n -r 22050 -c 1 -b 16", " synth 2 sine 330");
  make("Music/more.m4a", tone + "-c:a aac -metadata title='More Song'");
  make("Pictures/red.jpg", "/usr/bin/convert -size 640x480 xc:red");
  make("Video/clip.mp4", k_ff + "-f lavfi -i testsrc=d=1:s=320x240:r=25 -c:v libx264 -pix_fmt yuv420p");
  const std::string hostile = "Tom & \"Jerry\" <b>\\txy";  // as the parser reads it, TAB shown as \t
  serve([&](zm_test::Checks &checks) {
    // RSS: the channel of all music.
    Answer a = get("/rss/feed/music/all");
    checks.expect(a.head.find("Content-Type:  text/xml; charset=\"utf-8\"") != std::string::npos, __LINE__, a.head);
    std::vector<std::string> lines = parse_feed("xml", a.body);
    checks.expect(lines[0] == "OK", __LINE__, "RSS parses: " + lines[0] + "\n" + a.body.substr(0, 2000));
    std::vector<std::string> titles = texts(lines, "rss/channel/item/title");
    checks.expect(titles.size() == 5, __LINE__, "5 music items\n" + zm_test::joined(titles));
    checks.expect(std::find(titles.begin(), titles.end(), hostile) != titles.end(), __LINE__,
                  "the hostile title reads back\n" + zm_test::joined(titles));
    checks.expect(texts(lines, "rss/channel/description") == std::vector<std::string>{"5 items"}, __LINE__,
                  zm_test::joined(texts(lines, "rss/channel/description")));
    checks.expect(texts(lines, "rss/channel/returneditems") == std::vector<std::string>{"5 returned items"},
                  __LINE__, "returned items");
    checks.expect(texts(lines, "rss/channel/language") == std::vector<std::string>{"en-us"}, __LINE__, "language");
    checks.expect(texts(lines, "rss/channel/image/url") ==
                      std::vector<std::string>{"http://127.0.0.1:9000/images/zavrelicon-80x80.jpg"},
                  __LINE__, "icon under the base");
    // Paging.
    std::vector<std::string> paged = texts(parse_feed("xml", get("/rss/feed/music/all?start=3&count=2").body),
                                           "rss/channel/item/title");
    checks.expect(paged.size() == 2 && paged[0] == titles[2] && paged[1] == titles[3], __LINE__,
                  "start=3&count=2\n" + zm_test::joined(paged));
    checks.expect(get("/rss/feed/music/all?start=0").body == get("/rss/feed/music/all?start=1").body, __LINE__,
                  "start 0 and 1 give the same channel");

    // The base URL: the Host of another IP literal and port, an
    // OriginalHost, and hostile OriginalHost values.
    struct Base {
      int line;
      std::string headers, base;
    } bases[] = {
        {__LINE__, "Host: 10.1.2.3:8123\r\n", "http://10.1.2.3:8123/"},
        {__LINE__, "Host: 127.0.0.1:9000\r\nOriginalHost: http://proxy.example:8080/zm\r\n",
         "http://proxy.example:8080/zm/"},
        {__LINE__, "Host: 127.0.0.1:9000\r\nOriginalHost: http://evil\"><script>\r\n", "http://127.0.0.1:9000/"},
        {__LINE__, "Host: 127.0.0.1:9000\r\nOriginalHost: javascript:alert(1)//\r\n", "http://127.0.0.1:9000/"},
    };
    for (const Base &b : bases) {
      for (const std::string &path : {std::string("/rss/feed/music/all"), std::string("/mediarss/music/all")}) {
        Answer answer = get(path, b.headers);
        std::vector<std::string> parsed = parse_feed("xml", answer.body);
        checks.expect(parsed[0] == "OK", b.line, path + " parses: " + parsed[0]);
        std::vector<std::string> links = texts(parsed, "rss/channel/item/link");
        checks.expect(!links.empty(), b.line, path + " has links");
        for (const std::string &link : links) checks.expect(starts_with(link, b.base), b.line, path + ": " + link);
      }
    }
    // Through the remote-access port: container links under the dynamic
    // name with "?wan"; on the local port without.
    std::vector<std::string> remote = texts(
        parse_feed("xml", fetch(k_remote_port, "/rss/feed/music", "Host: 127.0.0.1:9050\r\n").body),
        "rss/channel/item/link");
    checks.expect(!remote.empty(), __LINE__, "remote channel has entries");
    for (const std::string &link : remote)
      checks.expect(starts_with(link, "http://home.example.org/rss/feed/0$") &&
                        link.substr(link.size() - 8) == ".rss?wan",
                    __LINE__, link);
    for (const std::string &link : texts(parse_feed("xml", get("/rss/feed/music").body), "rss/channel/item/link"))
      checks.expect(starts_with(link, "http://127.0.0.1:9000/rss/feed/0$") && link.substr(link.size() - 4) == ".rss",
                    __LINE__, link);

    // The folder tree: container nodes only.
    Answer tree = get("/rss/feed/music/folders");
    std::vector<std::string> nodes = parse_feed("xml", tree.body);
    checks.expect(nodes[0] == "OK" && nodes.size() >= 3, __LINE__, "folder tree\n" + tree.body);
    for (size_t i = 1; i < nodes.size(); ++i) {
      std::string path = nodes[i].substr(0, nodes[i].find(' '));
      checks.expect(path.find_first_not_of("node/") == std::string::npos, __LINE__, nodes[i]);
    }
    checks.expect(tree.body.find("label=\"Music\"") != std::string::npos, __LINE__, "the Music folder\n" + tree.body);

    // client=NHMA: the items' own files, which the server delivers.
    std::vector<std::string> own = lines_with(parse_feed("xml", get("/rss/feed/music/all?client=NHMA").body),
                                              "rss/channel/item/enclosure @url=");
    checks.expect(own.size() == 5, __LINE__, "NHMA enclosures\n" + zm_test::joined(own));
    for (const std::string &e : own) {
      std::string url = e.substr(e.find("@url=") + 5);
      url = url.substr(0, url.find(' '));
      checks.expect(starts_with(url, "http://127.0.0.1:9000/disk/O"), __LINE__, e);
      std::string length = e.substr(e.find("@length=") + 8);
      Answer file = get(url.substr(21));
      checks.expect(file.head.find(" 200 ") != std::string::npos && std::to_string(file.body.size()) == length,
                    __LINE__, url + " delivers " + std::to_string(file.body.size()) + " bytes, feed says " + length);
    }
    // Without it the flac item links its MP3 conversion.
    std::vector<std::string> converted = lines_with(lines, "rss/channel/item/enclosure @url=http://127.0.0.1:9000/cgi-bin/");
    checks.expect(!converted.empty() && converted[0].find("@type=audio/mpeg") != std::string::npos, __LINE__,
                  "a conversion link\n" + zm_test::joined(lines_with(lines, "rss/channel/item/enclosure")));

    // Media RSS: the index, the three channels and the gallery page.
    for (const char *path : {"/mediarss", "/mediarss/anything"}) {
      std::vector<std::string> index = parse_feed("xml", get(path).body);
      checks.expect(texts(index, "rss/channel/item/title") ==
                        std::vector<std::string>{"All music", "All photos", "All videos"},
                    __LINE__, std::string(path) + "\n" + zm_test::joined(index));
    }
    std::vector<std::string> music = parse_feed("xml", get("/mediarss/music/all").body);
    checks.expect(music[0] == "OK", __LINE__, "music channel parses: " + music[0]);
    std::string contents = zm_test::joined(lines_with(music, "rss/channel/item/media:content"));
    checks.expect(contents.find("@samplingrate=44.1 ") != std::string::npos, __LINE__, "44.1 kHz\n" + contents);
    std::vector<std::string> photos = parse_feed("xml", get("/mediarss/photos/all").body);
    std::string photo = zm_test::joined(lines_with(photos, "rss/channel/item/media:content"));
    checks.expect(photo.find(" @height=480 @width=640") != std::string::npos, __LINE__, "640x480\n" + photo);
    std::vector<std::string> videos = parse_feed("xml", get("/mediarss/videos/all").body);
    checks.expect(videos[0] == "OK" && !lines_with(videos, "rss/channel/item/media:content @medium=video").empty(),
                  __LINE__, "video channel\n" + zm_test::joined(videos));
    Answer gallery = get("/mediarss/photos/cooliris");
    checks.expect(gallery.body.find("href=\"http://127.0.0.1:9000/mediarss/photos/all\"") != std::string::npos,
                  __LINE__, gallery.body);

    // Game console: the count alone, and records of nine fields.
    Answer count = get("/wii/feed/music/all?getnumitems");
    checks.expect(count.body == "5", __LINE__, "getnumitems: " + count.body);
    checks.expect(count.head.find("Cache-Control: max-age=0,private,no-store,no-cache,must-revalidate") !=
                      std::string::npos,
                  __LINE__, count.head);
    Answer wii = get("/wii/feed/music/all");
    std::istringstream records(wii.body);
    int n = 0;
    for (std::string line; std::getline(records, line); ++n)
      checks.expect(starts_with(line, "L|M|") && std::count(line.begin(), line.end(), '|') == 9, __LINE__, line);
    checks.expect(n == 5, __LINE__, "5 records\n" + wii.body);

    // JSON: the count, the records and the escapes.
    checks.expect(get("/json/feed/music/all?getnumitems").body == "{\"numItemsInFeed\":5}", __LINE__, "JSON count");
    Answer json = get("/json/feed/music/all?start=1&count=3");
    std::vector<std::string> parsed = parse_feed("json", json.body);
    checks.expect(parsed[0] == "OK" && lines_with(parsed, "record ").size() == 3, __LINE__,
                  "JSON parses\n" + json.body);
    Answer all = get("/json/feed/music/all");
    checks.expect(all.body.find("Tom & \\\"Jerry\\\" <b>\\u0009x\\u001fy") != std::string::npos, __LINE__,
                  "JSON escapes\n" + all.body);
  });
}

// What a feed reader or a game console gets for pictures, for the items'
// own files, for Latin-1 file names and for the server's name: thumbnails
// of at most 160 pixels, enclosure lengths that are the sizes of what their
// URLs serve, names converted to UTF-8 alike in Browse and every feed, a
// Media RSS title that feedparser reads as the friendly name, and gallery
// pages that load nothing from elsewhere.
TEST_F(FeedsOfTheServerTest, ThumbnailsLengthsNamesAndGalleries) {
  if (!zm_test::executable("/usr/bin/identify") ||
      !zm_test::run_command({"/usr/bin/python3", "-c", "import feedparser, html5lib"}, 30))
    GTEST_SKIP() << "ImageMagick's identify or Debian's python3-feedparser and python3-html5lib are missing "
                    "(scripts/deps.sh installs them)";
  make("Pictures/wide.jpg", "/usr/bin/convert -size 640x480 xc:red");
  make("Pictures/tall.jpg", "/usr/bin/convert -size 300x900 xc:green");
  make("Pictures/small.jpg", "/usr/bin/convert -size 64x48 xc:blue");
  // File and folder names in Latin-1 (0xE9 is "\xc3\xa9" in UTF-8), and no
  // title tag: the title is the name, the picture's album its folder's.
  // ImageMagick takes some characters of a file name as options of its own,
  // so it writes a plain name that is then renamed.
  make("Pictures/\xc9t\xe9/latin.jpg", "/usr/bin/convert -size 120x90 xc:yellow",
       " && mv " + zm_test::shell_quote(share_ + "/Pictures/\xc9t\xe9/latin.jpg") + " " +
           zm_test::shell_quote(share_ + "/Pictures/\xc9t\xe9/lat\xe9n & <p>.jpg"));
  files_.back() = "Pictures/\xc9t\xe9/lat\xe9n & <p>.jpg";
  make("Music/caf\xe9.mp3", k_ff + "-f lavfi -i sine=f=440:d=1 -c:a libmp3lame -map_metadata -1");
  // Names written on Windows (Windows-1252): 0x92 is a right quote, 0x85 an
  // ellipsis and 0x96 a dash there, C1 controls in Latin-1. Videos take
  // their album from the folder's name.
  make("Music/It\x92s \x85 \x96.mp3", k_ff + "-f lavfi -i sine=f=440:d=1 -c:a libmp3lame -map_metadata -1");
  make("Pictures/Wind\x92s \x96/q.jpg", "/usr/bin/convert -size 120x90 xc:white",
       " && mv " + zm_test::shell_quote(share_ + "/Pictures/Wind\x92s \x96/q.jpg") + " " +
           zm_test::shell_quote(share_ + "/Pictures/Wind\x92s \x96/q\x85.jpg"));
  files_.back() = "Pictures/Wind\x92s \x96/q\x85.jpg";
  const std::string videos = "Videos/Vid\xe9os \xc9t\xe9/";
  const std::string clip = k_ff + "-f lavfi -i testsrc=d=1:s=64x48 -map_metadata -1 ";
  make(videos + "avi clip.avi", clip + "-c:v mpeg4");
  make(videos + "mpg clip.mpg", k_ff + "-f lavfi -i testsrc=d=1:s=352x288 -map_metadata -1 -c:v mpeg2video -f vob");
  make(videos + "wmv clip.wmv", clip + "-c:v wmv2");
  make("Music/tagged.mp3", k_ff + "-f lavfi -i sine=f=330:d=1 -c:a libmp3lame -metadata title=Tagged");
  serve([&](zm_test::Checks &checks) {
    const std::string base = "http://127.0.0.1:9000";
    auto fetch_path = [&](const std::string &path) { return fetch(k_port, path, "Host: 127.0.0.1:9000\r\n", 60); };
    // The size ImageMagick reads from a served picture: "<w> <h>".
    auto picture_size = [&](const std::string &path, int *width, int *height) {
      Answer a = fetch_path(path);
      std::string file = media_.file("served.jpg");
      zm_test::write_file(file, a.body);
      std::string size = zm_test::command_output({"/usr/bin/identify", "-format", "%w %h", file}, 4096, 60);
      *width = *height = -1;
      return a.head.find(" 200 ") != std::string::npos && sscanf(size.c_str(), "%d %d", width, height) == 2;
    };
    auto attribute = [](const std::string &line, const std::string &name) {
      size_t at = line.find(" @" + name + "=");
      if (at == std::string::npos) return std::string();
      std::string value = line.substr(at + name.size() + 3);
      return value.substr(0, value.find(" @"));
    };

    // RSS: each picture's thumbnail is served at most 160 pixels wide and
    // high, of the size the feed gives.
    std::vector<std::string> rss = parse_feed("xml", get("/rss/feed/picture/all").body);
    checks.expect(rss[0] == "OK", __LINE__, "RSS parses: " + rss[0]);
    std::vector<std::string> thumbnails = lines_with(rss, "rss/channel/item/media:thumbnail");
    checks.expect(thumbnails.size() == 5, __LINE__, "5 thumbnails\n" + zm_test::joined(thumbnails));
    for (const std::string &t : thumbnails) {
      std::string url = attribute(t, "url");
      int width = 0, height = 0;
      bool served = starts_with(url, base + "/") && picture_size(url.substr(base.size()), &width, &height);
      checks.expect(served && width > 0 && width <= 160 && height > 0 && height <= 160, __LINE__,
                    t + ": served " + std::to_string(width) + "x" + std::to_string(height));
      checks.expect(attribute(t, "width") == std::to_string(width) && attribute(t, "height") == std::to_string(height),
                    __LINE__, t + ": the feed names another size than " + std::to_string(width) + "x" +
                                  std::to_string(height));
    }
    // The game console's thumbnails (field 8, without the leading slash).
    Answer wii_pictures = get("/wii/feed/picture/all");
    std::istringstream records(wii_pictures.body);
    int wii_thumbnails = 0;
    for (std::string line; std::getline(records, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
      if (fields.size() < 9 || fields[8].empty()) continue;
      ++wii_thumbnails;
      int width = 0, height = 0;
      bool served = picture_size("/" + fields[8], &width, &height);
      checks.expect(served && width > 0 && width <= 160 && height > 0 && height <= 160, __LINE__,
                    line + ": served " + std::to_string(width) + "x" + std::to_string(height));
    }
    checks.expect(wii_thumbnails == 5, __LINE__, "5 game-console thumbnails\n" + wii_pictures.body);

    // An enclosure's length is the size of what its URL serves; a
    // conversion's is not known before it runs, so it has none.
    for (const std::string &feed : {std::string("/rss/feed/picture/all"), std::string("/rss/feed/music/all"),
                                    std::string("/rss/feed/music/all?client=NHMA")}) {
      std::vector<std::string> enclosures = lines_with(parse_feed("xml", get(feed).body), "rss/channel/item/enclosure");
      checks.expect(!enclosures.empty(), __LINE__, feed + " has enclosures");
      for (const std::string &e : enclosures) {
        std::string url = attribute(e, "url"), length = attribute(e, "length");
        if (url.find("/cgi-bin/") != std::string::npos) {
          checks.expect(length.empty(), __LINE__, "a conversion with a length: " + e);
          continue;
        }
        Answer file = fetch_path(url.substr(base.size()));
        checks.expect(!length.empty() && std::to_string(file.body.size()) == length, __LINE__,
                      e + ": " + std::to_string(file.body.size()) + " bytes served");
      }
    }

    // A Latin-1 name reaches every client as the same UTF-8 title, escaped
    // as each format wants it: Browse and RSS are read by XML parsers, the
    // JSON feed by a JSON parser (both refuse text that is not UTF-8), and
    // the game console's records are taken as they stand. A picture's album
    // is its folder's name.
    struct Shown {
      int line;
      std::string kind, container, title, album;
    };
    const std::string videos_album = "Vid\xc3\xa9os \xc3\x89t\xc3\xa9";
    const Shown shown[] = {
        {__LINE__, "music", "0$1$7", "caf\xc3\xa9", "Unknown"},
        {__LINE__, "picture", "0$2$19", "lat\xc3\xa9n & <p>", "\xc3\x89t\xc3\xa9"},
        {__LINE__, "music", "0$1$7", "It\xe2\x80\x99s \xe2\x80\xa6 \xe2\x80\x93", "Unknown"},
        {__LINE__, "picture", "0$2$19", "q\xe2\x80\xa6", "Wind\xe2\x80\x99s \xe2\x80\x93"},
        {__LINE__, "video", "0$3$27", "avi clip", videos_album},
        {__LINE__, "video", "0$3$27", "mpg clip", videos_album},
        {__LINE__, "video", "0$3$27", "wmv clip", videos_album},
    };
    for (const Shown &s : shown) {
      std::string browsed =
          zm_test::command_output({"python3", ZM_CDS_ITEMS_SCRIPT, "items", "127.0.0.1", std::to_string(k_port),
                                   "/ContentDirectory/Control", s.container},
                                  1 << 20, 60);
      size_t found = browsed.find("\ttitle=" + s.title + "\t");
      checks.expect(found != std::string::npos, s.line, "Browse of " + s.container + ":\n" + browsed);
      // The file itself is still found by the name's bytes on the disk: its
      // res delivers as many bytes as the item says.
      std::string line;
      if (found != std::string::npos) {
        size_t begin = browsed.rfind('\n', found);
        begin = begin == std::string::npos ? 0 : begin + 1;
        line = browsed.substr(begin, browsed.find('\n', found) - begin) + "\t";
      }
      auto field = [&](const std::string &name) {
        size_t at = line.find("\t" + name + "=");
        if (at == std::string::npos) return std::string();
        at += name.size() + 2;
        return line.substr(at, line.find('\t', at) - at);
      };
      checks.expect(field("album") == s.album, s.line, "album of " + line);
      std::string url = field("url");
      Answer file = starts_with(url, base + "/") ? fetch_path(url.substr(base.size())) : Answer{};
      checks.expect(file.head.find(" 200 ") != std::string::npos && !field("size").empty() &&
                        std::to_string(file.body.size()) == field("size"),
                    s.line, url + " delivers " + std::to_string(file.body.size()) + " bytes of " + field("size"));
      std::vector<std::string> rss_titles =
          texts(parse_feed("xml", get("/rss/feed/" + s.kind + "/all").body), "rss/channel/item/title");
      checks.expect(std::find(rss_titles.begin(), rss_titles.end(), s.title) != rss_titles.end(), s.line,
                    "RSS titles:\n" + zm_test::joined(rss_titles));
      std::vector<std::string> json = parse_feed("json", get("/json/feed/" + s.kind + "/all").body);
      checks.expect(json[0] == "OK" && !lines_with(json, "record").empty() &&
                        zm_test::joined(json).find(" title=" + s.title + " thumbnail=") != std::string::npos,
                    s.line, "JSON records:\n" + zm_test::joined(json));
      Answer wii = get("/wii/feed/" + s.kind + "/all");
      checks.expect(wii.body.find("|" + s.title + "|") != std::string::npos, s.line,
                    "game-console records:\n" + wii.body);
    }
    // The Latin-1 and Windows folders in the folder tree.
    std::vector<std::string> folders = parse_feed("xml", get("/rss/feed/picture/folders").body);
    for (const std::string folder : {"\xc3\x89t\xc3\xa9", "Wind\xe2\x80\x99s \xe2\x80\x93"})
      checks.expect(!lines_with(folders, "node/node/node @label=" + folder + " ").empty(), __LINE__,
                    "folder tree:\n" + zm_test::joined(folders));
    // The videos' album is the folder's name as the Folders view shows it,
    // so a Search for it finds all three.
    std::string searched = zm_test::command_output(
        {"python3", ZM_CDS_ITEMS_SCRIPT, "search", "127.0.0.1", std::to_string(k_port), "/ContentDirectory/Control",
         "0", "upnp:album = \"" + videos_album + "\""},
        1 << 20, 60);
    for (const char *title : {"avi clip", "mpg clip", "wmv clip"})
      checks.expect(searched.find(std::string("\ttitle=") + title + "\t") != std::string::npos, __LINE__,
                    std::string("Search for the album finds ") + title + ":\n" + searched);
    // The web pages show the same titles, and no page or feed carries a C1
    // control (U+0080 to U+009F) or a C0 one other than the line ends.
    const std::string agent = "User-Agent: Mozilla/5.0 Chrome/120\r\nHost: 127.0.0.1:9000\r\n";
    std::string pages;
    for (const char *kind : {"music", "picture", "video"})
      pages += fetch(k_port, std::string("/webbrowse/") + kind + "/all", agent, 60).body;
    // (The picture listing shows thumbnails, not titles.)
    for (const char *title : {"caf\xc3\xa9", "It\xe2\x80\x99s \xe2\x80\xa6 \xe2\x80\x93", "avi clip", "wmv clip"})
      checks.expect(pages.find(title) != std::string::npos, __LINE__, std::string("web pages show ") + title);
    std::string everything = pages;
    for (const char *kind : {"music", "picture", "video"})
      for (const char *feed : {"/rss/feed/", "/json/feed/", "/wii/feed/"})
        everything += get(feed + std::string(kind) + "/all").body;
    size_t control = std::string::npos;
    for (size_t i = 0; i + 1 < everything.size() && control == std::string::npos; ++i) {
      const unsigned char c = static_cast<unsigned char>(everything[i]);
      const unsigned char next = static_cast<unsigned char>(everything[i + 1]);
      if ((c == 0xC2 && next >= 0x80 && next < 0xA0) || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) control = i;
    }
    checks.expect(control == std::string::npos, __LINE__,
                  "a control character in a page or feed: " +
                      (control == std::string::npos ? std::string() : everything.substr(control > 80 ? control - 80 : 0, 160)));
    Answer wii_music = get("/wii/feed/music/all");
    checks.expect(wii_music.head.find("charset=utf-8") != std::string::npos &&
                      zm_test::run_command({"/usr/bin/python3", "-c",
                                            "import sys; open(sys.argv[1], 'rb').read().decode('utf-8')",
                                            [&] {
                                              std::string file = media_.file("wii.txt");
                                              zm_test::write_file(file, wii_music.body);
                                              return file;
                                            }()},
                                           30),
                  __LINE__, "game-console records in UTF-8:\n" + wii_music.body);

    // feedparser reads the friendly name as it was set, escaped once; a
    // long one is cut to 63 characters, not bytes.
    struct Name {
      int line;
      std::string set, shown;
    };
    // 70 characters of Cyrillic (two bytes each) with a blank every tenth.
    std::string cyrillic, cut;
    for (int i = 0; i < 70; ++i) {
      std::string character = i % 10 == 9 ? " " : "\xd0\x96";
      cyrillic += character;
      if (i < 63) cut += character;
    }
    const Name names[] = {
        {__LINE__, "Tom & Jerry's \"Kino\"", "Tom & Jerry's \"Kino\""},
        {__LINE__, cyrillic, cut},
    };
    auto encoded = [](const std::string &text) {
      std::string out;
      for (unsigned char c : text) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
      }
      return out;
    };
    for (const Name &n : names) {
      Answer set = get("/rpc/set_option?friendlyname=" + encoded(n.set));
      checks.expect(set.head.find(" 200 ") != std::string::npos, n.line, "set_option: " + set.head + set.body);
      for (const std::string &path : {std::string("/mediarss"), std::string("/mediarss/music/all")}) {
        std::string file = media_.file("mediarss.xml");
        zm_test::write_file(file, get(path).body);
        std::string read = zm_test::command_output({"/usr/bin/python3", ZM_FEEDPARSER_SCRIPT, file}, 1 << 20, 60);
        std::string expected = path == "/mediarss" ? "OK\ntitle=" + n.shown + "\ndescription=Content of " + n.shown + "\n"
                                                   : "OK\ntitle=All Music\ndescription=Content of " + n.shown + "\n";
        checks.expect(read == expected, n.line, path + " reads as\n" + read + "expected\n" + expected);
      }
    }

    // The gallery pages parse and load no script, from elsewhere or not.
    for (const char *path : {"/mediarss/photos/cooliris", "/mediarss/videos/cooliris"}) {
      Answer page = get(path);
      std::string file = media_.file("gallery.html");
      zm_test::write_file(file, page.body);
      std::string report = zm_test::command_output({"/usr/bin/python3", ZM_HTML_CHECK_SCRIPT, file}, 1 << 20, 60);
      std::string lower = page.body;
      for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      checks.expect(page.head.find(" 200 ") != std::string::npos && report.find("\nOK\n") != std::string::npos &&
                        lower.find("<script") == std::string::npos && lower.find("javascript:") == std::string::npos &&
                        lower.find("onload") == std::string::npos && lower.find("piclens") == std::string::npos,
                    __LINE__, std::string(path) + ":\n" + report + page.body);
      std::string channel = std::string(path).find("photos") != std::string::npos ? "photos" : "videos";
      checks.expect(page.body.find("href=\"" + base + "/mediarss/" + channel + "/all\"") != std::string::npos,
                    __LINE__, std::string(path) + " names its channel:\n" + page.body);
    }
  });
}

}  // namespace
