#include "http_range.h"

#include <cstring>

#include "http_int.h"

namespace {

constexpr int64_t k_npt_none = -2;
constexpr int32_t k_npt_overflow = 2147483647;
// A number part is capped here so that multiplying it by the hour unit
// cannot overflow; the capped result is then reported as too large anyway.
constexpr int64_t k_npt_part_cap = 1000000000LL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_blanks(const char *p, const char *end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  return p;
}

// Reads one npt time from *cursor up to end: h:m:s, m:s read as h:m, plain
// seconds, each with an optional decimal fraction of a second ("10.5" is
// 10500 ms; digits past the third are dropped). Moves the cursor to the first byte that is not part of the
// time. Returns milliseconds, k_npt_none without a digit, or
// k_npt_overflow; *clock_form becomes 1 when a ':' was part of the time.
int64_t read_npt(const char **cursor, const char *end, int32_t *clock_form) {
  const char *p = *cursor;
  int64_t total = 0;
  int64_t current = 0;
  int64_t unit = 3600000;
  bool seen_digit = false;
  bool fraction = false;
  int fraction_digits = 0;
  for (; p < end; ++p) {
    char c = *p;
    if (is_digit(c)) {
      seen_digit = true;
      if (fraction) {
        if (fraction_digits < 3) current = current * 10 + (c - '0');
        ++fraction_digits;
      } else if (current < k_npt_part_cap) {
        current = current * 10 + (c - '0');
      }
    } else if (c == ':') {
      if (clock_form) *clock_form = 1;
      total += current * unit;
      unit /= 60;
      current = 0;
    } else if (c == '.' && !fraction) {
      total += current * 1000;
      fraction = true;
      current = 0;
    } else if (c == ' ') {
      continue;
    } else {
      break;
    }
  }
  *cursor = p;
  if (!seen_digit) return k_npt_none;
  if (fraction) {
    for (int i = fraction_digits; i < 3; ++i) current *= 10;
    total += current;
  } else {
    total += current * 1000;
  }
  if (total < 0 || total > k_npt_overflow) return k_npt_overflow;
  return total;
}

const char *line_end(const char *p) {
  while (*p && *p != '\r' && *p != '\n') ++p;
  return p;
}

const char *find_in(const char *begin, const char *end, char c) {
  const void *hit = memchr(begin, c, static_cast<size_t>(end - begin));
  return static_cast<const char *>(hit);
}

bool contains_in(const char *begin, const char *end, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = begin; p + n <= end; ++p)
    if (strncasecmp(p, needle, n) == 0) return true;
  return false;
}

bool has_stream_only_flags(const char *header) {
  return strstr(header, "FLAGS00d") || strstr(header, "FLAGS00f");
}

// Byte range value of one Range line: "bytes=first-last", "first-" or
// "-suffix", blanks allowed around the numbers.
void parse_byte_range(HTTP_request *request, const char *line, const char *end) {
  const char *p = find_in(line, end, '=');
  if (!p) return;
  p = skip_blanks(p + 1, end);
  if (p < end && is_digit(*p)) {
    int64_t start = 0;
    http__read_decimal(&p, &start);
    request->range_start = start;
    p = find_in(p, end, '-');
    if (!p) return;  // the end stays bad
    request->range_end = HTTP_RANGE_NONE;
    p = skip_blanks(p + 1, end);
    if (p < end && is_digit(*p)) {
      int64_t last = 0;
      http__read_decimal(&p, &last);
      request->range_end = last;
    }
    return;
  }
  if (p < end && *p == '-') {
    p = skip_blanks(p + 1, end);
    if (p < end && is_digit(*p)) {
      int64_t count = 0;
      http__read_decimal(&p, &count);
      request->range_start = HTTP_RANGE_SUFFIX;
      request->range_end = count;
    }
  }
}

void parse_time_range(HTTP_request *request, const char *from, const char *end) {
  const char *p = find_in(from, end, '=');
  if (!p) return;
  p = skip_blanks(p + 1, end);
  request->range_start = read_npt(&p, end, &request->clock_form);
  p = find_in(p, end, '-');
  if (!p) return;  // the end stays bad
  request->range_end = HTTP_RANGE_NONE;
  p = skip_blanks(p + 1, end);
  if (p < end && is_digit(*p)) request->range_end = read_npt(&p, end, nullptr);
}

}  // namespace

int32_t HTTP_parse_time_range(const char *text, int32_t *clock_form) noexcept {
  if (!text) return static_cast<int32_t>(k_npt_none);
  const char *p = text;
  return static_cast<int32_t>(read_npt(&p, text + strlen(text), clock_form));
}

void HTTP_get_range_header(HTTP_request *request) noexcept {
  request->range_start = HTTP_RANGE_NONE;
  request->range_end = HTTP_RANGE_NONE;
  request->timeseek_start = HTTP_RANGE_NONE;
  request->timeseek_end = HTTP_RANGE_NONE;
  request->time_seek = 0;
  const char *header = request->header;
  // The operation digits of the resource URL say whether byte seeking is
  // allowed; a DLNA profile without them allows none. Such a resource is
  // never answered with the promise of byte ranges.
  const char *op = strstr(header, "-OP");
  const bool no_byte_seek = (op && op[3] && op[4] == '0') || (!op && strstr(header, "DLNA-PN"));
  if (no_byte_seek) request->no_byte_ranges = 1;

  if (const char *range = http__find_nocase(header, "\nRange:")) {
    request->range_start = HTTP_RANGE_BAD;
    request->range_end = HTTP_RANGE_BAD;
    const char *line = range + 1;
    const char *end = line_end(line);
    // Only this header's own line counts: a later header must not supply
    // the unit or the numbers.
    if (!contains_in(line, end, "bytes")) return;
    if (no_byte_seek) {
      // "bytes=0-" is the whole resource, which ffmpeg, ffprobe and VLC ask
      // for on their first request of any URL: it is answered as a request
      // without a range. Every other range needs a seek and is refused.
      parse_byte_range(request, line, end);
      const bool whole = request->range_start == 0 && request->range_end == HTTP_RANGE_NONE;
      request->range_start = request->range_end = whole ? HTTP_RANGE_NONE : HTTP_RANGE_UNSUPPORTED;
      return;
    }
    parse_byte_range(request, line, end);
  } else {
    const char *name = http__find_nocase(header, "TimeSeekRange.dlna.org:");
    if (!name) name = http__find_nocase(header, "X-Seek-Range:");
    if (name) {
      request->time_seek = 1;
      request->range_start = HTTP_RANGE_BAD;
      request->range_end = HTTP_RANGE_BAD;
      const char *op = strstr(header, "-OP");
      if (op) {
        if (op[3] == '0' || strstr(header, "PlaySpeed.dlna.org") || strstr(header, "Background")) {
          int64_t value = (has_stream_only_flags(header) || strstr(header, "Background"))
                              ? HTTP_RANGE_BAD
                              : HTTP_RANGE_UNSUPPORTED;
          request->range_start = request->range_end = value;
          request->timeseek_start = request->timeseek_end = value;
          return;
        }
      } else if (strstr(header, "DLNA-PN")) {
        int64_t value = has_stream_only_flags(header) ? HTTP_RANGE_BAD : HTTP_RANGE_UNSUPPORTED;
        request->range_start = request->range_end = value;
        return;
      }
      // Thirteen characters take the scan past the name of either header.
      const char *end = line_end(name);
      const char *from = name + 13 <= end ? name + 13 : end;
      parse_time_range(request, from, end);
    }
  }
  request->timeseek_start = request->range_start;
  request->timeseek_end = request->range_end;
}

bool HTTP_resolve_suffix_range(HTTP_request *request, int64_t length) noexcept {
  if (request->range_start != HTTP_RANGE_SUFFIX) return true;
  int64_t count = request->range_end;
  if (count <= 0 || length <= 0) return false;
  request->range_start = count >= length ? 0 : length - count;
  request->range_end = length - 1;
  return true;
}

int32_t HTTP_unknown_length_status(const HTTP_request *request) noexcept {
  const int64_t start = request->range_start, end = request->range_end;
  if (start == HTTP_RANGE_BAD || end == HTTP_RANGE_BAD) return 400;
  if (start == HTTP_RANGE_UNSUPPORTED || end == HTTP_RANGE_UNSUPPORTED) return 406;
  if (request->time_seek) return 406;
  const bool whole = start == HTTP_RANGE_NONE || (start == 0 && end == HTTP_RANGE_NONE);
  if (!whole && request->DLNA_version) return 406;
  return 200;
}
