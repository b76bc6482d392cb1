/*
 * Keeps the settings in one heap table of named rows and reads and rewrites the ini file behind
 * them. The first init fills the table from built-in templates; parsing the command line then sets
 * overrides, settles the data folder and the ini path, and lets the file fill rows still without a
 * value. Value changes go through one function that decides which source may replace what. One
 * lock guards the table, and functions holding it call others that take it again, so it must be
 * re-entrant. The shared setting names reach the store through the function table at the end; the
 * last release frees everything.
 */
#include "upnp_cp_ini_file.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "upnp_charset.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

// Templates only: init copies key, name, default, help and flags into heap rows, and the value and
// list fields here are not read. The last three numbers are not_in_file, fixed and restart, so
// "httpport" with 0, 0, 1 is written to the file, may be changed, and marks a restart as pending
// when it is.
const upnp_ini_cp_property g_ini_cp_base_properties[14] = {
    {UPNP_INI_KEY_FRIENDLYNAME, "friendlyname", nullptr, nullptr, 0, 0, nullptr, "Visible name in the network", 0, 0, 1},
    {UPNP_INI_KEY_IP, "ip", nullptr, nullptr, 0, 0, nullptr, "IP address to listen to (default: all networks)", 0, 0,
     1},
    {UPNP_INI_KEY_NICRESTART, "nicrestart", nullptr, "1", 0, 0, nullptr,
     "Watch changes in machine's network conf (1: yes, 0: no)", 0, 0, 0},
    {UPNP_INI_KEY_V, "v", nullptr, "0", 0, 0, nullptr, "Verbose level for logging", 0, 0, 0},
    {UPNP_INI_KEY_PLATFORM, "platform", nullptr, "mipsel_gcc344_glibc239_eabi_softfloat", 0, 0, nullptr,
     "Compile platform", 0, 0, 0},
    {UPNP_INI_KEY_HTTPPORT, "httpport", nullptr, "9000", 0, 0, nullptr, "Port of the http server", 0, 0, 1},
    {UPNP_INI_KEY_ININAME, "ininame", nullptr, UPNP_CP_INI_FILE_NAME, 0, 0, nullptr, "", 1, 0, 0},
    {UPNP_INI_KEY_INIPATH, "inipath", nullptr, nullptr, 0, 0, nullptr, "", 1, 0, 0},
    {UPNP_INI_KEY_READ_ONLY, "read_only", nullptr, "0", 0, 0, nullptr,
     "Do not overwrite ini file after initial read. Default: 0", 0, 0, 0},
    {UPNP_INI_KEY_SSDPTTL, "ssdpttl", nullptr, "4", 0, 0, nullptr, "TTL for SSDP packets. Default: 4", 0, 0, 1},
    {UPNP_INI_KEY_LOGFILE, "logfile", nullptr, "stdout", 0, 0, nullptr, "Logfile where all logs are stored", 0, 0, 0},
    {UPNP_INI_KEY_APPDATA, "appdata", nullptr, nullptr, 0, 0, nullptr,
     "Directory under which all application data, like ini file and database will be stored", 1, 0, 1},
    {UPNP_INI_KEY_CLEARCLIENTSONRESTART, "clearclientsonrestart", nullptr, "0", 0, 0, nullptr,
     "clear detected clients table on each restart", 0, 0, 0},
    {UPNP_INI_KEY_DISABLELOCALSSDP, "disablelocalssdp", nullptr, "0", 0, 0, nullptr, "disable SSDP on localhost", 0, 0,
     0},
};

namespace {

// The store's answers to the shared names of upnp_ini_file.h, installed
// through its table (end of file).
void store_release() noexcept;
void store_write() noexcept;
const char *store_get_string(int32_t key) noexcept;
int32_t store_get_int(int32_t key) noexcept;
int store_is_set(int32_t key) noexcept;
int store_set_by_key(int32_t key, const char *value) noexcept;
const char *store_property_name(int32_t key) noexcept;
int32_t store_property_key(const char *name) noexcept;
const char *store_next_csv(int32_t key, int32_t index) noexcept;
int store_restart_pending() noexcept;
const char *store_exe_name() noexcept;
const char *store_exe_dir() noexcept;
const char *store_data_dir() noexcept;

// How a value reaches a property: the interface and the command line
// override, the ini file only fills what is still unset.
enum set_mode { k_override, k_file };

// One entry of the default-file list, newest first.
struct default_file {
  // Heap copy owned by the entry; empty_store frees it together with the entry.
  char *name;
  default_file *next;
};

// Row 0 is a real row, so an absent key needs a negative mark.
constexpr int16_t k_no_row = -1;

// The lock and its existence flag. The flag is read without the lock by
// every getter; it changes only at the first init and the last release,
// before and after the threads that read settings run.
CriticalSection g_lock;
std::atomic<bool> g_lock_exists{false};

// Everything below is guarded by g_lock.
int32_t g_users = 0;
// Grown by realloc when a property is created, which may move it: a row pointer must not be kept
// across upnp_ini_file_create_property.
upnp_ini_cp_property *g_rows = nullptr;
uint16_t g_row_count = 0;
int16_t g_key_index[UPNP_INI_KEY_COUNT];
// Until clear_index has run, the zero-filled index would send each key to row 0; row_of answers
// null while this is false.
bool g_index_cleared = false;
// Atomic because it is also read and cleared without the lock, by store_restart_pending,
// upnp_ini_file_clear_restartPending and the end of init.
std::atomic<int> g_restart_pending{0};
// Joined from inipath and ininame on demand and dropped when either changes, so a pointer to it is
// good only until then.
char *g_ini_path = nullptr;
char *g_exe_name = nullptr;
// Folder part of g_exe_name, worked out on the first request and then kept until the store is
// emptied.
char *g_exe_dir = nullptr;
default_file *g_default_files = nullptr;
char *g_skip_options[UPNP_INI_SKIP_OPTIONS_MAX];
int32_t g_skip_count = 0;

// Holds g_lock for a scope. Scopes nest on one thread: parse_cmdline holds one while
// upnp_ini_file_init_DATA_Dir opens another. Construct it only after g_lock_exists was seen true,
// since the lock must have been initialized.
struct store_lock {
  store_lock() { EnterCriticalSection(&g_lock); }
  ~store_lock() { LeaveCriticalSection(&g_lock); }
  store_lock(const store_lock &) = delete;
  store_lock &operator=(const store_lock &) = delete;
};

// Row texts are declared const for their readers but are heap copies owned by the store, hence the
// cast.
void free_text(const char *text) {
  if (text) upnp_free_impl(const_cast<char *>(text));
}

void clear_index() {
  for (int16_t &row : g_key_index) row = k_no_row;
  g_index_cleared = true;
}

// The row of key, or null for an unknown key. Under the lock.
upnp_ini_cp_property *row_of(int32_t key) {
  // The range check comes before the index is touched, so callers may pass a key from outside
  // unchecked and get null.
  if (key < 0 || key >= UPNP_INI_KEY_COUNT || !g_index_cleared) return nullptr;
  int16_t row = g_key_index[key];
  return row == k_no_row ? nullptr : &g_rows[row];
}

// The row of a name compared without regard to case. Under the lock.
upnp_ini_cp_property *row_named(const char *name) {
  if (!name) return nullptr;
  for (uint16_t i = 0; i < g_row_count; ++i)
    if (g_rows[i].name && strcasecmp(g_rows[i].name, name) == 0) return &g_rows[i];
  return nullptr;
}

// A stored value wins even when it is the empty text; only a null value lets the default through.
// The result is null when the row has neither.
const char *effective(const upnp_ini_cp_property *row) { return row->value ? row->value : row->default_value; }

bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// The items after the first point into the same copy, so freeing item 0 and the pointer array
// releases the whole list. It is rebuilt from the value on the next request.
void drop_list(upnp_ini_cp_property *row) {
  if (row->list_items) {
    upnp_free_impl(row->list_items[0]);
    upnp_free_impl(row->list_items);
  }
  row->list_items = nullptr;
  row->list_count = 0;
}

void drop_ini_path() {
  free_text(g_ini_path);
  g_ini_path = nullptr;
}

// The one rule for every change of a value; true when the value changed.
// Under the lock.
bool set_value(upnp_ini_cp_property *row, const char *text, set_mode mode) {
  // A fixed row refuses each source, the command line included. The null check lets callers pass
  // the result of a failed lookup straight in.
  if (!row || row->fixed) return false;
  // The command line is read before the file, so its values win: after "-httpport 8080" the row
  // has a value and a file line "httpport=9000" is ignored. For the same reason, once one file
  // line has stored a value, later lines with that name change nothing.
  if (mode == k_file && (row->not_in_file || row->value)) return false;
  // The file keeps one setting per line: a value that is not one line of
  // well-formed UTF-8 could add settings of its own, so it is refused whole.
  if (text && !upnp_utf8_is_setting_value(text, strlen(text))) {
    // The log names the property but leaves the refused text out.
    upnp_log_info_impl(LOG_SYSTEM, "value of %s refused: not a one-line UTF-8 text", row->name);
    return false;
  }
  // Setting the text already stored is no change, so it neither marks a restart nor drops the kept
  // list and path.
  if (same_text(text, row->value)) return false;
  // A row without a value that is given null or its own default stays unset, so it keeps counting
  // as unmodified.
  if (!row->value && (!text || same_text(text, row->default_value))) return false;
  const char *stored = nullptr;
  // The copy is made before anything is freed, so running out of memory leaves the row untouched.
  // In override mode a null text stores null, which brings the default back.
  if (mode == k_override) {
    if (text && !(stored = upnp_strdup_impl(text))) return false;
  } else if (text[0] != '\0' && !same_text(text, row->default_value)) {
    if (!(stored = upnp_strdup_impl(text))) return false;
  }
  // The log level takes effect at once, without waiting for a restart.
  if (row->key == UPNP_INI_KEY_V) upnp_log_set_mode(text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : 0);
  // The kept path was joined from the old text; without this, later reads and writes would still
  // go to the old file.
  if (row->key == UPNP_INI_KEY_ININAME || row->key == UPNP_INI_KEY_INIPATH) drop_ini_path();
  // The list items were cut from the old value and must go with it.
  drop_list(row);
  free_text(row->value);
  row->value = stored;
  if (row->restart) g_restart_pending.store(1);
  return true;
}

// A copy of the effective text of key, so that it survives setting
// another key from it. Under the lock; null when there is none.
std::unique_ptr<char, upnp_mem_deleter> copy_of(int32_t key) {
  upnp_ini_cp_property *row = row_of(key);
  const char *text = row ? effective(row) : nullptr;
  return std::unique_ptr<char, upnp_mem_deleter>(text ? upnp_strdup_impl(text) : nullptr);
}

bool empty(const char *text) { return !text || text[0] == '\0'; }

// The ini path, made when it is not kept. Under the lock.
const char *ini_path() {
  // The path is joined once and kept. When a part is empty or joining fails nothing is kept, and
  // the next call tries again.
  if (g_ini_path) return g_ini_path;
  upnp_ini_cp_property *dir = row_of(UPNP_INI_KEY_INIPATH);
  upnp_ini_cp_property *name = row_of(UPNP_INI_KEY_ININAME);
  if (!dir || !name || empty(effective(dir)) || empty(effective(name))) return nullptr;
  g_ini_path = upnp_file_build_path(effective(dir), effective(name));
  return g_ini_path;
}

// Splits the value of a list property at commas, skipping blanks after
// each comma. Under the lock.
void split_list(upnp_ini_cp_property *row) {
  // Only a stored value is split; a list row that has just its default yields no items.
  if (row->list_items || !row->value) return;
  char *copy = upnp_strdup_impl(row->value);
  if (!copy) return;
  // One item more than there are commas: "a,b, c" has two commas and gives three items, which
  // sizes the array exactly for the loop below.
  int32_t count = 1;
  for (const char *c = copy; *c; ++c) count += *c == ',';
  char **items = static_cast<char **>(upnp_calloc_impl(static_cast<size_t>(count), sizeof(char *)));
  if (!items) {
    upnp_free_impl(copy);
    return;
  }
  // The first item holds the copy, so that dropping the list frees it.
  items[0] = copy;
  int32_t n = 1;
  // Each comma becomes the end of one item, and the increment steps over that NUL, so the walk
  // goes on to the end of the copy. "a, b" gives "a" and "b"; "a," gives "a" and an empty item.
  for (char *c = copy; *c; ++c) {
    if (*c != ',') continue;
    *c = '\0';
    char *next = c + 1;
    while (*next == ' ') ++next;
    items[n++] = next;
  }
  row->list_items = items;
  row->list_count = n;
}

// Frees every row, the table and the kept texts. Under the lock.
void empty_store() {
  for (uint16_t i = 0; i < g_row_count; ++i) {
    upnp_ini_cp_property *row = &g_rows[i];
    drop_list(row);
    free_text(row->name);
    free_text(row->value);
    free_text(row->default_value);
    free_text(row->help);
  }
  if (g_rows) upnp_free_impl(g_rows);
  g_rows = nullptr;
  g_row_count = 0;
  // The index must be reset with the table, or known keys would still lead into the freed rows.
  clear_index();
  drop_ini_path();
  free_text(g_exe_name);
  free_text(g_exe_dir);
  g_exe_name = g_exe_dir = nullptr;
  while (default_file *entry = g_default_files) {
    g_default_files = entry->next;
    upnp_free_impl(entry->name);
    upnp_free_impl(entry);
  }
  for (int32_t i = 0; i < g_skip_count; ++i) upnp_free_impl(g_skip_options[i]);
  g_skip_count = 0;
}

bool is_skipped(const char *argument) {
  // The whole argument is compared, leading dashes and case included, so an option has to be
  // registered just as it is typed.
  for (int32_t i = 0; i < g_skip_count; ++i)
    if (strcmp(g_skip_options[i], argument) == 0) return true;
  return false;
}

// Walks the options of the command line (override mode). Under the lock.
// Returns 1 when the usage text was asked for.
int32_t read_options(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (!argument) continue;
    // A question mark or "help" anywhere in an argument asks for the usage text and ends the walk.
    // Options before it have been applied already; a value taken together with its option below is
    // not tested.
    if (strchr(argument, '?') || strstr(argument, "help")) {
      upnp_ini_file_usage(argv[0]);
      return 1;
    }
    // The value after a skipped option needs no care: it has no leading dash, so the next turn
    // passes over it as well.
    if (argument[0] != '-' || is_skipped(argument)) continue;
    const char *name = argument + (argument[1] == '-' ? 2 : 1);
    // An option followed by another option, or by nothing, gets the empty text: in "-nicrestart -v
    // 3" the first is set to "" and v to "3". A value therefore cannot begin with a dash.
    const char *value = "";
    if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-') value = argv[++i];
    if (strcasecmp(name, "inifile") == 0) {
      char *dir = nullptr;
      char *file = nullptr;
      // "inifile" is no property of its own: its value is split into folder and file name, which
      // go to two rows. set_value keeps its own copies, so both parts are freed here.
      upnp_file_split_path(value, &dir, &file);
      set_value(row_of(UPNP_INI_KEY_INIPATH), dir, k_override);
      set_value(row_of(UPNP_INI_KEY_ININAME), file, k_override);
      free_text(dir);
      free_text(file);
    } else {
      // An unknown name finds no row and set_value ignores it; its value has been consumed all the
      // same.
      set_value(row_named(name), value, k_override);
    }
  }
  return 0;
}

// Copies the newest default file that exists, looked for in the inipath
// folder and then in the program folder, to a missing ini file. Under the
// lock. Only the first one found is copied: every copy replaces the whole
// file, so an older default would only undo a newer one.
void copy_default_file(const char *path) {
  if (!path || upnp_file_exists(path)) return;
  upnp_ini_cp_property *dir_row = row_of(UPNP_INI_KEY_INIPATH);
  // Both folders are tried for one default name before the next older name has its turn.
  const char *folders[] = {dir_row ? effective(dir_row) : nullptr, store_exe_dir()};
  for (default_file *entry = g_default_files; entry; entry = entry->next) {
    for (const char *folder : folders) {
      if (empty(folder)) continue;
      std::unique_ptr<char, upnp_mem_deleter> source(upnp_file_build_path(folder, entry->name));
      if (!source || !upnp_is_file(source.get())) continue;
      // A copy that fails is passed over like a missing file, and the search goes on with the next
      // candidate.
      if (upnp_file_copy(source.get(), path) != 0) continue;
      upnp_log_info_impl(LOG_SYSTEM, "exisiting ini file %s copied to %s", source.get(), path);
      return;
    }
  }
}

// Reads one line "name=value" of the ini file in file mode. The name runs
// from the first byte that is not "=" to the first "="; blanks stay in
// both, so a name with a blank before "=" matches no key.
void take_line(const char *line, size_t n) {
  size_t start = 0;
  while (start < n && line[start] == '=') ++start;
  const char *equal = static_cast<const char *>(memchr(line + start, '=', n - start));
  // Comment lines, and lines without an equal sign such as "[main]", are skipped. The help
  // comments written to the file may contain "=", so the test for "#" is needed. Only the first
  // "=" splits: "x=a=b" gives the name "x" and the value "a=b".
  if (!equal || equal == line + start || line[start] == '#') return;
  std::string name(line + start, equal);
  std::string value(equal + 1, line + n);
  set_value(row_named(name.c_str()), value.c_str(), k_file);
}

void read_file(const char *path) {
  upnp_file_info info;
  // Even the shortest useful line needs a name and "=", so a file under two bytes is not opened.
  if (!path || upnp_file_stat(path, &info) != 0 || info.size < 2) return;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return;
  // The ini file is a page of settings; a larger one is not ours.
  constexpr int64_t k_largest = 1 << 20;
  // Of a file beyond 1 MiB only the first 1048576 bytes are read.
  int32_t size = static_cast<int32_t>(info.size < k_largest ? info.size : k_largest);
  std::unique_ptr<char, upnp_mem_deleter> bytes(static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(size))));
  // Without memory the count stays 0 and the loop below ends without touching the null text.
  int32_t got = bytes ? upnp_file_read_fully(file, bytes.get(), size) : 0;
  upnp_file_close(file);
  // Every byte below 32 ends a line. A last line without a line end is
  // taken as well: editors leave files that way.
  const char *text = bytes.get();
  int32_t begin = 0;
  // The index runs one past the last byte so that the end of the text closes the last line. With
  // CR LF the CR ends the line and the LF only closes an empty one, which is skipped.
  for (int32_t i = 0; i <= got; ++i) {
    if (i < got && static_cast<unsigned char>(text[i]) >= 32) continue;
    if (i > begin) take_line(text + begin, static_cast<size_t>(i - begin));
    begin = i + 1;
  }
}

// The text of a value as the file keeps it: up to its first byte below 32,
// which the reader would take as the end of the line.
std::string file_value(const char *value) {
  std::string text;
  for (const char *c = value; c && static_cast<unsigned char>(*c) >= 32; ++c) text += *c;
  return text;
}

}  // namespace

// ---- Lifecycle ----

void upnp_ini_file_init_lock() noexcept {
  if (g_lock_exists.load()) return;
  InitializeCriticalSection(&g_lock);
  g_lock_exists.store(true);
}

void upnp_ini_file_exit_lock() noexcept {
  // The exchange lets just one caller delete the lock; a second call does nothing.
  if (!g_lock_exists.exchange(false)) return;
  DeleteCriticalSection(&g_lock);
}

void upnp_ini_file_init() noexcept {
  upnp_ini_file_init_lock();
  {
    store_lock lock;
    // Inits are counted and each needs its own release; only the first builds the table. The count
    // is raised before the rows are made because creating a property is refused while there are no
    // users.
    if (++g_users > 1) return;
    clear_index();
  }
  for (const upnp_ini_cp_property &base : g_ini_cp_base_properties) {
    int32_t rc = upnp_ini_file_create_property(base.key, base.name, base.default_value, base.help, base.list,
                                               base.not_in_file, base.fixed, base.restart);
    if (rc != UPNP_INI_CREATED) upnp_log_info_impl(LOG_SYSTEM, "Error in creating ini file property %s : %d", base.name, rc);
  }
  // The flag is not cleared when the store is emptied, so it could still be set from an earlier
  // use.
  g_restart_pending.store(0);
}

bool upnp_ini_file_is_initialized() noexcept {
  if (!g_lock_exists.load()) return false;
  store_lock lock;
  return g_users > 0;
}

namespace {

void store_release() noexcept {
  if (!g_lock_exists.load()) return;
  {
    store_lock lock;
    // A release without a matching init changes nothing; only the last user empties the store.
    if (g_users == 0 || --g_users > 0) return;
    empty_store();
  }
  // The guard's scope has ended here: it must leave the lock before the lock is deleted.
  upnp_ini_file_exit_lock();
}

}  // namespace

int32_t upnp_ini_file_create_property(int32_t key, const char *name, const char *default_value, const char *help,
                                      int32_t list, int32_t not_in_file, int32_t fixed, int32_t restart) noexcept {
  if (empty(name)) return UPNP_INI_NO_NAME;
  // Both lookups take the lock themselves and find nothing when it does not exist, so a call
  // before init passes them and is answered UPNP_INI_NOT_INITIALIZED.
  if (key < 0 || key >= UPNP_INI_KEY_COUNT || upnp_ini_file_has_key(key)) return UPNP_INI_KEY_TAKEN;
  if (store_property_key(name) != UPNP_INI_KEY_NONE) return UPNP_INI_NAME_TAKEN;
  if (!g_lock_exists.load()) return UPNP_INI_NOT_INITIALIZED;
  store_lock lock;
  if (g_users == 0) return UPNP_INI_NOT_INITIALIZED;
  upnp_ini_cp_property row = {key, upnp_strdup_impl(name), nullptr, default_value ? upnp_strdup_impl(default_value) : nullptr,
                              list, 0, nullptr, upnp_strdup_impl(help ? help : ""), not_in_file, fixed, restart};
  // The table grows only once the needed copies exist. A null help is stored as the empty text, so
  // a null copy can only mean that memory ran out. On failure the old table stays in use and just
  // the new copies are freed.
  void *grown = (row.name && row.help && (!default_value || row.default_value))
                    ? upnp_realloc_impl(g_rows, (g_row_count + 1u) * sizeof(upnp_ini_cp_property))
                    : nullptr;
  if (!grown) {
    free_text(row.name);
    free_text(row.default_value);
    free_text(row.help);
    return UPNP_INI_NO_MEMORY;
  }
  g_rows = static_cast<upnp_ini_cp_property *>(grown);
  g_rows[g_row_count] = row;
  // The index is written last, when the row is in place, and the count moves on with it.
  g_key_index[key] = static_cast<int16_t>(g_row_count++);
  return UPNP_INI_CREATED;
}

void upnp_ini_file_add_default_file(const char *name) noexcept {
  if (!name || !g_lock_exists.load()) return;
  store_lock lock;
  auto *entry = static_cast<default_file *>(upnp_malloc_impl(sizeof(default_file)));
  char *copy = upnp_strdup_impl(name);
  // Either allocation may have failed alone, so each is released on its own.
  if (!entry || !copy) {
    if (entry) upnp_free_impl(entry);
    free_text(copy);
    return;
  }
  *entry = {copy, g_default_files};
  // Pushing to the front makes the last file added the first one copy_default_file looks for.
  g_default_files = entry;
}

int32_t upnp_ini_file_add_skip_option(const char *option) noexcept {
  if (!option || !g_lock_exists.load()) return 0;
  store_lock lock;
  // The array has a fixed size; 0 tells the caller that the option was not taken.
  if (g_skip_count >= UPNP_INI_SKIP_OPTIONS_MAX) return 0;
  char *copy = upnp_strdup_impl(option);
  if (!copy) return 0;
  g_skip_options[g_skip_count++] = copy;
  return 1;
}

// The order matters: the command line may name the data folder and ini file, the data folder
// supplies a missing inipath, and only then can the path be joined, a default copied there and the
// file read. Skip options and default files must be added before this call. Returns 1 when usage
// was printed, before any file is touched.
int32_t upnp_ini_file_parse_cmdline(int argc, char **argv) noexcept {
  if (!g_lock_exists.load() || argc < 1 || !argv) return 0;
  store_lock lock;
  // Kept before the options are read because the program folder, used as a fallback for data and
  // default files, is cut from it.
  if (!g_exe_name && argv[0]) g_exe_name = upnp_strdup_impl(argv[0]);
  if (read_options(argc, argv)) return 1;
  upnp_ini_file_init_DATA_Dir();
  const char *path = ini_path();
  copy_default_file(path);
  read_file(path);
  // Values set while starting up are the ones the program starts with, so they call for no
  // restart.
  g_restart_pending.store(0);
  return 0;
}

void upnp_ini_file_init_DATA_Dir() noexcept {
  if (!g_lock_exists.load()) return;
  store_lock lock;
  char fallback[1024];
  // Only a user other than root gets a folder in the home directory; root, or a user without a
  // passwd entry, gets the fixed fallback.
  const passwd *user = geteuid() != 0 ? getpwuid(getuid()) : nullptr;
  if (user && user->pw_dir)
    snprintf(fallback, sizeof fallback, "%s/.%s", user->pw_dir, UPNP_CP_DATA_FOLDER_NAME);
  else
    snprintf(fallback, sizeof fallback, "%s", UPNP_CP_DATA_DIR_FALLBACK);
  auto appdata = copy_of(UPNP_INI_KEY_APPDATA);
  if (empty(appdata.get())) {
    set_value(row_of(UPNP_INI_KEY_APPDATA), fallback, k_override);
    appdata = copy_of(UPNP_INI_KEY_APPDATA);
  }
  // The result is not needed here: the stat below decides whether the folder is there, whether it
  // was just made or existed before.
  if (!empty(appdata.get())) upnp_file_mkdir(appdata.get());
  // An inipath given on the command line is kept; otherwise the ini file lives in the data folder.
  if (empty(copy_of(UPNP_INI_KEY_INIPATH).get())) set_value(row_of(UPNP_INI_KEY_INIPATH), appdata.get(), k_override);
  upnp_file_info info;
  if (!empty(appdata.get()) && upnp_file_stat(appdata.get(), &info) == 0) return;
  printf("could not create DataDir \"%s\"\n", appdata.get() ? appdata.get() : "");
  const char *exe_dir = store_exe_dir();
  printf("using strEXEDir \"%s\" instead\n", exe_dir ? exe_dir : "");
  // When the data folder is not there, settings and data both move to the program's own folder,
  // replacing what was set above or on the command line.
  set_value(row_of(UPNP_INI_KEY_INIPATH), exe_dir, k_override);
  set_value(row_of(UPNP_INI_KEY_APPDATA), exe_dir, k_override);
}

void upnp_ini_file_read_properties() noexcept {
  if (!g_lock_exists.load()) return;
  store_lock lock;
  // Reading again only fills rows that are still unset; a changed line for a row that has a value
  // has no effect.
  read_file(ini_path());
}

void upnp_ini_file_write_properties() noexcept {
  if (!g_lock_exists.load() || upnp_ini_file_getBoolean(UPNP_INI_KEY_READ_ONLY)) return;
  store_lock lock;
  const char *path = ini_path();
  std::string text =
      "#! ZavrelMedia ini file / charset UTF-8\n"
      "#! Change settings by commandline or by editing this file\n"
      "#! Do not add space characters before or after equal sign!\n"
      "\n"
      "[main]\n";
  for (uint16_t i = 0; i < g_row_count; ++i) {
    const upnp_ini_cp_property &row = g_rows[i];
    // Rows marked not_in_file or fixed are left out, matching set_value, which would refuse them
    // when the file is read.
    if (!row.name || row.not_in_file || row.fixed) continue;
    if (!empty(row.help)) text += std::string("# ") + row.help + "\n";
    // Defaults are written too, so the file shows each setting it can hold. Reading them back
    // leaves the rows unset: "ssdpttl=4" equals the default and set_value stores nothing.
    text += std::string(row.name) + "=" + file_value(effective(&row)) + "\n\n";
  }
  if (!path || upnp_file_replace(path, text.data(), text.size()) != 0)
    upnp_log_err_impl(LOG_SYSTEM, "writeProperties \nini file \"%s\" not writable! ***\n", path ? path : "");
}

namespace {

void store_write() noexcept { upnp_ini_file_write_properties(); }

}  // namespace

void upnp_ini_file_usage(const char *program) noexcept {
  const char *name = program ? program : "";
  printf("\nusage: %s\n\n", name);
  printf("       all params from the .ini file can be used as an option, preceded by a -\n");
  printf("       e.g. %s -v 255\n", name);
  printf("       -inifile path and filename of ini file\n");
  printf("       -inipath path to ini file\n");
  printf("       -ininame filename of ini file\n");
  fflush(stdout);
}

void upnp_ini_file_delete() noexcept {
  if (!g_lock_exists.load()) return;
  store_lock lock;
  // Only a path that is currently kept is used; none is joined for the purpose, so nothing is
  // deleted before ini_path has run.
  if (g_ini_path) upnp_file_delete(g_ini_path);
}

// ---- Queries ----

namespace {

// The text belongs to the row and lives until its value changes or the store is emptied. The lock
// is given back on return, so a caller that needs it longer has to copy it.
const char *store_get_string(int32_t key) noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  return row ? effective(row) : nullptr;
}

int32_t store_get_int(int32_t key) noexcept {
  const char *text = store_get_string(key);
  // Leading decimal digits count and the rest is ignored: "9000x" gives 9000, and a text without a
  // number gives 0.
  return empty(text) ? 0 : static_cast<int32_t>(strtol(text, nullptr, 10));
}

}  // namespace

bool upnp_ini_file_getBoolean(int32_t key) noexcept {
  const char *text = store_get_string(key);
  // Only the first character decides: "0" and "01" are false, while "1", "yes" and also "no" are
  // true.
  return !empty(text) && text[0] != '0';
}

namespace {

int store_is_set(int32_t key) noexcept { return upnp_ini_file_getBoolean(key) ? 1 : 0; }

}  // namespace

bool upnp_ini_file_isModified(int32_t key) noexcept {
  if (!g_lock_exists.load()) return false;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  // Tells whether a value is stored, not whether it differs from the default: v set to "3" and
  // then back to "0" still counts as modified, until a null value clears it.
  return row && row->value;
}

namespace {

int store_set_by_key(int32_t key, const char *value) noexcept {
  if (!g_lock_exists.load()) return 0;
  store_lock lock;
  // Follows the command line's rules. Null restores the default, and 0 is returned for an unknown
  // key, a fixed row, a refused text or no change.
  return set_value(row_of(key), value, k_override) ? 1 : 0;
}

const char *store_property_name(int32_t key) noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  return row ? row->name : nullptr;
}

int32_t store_property_key(const char *name) noexcept {
  if (!g_lock_exists.load()) return UPNP_INI_KEY_NONE;
  store_lock lock;
  upnp_ini_cp_property *row = row_named(name);
  return row ? row->key : UPNP_INI_KEY_NONE;
}

const char *store_next_csv(int32_t key, int32_t index) noexcept {
  if (!g_lock_exists.load() || index < 0) return nullptr;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  if (!row) return nullptr;
  // A property that is no list acts as a list of one: index 0 gives its stored value, null when
  // only the default applies. Callers count up from 0 until null comes back.
  if (!row->list) return index == 0 ? row->value : nullptr;
  split_list(row);
  return index < row->list_count ? row->list_items[index] : nullptr;
}

}  // namespace

bool upnp_ini_file_has_key(int32_t key) noexcept {
  if (!g_lock_exists.load()) return false;
  store_lock lock;
  return row_of(key) != nullptr;
}

bool upnp_ini_file_is_not_in_file(int32_t key) noexcept {
  if (!g_lock_exists.load()) return true;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  // An unknown key, like a store without its lock, answers true, so it is treated as one the file
  // does not hold.
  return !row || row->not_in_file;
}

void upnp_ini_file_set_not_in_file(int32_t key, int32_t flag) noexcept {
  if (!g_lock_exists.load()) return;
  store_lock lock;
  // Affects later reads and writes of the file; a value already stored stays.
  if (upnp_ini_cp_property *row = row_of(key)) row->not_in_file = flag;
}

bool upnp_ini_file_is_fixed(int32_t key) noexcept {
  if (!g_lock_exists.load()) return true;
  store_lock lock;
  upnp_ini_cp_property *row = row_of(key);
  return !row || row->fixed;
}

void upnp_ini_file_set_fixed(int32_t key, int32_t flag) noexcept {
  if (!g_lock_exists.load()) return;
  store_lock lock;
  // From here on set_value refuses the row and the file leaves it out; its present value is
  // frozen, not cleared.
  if (upnp_ini_cp_property *row = row_of(key)) row->fixed = flag;
}

namespace {

int store_restart_pending() noexcept { return g_restart_pending.load(); }

}  // namespace

void upnp_ini_file_clear_restartPending() noexcept { g_restart_pending.store(0); }

namespace {

const char *store_exe_name() noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  return g_exe_name;
}

const char *store_exe_dir() noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  if (g_exe_dir || !g_exe_name) return g_exe_dir;
  const char *slash = strrchr(g_exe_name, '/');
  // "/opt/app/cp" gives "/opt/app"; a name without a slash gives the empty text, which
  // copy_default_file skips as a folder.
  g_exe_dir = slash ? upnp_strndup_impl(g_exe_name, static_cast<size_t>(slash - g_exe_name)) : upnp_strdup_impl("");
  return g_exe_dir;
}

const char *store_data_dir() noexcept { return store_get_string(UPNP_INI_KEY_APPDATA); }

}  // namespace

const char *upnp_ini_file_get_path() noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  return ini_path();
}

// Lists the effective value of each row, those kept out of the file included. The caller owns the
// string; null means there is no store or no memory.
upnp_string *upnp_ini_file_get_all_text() noexcept {
  if (!g_lock_exists.load()) return nullptr;
  store_lock lock;
  if (g_users == 0) return nullptr;
  upnp_string *all = upnp_string_create("", 256);
  for (uint16_t i = 0; all && i < g_row_count; ++i) {
    const char *text = effective(&g_rows[i]);
    upnp_string *grown = upnp_string_sprintf(all, "%s=%s\r\n", g_rows[i].name, text ? text : "");
    // A failed append leaves the old string with us, so it is freed here; the null then ends the
    // loop and is returned.
    if (!grown) upnp_string_free(all);
    all = grown;
  }
  return all;
}

namespace {

// The ini file path under the shared name the media server's store gave it.
const char *store_ini_path() noexcept { return upnp_ini_file_get_path(); }

// The entries are matched to the fields of upnp_ini_file_store by position alone, so their order
// must follow that declaration.
constexpr upnp_ini_file_store k_store = {
    store_get_string, store_get_int, store_is_set, store_next_csv, store_property_key,
    store_property_name, store_restart_pending, store_exe_name, store_exe_dir, store_data_dir,
    store_set_by_key, store_write, store_release, store_ini_path};

}  // namespace

const upnp_ini_file_store *upnp_cp_ini_file_store() noexcept { return &k_store; }
