// Feeds a stored drive list and, after the first NUL byte, a mount table
// to their parsers: the removable-media manager's reading of rmdrives and
// the monitor's reading of the mount table, with the report path made for
// each mount point. Beside memory faults it traps when a drive item holds
// a comma or an empty root, or when a report path could carry a second
// parameter or a line break to the server.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rmm_monitor.h"
#include "upnp_removable_media.h"

namespace {

void check_item(const char *root, const char *word, void *) {
  if (!*root || strchr(root, ',') || strchr(word, ',')) __builtin_trap();
  if (rm_drive_type_of_word(word) < RM_DRIVE_UNKNOWN || rm_drive_type_of_word(word) > RM_DRIVE_HARDDRIVE)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string list = input.substr(0, nul);
  rm_parse_drive_list(list.c_str(), check_item, nullptr);
  if (nul == std::string::npos) return 0;
  std::string table = input.substr(nul + 1);
  for (const rmm_mount &mount : rmm_parse_mount_table(table.data(), table.size())) {
    for (const char *type : {"flash", ""}) {
      std::string path = rmm_report_path(mount.target, type);
      size_t query = path.find('?');
      if (path.find_first_of("\r\n") != std::string::npos ||
          (query != std::string::npos && path.find('&', query) != path.rfind("&mediatype=")))
        __builtin_trap();
    }
  }
  return 0;
}
