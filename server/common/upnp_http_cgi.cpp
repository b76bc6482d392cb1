/*
 * Turns "/cgi-bin" requests into converter runs and serves the results from a cache folder.
 * http_cgi_handler parses the URL, looks up the item and hands over to call_cgi_prog, which
 * derives the cache file name and asks IsTranscoded whether to read that file or to produce it. A
 * producing request runs the program itself or leaves it to transcode_asynch, whose monitor
 * reports size and status through g_file_lock, where other requests for the same file wait.
 * cache_size_keeper uses the same table to delete old files only while nobody uses them.
 * http_cgi_init has to run before any of the locks is used, and http_cgi_release after their last
 * use.
 */
#include "upnp_http_cgi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "db_owned.h"
#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_lookups.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi_int.h"
#include "upnp_http_rss.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_md5.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "upnp_varnel_profiles.h"

// One entry per cache file in use, found by its name; a null name marks a free slot. The table is
// guarded by the cgi lock, and an index into it is good only while that lock is held.
file_lock_entry g_file_lock[FILE_LOCK_MAX];

namespace {

// This lock must be re-entrant: file_lock, for example, holds it while find_or_add calls
// file_lock_add, which takes it again.
CriticalSection g_cgi_section;
// Set while the cgi lock and the scaler gate may be used. Outside that time the lock functions log
// an error and return without locking, so their callers then run without exclusion.
bool g_cgi_sections_exist = false;

// The scaler gate: at most slots scaling runs at once. A scaling run is a
// short burst of one core, so one run per core keeps every core busy when a
// client asks for a page of thumbnails at once, and the few cores of the box
// are never all taken by scalings while streams are served. free counts the
// slots not taken; both fields are guarded by mutex.
struct scaler_gate {
  std::mutex mutex;
  // Signalled once for each slot given back.
  std::condition_variable freed;
  // Stays 0 until http_cgi_init sets it from the core count.
  int32_t slots = 0;
  // Kept between 0 and slots: scaler_lock waits at 0 and scaler_unlock stops at slots.
  int32_t free = 0;
};
scaler_gate g_scaler;
constexpr int32_t k_scaler_slots_max = 8;

// One slot per online core, from 1 to 8: 4 cores give 4 and 16 give 8. A failed query returns -1
// and gives 1, since a gate without slots would block every scaling.
int32_t scaler_slot_count() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return 1;
  return cores > k_scaler_slots_max ? k_scaler_slots_max : static_cast<int32_t>(cores);
}

// Set by http_cgi_release so that the keeper ends even if the server never came up; http_cgi_init
// clears it for the next round.
std::atomic<bool> g_keeper_released{false};
// Numbers the temporary files, so that two threads of this process never get the same name.
std::atomic<long> g_tmpfile_counter{0};

// Cache names longer than this are replaced by the digest form.
constexpr size_t k_cache_name_limit = 256;
// Longest cache path in bytes, without its NUL.
constexpr size_t k_path_max = 1023;
constexpr int32_t k_argument_text_max = 1023;

// Used for each hook the program leaves null, and for all of them when it installs none.
const http_cgi_hooks k_default_hooks = {upnp_http_cgi__send_this_file, upnp_http_cgi__send_lpcm};
// Copied at install, before the servers run; read without a lock.
http_cgi_hooks g_hooks = k_default_hooks;

// The cgi lock for one C++ scope.
class cgi_guard {
 public:
  // May be nested in one thread, as the lock is re-entrant; the lock is free again when the
  // outermost guard goes.
  cgi_guard() { cgi_lock(); }
  ~cgi_guard() { cgi_unlock(); }
  cgi_guard(const cgi_guard &) = delete;
  cgi_guard &operator=(const cgi_guard &) = delete;
};

// Each test is repeated after its assert, so a null or empty name is turned down even where
// upnp_assert returns.
bool valid_name(const char *name) {
  upnp_assert(name != nullptr, "strFilename", __FILE__, __LINE__);
  if (!name) return false;
  upnp_assert(*name != '\0', "upnp_strlen(strFilename) > 0", __FILE__, __LINE__);
  return *name != '\0';
}

// The caller holds the lock. Zeroing the entry makes the slot free and also forgets its status,
// detail and size, so anyone who still needs those must keep a count on the entry.
void clear_entry(file_lock_entry &entry) {
  // Unused entries have no name; freeing null would complain on stderr.
  if (entry.name) upnp_free_impl(entry.name);
  memset(&entry, 0, sizeof entry);
}

// A named entry that nobody reads, writes or deletes may be dropped at any time by file_lock_add.
// An entry marked for deletion is not idle, since requests wait for its mark to go.
bool idle(const file_lock_entry &entry) {
  return entry.name && entry.nReading == 0 && entry.nWriting == 0 && entry.bDelete == 0;
}

// Finds or adds the entry; the caller holds the lock.
int32_t find_or_add(const char *name) {
  // A new entry has no counts and so is idle at once. The caller must raise a count before it
  // releases the lock if the entry is to survive the next file_lock_add. The result is -1 when the
  // table is full or memory runs out.
  int32_t ix = file_lock_find(name);
  return ix >= 0 ? ix : file_lock_add(name);
}

std::string cache_dir() {
  const char *dir = upnp_ini_file_getString(UPNP_INI_CACHEDIR);
  return dir ? dir : "";
}

bool escaped_byte(unsigned char c) {
  // The test for control bytes comes first, so a NUL never reaches strchr, which would match the
  // end of its own list.
  return c < 0x20 || c >= 0x80 || strchr("/\\:?\"<>|&", c) != nullptr;
}

// Makes one flat file name of a path by writing each escaped byte as two hex digits: "a/b.png"
// becomes "a2fb.png", as '/' is 0x2f.
std::string escape_path(const std::string &path) {
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up compare as large values and their upper half
  // gives a valid index into k_hex.
  for (unsigned char c : path) {
    if (escaped_byte(c)) {
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The prefix and the shortened path of a source file.
void shorten(const char *source, std::string *prefix, std::string *shortened) {
  // Replaces the folder part with a short prefix. With location 3 at "/media/music",
  // "/media/music/a/b.png" gives prefix "03" and "a/b.png". A file of the cache folder itself gets
  // "_", and any other path keeps its text with an empty prefix.
  std::string path = source;
  prefix->clear();
  int32_t location = upnp_database_location_find_matching_location(source);
  upnp_text_ptr location_path(location >= 0 ? upnp_database_location_get_location(location) : nullptr);
  std::string cache = cache_dir();
  if (location_path && *location_path.get() && path.compare(0, strlen(location_path.get()), location_path.get()) == 0) {
    // Two digits and a NUL. The mask keeps larger ids within the buffer: location 300 is 0x12c and
    // gives "2c".
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(location) & 0xff);
    *prefix = digits;
    path.erase(0, strlen(location_path.get()));
  } else if (!cache.empty() && path.compare(0, cache.size(), cache) == 0) {
    *prefix = "_";
    path.erase(0, cache.size());
  }
  // Drops the separator left over when the folder setting does not end in one, so both spellings
  // of the setting lead to the same cache name.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.erase(0, 1);
  *shortened = path;
}

// Gives 32 hex digits, whatever the length of the text; with the NUL that fills hex exactly.
std::string md5_text(const std::string &text) {
  MD5_CTX context;
  unsigned char digest[16];
  char hex[33];
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned int>(text.size()));
  MD5Final(digest, &context);
  MD5DigestToHex(digest, hex);
  return hex;
}

// Cache directory with its separator, prefix and escaped path: the stem
// every cache name of the source begins with.
std::string cache_stem(const char *source, std::string *shortened) {
  // Both naming and deleting go through here, so upnp_delete_from_cache finds by prefix what
  // upnp_http_cgi_cache_filename made. The unescaped text goes back in *shortened, because the
  // digest form is computed from it.
  std::string prefix;
  shorten(source, &prefix, shortened);
  std::string escaped;
  // Everything before the id is dropped: "x?video_id=abc" gives "video_id=abc", as '=' is not an
  // escaped byte.
  size_t video_id = shortened->find("video_id=");
  // Online items carry their id in the path; the id keeps its name, while
  // whatever else the text holds is escaped like any path.
  escaped = escape_path(video_id == std::string::npos ? *shortened : shortened->substr(video_id));
  std::string dir = cache_dir();
  std::string stem = dir;
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) stem += '/';
  return stem + prefix + escaped;
}

// The caller owns the copy; null when memory ran out.
char *copy_string(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

// ---- the template ----

struct placeholder {
  // No token is the beginning of another, so the order of comparison does not matter.
  const char *token;
  // True when an empty value still makes an argument, so that the arguments after it keep their
  // places.
  bool quoted;
};

// Must stay in the order of values[] in http_cgi_expand_template, which is read with the same
// index.
const placeholder k_placeholders[] = {
    {"$infile", true},         {"$outfile", true},        {"$targetwidth", true},  {"$targetheight", true},
    {"$targetgeometry", true}, {"$targetrotation", true}, {"$outbitrate", false},
};

// Splits the template as the shell-like splitter of the runtime does:
// blanks separate, a double quote opens a word that runs to the next one.
std::vector<std::pair<std::string, bool>> split_template(const char *templ) {
  // Runs before the placeholders are replaced, so blanks or quotes in a file name cannot split an
  // argument. The template -i "$infile" -q gives -i, $infile and -q, the second marked as quoted.
  // A quote counts only at the start of a word.
  std::vector<std::pair<std::string, bool>> words;
  const char *p = templ;
  while (p && *p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (*p == '"') {
      const char *end = strchr(p + 1, '"');
      // Without a closing quote the word takes the rest of the template, and p then stops at the
      // NUL instead of stepping past it.
      if (!end) end = p + strlen(p);
      words.emplace_back(std::string(p + 1, end), true);
      p = *end ? end + 1 : end;
    } else {
      const char *end = strchr(p, ' ');
      if (!end) end = p + strlen(p);
      words.emplace_back(std::string(p, end), false);
      p = end;
    }
  }
  return words;
}

// ---- the monitor and the asynchronous run ----

void free_job(transcode_job *job) {
  // Takes a partly built job too: call_cgi_prog passes one when one of its copies failed. The
  // vector must end in null, as http_cgi_free_arguments looks for that end.
  if (!job) return;
  upnp_free_impl(job->program);
  upnp_free_impl(job->output);
  if (job->arguments) {
    http_cgi_free_arguments(job->arguments);
    upnp_free_impl(job->arguments);
  }
  upnp_free_impl(job);
}

// Copies an argument vector onto the accounting allocator.
char **copy_arguments(char *const *arguments) {
  // The run needs its own copy, because call_cgi_prog frees its arguments on return while the
  // converter thread may still be working.
  int32_t n = 0;
  while (arguments[n]) ++n;
  // Zeroed and one longer than the count, so the copy ends in null at every moment and the failure
  // path below can free a half-filled one.
  auto **copy = static_cast<char **>(upnp_calloc_impl(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (!copy) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    copy[i] = upnp_strdup_impl(arguments[i]);
    if (!copy[i]) {
      http_cgi_free_arguments(copy);
      upnp_free_impl(copy);
      return nullptr;
    }
  }
  return copy;
}

// Waits until the status of an asynchronous run (or the end of a
// synchronous writer) allows sending. Returns the status seen: 2 or more,
// or 0 when a synchronous writer finished; the detail of a failure in
// *detail. The caller is registered as a reader, so the entry and its final
// status stay until it has looked.
int32_t wait_for_output(const char *output, int32_t *detail) {
  // Looks every 100 ms until the status or the end of the writer decides. A synchronous writer
  // sets no status, so it is recognised only by its leaving.
  for (;;) {
    int32_t status = file_lock_get_status(output, detail);
    if (status >= FILE_LOCK_GROWING) return status;
    if (!file_lock_has_writer(output)) {
      if (status == FILE_LOCK_STARTED) {
        // The run never got going (its thread could not start).
        *detail = -1;
        // Only reported to this caller; the table is left as it is.
        return FILE_LOCK_FAILED;
      }
      return FILE_LOCK_NONE;
    }
    // A stopping server does not wait for its converters.
    if (g_file_server_running.load() != 1) {
      *detail = -1;
      return FILE_LOCK_FAILED;
    }
    Sleep(100);
  }
}

// Cached files go out through the installed hook here, so a replaced sender applies to every path
// through call_cgi_prog.
int send_file(HTTP_request *request, const char *path) { return g_hooks.send_this_file(request, path, 'x'); }

// Reads the region of the item's file into the cache file, through a
// temporary name so that no request ever sees half a picture.
void extract_region(const char *path, int64_t start, int64_t length, const char *target) {
  // Copies length bytes from start. It reports nothing: when a file cannot be opened or a write
  // fails, the target is simply not made, and the caller goes on with its name.
  std::unique_ptr<upnp_file, void (*)(upnp_file *)> in(upnp_file_open_read(path),
                                                        [](upnp_file *f) { upnp_file_close(f); });
  if (!in || upnp_file_seek(in.get(), start, UPNP_SEEK_SET) < 0) return;
  upnp_text_ptr temp(cache_create_tmpfile("jpg"));
  if (!temp) return;
  FILE *out = fopen(temp.get(), "wb");
  if (!out) return;
  char buffer[16384];
  int64_t left = length;
  bool ok = true;
  while (left > 0) {
    // At most one buffer at a time: 40000 bytes are read as 16384, 16384 and 7232. The comparison
    // is made in 64 bits before the value is narrowed.
    int32_t want = left < static_cast<int64_t>(sizeof buffer) ? static_cast<int32_t>(left) : sizeof buffer;
    int32_t n = upnp_file_read(in.get(), buffer, want);
    if (n <= 0) break;
    if (fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
    left -= n;
  }
  // Buffered data may be written only here, so a full disk can show up first in this result.
  if (fclose(out) != 0) ok = false;
  if (ok) {
    upnp_file_rename(temp.get(), target);
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "http_cgi_handler - thumbnail saved to %s", target);
  } else {
    upnp_file_unlink(temp.get());
  }
}

const char *rotation_text(int32_t orientation) {
  // EXIF orientation to clockwise degrees. The mirrored forms 2, 4, 5 and 7, and 0 for an unknown
  // orientation, give an empty text; as $targetrotation is a quoted placeholder, it still reaches
  // the converter as an empty argument.
  switch (orientation) {
    case 1:
      return "0";
    case 3:
      return "180";
    case 6:
      return "90";
    case 8:
      return "270";
    default:
      UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO,
               "LOG_CGI request for unspported EXIF image orientation rotation of %ld.\n",
               static_cast<long>(orientation));
      return "";
  }
}

int64_t url_number(const char *url, const char *key) {
  // Reads the number after the first occurrence of a key of exactly two characters: "/W" in
  // "cgi-bin/W160/H120" gives 160. -1 means the key is absent, so a negative number in the URL is
  // raised to 0 to keep the two apart.
  const char *at = strstr(url, key);
  if (!at) return -1;
  long long value = strtoll(at + 2, nullptr, 10);
  return value < 0 ? 0 : value;
}

// Only the upper end is cut; callers pass values of 0 or more.
int32_t clamp32(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Cuts the text to what fits and always ends it with a NUL; size must be at least 1.
void copy_cut(char *out, size_t size, const char *begin, size_t n) {
  if (n >= size) n = size - 1;
  memcpy(out, begin, n);
  out[n] = '\0';
}

// Index of the first installed converter with exactly this name, or -1.
int32_t find_converter(const char *desc_name) {
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i)
    if (strcmp(cgi_progs[i].desc_name, desc_name) == 0) return i;
  return -1;
}

}  // namespace

// ---- lifecycle ----

void http_cgi_set_hooks(const http_cgi_hooks *hooks) noexcept {
  // Starting from the defaults drops an earlier table completely, so a null pointer restores the
  // built-in senders and a null entry keeps its own.
  g_hooks = k_default_hooks;
  if (!hooks) return;
  if (hooks->send_this_file) g_hooks.send_this_file = hooks->send_this_file;
  if (hooks->send_lpcm) g_hooks.send_lpcm = hooks->send_lpcm;
}

// A second call keeps the existing locks but clears the keeper's end flag and tidies the cache
// folder again.
void http_cgi_init() noexcept {
  if (!g_cgi_sections_exist) {
    InitializeCriticalSection(&g_cgi_section);
    {
      std::lock_guard<std::mutex> guard(g_scaler.mutex);
      g_scaler.slots = g_scaler.free = scaler_slot_count();
    }
    // Set last, so that the lock functions stay closed until both the section and the gate are
    // ready.
    g_cgi_sections_exist = true;
  }
  g_keeper_released.store(false);
  std::string dir = cache_dir();
  if (dir.empty()) return;
  for (upnp_find_handle *h = upnp_file_find_first_file(dir.c_str()); h; h = upnp_file_find_next_file(h)) {
    if (h->is_dir) continue;
    // "T." is what upnp_http_cgi_cache_filename writes before the extension of a temporary name,
    // as in "03a2fb.png(160x120)T.jpg". Any name containing it is removed.
    if (strstr(h->name, "T.") || strstr(h->name, ".done")) upnp_file_delete(h->full_path);
  }
}

void http_cgi_release() noexcept {
  // Comes before the check below, so the keeper is told to end even when the locks were never
  // made.
  g_keeper_released.store(true);
  if (!g_cgi_sections_exist) return;
  {
    // The inner block ends the guard before the section is deleted; otherwise its destructor would
    // unlock a section that is gone.
    cgi_guard guard;
    for (file_lock_entry &entry : g_file_lock) clear_entry(entry);
  }
  DeleteCriticalSection(&g_cgi_section);
  g_cgi_sections_exist = false;
}

void cgi_lock() noexcept {
  if (!g_cgi_sections_exist) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "cgi_lock - critical section not initialized");
    return;
  }
  EnterCriticalSection(&g_cgi_section);
}

void cgi_unlock() noexcept {
  if (!g_cgi_sections_exist) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "cgi_unlock - critical section not initialized");
    return;
  }
  LeaveCriticalSection(&g_cgi_section);
}

// Blocks until a slot is free. Each call needs one scaler_unlock, or the gate loses that slot
// until the next start.
void scaler_lock() noexcept {
  if (!g_cgi_sections_exist) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "scaler_lock - critical section not initialized");
    return;
  }
  std::unique_lock<std::mutex> guard(g_scaler.mutex);
  // The condition is tested under the mutex, so a slot freed before the wait begins is not missed
  // and a wake-up without a free slot goes back to waiting.
  g_scaler.freed.wait(guard, [] { return g_scaler.free > 0; });
  --g_scaler.free;
}

void scaler_unlock() noexcept {
  if (!g_cgi_sections_exist) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "scaler_lock - critical section not initialized");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(g_scaler.mutex);
    // The bound keeps an unlock without a lock from adding slots beyond the core count.
    if (g_scaler.free < g_scaler.slots) ++g_scaler.free;
  }
  // One slot came free, so one waiter is enough; it is woken after the mutex is released and can
  // take it at once.
  g_scaler.freed.notify_one();
}

int32_t scaler_slots() noexcept {
  std::lock_guard<std::mutex> guard(g_scaler.mutex);
  return g_scaler.slots;
}

// ---- the file-lock table ----

int32_t file_lock_find(const char *name) noexcept {
  // Does not lock by itself. The caller holds the cgi lock for as long as it uses the index.
  if (!name) return -1;
  for (int32_t i = 0; i < FILE_LOCK_MAX; ++i)
    if (g_file_lock[i].name && strcmp(g_file_lock[i].name, name) == 0) return i;
  return -1;
}

// Does not look for an existing entry of the same name, so callers search first under the same
// lock. The index is -1 when the name is empty, memory is short or all slots are in use.
int32_t file_lock_add(const char *name) noexcept {
  if (!valid_name(name)) return -1;
  cgi_guard guard;
  // Reclaims entries that were made for a status or size but never got a reader or writer.
  for (file_lock_entry &entry : g_file_lock)
    if (idle(entry)) clear_entry(entry);
  for (int32_t i = 0; i < FILE_LOCK_MAX; ++i) {
    if (g_file_lock[i].name) continue;
    char *copy = upnp_strdup_impl(name);
    if (!copy) return -1;
    memset(&g_file_lock[i], 0, sizeof g_file_lock[i]);
    g_file_lock[i].name = copy;
    return i;
  }
  UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "file_lock_add - no free g_file_lock[] for %s", name);
  return -1;
}

// True registers the caller as a reader, false as the one writer who has to make the file; the
// caller removes that same count later. Search and registration happen under one hold of the lock,
// so of two requests arriving together only one becomes the writer. An invalid name gives true
// with nothing registered.
bool IsTranscoded(const char *name, int32_t *pbGrow) noexcept {
  int32_t grow = 0;
  bool reader = true;
  if (valid_name(name)) {
    for (;;) {
      cgi_lock();
      int32_t ix = file_lock_find(name);
      // A file the keeper is deleting is waited for, as file_lock does.
      if (ix >= 0 && g_file_lock[ix].bDelete) {
        // Released before sleeping, as the keeper needs the lock in file_lock_delete_done to end
        // this wait.
        cgi_unlock();
        Sleep(10);
        continue;
      }
      if (ix >= 0) {
        file_lock_entry &entry = g_file_lock[ix];
        // A known name makes the caller a reader even while the file is being written; grow tells
        // it to wait for the writer first.
        ++entry.nReading;
        grow = entry.nWriting ? 1 : 0;
        if (grow)
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "IsTranscoded - file %s in progress", name);
        else
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "IsTranscoded - file %s requested for read by %d clients", name,
                   entry.nReading);
      } else {
        // With a full table this is -1. The answer then rests on the disk alone and no count is
        // kept.
        ix = file_lock_add(name);
        if (upnp_file_exists(name)) {
          if (ix >= 0) ++g_file_lock[ix].nReading;
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "IsTranscoded - file %s exists", name);
        } else {
          // Taken on the caller's behalf, so later requests see the run. call_cgi_prog removes it
          // after a synchronous run, transcode_asynch after an asynchronous one.
          if (ix >= 0) ++g_file_lock[ix].nWriting;
          grow = 1;
          reader = false;
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "IsTranscoded - file %s will be transcoded now", name);
        }
      }
      cgi_unlock();
      break;
    }
  }
  if (pbGrow) *pbGrow = grow;
  return reader;
}

// Changes one count of an entry, making the entry if needed. When the last count goes, the entry
// goes with its status and size, so whoever wants the final status must be a reader before the
// writer leaves.
void file_lock(const char *name, int32_t bLock) noexcept {
  if (!valid_name(name)) return;
  for (;;) {
    {
      cgi_guard guard;
      int32_t ix = find_or_add(name);
      // With a full table the call has no effect, and the file is used unregistered.
      if (ix < 0) return;
      file_lock_entry &entry = g_file_lock[ix];
      if (!entry.bDelete) {
        switch (bLock) {
          case FILE_LOCK_ADD_READER:
            ++entry.nReading;
            break;
          case FILE_LOCK_ADD_WRITER:
            ++entry.nWriting;
            break;
          case FILE_LOCK_REMOVE_READER:
            --entry.nReading;
            break;
          case FILE_LOCK_REMOVE_WRITER:
            --entry.nWriting;
            break;
          default:
            upnp_assert(false, "!\"wrong bLock\"", __FILE__, __LINE__);
            break;
        }
        UPNP_ASSERT(g_file_lock[ix].nReading >= 0);
        UPNP_ASSERT(g_file_lock[ix].nWriting == 0 || g_file_lock[ix].nWriting == 1);
        // The counts never leave their range, whatever a caller got wrong.
        if (entry.nReading < 0) entry.nReading = 0;
        if (entry.nWriting < 0) entry.nWriting = 0;
        if (entry.nWriting > 1) entry.nWriting = 1;
        // The reference ends here when the slot is cleared, so nothing may use entry after this
        // step.
        if (idle(entry)) clear_entry(entry);
        return;
      }
    }
    // The keeper is deleting the file: wait without the lock.
    Sleep(10);
  }
}

int32_t file_lock_get_status(const char *name, int32_t *detail) noexcept {
  // Cleared first, so a caller reads 0 when there is no entry.
  if (detail) *detail = 0;
  if (!valid_name(name)) return FILE_LOCK_NONE;
  cgi_guard guard;
  int32_t ix = file_lock_find(name);
  if (ix < 0) return FILE_LOCK_NONE;
  if (detail) *detail = g_file_lock[ix].detail;
  return g_file_lock[ix].status;
}

// Makes an entry if there is none but takes no count on it. Without a registered reader or writer
// the status may be lost at the next file_lock_add.
void file_lock_set_status(const char *name, int32_t status, int32_t detail) noexcept {
  if (!valid_name(name)) return;
  cgi_guard guard;
  int32_t ix = find_or_add(name);
  if (ix < 0) return;
  g_file_lock[ix].status = status;
  g_file_lock[ix].detail = detail;
}

// The size is the number of bytes a reader may rely on, which during a run is less than the file
// holds.
void file_lock_set_size(const char *name, uint64_t size) noexcept {
  if (!valid_name(name)) return;
  cgi_guard guard;
  int32_t ix = find_or_add(name);
  if (ix >= 0) g_file_lock[ix].size = size;
}

// 0 without a writer, even when a size is stored: a finished file needs no limit. It is also 0
// before the first size has been reported.
uint64_t file_lock_get_size(const char *name) noexcept {
  if (!valid_name(name)) return 0;
  cgi_guard guard;
  int32_t ix = file_lock_find(name);
  return ix >= 0 && g_file_lock[ix].nWriting ? g_file_lock[ix].size : 0;
}

bool file_lock_has_writer(const char *name) noexcept {
  if (!valid_name(name)) return false;
  cgi_guard guard;
  int32_t ix = file_lock_find(name);
  return ix >= 0 && g_file_lock[ix].nWriting != 0;
}

// Holds a reader back until the writer has reported offset bytes: with 700000 reported, offset
// 500000 returns at once and 900000 waits. It also returns when the writer has gone or no size is
// known, as with a synchronous run. The offset must not be negative, since it is compared as
// unsigned.
void file_lock_wait(const char *name, int64_t offset) noexcept {
  if (!valid_name(name)) return;
  for (;;) {
    {
      cgi_guard guard;
      int32_t ix = file_lock_find(name);
      if (ix < 0 || !g_file_lock[ix].nWriting) return;
      uint64_t size = g_file_lock[ix].size;
      if (size == 0 || size >= static_cast<uint64_t>(offset)) return;
    }
    Sleep(100);
  }
}

// Checking the counts and setting the mark happen under one hold of the lock, so no request can
// slip in between. After true the caller must call file_lock_delete_done, because IsTranscoded and
// file_lock wait without limit for the mark to go.
bool file_lock_for_delete(const char *name) noexcept {
  if (!valid_name(name)) return false;
  cgi_guard guard;
  int32_t ix = find_or_add(name);
  if (ix < 0) return false;
  file_lock_entry &entry = g_file_lock[ix];
  if (entry.nReading || entry.nWriting) return false;
  entry.bDelete = 1;
  return true;
}

// Frees the slot and so releases the waiting requests; IsTranscoded then finds no entry and no
// file and has the file made again.
void file_lock_delete_done(const char *name) noexcept {
  if (!valid_name(name)) return;
  cgi_guard guard;
  int32_t ix = file_lock_find(name);
  if (ix < 0) return;
  UPNP_ASSERT(g_file_lock[ix].nReading == 0);
  UPNP_ASSERT(g_file_lock[ix].nWriting == 0);
  clear_entry(g_file_lock[ix]);
}

// ---- conversion ----

int32_t http_cgi_expand_template(const char *templ, const char *infile, const char *outfile, const char *width,
                                 const char *height, int32_t bitrate, const char *rotation, char **arguments,
                                 int32_t max, bool *scaling) noexcept {
  // Returns the number of arguments, or -1 for an unusable vector or lack of memory. The vector
  // ends in null after each step, so it can be freed at any point.
  if (!arguments || max < 1) return -1;
  arguments[0] = nullptr;
  auto text = [](const char *value) { return std::string(value ? value : ""); };
  const bool both = width && *width && height && *height;
  // "160" and "120" give "160x120"; without both sides the geometry is "640x480". "0x0" is what
  // the handler passes for a request without a size, so it does not count as scaling and needs no
  // slot of the gate.
  std::string geometry = both ? text(width) + "x" + text(height) : "640x480";
  if (scaling) *scaling = both && geometry != "0x0";
  // In the order of k_placeholders. A bitrate of 0 gives an empty text, so a lone unquoted
  // $outbitrate disappears from the arguments.
  const std::string values[] = {text(infile),   text(outfile),  text(width),
                                text(height),   geometry,       text(rotation),
                                bitrate != 0 ? std::to_string(bitrate) : std::string()};
  int32_t count = 0;
  int32_t total = 0;
  for (const auto &word : split_template(templ)) {
    std::string out;
    bool quoted_value = word.second;
    const std::string &in = word.first;
    // Only the template word is scanned, not the text put in, so a file name containing "$outfile"
    // stays as it is. An unknown "$" word is copied character by character.
    for (size_t at = 0; at < in.size();) {
      bool replaced = false;
      for (size_t t = 0; t < std::size(k_placeholders); ++t) {
        size_t n = strlen(k_placeholders[t].token);
        if (in.compare(at, n, k_placeholders[t].token) != 0) continue;
        out += values[t];
        quoted_value = quoted_value || k_placeholders[t].quoted;
        at += n;
        replaced = true;
        break;
      }
      if (!replaced) out += in[at++];
    }
    // An unquoted placeholder that stands alone and is empty leaves no
    // argument, as it left no word in the command line.
    if (out.empty() && !quoted_value) continue;
    // Keeps the last slot for the closing null: with max 10, at most nine arguments are made and
    // further words are dropped.
    if (count >= max - 1) break;
    // The argument text as a whole is bounded as the command line was.
    int32_t room = k_argument_text_max - total;
    if (room <= 0) break;
    if (static_cast<int32_t>(out.size()) > room) out.resize(static_cast<size_t>(room));
    // One more for the blank that would separate the words. After a first argument of 1000 bytes
    // total is 1001 and 22 bytes are left; a second of 30 bytes is cut to 22, and the loop then
    // ends.
    total += static_cast<int32_t>(out.size()) + 1;
    arguments[count] = upnp_strdup_impl(out.c_str());
    if (!arguments[count]) {
      http_cgi_free_arguments(arguments);
      return -1;
    }
    arguments[++count] = nullptr;
  }
  return count;
}

// Frees the texts but not the vector, which may lie on the stack. The cleared slots make a second
// call do nothing.
void http_cgi_free_arguments(char **arguments) noexcept {
  if (!arguments) return;
  for (int32_t i = 0; arguments[i]; ++i) {
    upnp_free_impl(arguments[i]);
    arguments[i] = nullptr;
  }
}

// Answers 503 with a text for the monitor's own codes; an exit code of the program or -1 gets the
// general text.
int http_cgi_send_failure(HTTP_request *request, int32_t detail) noexcept {
  const char *text = "internal error - shouldn't happen";
  if (detail == FILE_LOCK_START_TIMEOUT) text = "start timeout reached";
  if (detail == FILE_LOCK_NOT_GROW_TIMEOUT) text = "not-grow timeout reached";
  if (detail == FILE_LOCK_OUTPUT_MISSING) text = "output file disappeared";
  return HTTP_send_service_unavailable(request, text);
}

// Called again and again while the converter runs. 0 lets it go on; another value is the reason
// for ending it and reaches the waiting requests as the detail of the failure.
int transcoding_monitor(void *context) {
  auto *ctx = static_cast<transcode_monitor_ctx *>(context);
  // The stop waits for this thread: its converter is ended, and the cut
  // output is thrown away as for any other failed run.
  if (g_file_server_running.load() != 1) return FILE_LOCK_STOPPED;
  upnp_file_info info;
  if (upnp_file_stat(ctx->output, &info) != 0) {
    // Counts checks in a row without an output file, so the time limit depends on how often the
    // monitor is called.
    if (++ctx->start_counter >= CGI_START_TIMEOUT_CHECKS) {
      UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "transcoding_monitor - start timeout reached for %s", ctx->output);
      return FILE_LOCK_START_TIMEOUT;
    }
    return 0;
  }
  ctx->start_counter = 0;
  uint64_t size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
  // last_size starts at 0, so an output file that exists but stays empty counts as not growing
  // from the first check.
  if (size == ctx->last_size) {
    if (++ctx->not_grow_counter >= CGI_NOT_GROW_TIMEOUT_CHECKS) {
      UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "transcoding_monitor - not-grow timeout reached for %s file", ctx->output);
      return FILE_LOCK_NOT_GROW_TIMEOUT;
    }
    return 0;
  }
  ctx->last_size = size;
  ctx->not_grow_counter = 0;
  // Readers are told less than the file holds, so they stay behind the part being written. The
  // size is stored before the status, so a request woken by FILE_LOCK_GROWING already finds a
  // limit.
  if (size > CGI_GROWING_MARGIN) {
    file_lock_set_size(ctx->output, size - CGI_GROWING_MARGIN);
    file_lock_set_status(ctx->output, FILE_LOCK_GROWING, 0);
  }
  return 0;
}

// The cancel test of a converter run on a connection thread: the stop
// waits for that thread, so its program is ended.
int converter_stop_requested(void *) { return g_file_server_running.load() != 1 ? 1 : 0; }

// Owns the job and frees it. Each outcome sets the final status before the writer count is
// removed; in the other order a waiting request could see no writer and an old status, and report
// a run that never started.
void *transcode_asynch(void *raw) {
  upnp_init_thread("transcode_asynch");
  auto *job = static_cast<transcode_job *>(raw);
  transcode_monitor_ctx ctx{job->output, 0, 0, 0};
  int r = system_call_waiting_argv(job->program, job->arguments, transcoding_monitor, &ctx);
  upnp_file_info info;
  if (r != 0) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "transcode_asynch - system_call_waiting_prio exit with %d for file %s", r,
             job->output);
    // A cut file must not be served from the cache later as complete.
    upnp_file_delete(job->output);
    file_lock_set_status(job->output, FILE_LOCK_FAILED, r);
  } else if (upnp_file_stat(job->output, &info) != 0) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "transcode_asynch - can't find output file %s", job->output);
    file_lock_set_status(job->output, FILE_LOCK_FAILED, FILE_LOCK_OUTPUT_MISSING);
  } else {
    // The full size without the margin, which lets readers waiting for the last bytes go on.
    file_lock_set_size(job->output, static_cast<uint64_t>(info.size));
    file_lock_set_status(job->output, FILE_LOCK_DONE, 0);
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "transcode_asynch - file %s transcoded successfuly", job->output);
  }
  // The output name belongs to the job, so the job is freed only after this call.
  file_lock(job->output, FILE_LOCK_REMOVE_WRITER);
  free_job(job);
  upnp_end_thread();
}

// source names the cache file and infile is what the program reads. Every way out after
// IsTranscoded must give back the count it took: a writer left behind makes later requests wait,
// and a reader left behind keeps the file from being deleted.
int call_cgi_prog(const char *program, const char *templ, const char *source, const char *infile,
                  const char *target_mime, const char *width, const char *height, int32_t bitrate,
                  int32_t asynchronous, const char *, const char *rotation, HTTP_request *request) noexcept {
  if (!request) return 1;
  upnp_text_ptr output(upnp_http_cgi_cache_filename(source, target_mime, width, height, 0));
  if (!output) return HTTP_send_error_message(request, 500, "Out of memory");
  const char *out = output.get();
  char *arguments[UPNP_MAX_CONVERTER_ARGV - 2];
  bool scaling = false;
  int32_t count = http_cgi_expand_template(templ, infile, out, width, height, bitrate, rotation, arguments,
                                           static_cast<int32_t>(std::size(arguments)), &scaling);
  if (count < 0) return HTTP_send_error_message(request, 500, "Out of memory");
  // Frees the argument texts on every return; the vector itself is a local array.
  struct argument_guard {
    char **vector;
    ~argument_guard() { http_cgi_free_arguments(vector); }
  } guard{arguments};

  request->growing_content = 0;
  int32_t grow = 0;
  if (IsTranscoded(out, &grow)) {
    request->growing_content = grow;
    if (grow) {
      int32_t detail = 0;
      int32_t status = wait_for_output(out, &detail);
      if (status == FILE_LOCK_FAILED) {
        file_lock(out, FILE_LOCK_REMOVE_READER);
        return http_cgi_send_failure(request, detail);
      }
      // A synchronous writer has finished: the file is complete.
      if (status == FILE_LOCK_NONE) request->growing_content = 0;
    }
    int result = send_file(request, out);
    file_lock(out, FILE_LOCK_REMOVE_READER);
    return result;
  }

  if (asynchronous) {
    // The job holds copies, because the run may outlast this request and its local strings.
    auto *job = static_cast<transcode_job *>(upnp_calloc_impl(1, sizeof(transcode_job)));
    if (job) {
      job->program = upnp_strdup_impl(program);
      job->output = upnp_strdup_impl(out);
      job->arguments = copy_arguments(arguments);
    }
    if (!job || !job->program || !job->output || !job->arguments) {
      free_job(job);
      // IsTranscoded registered this request as the writer, and no thread exists that would remove
      // that count.
      file_lock(out, FILE_LOCK_REMOVE_WRITER);
      return HTTP_send_error_message(request, 500, "Out of memory");
    }
    // Set before the thread starts; afterwards it could overwrite a status the run has already
    // reported.
    file_lock_set_status(out, FILE_LOCK_STARTED, 0);
    // The request reads what the run writes; as a reader it also keeps the
    // entry, and so the final status, until it has seen it.
    file_lock(out, FILE_LOCK_ADD_READER);
    if (upnp_start_thread(transcode_asynch, job, 5) == 0) {
      // The thread did not start, so its duties fall to this request: free the job, set the
      // failure and remove the writer. Once started, the job belongs to the thread and is not
      // touched here.
      free_job(job);
      file_lock_set_status(out, FILE_LOCK_FAILED, -1);
      file_lock(out, FILE_LOCK_REMOVE_WRITER);
    }
    int32_t detail = 0;
    int32_t status = wait_for_output(out, &detail);
    if (status == FILE_LOCK_FAILED) {
      file_lock(out, FILE_LOCK_REMOVE_READER);
      return http_cgi_send_failure(request, detail);
    }
    request->growing_content = 1;
    int result = send_file(request, out);
    file_lock(out, FILE_LOCK_REMOVE_READER);
    return result;
  }

  // A template that yields no arguments starts no program and gives an empty output file. Only
  // runs with a real size pass the scaler gate, so other conversions do not wait for thumbnails.
  if (count > 0) {
    if (scaling) scaler_lock();
    system_call_waiting_argv(program, arguments, converter_stop_requested, nullptr);
    if (scaling) scaler_unlock();
  } else if (FILE *empty = fopen(out, "wb")) {
    fclose(empty);
  }
  // Sent as a reader, so that the keeper leaves the file alone while it
  // goes out and later requests need not wait for this send.
  file_lock(out, FILE_LOCK_ADD_READER);
  // The writer leaves only after the reader is in. The other way round both counts would be 0 for
  // a moment and the entry would be dropped, leaving the file open to deletion.
  file_lock(out, FILE_LOCK_REMOVE_WRITER);
  int result = send_file(request, out);
  file_lock(out, FILE_LOCK_REMOVE_READER);
  return result;
}

// ---- the cache ----

char *upnp_http_cgi_cache_filename(const char *source, const char *target_mime, const char *width,
                                   const char *height, int32_t temporary) noexcept {
  // For "a/b.png" under location 3, 160 by 120 and extension "jpg", the name is
  // "03a2fb.png(160x120).jpg" in the cache folder. The caller owns the text; it is null without a
  // source or memory.
  if (!source) return nullptr;
  const char *extension = HTTP_get_extension_by_mime_type(target_mime);
  if (!extension || !*extension) extension = "bin";
  // Only empty texts count as no size. The handler passes "0" for both sides of an unsized
  // request, and such names carry "(0x0)".
  const bool sized = width && *width && height && *height;
  std::string shortened;
  std::string stem = cache_stem(source, &shortened);
  std::string dir = cache_dir();
  if (!dir.empty()) upnp_ini_file_make_folder(dir.c_str());
  std::string tail;
  if (sized) tail += std::string("(") + width + "x" + height + ")";
  if (temporary) tail += "T";
  tail += std::string(".") + extension;
  std::string name = stem + tail;
  if (name.size() > k_path_max) name.resize(k_path_max);
  // The limit applies to the whole path with the cache folder. The digest of the unescaped path
  // takes the place of the escaped text, while prefix, size and extension stay readable, so
  // different sizes of one source still get different names.
  if (name.size() >= k_cache_name_limit) {
    std::string prefix, ignored;
    shorten(source, &prefix, &ignored);
    std::string base = dir;
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) base += '/';
    name = base + prefix + md5_text(shortened) + tail;
    if (name.size() > k_path_max) name.resize(k_path_max);
  }
  return copy_string(name);
}

// Makes only a name such as "#temp0.jpg" in the cache folder; the caller creates the file and
// frees the text.
char *cache_create_tmpfile(const char *extension) noexcept {
  long n = g_tmpfile_counter.fetch_add(1);
  std::string name = cache_dir() + "/#temp" + std::to_string(n) + "." + (extension ? extension : "");
  return copy_string(name);
}

// Adds up the regular files of the whole tree and hands the oldest values down, so the result is
// the least recently accessed file of all folders. The caller must start with an empty
// oldest_name, which means none found yet. When the server stops, the sum is incomplete.
uint64_t get_dir_size(const char *dir, int32_t *oldest_time, char *oldest_name, size_t name_size) noexcept {
  if (!dir) return 0;
  uint64_t total = 0;
  for (upnp_find_handle *h = upnp_file_find_first_file(dir); h; h = upnp_file_find_next_file(h)) {
    if (g_file_server_running.load() != 1) {
      // A walk left before its end has to close its handle itself.
      upnp_file_find_close(h);
      break;
    }
    // Linked folders are not entered, so the walk cannot leave the cache or run in a circle; the
    // file test below then skips them, because they are no regular files.
    if (h->is_dir && !h->is_link) {
      total += get_dir_size(h->full_path, oldest_time, oldest_name, name_size);
    } else {
      upnp_file_info info;
      if (upnp_file_stat(h->full_path, &info) == 0 && (info.mode & S_IFMT) == S_IFREG) {
        total += static_cast<uint64_t>(info.size);
        if (oldest_time && oldest_name && name_size > 0 &&
            (oldest_name[0] == '\0' || info.access_time < *oldest_time)) {
          *oldest_time = info.access_time;
          snprintf(oldest_name, name_size, "%s", h->full_path);
        }
      }
    }
    // Pauses after each entry to leave the disk and the processor to streams: 5000 files take at
    // least 5 seconds.
    Sleep(1);
  }
  return total;
}

// Measures the cache in cycles and deletes at most one file in each, the one with the oldest
// access time. With a budget of 0 there is no buffer for the name, so the loop is skipped and the
// thread ends at once.
void *cache_size_keeper(void *) {
  upnp_init_thread("cache_size_keeper");
  int32_t budget = upnp_ini_file_getInt(UPNP_INI_CACHEMAXSIZE);
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "LOG_CGI cache_size_keeper thread started");
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "LOG_CGI cache_size_keeper Max Size = %d Mb", budget);
  constexpr size_t k_name_size = 1024;
  char *oldest = budget != 0 ? static_cast<char *>(upnp_malloc_impl(k_name_size)) : nullptr;
  if (budget != 0 && !oldest)
    UPNP_LOG(LOG_CGI, LOG_LEVEL_ERROR, "LOG_CGI cache_size_keeper - out of memory");
  // The keeper may start before the server sets its run flag: it ends when
  // it has seen the flag set and then clear, or when the module goes.
  bool seen_running = false;
  auto running = [&seen_running]() {
    if (g_keeper_released.load()) return false;
    if (g_file_server_running.load() == 1) {
      seen_running = true;
      return true;
    }
    return !seen_running;
  };
  while (oldest && running()) {
    if (g_file_server_running.load() == 1) {
      std::string dir = cache_dir();
      int32_t oldest_time = 0;
      oldest[0] = '\0';
      uint64_t size = get_dir_size(dir.c_str(), &oldest_time, oldest, k_name_size);
      if (upnp_log_to_appender(LOG_CGI, LOG_LEVEL_INFO)) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, size);
        upnp_log_message(LOG_LEVEL_INFO, LOG_CGI, "LOG_CGI cache_size_keeper thread: size of cache = %s", text);
        upnp_log_message(LOG_LEVEL_INFO, LOG_CGI, "LOG_CGI cache_size_keeper thread: oldest file is %s", oldest);
      }
      // Megabytes to bytes in 64 bits: 500 gives 524288000. The run flag is read again because a
      // stop cuts the measuring short.
      if (g_file_server_running.load() == 1 && size > static_cast<uint64_t>(budget) * 1048576u && oldest[0]) {
        if (file_lock_for_delete(oldest)) {
          upnp_file_delete(oldest);
          file_lock_delete_done(oldest);
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "LOG_CGI cache_size_keeper thread: %s file deleted", oldest);
        } else {
          UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO,
                   "LOG_CGI cache_size_keeper thread: %s file is in use (do not delete it now)", oldest);
        }
      }
    }
    // Ten seconds between cycles; the first cycle after the server has
    // come up does not wait for them.
    const bool cycled = g_file_server_running.load() == 1;
    // 1000 steps of 10 ms, so a stop is noticed quickly and does not wait out the ten seconds.
    for (int i = 0; i < 1000 && running() && (cycled || g_file_server_running.load() != 1); ++i) Sleep(10);
  }
  if (oldest) upnp_free_impl(oldest);
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "LOG_CGI cache_size_keeper thread terminated");
  upnp_end_thread();
}

// Removes what was made from the item's file in any size or type by comparing the beginning of
// each name with the stem, and the item's album art by its id. It needs both a path and an id.
void upnp_delete_from_cache(const db_object *object) noexcept {
  const char *path = db_object_get_prop(object, DB_PROP_RES);
  int32_t id = db_object_get_numprop(object, DB_PROP_ID, 0);
  if (!path || !*path || id == 0) return;
  std::string shortened;
  std::string stem = cache_stem(path, &shortened);
  std::string dir = cache_dir();
  // The walk gives paths with one "/" after the folder, whatever the
  // setting ends with.
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::string albumart = dir + "/albumart-";
  char marker[24];
  // The dot ends the number, so the marker "I12." of item 12 does not match the "I123." of item
  // 123.
  snprintf(marker, sizeof marker, "I%d.", static_cast<int>(id));
  for (upnp_find_handle *h = upnp_file_find_first_file(dir.c_str()); h; h = upnp_file_find_next_file(h)) {
    if (g_file_server_running.load() != 1) {
      upnp_file_find_close(h);
      break;
    }
    if (h->is_dir) continue;
    if (upnp_starts_with(h->full_path, stem.c_str()) ||
        (upnp_starts_with(h->full_path, albumart.c_str()) && strstr(h->full_path, marker)))
      upnp_file_delete(h->full_path);
  }
}

// ---- the "/cgi-bin" handler and conversion URLs ----

int32_t http_cgi_find_bitrate_converter(const char *mime, int32_t bitrate) noexcept {
  // Picks the first converter of the type that brings the rate down. bitrate counts in thousands:
  // 320 is compared as 320000, so a maximum of 192000 fits and one of 320000 does not. 0 stands
  // for an unknown rate and accepts any converter with a maximum.
  if (!mime) return -1;
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) {
    const cgi_prog &prog = cgi_progs[i];
    if (strcmp(prog.to, mime) != 0 || prog.max_bitrate == 0) continue;
    if (bitrate == 0 || static_cast<int64_t>(prog.max_bitrate) < static_cast<int64_t>(bitrate) * 1000) return i;
  }
  return -1;
}

// The name points into the converter table and must not be freed; null when no such scaler is
// installed.
const char *http_cgi_find_albumart_scaler() noexcept {
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) {
    const cgi_prog &prog = cgi_progs[i];
    if ((strcmp(prog.from, "image/jpeg") == 0 || strcmp(prog.from, "image/all") == 0) &&
        strcmp(prog.to, "image/jpeg") == 0)
      return prog.desc_name;
  }
  return nullptr;
}

// Writes the URL part for a conversion and returns its length, or 0 with an empty buffer when none
// is needed or possible. The item's "/O" part is not written here, and http_cgi_handler answers
// not found without it.
int32_t http_cgi_build_url(const char *reference, int32_t source_width, int32_t source_height,
                           int32_t picture_width, int32_t picture_height, int64_t start, int64_t length,
                           const char *source_mime, int32_t bitrate, const char *target_mime,
                           const char *target_profile, int32_t target_width, int32_t target_height, char *buffer,
                           size_t size) noexcept {
  if (buffer && size > 0) buffer[0] = '\0';
  if (!buffer || !reference || !source_mime || !target_mime || size == 0) return 0;
  bool resized = false;
  bool region = false;
  int out_width = 0, out_height = 0;
  if (target_width > 0 && target_height > 0) {
    // Same size and same type need no conversion. The same size with another type still goes on,
    // with resized left false.
    if (source_width == target_width && source_height == target_height) {
      if (strcmp(source_mime, target_mime) == 0) return 0;
    } else {
      resized = true;
    }
    // An unknown source side is taken to equal the target side, which leaves the scale at 1 for
    // it.
    if (source_width <= 0) source_width = target_width;
    if (source_height <= 0) source_height = target_height;
    // The embedded picture is used only when it covers the target on both sides, so it is never
    // enlarged; its place in the file then goes into the URL.
    if (picture_width != 0 && picture_height != 0 && picture_width >= target_width &&
        picture_height >= target_height) {
      get_proportional_scale(picture_width, picture_height, target_width, target_height, &out_width, &out_height);
      region = true;
    } else {
      get_proportional_scale(source_width, source_height, target_width, target_height, &out_width, &out_height);
    }
  }
  // The first entry with both types wins. A profile rules an entry out only when both the request
  // and the entry name one and they differ.
  int32_t chosen = -1;
  for (int32_t i = 0; i < g_installedCGIPROGS && chosen < 0; ++i) {
    const cgi_prog &prog = cgi_progs[i];
    if (strcmp(prog.from, source_mime) != 0 || strcmp(prog.to, target_mime) != 0) continue;
    if (target_profile && *target_profile && *prog.dlna_profile && strcmp(prog.dlna_profile, target_profile) != 0)
      continue;
    chosen = i;
  }
  int n = 0;
  if (chosen < 0) {
    // Source and target of the same audio type with no matching entry leave only one reason to
    // convert: lowering the bitrate.
    if (strcmp(source_mime, target_mime) == 0 && !resized && strncmp(source_mime, "audio/", 6) == 0) {
      int32_t i = http_cgi_find_bitrate_converter(source_mime, bitrate);
      if (i < 0) return 0;
      if (cgi_progs[i].default_bitrate != 0)
        n = snprintf(buffer, size, "cgi-bin/B%d/X%s", cgi_progs[i].default_bitrate, cgi_progs[i].desc_name);
      else
        n = snprintf(buffer, size, "cgi-bin/X%s", cgi_progs[i].desc_name);
      // Measured in the buffer, as snprintf returns the length the whole text would have had, even
      // when it was cut.
      return n < 0 ? 0 : static_cast<int32_t>(strlen(buffer));
    }
    chosen = http_cgi_find_default_dest(source_mime, target_mime);
    if (chosen < 0) return 0;
  }
  const char *name = cgi_progs[chosen].desc_name;
  if (out_width == 0 && out_height == 0)
    n = snprintf(buffer, size, "cgi-bin/X%s", name);
  else if (region)
    // 64-bit offsets: a picture may lie beyond 2 GiB in a large file, and
    // long is 32 bits on the box.
    n = snprintf(buffer, size, "cgi-bin/W%d/H%d/S%" PRId64 "/L%" PRId64 "/X%s", out_width, out_height, start,
                 length, name);
  else
    n = snprintf(buffer, size, "cgi-bin/W%d/H%d/X%s", out_width, out_height, name);
  return n < 0 ? 0 : static_cast<int32_t>(strlen(buffer));
}

http_cgi_size http_cgi_bound_size(int32_t width, int32_t height, int32_t source_width, int32_t source_height,
                                  int32_t orientation) noexcept {
  // Limits both sides to HTTP_CGI_SIDE_MAX and then to the source, so no request makes a picture
  // larger than it is. A 400x300 picture with orientation 6 counts as 300x400, so a request for
  // 1024x768 becomes at most 300x400. With an unknown source or a missing side only the general
  // limit applies.
  auto cut = [](int32_t side, int32_t bound) { return side > bound ? bound : side; };
  http_cgi_size box = {cut(width, HTTP_CGI_SIDE_MAX), cut(height, HTTP_CGI_SIDE_MAX)};
  if (source_width <= 0 || source_height <= 0 || box.width <= 0 || box.height <= 0) return box;
  // The scaler turns the picture before it fits it into the box.
  if (orientation == 6 || orientation == 8) std::swap(source_width, source_height);
  box.width = cut(box.width, source_width);
  box.height = cut(box.height, source_height);
  return box;
}

// The parts may come in any order, as each is searched for in the whole URL.
// "cgi-bin/W160/H120/O1$2/Xscale.desc.jpg" gives 160, 120, object "1$2" and converter
// "scale.desc". Only "cgi-bin/" and "/X" are required.
bool http_cgi_parse_url(const char *url, http_cgi_url *out) noexcept {
  if (!url || !out) return false;
  memset(out, 0, sizeof *out);
  const char *x = strstr(url, "/X");
  if (!strstr(url, "cgi-bin/") || !x) return false;
  const char *name = x + 2;
  size_t n = strlen(name);
  // Keeps the five characters of ".desc" as part of the name and drops what follows, such as an
  // extension added for the client.
  if (const char *desc = strstr(name, ".desc")) n = static_cast<size_t>(desc + 5 - name);
  copy_cut(out->desc_name, sizeof out->desc_name, name, n);
  out->has_desc = 1;
  int64_t value;
  out->height = clamp32((value = url_number(url, "/H")) < 0 ? 0 : value);
  out->width = clamp32((value = url_number(url, "/W")) < 0 ? 0 : value);
  out->start = (value = url_number(url, "/S")) < 0 ? 0 : value;
  out->length = (value = url_number(url, "/L")) < 0 ? 0 : value;
  value = url_number(url, "/B");
  // Tells a "/B0" from a missing part: the handler uses the converter's default rate only for the
  // latter.
  out->has_bitrate = value >= 0;
  out->bitrate = value < 0 ? 0 : clamp32(value);
  if (const char *o = strstr(url, "/O")) {
    const char *id = o + 2;
    copy_cut(out->object_id, sizeof out->object_id, id, strcspn(id, "/."));
    out->has_object = 1;
  }
  return true;
}

// Settles the request before any work starts: bad URLs, unknown converters and unusable ranges are
// answered first, then the item is looked up, and the converter runs last. Returns the result of
// whatever was sent.
int http_cgi_handler(HTTP_request *request) {
  if (!request) return 1;
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "http_cgi_handler - requested url %s", request->URL);
  http_cgi_url url;
  if (!http_cgi_parse_url(request->URL, &url)) return HTTP_send_file_not_found(request);
  int32_t index = find_converter(url.desc_name);
  if (index < 0) return HTTP_send_file_not_found(request);
  // A range the copy cannot serve is refused before a converter is started
  // for it; the sender applies the same rule to what it sends.
  HTTP_get_range_header(request);
  if (request->range_start == HTTP_RANGE_BAD || request->range_end == HTTP_RANGE_BAD)
    return HTTP_send_error_code(request, 400);
  if (request->range_start == HTTP_RANGE_UNSUPPORTED || request->range_end == HTTP_RANGE_UNSUPPORTED)
    return HTTP_send_error_code(request, 406);
  const cgi_prog &prog = cgi_progs[index];
  int32_t bitrate = url.has_bitrate ? url.bitrate : prog.default_bitrate;
  request->length = -1;
  request->total_length = -1;
  request->duration = 0;
  if (!url.has_object) return HTTP_send_file_not_found(request);

  char *raw_path = nullptr;
  int64_t start = url.start, length = url.length, duration = 0;
  int32_t wav_header = 0;
  const bool internal = strcmp(prog.exec, "internal") == 0;
  char id[HTTP_CGI_NAME_SIZE];
  snprintf(id, sizeof id, "%s", url.object_id);
  if (internal) {
    db_lookup_file(id, &raw_path, &duration, nullptr, &wav_header);
  } else if (start != 0 && length != 0) {
    // Start and length are passed by address, so the lookup can replace the numbers from the URL
    // with its own.
    db_lookup_albumart(id, &raw_path, &start, &length);
  } else {
    db_lookup_file(id, &raw_path, &duration, nullptr, nullptr);
    // Pictures up to 320x240 count as thumbnails and are not queued, and neither are HEAD
    // requests. A URL without a size is not small, so a conversion of audio or video is queued.
    bool small = url.width != 0 && url.height != 0 && url.width <= 320 && url.height <= 240;
    if (!small && raw_path && request->method != HTTP_METHOD_HEAD)
      upnp_database_scanner().add_to_queue(request->URL, raw_path, request->peer_IP, 0, request->client_id, 5);
  }
  // Owns the path from here on, so each of the returns below frees it.
  upnp_text_ptr path(raw_path);

  int32_t orientation = 0;
  db_lookup_orientation(url.object_id, &orientation);
  const char *rotation = rotation_text(orientation);

  // A scaler (prog.width set) of the item's own picture knows its size from
  // the catalogue; an embedded picture's size is not catalogued, and the
  // scaler's own rule not to enlarge is what holds it.
  int32_t source_width = 0, source_height = 0;
  if (prog.width != 0 && !(url.start != 0 && url.length != 0)) {
    char *resolution = nullptr;
    db_lookup_resolution(url.object_id, &resolution);
    upnp_text_ptr owned(resolution);
    feed_dimensions(resolution, &source_width, &source_height);
  }
  const http_cgi_size box = http_cgi_bound_size(url.width, url.height, source_width, source_height, orientation);
  char width[16], height[16];
  // A missing size becomes "0", which http_cgi_expand_template reads as a run without scaling.
  snprintf(width, sizeof width, "%d", static_cast<int>(box.width));
  snprintf(height, sizeof height, "%d", static_cast<int>(box.height));

  if (!path || !upnp_file_exists(path.get())) return HTTP_send_file_not_found(request);
  // The built-in entry stands for the LPCM form of a WAV item: its
  // samples, not an empty converter output.
  if (internal) return g_hooks.send_lpcm(request, path.get(), wav_header);

  upnp_text_ptr thumbnail;
  const char *input = path.get();
  if (start != 0 && length > 0) {
    // The embedded picture is cached under the name of its file without a size, so requests for
    // different sizes share one extracted copy.
    thumbnail.reset(upnp_http_cgi_cache_filename(path.get(), "image/jpeg", nullptr, nullptr, 0));
    if (!thumbnail) return HTTP_send_error_message(request, 500, "Out of memory");
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "http_cgi_handler - thumbnail at %" PRId64 " size %" PRId64, start, length);
    if (!upnp_file_exists(thumbnail.get())) extract_region(path.get(), start, length, thumbnail.get());
    input = thumbnail.get();
  }
  // The extracted picture also names the cache entry. As it lies in the cache folder its name gets
  // the "_" prefix: "03a2fb.mp3.jpg" scaled to 160x120 becomes "_03a2fb.mp3.jpg(160x120).jpg".
  return call_cgi_prog(prog.exec, prog.params, input, input, prog.to, width, height, bitrate, prog.asynchronous,
                       prog.priority, rotation, request);
}
