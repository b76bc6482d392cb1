#include "upnp_eventing.h"

#include "upnp_thread.h"

namespace {

CriticalSection g_eventing_section;
bool g_eventing_section_exists = false;

}  // namespace

void upnp_eventing_init() noexcept {
  if (g_eventing_section_exists) return;
  InitializeCriticalSection(&g_eventing_section);
  g_eventing_section_exists = true;
}

void upnp_eventing_release() noexcept {
  if (!g_eventing_section_exists) return;
  DeleteCriticalSection(&g_eventing_section);
  g_eventing_section_exists = false;
}
