#include "upnp_removable_media.h"

#include <cstdio>

#include "upnp_thread.h"

namespace {

CriticalSection g_rm_section;
bool g_rm_section_exists = false;
char g_default_db_dir[1024] = "";

}  // namespace

void upnp_rm_init() noexcept {
  if (g_rm_section_exists) return;
  InitializeCriticalSection(&g_rm_section);
  g_rm_section_exists = true;
}

void upnp_rm_release() noexcept {
  if (!g_rm_section_exists) return;
  DeleteCriticalSection(&g_rm_section);
  g_rm_section_exists = false;
}

void rm_set_default_db_dir(const char *path) noexcept {
  snprintf(g_default_db_dir, sizeof g_default_db_dir, "%s", path ? path : "");
}

const char *rm_get_default_db_dir() noexcept { return g_default_db_dir; }

void upnp_rm_check_path(const char *) noexcept {}
