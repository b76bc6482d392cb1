// Forwarders to the local renderers' hook table.

#include "upnp_ldmr_hooks.h"

#include <mutex>

#include "upnp_client_util.h"
#include "upnp_mem.h"

namespace {

// Forwards the engine's calls for the local renderers to an installed table of function pointers.
// Each call copies the table under the mutex, checks the index and its own entry, and then runs
// the hook with the mutex released. A slow hook thus holds up no other caller, and a hook may
// itself replace the table without deadlock.
std::mutex g_hooks_mutex;
// Zero-initialised, so before the first install each entry is null and the forwarders answer not
// implemented.
upnp_ldmr_hooks g_hooks = {};

upnp_ldmr_hooks current() {
  std::lock_guard<std::mutex> guard(g_hooks_mutex);
  return g_hooks;
}

}  // namespace

// The table is replaced as a whole. A call that took its copy earlier can still run an old hook
// after this returns, so those functions must remain callable.
void upnp_ldmr_set_hooks(const upnp_ldmr_hooks *hooks) noexcept {
  std::lock_guard<std::mutex> guard(g_hooks_mutex);
  g_hooks = hooks ? *hooks : upnp_ldmr_hooks{};
}

bool zr_is_ldmr(int32_t index) noexcept { return index == UPNP_LDMR_AV_INDEX || index == UPNP_LDMR_IMAGE_INDEX; }

int32_t upnp_ldmr_get_protocol_info(int32_t index, char **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.get_protocol_info) return UPNP_CLIENT_NOT_IMPLEMENTED;
  char *buffer = static_cast<char *>(upnp_malloc_impl(UPNP_LDMR_PROTOCOL_INFO_SIZE));
  if (!buffer) return UPNP_CLIENT_OUT_OF_MEMORY;
  // A hook that succeeds without writing yields an empty text instead of uninitialised memory.
  buffer[0] = '\0';
  const int32_t rc = hooks.get_protocol_info(index, buffer, UPNP_LDMR_PROTOCOL_INFO_SIZE);
  // On failure the buffer is freed here and *out keeps the null set at the start, so the caller
  // has nothing to release.
  if (rc != UPNP_CLIENT_OK) {
    if (buffer) upnp_free_impl(buffer);
    return rc;
  }
  // A hook that filled the buffer to the brim is held to it.
  buffer[UPNP_LDMR_PROTOCOL_INFO_SIZE - 1] = '\0';
  *out = buffer;
  return UPNP_CLIENT_OK;
}

int32_t upnp_ldmr_get_state(int32_t index, int32_t *state, int64_t *time_position, int64_t *byte_position,
                            int64_t *duration, int64_t *size) noexcept {
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.get_state) return UPNP_CLIENT_NOT_IMPLEMENTED;
  return hooks.get_state(index, state, time_position, byte_position, duration, size);
}

int32_t upnp_ldmr_play(int32_t index) noexcept {
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.play) return UPNP_CLIENT_NOT_IMPLEMENTED;
  return hooks.play(index);
}

int32_t upnp_ldmr_stop(int32_t index) noexcept {
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.stop) return UPNP_CLIENT_NOT_IMPLEMENTED;
  return hooks.stop(index);
}

int32_t upnp_ldmr_set_playinfo(int32_t index, const char *url, const char *metadata) noexcept {
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.set_playinfo) return UPNP_CLIENT_NOT_IMPLEMENTED;
  return hooks.set_playinfo(index, url, metadata);
}

int32_t upnp_ldmr_set_next_playinfo(int32_t index, const char *url, const char *metadata) noexcept {
  const upnp_ldmr_hooks hooks = current();
  if (!zr_is_ldmr(index) || !hooks.set_next_playinfo) return UPNP_CLIENT_NOT_IMPLEMENTED;
  return hooks.set_next_playinfo(index, url, metadata);
}
