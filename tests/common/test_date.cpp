/*
 * Checks the conversions between milliseconds, clock texts, ISO 8601 texts, RFC 1123 texts and
 * time_t. Tables of input, expected result and source line drive loops that add the line to a
 * failure message. ZoneScope changes TZ for the whole process, so a zone test must let one scope
 * end before the next zone begins. Several tests feed the output of one conversion into its
 * inverse, or compare it with the C library, so that two separate paths have to agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "upnp_date.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

namespace {

using zm_test::take;

// Runs a block under another time zone and restores the old one; the GMT
// results must not depend on it.
class ZoneScope {
 public:
  explicit ZoneScope(const char *zone) {
    // The old value is copied before setenv runs, because a pointer from getenv may no longer be
    // valid once the environment changes.
    const char *old = getenv("TZ");
    // An unset TZ and an empty one are different settings, so the destructor must know which it
    // found.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    // Restoring the variable is not enough: the C library keeps the zone it last read until tzset
    // reads TZ again.
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class DateTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

// 3723004 ms is 3600000 + 120000 + 3000 + 4, hence "1:02:03.004". The fraction appears only when
// it is not zero, and hours run past 24: 360000000 ms is "100:00:00".
TEST_F(DateTest, DurationsToClockText) {
  struct Case {
    uint64_t ms;
    const char *text;
    int line;
  } cases[] = {
      {3723004, "1:02:03.004", __LINE__}, {5000, "0:00:05", __LINE__},
      {360000000, "100:00:00", __LINE__}, {0, "0:00:00", __LINE__},
      {999, "0:00:00.999", __LINE__},     {86399999, "23:59:59.999", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_duration_to_string(c.ms)), c.text);
  }
  char buffer[UPNP_FORMAT_TIME_SIZE];
  // This formatter pads the hours to two digits and drops the 4 ms; 100 hours still take three
  // digits, so the buffer must have room for more than "HH:MM:SS".
  upnp_format_time(3723004, buffer);
  EXPECT_STREQ(buffer, "01:02:03");
  upnp_format_time(360000000, buffer);
  EXPECT_STREQ(buffer, "100:00:00");
}

// Fields count from the hours down, so "1:02" is one hour and two minutes, 3720000 ms, and "12" is
// twelve hours. Text without a number and a null pointer both give 0, which a caller cannot tell
// from a real zero.
TEST_F(DateTest, ClockTextsToMilliseconds) {
  struct Case {
    const char *text;
    int32_t ms;
    int line;
  } cases[] = {
      {"0:03:25.500", 205500, __LINE__},
      {"1:02", 3720000, __LINE__},
      {"12", 43200000, __LINE__},
      {"0:00:01.5", 1005, __LINE__},  // digits after the point are whole milliseconds
      {"1:02:03.004", 3723004, __LINE__},
      {"1.5:00:00", 3600000, __LINE__},  // a point before the second ':' is no fraction
      {"", 0, __LINE__},
      {"abc", 0, __LINE__},
      {nullptr, 0, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_convert_time_to_long(c.text), c.ms);
    EXPECT_EQ(upnp_convert_duration_to_long(c.text), c.ms);
  }
  // Round trip of what the system writes itself.
  for (uint64_t ms : {0ull, 1ull, 5000ull, 3723004ull, 86399999ull}) {
    // The temporary string from take lives until the whole expression ends, so its c_str() is
    // valid during the call. The largest value, 86399999, fits the int32_t result.
    EXPECT_EQ(upnp_convert_duration_to_long(take(upnp_duration_to_string(ms)).c_str()),
              static_cast<int32_t>(ms));
  }
}

// Missing or excessive fields are normalised instead of refused. For "2009" the month and day are
// 0: month 0 is December 2008, and day 0 of that is 30 November, 1228003200. A result of -1 is a
// real moment, one second before 1970, and no error mark.
TEST_F(DateTest, Iso8601IsReadAsGmtInAnyZone) {
  struct Case {
    const char *text;
    int64_t seconds;
    int line;
  } cases[] = {
      {"1970-01-01T00:00:00", 0, __LINE__},
      {"2001-09-09T01:46:40", 1000000000, __LINE__},
      {"2001-09-09 01:46:40", 1000000000, __LINE__},       // blank separator
      {"2001-09-09T01:46:40+05:00", 1000000000, __LINE__},  // zone ignored
      {"2001-09-09T01:46:40.750Z", 1000000000, __LINE__},   // fraction ignored
      {"2009", 1228003200, __LINE__},                       // 2008-11-30T00:00:00
      {"2001-09-09", 999993600, __LINE__},                  // no time part
      {"2000-02-29T12:00:00", 951825600, __LINE__},         // leap day
      {"2001-02-29T00:00:00", 983404800, __LINE__},         // rolls into March
      {"2001-13-01T00:00:00", 1009843200, __LINE__},        // into the next year
      {"1969-12-31T23:59:59", -1, __LINE__},
      {nullptr, 0, __LINE__},
  };
  // In POSIX zone texts a positive offset lies west of Greenwich: EST5EDT is behind GMT and JST-9
  // ahead of it. The last zone has its summer time across the turn of the year.
  for (const char *zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    ZoneScope scope(zone);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(zone) + " line " + std::to_string(c.line));
      EXPECT_EQ(static_cast<int64_t>(upnp_convert_date_time_to_long(c.text)), c.seconds);
    }
  }
}

TEST_F(DateTest, Iso8601FormatAndParseRoundTrip) {
  ZoneScope scope("CET-1CEST,M3.5.0,M10.5.0/3");
  for (time_t t : {time_t(0), time_t(951825600), time_t(1000000000), time_t(1234567890),
                   time_t(2147483647)}) {
    SCOPED_TRACE(static_cast<long long>(t));
    char text[UPNP_ISO8601_SIZE];
    upnp_time_convertToGMT(&t, text, sizeof text);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << text;
    EXPECT_EQ(upnp_convert_date_time_to_long(text), t);
    char date[16];
    upnp_date_convertToGMT(&t, date, sizeof date);
    // The date-only form must equal the first ten characters of the full text, "YYYY-MM-DD".
    EXPECT_EQ(std::string(text, 10), date);
  }
  time_t t = 1000000000;
  char text[UPNP_ISO8601_SIZE];
  upnp_time_convertToGMT(&t, text, sizeof text);
  EXPECT_STREQ(text, "2001-09-09T01:46:40");
  upnp_time_convertToLocaltime(&t, text, sizeof text);
  // 01:46:40 GMT plus two hours of summer time is 03:46:40; standard time would give 02:46:40.
  EXPECT_STREQ(text, "2001-09-09T03:46:40");  // CEST
  EXPECT_EQ(upnp_format_time_to_localdate(&t, text, sizeof text), 19);
  EXPECT_STREQ(text, "2001-09-09T03:46:40");
  upnp_format_time_to_localtime(&t, text, sizeof text);
  EXPECT_STREQ(text, "03:46:40");
  upnp_time_convertToGMT(&t, text, 11);  // cut to the buffer
  EXPECT_STREQ(text, "2001-09-09");
  upnp_time_convertToGMT(nullptr, text, sizeof text);
  EXPECT_STREQ(text, "");
}

TEST_F(DateTest, Rfc1123FormatAndIsoConversion) {
  struct Case {
    const char *iso;
    const char *rfc;
    int line;
  } cases[] = {
      {"2001-09-09T01:46:40", "Sun, 09 Sep 2001 01:46:40 GMT", __LINE__},
      {"1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT", __LINE__},
      {"2000-02-29T23:59:59", "Tue, 29 Feb 2000 23:59:59 GMT", __LINE__},
      {"2024-12-31 08:05:09", "Tue, 31 Dec 2024 08:05:09 GMT", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    char buffer[UPNP_RFC1123_SIZE];
    snprintf(buffer, sizeof buffer, "%s", c.iso);
    // The rewrite happens in place and grows the text from 19 to 29 characters, so the buffer is
    // sized for the RFC 1123 form and not for its input.
    convert_time_iso8601_to_rfc822(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.rfc);

    // Starting from a string that holds "old" shows that the contents are replaced, not appended
    // to. The loop further down starts from null, where the function has to make the string
    // itself.
    upnp_string *s = upnp_string_create("old", 8);
    upnp_date_formatGMT(upnp_convert_date_time_to_long(c.iso), &s);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->data, c.rfc);
    upnp_string_free(s);
  }
  // Both forms of one moment agree: time -> RFC 1123 directly, and time ->
  // ISO 8601 -> time -> RFC 1123, checked against the C library's own text.
  for (time_t t = 0; t < 2000000000; t += 86399 * 97 + 12345) {
    // A step is 8393048 seconds, 97 days and 3:24:08, so the 239 samples shift through dates as
    // well as times of day.
    SCOPED_TRACE(static_cast<long long>(t));
    upnp_string *direct = nullptr;
    upnp_date_formatGMT(t, &direct);
    ASSERT_NE(direct, nullptr);
    char via_iso[UPNP_RFC1123_SIZE];
    upnp_time_convertToGMT(&t, via_iso, sizeof via_iso);
    convert_time_iso8601_to_rfc822(via_iso, sizeof via_iso);
    EXPECT_STREQ(via_iso, direct->data);
    struct tm broken;
    gmtime_r(&t, &broken);
    char reference[64];
    // %a and %b follow the locale; the English names match while the program stays in the "C"
    // locale it starts in.
    strftime(reference, sizeof reference, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    EXPECT_STREQ(direct->data, reference);
    upnp_string_free(direct);
  }

  char small[8];
  snprintf(small, sizeof small, "%s", "2001-09");
  convert_time_iso8601_to_rfc822(small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);
  // The control point's name for the rewrite cuts the same way.
  snprintf(small, sizeof small, "%s", "2001-09");
  upnp_date_to_rfc1123(small, sizeof small);
  // "2001-09" has no day, so day 0 of September becomes 31 August 2001, a Friday. Seven characters
  // of that text and the terminator fill the buffer.
  EXPECT_STREQ(small, "Fri, 31");
}

TEST_F(DateTest, CurrentDateIsCachedPerDayAndSafeAcrossThreads) {
  std::regex form(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  time_t before = time(nullptr);
  char buffer[UPNP_RFC1123_SIZE];
  upnp_date_getGMT(buffer, sizeof buffer);
  time_t after = time(nullptr);
  ASSERT_TRUE(std::regex_match(buffer, form)) << buffer;
  // The cached form must agree with a fresh conversion of the same second.
  bool matched = false;
  // The clock may tick between the calls, so a match with any second from before to after is
  // accepted.
  for (time_t t = before; t <= after; ++t) {
    upnp_string *s = nullptr;
    upnp_date_formatGMT(t, &s);
    matched = matched || (s && strcmp(s->data, buffer) == 0);
    upnp_string_free(s);
  }
  EXPECT_TRUE(matched) << buffer;

  std::vector<std::thread> threads;
  // The vector has its full size before the threads start: each thread writes only its own
  // element, and nothing moves while they run.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] {
      char b[UPNP_RFC1123_SIZE];
      for (int k = 0; k < 200; ++k) upnp_date_getGMT(b, sizeof b);
      results[i] = b;
    });
  }
  for (auto &t : threads) t.join();
  for (const std::string &r : results) EXPECT_TRUE(std::regex_match(r, form)) << r;
}

TEST(DateValidity, DatePrefixCheck) {
  struct Case {
    const char *text;
    bool valid;
    int line;
  } cases[] = {
      {"2009-01-31", true, __LINE__},  {"0000-12-01x", true, __LINE__},
      {"2009-12-31T10:00", true, __LINE__},
      {"2009-1-31", false, __LINE__},  {"2009-13-01", false, __LINE__},
      {"2009-00-10", false, __LINE__}, {"2009-01-32", false, __LINE__},
      {"2009-01-00", false, __LINE__}, {"20090-01-31", false, __LINE__},
      {"2009/01/31", false, __LINE__}, {"2009-01-3", false, __LINE__},
      {"", false, __LINE__},           {nullptr, false, __LINE__},
  };
  // Only the first ten characters decide: "0000-12-01x" passes, while "20090-01-31" fails because
  // its fifth character is not '-'. Months run from 01 to 12 and days from 01 to 31, with two
  // digits each.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_date_is_valid(c.text), c.valid);
  }
}

}  // namespace
