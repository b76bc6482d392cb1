/*
 * Keeps a linked list of locations, the folders whose media the server offers, in step with the
 * contentdir settings and a small text file, and runs the scans that bring their items into the
 * catalogue and the views. The set-up creates the list lock, the read step fills the list from the
 * file and the settings, and a repeated pass then compares, watches and scans one location after
 * another. Code outside the lock works with location ids and looks the node up again for each
 * access, so a node may vanish between two calls. Changes to stored fields raise a flag that
 * decides whether the file is written.
 */
#include "upnp_database_locations.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_database_items.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_database_watch.h"
#include "upnp_date.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_server.h"

// Head of a singly linked list that owns its nodes and their folder strings. It is read and
// changed under the list lock; a node pointer must not be kept after the lock is released, because
// writing the file frees invalid nodes.
db_location *g_db_locations = nullptr;
CriticalSection g_database_locations_section;
// The three counts are a copy of the child counts of the "all" containers, as of the last
// db_update_item_counts; they do not follow the views by themselves.
int32_t g_db_songs = 0;
int32_t g_db_pictures = 0;
int32_t g_db_videos = 0;

namespace {

// Longest folder kept from the locations file.
constexpr size_t k_folder_max = 1023;
// How long the shutdown waits for the watch threads to see their stop.
constexpr int k_watch_stop_steps = 300;  // of 10 ms

// Tells list_lock whether the critical section may be entered. It is raised after the section is
// initialised and lowered before the section is deleted.
std::atomic<bool> g_section_exists{false};
// Guarded by the list lock.
bool g_changed = false;
// The id for the next shared location. It stays above the ids loaded from the file and moves on
// only when a location was really created, so a failed creation uses up no id.
int32_t g_next_id = UPNP_FIRST_SHARED_LOCATION;
std::atomic<time_t> g_server_start{0};

// The list lock, or nothing while it does not exist (before the set-up and
// in programs that never set it up).
class list_lock {
 public:
  // The flag is read once and remembered, so that the destructor leaves the section exactly when
  // the constructor entered it, even if the flag changes in between.
  list_lock() : held_(g_section_exists.load()) {
    if (held_) EnterCriticalSection(&g_database_locations_section);
  }
  ~list_lock() {
    if (held_) LeaveCriticalSection(&g_database_locations_section);
  }
  list_lock(const list_lock &) = delete;
  list_lock &operator=(const list_lock &) = delete;

 private:
  bool held_;
};

// Null for an unknown id. The caller holds the list lock for as long as it uses the node.
db_location *find_node(int32_t id) {
  for (db_location *node = g_db_locations; node; node = node->next)
    if (node->id == id) return node;
  return nullptr;
}

void free_node(db_location *node) {
  if (node->folder) upnp_free_impl(node->folder);
  upnp_free_impl(node);
}

// The head is moved on before the node is freed, so the list never starts at freed memory. The
// caller holds the list lock.
void free_all() {
  while (db_location *node = g_db_locations) {
    g_db_locations = node->next;
    free_node(node);
  }
}

// True when folder holds path: the path is the folder or lies below it,
// whole names compared. An empty folder holds nothing.
bool folder_holds(const char *folder, const char *path) {
  if (!folder || !*folder || !path) return false;
  size_t n = strlen(folder);
  if (strncmp(folder, path, n) != 0) return false;
  // The character after the common prefix decides: "/data/music" holds "/data/music/a.mp3" but not
  // "/data/musical/a.mp3". A folder that ends in a slash, such as "/", has its boundary inside the
  // prefix already.
  return folder[n - 1] == '/' || path[n] == '\0' || path[n] == '/';
}

// The folder of a contentdir entry ("+M|/folder"), or null for an entry
// too short to have one.
const char *entry_folder(const char *entry) { return strlen(entry) >= 3 ? entry + 3 : nullptr; }

// The first contentdir entry of a folder, or null.
const char *find_entry(const char *folder) {
  // Entries are numbered from 0 without gaps, and the first null ends the search. Folders are
  // compared byte for byte, so "/music" and "/music/" count as different folders.
  if (!folder) return nullptr;
  for (int32_t i = 0;; ++i) {
    const char *entry = upnp_ini_file_get_next_dir(i);
    if (!entry) return nullptr;
    const char *entry_dir = entry_folder(entry);
    if (entry_dir && strcmp(entry_dir, folder) == 0) return entry;
  }
}

// The caller holds the list lock and keeps it until it has added the folder, otherwise the answer
// may be outdated by then.
bool has_folder(const char *folder) {
  for (db_location *node = g_db_locations; node; node = node->next)
    if (node->folder && strcmp(node->folder, folder) == 0) return true;
  return false;
}

// Applies an entry's filter letter to a node; true when a stored field
// changed.
bool apply_filter(db_location *node, char letter) {
  // The letter 'D' is not stored as such: it becomes filter 'A' with dFlag 1, and
  // upnp_database_location_get_cFilter turns the pair back into 'D'. Any other letter is stored as
  // it is with dFlag 0.
  char filter = letter == 'D' ? 'A' : letter;
  int32_t d_flag = letter == 'D' ? 1 : 0;
  if (node->cFilter == filter && node->dFlag == d_flag) return false;
  node->cFilter = filter;
  node->dFlag = d_flag;
  return true;
}

// Sets a stored int field of a location, marking the file for writing.
void set_stored(int32_t id, int32_t db_location::*field, int32_t value) {
  list_lock lock;
  db_location *node = find_node(id);
  // An equal value leaves g_changed alone, so a pass that sets the same values again does not
  // cause the file to be rewritten.
  if (!node || node->*field == value) return;
  node->*field = value;
  g_changed = true;
}

// Sets a field without marking the file for writing; used for run-time state such as watchActive,
// which the file does not hold.
void set_plain(int32_t id, int32_t db_location::*field, int32_t value) {
  list_lock lock;
  if (db_location *node = find_node(id)) node->*field = value;
}

// Reads one field under the lock, and gives the value of missing when the id is unknown. The field
// is returned by value, so this form does not suit folder, whose memory belongs to the node.
template <typename T>
T get_field(int32_t id, T db_location::*field, T missing) {
  list_lock lock;
  db_location *node = find_node(id);
  return node ? node->*field : missing;
}

// Empty while the data directory is not known: nothing is then written
// (never into the root folder).
std::string locations_path() {
  const char *data = upnp_ini_file_get_DATA_Dir();
  return data && *data ? std::string(data) + '/' + UPNP_LOCATIONS_FILE_NAME : std::string();
}

// Reads one decimal number (with sign) at *p and moves past it.
long read_number(const std::string &text, size_t *p) {
  // With "60#17" and *p at 0 the result is 60 and *p ends on the '#'. Without digits the result is
  // 0, so an empty field is read as 0 and does not end the parsing.
  size_t end = *p;
  if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  long value = strtol(text.substr(*p, end - *p).c_str(), nullptr, 10);
  *p = end;
  return value;
}

// Parses the records of the locations file into the list; parsing ends at
// the first record it cannot read, keeping the ones before. The caller
// holds the lock.
void parse_locations(const std::string &text) {
  // New nodes go behind those already in the list, so the tail is looked up first.
  db_location **tail = &g_db_locations;
  while (*tail) tail = &(*tail)->next;
  size_t p = 0;
  while (p < text.size() && text[p] != '\0') {
    size_t line_end = text.find('\n', p);
    // A record takes two lines, the fields and then the folder. A first line without its line feed
    // is a truncated record and ends the parsing.
    if (line_end == std::string::npos) return;
    std::string line = text.substr(p, line_end - p);
    if (line.size() < 7 || line.find('\0') != std::string::npos) return;
    // The first six characters are one-character fields and the id starts at index 6.
    // "11010A7#60#1000" is type 1, enabled, not reserved, evented, no dFlag, filter 'A', id 7,
    // rescan interval 60 and last scan at 1000; the minimum length of 7 leaves room for one digit
    // of the id.
    size_t q = 6;
    long id = read_number(line, &q);
    size_t hash = line.find('#', 6);
    if (hash == std::string::npos) return;
    q = hash + 1;
    long rescan = read_number(line, &q);
    hash = line.find('#', q);
    if (hash == std::string::npos) return;
    q = hash + 1;
    long last_scan = read_number(line, &q);
    size_t folder_start = line_end + 1;
    size_t folder_end = text.find('\n', folder_start);
    // The folder line of the last record may lack its line feed; it then runs to the end of the
    // text.
    if (folder_end == std::string::npos) folder_end = text.size();
    if (folder_start > text.size()) return;
    std::string folder = text.substr(folder_start, folder_end - folder_start);
    // Cuts the folder at the first zero byte or after k_folder_max bytes, whichever comes first.
    // Without a zero byte find gives npos, and the minimum is then the limit.
    folder = folder.substr(0, std::min(folder.find('\0'), k_folder_max));
    p = folder_end + 1;
    // A file with the same id twice (written by hand) keeps the first.
    if (find_node(static_cast<int32_t>(id))) continue;

    const char *entry = find_entry(folder.c_str());
    // Ids 1 to 4 are the upload locations, which are known without a contentdir entry. Any other
    // location needs an entry with exactly its folder.
    bool recognised = (id >= 1 && id <= 4) || entry;
    auto *node = static_cast<db_location *>(upnp_calloc_impl(1, sizeof(db_location)));
    char *copy = node ? upnp_strdup_impl(folder.c_str()) : nullptr;
    // Out of memory ends the parsing as an unreadable record does: the locations linked so far
    // stay in the list.
    if (!copy) {
      if (node) upnp_free_impl(node);
      return;
    }
    node->id = static_cast<int32_t>(id);
    node->type = line[0] - '0';
    node->enabled = line[1] == '1' ? 1 : 0;
    node->reserved = line[2] == '1' ? 1 : 0;
    node->evented = line[3] == '1' ? 1 : 0;
    node->dFlag = line[4] == '1' ? 1 : 0;
    node->cFilter = line[5];
    node->rescanTime = static_cast<int32_t>(rescan);
    node->timeOfLastScan = static_cast<int32_t>(last_scan);
    node->folder = copy;
    if (entry && entry[0] == '+') node->enabled = 1;
    // A location whose entry is gone from the settings is loaded disabled rather than left out, so
    // that the next pass still finds its id and can take its items and playlists away.
    if (!recognised) node->enabled = 0;
    node->valid = 1;
    // This flag is not part of the file, so every loaded location starts with an initial scan that
    // brings its items into the views.
    node->initialScanRequired = 1;
    // Loaded in file order, so that the list (and every first-match
    // lookup) is the same after each start.
    *tail = node;
    tail = &node->next;
    // Loading a location with id 12 while the counter is lower moves it to 13, so a new location
    // cannot take over an id that stored rows may still refer to.
    if (id + 1 > g_next_id) g_next_id = static_cast<int32_t>(id + 1);
  }
}

// The file's text for the valid locations; drops the invalid ones from the
// list. The caller holds the lock.
std::string locations_text() {
  std::string text;
  // The walk holds the address of the link rather than the node, so that an invalid node, the
  // first one included, is unlinked by overwriting that link. The link is not advanced then, as it
  // already leads to the next node.
  for (db_location **link = &g_db_locations; *link;) {
    db_location *node = *link;
    if (!node->valid) {
      *link = node->next;
      free_node(node);
      continue;
    }
    char head[96];
    // Must match parse_locations character for character: five one-character fields after a
    // one-digit type would shift the id away from index 6. A 'D' location is written with dFlag
    // '1' and filter 'A'.
    snprintf(head, sizeof head, "%d%c%c%c%c%c%ld#%ld#%ld\n", static_cast<int>(node->type),
             node->enabled ? '1' : '0', node->reserved ? '1' : '0', node->evented ? '1' : '0',
             node->dFlag ? '1' : '0', node->cFilter, static_cast<long>(node->id), static_cast<long>(node->rescanTime),
             static_cast<long>(node->timeOfLastScan));
    text += head;
    text += node->folder ? node->folder : "";
    text += '\n';
    link = &node->next;
  }
  return text;
}

// Creates locations for the contentdir entries that have none yet.
void add_new_entries(bool only_while_running) {
  for (int32_t i = 0;; ++i) {
    // The running flag is asked before each entry, so a stop ends the loop between two entries.
    if (only_while_running && g_file_server_running.load() != 1) return;
    const char *entry = upnp_ini_file_get_next_dir(i);
    if (!entry) return;
    const char *folder = entry_folder(entry);
    if (!folder || !*folder) continue;
    // The lock is taken for each entry anew and covers both the test and the creation, so no other
    // thread can add the same folder in between.
    list_lock lock;
    if (has_folder(folder)) continue;
    if (upnp_database_location_create(entry, g_next_id)) ++g_next_id;
  }
}

// Does more than take things out of the views: the first call also deletes the item rows of the
// location, so that a later scan has to read its files again.
void remove_from_views(int32_t id) {
  upnp_database_all_files_from_location(id);
  upnp_database_playlist_remove_all_by_location_from_views(id);
}

// Steps of the pass for one location that is not an upload location: the
// comparison with its contentdir entry. False when the pass goes on with
// the next location.
bool compare_with_settings(int32_t id) {
  const upnp_database_scanner_hooks &scanner = upnp_database_scanner();
  char *folder = upnp_database_location_get_location(id);
  const char *entry = find_entry(folder);
  if (folder) upnp_free_impl(folder);
  // The folder is no longer in the settings. The node is only marked invalid here and stays
  // linked, so the pass can still step from this id to the next one; it is freed when the file is
  // written.
  if (!entry) {
    scanner.start_updating();
    scanner.set_location_update(id, '-');
    upnp_database_location_set_watch_active(id, 0);
    upnp_database_location_set_is_valid(id, 0);
    remove_from_views(id);
    return false;
  }
  bool filter_changed = entry[1] != upnp_database_location_get_cFilter(id);
  if (filter_changed) upnp_database_location_set_cFilter(id, entry[1]);
  bool enabled = entry[0] == '+';
  // The stored flag has to be read before the next line overwrites it: only the change from
  // enabled to disabled clears the location, while one that was disabled already is not cleared
  // again in each pass.
  bool just_disabled = upnp_database_location_get_enabled(id) && !enabled;
  upnp_database_location_set_enabled(id, enabled ? 1 : 0);
  if (just_disabled) {
    scanner.set_location_update(id, '-');
    upnp_database_location_set_watch_active(id, 0);
    remove_from_views(id);
    // When the location is enabled again, it is treated like one after a start, and its scan is
    // due at once.
    upnp_database_location_set_initial_scan_required(id, 1);
    return false;
  }
  // Items admitted under the old filter may not fit the new one, so all of them go and the
  // location starts over. The last scan time 0 makes the scan treat no file as already seen by an
  // earlier scan.
  if (filter_changed) {
    scanner.set_location_update(id, '~');
    remove_from_views(id);
    upnp_database_location_set_initial_scan_required(id, 1);
    upnp_database_location_set_timeOfLastScan(id, 0);
  }
  return enabled;
}

// The scan of one location when it is due; false when the server stops.
bool scan_when_due(int32_t id) {
  const upnp_database_scanner_hooks &scanner = upnp_database_scanner();
  int32_t isr = upnp_database_location_get_initial_scan_required(id);
  int32_t tls = upnp_database_location_get_timeOfLastScan(id);
  int32_t ri = upnp_database_location_get_rescanTime(id);
  int32_t watching = upnp_database_location_get_watch_active(id);
  // Taken before the scan and stored as the last scan time after it, so a file that changes while
  // the scan runs still counts as changed since the last scan.
  int32_t now = static_cast<int32_t>(time(nullptr));
  // The interval is in minutes: with 60, a location scanned 3600 seconds ago is not due yet, and
  // at 3601 seconds it is. A watched location needs no interval scan, as its changes are reported.
  // The 64-bit arithmetic keeps a large interval from overflowing.
  bool due = isr || (!watching && ri > 0 && static_cast<int64_t>(now) - tls > static_cast<int64_t>(ri) * 60);
  if (!due && !scanner.rescan_was_requested()) return true;

  char *folder = upnp_database_location_get_location(id);
  const char *shown = folder ? folder : "";
  scanner.set_location_update(id, '+');
  if (id == UPNP_LOCATION_ONLINE) {
    // The online location has no folder to walk; its items come from the database.
    scanner.read_location_data_from_db(id);
  } else if (ri == 0 && isr) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: adding items from location %d:%s to views", static_cast<int>(id),
             shown);
    upnp_database_item_add_all_to_views(id);
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: adding items from location %d:%s to views, done",
             static_cast<int>(id), shown);
  } else {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: scanning location %d:%s", static_cast<int>(id), shown);
    // The first walk after a start would put every unchanged stored item
    // back one file at a time; they are listed ahead of it instead, and the
    // walk confirms them. A maxitems limit counts the listed items, so with
    // one set the walk alone decides.
    if (folder && isr && upnp_ini_file_getInt(UPNP_INI_MAXITEMS) <= 0) upnp_database_item_preplace_location(id);
    if (folder) scanner.scan_directory(folder, upnp_database_location_get_cFilter(id), 0, tls, id);
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: done scanning %s", shown);
  }
  if (folder) upnp_free_impl(folder);
  // A stop leaves the walk unfinished. Returning before the time is stored and before the check
  // for deleted files keeps a partial scan from being recorded as a whole one.
  if (g_file_server_running.load() != 1) return false;

  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: setting time of last scan for location %d", static_cast<int>(id));
  upnp_database_location_set_timeOfLastScan(id, now);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: flushing db after location %d scan", static_cast<int>(id));
  // The scan leaves item writes waiting in the queue. They have to reach the rows before the
  // playlists and the check for deleted files read them.
  dbx_queue_flush();
  if (isr) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: adding all playlists from location %d scan", static_cast<int>(id));
    upnp_database_playlist_add_all_to_views(id);
  } else {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: updating all playlists from location %d scan",
             static_cast<int>(id));
    // Uses tls, the time of the scan before this one, as it was read at the top; the stored field
    // already holds the new time.
    upnp_database_playlists_update_items(id, tls);
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: removing file no longer found in location %d scan",
           static_cast<int>(id));
  // Must run before the next call: it asks which items the walk confirmed, and
  // upnp_database_item_drop_unconfirmed forgets that set.
  upnp_database_remove_deleted_files_from_location(id);
  upnp_database_item_drop_unconfirmed();
  // Cleared last, so that a scan cut short by a stop still counts as required.
  upnp_database_location_set_initial_scan_required(id, 0);
  return true;
}

// Writes the wake-up file into a folder and deletes it again; its events
// end the watch thread's blocking read.
void write_wakeup_file(const char *folder) {
  // A folder that can not be written to is passed over silently; the watch thread then notices its
  // stop only with the next event of its own.
  if (!folder || !*folder) return;
  std::string path = std::string(folder) + '/' + UPNP_WATCH_WAKEUP_FILE_NAME;
  upnp_file *file = upnp_file_open_write(path.c_str());
  if (!file) return;
  upnp_file_write(file, "KVS", 3);
  upnp_file_close(file);
  upnp_file_unlink(path.c_str());
}

}  // namespace

void upnp_database_init_local_sources() noexcept {
  // The section is created once, while a repeated call only empties the list. The flag goes up
  // before list_lock is built below, which would otherwise take no lock.
  if (!g_section_exists.load()) {
    InitializeCriticalSection(&g_database_locations_section);
    g_section_exists.store(true);
  }
  list_lock lock;
  free_all();
  g_changed = false;
  g_next_id = UPNP_FIRST_SHARED_LOCATION;
}

void upnp_database_read_local_sources() noexcept {
  const char *base = upnp_ini_file_getString(UPNP_INI_CONTENTBASE);
  if (!base || !*base) upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTBASE, "/");
  std::string path = locations_path();
  // Remembered before anything is written, because it decides at the end whether a first file has
  // to be created.
  bool existed = !path.empty() && upnp_file_exists(path.c_str()) != 0;
  {
    list_lock lock;
    upnp_file_info info{};
    if (existed && upnp_file_stat(path.c_str(), &info) == 0 && info.size > 0) {
      upnp_file *file = upnp_file_open_read(path.c_str());
      std::string text;
      // A file of 16 MiB (1 << 24 bytes) or more is not read, and the text stays empty. The second
      // resize cuts the text to the bytes really read, and a negative result to nothing.
      if (file && file->size < (1 << 24)) {
        text.resize(static_cast<size_t>(file->size));
        text.resize(static_cast<size_t>(std::max<int32_t>(
            0, upnp_file_read_fully(file, &text[0], static_cast<int32_t>(text.size())))));
      }
      upnp_file_close(file);
      parse_locations(text);
    }
    // Upload and online locations are created only when the file gave no location at all; from
    // then on they come from the file with their fixed ids. The prefix "+A|" makes them enabled
    // with filter 'A'.
    if (!g_db_locations) {
      static const struct {
        int32_t key;
        int32_t id;
      } k_upload[] = {
          {UPNP_INI_UPLOADMUSICDIR, UPNP_LOCATION_UPLOAD_MUSIC},
          {UPNP_INI_UPLOADPICTUREDIR, UPNP_LOCATION_UPLOAD_PICTURES},
          {UPNP_INI_UPLOADVIDEODIR, UPNP_LOCATION_UPLOAD_VIDEOS},
          {UPNP_INI_ONLINEDIR, UPNP_LOCATION_ONLINE},
      };
      for (const auto &upload : k_upload) {
        const char *folder = upnp_ini_file_getString(upload.key);
        if (!folder || !*folder) continue;
        std::string entry = std::string("+A|") + folder;
        if (!upnp_database_location_create(entry.c_str(), upload.id)) break;
      }
    }
    for (int32_t i = 0;; ++i) {
      const char *entry = upnp_ini_file_get_next_dir(i);
      if (!entry) break;
      const char *folder = entry_folder(entry);
      if (!folder || !*folder) continue;
      db_location *node = g_db_locations;
      while (node && !(node->folder && strcmp(node->folder, folder) == 0)) node = node->next;
      // A contentdir folder without a location gets a new one. For a known folder the settings
      // decide over the file: the enabled flag is taken from the entry.
      if (!node) {
        if (upnp_database_location_create(entry, g_next_id)) ++g_next_id;
        continue;
      }
      node->enabled = entry[0] == '+' ? 1 : 0;
      node->type = 1;
      // A D location keeps reporting 'D' while its entry carries 'D'; the
      // pass treats any other letter as a changed filter.
      if (!node->dFlag) apply_filter(node, entry[1]);
    }
    // Marks the merged list for writing even when a file existed; that file is then rewritten by
    // the next write call, for example at the end of a pass.
    g_changed = true;
  }
  if (!existed) upnp_database_write_local_sources();
}

void upnp_database_write_local_sources() noexcept {
  list_lock lock;
  // Building the text also frees the invalid locations, so this step is more than output; without
  // a change neither happens.
  if (!g_changed) return;
  std::string text = locations_text();
  std::string path = locations_path();
  // On failure g_changed stays set, so the next call tries again. An unknown data directory is
  // handled the same way.
  if (path.empty() || upnp_file_replace(path.c_str(), text.data(), text.size()) != 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB: upnp_database_write_local_sources can not write %s", path.c_str());
    return;
  }
  g_changed = false;
}

// Empties the list alone: the lock, the change flag and the id counter stay as they are.
void upnp_database_clear_locations() noexcept {
  list_lock lock;
  free_all();
}

void upnp_database_stop_watch_threads() noexcept {
  // Lowering the flag also writes the wake-up file, which gets a blocked watch thread to look at
  // the flag. The wait after it ends as soon as no thread is left, and after 300 steps of 10 ms,
  // about 3 seconds, at the latest.
  for (int32_t id = upnp_database_get_next_location(0); id != -1; id = upnp_database_get_next_location(id))
    if (upnp_database_location_get_watch_active(id)) upnp_database_location_set_watch_active(id, 0);
  for (int i = 0; i < k_watch_stop_steps && upnp_database_watch_thread_count() > 0; ++i) Sleep(10);
  if (upnp_database_watch_thread_count() > 0)
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_database_stop_watch_threads - watch thread stop timeout");
}

void upnp_database_free_local_sources() noexcept {
  // The watch threads read the list through its accessors: they are told
  // to stop, and given a bounded time to do so, before it goes.
  upnp_database_stop_watch_threads();
  {
    list_lock lock;
    free_all();
  }
  // Runs after the block above has left the section, since a section must not be deleted while it
  // is held. The exchange makes a second call skip the deletion.
  if (g_section_exists.exchange(false)) DeleteCriticalSection(&g_database_locations_section);
}

// With last scan time 0, locations that have an interval and are not watched become due at the
// next pass.
void upnp_database_reset_locations() noexcept {
  list_lock lock;
  for (db_location *node = g_db_locations; node; node = node->next) node->timeOfLastScan = 0;
  g_changed = true;
}

// Takes no lock itself: the caller holds the list lock and has made sure that the folder is not in
// the list. The node belongs to the list, and null means a short entry or no memory.
db_location *upnp_database_location_create(const char *entry, int32_t id) noexcept {
  if (!entry || strlen(entry) < 3) return nullptr;
  auto *node = static_cast<db_location *>(upnp_calloc_impl(1, sizeof(db_location)));
  char *folder = node ? upnp_strdup_impl(entry + 3) : nullptr;
  if (!folder) {
    if (node) upnp_free_impl(node);
    return nullptr;
  }
  node->id = id;
  // The common scan interval from the settings is copied into the location. An interval of 0 also
  // turns the watching off.
  node->rescanTime = upnp_ini_file_getInt(UPNP_INI_SCANTIME);
  node->evented = node->rescanTime != 0 ? 1 : 0;
  node->enabled = entry[0] == '+' ? 1 : 0;
  apply_filter(node, entry[1]);
  node->folder = folder;
  node->valid = 1;
  node->type = 1;
  node->initialScanRequired = 1;
  // New locations go to the front, unlike loaded ones, so a walk by id that is under way does not
  // meet them.
  node->next = g_db_locations;
  g_db_locations = node;
  g_changed = true;
  return node;
}

void upnp_database_utility_init() noexcept { srand(static_cast<unsigned>(time(nullptr))); }
void upnp_database_utility_release() noexcept {}

// Steps through the list by id: 0 asks for the first one and -1 is the end. The lock is free
// between two steps; when the location given was removed meanwhile, the walk ends there.
int32_t upnp_database_get_next_location(int32_t id) noexcept {
  list_lock lock;
  if (id == 0) return g_db_locations ? g_db_locations->id : -1;
  db_location *node = find_node(id);
  return node && node->next ? node->next->id : -1;
}

// The longest folder wins: with "/media" and "/media/rock" the path "/media/rock/a.mp3" belongs to
// the second. Compare upnp_database_get_location_by_path, which takes the first match in list
// order.
int32_t upnp_database_location_find_matching_location(const char *path) noexcept {
  list_lock lock;
  int32_t best = -1;
  size_t best_length = 0;
  for (db_location *node = g_db_locations; node; node = node->next) {
    if (!folder_holds(node->folder, path)) continue;
    size_t length = strlen(node->folder);
    if (length > best_length) {
      best = node->id;
      best_length = length;
    }
  }
  return best;
}

bool upnp_database_location_holds_resolved(const char *path) noexcept {
  if (!path || !*path) return false;
  // Resolving follows symbolic links, so the real place of the file is compared, not the way it is
  // written. It fails for a path that does not exist, and the answer is then false.
  char *resolved = realpath(path, nullptr);
  if (!resolved) return false;
  std::string target = resolved;
  free(resolved);
  std::vector<std::string> folders;
  {
    // The folders are resolved outside the list lock: that touches the
    // disk, which may be slow.
    list_lock lock;
    for (db_location *node = g_db_locations; node; node = node->next)
      if (node->enabled && node->folder && *node->folder) folders.push_back(node->folder);
  }
  for (const std::string &folder : folders) {
    // The shared folder may itself be reached through a link, so both sides are resolved before
    // they are compared. A folder that is missing at the moment is skipped.
    char *root = realpath(folder.c_str(), nullptr);
    if (!root) continue;
    bool inside = folder_holds(root, target.c_str());
    free(root);
    if (inside) return true;
  }
  return false;
}

int32_t upnp_database_get_location_by_path(const char *path) noexcept {
  list_lock lock;
  for (db_location *node = g_db_locations; node; node = node->next)
    if (folder_holds(node->folder, path)) return node->id;
  return -1;
}

int32_t upnp_database_get_upload_location(const char *path) noexcept {
  // Only the upload folders: whatever is written or deleted in the name of
  // an upload must never be a file of a shared folder, even one that holds
  // an upload folder.
  list_lock lock;
  for (db_location *node = g_db_locations; node; node = node->next)
    if (upnp_database_is_upload_location(node->id) && folder_holds(node->folder, path)) return node->id;
  return -1;
}

// Unlike the searches by path, this one reports no match as 0, which is also the start value of
// upnp_database_get_next_location.
int32_t upnp_database_location_find_by_folder(const char *folder) noexcept {
  if (!folder) return 0;
  list_lock lock;
  for (db_location *node = g_db_locations; node; node = node->next)
    if (node->folder && strcmp(node->folder, folder) == 0) return node->id;
  return 0;
}

int32_t upnp_database_location_get_enabled(int32_t id) noexcept { return get_field(id, &db_location::enabled, 0); }
int32_t upnp_database_location_get_rescanTime(int32_t id) noexcept {
  return get_field(id, &db_location::rescanTime, -1);
}
int32_t upnp_database_location_get_evented(int32_t id) noexcept { return get_field(id, &db_location::evented, 0); }

// Returns a copy which the caller frees with upnp_free_impl; the node's own string may go as soon
// as the lock is released.
char *upnp_database_location_get_location(int32_t id) noexcept {
  list_lock lock;
  db_location *node = find_node(id);
  return node && node->folder ? upnp_strdup_impl(node->folder) : nullptr;
}

char upnp_database_location_get_cFilter(int32_t id) noexcept {
  list_lock lock;
  db_location *node = find_node(id);
  if (!node) return 'A';
  return node->dFlag ? 'D' : node->cFilter;
}

int32_t upnp_database_location_get_dFlag(int32_t id) noexcept { return get_field(id, &db_location::dFlag, 0); }
int32_t upnp_database_location_get_watch_active(int32_t id) noexcept {
  return get_field(id, &db_location::watchActive, 0);
}
int32_t upnp_database_location_get_timeOfLastScan(int32_t id) noexcept {
  return get_field(id, &db_location::timeOfLastScan, 0);
}
int32_t upnp_database_location_get_initial_scan_required(int32_t id) noexcept {
  return get_field(id, &db_location::initialScanRequired, 0);
}
int32_t upnp_database_location_get_type(int32_t id) noexcept { return get_field(id, &db_location::type, -1); }
int32_t upnp_database_location_get_is_valid(int32_t id) noexcept { return get_field(id, &db_location::valid, 0); }
int32_t upnp_database_location_get_fsmon_fd(int32_t id) noexcept { return get_field(id, &db_location::fsmon_fd, -1); }

int32_t upnp_database_location_get_latest_scantime() noexcept {
  list_lock lock;
  int32_t latest = 0;
  for (db_location *node = g_db_locations; node; node = node->next)
    if (node->timeOfLastScan > latest) latest = node->timeOfLastScan;
  return latest;
}

void upnp_database_location_set_timeOfLastScan(int32_t id, int32_t time) noexcept {
  set_stored(id, &db_location::timeOfLastScan, time);
}
void upnp_database_location_set_enabled(int32_t id, int32_t enabled) noexcept {
  set_stored(id, &db_location::enabled, enabled);
}
void upnp_database_location_set_is_valid(int32_t id, int32_t valid) noexcept {
  set_stored(id, &db_location::valid, valid);
}
void upnp_database_location_set_rescanTime(int32_t id, int32_t minutes) noexcept {
  set_stored(id, &db_location::rescanTime, minutes);
}

void upnp_database_location_set_cFilter(int32_t id, char filter) noexcept {
  list_lock lock;
  db_location *node = find_node(id);
  if (node && apply_filter(node, filter)) g_changed = true;
}

void upnp_database_location_set_evented(int32_t id, int32_t evented) noexcept {
  set_stored(id, &db_location::evented, evented);
  // Without watching, changes are found by rescans only, so the interval is set to 60 minutes; an
  // interval of 0 would leave the location without either.
  if (!evented) set_plain(id, &db_location::rescanTime, 60);
}

void upnp_database_location_set_initial_scan_required(int32_t id, int32_t required) noexcept {
  set_plain(id, &db_location::initialScanRequired, required);
}

void upnp_database_location_set_fsmon_fd(int32_t id, int32_t fd) noexcept { set_plain(id, &db_location::fsmon_fd, fd); }

void upnp_database_location_set_watch_active(int32_t id, int32_t active) noexcept {
  char *folder = nullptr;
  {
    list_lock lock;
    db_location *node = find_node(id);
    if (!node) return;
    node->watchActive = active;
    // The folder is copied under the lock and the wake-up file written after it is released, so
    // that slow disk access does not hold up the other users of the list. Raising the flag writes
    // no file.
    if (!active && node->folder) folder = upnp_strdup_impl(node->folder);
  }
  if (!folder) return;
  write_wakeup_file(folder);
  upnp_free_impl(folder);
}

bool upnp_database_is_upload_location(int32_t id) noexcept { return id >= 1 && id <= 4; }
bool upnp_database_is_user_playlist_location(int32_t id) noexcept { return id >= 1 && id <= 3; }

int32_t upnp_database_get_location_for_user_generated_playlists(const char *name) noexcept {
  static const struct {
    const char *name;
    int32_t id;
  } k_playlist_folders[] = {
      {"music/playlists", UPNP_LOCATION_UPLOAD_MUSIC},
      {"picture/playlists", UPNP_LOCATION_UPLOAD_PICTURES},
      {"video/playlists", UPNP_LOCATION_UPLOAD_VIDEOS},
  };
  for (const auto &folder : k_playlist_folders)
    if (name && strcmp(name, folder.name) == 0) return folder.id;
  // An unknown or null name is logged and falls back to the music upload location, so the caller
  // gets a usable id in every case.
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB: upnp_database_get_location_for_user_generated_playlists unknown playlist id %s",
           name ? name : "(null)");
  return UPNP_LOCATION_UPLOAD_MUSIC;
}

int32_t upnp_database_get_location_for_online_content() noexcept { return UPNP_LOCATION_ONLINE; }

// Asks the settings and not the list, so an enabled entry counts before the pass has made a
// location of it.
bool upnp_database_is_content_shared() noexcept {
  for (int32_t i = 0;; ++i) {
    const char *entry = upnp_ini_file_get_next_dir(i);
    if (!entry) return false;
    if (entry[0] == '+') return true;
  }
}

int32_t upnp_cds_db_get_last_updatetime() noexcept { return upnp_database_location_get_latest_scantime(); }

char *upnp_database_translate_full_path_to_relative_path(const char *path, int32_t id) noexcept {
  if (!path) return nullptr;
  char *folder = upnp_database_location_get_location(id);
  if (!folder) return nullptr;
  // For the folder "/music" and the path "/music/rock/live/a.mp3" this skips 7 characters, and the
  // result is "rock/live"; the caller frees it. A file directly in the folder has no slash left
  // and gives null. Only lengths are compared, so the path has to lie below the folder.
  size_t skip = strlen(folder) + 1;
  upnp_free_impl(folder);
  if (strlen(path) < skip) return nullptr;
  const char *rest = path + skip;
  const char *slash = strrchr(rest, '/');
  if (!slash) return nullptr;
  return upnp_strndup_impl(rest, static_cast<size_t>(slash - rest));
}

void upnp_database_check_all_locations() noexcept {
  for (int32_t id = upnp_database_get_next_location(0); id != -1; id = upnp_database_get_next_location(id)) {
    // Upload locations have no contentdir entry, and the comparison would remove them as no longer
    // shared; they go straight on to watching and scanning.
    if (!upnp_database_is_upload_location(id) && !compare_with_settings(id)) continue;
    if (upnp_database_location_get_evented(id) && !upnp_database_location_get_watch_active(id))
      upnp_database_setup_watch_thread_for_location(id);
    // A false result means that the server stops: the pass ends at once, without adding locations
    // or writing the file.
    if (!scan_when_due(id)) return;
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: checking for new locations");
  // Added after the walk, so new folders are scanned in the next pass. Each scan has stored its
  // time by now, and one write covers the changes of the whole pass.
  add_new_entries(true);
  if (g_file_server_running.load() == 1) upnp_database_write_local_sources();
}

void upnp_database_setup_watch_thread_for_location(int32_t id) noexcept {
  char *folder = upnp_database_location_get_location(id);
  if (!folder) return;
  if (upnp_database_location_get_type(id) != 1) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_setup_watch_thread_for_location skipping, not a disk %s", folder);
  } else if (!upnp_database_location_get_enabled(id)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_setup_watch_thread_for_location skipping, not enabled %s",
             folder);
  } else if (upnp_database_location_get_rescanTime(id) == 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_setup_watch_thread_for_location skipping %s, rescantime == 0",
             folder);
  } else if (upnp_database_location_get_evented(id)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_setup_watch_thread_for_location for %s", folder);
    // The flag is raised before the thread runs, so that the next pass,
    // a second later, does not start another thread for the same folder
    // while this one is still adding its watches.
    set_plain(id, &db_location::watchActive, 1);
    // On failure the flag is taken back with set_plain, because
    // upnp_database_location_set_watch_active would also write a wake-up file although no thread
    // waits for it.
    if (!upnp_database_watch_start(id)) set_plain(id, &db_location::watchActive, 0);
  }
  upnp_free_impl(folder);
}

void upnp_database_all_files_from_location(int32_t id) noexcept {
  dbx_item_find_context *walk = nullptr;
  for (db_object *item = upnp_database_item_find_first_by_location(id, &walk); item;
       item = upnp_database_item_find_next_by_location(&walk)) {
    views_remove_object(item);
    db_object_release(item);
    if (g_file_server_running.load() != 1) break;
  }
  upnp_database_item_find_by_location_release(&walk);
  // The rows go after the walk, because the walk reads from them the objects that have to leave
  // the views. The walk's context is released first.
  upnp_database_item_delete_by_location(id);
}

void upnp_database_remove_deleted_files_from_location(int32_t id) noexcept {
  dbx_item_find_context *walk = nullptr;
  // The files that the walk before found unchanged or read exist: their
  // rows are not read again.
  for (db_object *item = upnp_database_item_find_first_by_location_skipping(id, upnp_database_item_preplaced_confirmed,
                                                                           &walk);
       item;
       item = upnp_database_item_find_next_by_location(&walk)) {
    const char *protocol = db_object_get_prop(item, DB_PROP_PROTOCOL);
    const char *path = db_object_get_prop(item, DB_PROP_RES);
    upnp_file_info info{};
    // An item from an online source has no local file to look for and is kept. For the others, any
    // failure to read the file's data counts as deleted; an item without a path is left alone.
    bool online = protocol && strcmp(protocol, g_strSourceHttp) == 0;
    if (!online && path && upnp_file_stat(path, &info) != 0) {
      upnp_database_item_delete_by_path(path);
      views_remove_object(item);
    }
    db_object_release(item);
    if (g_file_server_running.load() != 1) break;
  }
  upnp_database_item_find_by_location_release(&walk);
}

void upnp_database_set_server_start_time(time_t start) noexcept { g_server_start.store(start); }

time_t upnp_database_get_server_start_time() noexcept { return g_server_start.load(); }

// Writes a small status file into the data directory, replacing the one before. Its name gets the
// instance number in front when that is above 0, as in "(2)" for instance 2, so that instances
// sharing a directory do not overwrite each other.
void dump_db_info() noexcept {
  char name[32];
  if (g_nInstance > 0)
    snprintf(name, sizeof name, "(%d)%s", g_nInstance, UPNP_DB_INFO_FILE_NAME);
  else
    snprintf(name, sizeof name, "%s", UPNP_DB_INFO_FILE_NAME);
  const char *data = upnp_ini_file_get_DATA_Dir();
  if (!data || !*data) return;
  std::string path = std::string(data) + '/' + name;
  upnp_file_unlink(path.c_str());
  upnp_file *file = upnp_file_open_write(path.c_str());
  if (!file) return;
  std::string text;
  char line[128];
  // While a scan runs the counts are still changing, so three dots stand in their place; start
  // time and port follow in both cases.
  if (upnp_database_scanner().file_scanner_active()) {
    text = "...\n";
  } else {
    time_t latest = upnp_database_location_get_latest_scantime();
    char clock[16];
    upnp_format_time_to_localtime(&latest, clock, sizeof clock);
    snprintf(line, sizeof line, "t:%s\nm:%ld\np:%ld\nv:%ld\nr:%d\n", clock, static_cast<long>(g_db_songs),
             static_cast<long>(g_db_pictures), static_cast<long>(g_db_videos), 0);
    text = line;
  }
  snprintf(line, sizeof line, "st:%ld\nsp:%d\n", static_cast<long>(g_server_start.load()),
           static_cast<int>(g_localPort));
  text += line;
  upnp_file_write(file, text.data(), static_cast<int32_t>(text.size()));
  upnp_file_close(file);
}

void db_update_item_counts() noexcept {
  static const struct {
    const char *name;
    int32_t *count;
  } k_counts[] = {{"music/all", &g_db_songs}, {"picture/all", &g_db_pictures}, {"video/all", &g_db_videos}};
  for (const auto &c : k_counts) {
    // Each container is a read object that this loop releases after taking its child count.
    db_object *container = views_read_object("simple", upnp_database_map_object_id(c.name, 0));
    *c.count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
    db_object_release(container);
  }
}

void db_get_item_counts(int32_t *music, int32_t *pictures, int32_t *videos) noexcept {
  // Refreshes the counts from the views first, so the caller does not get old numbers. Each of the
  // three pointers may be null when that count is not wanted.
  db_update_item_counts();
  if (music) *music = g_db_songs;
  if (pictures) *pictures = g_db_pictures;
  if (videos) *videos = g_db_videos;
}
