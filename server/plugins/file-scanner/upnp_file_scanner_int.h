#pragma once

// Shared between the files of the scanner module.

#include <atomic>
#include <cstdint>

#include "upnp_file_scanner.h"

// The scan-active flag: 1 at program start, set whenever the catalogue
// changes, cleared at the start of each scanner cycle.
extern std::atomic<int> g_scan_active;

// The first row of the extension table whose extension equals ext without
// regard to case (class not considered), or null.
file_type_entry *upnp_file_scanner__row_by_extension(const char *ext) noexcept;

// Adds one parse to a row's totals.
void upnp_file_scanner__add_parse(file_type_entry *row, uint64_t total_ms) noexcept;

// Sets every timing field of every row (end row included) to zero.
void upnp_file_scanner__reset_statistics() noexcept;

// The text after the last '.' of the whole path, or null.
const char *upnp_file_scanner__extension(const char *path) noexcept;
