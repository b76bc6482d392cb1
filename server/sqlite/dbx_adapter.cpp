#include "dbx_adapter.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_result.h"
#include "upnp_thread.h"

namespace {

sqlite3 *g_db = nullptr;
CriticalSection g_dbx_section;
bool g_dbx_section_exists = false;
char g_backup_file[1024] = "";

}  // namespace

void dbx_request_backup(const char *file_name) noexcept {
  snprintf(g_backup_file, sizeof g_backup_file, "%s", file_name ? file_name : "");
}

int dbx_init() noexcept {
  if (g_db) return UPNP_E_FAILED;
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir) return UPNP_E_FAILED;
  std::string path = std::string(dbdir) + "/zavrel.db";
  if (sqlite3_open(path.c_str(), &g_db) != SQLITE_OK || sqlite3_busy_timeout(g_db, 5000) != SQLITE_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] dbx_init failed. This is fatal.");
    sqlite3_close(g_db);
    g_db = nullptr;
    return UPNP_E_FAILED;
  }
  if (!g_dbx_section_exists) {
    InitializeCriticalSection(&g_dbx_section);
    g_dbx_section_exists = true;
  }
  if (g_backup_file[0]) {
    // The catalogue keeps no user metadata yet, so there is nothing that
    // could be written; say so rather than leave an empty backup behind.
    fprintf(stderr, "user-metadata backup is not available in this build\n");
    dbx_close();
    return UPNP_E_FAILED;
  }
  return UPNP_OK;
}

void dbx_close() noexcept {
  if (g_db) sqlite3_close(g_db);
  g_db = nullptr;
  if (g_dbx_section_exists) DeleteCriticalSection(&g_dbx_section);
  g_dbx_section_exists = false;
}
