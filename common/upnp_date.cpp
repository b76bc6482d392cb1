/*
 * Converts durations and points in time to text and back. Parsing runs from read_number through
 * read_clock and fields_to_seconds, which is plain integer arithmetic, so the machine's time zone
 * has no part in it. Formatting breaks a time_t down with gmtime_r or localtime_r and prints the
 * fields, mostly into a buffer the caller supplies with its size. The one piece of state that
 * changes between calls is the cached day behind upnp_date_getGMT, which is read and refilled only
 * under the lock from date_section.
 */
#include "upnp_date.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "upnp_mem.h"
#include "upnp_thread.h"

namespace {

const char *const k_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t k_day_seconds = 86400;

// The broken-down GMT day of upnp_date_getGMT. Every HTTP connection thread
// asks for the Date header, so breaking the time down is saved for the first
// call of each day; the lock keeps a refill from interleaving with a read.
struct date_cache {
  // Needed beside filled_at: with a clock still on 1970-01-01, the zeroed cache would pass the
  // same-day test although its day was never set.
  bool filled;
  time_t filled_at;      // the moment the cache was filled
  int64_t day_seconds;   // seconds of the day at that moment
  struct tm day;         // year, month, day of month and weekday
};

// The static's initialiser runs once even when several threads arrive together, so the section is
// initialised before anyone can lock it.
CriticalSection *date_section() {
  static CriticalSection *section = [] {
    static CriticalSection storage;
    InitializeCriticalSection(&storage);
    return &storage;
  }();
  return section;
}

date_cache g_date_cache = {};

// Reads leading decimal digits as an int; the value wraps on overflow.
int read_number(const char *text) {
  // Unsigned, so that overflow is defined. Signs and blanks are not skipped: "-5" gives 0, as do
  // null and empty text.
  uint32_t value = 0;
  if (text)
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
  return static_cast<int>(value);
}

struct clock_parts {
  int hours, minutes, seconds, fraction;
};

// Hours at the start, minutes after the first ':', seconds after the next
// ':', and the fraction after the first '.' behind the second ':'.
clock_parts read_clock(const char *text) {
  // Parts that are absent stay 0, so "1:30" means one hour and thirty minutes, not ninety seconds.
  // The text must not be null, since strchr reads it.
  clock_parts parts = {read_number(text), 0, 0, 0};
  const char *first = strchr(text, ':');
  if (!first) return parts;
  parts.minutes = read_number(first + 1);
  const char *second = strchr(first + 1, ':');
  if (!second) return parts;
  parts.seconds = read_number(second + 1);
  const char *point = strchr(second + 1, '.');
  if (point) parts.fraction = read_number(point + 1);
  return parts;
}

// Division rounding down, where C++ rounds toward zero: -1 / 12 is 0, but floor_div(-1, 12) is -1.
// Month 0 and years before 0 depend on this.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to year-month-01 of the proleptic Gregorian calendar
// (month 1-12). Pure arithmetic: no time zone, no daylight saving, no lock.
int64_t days_from_civil(int64_t year, int64_t month) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  year -= month <= 2;
  int64_t era = floor_div(year, 400);
  int64_t yoe = year - era * 400;
  // Days before the month in a March-based year: March gives 2 / 5 = 0, April 155 / 5 = 31,
  // January 1532 / 5 = 306.
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // January 1970, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// GMT seconds of the given fields; months and days out of range roll over
// the way mktime normalises them (month 0 is December of the year before,
// day 0 the last day of the month before).
int64_t fields_to_seconds(int64_t year, int64_t month, int64_t day, int64_t hours,
                          int64_t minutes, int64_t seconds) {
  int64_t m0 = month - 1;
  // The year must move before m0 is reduced. Month 0 of 2024 has m0 = -1, which gives year 2023
  // and then m0 = 11, December.
  year += floor_div(m0, 12);
  m0 -= floor_div(m0, 12) * 12;
  int64_t days = days_from_civil(year, m0 + 1) + (day - 1);
  return days * k_day_seconds + hours * 3600 + minutes * 60 + seconds;
}

void write_rfc1123(const struct tm &t, char *buffer, size_t size) {
  // Keeps the table indexes in range whatever the fields hold.
  int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
  int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[wday], t.tm_mday,
           k_months[mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

bool two_digits(const char *p, int low, int high) {
  // Tests p[1] only after p[0] proved to be a digit, so a text ending here is not read past its
  // NUL.
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  int value = (p[0] - '0') * 10 + (p[1] - '0');
  return value >= low && value <= high;
}

void write_date_time(const time_t *time, char *buffer, size_t size, bool local) {
  if (!buffer || size == 0) return;
  // Leaves an empty text when the time is null or cannot be broken down.
  buffer[0] = '\0';
  struct tm t;
  if (!time || !(local ? localtime_r(time, &t) : gmtime_r(time, &t))) return;
  snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

// ---- durations ----

char *upnp_duration_to_string(uint64_t milliseconds) noexcept {
  // Hours are not reduced to days and may grow long: 3723004 ms gives "1:02:03.004", and a whole
  // second omits the fraction.
  uint64_t hours = milliseconds / 3600000;
  unsigned minutes = static_cast<unsigned>(milliseconds / 60000 % 60);
  unsigned seconds = static_cast<unsigned>(milliseconds / 1000 % 60);
  unsigned fraction = static_cast<unsigned>(milliseconds % 1000);
  char text[48];
  if (fraction)
    snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u.%03u", hours, minutes, seconds, fraction);
  else
    snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", hours, minutes, seconds);
  return upnp_strdup_impl(text);
}

void upnp_format_time(int32_t milliseconds, char *buffer) noexcept {
  if (!buffer) return;
  // Milliseconds are cut off, not rounded: 3723999 gives "01:02:03". The buffer must hold
  // UPNP_FORMAT_TIME_SIZE bytes.
  long total = milliseconds / 1000;
  snprintf(buffer, UPNP_FORMAT_TIME_SIZE, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60,
           total % 60);
}

int32_t upnp_convert_time_to_long(const char *text) noexcept {
  if (!text) return 0;
  clock_parts p = read_clock(text);
  // Unsigned arithmetic: absurd hour counts wrap instead of being undefined.
  uint32_t ms = static_cast<uint32_t>(p.hours) * 3600000u + static_cast<uint32_t>(p.minutes) * 60000u +
                static_cast<uint32_t>(p.seconds) * 1000u + static_cast<uint32_t>(p.fraction);
  return static_cast<int32_t>(ms);
}

int32_t upnp_convert_duration_to_long(const char *text) noexcept {
  return upnp_convert_time_to_long(text);
}

// ---- RFC 1123 ----

void upnp_date_formatGMT(time_t time, upnp_string **variable) noexcept {
  if (!variable) return;
  upnp_string_safe_free(variable);
  struct tm t;
  if (!gmtime_r(&time, &t)) return;
  // The extra bytes leave room for years of more than four digits, as %04d sets only a minimum
  // width.
  char text[UPNP_RFC1123_SIZE + 16];
  write_rfc1123(t, text, sizeof text);
  *variable = upnp_string_concat(nullptr, text);
}

void upnp_date_getGMT(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  time_t now = time(nullptr);
  struct tm t;
  {
    upnp_lock_guard lock(date_section());
    date_cache &c = g_date_cache;
    // Filled at 23:59:50 (86390), a call 15 seconds later gets 86405, which is past the day and
    // forces a refill. A clock set back before the cached day's midnight gives a negative value
    // and does the same.
    int64_t of_day = static_cast<int64_t>(now) - static_cast<int64_t>(c.filled_at) + c.day_seconds;
    if (!c.filled || of_day < 0 || of_day >= k_day_seconds) {
      if (!gmtime_r(&now, &c.day)) {
        buffer[0] = '\0';
        return;
      }
      c.filled = true;
      c.filled_at = now;
      c.day_seconds = c.day.tm_hour * 3600 + c.day.tm_min * 60 + c.day.tm_sec;
      of_day = c.day_seconds;
    }
    // Copied under the lock so that formatting can happen outside it. The cached clock fields are
    // those of the fill, hence the three replacements.
    t = c.day;
    t.tm_hour = static_cast<int>(of_day / 3600);
    t.tm_min = static_cast<int>(of_day / 60 % 60);
    t.tm_sec = static_cast<int>(of_day % 60);
  }
  write_rfc1123(t, buffer, size);
}

void convert_time_iso8601_to_rfc822(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  // The buffer is both input and output, so it is parsed completely before anything is written.
  // The result has 29 characters for a four-digit year; a smaller buffer gets it truncated.
  time_t value = upnp_convert_date_time_to_long(buffer);
  struct tm t;
  if (!gmtime_r(&value, &t)) {
    buffer[0] = '\0';
    return;
  }
  write_rfc1123(t, buffer, size);
}

void upnp_date_to_rfc1123(char *text, size_t size) noexcept { convert_time_iso8601_to_rfc822(text, size); }

// ---- ISO 8601 ----

void upnp_time_convertToGMT(const time_t *time, char *buffer, size_t size) noexcept {
  write_date_time(time, buffer, size, false);
}

void upnp_time_convertToLocaltime(const time_t *time, char *buffer, size_t size) noexcept {
  write_date_time(time, buffer, size, true);
}

int upnp_format_time_to_localdate(const time_t *time, char *buffer, size_t size) noexcept {
  write_date_time(time, buffer, size, true);
  // Counts what was actually stored, after any truncation; 0 also stands for failure.
  return buffer && size ? static_cast<int>(strlen(buffer)) : 0;
}

void upnp_date_convertToGMT(const time_t *time, char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  struct tm t;
  if (!time || !gmtime_r(time, &t)) return;
  snprintf(buffer, size, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

void upnp_format_time_to_localtime(const time_t *time, char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  struct tm t;
  if (!time || !localtime_r(time, &t)) return;
  snprintf(buffer, size, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

time_t upnp_convert_date_time_to_long(const char *text) noexcept {
  if (!text) return 0;
  int year = read_number(text);
  // Missing fields stay 0 and roll back in fields_to_seconds: "2024" alone becomes 2023-11-30.
  int month = 0;
  int day = 0;
  const char *clock = nullptr;
  const char *first = strchr(text, '-');
  const char *second = first ? strchr(first + 1, '-') : nullptr;
  if (first) month = read_number(first + 1);
  if (second) {
    day = read_number(second + 1);
    const char *t = strchr(second + 1, 'T');
    if (t) clock = t + 1;
  }
  // Without a 'T' after the date, the clock may follow a blank, as in "2024-05-01 10:20:30"; with
  // neither, the time is midnight.
  if (!clock) {
    const char *blank = strchr(text, ' ');
    if (blank) clock = blank + 1;
  }
  clock_parts p = clock ? read_clock(clock) : clock_parts{0, 0, 0, 0};
  return static_cast<time_t>(fields_to_seconds(year, month, day, p.hours, p.minutes, p.seconds));
}

bool upnp_date_is_valid(const char *text) noexcept {
  if (!text) return false;
  for (int i = 0; i < 4; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // Each test runs only if the one before it passed, so short text stops at its NUL. Days are not
  // checked against the month: "2024-02-31" passes, and parsing rolls it over to 2 March. Text
  // after the tenth character is ignored.
  return text[4] == '-' && two_digits(text + 5, 1, 12) && text[7] == '-' &&
         two_digits(text + 8, 1, 31);
}
