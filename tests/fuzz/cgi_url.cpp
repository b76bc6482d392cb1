// The conversion URL reader of the "/cgi-bin" handler, and the template
// expansion that turns its numbers and a file name into converter
// arguments.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "upnp_http_cgi.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (upnp_mem_init(), true);
  (void)ready;
  std::string url(reinterpret_cast<const char *>(data), size);
  url.erase(strnlen(url.c_str(), url.size()));
  http_cgi_url parsed;
  if (!http_cgi_parse_url(url.c_str(), &parsed)) return 0;
  if (parsed.width < 0 || parsed.height < 0 || parsed.start < 0 || parsed.length < 0 || parsed.bitrate < 0)
    __builtin_trap();
  char width[16], height[16];
  snprintf(width, sizeof width, "%d", parsed.width);
  snprintf(height, sizeof height, "%d", parsed.height);
  char *arguments[40];
  bool scaling = false;
  int32_t n = http_cgi_expand_template(url.c_str(), parsed.object_id, parsed.desc_name, width, height,
                                       parsed.bitrate, "90", arguments, 40, &scaling);
  if (n >= 0) http_cgi_free_arguments(arguments);
  return 0;
}
