// Feeds an import log as the feed plugin might leave it and a feed id (the
// two parts split at the first NUL byte) to the log's feed lookup and the
// feed-id check. A feed is listed only by a whole line; an id the check
// takes can never climb out of its "OSID<id>/" folder.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_online_feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(memchr(bytes, '\0', size));
  std::string log(bytes, split ? static_cast<size_t>(split - bytes) : size);
  std::string id = split ? std::string(split + 1, size - static_cast<size_t>(split - bytes) - 1) : "";
  id = id.substr(0, id.find('\0'));

  int unavailable = -1;
  int listed = upnp_online_service_log_lists_feed(log.c_str(), id.c_str(), &unavailable);
  if (listed) {
    // The line is there whole: at the start or after a line feed, ended by one.
    bool found = false;
    for (char mark : {'+', '-'}) {
      std::string line = std::string(1, mark) + id + "\n";
      found = found || log.compare(0, line.size(), line) == 0 || log.find("\n" + line) != std::string::npos;
    }
    if (!found) __builtin_trap();
  } else if (unavailable != 0) {
    __builtin_trap();
  }
  if (upnp_online_service_feed_id_is_valid(id.c_str())) {
    if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos ||
        id.size() > UPNP_ONLINE_FEED_ID_MAX)
      __builtin_trap();
    for (char c : id)
      if (static_cast<unsigned char>(c) < ' ') __builtin_trap();
  }
  return 0;
}
