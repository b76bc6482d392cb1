#include "upnp_http_cgi.h"

#include "upnp_run_state.h"
#include "upnp_thread.h"

namespace {

CriticalSection g_cgi_section;
CriticalSection g_scaler_section;
bool g_cgi_sections_exist = false;

}  // namespace

void http_cgi_init() noexcept {
  if (g_cgi_sections_exist) return;
  InitializeCriticalSection(&g_cgi_section);
  InitializeCriticalSection(&g_scaler_section);
  g_cgi_sections_exist = true;
}

void http_cgi_release() noexcept {
  if (!g_cgi_sections_exist) return;
  DeleteCriticalSection(&g_cgi_section);
  DeleteCriticalSection(&g_scaler_section);
  g_cgi_sections_exist = false;
}

void *cache_size_keeper(void *) {
  upnp_init_thread("cache_size_keeper");
  // The cache holds nothing until converters exist; the thread keeps its
  // place in the start and stop order and ends with the modules.
  while (g_file_server_running.load() == 1) Sleep(10);
  upnp_end_thread();
}

void upnp_delete_from_cache(const db_object *) noexcept {}
