/*
 * Searches request headers, reads numbers and writes text into buffers of fixed size. Nothing is
 * allocated and no state is kept: a header value is returned as a pointer into the caller's text
 * and lives only as long as that text.
 */
#include "http_int.h"

#include <strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "http_server.h"
#include "upnp_log.h"
#include "upnp_string.h"

const char *http__find_nocase(const char *haystack, const char *needle) noexcept {
  return upnp_istrstr(haystack, needle);
}

const char *http__find_header_value(const char *header, const char *name, const char **end) noexcept {
  if (!header || !name) return nullptr;
  size_t n = strlen(name);
  const char *line = header;
  while (*line) {
    // The colon test keeps "Range" from matching a line such as "Range-Unit: x". An empty value is
    // returned as a pointer to the line's end, not as null.
    if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
      const char *value = line + n + 1;
      while (*value == ' ' || *value == '\t') ++value;
      if (end) {
        const char *stop = value;
        while (*stop && *stop != '\r' && *stop != '\n') ++stop;
        *end = stop;
      }
      return value;
    }
    const char *next = strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return nullptr;
}

int http__read_decimal(const char **cursor, int64_t *value) noexcept {
  const char *p = *cursor;
  int64_t result = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    int d = *p - '0';
    // Checked before multiplying, as signed overflow is undefined. At 922337203685477580 a digit 7
    // still fits exactly and an 8 saturates; further digits then keep the maximum.
    if (result > (INT64_MAX - d) / 10)
      result = INT64_MAX;
    else
      result = result * 10 + d;
    ++p;
    ++digits;
  }
  *cursor = p;
  *value = result;
  // Zero tells a missing number from a written 0, since value is 0 for both.
  return digits;
}

void http__copy_header_safe(const char *text, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  size_t n = 0;
  if (text)
    for (const char *p = text; *p && n + 1 < size; ++p)
      if (*p != '\r' && *p != '\n') out[n++] = *p;
  out[n] = '\0';
}

void http__append_html_escaped(char *out, size_t size, const char *text) noexcept {
  if (!out || size == 0 || !text) return;
  size_t n = strlen(out);
  for (const char *p = text; *p; ++p) {
    const char *piece;
    char single[2] = {*p, '\0'};
    switch (*p) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&#39;"; break;
      default: piece = single; break;
    }
    size_t k = strlen(piece);
    // With size 8, an entity of 5 bytes fits after 2 bytes but not after 3, because the terminator
    // needs the last one.
    if (n + k >= size) break;
    memcpy(out + n, piece, k);
    n += k;
  }
  out[n] = '\0';
}

bool http__append_extra(HTTP_request *request, const char *line) noexcept {
  size_t used = strnlen(request->extra_headers, sizeof request->extra_headers);
  size_t n = strlen(line);
  if (used + n >= sizeof request->extra_headers) {
    // The line itself is not logged: handlers add cookies here.
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:HTTP_add_header no room for a line of %zu bytes", n);
    return false;
  }
  memcpy(request->extra_headers + used, line, n + 1);
  return true;
}

bool http__format(char *out, size_t size, const char *format, ...) noexcept {
  if (!out || size == 0) return false;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  // vsnprintf returns the full length wanted, so 8 characters into 8 bytes count as cut.
  return n >= 0 && static_cast<size_t>(n) < size;
}
