#pragma once

// The settings the device stack reads, by name. Each program links one
// settings store (upnp_ini_file.h) with key numbers of its own: the media
// server's fixed table, the control point's store that grows at run time.
// The shared code of upnp/ therefore never uses a store's key numbers; it
// names the setting here and the table below resolves the name through
// upnp_ini_file_getPropertyKey of the store the program linked. A name the
// store does not know reads as unset (null, 0) and cannot be set.
//
// A resolved key is remembered: both stores give a name the same key for
// the life of the process. A name not found is looked up again, since the
// control point's store creates properties after start-up.

#include <cstdint>

enum upnp_setting : int32_t {
  UPNP_SETTING_IP = 0,
  UPNP_SETTING_NICRESTART,
  UPNP_SETTING_HTTPPORT,
  UPNP_SETTING_SSDPTTL,
  UPNP_SETTING_CLEARCLIENTSONRESTART,
  UPNP_SETTING_DISABLELOCALSSDP,
  UPNP_SETTING_FRIENDLYNAME,
  // The media server's own; the control point's store has none of them.
  UPNP_SETTING_DYNDNS,
  UPNP_SETTING_HTTPREMOTEPORT,
  UPNP_SETTING_ENABLEWEB,
  UPNP_SETTING_CLIENTAUTOENABLE,
  UPNP_SETTING_UPLOADENABLED,
  UPNP_SETTING_ACCESSUSER,
  UPNP_SETTING_ACCESSPWD,
  UPNP_SETTING_RTPPORT,
  UPNP_SETTING_CONTENTBASE,
  UPNP_SETTING_ADSERVICEPASSWORD,
  UPNP_SETTING_VARNELRPCPORT,
  UPNP_SETTING_COUNT,
};

// The names, by upnp_setting, as the stores spell them.
extern const char *const g_upnp_setting_names[UPNP_SETTING_COUNT];

// Returns the linked store's key of setting, or -1 when the store has no
// property of that name.
int32_t upnp_setting_key(upnp_setting setting) noexcept;

// Returns the key of any name, or -1 when the store has none (its own
// no-key value is never handed out).
int32_t upnp_setting_key_of_name(const char *name) noexcept;

// The effective text (owned by the store) or null; the number, 0 when unset.
const char *upnp_setting_string(upnp_setting setting) noexcept;
int32_t upnp_setting_int(upnp_setting setting) noexcept;

// Stores a copy of value (null unsets); 1 when the stored value changed, 0
// otherwise, also for a setting the store lacks.
int upnp_setting_set(upnp_setting setting, const char *value) noexcept;
