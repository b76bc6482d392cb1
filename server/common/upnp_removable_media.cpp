/*
 * Tracks removable drives as they come and go: their content directories are shared or switched
 * off, and the database with its upload folders is placed on a writable hard drive with enough
 * room, or back on the home drive. The drive table and the index of the database drive are guarded
 * by one gate. Adding or removing a drive closes the gate and hands it, still closed, to a plan
 * thread, which updates the settings, may ask for a server restart and then opens the gate.
 * upnp_rm_init creates the gate and rebuilds the table from the settings, so it has to run before
 * drives are added or removed.
 */
#include "upnp_removable_media.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

// Indexed directly by the drive type, so the order must match the RM_DRIVE_ values. The same words
// are written to the settings and parsed back from them.
const char *const g_rm_drive_type_words[3] = {"unknown", "flash", "harddrive"};

// Entries 0 to g_drive_num - 1 are in use. Each strRootPath is a heap copy owned by the table and
// freed by drop_entry.
drive_info g_drive_info[RM_MAX_DRIVES];
int32_t g_drive_num = 0;

namespace {

constexpr char k_source[] = "upnp_removable_media.cpp";
constexpr int k_plan_priority = 5;

// Pairs a settings key with the folder name that update_upload puts below RM_DB_FOLDER on the
// drive.
struct rm_folder {
  int32_t key;
  const char *name;
};

// The folders that follow the database onto a drive.
const rm_folder k_follow_folders[] = {
    {UPNP_INI_UPLOADMUSICDIR, "zavrelmedia-server-uploaded-music"},
    {UPNP_INI_UPLOADPICTUREDIR, "zavrelmedia-server-uploaded-pictures"},
    {UPNP_INI_UPLOADVIDEODIR, "zavrelmedia-server-uploaded-videos"},
    {UPNP_INI_ONLINEDIR, "zavrelmedia-server-online-data"},
    {UPNP_INI_VARNELDIR, "zavrelmedia-server-transcoding-data"},
};

// A semaphore and not a mutex, because the thread that closes the gate is often not the one that
// opens it: a plan thread opens what its starter closed.
sem_t g_gate;
// True between upnp_rm_init and upnp_rm_release; the gate functions test it before they touch the
// semaphore.
std::atomic<bool> g_gate_exists{false};
// Fallback for the home drive setting, used by upnp_rm_init when the settings name none.
char g_default_db_dir[RM_HOME_DRIVE_MAX + 1] = "";
// Index of the drive that holds the database; -1 for the home drive.
int32_t g_db_drive = -1;

void log_invalid(const char *what, const char *function, int line) {
  UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", what, k_source,
           function, line);
}

void log_failed(const char *what, const char *function, int line) {
  UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "%s failed\nFile: %s\nFunction: %s\nLine: %d", what, k_source, function,
           line);
}

// Maps a type outside the table to "unknown", so a bad value cannot index past the words.
const char *type_word(int32_t type) {
  return type >= RM_DRIVE_UNKNOWN && type <= RM_DRIVE_HARDDRIVE ? g_rm_drive_type_words[type] : "unknown";
}

bool ends_with(const std::string &text, char c) { return !text.empty() && text.back() == c; }

// Drops one trailing slash but keeps a lone "/": "/mnt/usb/" gives "/mnt/usb", "/" stays "/", and
// null gives an empty text.
std::string without_trailing_slash(const char *root) {
  std::string text = root ? root : "";
  if (text.size() > 1 && ends_with(text, '/')) text.pop_back();
  return text;
}

// The database directory on a drive: "<root>/.zavrel/".
std::string db_dir_on(const char *root) {
  std::string text = root;
  if (!ends_with(text, '/')) text += '/';
  return text + RM_DB_FOLDER + "/";
}

// Compares the texts only, ignoring one trailing slash on either side; a null path equals nothing,
// not even another null.
bool same_folder(const char *a, const char *b) {
  if (!a || !b) return false;
  return without_trailing_slash(a) == without_trailing_slash(b);
}

bool root_reachable(const char *root) {
  upnp_file_info info;
  return upnp_file_stat(root, &info) == 0;
}

// The match is exact, so "/mnt/usb" and "/mnt/usb/" are two different roots here. The index holds
// only while the gate stays closed, since a removal moves later entries.
int32_t find_drive(const char *root) {
  for (int32_t i = 0; i < g_drive_num; ++i)
    if (strcmp(g_drive_info[i].strRootPath, root) == 0) return i;
  return -1;
}

// Stores the drive list as "root|type" items joined by ",", the form the
// start-up reads back (the settings file keeps one line per setting), and
// rewrites the settings file. An empty table unsets it.
void store_drive_list() {
  // Two drives give, for example, "/mnt/a|flash,/mnt/b|harddrive".
  std::string list;
  for (int32_t i = 0; i < g_drive_num; ++i) {
    if (i > 0) list += ',';
    list += g_drive_info[i].strRootPath;
    list += '|';
    list += type_word(g_drive_info[i].type);
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES, list.empty() ? nullptr : list.c_str());
  writeProperties();
}

// Removes entry index from the table; later entries move down by one and
// the database drive follows its entry.
void drop_entry(int32_t index) {
  upnp_free_impl(g_drive_info[index].strRootPath);
  // Moving the structs down moves the ownership of their root texts with them; the vacated last
  // slot is cleared below so that no text is owned by two slots.
  for (int32_t i = index; i + 1 < g_drive_num; ++i) g_drive_info[i] = g_drive_info[i + 1];
  --g_drive_num;
  g_drive_info[g_drive_num] = drive_info{nullptr, RM_DRIVE_UNKNOWN};
  // With the database on entry 2, dropping entry 1 makes it entry 1, dropping entry 2 leaves -1,
  // and dropping a later entry changes nothing.
  if (g_db_drive == index) g_db_drive = -1;
  else if (g_db_drive > index) --g_db_drive;
}

// Shares (sign '+') or switches off (sign '-') the content directories on
// a drive; enabling adds a new entry for the root when none lies on it.
// The raw entries are written back: the completed forms only serve the
// comparison, so a contentbase is never written into the list.
void switch_location(const char *root, char sign) {
  // An entry is a sign, a letter, '|' and a path, such as "+A|/mnt/usb/music". The whole list is
  // collected first and joined again only when at least one entry lay on the drive.
  std::vector<std::string> entries;
  bool matched = false;
  for (int32_t i = 0;; ++i) {
    const char *raw = upnp_ini_file_get_next_CSV(UPNP_INI_CONTENTDIR, i);
    if (!raw) break;
    std::string entry = raw;
    // The same index is used for the raw and the completed form, so both describe the same entry.
    const char *completed = upnp_ini_file_get_next_dir(i);
    // Skips the three characters of the prefix: "+A|/mnt/usb/music" gives "/mnt/usb/music". A
    // completed form without that prefix takes no part in the comparison.
    const char *folder = completed && strlen(completed) >= 3 && completed[2] == '|' ? completed + 3 : nullptr;
    if (folder && entry.size() >= 3 && entry[2] == '|' && rm_path_on_root(folder, root)) {
      // Only the sign changes; the letter and the path stay as configured, so switching a drive
      // off and on again restores the entry.
      entry[0] = sign;
      matched = true;
    }
    // An entry that ends in a colon gets a slash, so "+A|C:" is written back as "+A|C:/".
    if (ends_with(entry, ':')) entry += '/';
    entries.push_back(entry);
  }
  if (matched) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) joined += (i ? "," : "") + entries[i];
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, joined.c_str());
  } else if (sign == '+') {
    // Nothing lies on the drive yet, so its root is appended: "+A|/music" with root "/mnt/usb"
    // becomes "+A|/music,+A|/mnt/usb". Switching off an unlisted drive leaves the list as it is.
    const char *old = upnp_ini_file_getString(UPNP_INI_CONTENTDIR);
    std::string value = old ? old : "";
    if (!value.empty()) value += ',';
    value += std::string("+A|") + root;
    if (ends_with(root, ':')) value += '/';
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, value.c_str());
  }
  writeProperties();
}

// Frees the heap box of a plan that could not start and opens the gate.
void plan_not_started(const char *plan, upnp_thread_param *box) {
  UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:%s - no thread for the plan", plan);
  if (box) upnp_free_impl(box);
  rm_unlock();
}

// Starts the removal plan of drive index with the gate closed; the gate is
// handed to the plan thread. Returns 0, 8 or 14 (no thread), with the gate
// opened again on failure.
int start_removal(int32_t index, const char *path, const char *caller) {
  // The index travels in a heap box because this call returns while the thread is still starting.
  // The thread frees the box; if no thread starts, plan_not_started does.
  upnp_thread_param *box = upnp_int_thread_param(index);
  if (!box) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:%s - Out of memory (%s)", caller, path);
    rm_unlock();
    return UPNP_E_NO_MEMORY;
  }
  if (!upnp_start_thread(plan_remove_thread, box, k_plan_priority)) {
    plan_not_started("plan_remove", box);
    return UPNP_E_FAILED;
  }
  return UPNP_OK;
}

struct init_context {
  int32_t added;
};

// Callback of rm_parse_drive_list, run by upnp_rm_init with the gate closed. Entries beyond the
// table size are ignored.
void add_listed_drive(const char *root, const char *word, void *) {
  if (g_drive_num >= RM_MAX_DRIVES) return;
  // A list written by hand (or by an older release) may name a drive twice.
  if (find_drive(root) >= 0) return;
  // The parser's text lives only for the duration of the callback, so the table needs its own
  // copy.
  char *copy = upnp_strdup_impl(root);
  if (!copy) return;
  g_drive_info[g_drive_num++] = drive_info{copy, rm_drive_type_of_word(word)};
  if (!root_reachable(root)) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "upnp_rm_init - can't access %s - removing from list", root);
    // The shares on a drive that is gone are switched off before its entry is dropped, which is
    // the last one because it was just appended.
    rm_disable_location(root);
    drop_entry(g_drive_num - 1);
  }
}

}  // namespace

// ---- the gate ----

void rm_lock() noexcept {
  if (!g_gate_exists.load()) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "rm_lock - critical section not initialized");
    return;
  }
  // A signal can end the wait without the gate being taken; only that case waits again.
  while (sem_wait(&g_gate) != 0 && errno == EINTR) {
  }
}

// May run on a different thread from the matching rm_lock, as the plan threads do.
void rm_unlock() noexcept {
  if (!g_gate_exists.load()) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "rm_unlock - critical section not initialized");
    return;
  }
  sem_post(&g_gate);
}

// ---- pure steps ----

int32_t rm_drive_type_of_word(const char *word) noexcept {
  if (!word) return RM_DRIVE_UNKNOWN;
  // Starts at the first real type, since "unknown" is also the answer for null and for words not
  // in the table. The comparison is case-sensitive.
  for (int32_t type = RM_DRIVE_FLASH; type <= RM_DRIVE_HARDDRIVE; ++type)
    if (strcmp(word, g_rm_drive_type_words[type]) == 0) return type;
  return RM_DRIVE_UNKNOWN;
}

int32_t rm_parse_drive_list(const char *list, void (*item)(const char *, const char *, void *),
                            void *context) noexcept {
  // Calls item for each usable "root|type" entry and returns how many there were:
  // "/mnt/a|flash,,/mnt/b|harddrive" makes two calls. The texts passed are valid only during the
  // call.
  if (!list || !item) return 0;
  int32_t count = 0;
  for (const char *at = list; *at;) {
    size_t n = strcspn(at, ",");
    std::string entry(at, n);
    at += n;
    if (*at) ++at;
    // The last bar separates the type, so a root may itself contain one: "/mnt/a|b|flash" has the
    // root "/mnt/a|b". Entries without a bar or without a root are skipped and not counted.
    size_t bar = entry.rfind('|');
    if (bar == std::string::npos || bar == 0) continue;
    std::string root = entry.substr(0, bar);
    item(root.c_str(), entry.c_str() + bar + 1, context);
    ++count;
  }
  return count;
}

int rm_space_is_enough(uint64_t size_kib, uint64_t free_kib) noexcept {
  // The room needed grows with the drive in whole steps: a drive of two and a half steps counts as
  // 2, if the cap allows, and needs 2 * RM_SPACE_UNIT_KIB free. The cap keeps very large drives
  // from demanding ever more.
  uint64_t steps = size_kib / RM_SPACE_STEP_KIB;
  if (steps > RM_SPACE_MAX_STEPS) steps = RM_SPACE_MAX_STEPS;
  // A drive below one step still needs one unit: an empty drive has no room.
  if (steps == 0) steps = 1;
  return free_kib >= steps * RM_SPACE_UNIT_KIB ? 1 : 0;
}

int rm_path_on_root(const char *path, const char *root) noexcept {
  if (!path || !root || !*root) return 0;
  // Matches whole path components: root "/mnt/usb" covers "/mnt/usb" and "/mnt/usb/x" but not
  // "/mnt/usb2".
  size_t n = strlen(root);
  if (root[n - 1] == '/') {
    if (strncmp(path, root, n) == 0) return 1;
    // A root given with its slash also covers the same folder written without it: "/mnt/usb/"
    // matches "/mnt/usb".
    return strncmp(path, root, n - 1) == 0 && path[n - 1] == '\0';
  }
  return strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// ---- plans ----

int checkCanWrite(int32_t nDrive, int32_t *pbWritable) noexcept {
  // Finds out by really writing a small file in the drive's root. The return code reports bad
  // arguments or a missing root; a drive that cannot be written is UPNP_OK with *pbWritable 0.
  if (!(nDrive >= 0 && nDrive < g_drive_num)) {
    log_invalid("nDrive >= 0 && nDrive < g_drive_num", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (!pbWritable) {
    log_invalid("pbWritable != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  *pbWritable = 0;
  const char *root = g_drive_info[nDrive].strRootPath;
  if (!root || !*root) return UPNP_E_FAILED;
  std::string path = root;
  if (!ends_with(path, '/')) path += '/';
  path += RM_WRITE_TEST_FILE;
  // A left-over file, or a link someone put there, is removed first; the
  // exclusive create then never follows a link out of the drive.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A failed create is the answer "not writable", not an error.
  if (fd < 0) return UPNP_OK;
  unsigned char bytes[RM_WRITE_TEST_SIZE];
  for (int32_t i = 0; i < RM_WRITE_TEST_SIZE; ++i) bytes[i] = static_cast<unsigned char>(i);
  ssize_t written = write(fd, bytes, sizeof bytes);
  // The result of close counts too, because some file systems report a failed write only there.
  bool closed = close(fd) == 0;
  unlink(path.c_str());
  *pbWritable = written == static_cast<ssize_t>(sizeof bytes) && closed ? 1 : 0;
  return UPNP_OK;
}

// Same contract as checkCanWrite: the return code says whether the check could be made, *pbEnough
// holds the verdict.
int checkSpace(int32_t nDrive, int32_t *pbEnough) noexcept {
  if (!(nDrive >= 0 && nDrive < g_drive_num)) {
    log_invalid("nDrive >= 0 && nDrive < g_drive_num", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (!pbEnough) {
    log_invalid("pbEnough != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  *pbEnough = 0;
  uint64_t size = 0, free_kib = 0;
  if (upnp_get_disk_info(g_drive_info[nDrive].strRootPath, &size, &free_kib) != 0) {
    log_failed("upnp_get_disk_info(g_drive_info[nDrive].strRootPath,&nSize,&nFree)", __func__, __LINE__);
    return UPNP_E_FAILED;
  }
  *pbEnough = rm_space_is_enough(size, free_kib);
  return UPNP_OK;
}

// Takes the first hard drive in table order that is writable and has room; a drive whose check
// fails is passed over. Finding none is still UPNP_OK, with *pnDrive at -1.
int find_drive_for_db(int32_t nExclude, int32_t *pnDrive) noexcept {
  if (!pnDrive) {
    log_invalid("pnDrive != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  *pnDrive = -1;
  for (int32_t i = 0; i < g_drive_num; ++i) {
    if (i == nExclude || g_drive_info[i].type != RM_DRIVE_HARDDRIVE) continue;
    int32_t writable = 0, enough = 0;
    if (checkCanWrite(i, &writable) != 0 || !writable) continue;
    if (checkSpace(i, &enough) != 0 || !enough) continue;
    *pnDrive = i;
    break;
  }
  return UPNP_OK;
}

void update_upload(const char *strRootPath) noexcept {
  // Null means the database goes to the home drive: uploads are switched off and the folder
  // settings keep their values.
  if (!strRootPath) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
    return;
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "1");
  std::string base = without_trailing_slash(strRootPath);
  // The root "/" becomes empty, so that the joined path starts with one slash and not two.
  if (base == "/") base.clear();
  for (const rm_folder &folder : k_follow_folders) {
    std::string path = base + "/" + RM_DB_FOLDER + "/" + folder.name;
    upnp_ini_file_setPropertyByKey(folder.key, path.c_str());
  }
}

// Points the settings at the new place and writes them in one go; no files are moved here. Null
// takes the home drive from the settings and fails when none is set.
int rm_place_db(const char *strRootPath) noexcept {
  update_upload(strRootPath);
  std::string dbdir;
  if (strRootPath) {
    if (strlen(strRootPath) == 0) {
      log_invalid("nLen != 0", __func__, __LINE__);
      return UPNP_E_BAD_PARAM;
    }
    dbdir = db_dir_on(strRootPath);
  } else {
    const char *home = upnp_ini_file_getString(UPNP_INI_RMHOMEDRIVE);
    if (!home) {
      log_invalid("strRootPath != NULL", __func__, __LINE__);
      return UPNP_E_BAD_PARAM;
    }
    dbdir = home;
  }
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dbdir.c_str());
  // Its default below the new database directory applies at the restart.
  upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, nullptr);
  writeProperties();
  return UPNP_OK;
}

namespace {

// Places the database on a drive (or the home drive for null) and asks for
// the restart that opens it there; no restart when dbdir points there
// already, so a drive reported again cannot make the server restart again.
void move_db(const char *root) {
  const char *home = upnp_ini_file_getString(UPNP_INI_RMHOMEDRIVE);
  std::string target = root ? db_dir_on(root) : std::string(home ? home : "");
  // Must be read before rm_place_db, which sets dbdir to the target; afterwards the two would
  // match and no restart would be asked for.
  bool already = same_folder(upnp_ini_file_getString(UPNP_INI_DBDIR), target.c_str());
  // The placing runs even when dbdir is already right, so the upload folders and the cache setting
  // are renewed as well.
  if (rm_place_db(root) != 0 || already) return;
  upnp_restart_server();
}

}  // namespace

void rm_enable_location(const char *strRootPath) noexcept {
  if (strRootPath) switch_location(strRootPath, '+');
}

void rm_disable_location(const char *strRootPath) noexcept {
  if (strRootPath) switch_location(strRootPath, '-');
}

// Runs with the gate closed. The only drive of the table is shared even when it is read-only or
// too full, and takes the database if it is a suitable hard drive. With more drives, a hard drive
// is considered for the database only while none holds it.
int rm_plan_add(int32_t nDrive) noexcept {
  if (!(nDrive >= 0 && nDrive < g_drive_num)) {
    log_invalid("nDrive >= 0 && nDrive < g_drive_num", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  const drive_info &drive = g_drive_info[nDrive];
  const bool harddrive = drive.type == RM_DRIVE_HARDDRIVE;
  int32_t writable = 0, enough = 0;
  if (g_drive_num == 1) {
    if (!harddrive) {
      rm_enable_location(drive.strRootPath);
      return UPNP_OK;
    }
    if (checkCanWrite(0, &writable) != 0) {
      log_failed("checkCanWrite(0,&bWritable)", __func__, __LINE__);
      return UPNP_E_FAILED;
    }
    if (!writable) {
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "drive %s is readonly", drive.strRootPath);
      rm_enable_location(drive.strRootPath);
      return UPNP_OK;
    }
    if (checkSpace(0, &enough) != 0) {
      log_failed("checkSpace(0,&bEnough)", __func__, __LINE__);
      return UPNP_E_FAILED;
    }
    // Shared before the verdict on space is looked at, so a full drive still offers its media.
    rm_enable_location(drive.strRootPath);
    if (!enough) {
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "not enougth space for db on %s", drive.strRootPath);
      return UPNP_OK;
    }
    g_db_drive = 0;
    move_db(drive.strRootPath);
    return UPNP_OK;
  }
  // Once a drive holds the database, later ones skip this branch and are only shared.
  if (g_db_drive == -1 && harddrive) {
    if (checkCanWrite(nDrive, &writable) != 0) {
      log_failed("checkCanWrite(nDrive,&bWritable)", __func__, __LINE__);
      return UPNP_E_FAILED;
    }
    if (!writable) {
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "drive %s is readonly", drive.strRootPath);
      return UPNP_OK;
    }
    if (checkSpace(nDrive, &enough) != 0) {
      log_failed("checkSpace(nDrive,&bEnough)", __func__, __LINE__);
      return UPNP_E_FAILED;
    }
    if (!enough) {
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "not enougth space for db on %s", drive.strRootPath);
      return UPNP_OK;
    }
    rm_enable_location(drive.strRootPath);
    // The database drive is found again by the start-up after the restart.
    move_db(drive.strRootPath);
    return UPNP_OK;
  }
  rm_enable_location(drive.strRootPath);
  return UPNP_OK;
}

// Runs while the entry is still in the table, as its root path is needed. Losing a drive without
// the database only switches off its shares; otherwise the database goes to the next suitable
// drive, or home.
int rm_plan_removed(int32_t nDrive) noexcept {
  if (!(nDrive >= 0 && nDrive < g_drive_num)) return UPNP_OK;
  rm_disable_location(g_drive_info[nDrive].strRootPath);
  if (nDrive != g_db_drive) return UPNP_OK;
  int32_t target = -1;
  // The leaving drive is excluded explicitly because its entry is dropped only after this plan.
  find_drive_for_db(nDrive, &target);
  // This index still counts the leaving entry; drop_entry corrects it later. Removing drive 0 with
  // target 2 ends with the database drive at 1.
  g_db_drive = target;
  move_db(target >= 0 ? g_drive_info[target].strRootPath : nullptr);
  return UPNP_OK;
}

void *plan_add_thread(void *) {
  upnp_init_thread("plan_add");
  if (g_drive_num > 0) {
    // The new drive is the last entry, because the gate has been closed since upnp_rm_drive_add
    // appended it.
    int32_t drive = g_drive_num - 1;
    if (rm_plan_add(drive) != 0)
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:rm_plan_add (%s) failed", g_drive_info[drive].strRootPath);
  }
  // Opens the gate that upnp_rm_drive_add closed.
  rm_unlock();
  upnp_end_thread();
}

void *plan_remove_thread(void *argument) {
  upnp_init_thread("plan_remove");
  auto *box = static_cast<upnp_thread_param *>(argument);
  int32_t drive = box ? box->value : -1;
  if (box) upnp_free_impl(box);
  if (drive >= 0 && drive < g_drive_num) {
    if (rm_plan_removed(drive) != 0)
      UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:rm_plan_add (%s) failed", g_drive_info[drive].strRootPath);
    // Dropped after the plan, which needs the index and the root, and before the list is stored,
    // so that the settings no longer name the drive. This happens even when the plan failed.
    drop_entry(drive);
    store_drive_list();
  }
  rm_unlock();
  upnp_end_thread();
}

// ---- lifecycle ----

void rm_set_default_db_dir(const char *path) noexcept {
  // Has to be called before upnp_rm_init to have an effect there. Null clears the path, and one
  // longer than RM_HOME_DRIVE_MAX is cut.
  snprintf(g_default_db_dir, sizeof g_default_db_dir, "%s", path ? path : "");
}

void upnp_rm_init() noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  std::string db = dbdir ? dbdir : "";
  if (!upnp_ini_file_getString(UPNP_INI_RMHOMEDRIVE)) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "upnp_rm_init - no rmhomedrive property specified");
    // Without a default the setting stays unset, and the check of dbdir against the home drive
    // below is skipped.
    upnp_ini_file_setPropertyByKey(UPNP_INI_RMHOMEDRIVE, g_default_db_dir[0] ? g_default_db_dir : nullptr);
    const char *home = upnp_ini_file_getString(UPNP_INI_RMHOMEDRIVE);
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "upnp_rm_init - will use rmhomedrive = %s", home ? home : "");
  }
  g_db_drive = -1;
  if (!g_gate_exists.load()) {
    // Starts with a count of 1, an open gate, shared by the threads of this process only. The flag
    // is raised after it, so the gate is not used before it exists.
    sem_init(&g_gate, 0, 1);
    g_gate_exists.store(true);
  }
  rm_lock();
  const char *list = upnp_ini_file_getString(UPNP_INI_RMDRIVES);
  if (list && *list) {
    // A private copy, because the callback may change settings while the list is being walked.
    std::string copy = list;
    rm_parse_drive_list(copy.c_str(), add_listed_drive, nullptr);
  }
  // When drives are nested and several roots cover the database directory, the last one in the
  // table wins.
  for (int32_t i = 0; i < g_drive_num; ++i)
    if (rm_path_on_root(db.c_str(), g_drive_info[i].strRootPath)) g_db_drive = i;
  const char *home = upnp_ini_file_getString(UPNP_INI_RMHOMEDRIVE);
  // The database directory is on no reachable drive and not under the home drive either, for
  // instance because its drive was unplugged while the server was down; the home drive is used
  // instead.
  if (g_db_drive == -1 && home && strncmp(db.c_str(), home, strlen(home)) != 0) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "upnp_rm_init - wrong dbdir = %s", db.c_str());
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "upnp_rm_init - use dbdir = %s", home);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, home);
    writeProperties();
  }
  rm_unlock();
  rmm_start_stop(1);
}

void upnp_rm_release() noexcept {
  if (!g_gate_exists.load()) return;
  // Waits for a running plan, which holds the gate until it is done, before the table is emptied.
  rm_lock();
  while (g_drive_num > 0) drop_entry(g_drive_num - 1);
  g_db_drive = -1;
  // Lowered before the semaphore is destroyed, so that a later call is turned away by the flag.
  g_gate_exists.store(false);
  sem_destroy(&g_gate);
}

// ---- changes ----

int upnp_rm_drive_add_impl(const char *root, const char *type_word) noexcept {
  // Expects the gate to be closed by the caller. A refused drive leaves the table and the settings
  // unchanged.
  if (!root) {
    log_invalid("strPath != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (find_drive(root) >= 0) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:upnp_rm_drive_add - drive %s already known", root);
    return UPNP_E_FAILED;
  }
  if (g_drive_num >= RM_MAX_DRIVES) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:upnp_rm_drive_add - too many drives");
    return UPNP_E_FAILED;
  }
  char *copy = upnp_strdup_impl(root);
  if (!copy) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:upnp_rm_drive_add - out of memory");
    return UPNP_E_NO_MEMORY;
  }
  g_drive_info[g_drive_num++] = drive_info{copy, rm_drive_type_of_word(type_word)};
  // Stored before the plan runs, so a restart asked for by the plan finds the drive in the
  // settings.
  store_drive_list();
  return UPNP_OK;
}

// Returns without waiting for the plan; the result tells only whether the drive was entered in the
// table.
int upnp_rm_drive_add(const char *root, const char *type_word) noexcept {
  rm_lock();
  int rc = upnp_rm_drive_add_impl(root, type_word);
  // A refused drive starts no plan: the plan would work on the last drive
  // of the table, which may hold the database and restart the server again.
  if (rc != UPNP_OK) {
    rm_unlock();
    return rc;
  }
  // From here the gate belongs to plan_add_thread, so it is not opened on this path unless no
  // thread could be started.
  if (!upnp_start_thread(plan_add_thread, nullptr, k_plan_priority)) plan_not_started("plan_add", nullptr);
  return rc;
}

int upnp_rm_drive_remove(const char *root) noexcept {
  if (!root) {
    log_invalid("strPath != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  rm_lock();
  int32_t index = find_drive(root);
  if (index < 0) {
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "LOG_RMEDIA:upnp_rm_drive_remove - no such drive %s", root);
    rm_unlock();
    return UPNP_E_FAILED;
  }
  // No rm_unlock here: the plan thread opens the gate, or start_removal does on failure.
  return start_removal(index, root, "upnp_rm_drive_remove");
}

void rmm_start_stop(int32_t flag) noexcept {
  // Only a nonzero flag with the auto-share setting on does anything.
  if (!flag || !upnp_ini_file_isSet(UPNP_INI_RMAUTOSHARE)) return;
  // The 8 extra bytes leave room for "/rmm" and the closing NUL.
  char program[UPNP_INI_PATH_MAX + 8];
  snprintf(program, sizeof program, "%s%c%s", upnp_ini_file_get_EXE_Dir(), '/', "rmm");
  int rc = system_call_no_wait(program, nullptr);
  UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_INFO, "LOG_RMEDIA:rmm_start_stop - %s %s", program,
           rc == 0 ? "started" : "already running or no room for it");
}

// ---- queries ----

int upnp_rm_dump(char **text) noexcept {
  // Hands the caller a heap copy with one "root|type" line per drive, closed by a line holding
  // only "|"; an empty table gives just that line.
  if (!text) {
    log_invalid("ppStr != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  std::string dump;
  rm_lock();
  for (int32_t i = 0; i < g_drive_num; ++i)
    dump += std::string(g_drive_info[i].strRootPath) + "|" + type_word(g_drive_info[i].type) + "\n";
  rm_unlock();
  dump += "|\n";
  *text = upnp_strdup_impl(dump.c_str());
  return *text ? UPNP_OK : UPNP_E_NO_MEMORY;
}

// Returns 1 only when the path lies on a listed drive whose root is gone and its removal plan has
// started.
int upnp_rm_check_path(const char *path) noexcept {
  if (!path || !*path || !g_gate_exists.load()) return 0;
  rm_lock();
  int32_t index = -1;
  for (int32_t i = 0; i < g_drive_num && index < 0; ++i)
    if (rm_path_on_root(path, g_drive_info[i].strRootPath)) index = i;
  if (index < 0) {
    rm_unlock();
    return 0;
  }
  // Tests the drive's root and not the path itself, so a single missing file does not count as a
  // removed drive.
  if (root_reachable(g_drive_info[index].strRootPath)) {
    // Logged before the gate opens, since a removal could free the root text right after.
    UPNP_LOG(LOG_RMEDIA, LOG_LEVEL_ERROR, "rm_check_path - drive %s is acessable", g_drive_info[index].strRootPath);
    rm_unlock();
    return 0;
  }
  return start_removal(index, path, "rm_check_path") == UPNP_OK ? 1 : 0;
}
