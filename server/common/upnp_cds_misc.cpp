#include "upnp_cds_misc.h"

#include <string>

#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_thread.h"

namespace {

constexpr int k_session_count = 128;

CriticalSection g_cds_section;
bool g_cds_section_exists = false;
void *g_sessions[k_session_count];

}  // namespace

void upnp_cds_actions_init() noexcept {
  if (g_cds_section_exists) return;
  InitializeCriticalSection(&g_cds_section);
  g_cds_section_exists = true;
  for (void *&session : g_sessions) session = nullptr;
}

void upnp_cds_actions_release() noexcept {
  if (!g_cds_section_exists) return;
  DeleteCriticalSection(&g_cds_section);
  g_cds_section_exists = false;
}

void upnp_cds_db_file_init() noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  bool ok = dbdir && *dbdir && upnp_file_create_path(dbdir) == 0;
  std::string temp = ok ? std::string(dbdir) + "/temp" : std::string();
  ok = ok && upnp_file_create_path(temp.c_str()) == 0;
  if (!ok) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:(upnp_cds_db_file_init) failed");
    upnp_request_stop(-1);
    return;
  }
  upnp_file_empty_dir(temp.c_str());
}

void upnp_cds_db_file_exit() noexcept {}

void upnp_cds_db_read_files(const std::atomic<int> *) noexcept {}

void upnp_cds_actions_check_sessions() noexcept {}
