#pragma once

// The removable-media manager. For now its start-up and stop hooks and the
// default database location it is handed by the settings.

// Removable-media start-up.
void upnp_rm_init() noexcept;

// Deletes the removable-media lock.
void upnp_rm_release() noexcept;

// Remembers path (at most 1023 characters) as the default database location.
void rm_set_default_db_dir(const char *path) noexcept;

// Returns the remembered default database location ("" when none).
const char *rm_get_default_db_dir() noexcept;

// Called for a file the catalogue names but that cannot be found: when the
// path lies on a known removable drive whose root has gone, starts removing
// that drive's items. For now no drive is known, so nothing is removed.
void upnp_rm_check_path(const char *path) noexcept;
