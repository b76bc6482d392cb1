#pragma once

// The plugin launcher: runs the outside programs described by the "*.plugin"
// files of the plugins folder beside the program (the online-feed import
// plugin above all) on their schedule, without waiting for them. Only the
// scanner thread runs passes; the force call may come from any thread.

#include <time.h>

#include <cstddef>
#include <cstdint>

// Descriptor slots and the bytes of each (a descriptor's first 1023 bytes
// are read). At most UPNP_PLUGIN_SLOTS - 1 descriptors are kept.
constexpr int32_t UPNP_PLUGIN_SLOTS = 10;
constexpr size_t UPNP_PLUGIN_DESCRIPTOR_SIZE = 1024;
// Entries of the table of remembered start and modification times.
constexpr int32_t UPNP_PLUGIN_RUN_TABLE_SIZE = 10;
// Seconds between two passes that do anything.
constexpr int32_t UPNP_PLUGIN_PASS_INTERVAL = 30;
// Seconds a forced pass comes after the force call (about).
constexpr int32_t UPNP_PLUGIN_FORCE_DELAY = 5;
// Room of a plugin's parameters written out as one text, terminating NUL
// included; a command whose parameters take more is not started.
constexpr size_t UPNP_PLUGIN_PARAMETER_SIZE = 4096;

// What the launcher needs of the online service, which sits above it: the
// path of its keystore file for the "keystore" plugin variable. The media
// server program installs the service's table at start
// (server/upnp_mediaserver_hooks.cpp), before the scanner thread (which
// runs the launcher) starts; the table is copied at install and read
// without a lock. A null entry (or no table) leaves the variable unset, so
// a plugin that names it is not started.
struct upnp_plugins_hooks {
  // A new heap text (accounting allocator; the launcher frees it) with the
  // keystore file's path, or null when there is none.
  char *(*keystore_file_name)();
};

// Lifecycle.

// Installs a copy of the table; null goes back to the stand-in. Call before
// the scanner thread starts.
void upnp_plugins_set_hooks(const upnp_plugins_hooks *hooks) noexcept;

// Forgets the descriptors read, the remembered times, the force flag and
// the time of the last pass, so that the next pass reads the folder again.
// Children already started stay in the child table (terminate_active_processes
// ends them at the stop).
void upnp_plugins_release() noexcept;

// Makes the launcher read descriptors from dir instead of the plugins
// folder beside the program (installations that keep plugins elsewhere, and
// tests); null goes back to the folder beside the program.
void upnp_plugins_set_directory(const char *dir) noexcept;

// Changes.

// One launcher pass at time now (seconds since the epoch): starts every
// plugin that is due. Does nothing within 30 s of the last pass. Called by
// the scanner thread on every round.
void upnp_launch_plugins(time_t now) noexcept;

// Makes the next pass, about 5 s from now, start every plugin whose
// variables are satisfied regardless of its period or watched file. Used by
// the RPC interface and the online-account code.
void upnp_force_plugins() noexcept;
