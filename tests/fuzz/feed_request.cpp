// What the feeds read from a request: the id text and the paging of the
// URL (first line of the input) and the base URL from the Host and
// OriginalHost lines of the header (the rest), and the escapers that put
// catalogue texts into XML, JSON and the game-console records. Whatever
// comes in, a base that is taken is an http(s) prefix that cannot leave an
// attribute, and the escaped texts hold no raw markup, no control byte and
// no broken UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <strings.h>

#include "http_server.h"
#include "upnp_http_json.h"
#include "upnp_http_rss.h"
#include "upnp_http_wii.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

void check_utf8(const upnp_string *s) {
  if (!s) return;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s->data);
  for (size_t i = 0; i < s->length;) {
    size_t n = feed_utf8_char_length(p + i, s->length - i);
    if (n == 0 || p[i] < 0x20) __builtin_trap();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (upnp_mem_init(), true);
  (void)ready;
  std::string input(reinterpret_cast<const char *>(data), size);
  input.erase(strnlen(input.c_str(), input.size()));
  size_t line_end = input.find('\n');
  std::string url = input.substr(0, line_end);
  std::string header = line_end == std::string::npos ? "" : input.substr(line_end);

  feed_query query;
  feed_parse_query(url.c_str(), &query);
  for (const char *prefix : {"/rss/feed/", "/rss", "/wii/feed/", "/json/feed/"}) {
    char id[FEED_ID_TEXT_SIZE];
    feed_copy_id_text(url.c_str(), prefix, id, sizeof id);
    if (strlen(id) >= sizeof id || strchr(id, '?')) __builtin_trap();
    size_t before = strlen(id);
    const char *dot = strrchr(id, '.');
    feed_strip_extension(id);
    if (strlen(id) != (dot ? static_cast<size_t>(dot - id) : before)) __builtin_trap();
  }

  for (int32_t form : {FEED_BASE_STRICT, FEED_BASE_LOOSE}) {
    char base[HTTP_BASE_URL_SIZE] = "http://127.0.0.1:9000/";
    if (feed_base_from_header(header.c_str(), form, base, sizeof base)) {
      size_t n = strlen(base);
      if (n >= sizeof base || base[n - 1] != '/') __builtin_trap();
      if (strncmp(base, "http://", 7) != 0 && strncmp(base, "https://", 8) != 0 &&
          strncasecmp(base, "http", 4) != 0)
        __builtin_trap();
      for (const char *p = base; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || strchr("\"'<>\\", *p)) __builtin_trap();
    }
    (void)feed_base_port(base);
  }

  char field[512];
  wii_copy_field(input.c_str(), field, sizeof field);
  if (strpbrk(field, "|\r\n")) __builtin_trap();

  feed_text xml{};
  feed_text_xml(&xml, input.c_str());
  if (xml.s && strpbrk(xml.s->data, "<>\"'")) __builtin_trap();
  check_utf8(xml.s);
  feed_text_release(&xml);

  feed_text json{};
  json_escape_string(&json, input.c_str());
  check_utf8(json.s);
  if (json.s)
    for (uint32_t i = 0; i < json.s->length; ++i)
      if (json.s->data[i] == '"' && (i == 0 || json.s->data[i - 1] != '\\')) __builtin_trap();
  feed_text_release(&json);
  return 0;
}
