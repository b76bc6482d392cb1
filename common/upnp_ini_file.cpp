#include "upnp_ini_file_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "upnp_fileio.h"
#include "upnp_ini_file_int.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

// Owners, short, so that each row of the table stays on one line.
constexpr int32_t k_anyone = UPNP_INI_OWNER_ANYONE;
constexpr int32_t k_device = UPNP_INI_OWNER_DEVICE;
constexpr int32_t k_narrowing = UPNP_INI_OWNER_DEVICE_TO_NARROW;

// Each row with the kind of its values and who may change it (see the
// header): where the box listens or answers (ip, the ports, the remote
// name), what it calls (varnelrpcport), where it reads or writes (the
// folders and drives it writes into, the statistics log) and who may reach
// it (the credentials) belong to the device; narrowing web access does too.
const upnp_ini_property g_ini_Properties[UPNP_INI_ROW_COUNT + 1] = {
    {UPNP_INI_ACCESSUSER, "accessuser", 0, 0, UPNP_INI_KIND_TEXT, k_device},
    {UPNP_INI_ACCESSPWD, "accesspwd", 0, 0, UPNP_INI_KIND_TEXT, k_device},
    {UPNP_INI_AUTOTREE, "autotree", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_CACHEDIR, "cachedir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_CACHEMAXSIZE, "cachemaxsize", 0, 1, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_CLEARCLIENTSONRESTART, "clearclientsonrestart", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_CLIENTAUTOENABLE, "clientautoenable", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_CODEPAGE, "codepage", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_COMPILATIONSDIR, "compilationsdir", 1, 1, UPNP_INI_KIND_LIST, k_anyone},
    {UPNP_INI_CONTENTBASE, "contentbase", 0, 1, UPNP_INI_KIND_PATH, k_anyone},
    {UPNP_INI_CONTENTDIR, "contentdir", 1, 0, UPNP_INI_KIND_LIST, k_anyone},
    {UPNP_INI_DBDIR, "dbdir", 0, 1, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_DYNDNS, "dyndns", 1, 0, UPNP_INI_KIND_LIST, k_device},
    {UPNP_INI_ENABLEWEB, "enableweb", 0, 0, UPNP_INI_KIND_NUMBER, k_narrowing},
    {UPNP_INI_FOLLOWLINKS, "followlinks", 0, 1, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_FRIENDLYNAME, "friendlyname", 0, 1, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_HTTPPORT, "httpport", 0, 1, UPNP_INI_KIND_PORT, k_device},
    {UPNP_INI_HTTPREMOTEPORT, "httpremoteport", 0, 0, UPNP_INI_KIND_PORT, k_device},
    {UPNP_INI_IGNOREDIR, "ignoredir", 1, 1, UPNP_INI_KIND_LIST, k_anyone},
    {UPNP_INI_IP, "ip", 0, 1, UPNP_INI_KIND_ADDRESS, k_device},
    {UPNP_INI_ITUNESLIB, "ituneslib", 0, 1, UPNP_INI_KIND_PATH, k_anyone},
    {UPNP_INI_LANGUAGE, "language", 0, 1, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_RTPPORT, "rtpport", 0, 1, UPNP_INI_KIND_PORT, k_device},
    {UPNP_INI_NICRESTART, "nicrestart", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_PLATFORM, "platform", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_SCANTIME, "scantime", 0, 1, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_STARTUPMB, "startupmb", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_STREAMBUFFER, "streambuffer", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_UPLOADENABLED, "uploadenabled", 0, 1, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_UPLOADMUSICDIR, "uploadmusicdir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_UPLOADPICTUREDIR, "uploadpicturedir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_UPLOADVIDEODIR, "uploadvideodir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_ONLINEDIR, "onlinedir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_V, "v", 1, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_WEBNODES, "webnodes", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_WEBPICTURENUM, "webpicturenum", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_MEDIASTATISTICSENABLED, "mediastatisticsenabled", 0, 0, UPNP_INI_KIND_SWITCH, k_device},
    {UPNP_INI_MEDIASTATISTICSDIR, "mediastatisticsdir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_DEFAULTVIEW, "defaultview", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_VARNEL, "varnel", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_VARNELDIR, "varneldir", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_VARNELRPCPORT, "varnelrpcport", 0, 0, UPNP_INI_KIND_PORT, k_device},
    {UPNP_INI_VARNELMAXSIZEMB, "varnelmaxsizemb", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_RMDRIVES, "rmdrives", 0, 0, UPNP_INI_KIND_LIST, k_device},
    {UPNP_INI_RMHOMEDRIVE, "rmhomedrive", 0, 0, UPNP_INI_KIND_PATH, k_device},
    {UPNP_INI_RMAUTOSHARE, "rmautoshare", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_SSDPTTL, "ssdpttl", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_CHECKEXTERNALITEMS, "checkexternalitems", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_MAXITEMS, "maxitems", 0, 1, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_SUPPRESSMENU, "suppressmenu", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_AUTOUPDATEINSTALL, "autoupdateinstall", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_DISABLELOCALSSDP, "disablelocalssdp", 0, 0, UPNP_INI_KIND_SWITCH, k_anyone},
    {UPNP_INI_ADSERVICEUSER, "adserviceuser", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_ADSERVICEPASSWORD, "adservicepassword", 0, 0, UPNP_INI_KIND_TEXT, k_anyone},
    {UPNP_INI_UPLOADMAXSIZE, "uploadmaxsize", 0, 0, UPNP_INI_KIND_NUMBER, k_anyone},
    {UPNP_INI_NO_KEY, nullptr, 0, 0, UPNP_INI_KIND_TEXT, UPNP_INI_OWNER_ANYONE},
};

// Every numeric key with the values its readers give a meaning, in the
// order of the settings table. Ports: 0 is the first free port from the
// program's default (HTTP 9000, RTSP 9010, the transcoding service's RPC
// 9020) for httpport, rtpport and varnelrpcport, and no remote access for
// httpremoteport; a program searching upwards stops at 65535. Switches
// are 0 or 1. scantime is in minutes: -1 watches the folders, 0 scans once,
// and at most one year between scans. Sizes in megabytes and counts are
// read with 64-bit arithmetic, so 0 (no limit, or all on one page) up to
// the largest 32-bit number is safe; v is a mask of log sections.
const upnp_ini_range g_ini_Ranges[UPNP_INI_RANGE_COUNT + 1] = {
    {UPNP_INI_AUTOTREE, 0, 3},
    {UPNP_INI_CACHEMAXSIZE, 0, -1},
    {UPNP_INI_CLEARCLIENTSONRESTART, 0, 1},
    {UPNP_INI_CLIENTAUTOENABLE, 0, 1},
    {UPNP_INI_CODEPAGE, 0, 65535},
    {UPNP_INI_ENABLEWEB, 0, 2},
    {UPNP_INI_FOLLOWLINKS, 0, 1},
    {UPNP_INI_HTTPPORT, 0, 65535},
    {UPNP_INI_HTTPREMOTEPORT, 0, 65535},
    {UPNP_INI_RTPPORT, 0, 65535},
    {UPNP_INI_NICRESTART, 0, 1},
    {UPNP_INI_SCANTIME, -1, 525600},
    {UPNP_INI_STARTUPMB, 0, 1},
    {UPNP_INI_STREAMBUFFER, 1024, 524288},
    {UPNP_INI_UPLOADENABLED, 0, 1},
    {UPNP_INI_V, 0, -1},
    {UPNP_INI_WEBPICTURENUM, 0, -1},
    {UPNP_INI_MEDIASTATISTICSENABLED, 0, 1},
    {UPNP_INI_VARNELRPCPORT, 0, 65535},
    {UPNP_INI_VARNELMAXSIZEMB, 0, -1},
    {UPNP_INI_RMAUTOSHARE, 0, 1},
    {UPNP_INI_SSDPTTL, 1, 255},
    {UPNP_INI_CHECKEXTERNALITEMS, 0, 1},
    {UPNP_INI_MAXITEMS, 0, -1},
    {UPNP_INI_SUPPRESSMENU, 0, 1},
    {UPNP_INI_AUTOUPDATEINSTALL, 0, 1},
    {UPNP_INI_DISABLELOCALSSDP, 0, 1},
    {UPNP_INI_UPLOADMAXSIZE, 0, -1},
    {UPNP_INI_NO_KEY, 0, 0},
};

int g_FORCE_UTF8_INIFILE = 0;
int g_nInstance = 0;

namespace {

// The store's answers to the shared names of upnp_ini_file.h, installed
// through its table (end of file).
const char *store_get_string(int32_t key) noexcept;
int32_t store_get_int(int32_t key) noexcept;
int store_is_set(int32_t key) noexcept;
const char *store_next_csv(int32_t key, int32_t index) noexcept;
int32_t store_property_key(const char *name) noexcept;
const char *store_property_name(int32_t key) noexcept;
int store_restart_pending() noexcept;
const char *store_exe_name() noexcept;
const char *store_exe_dir() noexcept;
const char *store_data_dir() noexcept;
const char *store_ini_path() noexcept;
int store_set_by_key(int32_t key, const char *value) noexcept;
void store_write() noexcept;
void store_release() noexcept;

constexpr char k_product[] = "ZavrelMedia";
constexpr char k_version[] = "5.1.4";
constexpr char k_server_dir_name[] = "ZavrelMediaServer";
constexpr char k_root_data_dir[] = "/var/zavrelmedia";
constexpr char k_old_ini_name[] = "vuvarevavidu-mediaserver.ini";
constexpr char k_old_default_name[] = "zavrelmedia-default.ini";
constexpr char k_masked_secret[] = "********";
// The settings file is small; anything far larger is not one this program
// wrote and is not read into memory, and no change may make it one.
constexpr int64_t k_ini_file_max = UPNP_INI_FILE_MAX;
// Bytes of a refused value shown in its log line; a longer one is cut.
constexpr size_t k_logged_value_max = 128;

// Where a value comes from: settled by the store itself (a built-in default
// or a value derived from another setting), changed at run time (the RPC
// and the web pages), or read at start-up from the ini file or the command
// line.
enum ini_origin : int32_t {
  INI_DERIVED = 0,
  INI_CHANGE = 1,
  INI_START_UP = 2,
};

// A built-in default, set at start-up in this order. Texts marked in_data_dir
// name an entry of the data directory.
struct ini_default {
  int32_t key;
  const char *text;
  bool in_data_dir;
};

const ini_default k_defaults[] = {
    {UPNP_INI_ADSERVICEUSER, "tawnrig", false},
    {UPNP_INI_ADSERVICEPASSWORD, "tawnrig", false},
    {UPNP_INI_UPLOADMAXSIZE, "4096", false},
    {UPNP_INI_LANGUAGE, "en", false},
    {UPNP_INI_FOLLOWLINKS, "1", false},
    {UPNP_INI_CLIENTAUTOENABLE, "1", false},
    {UPNP_INI_ENABLEWEB, "2", false},
    {UPNP_INI_STREAMBUFFER, "16384", false},
    {UPNP_INI_NICRESTART, "0", false},
    {UPNP_INI_PLATFORM, "mipsel_gcc344_glibc239_eabi_softfloat_oem", false},
    {UPNP_INI_IGNOREDIR, "AppleDouble", false},
    {UPNP_INI_COMPILATIONSDIR, "Compilations,Sampler", false},
    {UPNP_INI_V, "0", false},
    {UPNP_INI_STARTUPMB, "1", false},
    {UPNP_INI_AUTOTREE, "3", false},
    {UPNP_INI_CLEARCLIENTSONRESTART, "0", false},
    {UPNP_INI_CODEPAGE, "932", false},
    {UPNP_INI_RMAUTOSHARE, "0", false},
    {UPNP_INI_UPLOADENABLED, "1", false},
    {UPNP_INI_UPLOADMUSICDIR, "zavrelmedia-server-uploaded-music", true},
    {UPNP_INI_UPLOADPICTUREDIR, "zavrelmedia-server-uploaded-pictures", true},
    {UPNP_INI_UPLOADVIDEODIR, "zavrelmedia-server-uploaded-videos", true},
    {UPNP_INI_ONLINEDIR, "zavrelmedia-server-online-data", true},
    {UPNP_INI_VARNELDIR, "zavrelmedia-server-transcoding-data", true},
    {UPNP_INI_WEBNODES, "MPV", false},
    {UPNP_INI_SCANTIME, "-1", false},
    {UPNP_INI_WEBPICTURENUM, "0", false},
    {UPNP_INI_MEDIASTATISTICSENABLED, "0", false},
    {UPNP_INI_MEDIASTATISTICSDIR, "media-statistics/", true},
    {UPNP_INI_VARNELRPCPORT, "9030", false},
    {UPNP_INI_VARNELMAXSIZEMB, "10000", false},
    {UPNP_INI_MAXITEMS, "0", false},
    {UPNP_INI_SSDPTTL, "4", false},
    {UPNP_INI_AUTOUPDATEINSTALL, "0", false},
};

// Options of other start-up steps that the command-line pass skips together
// with their value, and those it skips alone (compared without case):
// "stdout" is the program's choice of log destination.
const char *const k_options_with_value[] = {
    "-inifile", "-backupusermetadata", "-instance", "-serviceversion", "-mc", "-logfile", "-appdata", "-homedir",
};
const char *const k_options_alone[] = {"-D", "-dlna", "-uic", "stdout"};

// The directories the upload step creates, in this order.
const int32_t k_upload_dirs[] = {
    UPNP_INI_UPLOADMUSICDIR, UPNP_INI_UPLOADPICTUREDIR, UPNP_INI_UPLOADVIDEODIR,
    UPNP_INI_ONLINEDIR,      UPNP_INI_VARNELDIR,
};

// autotree is kept as the name of a view; these are the three tree choices.
struct ini_tree_view {
  const char *name;
  const char *autotree;
};
const ini_tree_view k_tree_views[] = {
    {"simpledefault", "1"},
    {"ipodlike", "2"},
    {"advanceddefault", "3"},
};

// One published text: a value with its item list, a completed content
// directory or a translation. It is one heap block, never changed once
// published; retired_next links it into the retired list after a change.
enum ini_record_kind : int32_t {
  INI_RECORD_TEXT = 0,      // no item list
  INI_RECORD_LIST = 1,      // value split at commas
  INI_RECORD_DIR_LIST = 2,  // contentdir: items also lose a trailing '/'
};

struct ini_record {
  ini_record *retired_next;
  char *text;
  char **items;  // count item pointers into a copy of text, or null
  int32_t count;
  int32_t kind;
};

// The state of the store. Values, completed directories and translations
// are published records (see the header); everything else is changed only
// under g_ini_Section or during the single-threaded start-up.
std::atomic<ini_record *> g_values[UPNP_INI_NO_KEY + 1];
std::atomic<ini_record *> g_completed_dirs[UPNP_INI_COMPLETED_DIRS];
std::atomic<ini_record *> g_translation{nullptr};
std::atomic<ini_record *> g_default_translation{nullptr};
ini_record *g_retired = nullptr;
char g_language[UPNP_INI_LANGUAGE_MAX + 1] = "";

char g_exe_name[UPNP_INI_PATH_MAX + 1] = "";
char g_exe_dir[UPNP_INI_PATH_MAX + 1] = "";
char g_data_dir[UPNP_INI_PATH_MAX + 1] = "";
char g_ini_path[UPNP_INI_PATH_MAX + 1] = "";

std::atomic<int> g_startup{1};
std::atomic<int> g_restart_pending{0};
std::atomic<int> g_ini_charset_utf16{1};
std::atomic<int32_t> g_program{UPNP_INI_PROGRAM_MEDIASERVER};
std::atomic<uint32_t> g_settings_generation{0};

CriticalSection g_ini_Section;
std::atomic<bool> g_ini_section_exists{false};
pthread_mutex_t g_ini_section_guard = PTHREAD_MUTEX_INITIALIZER;

upnp_ini_file_hooks g_hooks = {};

// Creates the settings lock on first use, so that a setter called before
// the start-up (tests, tools) is still serialised.
CriticalSection *ini_section() {
  if (!g_ini_section_exists.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&g_ini_section_guard);
    if (!g_ini_section_exists.load(std::memory_order_relaxed)) {
      InitializeCriticalSection(&g_ini_Section);
      g_ini_section_exists.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_ini_section_guard);
  }
  return &g_ini_Section;
}

class ini_lock {
 public:
  ini_lock() : guard_(ini_section()) {}

 private:
  upnp_lock_guard guard_;
};

bool is_media_server() { return g_program.load() == UPNP_INI_PROGRAM_MEDIASERVER; }

void copy_path(char *target, const char *text) {
  snprintf(target, UPNP_INI_PATH_MAX + 1, "%s", text ? text : "");
}

const upnp_ini_property *row_of(int32_t key) {
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    if (row.id == key) return &row;
  }
  return nullptr;
}

// Reads a signed decimal number the way atoi does, clamped to 32 bits.
int32_t ini_decimal(const char *text) {
  if (!text) return 0;
  long long number = strtoll(text, nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}

// Length of text up to its first control character: the ini file ends a
// line at any of them, so nothing after one could be read back.
size_t line_length(const char *text) {
  size_t n = 0;
  while (static_cast<unsigned char>(text[n]) >= 0x20) ++n;
  return n;
}

// ---- Records ----

// Frees a chain of records linked through retired_next.
void free_chain(ini_record *record) {
  while (record) {
    ini_record *next = record->retired_next;
    upnp_free_impl(record);
    record = next;
  }
}

// Called under the settings lock: keeps a replaced record readable.
void retire(ini_record *record) {
  if (!record) return;
  record->retired_next = g_retired;
  g_retired = record;
}

// Splits the list copy in place into items (see upnp_ini_file_split_CSV).
void split_items(ini_record *record, char *copy, bool trim_dir_items) {
  int32_t count = 1;
  for (const char *p = copy; *p; ++p)
    if (*p == ',') ++count;
  int32_t n = 0;
  record->items[n++] = copy;
  for (char *p = strchr(copy, ','); p; p = strchr(p, ',')) {
    *p++ = '\0';
    while (*p == ' ' || *p == ',') {
      if (*p == ',') --count;
      ++p;
    }
    record->items[n++] = p;
  }
  record->count = count < n ? count : n;
  if (!trim_dir_items) return;
  // A content directory given with a trailing '/' is kept without it, as
  // the content locations compare folders without one.
  for (int32_t i = 0; i < record->count; ++i) {
    size_t length = strlen(record->items[i]);
    if (length > 4 && record->items[i][length - 1] == '/') record->items[i][length - 1] = '\0';
  }
}

// Builds a record for text; null without memory.
ini_record *record_build(const char *text, int32_t kind) {
  size_t length = strlen(text);
  size_t slots = 0;
  if (kind != INI_RECORD_TEXT) {
    slots = 1;
    for (const char *p = text; *p; ++p)
      if (*p == ',') ++slots;
  }
  size_t size = sizeof(ini_record) + slots * sizeof(char *) + (kind != INI_RECORD_TEXT ? length + 1 : 0) +
                length + 1;
  auto *record = static_cast<ini_record *>(upnp_malloc_impl(size));
  if (!record) return nullptr;
  record->retired_next = nullptr;
  record->kind = kind;
  record->count = 0;
  record->items = slots ? reinterpret_cast<char **>(record + 1) : nullptr;
  char *bytes = reinterpret_cast<char *>(record + 1) + slots * sizeof(char *);
  record->text = bytes;
  memcpy(record->text, text, length + 1);
  if (slots) {
    char *copy = bytes + length + 1;
    memcpy(copy, text, length + 1);
    split_items(record, copy, kind == INI_RECORD_DIR_LIST);
  }
  return record;
}

// Called under the settings lock: takes back a retired record holding the
// same text, or builds a new one.
ini_record *record_obtain(const char *text, int32_t kind) {
  for (ini_record **link = &g_retired; *link; link = &(*link)->retired_next) {
    ini_record *record = *link;
    if (record->kind == kind && strcmp(record->text, text) == 0) {
      *link = record->retired_next;
      record->retired_next = nullptr;
      return record;
    }
  }
  return record_build(text, kind);
}

ini_record *value_record(int32_t key) {
  if (key < 0 || key > UPNP_INI_NO_KEY) return nullptr;
  return g_values[key].load(std::memory_order_acquire);
}

const char *stored_text(int32_t key) {
  ini_record *record = value_record(key);
  return record ? record->text : nullptr;
}

// Called under the settings lock.
void clear_completed_dirs() {
  for (auto &slot : g_completed_dirs) retire(slot.exchange(nullptr));
}

// ---- Setting a value ----

const upnp_ini_range *range_of(int32_t key) {
  for (const upnp_ini_range &range : g_ini_Ranges) {
    if (range.id == UPNP_INI_NO_KEY) break;
    if (range.id == key) return &range;
  }
  return nullptr;
}

// Whether text is a plain decimal number within range. Readers take the
// leading digits of a value (atoi), so "8080x" or " 8080" would be read as
// a number the sender never wrote, and a number past 32 bits as a clamped
// or wrapped one: only the exact form is taken.
bool number_in_range(const upnp_ini_range &range, const std::string &text) {
  size_t at = 0;
  bool negative = range.minimum < 0 && !text.empty() && text[0] == '-';
  if (negative) at = 1;
  if (at == text.size()) return false;
  // A leading zero is no form of a number: "00" and "09000" would be
  // stored as sent and read one way by one reader, another by the next.
  if (text[at] == '0' && (negative || at + 1 < text.size())) return false;
  int64_t number = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    number = number * 10 + (text[at] - '0');
    if (number > INT32_MAX) return false;
  }
  if (negative) number = -number;
  if (number < range.minimum) return false;
  return range.maximum == -1 || number <= range.maximum;
}

// The ports of the box's own services: no two of them may be equal, or
// the second service to start finds its port taken (or the server calls
// itself for the transcoding service).
const int32_t k_own_ports[] = {UPNP_INI_HTTPPORT, UPNP_INI_RTPPORT, UPNP_INI_VARNELRPCPORT, UPNP_INI_HTTPREMOTEPORT};

// Why the last change of this thread was refused; empty when it was taken.
thread_local char g_refusal[160] = "";

// Whether text is an IPv4 address in its one dotted decimal form.
bool is_dotted_address(const std::string &text) {
  struct in_addr address;
  char back[INET_ADDRSTRLEN];
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && inet_ntop(AF_INET, &address, back, sizeof back) &&
         text == back;
}

// Writes why text is no list of the kind's form into reason; false when it
// is one. Readers split at commas and skip blanks after one: an empty item
// would be a folder named "" (or be dropped, so that what is stored is not
// what was sent), so a list holding one is refused whole.
bool list_refused(const std::string &text, char *reason, size_t size) {
  if (text.size() > static_cast<size_t>(UPNP_INI_LIST_MAX)) {
    snprintf(reason, size, "a list takes at most %ld bytes", static_cast<long>(UPNP_INI_LIST_MAX));
    return true;
  }
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string::npos ? text.size() : comma;
    size_t first = start;
    while (first < end && text[first] == ' ') ++first;
    if (first == end) {
      snprintf(reason, size, "a list takes no empty item");
      return true;
    }
    if (end - first > static_cast<size_t>(UPNP_INI_PATH_MAX)) {
      snprintf(reason, size, "a list item takes at most %ld bytes", static_cast<long>(UPNP_INI_PATH_MAX));
      return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Writes why the non-empty text is not a value of the row's kind into
// reason; false when it is one. Under the settings lock for ports, which
// are compared with the other ports in force.
bool kind_refused(const upnp_ini_property &row, const std::string &text, char *reason, size_t size) {
  const upnp_ini_range *range = range_of(row.id);
  if (range && !number_in_range(*range, text)) {
    snprintf(reason, size, "it takes a whole number from %ld to %ld",
             static_cast<long>(range->minimum), static_cast<long>(range->maximum == -1 ? INT32_MAX : range->maximum));
    return true;
  }
  switch (row.kind) {
    case UPNP_INI_KIND_PORT: {
      const int32_t port = ini_decimal(text.c_str());
      for (int32_t other : k_own_ports) {
        const char *in_force = other == row.id ? nullptr : stored_text(other);
        if (port == 0 || !in_force || ini_decimal(in_force) != port) continue;
        snprintf(reason, size, "it is the port of %s", row_of(other)->name);
        return true;
      }
      return false;
    }
    case UPNP_INI_KIND_ADDRESS:
      if (is_dotted_address(text)) return false;
      snprintf(reason, size, "it takes an IPv4 address in dotted decimal form");
      return true;
    case UPNP_INI_KIND_LIST:
      return list_refused(text, reason, size);
    case UPNP_INI_KIND_PATH:
    case UPNP_INI_KIND_TEXT: {
      const int32_t most = row.kind == UPNP_INI_KIND_PATH ? UPNP_INI_PATH_MAX : UPNP_INI_TEXT_MAX;
      if (text.size() <= static_cast<size_t>(most)) return false;
      snprintf(reason, size, "it takes at most %ld bytes", static_cast<long>(most));
      return true;
    }
    default:
      return false;
  }
}

// The built-in default of a numeric key, or null: an empty value of such a
// key stores it, where it would otherwise read as 0 (an SSDP time-to-live
// of 0 reaches nobody).
const char *numeric_default(const upnp_ini_property &row) {
  if (row.kind != UPNP_INI_KIND_NUMBER && row.kind != UPNP_INI_KIND_SWITCH && row.kind != UPNP_INI_KIND_PORT)
    return nullptr;
  for (const ini_default &entry : k_defaults)
    if (entry.key == row.id && !entry.in_data_dir) return entry.text;
  return nullptr;
}

// Whether storing a text of length bytes for key could take the settings
// file past its bound. Called under the settings lock. Every row is counted
// with the longest comment it can have, and every byte twice, as the file
// is written as UTF-16.
bool file_bound_passed(int32_t key, size_t length) {
  int64_t size = 512;
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    const char *in_force = stored_text(row.id);
    size_t value = row.id == key ? length : (in_force ? strlen(in_force) : 0);
    size += 2 * static_cast<int64_t>(UPNP_INI_TRANSLATION_MAX + strlen(row.name) + value + 8);
  }
  return size > k_ini_file_max;
}

const char *view_for_autotree(const char *text) {
  switch (text ? ini_decimal(text) : 0) {
    case 2:
      return "ipodlike";
    case 3:
      return "advanceddefault";
    default:
      return "simpledefault";
  }
}

void remove_all(std::string &text, const char *part) {
  size_t n = strlen(part);
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, n);
}

// The text stored for contentdir: a lone entry without sign and filter
// gets "+A|", one without sign gets "+".
std::string contentdir_text(const std::string &value) {
  std::string text;
  if (value.size() >= 2 && value[1] == '|') {
    text = "+" + value;
  } else if (value.size() >= 3 && value[2] == '|') {
    text = value;
    if (text.find("/..") != std::string::npos)
      remove_all(text, "/..");
    else
      remove_all(text, "\\..");
    return text;
  } else {
    text = "+A|" + value;
  }
  if (text.size() > UPNP_INI_PATH_MAX) text.resize(UPNP_INI_PATH_MAX);
  return text;
}

std::string stored_form_of(int32_t key, const std::string &value) {
  switch (key) {
    case UPNP_INI_CONTENTBASE:
    case UPNP_INI_DBDIR:
    case UPNP_INI_ITUNESLIB:
      return upnp_ini_file__fullpath(value);
    case UPNP_INI_CONTENTDIR:
      return contentdir_text(value);
    default:
      return value;
  }
}

int32_t record_kind_of(const upnp_ini_property *row) {
  if (!row->isList) return INI_RECORD_TEXT;
  return row->id == UPNP_INI_CONTENTDIR ? INI_RECORD_DIR_LIST : INI_RECORD_LIST;
}

void mark_restart(const upnp_ini_property *row) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:restart needed because option %s has changed",
           row->name);
  g_restart_pending.store(1);
}

// Whether text is the key's built-in default (one outside the data folder).
bool is_builtin_default(int32_t key, const std::string &text) {
  for (const ini_default &entry : k_defaults)
    if (entry.key == key && !entry.in_data_dir && text == entry.text) return true;
  return false;
}

// The password is only ever kept in its scrambled stored form: a plain
// value (from the command line, say) is scrambled first. Returns false when
// the value equals the current password, so nothing changes.
bool password_to_store(std::string &value, const char *current) {
  if (value.compare(0, 2, "::") == 0) return !(current && value == current);
  if (current && upnp_ini_file__password_plain(current) == value) return false;
  value = upnp_ini_file__password_scramble(value);
  return true;
}

// Logs a refused value with the reason. A change at run time is answered
// to whoever sent it, so its line is an ordinary one. A value of the ini
// file or the command line has nobody to answer, and the log is off by
// default: that line is announced whatever the log mode, or an owner whose
// server ignores a setting could never learn why. Passwords are never shown.
void log_refusal(const upnp_ini_property *row, const char *value, const char *reason, ini_origin origin) {
  const bool secret = row->id == UPNP_INI_ACCESSPWD || row->id == UPNP_INI_ADSERVICEPASSWORD;
  char shown[k_logged_value_max];
  upnp_log_escape(secret ? k_masked_secret : value, shown, sizeof shown);
  if (origin != INI_START_UP) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "[Info] - LOG_SYSTEM: upnp_ini_file_setPropertyByKey %s to %s. Value rejected.", row->name, shown);
    return;
  }
  const char *kept = stored_text(row->id);
  std::string stays = "unset";
  if (kept) {
    char kept_shown[k_logged_value_max];
    upnp_log_escape(secret ? k_masked_secret : kept, kept_shown, sizeof kept_shown);
    stays = std::string("\"") + kept_shown + "\"";
  }
  upnp_log_announce(nullptr, "[Problem] - LOG_SYSTEM:setting %s value \"%s\" refused: %s; it stays %s", row->name,
                    shown, reason, stays.c_str());
}

// The set operation. Values the store settles itself (defaults, derived
// values) never mark a restart; see ini_origin.
int ini_set(int32_t key, const char *value, ini_origin origin) {
  g_refusal[0] = '\0';
  const upnp_ini_property *row = row_of(key);
  if (!row) return 0;
  bool present = value != nullptr;
  // A value that is not clean UTF-8 of one line is refused whole: cutting
  // it would store something its sender never wrote.
  if (present && !upnp_ini_file__value_allowed(value)) {
    snprintf(g_refusal, sizeof g_refusal, "%s: not a one-line UTF-8 text", row->name);
    if (origin == INI_START_UP)
      log_refusal(row, value, "not a one-line UTF-8 text", origin);
    else
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "[Info] - LOG_SYSTEM: upnp_ini_file_setPropertyByKey %s: not a one-line UTF-8 text. Value rejected.",
               row->name);
    return 0;
  }
  std::string text = present ? std::string(value) : std::string();

  // An empty value clears the setting, as it always did, unless the key is
  // a number with a built-in default: that default is then stored again.
  // Every other value is checked against its kind before anything, the log
  // mode included, reads it.
  const char *fallback = text.empty() ? numeric_default(*row) : nullptr;
  if (fallback) {
    text = fallback;
    present = true;
  }
  {
    ini_lock lock;
    char reason[128];
    bool refused = !text.empty() && kind_refused(*row, text, reason, sizeof reason);
    if (!refused && !text.empty() && origin != INI_DERIVED && file_bound_passed(key, text.size())) {
      snprintf(reason, sizeof reason, "the settings file would grow past %ld bytes", static_cast<long>(k_ini_file_max));
      refused = true;
    }
    if (refused) {
      log_refusal(row, text.c_str(), reason, origin);
      snprintf(g_refusal, sizeof g_refusal, "%s: %s", row->name, reason);
      return 0;
    }
  }
  if (key == UPNP_INI_V) upnp_log_set_mode(present ? ini_decimal(text.c_str()) : 0);
  if (key == UPNP_INI_AUTOTREE && is_media_server())
    ini_set(UPNP_INI_DEFAULTVIEW, view_for_autotree(present ? text.c_str() : nullptr), origin);

  ini_lock lock;
  ini_record *old = value_record(key);
  bool storing = !text.empty();
  // Both passwords are kept scrambled; a clear one (typed into an older
  // file, say) is scrambled as it is taken. The advertisement password's
  // built-in default is known to everyone and stays as it is, so a file
  // holding only defaults is written the same every time.
  if ((key == UPNP_INI_ACCESSPWD || (key == UPNP_INI_ADSERVICEPASSWORD && !is_builtin_default(key, text))) &&
      storing) {
    if (!password_to_store(text, old ? old->text : nullptr)) return 0;
    storing = !text.empty();
  }
  if (old && present && text == old->text) return 0;
  if (key == UPNP_INI_LANGUAGE && !upnp_ini_file_update_language(key, present ? text.c_str() : nullptr))
    return 0;

  ini_record *fresh = nullptr;
  if (storing) {
    std::string stored = stored_form_of(key, text);
    // A list keeps no empty item for a comma at its very end.
    if (row->isList && !stored.empty() && stored.back() == ',') stored.pop_back();
    fresh = record_obtain(stored.c_str(), record_kind_of(row));
    if (!fresh)
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
               "[Error] - LOG_SYSTEM:upnp_ini_file_setPropertyByKey %s out of memory", row->name);
  }
  if (!old && !fresh) return 0;
  // The content locations set an unset contentbase to "/" at every server
  // start; that completes each folder to itself, so it needs no restart.
  bool root_base = key == UPNP_INI_CONTENTBASE && (!old || !old->text || !*old->text) && text == "/";
  // Completed content directories depend on both settings.
  if (key == UPNP_INI_CONTENTDIR || key == UPNP_INI_CONTENTBASE) clear_completed_dirs();
  g_values[key].store(fresh, std::memory_order_release);
  upnp_settings_changed();
  retire(old);
  if (key == UPNP_INI_DBDIR && is_media_server()) upnp_ini_file__set_temp_base(fresh ? fresh->text : nullptr);
  if (storing && !fresh) return 0;
  if (row->restart && origin != INI_DERIVED && !g_startup.load() && !root_base) mark_restart(row);
  return 1;
}

// ---- Files ----

// Reads a whole file; false when it cannot be opened or read.
bool read_whole_file(const char *path, std::string &bytes, int64_t *size = nullptr) {
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return false;
  if (size) *size = file->size;
  bool ok = file->size >= 0 && file->size <= k_ini_file_max;
  if (!ok)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:ini file \"%s\" too large, ignored", path);
  if (ok) {
    bytes.resize(static_cast<size_t>(file->size));
    int32_t done = upnp_file_read_fully(file, &bytes[0], static_cast<int32_t>(bytes.size()));
    bytes.resize(static_cast<size_t>(done));
  }
  upnp_file_close(file);
  return ok;
}

bool write_all(upnp_file *file, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t wrote = upnp_file_write(file, bytes.data() + done, static_cast<int32_t>(bytes.size() - done));
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

std::string directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
}

// Replaces the settings file by bytes as a whole (upnp_file_replace), so a
// power cut or a full disk leaves the old settings file intact rather than a
// truncated one.
void replace_file(const char *path, const std::string &bytes) {
  if (!*path) return;  // before the start-up there is no settings file
  int rc = upnp_file_replace(path, bytes.data(), bytes.size());
  if (rc == -1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:\nini file \"%s\" not writable! ***\n", path);
    upnp_file_create_path(directory_of(path).c_str());
    rc = upnp_file_replace(path, bytes.data(), bytes.size());
    if (rc == -1) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
               "[Error] - LOG_SYSTEM:\nini file \"%s\" not writable after create path! ***\n", path);
      return;
    }
  }
  if (rc != 0) {
    int error = errno;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:ini file \"%s\" not written (%s)", path,
             strerror(error));
  }
}

// The settings text in the charset the file is written in.
std::string encode_for_file(const std::string &text, bool utf16, bool with_mark) {
  if (!utf16) return text;
  std::string bytes = with_mark ? std::string("\xFF\xFE", 2) : std::string();
  return bytes + upnp_ini_file__utf8_to_utf16le(text);
}

// The two texts of one row: the translated name as a comment, then
// name=value and an empty line.
std::string row_text(const upnp_ini_property &row, const char *value) {
  std::string out = "# ";
  char *comment = upnp_ini_file_translate(row.name);
  out += comment ? comment : row.name;
  upnp_free_impl(comment);
  out += "\n";
  out += row.name;
  out += "=";
  if (value) out.append(value, line_length(value));
  out += "\n\n";
  return out;
}

// Applies one line of the ini file.
void apply_ini_line(const char *line, size_t length) {
  const char *equal = static_cast<const char *>(memchr(line, '=', length));
  if (!equal || equal == line || line[0] == '#') return;
  std::string name(line, static_cast<size_t>(equal - line));
  std::string value(equal + 1, static_cast<size_t>(line + length - equal - 1));
  // A password in the file that is not in the stored form was typed in by
  // hand; it is not taken, and the access check is switched off instead.
  if (strcasecmp(name.c_str(), "accesspwd") == 0 &&
      !(value.size() >= 1 && value[0] == ':') && !(value.size() >= 2 && value[1] == ':')) {
    ini_set(UPNP_INI_ACCESSUSER, "", INI_START_UP);
    ini_set(UPNP_INI_ACCESSPWD, "", INI_START_UP);
    return;
  }
  int32_t key = store_property_key(name.c_str());
  if (key != UPNP_INI_NO_KEY) ini_set(key, value.c_str(), INI_START_UP);
}

void end_startup_phase() { g_startup.store(0); }

std::string program_dir_file(const char *name) { return std::string(g_exe_dir) + '/' + name; }

// ---- Command line ----

bool is_one_of(const char *argument, const char *const *options, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (strcasecmp(argument, options[i]) == 0) return true;
  return false;
}

void parse_command_line(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:cmdparam %s", argument);
    if (strchr(argument, '?') || strstr(argument, "help")) upnp_ini_file_print_usage(argv[0]);
    bool with_value = is_one_of(argument, k_options_with_value, std::size(k_options_with_value));
    int32_t key = UPNP_INI_NO_KEY;
    if (!with_value && argument[0] == '-') {
      const upnp_ini_property *row = nullptr;
      for (const upnp_ini_property &candidate : g_ini_Properties)
        if (candidate.name && strcmp(argument + 1, candidate.name) == 0) row = &candidate;
      if (row) key = row->id;
    }
    if (with_value || key != UPNP_INI_NO_KEY) {
      if (i + 1 >= argc) upnp_ini_file_print_usage(argv[0]);
      ++i;
      if (key != UPNP_INI_NO_KEY) ini_set(key, argv[i], INI_START_UP);
      continue;
    }
    if (is_one_of(argument, k_options_alone, std::size(k_options_alone))) continue;
    if (argument[0] == '-') continue;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_SYSTEM:unknown command line parameter \"%s\", skipped.", argument);
  }
}

void set_defaults() {
  for (const ini_default &entry : k_defaults) {
    if (!entry.in_data_dir) {
      ini_set(entry.key, entry.text, INI_DERIVED);
      continue;
    }
    std::string path = std::string(g_data_dir) + '/' + entry.text;
    ini_set(entry.key, path.c_str(), INI_DERIVED);
  }
}

// ---- Translations ----

// Returns the UTF-8 text of the resource strings-<language>.txt, or null.
ini_record *load_translation(const char *language) {
  std::string name = std::string("strings-") + language + ".txt";
  std::string bytes;
  if (!upnp_ini_file__resource_get(name.c_str(), bytes)) return nullptr;
  // The file ends with a line break; its last character is dropped.
  if (bytes.size() >= 2) bytes.resize(bytes.size() - 2);
  std::string text = upnp_ini_file__utf16_to_utf8(bytes.data(), bytes.size());
  return record_obtain(text.c_str(), INI_RECORD_TEXT);
}

// Language names become part of a file name; only plain names are taken.
bool plain_language_name(const char *language) {
  if (!*language) return false;
  for (const char *p = language; *p; ++p)
    if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
  return strcmp(language, ".") != 0 && strcmp(language, "..") != 0;
}

// Returns the text of the record "|key" + separator in the current, then
// the English translation, as a new text; null when there is none.
char *lookup(const char *key, char separator, bool *found) {
  *found = false;
  std::string marker = std::string("|") + key + separator;
  ini_record *texts[] = {g_translation.load(std::memory_order_acquire),
                         g_default_translation.load(std::memory_order_acquire)};
  for (ini_record *record : texts) {
    if (!record) continue;
    const char *at = strstr(record->text, marker.c_str());
    if (!at) continue;
    const char *start = at + marker.size();
    size_t length = line_length(start);
    if (length > static_cast<size_t>(UPNP_INI_TRANSLATION_MAX)) length = UPNP_INI_TRANSLATION_MAX;
    *found = true;
    return upnp_strndup_impl(start, length);
  }
  return nullptr;
}

// Calls through the hooks; each says what the store does without it.
void ini_hook_notify_param_change() {
  if (g_hooks.notify_param_change) g_hooks.notify_param_change();
}

void ini_hook_reset_clients() {
  if (g_hooks.reset_clients) g_hooks.reset_clients();
}

int ini_hook_view_exists(const char *name) {
  if (!g_hooks.view_exists) return name != nullptr;
  return g_hooks.view_exists(name);
}

const char *ini_hook_default_view_name() {
  return g_hooks.default_view_name ? g_hooks.default_view_name() : nullptr;
}

void ini_hook_set_default_db_dir(const char *path) {
  if (g_hooks.set_default_db_dir) g_hooks.set_default_db_dir(path);
}

void release_record(std::atomic<ini_record *> &slot) {
  ini_record *record = slot.exchange(nullptr);
  if (record) upnp_free_impl(record);
}

}  // namespace

// ---- Program set-up ----

void upnp_ini_file_set_hooks(const upnp_ini_file_hooks *hooks) noexcept {
  g_hooks = hooks ? *hooks : upnp_ini_file_hooks{};
}

void upnp_ini_file_set_view_hooks(int (*view_exists)(const char *), const char *(*default_view_name)()) noexcept {
  g_hooks.view_exists = view_exists;
  g_hooks.default_view_name = default_view_name;
}

void upnp_ini_file_set_program(upnp_ini_program program) noexcept { g_program.store(program); }

// ---- Queries ----

namespace {

const char *store_get_string(int32_t key) noexcept {
  if (key == UPNP_INI_AUTOTREE && is_media_server()) {
    const char *view = stored_text(UPNP_INI_DEFAULTVIEW);
    if (!view) return nullptr;
    for (const ini_tree_view &tree : k_tree_views)
      if (strcmp(view, tree.name) == 0) return tree.autotree;
    return "0";
  }
  if (!row_of(key)) return nullptr;
  return stored_text(key);
}

int32_t store_get_int(int32_t key) noexcept { return ini_decimal(store_get_string(key)); }

int store_is_set(int32_t key) noexcept { return store_get_int(key) != 0 ? 1 : 0; }

const char *store_next_csv(int32_t key, int32_t index) noexcept {
  ini_record *record = value_record(key);
  if (!record || !record->items || index < 0 || index >= record->count) return nullptr;
  return record->items[index];
}

}  // namespace

const char *upnp_ini_file_get_next_dir(int32_t index) noexcept {
  ini_lock lock;
  const char *item = store_next_csv(UPNP_INI_CONTENTDIR, index);
  if (!item || !*item) return nullptr;
  const char *base = stored_text(UPNP_INI_CONTENTBASE);
  if (!base || !*base) return item;
  if (index >= UPNP_INI_COMPLETED_DIRS) return nullptr;
  if (ini_record *done = g_completed_dirs[index].load(std::memory_order_acquire)) return done->text;

  size_t head = strnlen(item, 3);
  std::string text(item, head);
  text += base;
  const char *rest = item + head;
  bool base_slash = base[strlen(base) - 1] == '/';
  if (base_slash && *rest == '/') ++rest;
  if (!base_slash && *rest && *rest != '/') text += '/';
  text += rest;
  if (text.size() > UPNP_INI_PATH_MAX) text.resize(UPNP_INI_PATH_MAX);
  ini_record *record = record_obtain(text.c_str(), INI_RECORD_TEXT);
  if (!record) return nullptr;
  g_completed_dirs[index].store(record, std::memory_order_release);
  return record->text;
}

namespace {

int32_t store_property_key(const char *name) noexcept {
  if (!name) return UPNP_INI_NO_KEY;
  ini_lock lock;
  for (const upnp_ini_property &row : g_ini_Properties)
    if (row.name && strcasecmp(row.name, name) == 0) return row.id;
  return UPNP_INI_NO_KEY;
}

const char *store_property_name(int32_t key) noexcept {
  const upnp_ini_property *row = row_of(key);
  return row ? row->name : nullptr;
}

}  // namespace

const char *upnp_ini_file_get_tree_view_name() noexcept {
  const char *view = stored_text(UPNP_INI_DEFAULTVIEW);
  if (view && ini_hook_view_exists(view)) return view;
  return ini_hook_default_view_name();
}

namespace {

int store_restart_pending() noexcept { return g_restart_pending.load(); }

const char *store_exe_name() noexcept { return g_exe_name; }
const char *store_exe_dir() noexcept { return g_exe_dir; }
const char *store_data_dir() noexcept { return g_data_dir; }
const char *store_ini_path() noexcept { return g_ini_path; }

}  // namespace

// ---- Changes ----

uint32_t upnp_settings_generation() noexcept { return g_settings_generation.load(); }

void upnp_settings_changed() noexcept { g_settings_generation.fetch_add(1); }

namespace {

int store_set_by_key(int32_t key, const char *value) noexcept {
  return ini_set(key, value, INI_CHANGE);
}

}  // namespace

const upnp_ini_property *upnp_ini_file_row(int32_t key) noexcept { return row_of(key); }

const char *upnp_ini_file_last_refusal() noexcept { return g_refusal[0] ? g_refusal : nullptr; }

void upnp_ini_file_split_CSV(int32_t key) noexcept {
  const upnp_ini_property *row = row_of(key);
  if (!row || !row->isList) return;
  ini_lock lock;
  ini_record *old = value_record(key);
  if (!old || old->items) return;
  ini_record *fresh = record_obtain(old->text, record_kind_of(row));
  if (!fresh) return;
  g_values[key].store(fresh, std::memory_order_release);
  retire(old);
}

namespace {

void store_write() noexcept {
  {
    ini_lock lock;
    bool utf16 = g_ini_charset_utf16.load() != 0;
    char header[256];
    snprintf(header, sizeof header,
             "#! VuvareVavidu ini file / charset UTF-%d\n"
             "#! change settings by commandline or by editing this file\n"
             "#! version %s\n"
             "[main]\n",
             utf16 ? 16 : 8, k_version);
    std::string text = header;
    for (const upnp_ini_property &row : g_ini_Properties) {
      if (row.id == UPNP_INI_NO_KEY) break;
      text += row_text(row, stored_text(row.id));
    }
    replace_file(g_ini_path, encode_for_file(text, utf16, true));
  }
  ini_hook_notify_param_change();
}

}  // namespace

void upnp_ini_file_add_prop(int32_t key, const char *value) noexcept {
  const upnp_ini_property *row = row_of(key);
  if (!row || !g_ini_path[0]) return;
  ini_lock lock;
  std::string text = row_text(*row, value);
  upnp_file *file = upnp_file_open_append(g_ini_path);
  if (!file) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:\nini file \"%s\" not writable! ***\n",
             g_ini_path);
    return;
  }
  bool utf16 = g_ini_charset_utf16.load() != 0;
  // A file that is still empty gets its byte-order mark, or it would be
  // read back as Latin-1.
  if (!write_all(file, encode_for_file(text, utf16, utf16 && file->size == 0)))
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:ini file \"%s\" not written", g_ini_path);
  upnp_file_close(file);
}

void upnp_ini_file_reset() noexcept {
  std::string path = program_dir_file(UPNP_INI_DEFAULT_FILE_NAME);
  std::string bytes;
  if (!upnp_file_exists(path.c_str()) || !read_whole_file(path.c_str(), bytes)) return;
  ini_lock lock;
  replace_file(g_ini_path, bytes);
}

// ---- Start-up ----

void checkForOldInis(const char *ini_path) noexcept {
  if (!ini_path || !strchr(ini_path, '/')) return;
  std::string old_ini = directory_of(ini_path) + '/' + k_old_ini_name;
  if (upnp_file_exists(old_ini.c_str())) {
    upnp_file_rename(old_ini.c_str(), ini_path);
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_INI:old ini file %s renamed to %s", old_ini.c_str(), ini_path);
  }
  std::string old_default = program_dir_file(k_old_default_name);
  if (upnp_file_exists(old_default.c_str())) {
    std::string current = program_dir_file(UPNP_INI_DEFAULT_FILE_NAME);
    upnp_file_rename(old_default.c_str(), current.c_str());
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_INI:old default ini file %s renamed to %s", old_default.c_str(),
             current.c_str());
  }
}

namespace {

// Sets the file at path aside under its name with UPNP_INI_TOO_LARGE_SUFFIX
// (and a number when that name is taken, so that an older one is kept too),
// with one line whatever the log mode: the owner's settings are in it, and
// the defaults written in its place next must not pass for them.
void set_aside_too_large(const std::string &path, int64_t size) {
  std::string aside = path + UPNP_INI_TOO_LARGE_SUFFIX;
  for (int n = 1; n < 100 && upnp_file_exists(aside.c_str()); ++n)
    aside = path + UPNP_INI_TOO_LARGE_SUFFIX + "." + std::to_string(n);
  if (!upnp_file_exists(aside.c_str())) upnp_file_rename(path.c_str(), aside.c_str());
  const bool moved = !upnp_file_exists(path.c_str()) && upnp_file_exists(aside.c_str());
  upnp_log_announce(nullptr,
                    "[Problem] - LOG_SYSTEM:settings file %s has %lld bytes, more than a settings file takes (%lld): "
                    "%s; the built-in settings are used",
                    path.c_str(), static_cast<long long>(size), static_cast<long long>(k_ini_file_max),
                    moved ? ("kept as " + aside).c_str() : "it could not be set aside");
}

// One line of the file: its text in UTF-8, and whether it held a NUL,
// which no converter of C strings could pass on.
struct ini_line {
  std::string text;
  bool nul;
};

// The lines of the file's bytes, split at line feeds and carriage returns
// only: any other control character stays in its line, so that the value
// holding it is refused whole rather than cut there.
std::vector<ini_line> ini_lines_of(const std::string &bytes) {
  std::vector<ini_line> lines;
  const bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                     static_cast<unsigned char>(bytes[1]) == 0xFE;
  const size_t unit = utf16 ? 2 : 1;
  const size_t limit = bytes.size() - bytes.size() % unit;
  size_t start = utf16 ? 2 : 0;
  for (size_t at = start; at <= limit; at += unit) {
    if (at < limit) {
      const unsigned code = utf16 ? static_cast<unsigned char>(bytes[at]) |
                                        static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8
                                  : static_cast<unsigned char>(bytes[at]);
      if (code != '\n' && code != '\r') continue;
    }
    const size_t stop = at;
    if (stop > start) {
      std::string raw = bytes.substr(start, stop - start);
      // A NUL is shown as a blank in the line that refuses its value.
      bool nul = false;
      for (size_t i = 0; i + unit <= raw.size(); i += unit) {
        if (raw[i] != '\0' || (unit == 2 && raw[i + 1] != '\0')) continue;
        raw[i] = ' ';
        nul = true;
      }
      std::string text;
      if (utf16)
        text = upnp_ini_file__utf16_to_utf8(raw.data(), raw.size());
      else
        text = g_FORCE_UTF8_INIFILE ? raw : upnp_ini_file__latin1_to_utf8(raw.c_str());
      lines.push_back({text, nul});
    }
    start = at + unit;
  }
  return lines;
}

// Refuses a line whose value holds a NUL, with the line a refused value of
// the file gets; its setting keeps its value.
void refuse_nul_line(const std::string &line) {
  size_t equal = line.find('=');
  if (equal == std::string::npos || equal == 0 || line[0] == '#') return;
  std::string name = line.substr(0, equal);
  const upnp_ini_property *row = row_of(store_property_key(name.c_str()));
  if (!row) return;
  log_refusal(row, line.substr(equal + 1).c_str(), "it holds a NUL character", INI_START_UP);
}

}  // namespace

void readProperties() noexcept {
  checkForOldInis(g_ini_path);
  std::string path = g_ini_path;
  if (!upnp_file_exists(path.c_str())) {
    path = program_dir_file(UPNP_INI_DEFAULT_FILE_NAME);
    if (!upnp_file_exists(path.c_str())) {
      end_startup_phase();
      return;
    }
  }
  std::string bytes;
  int64_t size = 0;
  if (!read_whole_file(path.c_str(), bytes, &size)) {
    if (size > k_ini_file_max && path == g_ini_path) set_aside_too_large(path, size);
    end_startup_phase();
    return;
  }
  if (bytes.size() < 2) {
    end_startup_phase();
    return;
  }
  for (const ini_line &line : ini_lines_of(bytes)) {
    if (line.nul)
      refuse_nul_line(line.text);
    else
      apply_ini_line(line.text.c_str(), line.text.size());
  }
  g_ini_charset_utf16.store(g_FORCE_UTF8_INIFILE ? 0 : 1);
  end_startup_phase();
}

void upnp_ini_file_init_DATA_Dir(int argc, char **argv) noexcept {
  char home_dir[UPNP_INI_PATH_MAX + 1] = "";
  if (geteuid() != 0) {
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      snprintf(home_dir, sizeof home_dir, "%s/.%s", found->pw_dir, k_server_dir_name);
  }
  copy_path(g_data_dir, home_dir[0] ? home_dir : k_root_data_dir);
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcasecmp(argv[i], "-appdata") == 0) {
      copy_path(g_data_dir, argv[i + 1]);
      break;
    }
  }
  upnp_file_mkdir(g_data_dir);
  if (!upnp_file_exists(g_data_dir)) {
    printf("could not create DataDir \"%s\"\n", g_data_dir);
    copy_path(g_data_dir, g_exe_dir);
    printf("using g_strEXEDir \"%s\" instead\n", g_data_dir);
  }
  ini_hook_set_default_db_dir(g_data_dir);
}

namespace {

// The folder above path ("/" for "/x", "." for a bare name).
std::string parent_folder(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the existing folder lies in the data folder, links resolved.
bool inside_data_folder(const std::string &existing) {
  char data[PATH_MAX], real[PATH_MAX];
  if (!g_data_dir[0] || !realpath(g_data_dir, data) || !realpath(existing.c_str(), real)) return false;
  size_t n = strlen(data);
  return strncmp(real, data, n) == 0 && (real[n] == '\0' || real[n] == '/' || (n == 1 && data[0] == '/'));
}

}  // namespace

int upnp_ini_file_make_folder(const char *path) noexcept {
  if (!path || !*path) return -1;
  if (upnp_file_exists(path)) return 0;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The nearest folder that exists decides: a chain grows only from a
  // folder inside the data folder, and ".." cannot lead out of it because
  // the existing folder is compared with its links and dots resolved.
  std::string existing = parent_folder(folder);
  for (int depth = 0; depth < 256 && !upnp_file_exists(existing.c_str()); ++depth) existing = parent_folder(existing);
  const bool chain = folder.find("/..") == std::string::npos && inside_data_folder(existing);
  if (chain) return upnp_file_create_path(folder.c_str());
  if (existing == parent_folder(folder)) {
    upnp_file_mkdir(folder.c_str());
    return upnp_file_exists(folder.c_str()) ? 0 : -1;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
           "LOG_SYSTEM:folder %s not made: outside the data folder only a folder whose parent exists is made", path);
  return -1;
}

int upnp_ini_file_create_db_dir() noexcept {
  if (!stored_text(UPNP_INI_DBDIR)) {
    std::string path = std::string(g_data_dir) + '/';
    if (g_nInstance > 0) path += "(" + std::to_string(g_nInstance) + ")";
    path += "db";
    ini_set(UPNP_INI_DBDIR, path.c_str(), INI_DERIVED);
  }
  const char *dbdir = stored_text(UPNP_INI_DBDIR);
  if (!stored_text(UPNP_INI_CACHEDIR) && dbdir) {
    std::string path = std::string(dbdir) + "/cache";
    ini_set(UPNP_INI_CACHEDIR, path.c_str(), INI_DERIVED);
  }
  const char *cachedir = stored_text(UPNP_INI_CACHEDIR);
  if (dbdir) upnp_ini_file_make_folder(dbdir);
  if (cachedir) upnp_ini_file_make_folder(cachedir);
  int result = 0;
  if (!dbdir || !upnp_file_exists(dbdir)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:DBDIR invalid %s", dbdir ? dbdir : "");
    fprintf(stderr, "LOG_SYSTEM:DBDIR invalid %s\n", dbdir ? dbdir : "");
    result = -1;
  }
  if (!cachedir || !upnp_file_exists(cachedir)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:CACHEDIR invalid %s", cachedir ? cachedir : "");
    fprintf(stderr, "LOG_SYSTEM:CACHEDIR invalid %s\n", cachedir ? cachedir : "");
    result = -1;
  }
  return result;
}

void upnp_ini_file_create_upload_dir() noexcept {
  for (int32_t key : k_upload_dirs) {
    const char *dir = stored_text(key);
    if (dir) upnp_file_mkdir(dir);
  }
}

void dumpPropertiesToLog() noexcept {
  if (!upnp_log_to_appender(LOG_SYSTEM, LOG_LEVEL_INFO)) return;
  char banner[128];
  snprintf(banner, sizeof banner, "%s Version %s %s started\n", k_product, k_version, __DATE__);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: %s", banner);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: %s", "");
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:INI PATH    %s", g_ini_path);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:EXE NAME    %s", g_exe_name);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:EXE DIR     %s", g_exe_dir);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:DATA NAME   %s", g_data_dir);
  {
    ini_lock lock;
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:LANGUAGE    %s", g_language);
  }
  if (is_media_server()) {
    uint8_t mac[6];
    upnp_ini_file__get_mac(mac);
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:MAC address %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                     mac[3], mac[4], mac[5]);
  }
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: === LOG INI PROPERTIES START=== ");
  for (const upnp_ini_property &row : g_ini_Properties) {
    if (row.id == UPNP_INI_NO_KEY) break;
    const char *value = stored_text(row.id);
    // The password never reaches the log, not even in its stored form.
    if (value && (row.id == UPNP_INI_ACCESSPWD || row.id == UPNP_INI_ADSERVICEPASSWORD)) value = k_masked_secret;
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: INI value:\n%s=%s\n", row.name, value ? value : "");
  }
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: === LOG INI PROPERTIES END === ");
}

void upnp_ini_file_print_usage(const char *program) noexcept {
  printf("\nusage: %s\n\n", program ? program : "");
  printf("       all params from the .ini file can be used as an option, preceeded by a -\n");
  printf("       e.g. %s -ip 192.168.1.10\n", program ? program : "");
  fflush(stdout);
  exit(0);
}

void upnp_ini_file_read_cmdline(int argc, char **argv) noexcept {
  {
    ini_lock lock;
    g_language[0] = '\0';
    clear_completed_dirs();
  }
  g_exe_name[0] = g_exe_dir[0] = g_data_dir[0] = g_ini_path[0] = '\0';
  if (argc >= 1 && argv[0]) {
    copy_path(g_exe_name, argv[0]);
    const char *slash = strrchr(argv[0], '/');
    if (slash)
      snprintf(g_exe_dir, sizeof g_exe_dir, "%.*s", static_cast<int>(slash - argv[0]), argv[0]);
    else
      snprintf(g_exe_dir, sizeof g_exe_dir, "/%s", k_product);
  }
  upnp_ini_file__set_resource_dir(g_exe_dir);
  copy_path(g_data_dir, g_exe_dir);
  upnp_ini_file_init_DATA_Dir(argc, argv);

  std::string ini = std::string(g_data_dir) + '/';
  if (g_nInstance > 0) ini += "(" + std::to_string(g_nInstance) + ")";
  copy_path(g_ini_path, (ini + UPNP_INI_FILE_NAME).c_str());
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-inifile") != 0) continue;
    if (i + 1 >= argc) upnp_ini_file_print_usage(argv[0]);
    copy_path(g_ini_path, argv[i + 1]);
    break;
  }

  set_defaults();
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: Server start, dumping internal default settings");
  dumpPropertiesToLog();

  readProperties();
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: Updated settings from ini file");
  dumpPropertiesToLog();

  if (is_media_server() && store_is_set(UPNP_INI_CLEARCLIENTSONRESTART)) {
    ini_hook_reset_clients();
    ini_set(UPNP_INI_CLIENTAUTOENABLE, "1", INI_CHANGE);
  }

  parse_command_line(argc, argv);

  if (is_media_server()) {
    upnp_ini_file_create_db_dir();
    upnp_ini_file_create_upload_dir();
    store_write();
  }
  g_restart_pending.store(0);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: Updated settings from command line");
  dumpPropertiesToLog();
}

void upnp_ini_file_apply_cmdline(int argc, char **argv) noexcept { parse_command_line(argc, argv); }

namespace {

void store_release() noexcept {
  {
    ini_lock lock;
    for (auto &slot : g_values) release_record(slot);
    for (auto &slot : g_completed_dirs) release_record(slot);
    release_record(g_translation);
    release_record(g_default_translation);
    free_chain(g_retired);
    g_retired = nullptr;
    g_language[0] = '\0';
  }
  g_startup.store(1);
  g_restart_pending.store(0);
  g_ini_charset_utf16.store(1);
  upnp_ini_file__set_resource_dir(nullptr);
  upnp_ini_file__set_temp_base(nullptr);
  pthread_mutex_lock(&g_ini_section_guard);
  if (g_ini_section_exists.exchange(false)) DeleteCriticalSection(&g_ini_Section);
  pthread_mutex_unlock(&g_ini_section_guard);
}

}  // namespace

// ---- Translations ----

int upnp_ini_file_update_language(int32_t key, const char *language) noexcept {
  if (key != UPNP_INI_LANGUAGE || !language) return 0;
  ini_lock lock;
  if (strcmp(language, g_language) == 0) return 0;
  if (!plain_language_name(language)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "[Problem] - LOG_SYSTEM:language name \"%s\" refused", language);
    return 0;
  }
  if (strcmp(language, "en") != 0) {
    ini_record *text = load_translation(language);
    if (!text) return 0;
    retire(g_translation.exchange(text, std::memory_order_acq_rel));
  } else {
    retire(g_translation.exchange(nullptr, std::memory_order_acq_rel));
    if (!g_default_translation.load()) {
      ini_record *text = load_translation(language);
      if (!text) return 0;
      g_default_translation.store(text, std::memory_order_release);
    }
  }
  snprintf(g_language, sizeof g_language, "%s", language);
  return 1;
}

char *upnp_ini_file_translate(const char *key) noexcept {
  if (!key) return nullptr;
  bool found;
  char *text = lookup(key, '|', &found);
  if (found) return text;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:NO TRANSLATION FOR %s", key);
  return upnp_strdup_impl(key);
}

char *upnp_ini_file_translate_help(const char *key) noexcept {
  if (!key) return nullptr;
  bool found;
  char *text = lookup(key, '?', &found);
  if (found) return text;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:NO HELP FOR %s", key);
  return upnp_strdup_impl(key);
}

const char *upnp_ini_file_get_complete_translation() noexcept {
  ini_record *record = g_translation.load(std::memory_order_acquire);
  return record ? record->text : nullptr;
}

const char *upnp_ini_file_get_complete_default_translation() noexcept {
  ini_record *record = g_default_translation.load(std::memory_order_acquire);
  return record ? record->text : nullptr;
}

namespace {

constexpr upnp_ini_file_store k_store = {
    store_get_string, store_get_int, store_is_set, store_next_csv, store_property_key,
    store_property_name, store_restart_pending, store_exe_name, store_exe_dir, store_data_dir,
    store_set_by_key, store_write, store_release, store_ini_path};

}  // namespace

const upnp_ini_file_store *upnp_ini_file_server_store() noexcept { return &k_store; }
