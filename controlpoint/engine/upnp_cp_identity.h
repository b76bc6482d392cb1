#pragma once

// The unique device names of the devices the control-point program offers:
// its media server, renderer, second (image) renderer, remote-UI server,
// remote-UI client and MTP device. Each is made on first request from the
// machine's MAC address, the friendly name of the settings (not for the two
// renderers, whose identity stays the same across starts and renames) and
// the kind's type character and instance digit, and kept for the life of
// the process: it changes between runs when the MAC (or a name it is made
// from) changes, never within one.

#include <cstddef>
#include <cstdint>

// Room of one identity text, terminating NUL included.
constexpr size_t UPNP_CP_UDN_SIZE = 256;

// The seed the identity bytes start from (its first ten bytes).
#define UPNP_CP_UDN_SEED "ZavrelMedia"

// Formats the identity of one kind into out: the ten seed bytes (the tenth
// replaced by the byte sum of friendly_name modulo 256 when it is not null
// or empty) and the six MAC bytes as "uuid:" 8-4-4-4-12 lower-case hex, with
// the seventh character replaced by type_char and the eighth by the digit
// of instance. Returns the length, or -1 when it does not fit.
int upnp_cp_udn_format(char *out, size_t size, const uint8_t mac[6], const char *friendly_name, char type_char,
                       int32_t instance) noexcept;

// The identities (texts owned by this module, valid for the life of the
// process). The first call of each makes it; no memory for it is a
// critical error that ends the process.
const char *upnp_get_server_udn() noexcept;
const char *upnp_get_renderer_udn() noexcept;
const char *upnp_get_renderer2_udn() noexcept;
const char *upnp_get_ruis_udn() noexcept;
const char *upnp_get_ruic_udn() noexcept;
const char *upnp_get_mtp_udn() noexcept;

// Installs these identities for the SSDP rows of the program's devices.
void upnp_cp_install_identities() noexcept;
