#include "upnp_cds_hooks.h"

#include <atomic>

#include "cds_standins.h"

namespace {

// Read by every connection thread; the table itself is the installer's and
// never changes once installed.
std::atomic<const upnp_cds_hooks *> g_hooks{nullptr};

template <typename Function>
void fill(Function &entry, Function standin) {
  if (!entry) entry = standin;
}

}  // namespace

void upnp_cds_set_hooks(const upnp_cds_hooks *hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }

upnp_cds_hooks upnp_cds_current_hooks() noexcept {
  const upnp_cds_hooks *installed = g_hooks.load(std::memory_order_acquire);
  upnp_cds_hooks hooks = installed ? *installed : g_upnp_cds_standins;
  const upnp_cds_hooks &s = g_upnp_cds_standins;
  fill(hooks.get_search_capabilities, s.get_search_capabilities);
  fill(hooks.get_sort_capabilities, s.get_sort_capabilities);
  fill(hooks.get_system_update_id, s.get_system_update_id);
  fill(hooks.browse_children, s.browse_children);
  fill(hooks.browse_metadata, s.browse_metadata);
  fill(hooks.x_browsebyletter_children, s.x_browsebyletter_children);
  fill(hooks.x_browsebyletter_metadata, s.x_browsebyletter_metadata);
  fill(hooks.search, s.search);
  fill(hooks.createobject, s.createobject);
  fill(hooks.destroyobject, s.destroyobject);
  fill(hooks.update_object, s.update_object);
  fill(hooks.import_resource, s.import_resource);
  fill(hooks.get_transfer_progress, s.get_transfer_progress);
  fill(hooks.createreference, s.createreference);
  fill(hooks.ifo_uri_for_object, s.ifo_uri_for_object);
  return hooks;
}

void upnp_cds_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept {
  if (!uri) return;
  *uri = nullptr;
  upnp_cds_current_hooks().ifo_uri_for_object(object_id, request, uri);
}
