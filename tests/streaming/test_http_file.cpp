// The file delivery and the album art behind the real HTTP server on
// 127.0.0.1, with the program's URL table and registrations, serving media
// files made at test time with ffmpeg. The catalogue's lookups are replaced
// by a small table of test items; time-seek tables live in a real catalogue
// file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_adapter.h"
#include "dbx_timeseek.h"
#include "http_delivery_hooks.h"
#include "upnp_cds_lookups.h"
#include "http_handlers.h"
#include "http_response.h"
#include "http_mediaserver_table.h"
#include "http_server.h"
#include "http_test_support.h"
#include "scan_mp3.h"
#include "upnp_client_db.h"
#include "upnp_http_albumart.h"
#include "upnp_http_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_mediaserver_hooks.h"
#include "upnp_mem.h"
#include "upnp_timeseek.h"
#include "zm_test_util.h"

namespace {

using zm_test::HttpClient;
using zm_test::HttpResponse;

// One item of the test catalogue.
struct test_item {
  test_item(std::string p = "", int64_t d = 0, std::string m = "", int32_t w = 44)
      : path(std::move(p)), duration(d), mime(std::move(m)), wav_header_length(w) {}
  std::string path;
  int64_t duration = 0;
  std::string mime;
  int32_t wav_header_length = 44;
  std::string art_path;
  int64_t art_offset = 0;
  int64_t art_length = 0;
  std::string subtitle;
  std::string ifo_url;
};

struct play {
  std::string url, path;
  int32_t action;
};

std::mutex g_lock;
std::map<std::string, test_item> g_items;
std::vector<play> g_plays;
std::vector<std::string> g_cgi_urls;
std::atomic<int32_t> g_writer_status{0};
std::atomic<const char *> g_scaler{nullptr};

char *copy(const std::string &text) { return text.empty() ? nullptr : upnp_strdup_impl(text.c_str()); }

// The catalogue's rules: the id ends at its first '/', and its record
// number is what the text begins with (an extension may follow it).
bool find(char *id, test_item *item) {
  if (!id) return false;
  if (char *slash = strchr(id, '/')) *slash = '\0';
  std::string record(id, strspn(id, "0123456789"));
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_items.find(record);
  if (it == g_items.end()) return false;
  *item = it->second;
  return true;
}

void lookup_file(char *id, char **path, int64_t *duration, char **mime, int32_t *wav) {
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  if (wav) *wav = 44;
  test_item item;
  if (!find(id, &item)) return;
  *path = copy(item.path);
  *duration = item.duration;
  if (mime) *mime = copy(item.mime);
  if (wav) *wav = item.wav_header_length;
}

void lookup_subtitle(char *id, char **path) {
  *path = nullptr;
  test_item item;
  if (find(id, &item)) *path = copy(item.subtitle);
}

void lookup_ifo(char *id, const HTTP_request *, char **url) {
  *url = nullptr;
  test_item item;
  if (find(id, &item)) *url = copy(item.ifo_url);
}

void lookup_art(char *id, char **path, int64_t *offset, int64_t *length) {
  *path = nullptr;
  *offset = 0;
  *length = 0;
  test_item item;
  if (!find(id, &item)) return;
  *path = copy(item.art_path.empty() ? item.path : item.art_path);
  *offset = item.art_offset;
  *length = item.art_length;
}

void add_to_queue(const char *url, const char *path, const char *, int32_t, int32_t, int32_t action) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_plays.push_back({url ? url : "", path ? path : "", action});
}

void lock_wait(const char *, int64_t) {}

int32_t lock_status(const char *, int32_t *detail) {
  *detail = 0;
  return g_writer_status.load();
}

const char *scaler() { return g_scaler.load(); }

int cgi_handler(HTTP_request *request) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_cgi_urls.push_back(request->URL);
  }
  request->content_type = "text/plain";
  request->length = 6;
  return HTTP_send(request, "scaled");
}

const db_lookup_hooks k_test_lookups = {lookup_file, lookup_subtitle, lookup_ifo, lookup_art, nullptr, nullptr};
const HTTP_delivery_hooks k_test_hooks = {add_to_queue, lock_wait, lock_status, scaler, cgi_handler};

// What a converter does with its output: marks it growing and sends it.
std::string g_growing_path;
int send_growing(HTTP_request *request) {
  request->growing_content = 1;
  return HTTP_send_this_file(request, g_growing_path.c_str(), 'v');
}

bool have(const char *tool) { return zm_test::executable(std::string("/usr/bin/") + tool); }

bool ffmpeg(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return zm_test::run_command(argv);
}

// Bytes that differ from position to position, so that any misplaced byte
// shows.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 16);
  }
  return data;
}

// The time-seek table of a variable-rate file of 3000 bytes: a 100-byte
// header, 58 packets of 50 bytes and 100 ms each, and three points.
upnp_timeseek_info variable_rate_table(upnp_timeseek_point (&points)[3]) {
  upnp_timeseek_info info{};
  info.headerlength = 100;
  info.packetlength = 50;
  info.packetcount = 58;
  info.packetduration = 100;
  info.isvbr = 1;
  info.point_count = 3;
  info.points = points;
  return info;
}

class DeliveryTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    HttpServerFixture::SetUp();
    std::string data = media_.file("data");
    const char *argv[] = {"test", "-appdata", data.c_str()};
    upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
    cache_ = media_.file("cache");
    upnp_file_create_path(cache_.c_str());
    std::string db = media_.file("db");
    upnp_file_create_path(db.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, cache_.c_str());
    ASSERT_EQ(dbx_init(), 0);
    upnp_mediaserver_install_hooks();
    HTTP_set_delivery_hooks(&k_test_hooks);
    db_set_lookup_hooks(&k_test_lookups);
    upnp_http_register_mediaserver_handlers("/webbrowse");
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_items.clear();
      g_plays.clear();
      g_cgi_urls.clear();
    }
    g_writer_status.store(0);
    g_scaler.store(nullptr);
  }

  void TearDown() override {
    HttpServerFixture::TearDown();
    HTTP_set_delivery_hooks(nullptr);
    db_set_lookup_hooks(nullptr);
    dbx_close();
    upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, nullptr);
    upnp_client_db_load_profiles(">>\n", 3);
  }

  static void add(const std::string &id, const test_item &item) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_items[id] = item;
  }

  std::string put(const std::string &name, const std::string &data) { return media_.put(name, data); }

  HttpResponse get(const std::string &url, const std::string &headers = "", bool head = false) {
    HttpClient client(port(), 10000);
    return client.request(std::string(head ? "HEAD " : "GET ") + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              headers + "\r\n",
                          head);
  }

  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  static std::vector<play> plays() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_plays;
  }

  zm_test::MediaDir media_;
  std::string cache_;
};

struct byte_range_case {
  int line;
  std::string headers;
  int status;
  size_t from, count;          // the bytes of the file expected
  std::string content_range;   // "" when none
};

// The range resolver alone: what the request asked (its range fields as
// the header parser leaves them) and the resource's length and duration in,
// the status and the first and last byte or time out.
TEST(FileRangeTest, ResolvesOrRefusesEachKindOfRange) {
  struct Case {
    int line;
    int64_t start, end;
    bool time_seek;
    int64_t length, duration;
    int status;
    int64_t first, last;
  };
  const int64_t none = HTTP_RANGE_NONE, bad = HTTP_RANGE_BAD, refused = HTTP_RANGE_UNSUPPORTED,
                suffix = HTTP_RANGE_SUFFIX;
  const Case cases[] = {
      {__LINE__, none, none, false, 1000, 0, 0, none, none},          // no range: the whole file
      {__LINE__, 0, 99, false, 1000, 0, 0, 0, 99},                   // bytes=0-99
      {__LINE__, 900, none, false, 1000, 0, 0, 900, none},           // open end
      {__LINE__, 900, 5000, false, 1000, 0, 0, 900, 1000},           // end past the file is cut
      {__LINE__, 999, 999, false, 1000, 0, 0, 999, 999},             // the last byte
      {__LINE__, 1000, none, false, 1000, 0, 416, 1000, none},       // start at the length
      {__LINE__, 50, 10, false, 1000, 0, 400, 50, 10},               // end before start
      {__LINE__, bad, none, false, 1000, 0, 400, bad, none},         // malformed
      {__LINE__, 0, bad, false, 1000, 0, 400, 0, bad},
      {__LINE__, refused, none, false, 1000, 0, 406, refused, none},  // seeking not allowed
      {__LINE__, suffix, 100, false, 1000, 0, 0, 900, 999},          // bytes=-100
      {__LINE__, suffix, 5000, false, 1000, 0, 0, 0, 999},           // suffix longer than the file
      {__LINE__, suffix, 0, false, 1000, 0, 416, suffix, 0},         // bytes=-0
      {__LINE__, suffix, 10, false, 0, 0, 416, suffix, 10},          // suffix of an empty file
      {__LINE__, 0, none, false, 0, 0, 416, 0, none},                // any start of an empty file
      {__LINE__, 1000, 3000, true, 1000, 60000, 0, 1000, 3000},      // time seek in ms
      {__LINE__, 1000, 90000, true, 1000, 60000, 0, 1000, 60000},    // end past the duration is cut
      {__LINE__, 0, 90000, true, 1000, 0, 0, 0, 90000},              // no duration known: not cut
      {__LINE__, 60001, none, true, 1000, 60000, 416, 60001, none},  // start past the duration
      {__LINE__, 60000, none, true, 1000, 60000, 0, 60000, none},    // start at the duration
      {__LINE__, 5000, none, true, 10, 60000, 0, 5000, none},        // times are not bytes
      {__LINE__, 3000, 1000, true, 1000, 60000, 400, 3000, 1000},    // end before start
  };
  for (const Case &c : cases) {
    http_file_range r = http_file_resolve_range(c.start, c.end, c.time_seek, c.length, c.duration);
    EXPECT_EQ(r.status, c.status) << "line " << c.line;
    EXPECT_EQ(r.start, c.first) << "line " << c.line;
    EXPECT_EQ(r.end, c.last) << "line " << c.line;
  }
}

TEST(FileRangeTest, PartialAnswerSpansItsBytes) {
  struct Case {
    int line;
    int64_t start, end, length;
    int64_t last, count;
  };
  const Case cases[] = {
      {__LINE__, 0, 99, 1000, 99, 100},
      {__LINE__, 900, -1, 1000, 999, 100},     // open end: to the last byte
      {__LINE__, 900, 1000, 1000, 999, 100},   // an end cut to the length is the last byte
      {__LINE__, 999, 999, 1000, 999, 1},
      {__LINE__, 0, -1, 0, 0, 0},              // nothing to send
      {__LINE__, 0, -1, 1, 0, 1},
  };
  for (const Case &c : cases) {
    http_file_span span = http_file_byte_span(c.start, c.end, c.length);
    EXPECT_EQ(span.end, c.last) << "line " << c.line;
    EXPECT_EQ(span.length, c.count) << "line " << c.line;
  }
}

TEST_F(DeliveryTest, ByteRangesAnswerTheExactBytesOfTheFile) {
  const std::string data = pattern(1000);
  add("12", {put("music/a.mp3", data), 60000, "audio/mpeg"});
  const byte_range_case cases[] = {
      {__LINE__, "", 200, 0, 1000, ""},
      {__LINE__, "Range: bytes=100-\r\n", 206, 100, 900, "bytes 100-999/1000"},
      {__LINE__, "Range: bytes=100-199\r\n", 206, 100, 100, "bytes 100-199/1000"},
      {__LINE__, "Range: bytes=0-0\r\n", 206, 0, 1, "bytes 0-0/1000"},
      {__LINE__, "Range: bytes=990-5000\r\n", 206, 990, 10, "bytes 990-999/1000"},
      {__LINE__, "Range: bytes=999-\r\n", 206, 999, 1, "bytes 999-999/1000"},
      // The last N bytes, and all of them when N is larger than the file.
      {__LINE__, "Range: bytes=-100\r\n", 206, 900, 100, "bytes 900-999/1000"},
      {__LINE__, "Range: bytes=-5000\r\n", 206, 0, 1000, "bytes 0-999/1000"},
      // A start at or past the length selects nothing.
      {__LINE__, "Range: bytes=1000-\r\n", 416, 0, 0, "bytes */1000"},
      {__LINE__, "Range: bytes=1000-1100\r\n", 416, 0, 0, "bytes */1000"},
      {__LINE__, "Range: bytes=5000-\r\n", 416, 0, 0, "bytes */1000"},
      {__LINE__, "Range: bytes=-0\r\n", 416, 0, 0, "bytes */1000"},
      {__LINE__, "Range: bytes=200-100\r\n", 400, 0, 0, ""},
      {__LINE__, "Range: bytes=x\r\n", 400, 0, 0, ""},
      {__LINE__, "Range: pages=1-2\r\n", 400, 0, 0, ""},
  };
  for (const byte_range_case &c : cases) {
    SCOPED_TRACE(c.line);
    HttpResponse r = get("/disk/DLNA-PNMP3-OP01-FLAGS01700000/music/O12/Song.mp3", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, data.substr(c.from, c.count));
    if (c.status < 300) {
      EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    }
  }
  // A client nobody here wrote asks for a range.
  if (have("curl")) {
    std::string body = zm_test::command_output(
        {"/usr/bin/curl", "-s", "-r", "250-349", url("/disk/music/O12/Song.mp3")}, 1 << 20, 20);
    EXPECT_EQ(body, data.substr(250, 100));
  }
}

TEST_F(DeliveryTest, HeadAnswersTheHeadersOfGetWithoutBodyOrPlayCount) {
  const std::string data = pattern(5000);
  add("3", {put("video/v.mpg", data), 0, "video/mpeg"});
  HttpResponse head = get("/disk/video/O3/v.mpg", "Range: bytes=10-19\r\n", true);
  HttpResponse body = get("/disk/video/O3/v.mpg", "Range: bytes=10-19\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.header("Content-Range"), body.header("Content-Range"));
  EXPECT_EQ(head.header("Content-Type"), body.header("Content-Type"));
  EXPECT_FALSE(head.header("Last-Modified").empty());
  EXPECT_EQ(body.body, data.substr(10, 10));
  // Only the GET counts as a play, queued for the scanner with its file.
  std::vector<play> queued = plays();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].path, media_.file("video/v.mpg"));
  EXPECT_EQ(queued[0].action, 5);
}

TEST_F(DeliveryTest, ConnectionKeepsItsFileAcrossRequestsForTheSameUrl) {
  const std::string a = pattern(3000);
  const std::string b = a.substr(0, 1000) + "other";
  add("1", {put("music/a.mp3", a), 0, "audio/mpeg"});
  add("2", {put("music/b.mp3", b), 0, "audio/mpeg"});
  HttpClient client(port(), 10000);
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = client.request("GET /disk/music/O1/a.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                                    std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999) + "\r\n\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, a.substr(i * 1000, 1000));
    // The connection reads the file it opened, even once it is gone.
    if (i == 0) {
      ASSERT_EQ(unlink(media_.file("music/a.mp3").c_str()), 0);
    }
  }
  HttpResponse other = client.request("GET /disk/music/O2/b.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(other.body, b);
  // The file was opened (and its play counted) once per URL.
  EXPECT_EQ(plays().size(), 2u);
}

TEST_F(DeliveryTest, UrlsNeverNameFilesOutsideTheCatalogue) {
  const std::string data = pattern(700);
  add("5", {put("music/a.mp3", data), 0, "audio/mpeg"});
  std::string secret = put("secret.txt", "top secret text");
  struct traversal_case {
    int line;
    std::string url;
    int status;
  };
  const traversal_case cases[] = {
      {__LINE__, "/disk/music/O..%2f..%2fsecret.txt", 404},
      {__LINE__, "/disk/music/O%2e%2e/secret.txt", 404},
      {__LINE__, "/disk/../secret.txt", 404},
      {__LINE__, "/disk/music/O" + secret, 404},
      {__LINE__, "/disk/music/O%2F" + secret.substr(1), 404},
      {__LINE__, "/disk/music/O5%00/../../secret.txt", 400},
      {__LINE__, "/disk/music/secret.txt", 404},
      {__LINE__, "/albumart/O..%2fsecret.txt", 404},
      {__LINE__, "/albumart/O%2e%2e%2f%2e%2e%2fsecret", 404},
  };
  for (const traversal_case &c : cases) {
    SCOPED_TRACE(c.line);
    HttpResponse r = get(c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
  }
  // Whatever follows the id, the catalogue's file is what goes out.
  HttpResponse r = get("/disk/music/O5/../../../secret.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  // Nothing was written outside the cache directory by the album art.
  EXPECT_FALSE(zm_test::exists(media_.file("albumart-..")));
}

TEST_F(DeliveryTest, SubtitleUrlsServeTheCompanionFile) {
  test_item item(put("video/movie.avi", pattern(400)), 5000, "video/x-msvideo");
  item.subtitle = put("video/movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  add("70", item);
  add("71", test_item(put("video/other.avi", pattern(400)), 5000, "video/x-msvideo"));
  HttpResponse r = get("/disk/O70.srt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-srt");
  EXPECT_EQ(r.body, zm_test::read_file(item.subtitle));
  EXPECT_EQ(get("/disk/O71.srt").status, 404);
}

TEST_F(DeliveryTest, DvdPlayersGetAPaddingPacketInFrontOfMpegWithIfo) {
  const std::string data = pattern(3000);
  test_item item(put("video/dvd.mpg", data), 60000, "video/mpeg");
  item.ifo_url = "http://127.0.0.1/disk/O80.ifo";
  add("80", item);
  add("81", test_item(put("video/plain.mpg", data), 60000, "video/mpeg"));
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "1");
  const std::string agent = "User-Agent: Player 7_03_128_04\r\n";
  HttpResponse padded = get("/disk/video/O80/dvd.mpg", agent);
  EXPECT_EQ(padded.header("Content-Length"), "3007");
  EXPECT_TRUE(padded.body == std::string("\x00\x00\x01\xBE\x00\x01\xFF", 7) + data);
  // The address of the IFO file, for players that ask.
  HttpResponse ifo = get("/disk/video/O80/dvd.mpg", "getIfoFileURI.dlna.org: 1\r\nRange: bytes=0-0\r\n");
  const std::string line = "PRAGMA: ifoFileURI.dlna.org=\"http://127.0.0.1/disk/O80.ifo\"\r\n";
  EXPECT_NE(ifo.head.find(line), std::string::npos) << ifo.head;
  EXPECT_EQ(get("/disk/video/O81/plain.mpg", "getIfoFileURI.dlna.org: 1\r\n").head.find("ifoFileURI"),
            std::string::npos);
  // Not for files without IFO, other players or ranges.
  EXPECT_TRUE(get("/disk/video/O81/plain.mpg", agent).body == data);
  EXPECT_TRUE(get("/disk/video/O80/dvd.mpg").body == data);
  EXPECT_TRUE(get("/disk/video/O80/dvd.mpg", agent + "Range: bytes=0-9\r\n").body == data.substr(0, 10));
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, nullptr);
}

TEST_F(DeliveryTest, DlnaHeadersAndRefusals) {
  const std::string data = pattern(2000);
  add("7", {put("video/m.mpg", data), 20000, "video/mpeg"});
  const std::string path = "/disk/DLNA-PNMPEG_PS_PAL-OP11-FLAGS01700000/video/O7/m.mpg";
  HttpResponse features = get(path, "getContentFeatures.dlna.org: 1\r\n");
  EXPECT_EQ(features.status, 200);
  EXPECT_EQ(features.header("contentFeatures.dlna.org"),
            "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  EXPECT_EQ(features.body, data);

  struct refusal_case {
    int line;
    std::string url, headers;
    int status;
  };
  const refusal_case cases[] = {
      // Byte seeking refused by the operation digits.
      {__LINE__, "/disk/DLNA-PNMPEG_PS_PAL-OP10-FLAGS01700000/video/O7/m.mpg", "Range: bytes=0-9\r\n", 406},
      // A streaming-only resource asked for interactively, and the reverse.
      {__LINE__, "/disk/DLNA-PNMPEG_PS_PAL-OP11-FLAGS01700000/video/O7/m.mpg", "transferMode.dlna.org: Interactive\r\n",
       406},
      {__LINE__, "/disk/DLNA-PNMPEG_PS_PAL-OP11-FLAGS00d00000/video/O7/m.mpg", "transferMode.dlna.org: Streaming\r\n",
       406},
      {__LINE__, path, "getContentFeatures.dlna.org: 0\r\n", 400},
      // Times beyond the duration.
      {__LINE__, path, "TimeSeekRange.dlna.org: npt=25.0-\r\n", 416},
      // Time seek on a resource that does not announce it: its URL carries
      // no operation digits, or digits without the time-seek one.
      {__LINE__, "/disk/NON-DLNA/video/O7/m.mpg", "TimeSeekRange.dlna.org: npt=1.0-\r\n", 406},
      {__LINE__, "/disk/video/O7/m.mpg", "X-Seek-Range: npt=1.0-\r\n", 406},
      {__LINE__, "/disk/DLNA-PNMPEG_PS_PAL-OP01-FLAGS01700000/video/O7/m.mpg", "TimeSeekRange.dlna.org: npt=1.0-\r\n",
       406},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.line);
    HttpResponse r = get(c.url, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(data.substr(0, 32)), std::string::npos);
  }
}

// Every delivered file says nosniff, so that no browser takes it for more
// than its type; a file of a type a browser runs or shows as a document of
// its own (a page or script that somebody uploaded or shared) also gets a
// sandbox, so that it cannot act with the server's origin. The owner's
// files keep their types, whole, in part and for HEAD.
TEST_F(DeliveryTest, DeliveredFilesSayNosniffAndDocumentsAreSandboxed) {
  struct safety_case {
    int line;
    const char *name;
    const char *mime;  // the catalogue's type; "" serves the extension's
    const char *type;  // the Content-Type sent
    bool sandbox;
  };
  const safety_case cases[] = {
      {__LINE__, "probe.htm", "", "text/html; charset=utf-8", true},
      {__LINE__, "page.html", "text/html", "text/html", true},
      {__LINE__, "notes.xml", "", "text/xml; charset=\"utf-8\"", true},
      {__LINE__, "notes.txt", "", "text/xml; charset=\"utf-8\"", true},
      {__LINE__, "tool.js", "", "text/javascript", true},
      {__LINE__, "logo.svg", "image/svg+xml", "image/svg+xml", true},
      {__LINE__, "page.xhtml", "application/xhtml+xml", "application/xhtml+xml", true},
      {__LINE__, "feed.rss", "application/rss+xml", "application/rss+xml", true},
      {__LINE__, "anim.swf", "", "application/x-shockwave-flash", true},
      {__LINE__, "song.mp3", "", "audio/mpeg", false},
      {__LINE__, "photo.jpg", "", "image/jpeg", false},
      {__LINE__, "clip.mp4", "video/mp4", "video/mp4", false},
      {__LINE__, "style.css", "", "text/css", false},
      {__LINE__, "blob.bin", "", "application/octet-stream", false},
  };
  const std::string data = "<html><script>document.title='ran'</script></html>";
  int id = 100;
  for (const safety_case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string object = std::to_string(++id);
    add(object, {put(std::string("shared/") + c.name, data), 0, c.mime});
    const std::string url = std::string("/disk/NON-DLNA/photo/O") + object + "/" + c.name;
    for (const std::string &range : {std::string(), std::string("Range: bytes=0-9\r\n")}) {
      for (bool head : {false, true}) {
        HttpResponse r = get(url, range, head);
        EXPECT_EQ(r.status, range.empty() ? 200 : 206) << range << (head ? " HEAD" : " GET");
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.head;
        EXPECT_EQ(r.header("Content-Security-Policy"), c.sandbox ? "sandbox" : "") << r.head;
      }
    }
  }
}

TEST_F(DeliveryTest, TimeSeekWithoutTableScalesTheDuration) {
  const std::string data = pattern(10000);
  add("8", {put("music/t.mp3", data), 10000, "audio/mpeg"});
  add("9", {put("music/z.mp3", data), 0, "audio/mpeg"});
  const std::string url8 = "/disk/DLNA-PNMP3-OP11-FLAGS01700000/music/O8/t.mp3";
  HttpResponse r = get(url8, "TimeSeekRange.dlna.org: npt=2.0-\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("TimeSeekRange.dlna.org"), "npt=002.000-010.000/010.000 bytes=2000-9999/10000");
  EXPECT_EQ(r.body, data.substr(2000));
  HttpResponse part = get(url8, "TimeSeekRange.dlna.org: npt=0:00:01.000-0:00:02.000\r\n");
  EXPECT_EQ(part.header("TimeSeekRange.dlna.org"), "npt=0:0:1.000-0:0:2.000/0:0:10.000 bytes=1000-2000/10000");
  EXPECT_EQ(part.body, data.substr(1000, 1001));
  // An end past the duration is the end of the file.
  HttpResponse past = get(url8, "TimeSeekRange.dlna.org: npt=5.000-99.000\r\n");
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.body, data.substr(5000));
  // The other header's answer names bytes.
  HttpResponse other = get(url8, "X-Seek-Range: npt=2.000-\r\n");
  EXPECT_EQ(other.status, 206);
  EXPECT_EQ(other.header("Content-Range"), "bytes 2000-9999/10000");
  EXPECT_EQ(other.body, data.substr(2000));
  // Without a duration only the start of the file can be asked for.
  const std::string url9 = "/disk/DLNA-PNMP3-OP11-FLAGS01700000/music/O9/z.mp3";
  EXPECT_EQ(get(url9, "TimeSeekRange.dlna.org: npt=1.0-\r\n").status, 416);
  HttpResponse start = get(url9, "TimeSeekRange.dlna.org: npt=0-\r\n");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, data);
}

TEST_F(DeliveryTest, TimeSeekUsesTheStoredTable) {
  const std::string data = pattern(3000);
  std::string file = put("video/w.wmv", data);
  add("11", {file, 3000, "video/x-ms-wmv"});
  upnp_timeseek_point points[] = {{0, 0}, {1000, 10}, {2000, 20}};
  upnp_timeseek_info info = variable_rate_table(points);
  int32_t seek_id = 0;
  ASSERT_EQ(upnp_timeseek_write_info_impl(file.c_str(), &info, &seek_id), 0);
  HttpResponse r = get("/disk/DLNA-PNWMVMED_BASE-OP11-FLAGS01700000/video/O11/w.wmv",
                       "TimeSeekRange.dlna.org: npt=1.500-\r\n");
  EXPECT_EQ(r.status, 200);
  // 1.5 s lies in the packet of the point at 1 s: 100 + 10 x 50.
  EXPECT_EQ(r.header("TimeSeekRange.dlna.org"), "npt=001.500-003.000/003.000 bytes=600-2999/3000");
  EXPECT_EQ(r.body, data.substr(600));
}

// The table of the object a URL names turns a time range into bytes and a
// time into a packet; an object without a table, or a URL without an
// object, changes nothing.
TEST_F(DeliveryTest, TimeSeekTableOfTheObjectInTheUrl) {
  std::string vbr = put("video/v.wmv", pattern(3000)), cbr = put("video/c.mpg", pattern(3000));
  add("21", {vbr, 3000, "video/x-ms-wmv"});
  add("22", {cbr, 3000, "video/mpeg"});
  add("23", {put("video/n.mpg", pattern(3000)), 3000, "video/mpeg"});
  upnp_timeseek_point points[] = {{0, 0}, {1000, 10}, {2000, 20}};
  upnp_timeseek_info table = variable_rate_table(points);
  int32_t seek_id = 0;
  ASSERT_EQ(upnp_timeseek_write_info_impl(vbr.c_str(), &table, &seek_id), 0);
  upnp_timeseek_info constant{};
  constant.headerlength = 0;
  constant.packetlength = 188;
  constant.packetcount = 100;
  constant.packetduration = 30;
  ASSERT_EQ(upnp_timeseek_write_info_impl(cbr.c_str(), &constant, &seek_id), 0);

  const struct {
    int line;
    const char *url;
    int64_t start_ms, end_ms;
    int result;
    int64_t start_byte, end_byte;
    int64_t time;
    uint64_t packet;
  } cases[] = {
      // 1.5 s is in the packet of the point at 1 s; an end near the
      // duration is the whole file.
      {__LINE__, "/disk/video/O21/v.wmv", 1500, 2500, 1, 600, 3000, 1500, 10},
      {__LINE__, "/disk/video/O21/v.wmv", 0, 1200, 1, 0, 600, 2500, 20},
      // Constant rate: 30 ms per packet of 188 bytes; the packet number
      // counts from 1.
      {__LINE__, "/disk/video/O22/c.mpg", 900, -1, 1, 30 * 188, -1, 900, 31},
      {__LINE__, "/disk/video/O23/n.mpg", 1500, 2500, 0, 1500, 2500, 1500, 0},
      {__LINE__, "/disk/video/O99/x.mpg", 1500, 2500, 0, 1500, 2500, 1500, 0},
      {__LINE__, "/disk/video/21/v.wmv", 1500, 2500, 0, 1500, 2500, 1500, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    HTTP_request request{};
    strcpy(request.URL, c.url);
    request.duration = 3000;
    request.length = 3000;
    request.range_start = c.start_ms;
    request.range_end = c.end_ms;
    EXPECT_EQ(upnp_timeseek_set_range_for_object(&request), c.result);
    EXPECT_EQ(request.range_start, c.start_byte);
    EXPECT_EQ(request.range_end, c.end_byte);
    EXPECT_STREQ(request.URL, c.url);
    EXPECT_EQ(upnp_timeseek_get_packet(&request, c.time), c.packet);
  }
  EXPECT_EQ(upnp_timeseek_set_range_for_object(nullptr), 0);
  EXPECT_EQ(upnp_timeseek_get_packet(nullptr, 1000), 0u);
}

TEST_F(DeliveryTest, LpcmSendsTheSamplesBigEndianWithoutTheHeader) {
  if (!have("ffmpeg")) GTEST_SKIP() << "needs /usr/bin/ffmpeg";
  std::string wav = media_.file("music/tone.wav");
  upnp_file_create_path(media_.file("music").c_str());
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ar", "44100", "-ac", "2", "-c:a",
                      "pcm_s16le", "-fflags", "+bitexact", "-map_metadata", "-1", wav}));
  std::string file = zm_test::read_file(wav);
  size_t data_at = file.find("data");
  ASSERT_NE(data_at, std::string::npos);
  const int32_t header = static_cast<int32_t>(data_at + 8);
  add("20", {wav, 500, "audio/x-wav", header});
  HttpResponse r = get("/disk/DLNA-PNLPCM-OP01-CI1-FLAGS01700000-rate44100-channels2/music/O20/tone.pcm");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/L16;rate=44100;channels=2");
  std::string samples = file.substr(static_cast<size_t>(header));
  ASSERT_EQ(r.body.size(), samples.size());
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  EXPECT_TRUE(r.body == samples);
}

TEST_F(DeliveryTest, ChunkedClientsGetChunksWithoutRangeAndLengthsWithOne) {
  upnp_client_db_load_profiles(">>0\n>>1\nHH:HTTP/1.\nDB:FIX\nHP:chunked\n>>\n", 41);
  const std::string data = pattern(150000);
  add("4", {put("music/c.mp3", data), 0, "audio/mpeg"});
  HttpResponse whole = get("/disk/music/O4/c.mp3");
  EXPECT_EQ(whole.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(whole.has_header("Content-Length"));
  EXPECT_EQ(whole.body, data);
  HttpResponse part = get("/disk/music/O4/c.mp3", "Range: bytes=10-20\r\n");
  EXPECT_FALSE(part.has_header("Transfer-Encoding"));
  EXPECT_EQ(part.body, data.substr(10, 11));
}

TEST_F(DeliveryTest, GrowingOutputIsFollowedUntilItsWriterStops) {
  g_growing_path = put("cache/out.mpg", "");
  upnp_http_register_handler(send_growing, HTTP_METHOD_GET, "/grow", 0);
  const std::string data = pattern(200000);
  g_writer_status.store(2);
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int fd = open(g_growing_path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) break;
      ssize_t n = write(fd, data.data() + i * 20000, 20000);
      close(fd);
      if (n != 20000) break;
    }
    g_writer_status.store(0);
  });
  HttpResponse r = get("/grow/out.mpg");
  writer.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.body.size(), data.size());
  EXPECT_TRUE(r.body == data);
}

// Output still being written has no length yet: none is stated or made up,
// no range is promised, and a range is answered with the whole from its
// first byte, chunked to HTTP/1.1 clients and up to the end of the
// connection to HTTP/1.0 ones; a DLNA client's seek and a time seek are
// refused.
TEST_F(DeliveryTest, GrowingOutputStatesNoLengthAndServesNoRange) {
  const std::string data = pattern(70000);
  g_growing_path = put("cache/done.mp3", data);
  upnp_http_register_handler(send_growing, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/grow", 0);
  struct Case {
    int line;
    const char *method;
    int version;
    const char *headers;
    int status;
    bool chunked;
    bool body;
  } cases[] = {
      {__LINE__, "GET", 11, "Range: bytes=0-\r\n", 200, true, true},
      {__LINE__, "GET", 11, "Range: bytes=100-\r\n", 200, true, true},
      {__LINE__, "GET", 11, "Range: bytes=0-99\r\n", 200, true, true},
      {__LINE__, "GET", 11, "Range: bytes=0-\r\nUser-Agent: TV DLNADOC/1.50\r\n", 200, true, true},
      {__LINE__, "GET", 11, "Range: bytes=100-\r\nUser-Agent: TV DLNADOC/1.50\r\n", 406, false, false},
      {__LINE__, "GET", 11, "TimeSeekRange.dlna.org: npt=5-\r\n", 406, false, false},
      {__LINE__, "GET", 10, "Range: bytes=100-\r\n", 200, false, true},
      {__LINE__, "HEAD", 11, "Range: bytes=0-\r\n", 200, false, false},
  };
  for (const Case &c : cases) {
    HttpClient client(port(), 10000);
    HttpResponse r = client.request(std::string(c.method) + " /grow/done.mp3 HTTP/1." + std::to_string(c.version % 10) +
                                        "\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n",
                                    strcmp(c.method, "HEAD") == 0);
    EXPECT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.head;
    if (c.status == 200) {
      EXPECT_FALSE(r.has_header("Content-Length")) << "line " << c.line << "\n" << r.head;
    }
    EXPECT_FALSE(r.has_header("Content-Range")) << "line " << c.line << "\n" << r.head;
    EXPECT_FALSE(r.has_header("Accept-Ranges")) << "line " << c.line << "\n" << r.head;
    EXPECT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunked) << "line " << c.line << "\n" << r.head;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Connection"), "close") << "line " << c.line << "\n" << r.head;
    }
    EXPECT_FALSE(r.cut) << "line " << c.line;
    if (c.body) {
      EXPECT_TRUE(r.body == data) << "line " << c.line << ": " << r.body.size() << " bytes";
    }
  }
}

// A body cut short, by a converter that fails or by a server that stops
// while the output still grows, lacks its last chunk, so that an HTTP/1.1
// client tells it from a whole one.
TEST_F(DeliveryTest, GrowingOutputCutShortLacksItsLastChunk) {
  const std::string data = pattern(100000);
  g_growing_path = put("cache/cut.mpg", data);
  upnp_http_register_handler(send_growing, HTTP_METHOD_GET, "/grow", 0);
  // The chunks of the body in raw (head included) joined; *last tells
  // whether the last chunk came.
  auto join = [](const std::string &raw, bool *last) {
    size_t body = raw.find("\r\n\r\n");
    *last = false;
    return body == std::string::npos ? std::string() : zm_test::dechunk(raw.substr(body + 4), last);
  };
  for (int stops : {0, 1}) {
    g_writer_status.store(2);
    HttpClient client(port(), 10000);
    ASSERT_TRUE(client.send_text("GET /grow/cut.mpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Everything written so far goes out while the writer still writes.
    std::string raw;
    bool last = false;
    char buffer[4096];
    for (int i = 0; i < 10000 && join(raw, &last).size() < data.size(); ++i) {
      ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << stops;
    if (stops)
      g_server_running.store(0);
    else
      g_writer_status.store(3);
    raw += client.read_until_close();
    std::string joined = join(raw, &last);
    EXPECT_FALSE(last) << stops;
    EXPECT_TRUE(joined == data) << stops << ": " << joined.size() << " bytes";
  }
}

TEST_F(DeliveryTest, FileReplacedWhileBeingServed) {
  const size_t size = 16 << 20;
  const std::string old_data = pattern(size);
  std::string file = put("video/big.mpg", old_data);
  add("30", {file, 0, "video/mpeg"});

  // Replaced by a new file under the same name: the answer under way keeps
  // the file it opened, the next one gets the new file.
  {
    HttpClient client(port(), 10000);
    ASSERT_TRUE(client.send_text("GET /disk/video/O30/big.mpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string first = client.read_bytes(4096);
    size_t body_at = first.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    body_at += 4;
    std::string replaced = file + ".new";
    zm_test::write_file(replaced, "new contents");
    ASSERT_EQ(rename(replaced.c_str(), file.c_str()), 0);
    std::string body = first.substr(body_at) + client.read_bytes(size - (first.size() - body_at));
    EXPECT_TRUE(body == old_data);
  }
  EXPECT_EQ(get("/disk/video/O30/big.mpg").body, "new contents");

  // Cut short in place: the answer ends early and the connection closes, so
  // the client never waits for bytes that will not come.
  zm_test::write_file(file, old_data);
  HttpClient client(port(), 10000);
  ASSERT_TRUE(client.send_text("GET /disk/video/O30/big.mpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string first = client.read_bytes(4096);
  ASSERT_EQ(truncate(file.c_str(), 1 << 20), 0);
  std::string rest = client.read_until_close();
  EXPECT_LT(first.size() + rest.size(), size);
}

// The bytes of an ffmpeg-made JPEG, and an MP3 that embeds them.
struct covered_mp3 {
  std::string mp3, jpeg;
  int64_t offset = -1;
};

covered_mp3 make_covered_mp3(const zm_test::MediaDir &media) {
  covered_mp3 result;
  std::string cover = media.file("music/cover.jpg");
  std::string plain = media.file("music/plain.mp3");
  result.mp3 = media.file("music/covered.mp3");
  upnp_file_create_path(media.file("music").c_str());
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", cover}) ||
      !ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", "-b:a", "64k", plain}) ||
      !ffmpeg({"-i", plain, "-i", cover, "-map", "0", "-map", "1", "-c", "copy", "-id3v2_version", "3",
               "-metadata:s:v", "comment=Cover (front)", result.mp3}))
    return result;
  result.jpeg = zm_test::read_file(cover);
  std::string file = zm_test::read_file(result.mp3);
  size_t at = file.find(result.jpeg);
  if (!result.jpeg.empty() && at != std::string::npos) result.offset = static_cast<int64_t>(at);
  return result;
}

TEST_F(DeliveryTest, AlbumArtOfAnMp3IsExtractedOnceAndServedFromTheCache) {
  if (!have("ffmpeg")) GTEST_SKIP() << "needs /usr/bin/ffmpeg";
  covered_mp3 art = make_covered_mp3(media_);
  ASSERT_GE(art.offset, 0);
  // Where the scanner's MP3 reader finds the cover is what the catalogue
  // stores for the item.
  db_object *scanned = mp3_create_object(art.mp3.c_str());
  ASSERT_NE(scanned, nullptr);
  test_item item{art.mp3, 2000, "audio/mpeg"};
  item.art_offset = atoll(zm_test::prop(scanned, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  item.art_length = atoll(zm_test::prop(scanned, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
  db_object_release(scanned);
  EXPECT_EQ(item.art_offset, art.offset);
  add("40", item);
  test_item none{art.mp3, 2000, "audio/mpeg"};
  add("41", none);

  HttpResponse r = get("/albumart/O40.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(r.body == art.jpeg);
  EXPECT_TRUE(zm_test::read_file(cache_ + "/albumart-40.jpg.jpg") == art.jpeg);
  // No temporary file stays behind.
  int files = 0;
  for (upnp_find_handle *h = upnp_file_find_first_file(cache_.c_str()); h; h = upnp_file_find_next_file(h)) ++files;
  EXPECT_EQ(files, 1);

  // The second request reads the cache, not the media file.
  std::string moved = art.mp3 + ".away";
  ASSERT_EQ(rename(art.mp3.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(get("/albumart/O40.jpg").body == art.jpeg);
  ASSERT_EQ(rename(moved.c_str(), art.mp3.c_str()), 0);

  // A picture has no play time to seek in.
  EXPECT_EQ(get("/albumart/O40.jpg", "TimeSeekRange.dlna.org: npt=0-\r\n").status, 416);
  // An item without a picture, and one not in the catalogue.
  EXPECT_EQ(get("/albumart/O41.jpg").status, 404);
  EXPECT_EQ(get("/albumart/O99.jpg").status, 404);
  EXPECT_EQ(get("/albumart/nothing").status, 404);

  // Media-center clients ask on the media URL.
  upnp_client_db_load_profiles(">>0\n>>1\nHH:HTTP/1.\nDB:FIX\nDX:WMC\n>>\n", 37);
  HttpResponse wmc = get("/disk/music/O40/Song.mp3?albumArt=true");
  EXPECT_TRUE(wmc.body == art.jpeg);
}

TEST_F(DeliveryTest, AlbumArtCacheKeepsItsBudget) {
  const std::string picture = pattern(1000);
  add("45", test_item(put("music/p.mp3", pattern(10) + picture), 1000, "audio/mpeg"));
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_items["45"].art_offset = 10;
    g_items["45"].art_length = 1000;
  }
  // Three older pictures that fill the budget (sparse files of 12 MiB),
  // oldest first, and a file of another kind that is never counted.
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) {
    old.push_back(cache_ + "/albumart-" + std::to_string(900 + i) + ".jpg");
    ASSERT_EQ(truncate(put("cache/albumart-" + std::to_string(900 + i) + ".jpg", "x").c_str(), 12 << 20), 0);
    struct timespec times[2] = {{1000000 + i * 10, 0}, {1000000 + i * 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.back().c_str(), times, 0), 0);
  }
  std::string other = put("cache/converted.mp3", "y");
  ASSERT_EQ(truncate(other.c_str(), 40 << 20), 0);
  EXPECT_TRUE(get("/albumart/O45.jpg").body == picture);
  // 36 MiB of pictures and the new one: the oldest went.
  EXPECT_FALSE(zm_test::exists(old[0]));
  EXPECT_TRUE(zm_test::exists(old[1]));
  EXPECT_TRUE(zm_test::exists(old[2]));
  EXPECT_TRUE(zm_test::exists(other));
  EXPECT_TRUE(zm_test::exists(cache_ + "/albumart-45.jpg.jpg"));
}

TEST_F(DeliveryTest, ScaledAlbumArtGoesToTheScalerOrFallsBack) {
  const std::string picture = pattern(300);
  std::string media = put("music/s.mp3", pattern(100) + picture + pattern(50));
  test_item item{media, 1000, "audio/mpeg"};
  item.art_offset = 100;
  item.art_length = 300;
  add("50", item);

  // No scaler installed: the picture as stored.
  HttpResponse plain = get("/albumart/W160/H160/O50.jpg");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == picture);

  g_scaler.store("jpeg-scale.desc");
  HttpResponse scaled = get("/albumart/W160/H120/O50.jpg");
  EXPECT_EQ(scaled.body, "scaled");
  // A width of 0 (or below) falls back as well.
  EXPECT_TRUE(get("/albumart/W0/H160/O50.jpg").body == picture);
  EXPECT_TRUE(get("/albumart/W-5/H160/O50.jpg").body == picture);
  std::lock_guard<std::mutex> guard(g_lock);
  ASSERT_EQ(g_cgi_urls.size(), 1u);
  EXPECT_EQ(g_cgi_urls[0], "/cgi-bin/W160/H120/S100/L300/Xjpeg-scale.desc/O50.jpg");
}

TEST_F(DeliveryTest, FfprobeReadsTheDurationOverHttp) {
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "needs /usr/bin/ffmpeg and /usr/bin/ffprobe";
  upnp_file_create_path(media_.file("media").c_str());
  std::string mp3 = media_.file("media/tone.mp3");
  std::string mp4 = media_.file("media/clip.mp4");
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "libmp3lame", mp3}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-c:v", "mpeg4", mp4}));
  add("60", {mp3, 3000, "audio/mpeg"});
  add("61", {mp4, 2000, "video/mp4"});
  struct probe_case {
    int line;
    std::string path;
    double seconds;
  };
  const probe_case cases[] = {{__LINE__, "/disk/music/O60/tone.mp3", 3.0}, {__LINE__, "/disk/video/O61/clip.mp4", 2.0}};
  for (const probe_case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = zm_test::command_output({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                                               "-of", "csv=p=0", url(c.path)},
                                              4096, 30);
    EXPECT_NEAR(atof(out.c_str()), c.seconds, 0.1) << out;
  }
}

}  // namespace
