// Feeds arbitrary bytes to the reader of the object files other programs
// leave in the database directory, and the upload titles of CreateObject to
// the file-name rule. Every record handed on must be made of whole property
// lines of at most the longest value, and no file name may leave its folder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_cds_createobject.h"
#include "upnp_cds_db_import.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

void check_record(void *, const char *record, size_t length) {
  size_t at = 0;
  while (at < length) {
    if (length - at < 5) __builtin_trap();
    char digits[4] = {record[at + 2], record[at + 3], record[at + 4], 0};
    unsigned long value = strtoul(digits, nullptr, 16);
    if (value > UPNP_CDS_IMPORT_MAX_VALUE) __builtin_trap();
    at += 5 + value + 1;
  }
  if (at != length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  for (int variant = 0; variant < 3; ++variant) {
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return 0;
    upnp_cds_db_read_records(in, nullptr, variant != 1, variant == 2, check_record, nullptr);
    fclose(in);
  }
  std::string title(reinterpret_cast<const char *>(data), size < 512 ? size : 512);
  title = title.c_str();
  std::string name = upnp_cds_upload_file_name(title.c_str());
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    __builtin_trap();
  return 0;
}
