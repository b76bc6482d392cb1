#include "upnp_database_scanner.h"

#include <atomic>
#include <cstring>

#include "upnp_ini_file_server.h"

namespace {

void no_updating() {}
void no_location_update(int32_t, char) {}
int no_rescan() { return 0; }
void no_scan(const char *, char, int32_t, int32_t, int32_t) {}
void no_location_data(int32_t) {}
int not_active() { return 0; }
void drop_job(const char *, const char *, const char *, int32_t, int32_t, int32_t) {}
void no_times(const char *, int, uint64_t, uint64_t, uint64_t) {}
void no_update(const char *, int32_t) {}
char no_filetype(const char *) { return 'X'; }
int unchanged(int32_t) { return 1; }
int no_remove(const char *) { return 0; }
void no_entry(const char *, char, int32_t, int32_t) {}
void no_read(const char *, char, int32_t) {}
void no_rescan_request() {}
void no_directory_update(const char *) {}
int32_t never_updated(const char *) { return 0; }

// Clears both outputs, each of them optional, so the caller does not go on with a stale pointer or
// flag.
int not_found(const char *, const char *, char **found, int32_t *is_url) {
  if (found) *found = nullptr;
  if (is_url) *is_url = 0;
  return 0;
}

// The catalogue's own folder is never watched, whatever else the scanner
// leaves out.
int database_folder_only(const char *path) {
  // A null path or an unset folder answers 1, like a match; the test must come first because
  // strstr takes no null.
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!path || !dbdir || !*dbdir) return 1;
  return strstr(path, dbdir) ? 1 : 0;
}

// Entries are positional and must follow the member order of the struct. Some share a signature,
// such as no_rescan and not_active, so swapping them would still compile.
constexpr upnp_database_scanner_hooks k_stand_ins = {
    no_updating, no_location_update, no_rescan,      no_scan,          no_location_data,     not_active,
    drop_job,    database_folder_only, not_found,    no_filetype,      no_times,             no_update,
    unchanged,   no_remove,            no_entry,     no_rescan_request, no_directory_update, never_updated,
    no_read,
};

// Two tables: the one in use is never written while readers may hold it;
// installing happens before the threads that read it start.
upnp_database_scanner_hooks g_tables[2] = {k_stand_ins, k_stand_ins};
std::atomic<int> g_current{0};

template <typename F>
void fill(F &entry, F given, F stand_in) {
  entry = given ? given : stand_in;
}

}  // namespace

void upnp_database_set_scanner_hooks(const upnp_database_scanner_hooks *hooks) noexcept {
  int next = 1 - g_current.load();
  upnp_database_scanner_hooks &t = g_tables[next];
  const upnp_database_scanner_hooks given = hooks ? *hooks : upnp_database_scanner_hooks{};
  fill(t.start_updating, given.start_updating, k_stand_ins.start_updating);
  fill(t.set_location_update, given.set_location_update, k_stand_ins.set_location_update);
  fill(t.rescan_was_requested, given.rescan_was_requested, k_stand_ins.rescan_was_requested);
  fill(t.scan_directory, given.scan_directory, k_stand_ins.scan_directory);
  fill(t.read_location_data_from_db, given.read_location_data_from_db, k_stand_ins.read_location_data_from_db);
  fill(t.file_scanner_active, given.file_scanner_active, k_stand_ins.file_scanner_active);
  fill(t.add_to_queue, given.add_to_queue, k_stand_ins.add_to_queue);
  fill(t.folder_check_blacklist, given.folder_check_blacklist, k_stand_ins.folder_check_blacklist);
  fill(t.locate_playlist_file, given.locate_playlist_file, k_stand_ins.locate_playlist_file);
  fill(t.filetype_by_extension, given.filetype_by_extension, k_stand_ins.filetype_by_extension);
  fill(t.mark_time, given.mark_time, k_stand_ins.mark_time);
  fill(t.action_update, given.action_update, k_stand_ins.action_update);
  fill(t.location_still_unchanged, given.location_still_unchanged, k_stand_ins.location_still_unchanged);
  fill(t.action_remove, given.action_remove, k_stand_ins.action_remove);
  fill(t.add_dir_entry, given.add_dir_entry, k_stand_ins.add_dir_entry);
  fill(t.trigger_rescan, given.trigger_rescan, k_stand_ins.trigger_rescan);
  fill(t.set_directory_update, given.set_directory_update, k_stand_ins.set_directory_update);
  fill(t.file_last_updated_time, given.file_last_updated_time, k_stand_ins.file_last_updated_time);
  fill(t.read_dir_entry, given.read_dir_entry, k_stand_ins.read_dir_entry);
  // Stored last, so that a reader loading the new index finds a completely filled table.
  g_current.store(next);
}

const upnp_database_scanner_hooks &upnp_database_scanner() noexcept { return g_tables[g_current.load()]; }
