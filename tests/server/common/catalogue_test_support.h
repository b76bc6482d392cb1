#pragma once

// What the catalogue tests share: media folders under the build tree (the
// scanner leaves /tmp alone, so shared folders never lie there), a fresh
// catalogue with the data and database folders in one of them, and a
// scanner whose calls the tests record or answer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace zm_test {

// A folder where the scanner walks (zm_test::media_base), removed with its
// contents at the end.
class MediaDir {
 public:
  MediaDir() {
    std::string base = media_base();
    std::string pattern = base + "/media.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~MediaDir() {
    if (!path_.empty()) upnp_file_remove_dir_tree(path_.c_str(), nullptr);
  }
  MediaDir(const MediaDir &) = delete;
  MediaDir &operator=(const MediaDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Creates the folders of name and writes the file.
  std::string put(const std::string &name, const std::string &data) const {
    std::string full = file(name);
    std::string folder = full.substr(0, full.rfind('/'));
    upnp_file_create_path(folder.c_str());
    write_file(full, data);
    return full;
  }

 private:
  std::string path_;
};

// A scanner that records the jobs it is handed and answers the entry
// lookups of the playlist readers: URLs as they are, absolute paths and
// paths relative to the playlist's folder when the file exists.
struct FakeScanner {
  struct job {
    std::string path;
    int32_t is_directory;
    int32_t location;
    int32_t action;
    bool operator==(const job &o) const {
      return path == o.path && is_directory == o.is_directory && location == o.location && action == o.action;
    }
  };
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<job> &jobs() {
    static std::vector<job> j;
    return j;
  }
  static std::vector<std::string> &scanned() {
    static std::vector<std::string> s;
    return s;
  }
  // What scan_directory does with a folder; none by default.
  static std::function<void(const char *folder, int32_t location)> &on_scan() {
    static std::function<void(const char *, int32_t)> f;
    return f;
  }
  static int &rescan() {
    static int r = 0;
    return r;
  }

  static void add_to_queue(const char *, const char *path, const char *, int32_t is_directory, int32_t location,
                           int32_t action) {
    std::lock_guard<std::mutex> guard(lock());
    jobs().push_back({path ? path : "", is_directory, location, action});
  }
  static void scan_directory(const char *folder, char, int32_t, int32_t, int32_t location) {
    {
      std::lock_guard<std::mutex> guard(lock());
      scanned().push_back(folder);
    }
    if (on_scan()) on_scan()(folder, location);
  }
  static int rescan_was_requested() { return rescan(); }
  static int locate(const char *entry, const char *playlist, char **found, int32_t *is_url) {
    *found = nullptr;
    *is_url = 0;
    std::string e = entry;
    for (const char *scheme : {"http://", "https://", "mms://"}) {
      if (e.rfind(scheme, 0) == 0) {
        *found = upnp_strdup_impl(entry);
        *is_url = 1;
        return e[0] == 'm' ? 2 : 1;
      }
    }
    std::string folder = playlist;
    folder = folder.substr(0, folder.rfind('/'));
    std::string path = e[0] == '/' ? e : folder + "/" + e;
    if (!exists(path)) return 0;
    *found = upnp_strdup_impl(path.c_str());
    return 1;
  }
  static char filetype(const char *extension) {
    std::string e = extension ? extension : "";
    if (e == "jpg") return 'P';
    if (e == "avi") return 'V';
    if (e == "mp3") return 'M';
    return 'X';
  }

  static void install() {
    {
      std::lock_guard<std::mutex> guard(lock());
      jobs().clear();
      scanned().clear();
    }
    on_scan() = nullptr;
    rescan() = 0;
    upnp_database_scanner_hooks hooks{};
    hooks.add_to_queue = add_to_queue;
    hooks.scan_directory = scan_directory;
    hooks.rescan_was_requested = rescan_was_requested;
    hooks.locate_playlist_file = locate;
    hooks.filetype_by_extension = filetype;
    upnp_database_set_scanner_hooks(&hooks);
  }
  static std::vector<job> taken() {
    std::lock_guard<std::mutex> guard(lock());
    return jobs();
  }
};

// A fresh catalogue: data and database folders in a media folder, the
// location list and the playlist counter set up, the fake scanner
// installed, the module run flag raised; everything undone at the end.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    std::string data = media_.file("data");
    const char *argv[] = {"test", "-appdata", data.c_str()};
    upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
    db_dir_ = media_.file("db");
    upnp_file_create_path(db_dir_.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, db_dir_.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_SCANTIME, "-1");
    log_path_ = media_.file("log.txt");
    ASSERT_EQ(upnp_log_init(log_path_.c_str()), 1);
    upnp_log_set_mode(LOG_DB | LOG_SCAN);
    ASSERT_EQ(dbx_init(), 0);
    FakeScanner::install();
    upnp_database_init_local_sources();
    upnp_database_playlists_init();
    g_file_server_running.store(1);
  }

  void TearDown() override {
    upnp_database_free_local_sources();
    upnp_database_playlists_release();
    g_file_server_running.store(0);
    upnp_database_set_scanner_hooks(nullptr);
    dbx_queue_set_item_writer(nullptr);
    dbx_queue_set_flush_bracket(nullptr);
    dbx_close();
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, nullptr);
    upnp_log_set_mode(0);
    upnp_log_exit();
    upnp_mem_fail_after(-1);
  }

  // Shares the folders: contentdir entries such as "+M|/folder".
  static void share(const std::vector<std::string> &entries) {
    std::string value;
    for (const std::string &e : entries) value += (value.empty() ? "" : ",") + e;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, value.empty() ? nullptr : value.c_str());
  }

  // The first column of every row of a query, "NULL" for SQL NULL.
  static std::vector<std::string> column(const std::string &sql) {
    upnp_string *text = upnp_string_create(sql.c_str(), 0);
    RowSet rows{};
    std::vector<std::string> values;
    if (dbx_query3(&text, &rows) != 0) values.push_back("<failed>");
    for (int32_t i = 0; i < rows.count; ++i)
      values.push_back(rows.rows[i]->value[0] ? rows.rows[i]->value[0] : "NULL");
    dbx_rowset_free(&rows);
    return values;
  }
  static std::string one(const std::string &sql) {
    std::vector<std::string> values = column(sql);
    return values.empty() ? "<none>" : values[0];
  }

  std::string locations_file() const { return media_.file("data/zavrelmedia-locations.db"); }
  std::string log() const { return read_file(log_path_); }

  MediaDir media_;
  std::string db_dir_;
  std::string log_path_;
};

// The view engine's registrations, installed as the media server installs
// them: the view entries of the settings store, the client profiles, the
// seen-client list and the ContainerUpdateIDs source of eventing.
inline void install_view_hooks() {
  upnp_ini_file_set_view_hooks(views_view_exists, views_get_default_view_name);
  upnp_client_db_hooks db_hooks{};
  db_hooks.view_exists = views_view_exists;
  db_hooks.default_view_name = views_get_default_view_name;
  db_hooks.tree_view_name = upnp_ini_file_get_tree_view_name;
  db_hooks.settings_changed = upnp_settings_changed;
  upnp_client_db_set_hooks(&db_hooks);
  upnp_client_table_hooks table_hooks{};
  table_hooks.view_exists = views_view_exists;
  table_hooks.tree_view_name = upnp_ini_file_get_tree_view_name;
  upnp_client_table_set_hooks(&table_hooks);
  upnp_eventing_set_container_ids_source(views_collect_container_update_ids);
}

// The catalogue's write path installed into the write queue as the media
// server installs it, then started (upnp_database_item_stop ends it; the
// fixture's end removes the registrations).
inline void start_item_write_path() {
  dbx_queue_set_item_writer(upnp_database_item_queue_writer);
  dbx_queue_set_flush_bracket(upnp_database_item_queue_bracket);
  upnp_database_item_start();
}

inline db_object *make_object(const std::vector<std::pair<int, std::string>> &properties) {
  db_object *object = nullptr;
  for (const auto &p : properties) object = db_object_add_prop(object, p.first, upnp_strdup_impl(p.second.c_str()), 0);
  return object;
}

inline std::string prop(const db_object *object, int id) {
  const char *value = db_object_get_prop(object, id);
  return value ? value : "<null>";
}

}  // namespace zm_test
