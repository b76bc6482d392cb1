// Converter runs and their cache: the file-lock table, cache names, the
// template's argument vector, the cache keeper, conversion URLs, and the
// "/cgi-bin" handler through the running HTTP server on 127.0.0.1 with real
// converters (Debian's ffmpeg, ImageMagick, sox) and small converter
// scripts of the tests.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "http_handlers.h"
#include "http_test_support.h"
#include "upnp_cds_lookups.h"
#include "upnp_http_cgi.h"
#include "upnp_md5.h"
#include "upnp_thread.h"
#include "upnp_varnel_profiles.h"

namespace {

using zm_test::exists;
using zm_test::read_file;
using zm_test::write_file;

// The catalogue as the handler sees it: object id to file, picture region,
// orientation, WAV header length and resolution.
struct fake_item {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
  int32_t orientation = 1;
  int32_t wav_header = 44;
  std::string resolution{};  // empty: not catalogued
};

std::mutex g_items_lock;
std::map<std::string, fake_item> g_items;

bool find_item(const char *id, fake_item *item) {
  std::lock_guard<std::mutex> guard(g_items_lock);
  std::string key = id ? id : "";
  key = key.substr(0, key.find('/'));
  auto it = g_items.find(key);
  if (it == g_items.end()) return false;
  *item = it->second;
  return true;
}

void fake_with_wav_header(char *id, char **path, int64_t *duration, char **mime, int32_t *header) {
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  fake_item item;
  if (!find_item(id, &item)) return;
  *path = upnp_strdup_impl(item.path.c_str());
  if (header) *header = item.wav_header;
}

void fake_albumart(char *id, char **path, int64_t *offset, int64_t *length) {
  *path = nullptr;
  *offset = *length = 0;
  fake_item item;
  if (!find_item(id, &item)) return;
  *path = upnp_strdup_impl(item.path.c_str());
  *offset = item.offset;
  *length = item.length;
}

void fake_orientation(const char *id, int32_t *orientation) {
  fake_item item;
  if (find_item(id, &item)) *orientation = item.orientation;
}

void fake_resolution(const char *id, char **resolution) {
  *resolution = nullptr;
  fake_item item;
  if (find_item(id, &item) && !item.resolution.empty()) *resolution = upnp_strdup_impl(item.resolution.c_str());
}

// A converter script of the tests: a shell text made executable.
void script(const std::string &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

class CgiTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    prog_ = media_.file("prog");
    cgi_ = prog_ + "/cgi-bin";
    mkdir(prog_.c_str(), 0755);
    mkdir(cgi_.c_str(), 0755);
    // The program folder of the settings store is where the loader looks.
    std::vector<std::string> args = {prog_ + "/zavrelmediaserver", "-appdata", media_.file("data")};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
    CatalogueTest::SetUp();
    upnp_log_set_mode(LOG_DB | LOG_SCAN | LOG_CGI);
    cache_ = media_.file("cache");
    upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, cache_.c_str());
    upnp_file_create_path(cache_.c_str());
    db_lookup_hooks lookups = {};
    lookups.filename_duration_wav_header_length = fake_with_wav_header;
    lookups.filename_and_albumart = fake_albumart;
    lookups.orientation = fake_orientation;
    lookups.resolution = fake_resolution;
    db_set_lookup_hooks(&lookups);
    http_cgi_set_hooks(nullptr);
    http_cgi_init();
  }

  void TearDown() override {
    if (server_started_) stop_server();
    http_cgi_set_hooks(nullptr);
    db_set_lookup_hooks(nullptr);
    upnp_varnel_release();
    http_cgi_release();
    {
      std::lock_guard<std::mutex> guard(g_items_lock);
      g_items.clear();
    }
    CatalogueTest::TearDown();
    upnp_ini_file_release();
  }

  void add_item(const std::string &id, const fake_item &item) {
    std::lock_guard<std::mutex> guard(g_items_lock);
    g_items[id] = item;
  }

  // Loads the converters of the program folder and serves "/cgi-bin".
  void start_server() {
    upnp_varnel_init();
    upnp_http_register_handler(http_cgi_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST, "/cgi-bin",
                               1);
    g_server_running.store(1);
    memset(&server_, 0, sizeof server_);
    strcpy(server_.IP, "127.0.0.1");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    server_.http_port = ntohs(address.sin_port);
    server_.socket = listener;
    accept_thread_ = std::thread(HTTP_accept_Impl, &server_);
    server_started_ = true;
  }

  void stop_server() {
    g_server_running.store(0);
    int socket = server_.socket;
    __atomic_store_n(&server_.socket, 0, __ATOMIC_RELEASE);
    shutdown(socket, SHUT_RDWR);
    close(socket);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (int i = 0; i < 1000 && HTTP_get_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(HTTP_get_connection_count(), 0);
    http_unregister_all_handlers();
    server_started_ = false;
  }

  zm_test::HttpResponse get(const std::string &url, const char *method = "GET", int timeout_ms = 60000) {
    zm_test::HttpClient client(server_.http_port, timeout_ms);
    return client.request(std::string(method) + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          strcmp(method, "HEAD") == 0);
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(server_.http_port) + path;
  }

  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    for (upnp_find_handle *h = upnp_file_find_first_file(cache_.c_str()); h; h = upnp_file_find_next_file(h))
      names.push_back(h->name);
    return names;
  }

  std::string prog_, cgi_, cache_;
  HTTP_server server_;
  std::thread accept_thread_;
  bool server_started_ = false;
};

// ---- the file-lock table ----

TEST_F(CgiTest, FileLockTableReadersWritersAndDeletion) {
  const std::string a = cache_ + "/a.mp3", b = cache_ + "/b.mp3";
  int32_t grow = -1;
  // Missing file: the first caller writes, the next reads a growing file.
  EXPECT_FALSE(IsTranscoded(a.c_str(), &grow));
  EXPECT_EQ(grow, 1);
  EXPECT_TRUE(IsTranscoded(a.c_str(), &grow));
  EXPECT_EQ(grow, 1);
  file_lock_set_size(a.c_str(), 5000);
  EXPECT_EQ(file_lock_get_size(a.c_str()), 5000u);
  EXPECT_FALSE(file_lock_for_delete(a.c_str()));
  file_lock(a.c_str(), FILE_LOCK_REMOVE_WRITER);
  EXPECT_EQ(file_lock_get_size(a.c_str()), 0u);  // no writer: nothing published
  file_lock(a.c_str(), FILE_LOCK_REMOVE_READER);
  EXPECT_EQ(file_lock_find(a.c_str()), -1);  // unused entries go at once
  // An existing file is read, not written.
  write_file(b, "data");
  EXPECT_TRUE(IsTranscoded(b.c_str(), &grow));
  EXPECT_EQ(grow, 0);
  EXPECT_FALSE(file_lock_for_delete(b.c_str()));
  file_lock(b.c_str(), FILE_LOCK_REMOVE_READER);
  EXPECT_TRUE(file_lock_for_delete(b.c_str()));
  // A reader that arrives while the keeper deletes waits for it: seen
  // asleep after it said it would register, it has not registered.
  std::atomic<pid_t> reader_id{0};
  std::atomic<bool> registered{false};
  std::thread reader([&] {
    reader_id = zm_test::thread_id();
    file_lock(b.c_str(), FILE_LOCK_ADD_READER);
    registered.store(true);
  });
  EXPECT_TRUE(zm_test::wait_until([&] { return reader_id.load() != 0; }, 60));
  EXPECT_TRUE(zm_test::wait_thread_sleeping(reader_id.load(), [&] { return registered.load(); }));
  EXPECT_FALSE(registered.load());
  file_lock_delete_done(b.c_str());
  reader.join();
  EXPECT_TRUE(registered.load());
  file_lock(b.c_str(), FILE_LOCK_REMOVE_READER);
  // A reader never counts below 0.
  file_lock(b.c_str(), FILE_LOCK_REMOVE_READER);
  EXPECT_EQ(file_lock_find(b.c_str()), -1);
  EXPECT_EQ(file_lock_get_status(b.c_str(), nullptr), FILE_LOCK_NONE);
}

TEST_F(CgiTest, FullTableIsLoggedAndIdleEntriesArePurged) {
  std::vector<std::string> names;
  for (int i = 0; i < FILE_LOCK_MAX; ++i) {
    names.push_back(cache_ + "/f" + std::to_string(i));
    file_lock(names.back().c_str(), FILE_LOCK_ADD_READER);
  }
  EXPECT_EQ(file_lock_add((cache_ + "/one-more").c_str()), -1);
  EXPECT_NE(log().find("file_lock_add - no free g_file_lock[] for " + cache_ + "/one-more"), std::string::npos);
  // Without an entry the request goes on unprotected.
  int32_t grow = 0;
  EXPECT_FALSE(IsTranscoded((cache_ + "/one-more").c_str(), &grow));
  file_lock(names[7].c_str(), FILE_LOCK_REMOVE_READER);
  EXPECT_GE(file_lock_add((cache_ + "/one-more").c_str()), 0);
  for (const std::string &name : names) file_lock(name.c_str(), FILE_LOCK_REMOVE_READER);
}

TEST_F(CgiTest, WaitFollowsThePublishedSize) {
  const std::string out = cache_ + "/grow.mp3";
  file_lock(out.c_str(), FILE_LOCK_ADD_WRITER);
  file_lock_set_size(out.c_str(), 1000);
  file_lock_wait(out.c_str(), 500);  // already readable
  // The wait for byte 8000 may end only once the writer has published it.
  // The writer publishes once this thread is seen asleep in that wait (or
  // back from it).
  const pid_t waiter = zm_test::thread_id();
  std::atomic<bool> waiting{false}, returned{false}, published{false};
  std::thread writer([&] {
    zm_test::wait_until([&] { return waiting.load(); }, 60);
    zm_test::wait_thread_sleeping(waiter, [&] { return returned.load(); });
    published.store(true);
    file_lock_set_size(out.c_str(), 9000);
  });
  waiting.store(true);
  file_lock_wait(out.c_str(), 8000);
  const bool in_time = published.load();
  returned.store(true);
  EXPECT_TRUE(in_time) << "the wait ended before the size reached the byte";
  writer.join();
  file_lock(out.c_str(), FILE_LOCK_REMOVE_WRITER);
  file_lock_wait(out.c_str(), int64_t{1} << 40);  // no writer: returns at once
}

// Scalings run side by side, one a core (at most eight): a page of
// thumbnails takes the time of a few, not the sum of all. One more waits
// until a place is given back.
TEST_F(CgiTest, ScalerGateTakesOneRunPerCore) {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int32_t slots = scaler_slots();
  EXPECT_EQ(slots, cores < 1 ? 1 : cores > 8 ? 8 : static_cast<int32_t>(cores));
  // Every place is taken without waiting, each by its own thread as the
  // requests do.
  std::vector<std::thread> holders;
  std::atomic<int32_t> taken{0};
  for (int32_t i = 0; i < slots; ++i)
    holders.emplace_back([&] {
      scaler_lock();
      ++taken;
    });
  for (std::thread &t : holders) t.join();
  EXPECT_EQ(taken.load(), slots);
  std::atomic<bool> entered{false}, passed{false};
  std::thread waiter([&] {
    entered.store(true);
    scaler_lock();
    passed.store(true);
    scaler_unlock();
  });
  ASSERT_TRUE(zm_test::wait_until([&] { return entered.load(); }, 30));
  // Whatever the scheduling, it cannot pass while every place is taken.
  EXPECT_FALSE(passed.load());
  scaler_unlock();
  EXPECT_TRUE(zm_test::wait_until([&] { return passed.load(); }, 30));
  waiter.join();
  for (int32_t i = 1; i < slots; ++i) scaler_unlock();
  // Every place is free again: as many take one at once as before.
  for (int32_t i = 0; i < slots; ++i) scaler_lock();
  for (int32_t i = 0; i < slots; ++i) scaler_unlock();
}

// ---- cache names ----

TEST_F(CgiTest, CacheNames) {
  std::string music = media_.file("music");
  upnp_file_create_path(music.c_str());
  share({"+M|" + music});
  upnp_database_read_local_sources();
  int32_t location = upnp_database_location_find_matching_location((music + "/x.flac").c_str());
  ASSERT_GE(location, 0);
  char hex[3];
  snprintf(hex, sizeof hex, "%02x", location & 0xff);
  std::string long_name(300, 'n');
  struct name_case {
    int line;
    std::string source, mime, width, height;
    int32_t temporary;
    std::string expected;  // after the cache directory and "/"
  };
  const name_case cases[] = {
      {__LINE__, music + "/a/b.flac", "audio/mpeg", "", "", 0, std::string(hex) + "a2fb.flac.mp3"},
      {__LINE__, music + "/p.jpg", "image/jpeg", "160", "120", 0, std::string(hex) + "p.jpg(160x120).jpg"},
      {__LINE__, music + "/p.jpg", "image/jpeg", "160", "", 1, std::string(hex) + "p.jpgT.jpg"},
      {__LINE__, cache_ + "/thumb.jpg", "image/jpeg", "", "", 0, "_thumb.jpg.jpg"},
      {__LINE__, "/elsewhere/x:y?\"<>|&\x01\xc3\xa9.wav", "audio/L16", "", "", 0,
       "elsewhere2fx3ay3f223c3e7c2601c3a9.wav.lpcm"},
      {__LINE__, "\\else/q", "application/x-nothing", "", "", 0, "else2fq.bin"},
      {__LINE__, "http://host/watch?video_id=Ab_9-x", "video/flv", "", "", 0, "video_id=Ab_9-x.flv"},
      // An id that holds path characters is escaped like a path.
      {__LINE__, "http://h/?video_id=../../x", "video/flv", "", "", 0, "video_id=..2f..2fx.flv"},
  };
  for (const name_case &c : cases) {
    char *name = upnp_http_cgi_cache_filename(c.source.c_str(), c.mime.c_str(), c.width.c_str(),
                                              c.height.c_str(), c.temporary);
    ASSERT_NE(name, nullptr) << "line " << c.line;
    EXPECT_EQ(std::string(name), cache_ + "/" + c.expected) << "line " << c.line;
    upnp_free_impl(name);
  }
  // Names of 256 characters or more use the digest of the shortened path.
  std::string source = music + "/" + long_name + ".flac";
  char *name = upnp_http_cgi_cache_filename(source.c_str(), "audio/mpeg", nullptr, nullptr, 0);
  ASSERT_NE(name, nullptr);
  MD5_CTX context;
  unsigned char digest[16];
  char digest_hex[33];
  std::string shortened = long_name + ".flac";
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char *>(shortened.data()),
            static_cast<unsigned int>(shortened.size()));
  MD5Final(digest, &context);
  MD5DigestToHex(digest, digest_hex);
  EXPECT_EQ(std::string(name), cache_ + "/" + hex + digest_hex + ".mp3");
  upnp_free_impl(name);
  char *temp = cache_create_tmpfile("jpg");
  char *next = cache_create_tmpfile(nullptr);
  ASSERT_TRUE(temp && next);
  EXPECT_EQ(std::string(temp).rfind(cache_ + "/#temp", 0), 0u);
  EXPECT_NE(std::string(temp), std::string(next));
  upnp_free_impl(temp);
  upnp_free_impl(next);
}

TEST_F(CgiTest, StartUpAndItemRemovalClearTheirFiles) {
  const std::string item = media_.file("song.flac");
  char *stem_name = upnp_http_cgi_cache_filename(item.c_str(), "audio/mpeg", nullptr, nullptr, 0);
  ASSERT_NE(stem_name, nullptr);
  std::string mine = stem_name;
  upnp_free_impl(stem_name);
  std::string mine_dir = mine.substr(0, mine.rfind('/') + 1), mine_base = mine.substr(mine.rfind('/') + 1);
  std::string stem = mine_base.substr(0, mine_base.rfind(".mp3"));
  const std::vector<std::string> files = {
      mine_base,                        // the item's conversion
      stem + "(160x120).jpg",           // another of its conversions
      stem + ".old.mp3",                // a file whose name extends the item's
      "albumart-I42.jpg",               // album art of the item
      "albumart-I421.jpg",              // of another item
      "other.mp3",
      "x.jpgT.jpg",                     // temporary leftovers
      "something.done",
      "SONGT.mp3",                      // "T." from the source name
  };
  for (const std::string &f : files) write_file(mine_dir + f, "x");
  http_cgi_init();
  std::vector<std::string> left = cache_files();
  for (const char *gone : {"x.jpgT.jpg", "something.done", "SONGT.mp3"})
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  // The setting may end in "/"; the names compare all the same.
  upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, (cache_ + "/").c_str());
  db_object *object = zm_test::make_object({{DB_PROP_RES, item}, {DB_PROP_ID, "42"}});
  upnp_delete_from_cache(object);
  db_object_release(object);
  left = cache_files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"albumart-I421.jpg", "other.mp3"}));
}

// ---- the template ----

TEST_F(CgiTest, TemplateWordsBecomeOneArgumentEach) {
  struct template_case {
    int line;
    std::string templ;
    const char *width, *height;
    int32_t bitrate;
    const char *rotation;
    std::vector<std::string> expected;
    bool scaling;
  };
  const std::string in = "/m/a \"b\" -c.mp3", out = "/c/o ut.mp3";
  const template_case cases[] = {
      {__LINE__, "-i \"$infile\" \"$outfile\"", "", "", 0, "", {"-i", in, out}, false},
      {__LINE__, "-i $infile -o file:$outfile", "", "", 0, "", {"-i", in, "-o", "file:" + out}, false},
      {__LINE__, "$targetwidth $targetheight $targetgeometry", "160", "120", 0, "", {"160", "120", "160x120"}, true},
      {__LINE__, "$targetgeometry", "", "", 0, "", {"640x480"}, false},
      {__LINE__, "$targetgeometry", "0", "0", 0, "", {"0x0"}, false},
      // An empty unquoted bit rate leaves no argument; an empty rotation
      // is an empty argument.
      {__LINE__, "-b $outbitrate \"$targetrotation\" x", "", "", 0, "", {"-b", "", "x"}, false},
      {__LINE__, "-b $outbitrate $targetrotation", "", "", 128, "90", {"-b", "128", "90"}, false},
      {__LINE__, "$unknown  \"two words\"", "", "", 0, "", {"$unknown", "two words"}, false},
      {__LINE__, "", "", "", 0, "", {}, false},
  };
  for (const template_case &c : cases) {
    char *arguments[40];
    bool scaling = !c.scaling;
    int32_t n = http_cgi_expand_template(c.templ.c_str(), in.c_str(), out.c_str(), c.width, c.height, c.bitrate,
                                         c.rotation, arguments, 40, &scaling);
    ASSERT_GE(n, 0) << "line " << c.line;
    std::vector<std::string> got(arguments, arguments + n);
    EXPECT_EQ(arguments[n], nullptr) << "line " << c.line;
    EXPECT_EQ(got, c.expected) << "line " << c.line;
    EXPECT_EQ(scaling, c.scaling) << "line " << c.line;
    http_cgi_free_arguments(arguments);
  }
}

class TemplateMemory : public zm_test::MemCheckedTest {};

TEST_F(TemplateMemory, FailedAllocationGivesMinusOneAndLeaksNothing) {
  for (int n = 0; n < 12; ++n) {
    char *arguments[10];
    upnp_mem_fail_after(n);
    int32_t count = http_cgi_expand_template("-i \"$infile\" -o $outfile x y", "/in", "/out", "1", "2", 0, "0",
                                             arguments, 10, nullptr);
    upnp_mem_fail_after(-1);
    EXPECT_TRUE(count == -1 || count == 6) << n;
    if (n == 0) {
      EXPECT_EQ(count, -1);
    }
    if (n == 11) {
      EXPECT_EQ(count, 6);
    }
    if (count > 0) http_cgi_free_arguments(arguments);
  }
}

// ---- the cache keeper ----

// The kernel's ids of this process's threads.
std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
    closedir(tasks);
  }
  return ids;
}

class KeeperTest : public CgiTest {
 protected:
  void SetUp() override {
    CgiTest::SetUp();
    old_ = cache_ + "/old.bin";
    young_ = cache_ + "/young.bin";
    write_file(old_, std::string(700 * 1024, 'o'));
    write_file(young_, std::string(700 * 1024, 'y'));
    utimbuf times = {1000000, 1000000};
    utime(old_.c_str(), &times);
    times = {2000000, 2000000};
    utime(young_.c_str(), &times);
  }
  void start(const char *budget) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEMAXSIZE, budget);
    thread_ = upnp_start_joinable_thread(cache_size_keeper, nullptr, 3);
    ASSERT_NE(thread_, 0u);
  }
  // Ends the keeper as the stop path does and waits for it.
  void stop() {
    g_file_server_running.store(0);
    pthread_join(thread_, nullptr);
    g_file_server_running.store(1);
  }
  bool wait_for(const std::function<bool()> &done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string old_, young_;
  pthread_t thread_ = 0;
};

TEST_F(KeeperTest, OldestIdleFileGoes) {
  start("1");
  EXPECT_TRUE(wait_for([&] { return !exists(old_); }));
  stop();
  EXPECT_TRUE(exists(young_));  // one file per cycle, and the cache fits now
  EXPECT_NE(log().find("LOG_CGI cache_size_keeper thread: " + old_ + " file deleted"), std::string::npos);
  EXPECT_NE(log().find("LOG_CGI cache_size_keeper thread terminated"), std::string::npos);
}

TEST_F(KeeperTest, FileInUseStays) {
  file_lock(old_.c_str(), FILE_LOCK_ADD_READER);
  start("1");
  const std::string line = "LOG_CGI cache_size_keeper thread: " + old_ + " file is in use (do not delete it now)";
  EXPECT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }));
  stop();
  file_lock(old_.c_str(), FILE_LOCK_REMOVE_READER);
  EXPECT_TRUE(exists(old_));
  EXPECT_TRUE(exists(young_));
}

TEST_F(KeeperTest, NoBudgetEndsAtOnce) {
  start("0");
  pthread_join(thread_, nullptr);  // ends by itself
  EXPECT_TRUE(exists(old_));
  EXPECT_NE(log().find("LOG_CGI cache_size_keeper Max Size = 0 Mb"), std::string::npos);
}

TEST_F(KeeperTest, StartedBeforeTheRunFlagStillCycles) {
  g_file_server_running.store(0);
  const std::set<pid_t> before = thread_ids();
  start("1");
  // The keeper has read its budget and is then seen asleep, waiting for the
  // flag: not gone, and the file still there.
  pid_t keeper = 0;
  EXPECT_TRUE(zm_test::wait_until(
      [&] {
        for (pid_t id : thread_ids())
          if (!before.count(id)) keeper = id;
        return keeper != 0 && log().find("LOG_CGI cache_size_keeper Max Size = 1 Mb") != std::string::npos;
      },
      60));
  const auto ended = [&] { return log().find("LOG_CGI cache_size_keeper thread terminated") != std::string::npos; };
  EXPECT_TRUE(zm_test::wait_thread_sleeping(keeper, ended));
  EXPECT_FALSE(ended());
  EXPECT_TRUE(exists(old_));
  g_file_server_running.store(1);
  EXPECT_TRUE(wait_for([&] { return !exists(old_); }));
  stop();
}

// ---- conversion URLs ----

TEST_F(CgiTest, BuildUrlForms) {
  script(cgi_ + "/conv", "exit 0\n");
  const char *descriptors[][2] = {
      {"jpeg-scale.desc", "exec: conv\nfrom=image/all\nto=image/jpeg\nscale\n"},
      {"wav.desc", "exec: conv\nfrom=audio/x-wav\nto=audio/mpeg\ndlnaprofile=MP3\n"},
      {"mp3-rate.desc", "exec: conv\nfrom=audio/x-any\nto=audio/mpeg\nbitrate>192000\ndefaultbitrate=128\n"},
  };
  for (auto &d : descriptors) write_file(cgi_ + "/" + d[0], d[1]);
  upnp_varnel_init();
  ASSERT_EQ(g_installedCGIPROGS, 4);
  struct url_case {
    int line;
    int32_t sw, sh, pw, ph;
    int64_t start, length;
    const char *source;
    int32_t bitrate;
    const char *target, *profile;
    int32_t tw, th;
    std::string expected;
  };
  const url_case cases[] = {
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/L16", "LPCM", 0, 0, "cgi-bin/Xinternal.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/mpeg", "MP3", 0, 0, "cgi-bin/Xwav.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/mpeg", "", 0, 0, "cgi-bin/Xwav.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/mpeg", "OTHER", 0, 0, ""},
      // The same audio type again: the bit-rate rule.
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/mpeg", 320, "audio/mpeg", "MP3", 0, 0, "cgi-bin/B128/Xmp3-rate.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/mpeg", 192, "audio/mpeg", "MP3", 0, 0, ""},
      {__LINE__, 0, 0, 0, 0, 0, 0, "audio/mpeg", 0, "audio/mpeg", "MP3", 0, 0, "cgi-bin/B128/Xmp3-rate.desc"},
      // Pictures: same size and type is no conversion; sizes fitted.
      {__LINE__, 640, 480, 0, 0, 0, 0, "image/jpeg", 0, "image/jpeg", "JPEG_SM", 640, 480, ""},
      {__LINE__, 1600, 1200, 0, 0, 0, 0, "image/jpeg", 0, "image/jpeg", "JPEG_TN", 160, 160,
       "cgi-bin/W160/H120/Xjpeg-scale.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "image/png", 0, "image/jpeg", "JPEG_SM", 640, 480,
       "cgi-bin/W640/H480/Xjpeg-scale.desc"},
      // A thumbnail at least as large as the target: the region form.
      {__LINE__, 4000, 3000, 160, 120, 1234, 5678, "image/jpeg", 0, "image/jpeg", "JPEG_TN", 160, 120,
       "cgi-bin/W160/H120/S1234/L5678/Xjpeg-scale.desc"},
      {__LINE__, 4000, 3000, 80, 60, 1234, 5678, "image/jpeg", 0, "image/jpeg", "JPEG_TN", 160, 160,
       "cgi-bin/W160/H120/Xjpeg-scale.desc"},
      {__LINE__, 0, 0, 160, 120, 1234, 5678, "image/jpeg", 0, "image/jpeg", "JPEG_TN", 160, 160,
       "cgi-bin/W160/H160/Xjpeg-scale.desc"},
      {__LINE__, 0, 0, 0, 0, 0, 0, "video/mp4", 0, "video/mpeg", "MPEG_PS_PAL", 0, 0, ""},
  };
  for (const url_case &c : cases) {
    char buffer[256] = "junk";
    int32_t n = http_cgi_build_url("17", c.sw, c.sh, c.pw, c.ph, c.start, c.length, c.source, c.bitrate, c.target,
                                   c.profile, c.tw, c.th, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.expected) << "line " << c.line;
    if (!c.expected.empty()) {
      EXPECT_EQ(n, static_cast<int32_t>(c.expected.size())) << "line " << c.line;
    }
  }
  char small[10] = "junk";
  http_cgi_build_url("17", 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/mpeg", "MP3", 0, 0, small, sizeof small);
  EXPECT_EQ(std::string(small), "cgi-bin/X");
  char untouched[8] = "junk";
  http_cgi_build_url(nullptr, 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/mpeg", "", 0, 0, untouched, 8);
  EXPECT_EQ(std::string(untouched), "");
  EXPECT_STREQ(http_cgi_find_albumart_scaler(), "jpeg-scale.desc");
  int32_t rate = http_cgi_find_bitrate_converter("audio/mpeg", 320);
  ASSERT_GE(rate, 0);
  EXPECT_STREQ(cgi_progs[rate].desc_name, "mp3-rate.desc");
  EXPECT_EQ(http_cgi_find_bitrate_converter(nullptr, 320), -1);
}

TEST(CgiUrl, ParsedOptions) {
  struct parse_case {
    int line;
    const char *url;
    bool ok;
    std::string desc, id;
    int32_t width, height;
    int64_t start, length;
    int32_t bitrate, has_bitrate;
  };
  const parse_case cases[] = {
      {__LINE__, "/cgi-bin/W160/H120/Xjpeg-scale.desc/O12/x.jpg", true, "jpeg-scale.desc", "12", 160, 120, 0, 0, 0, 0},
      {__LINE__, "/cgi-bin/W1/H2/S300/L400/Xa.desc/O7$3.jpg", true, "a.desc", "7$3", 1, 2, 300, 400, 0, 0},
      {__LINE__, "/cgi-bin/B128/Xmp3.desc/DLNA-PNMP3/music/O5/t.mp3", true, "mp3.desc", "5", 0, 0, 0, 0, 128, 1},
      // Numbers below 0 count as 0: nothing from the URL starts with "-".
      {__LINE__, "/cgi-bin/W-5/H-1/S-9/L-3/B-128/Xa.desc/O1", true, "a.desc", "1", 0, 0, 0, 0, 0, 1},
      {__LINE__, "/cgi-bin/Xno-suffix", true, "no-suffix", "", 0, 0, 0, 0, 0, 0},
      {__LINE__, "/cgi-bin/W10", false, "", "", 0, 0, 0, 0, 0, 0},
      {__LINE__, "/other/Xa.desc/O1", false, "", "", 0, 0, 0, 0, 0, 0},
      {__LINE__, "/cgi-bin/W99999999999/Xa.desc/O1", true, "a.desc", "1", INT32_MAX, 0, 0, 0, 0, 0},
  };
  for (const parse_case &c : cases) {
    http_cgi_url url;
    ASSERT_EQ(http_cgi_parse_url(c.url, &url), c.ok) << "line " << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(std::string(url.desc_name), c.desc) << "line " << c.line;
    EXPECT_EQ(std::string(url.object_id), c.id) << "line " << c.line;
    EXPECT_EQ(url.has_object != 0, !c.id.empty()) << "line " << c.line;
    EXPECT_EQ(url.width, c.width) << "line " << c.line;
    EXPECT_EQ(url.height, c.height) << "line " << c.line;
    EXPECT_EQ(url.start, c.start) << "line " << c.line;
    EXPECT_EQ(url.length, c.length) << "line " << c.line;
    EXPECT_EQ(url.bitrate, c.bitrate) << "line " << c.line;
    EXPECT_EQ(url.has_bitrate, c.has_bitrate) << "line " << c.line;
  }
}

// The box a converter gets: never a side above 4096, and for a picture of
// known size never beyond the picture turned upright, so that every box
// holding the whole picture is the picture's own size.
TEST(CgiUrl, BoundedSizes) {
  struct size_case {
    int line;
    int32_t width, height, source_width, source_height, orientation;
    int32_t out_width, out_height;
  };
  const size_case cases[] = {
      // A box larger than the picture: the picture's size, whatever was asked.
      {__LINE__, 1280, 960, 640, 480, 1, 640, 480},
      {__LINE__, 4000, 3000, 640, 480, 1, 640, 480},
      {__LINE__, 8000, 6000, 640, 480, 0, 640, 480},
      {__LINE__, 4096, 4096, 640, 480, 1, 640, 480},  // a JPEG_LRG copy of a small picture
      // Only the side larger than the picture is cut: the aspect kept by
      // the scaler gives the same output (533x400) as the box asked.
      {__LINE__, 1280, 400, 640, 480, 1, 640, 400},
      {__LINE__, 160, 160, 1600, 1200, 1, 160, 160},  // JPEG_TN: smaller, unchanged
      {__LINE__, 1024, 768, 1600, 1200, 1, 1024, 768},
      // Quarter turns (6, 8) stand the picture upright first; half turns and
      // mirrors keep its sides.
      {__LINE__, 1280, 960, 640, 480, 6, 480, 640},
      {__LINE__, 1280, 960, 640, 480, 8, 480, 640},
      {__LINE__, 1280, 960, 640, 480, 3, 640, 480},
      {__LINE__, 1280, 960, 640, 480, 5, 640, 480},
      // Beyond 4096 the box is cut for every picture, known or not.
      {__LINE__, 8000, 6000, 0, 0, 1, 4096, 4096},
      {__LINE__, 8000, 6000, 10000, 7500, 1, 4096, 4096},
      {__LINE__, INT32_MAX, 100, 0, 0, 1, 4096, 100},
      {__LINE__, 4096, 4097, 0, 0, 1, 4096, 4096},
      // Unknown size: the box as asked (the scaler itself never enlarges).
      {__LINE__, 1280, 960, 0, 0, 1, 1280, 960},
      {__LINE__, 1280, 960, 640, 0, 1, 1280, 960},
      // A side not asked stays 0: no size (keep the picture's), or one side.
      {__LINE__, 0, 0, 640, 480, 1, 0, 0},
      {__LINE__, 9000, 0, 640, 480, 1, 4096, 0},
  };
  for (const size_case &c : cases) {
    http_cgi_size box = http_cgi_bound_size(c.width, c.height, c.source_width, c.source_height, c.orientation);
    EXPECT_EQ(box.width, c.out_width) << "line " << c.line;
    EXPECT_EQ(box.height, c.out_height) << "line " << c.line;
  }
}

// ---- the handler with converter scripts of the tests ----

class CgiScriptTest : public CgiTest {
 protected:
  void SetUp() override {
    CgiTest::SetUp();
    // Copies its input, noting each argument on a line of args.log.
    script(cgi_ + "/args.sh",
           "here=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/args.log\"; done\n"
           "echo run >> \"$here/runs.log\"\ncat \"$1\" > \"$2\"\n");
    write_file(cgi_ + "/args.desc",
               "exec: args.sh \"$infile\" \"$outfile\" \"$targetrotation\" $outbitrate\nfrom=text/x-test\n"
               "to=audio/mpeg\n");
    // Asynchronous: never writes; stops at 2 KB; writes half, then the rest
    // once the test makes the file "release" (or after a minute); tiny.
    script(cgi_ + "/never.sh", "exec sleep 60\n");
    script(cgi_ + "/stall.sh", "head -c 2048 \"$1\" > \"$2\"\nexec sleep 60\n");
    script(cgi_ + "/slow.sh",
           "here=$(dirname \"$0\")\necho run >> \"$here/runs.log\"\ni=0\nwhile [ $i -lt 24 ]; do\n"
           "  dd if=\"$1\" of=\"$2\" bs=8192 count=1 skip=$i seek=$i conv=notrunc 2>/dev/null\n"
           "  i=$((i+1))\n  sleep 0.05\n"
           "  n=0\n  while [ $i -eq 12 ] && [ ! -e \"$here/release\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
           "done\n");
    script(cgi_ + "/tiny.sh", "head -c 100 \"$1\" > \"$2\"\n");
    for (const char *name : {"never", "stall", "slow", "tiny"})
      write_file(cgi_ + "/" + name + ".desc", std::string("exec: ") + name + ".sh \"$infile\" \"$outfile\"\nfrom=text/x-" +
                                                  name + "\nto=audio/mpeg\nasynchronous\n");
    input_ = media_.file("input.bin");
    content_ = random_bytes(24 * 8192, 7);
    write_file(input_, content_);
    add_item("1", {input_});
    start_server();
  }
  std::string runs() { return read_file(cgi_ + "/runs.log"); }
  std::string input_, content_;
};

TEST_F(CgiScriptTest, FileNameWithQuotesIsOneArgumentAndRepeatsComeFromTheCache) {
  const std::string odd = media_.file("a \"b\" -c.mp3");
  write_file(odd, "payload");
  add_item("2", {odd, 0, 0, 6});
  zm_test::HttpResponse first = get("/cgi-bin/Xargs.desc/O2/x.mp3");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "payload");
  std::vector<std::string> args = lines(read_file(cgi_ + "/args.log"));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], odd);
  EXPECT_EQ(args[1].rfind(cache_ + "/", 0), 0u);
  EXPECT_EQ(args[2], "90");  // orientation 6
  zm_test::HttpResponse second = get("/cgi-bin/Xargs.desc/O2/y.mp3");
  EXPECT_EQ(second.body, "payload");
  EXPECT_EQ(lines(runs()).size(), 1u);
  // Unknown converter, item or missing "/O": 404.
  EXPECT_EQ(get("/cgi-bin/Xnone.desc/O2/x.mp3").status, 404);
  EXPECT_EQ(get("/cgi-bin/Xargs.desc/O99/x.mp3").status, 404);
  EXPECT_EQ(get("/cgi-bin/Xargs.desc").status, 404);
}

TEST_F(CgiScriptTest, RotationFollowsTheOrientation) {
  struct rotation_case {
    int line;
    int32_t orientation;
    std::string rotation;
  };
  const rotation_case cases[] = {
      {__LINE__, 1, "0"}, {__LINE__, 3, "180"}, {__LINE__, 6, "90"}, {__LINE__, 8, "270"}, {__LINE__, 2, ""},
  };
  for (const rotation_case &c : cases) {
    const std::string id = std::to_string(100 + c.orientation);
    const std::string source = media_.file("picture" + id);
    write_file(source, "p");
    add_item(id, {source, 0, 0, c.orientation});
    unlink((cgi_ + "/args.log").c_str());
    EXPECT_EQ(get("/cgi-bin/Xargs.desc/O" + id + "/x.mp3").status, 200) << "line " << c.line;
    std::vector<std::string> args = lines(read_file(cgi_ + "/args.log"));
    ASSERT_EQ(args.size(), 3u) << "line " << c.line;
    EXPECT_EQ(args[2], c.rotation) << "line " << c.line;
  }
  EXPECT_NE(log().find("LOG_CGI request for unspported EXIF image orientation rotation of 2."), std::string::npos);
}

TEST_F(CgiScriptTest, PlayCountingBySize) {
  struct count_case {
    int line;
    const char *method;
    std::string size;
    bool counted;
  };
  const count_case cases[] = {
      {__LINE__, "GET", "/W320/H240", false},
      {__LINE__, "GET", "/W321/H240", true},
      {__LINE__, "GET", "", true},
      {__LINE__, "HEAD", "", false},
  };
  for (const count_case &c : cases) {
    size_t before = zm_test::FakeScanner::taken().size();
    get("/cgi-bin" + c.size + "/Xargs.desc/O1/x.mp3", c.method);
    std::vector<zm_test::FakeScanner::job> jobs = zm_test::FakeScanner::taken();
    EXPECT_EQ(jobs.size() - before, c.counted ? 1u : 0u) << "line " << c.line;
    if (c.counted && !jobs.empty()) {
      EXPECT_EQ(jobs.back().path, input_) << "line " << c.line;
      EXPECT_EQ(jobs.back().action, 5) << "line " << c.line;
    }
  }
}

TEST_F(CgiScriptTest, ConverterThatNeverWritesTimesOut) {
  auto start = std::chrono::steady_clock::now();
  zm_test::HttpResponse response = get("/cgi-bin/Xnever.desc/O1/x.mp3", "GET", 90000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.status, 503);
  EXPECT_NE(response.body.find("start timeout reached"), std::string::npos);
  EXPECT_GE(took, std::chrono::seconds(25));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(CgiScriptTest, ConverterThatStopsGrowingTimesOutAndLeavesNoFile) {
  zm_test::HttpResponse response = get("/cgi-bin/Xstall.desc/O1/x.mp3", "GET", 90000);
  EXPECT_EQ(response.status, 503);
  EXPECT_NE(response.body.find("not-grow timeout reached"), std::string::npos);
  // The status stays readable for the request that waited; the cut
  // output is gone, so no later request gets it as a finished file.
  for (int i = 0; i < 100 && !cache_files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(CgiScriptTest, SmallAsynchronousOutputIsSentWhenDone) {
  zm_test::HttpResponse response = get("/cgi-bin/Xtiny.desc/O1/x.mp3");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, content_.substr(0, 100));
}

TEST_F(CgiScriptTest, SecondClientReadsTheSameGrowingRun) {
  zm_test::HttpResponse first, second;
  std::thread one([&] { first = get("/cgi-bin/Xslow.desc/O1/x.mp3"); });
  // The second request comes while the first run still writes: the run
  // holds at half the file until the server has seen the second request.
  EXPECT_TRUE(zm_test::wait_until([&] { return !cache_files().empty(); }, 30));
  std::thread two([&] { second = get("/cgi-bin/Xslow.desc/O1/y.mp3"); });
  EXPECT_TRUE(zm_test::wait_until([&] { return log().find("IsTranscoded - file ") != std::string::npos &&
                                           log().find(" in progress") != std::string::npos; },
                                  30))
      << log();
  write_file(cgi_ + "/release", "");
  one.join();
  two.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(first.has_header("Content-Length"));
  EXPECT_EQ(first.body.size(), content_.size());
  EXPECT_TRUE(first.body == content_);
  EXPECT_TRUE(second.body == content_);
  EXPECT_EQ(lines(runs()).size(), 1u);
}

// ---- the shipped converters ----

class ShippedConverters : public CgiTest {
 protected:
  void SetUp() override {
    CgiTest::SetUp();
    if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/convert") ||
        !zm_test::executable("/usr/bin/sox") || !zm_test::executable("/usr/bin/identify"))
      GTEST_SKIP() << "needs Debian's ffmpeg, imagemagick and sox (scripts/deps.sh)";
    ASSERT_EQ(symlink(ZM_RESOURCE_DIR, (prog_ + "/resources").c_str()), 0);
    // The shipped descriptors and scripts, with the programs found through
    // location files that name wrappers counting each run.
    // The server starts its converters ten steps behind its own priority. On
    // a machine that other work at normal priority saturates, a converter so
    // far behind may write nothing for the server's start bound, and the
    // request fails; the wrappers run the real program ten steps ahead again,
    // at the tests' priority. Without the right to raise a priority, nice says
    // so and runs the program as it is.
    for (const char *name : {"jpeg-scale.desc", "jpeg-scale.sh", "audio-mp3.desc"})
      ASSERT_EQ(symlink((std::string(ZM_RESOURCE_DIR) + "/cgi-bin/" + name).c_str(), (cgi_ + "/" + name).c_str()), 0);
    std::string wrappers = media_.file("wrappers");
    mkdir(wrappers.c_str(), 0755);
    for (const char *program : {"convert", "ffmpeg"}) {
      script(wrappers + "/" + program,
             std::string("echo ") + program + " >> \"" + wrappers + "/runs.log\"\nexec /usr/bin/nice -n -10 /usr/bin/" +
                 program + " \"$@\"\n");
      write_file(cgi_ + "/" + program + ".location", wrappers + "\n");
    }
    runs_ = wrappers + "/runs.log";
    start_server();
  }
  std::string runs_;
};

TEST_F(ShippedConverters, JpegScaledOnceThenServedFromTheCache) {
  const std::string picture = media_.file("big.jpg");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/convert", "-size", "1600x1200", "gradient:red-blue", picture}));
  add_item("10", {picture});
  const std::string path = "/cgi-bin/W160/H120/Xjpeg-scale.desc/O10/x.jpg";
  zm_test::HttpResponse first = get(path);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  const std::string out = media_.file("scaled.jpg");
  write_file(out, first.body);
  EXPECT_EQ(zm_test::command_output({"/usr/bin/identify", "-format", "%m %wx%h", out}, 100), "JPEG 160x120");
  std::vector<std::string> files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("(160x120).jpg"), std::string::npos);
  EXPECT_EQ(files[0].size() - files[0].rfind("(160x120).jpg"), strlen("(160x120).jpg"));
  zm_test::HttpResponse second = get(path);
  EXPECT_TRUE(second.body == first.body);
  EXPECT_EQ(read_file(runs_), "convert\n");

  // A box larger than a catalogued picture that is turned a quarter: the
  // picture upright at its own size, one copy named after that size, for
  // any box that holds it.
  const std::string turned = media_.file("turned.jpg");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/convert", "-size", "64x48", "xc:blue", turned}));
  add_item("14", {turned, 0, 0, 6, 44, "64x48"});
  zm_test::HttpResponse upright = get("/cgi-bin/W1280/H960/Xjpeg-scale.desc/NON-DLNA/photo/O14/t.jpg");
  ASSERT_EQ(upright.status, 200);
  write_file(out, upright.body);
  EXPECT_EQ(zm_test::command_output({"/usr/bin/identify", "-format", "%wx%h", out}, 100), "48x64");
  zm_test::HttpResponse larger = get("/cgi-bin/W8000/H6000/Xjpeg-scale.desc/NON-DLNA/photo/O14/t.jpg");
  EXPECT_TRUE(larger.body == upright.body);
  EXPECT_EQ(read_file(runs_), "convert\nconvert\n");
  files = cache_files();
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string &f) { return f.find("turned.jpg(48x64).jpg") != std::string::npos; }),
            1);
  EXPECT_EQ(files.size(), 2u);
}

TEST_F(ShippedConverters, FlacThroughTheMp3TargetIsAnMp3) {
  const std::string flac = media_.file("tone.flac");
  ASSERT_TRUE(zm_test::run_command(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", flac}));
  add_item("11", {flac});
  char built[128];
  http_cgi_build_url("11", 0, 0, 0, 0, 0, 0, "audio/x-flac", 0, "audio/mpeg", "MP3", 0, 0, built, sizeof built);
  EXPECT_STREQ(built, "cgi-bin/Xaudio-mp3.desc");
  std::string probe = zm_test::command_output(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of",
       "default=nw=1:nk=1", url("/" + std::string(built) + "/DLNA-PNMP3/music/O11/tone.mp3")},
      4096, 60);
  EXPECT_NE(probe.find("mp3"), std::string::npos) << probe << log();
  EXPECT_EQ(read_file(runs_), "ffmpeg\n");
}

TEST_F(ShippedConverters, WavAsL16IsItsSamplesByteSwapped) {
  const std::string wav = media_.file("tone.wav");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5",
                                    "sine", "440"}));
  std::string data = read_file(wav);
  size_t chunk = data.find("data");
  ASSERT_NE(chunk, std::string::npos);
  const int32_t header = static_cast<int32_t>(chunk + 8);
  add_item("12", {wav, 0, 0, 1, header});
  char built[128];
  http_cgi_build_url("12", 0, 0, 0, 0, 0, 0, "audio/x-wav", 0, "audio/L16", "LPCM", 0, 0, built, sizeof built);
  ASSERT_STREQ(built, "cgi-bin/Xinternal.desc");
  zm_test::HttpResponse response = get("/" + std::string(built) + "/DLNA-PNLPCM-rate8000-channels1/music/O12/t.lpcm");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "audio/L16;rate=8000;channels=1");
  std::string samples = data.substr(static_cast<size_t>(header));
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  ASSERT_EQ(response.body.size(), samples.size());
  EXPECT_TRUE(response.body == samples);
  // The samples go out whole: no range is announced, "bytes=0-" (the
  // whole, as players ask first) is answered with the whole, and any other
  // range or a time seek is refused rather than ignored.
  EXPECT_EQ(response.header("Accept-Ranges"), "");
  const struct {
    int line;
    const char *header;
    int status;
  } rows[] = {
      {__LINE__, "Range: bytes=0-", 200},
      {__LINE__, "Range: bytes=100-199", 406},
      {__LINE__, "Range: bytes=-100", 406},
      {__LINE__, "Range: bytes=x-", 406},
      {__LINE__, "TimeSeekRange.dlna.org: npt=0.1-", 406},
  };
  for (const auto &r : rows) {
    zm_test::HttpClient client(server_.http_port, 60000);
    zm_test::HttpResponse ranged = client.request(
        "GET /" + std::string(built) + "/DLNA-PNLPCM-rate8000-channels1/music/O12/t.lpcm HTTP/1.1\r\nHost: "
        "127.0.0.1\r\n" + r.header + "\r\n\r\n",
        false);
    EXPECT_EQ(ranged.status, r.status) << "line " << r.line;
    EXPECT_EQ(ranged.header("Accept-Ranges"), "") << "line " << r.line;
    if (r.status == 200) {
      EXPECT_TRUE(ranged.body == samples) << "line " << r.line;
    }
  }
  EXPECT_TRUE(read_file(runs_).empty());  // no converter runs for it
}

TEST_F(ShippedConverters, EmbeddedThumbnailIsExtractedAndScaled) {
  // A picture file holding a JPEG at an offset, as an EXIF thumbnail does.
  const std::string small = media_.file("small.jpg"), holder = media_.file("holder.jpg");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/convert", "-size", "320x240", "xc:green", small}));
  std::string thumb = read_file(small);
  write_file(holder, std::string(1000, 'h') + thumb + std::string(500, 't'));
  add_item("13", {holder, 1000, static_cast<int64_t>(thumb.size()), 8});
  zm_test::HttpResponse response = get("/cgi-bin/W160/H120/S1/L1/Xjpeg-scale.desc/O13/x.jpg");
  ASSERT_EQ(response.status, 200);
  const std::string out = media_.file("thumb-out.jpg");
  write_file(out, response.body);
  // Orientation 8: turned by 270 degrees, then fitted into 160x120.
  EXPECT_EQ(zm_test::command_output({"/usr/bin/identify", "-format", "%wx%h", out}, 100), "90x120");
  std::vector<std::string> files = cache_files();
  // The extracted picture, and its scaled form named after it.
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
  EXPECT_EQ(files[0].substr(files[0].size() - 8), ".jpg.jpg") << files[0];
  EXPECT_EQ(files[1], "_" + files[0] + "(160x120).jpg");
  // The embedded picture's size is not catalogued: asked far beyond it, the
  // scaler keeps it at its own size (turned), and the box at 4096.
  zm_test::HttpResponse large = get("/cgi-bin/W8000/H6000/S1/L1/Xjpeg-scale.desc/O13/x.jpg");
  ASSERT_EQ(large.status, 200);
  write_file(out, large.body);
  EXPECT_EQ(zm_test::command_output({"/usr/bin/identify", "-format", "%wx%h", out}, 100), "240x320");
  EXPECT_EQ(cache_files().size(), 3u);
  EXPECT_TRUE(exists(cache_ + "/_" + files[0] + "(4096x4096).jpg"));
}

}  // namespace
