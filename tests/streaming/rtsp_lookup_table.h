#pragma once

// The delivery's lookup table with one file lookup of a test program's own,
// for the RTSP tests, the fuzz target and the benchmark.

#include <cstdint>

#include "http_delivery_hooks.h"

typedef void (*rtsp_test_file_lookup)(char *id, char **path, int64_t *duration, char **mime,
                                      int32_t *wav_header_length);

// A static table (it must outlive every request) per lookup.
template <rtsp_test_file_lookup Lookup>
const HTTP_delivery_hooks *rtsp_lookup_table() {
  static const HTTP_delivery_hooks hooks = [] {
    HTTP_delivery_hooks table{};
    table.filename_duration_wav_header_length = Lookup;
    return table;
  }();
  return &hooks;
}
