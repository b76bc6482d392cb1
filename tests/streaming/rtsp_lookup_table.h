#pragma once

// The catalogue's lookup table with one file lookup of a test program's own,
// for the RTSP tests, the fuzz target and the benchmark.

#include <cstdint>

#include "upnp_cds_lookups.h"

typedef void (*rtsp_test_file_lookup)(char *id, char **path, int64_t *duration, char **mime,
                                      int32_t *wav_header_length);

// One table per lookup, to install with db_set_lookup_hooks.
template <rtsp_test_file_lookup Lookup>
const db_lookup_hooks *rtsp_lookup_table() {
  static const db_lookup_hooks hooks = [] {
    db_lookup_hooks table{};
    table.filename_duration_wav_header_length = Lookup;
    return table;
  }();
  return &hooks;
}
