#pragma once

// A fresh catalogue file per test in a scratch folder, the log in a file
// the test can read, and the accounting check of the shared fixture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace zm_test {

class DbxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upnp_mem_init();
    // Texts that the settings store loads on first use and keeps are loaded
    // here, outside the memory checks.
    upnp_free_impl(upnp_ini_file_translate("missingvalue"));
    db_object *audio = db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
    EXPECT_NE(db_object_get_prop(audio, DB_PROP_UPNP_ALBUM), nullptr);
    db_object_release(audio);
  }

  void SetUp() override {
    log_path_ = dir_.file("log.txt");
    ASSERT_EQ(upnp_log_init(log_path_.c_str()), 1);
    upnp_log_set_mode(LOG_DB);
    use_folder(dir_.path());
    ASSERT_EQ(dbx_init(), 0);
    start_ = upnp_mem_used();
  }

  void TearDown() override {
    dbx_close();
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), start_);
    upnp_log_set_mode(0);
    upnp_log_exit();
  }

  static void use_folder(const std::string &folder) {
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, folder.c_str());
  }

  std::string db_path() const { return dir_.file("zavrel.db"); }
  std::string log() const { return read_file(log_path_); }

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

  ScratchDir dir_;
  std::string log_path_;
  int32_t start_ = 0;
};

// Removes a catalogue file (or whatever stands in its place) with its side
// files.
inline void remove_with_test_files(const std::string &path) {
  std::error_code ignored;
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove_all(path + suffix, ignored);
}

// Builds an object from (id, value) pairs, the first pair at the tail.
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
