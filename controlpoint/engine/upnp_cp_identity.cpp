#include "upnp_cp_identity.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_ssdp.h"

namespace {

struct identity {
  char type_char;
  bool per_instance;  // the media server's digit is the process's instance
  // The renderers' identity leaves the friendly name out: the name is the
  // user's to change (and is written to the settings only after the first
  // start), while a control point that remembers a renderer by its UDN
  // must find it under the same one after every start and every rename.
  bool named;
  int32_t digit;
  std::once_flag once;
  const char *text;
};

identity g_server = {'5', true, true, 0, {}, nullptr};
identity g_renderer = {'6', false, false, 0, {}, nullptr};
identity g_renderer2 = {'6', false, false, 1, {}, nullptr};
identity g_ruis = {'7', false, true, 0, {}, nullptr};
identity g_ruic = {'8', false, true, 0, {}, nullptr};
identity g_mtp = {'9', false, true, 0, {}, nullptr};

const char *identity_of(identity *kind) {
  // The first request comes during start-up; call_once also keeps two
  // early threads from making it twice.
  std::call_once(kind->once, [kind] {
    uint8_t mac[6];
    upnp_get_mac(mac);
    int32_t digit = kind->per_instance ? upnp_net_get_hooks().instance : kind->digit;
    char text[UPNP_CP_UDN_SIZE];
    const char *name = kind->named ? upnp_ini_file_getString(UPNP_INI_KEY_FRIENDLYNAME) : nullptr;
    if (upnp_cp_udn_format(text, sizeof text, mac, name, kind->type_char, digit) < 0) text[0] = '\0';
    char *copy = upnp_strdup_impl(text);
    if (!copy) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "[Critical] - LOG_SYSTEM:Out of memory creating device UDN");
      upnp_print_message_to_console(LOG_LEVEL_CRITICAL, LOG_SYSTEM,
                                    "[Critical] - LOG_SYSTEM:Out of memory creating device UDN");
      upnp_log_shutdown_on_critical_error();
      return;
    }
    kind->text = copy;
  });
  return kind->text ? kind->text : "";
}

}  // namespace

int upnp_cp_udn_format(char *out, size_t size, const uint8_t mac[6], const char *friendly_name, char type_char,
                       int32_t instance) noexcept {
  if (!out || size == 0 || !mac) return -1;
  uint8_t seed[10];
  memcpy(seed, UPNP_CP_UDN_SEED, sizeof seed);
  if (friendly_name && *friendly_name) {
    uint32_t sum = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(friendly_name); *p; ++p) sum += *p;
    seed[9] = static_cast<uint8_t>(sum & 0xff);
  }
  int n = snprintf(out, size, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", seed[0],
                   seed[1], seed[2], seed[3], seed[4], seed[5], seed[6], seed[7], seed[8], seed[9], mac[0], mac[1],
                   mac[2], mac[3], mac[4], mac[5]);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  out[6] = type_char;
  out[7] = static_cast<char>('0' + instance % 10);
  return n;
}

const char *upnp_get_server_udn() noexcept { return identity_of(&g_server); }
const char *upnp_get_renderer_udn() noexcept { return identity_of(&g_renderer); }
const char *upnp_get_renderer2_udn() noexcept { return identity_of(&g_renderer2); }
const char *upnp_get_ruis_udn() noexcept { return identity_of(&g_ruis); }
const char *upnp_get_ruic_udn() noexcept { return identity_of(&g_ruic); }
const char *upnp_get_mtp_udn() noexcept { return identity_of(&g_mtp); }

void upnp_cp_install_identities() noexcept {
  const upnp_ssdp_identities identities = {upnp_get_server_udn, upnp_get_renderer_udn, upnp_get_ruis_udn,
                                           upnp_get_ruic_udn, upnp_get_mtp_udn};
  upnp_ssdp_set_identities(&identities);
  // The renderer peers of the control point know RenderingControl in its
  // device form.
  upnp_ssdp_set_renderingcontrol_type(SSDP_RENDERINGCONTROL_DEVICE_TYPE);
}
