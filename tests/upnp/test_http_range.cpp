/*
 * Feeds request headers to the range parser and checks the fields it leaves in the request.
 * HTTP_get_range_header reads the request line and the header lines, then fills a byte or time
 * range, or a marker for bad, unsupported, absent or suffix ranges. Two later steps work from
 * those fields: one turns a suffix into real positions once the length is known, the other picks a
 * status when it is not. The time parser is also tested by itself. Rows carry their source line,
 * so a failure names the row that caused it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http_range.h"

namespace {

// One request and the fields expected after parsing. Positions are bytes in Range rows and
// milliseconds in time rows. The ts_ pair often repeats start and end, but stays N where the byte
// unit is wrong or the URL allows no byte seek.
struct RangeCase {
  int line;
  const char *request_line;  // holds the URL with its DLNA markers
  const char *headers;
  int64_t start, end, ts_start, ts_end;
  int32_t time_seek, clock_form;
  int32_t no_byte_ranges = 0;  // the URL announces no byte seek
};

// Short names for the markers that stand in place of a position.
constexpr int64_t B = HTTP_RANGE_BAD, U = HTTP_RANGE_UNSUPPORTED, N = HTTP_RANGE_NONE;
// With S in the start field, the end field holds a byte count and not a position: "bytes=-500"
// gives S and 500.
constexpr int64_t S = HTTP_RANGE_SUFFIX;

// These lines differ in their DLNA markers, which decide what may be sought. In the rows below
// OP01 takes byte ranges and refuses time, OP10 refuses byte ranges, OP11 takes time, and a
// profile name without OP refuses both.
const char *const k_plain = "GET /page.html HTTP/1.1";
const char *const k_op01 = "GET /disk/DLNA-PNMP3-OP01-FLAGS01700000/O0$1I5.mp3 HTTP/1.1";
const char *const k_op10 = "GET /disk/DLNA-PNMP3-OP10-FLAGS01700000/O0$1I5.mp3 HTTP/1.1";
const char *const k_op11 = "GET /disk/DLNA-PNMP3-OP11-FLAGS01700000/O0$1I5.mp3 HTTP/1.1";
const char *const k_pn_only = "GET /disk/DLNA-PNMP3/O0$1I5.mp3 HTTP/1.1";
const char *const k_copy =
    "GET /cgi-bin/W160/H120/Xjpeg-scale.desc/DLNA-PNJPEG_TN-OP00-CI1-FLAGS00f00000/photo/O0$2I3/a.jpg HTTP/1.1";

const RangeCase k_cases[] = {
    {__LINE__, k_plain, "Range: bytes=0-499\r\n", 0, 499, 0, 499, 0, 0},
    {__LINE__, k_plain, "Range: bytes=500-\r\n", 500, N, 500, N, 0, 0},
    {__LINE__, k_plain, "range: BYTES = 5 - 10\r\n", 5, 10, 5, 10, 0, 0},
    {__LINE__, k_plain, "Range: bytes=-500\r\n", S, 500, S, 500, 0, 0},
    {__LINE__, k_plain, "Range: bytes=-\r\n", B, B, B, B, 0, 0},
    {__LINE__, k_plain, "Range: bytes=abc-5\r\n", B, B, B, B, 0, 0},
    {__LINE__, k_plain, "Range: bytes=7\r\n", 7, B, 7, B, 0, 0},
    {__LINE__, k_plain, "Range: bytes=99999999999999999999999-\r\n", INT64_MAX, N, INT64_MAX, N, 0, 0},
    // A unit other than bytes stays bad; a later header must not lend its
    // text or its '=' to the Range line.
    {__LINE__, k_plain, "Range: items=0-5\r\n", B, B, N, N, 0, 0},
    {__LINE__, k_plain, "Range: items\r\nX-Note: bytes=1-2\r\n", B, B, N, N, 0, 0},
    {__LINE__, k_plain, "Range: bytes\r\nX-Note: a=1-2\r\n", B, B, B, B, 0, 0},
    {__LINE__, k_plain, "Content-Range: bytes 0-1/2\r\n", N, N, N, N, 0, 0},
    // Without byte seek "bytes=0-" is the whole resource, as no range;
    // every other range is refused.
    {__LINE__, k_op10, "Range: bytes=0-\r\n", N, N, N, N, 0, 0, 1},
    {__LINE__, k_op10, "Range: bytes = 0 -\r\n", N, N, N, N, 0, 0, 1},
    {__LINE__, k_op10, "Range: bytes=1-\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_op10, "Range: bytes=0-99\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_op10, "Range: bytes=-500\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_op10, "Range: bytes=x\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_op01, "Range: bytes=0-\r\n", 0, N, 0, N, 0, 0},
    {__LINE__, k_pn_only, "Range: bytes=0-\r\n", N, N, N, N, 0, 0, 1},
    {__LINE__, k_pn_only, "Range: bytes=100-\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_copy, "Range: bytes=0-\r\n", N, N, N, N, 0, 0, 1},
    {__LINE__, k_copy, "Range: bytes=4096-8191\r\n", U, U, N, N, 0, 0, 1},
    {__LINE__, k_copy, "Host: a\r\n", N, N, N, N, 0, 0, 1},
    // Time seek in normal play time.
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=10.5-\r\n", 10500, N, 10500, N, 1, 0},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=10.05-12.12345\r\n", 10050, 12123, 10050, 12123, 1, 0},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=0:00:01.5-\r\n", 1500, N, 1500, N, 1, 1},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=90-\r\n", 90000, N, 90000, N, 1, 0},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=0:01:30.000-\r\n", 90000, N, 90000, N, 1, 1},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=1:30-\r\n", 3630000, N, 3630000, N, 1, 1},
    {__LINE__, k_plain, "timeseekrange.dlna.org: npt = 10 - 20.250\r\n", 10000, 20250, 10000, 20250, 1, 0},
    {__LINE__, k_plain, "X-Seek-Range: npt=5-\r\n", 5000, N, 5000, N, 1, 0},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=now-\r\n", B, N, B, N, 1, 0},
    {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=5\r\nHost: a:1-2\r\n", 5000, B, 5000, B, 1, 0},
    {__LINE__, k_op01, "TimeSeekRange.dlna.org: npt=5-\r\n", U, U, U, U, 1, 0},
    {__LINE__, k_op01, "TimeSeekRange.dlna.org: npt=5-\r\nX: FLAGS00d\r\n", B, B, B, B, 1, 0},
    {__LINE__, k_op11, "TimeSeekRange.dlna.org: npt=5-\r\ntransferMode.dlna.org: Background\r\n", B, B, B, B, 1, 0},
    {__LINE__, k_op11, "TimeSeekRange.dlna.org: npt=5-\r\nPlaySpeed.dlna.org: speed=2\r\n", U, U, U, U, 1, 0},
    {__LINE__, k_op11, "TimeSeekRange.dlna.org: npt=5-\r\n", 5000, N, 5000, N, 1, 0},
    {__LINE__, k_pn_only, "TimeSeekRange.dlna.org: npt=5-\r\n", U, U, N, N, 1, 0, 1},
    {__LINE__, k_pn_only, "TimeSeekRange.dlna.org: npt=5-\r\nX: FLAGS00f\r\n", B, B, N, N, 1, 0, 1},
    {__LINE__, k_plain, "Host: a\r\n", N, N, N, N, 0, 0},
};

TEST(RangeHeaderTest, Table) {
  for (const RangeCase &c : k_cases) {
    auto request = std::make_unique<HTTP_request>();
    memset(request.get(), 0, sizeof *request);
    // The rows end their own header lines, so the last CRLF adds the blank line that closes the
    // header.
    std::string header = std::string(c.request_line) + "\r\n" + c.headers + "\r\n";
    // The copy below has no bound of its own. Strictly less leaves a byte for the terminator.
    ASSERT_LT(header.size(), sizeof request->header);
    strcpy(request->header, header.c_str());
    // With 7 preset, a row that expects 0 passes only if the parser writes the field itself.
    request->time_seek = 7;  // must be reset
    HTTP_get_range_header(request.get());
    EXPECT_EQ(request->range_start, c.start) << "line " << c.line;
    EXPECT_EQ(request->range_end, c.end) << "line " << c.line;
    EXPECT_EQ(request->timeseek_start, c.ts_start) << "line " << c.line;
    EXPECT_EQ(request->timeseek_end, c.ts_end) << "line " << c.line;
    EXPECT_EQ(request->time_seek, c.time_seek) << "line " << c.line;
    EXPECT_EQ(request->clock_form, c.clock_form) << "line " << c.line;
    EXPECT_EQ(request->no_byte_ranges, c.no_byte_ranges) << "line " << c.line;
  }
}

TEST(RangeHeaderTest, NptTimes) {
  struct Case {
    int line;
    const char *text;
    // 1:2:3.004 is 3600 + 120 + 3.004 seconds, so 3723004 ms. With two parts the first counts as
    // hours and the last as seconds: 1:30 is 3600 + 30 seconds. Text without a number gives -2,
    // and values too large stop at 2147483647.
    int32_t ms;
    // Becomes 1 once the text has a colon, whatever the number of parts.
    int32_t clock;
  } cases[] = {
      {__LINE__, "", -2, 0},
      {__LINE__, "-", -2, 0},
      {__LINE__, "12", 12000, 0},
      {__LINE__, " 7", 7000, 0},
      {__LINE__, "10.5", 10500, 0},
      {__LINE__, "0.05", 50, 0},
      {__LINE__, "1.23456", 1234, 0},
      {__LINE__, "1:2:3.004", 3723004, 1},
      {__LINE__, "1:30", 3630000, 1},
      {__LINE__, "99999999999", 2147483647, 0},
      {__LINE__, "999999999999999999999:9:9:9:9:9:9", 2147483647, 1},
      {__LINE__, "3.5.7", 3500, 0},
  };
  for (const Case &c : cases) {
    // Reset for each row, so a 1 from an earlier colon form cannot carry over.
    int32_t clock = 0;
    EXPECT_EQ(HTTP_parse_time_range(c.text, &clock), c.ms) << "line " << c.line;
    EXPECT_EQ(clock, c.clock) << "line " << c.line;
  }
  // Null text counts as no number, and the clock pointer may be null as well.
  EXPECT_EQ(HTTP_parse_time_range(nullptr, nullptr), -2);
  EXPECT_EQ(HTTP_parse_time_range("1:00", nullptr), 3600000);
}

TEST(RangeHeaderTest, SuffixResolvesAgainstLength) {
  struct Case {
    int line;
    // The last 30 of 100 bytes are 70 to 99, the end being inclusive. A count above the length
    // gives the whole resource, 0 to 99. A zero count or zero length fails and leaves both fields
    // as they were.
    int64_t count, length;
    bool ok;
    int64_t start, end;
  } cases[] = {
      {__LINE__, 30, 100, true, 70, 99},
      {__LINE__, 100, 100, true, 0, 99},
      {__LINE__, 500, 100, true, 0, 99},
      {__LINE__, 0, 100, false, S, 0},
      {__LINE__, 10, 0, false, S, 10},
  };
  for (const Case &c : cases) {
    HTTP_request request;
    memset(&request, 0, sizeof request);
    // Sets up by hand the state the parser leaves for a suffix such as "bytes=-30".
    request.range_start = S;
    request.range_end = c.count;
    EXPECT_EQ(HTTP_resolve_suffix_range(&request, c.length), c.ok) << "line " << c.line;
    EXPECT_EQ(request.range_start, c.start) << "line " << c.line;
    EXPECT_EQ(request.range_end, c.end) << "line " << c.line;
  }
  // A range that is not a suffix passes through unchanged with true, even though its end, 9, lies
  // beyond the length 3. Callers cannot take the true as a bounds check.
  HTTP_request plain;
  memset(&plain, 0, sizeof plain);
  plain.range_start = 5;
  plain.range_end = 9;
  EXPECT_TRUE(HTTP_resolve_suffix_range(&plain, 3));
  EXPECT_EQ(plain.range_start, 5);
}

// A resource whose length is not known yet (a copy still being made)
// serves no range: "bytes=0-" and any byte range of a plain HTTP client get
// the whole from its first byte (200), a DLNA client's seek and every time
// seek are refused (406), bad syntax is 400.
TEST(RangeHeaderTest, UnknownLengthServesTheWholeOrRefuses) {
  struct Case {
    int line;
    const char *request_line;
    const char *headers;
    // 0 plays a plain HTTP client; 10 and 15 play DLNA clients. The version does not matter for
    // k_copy: its URL already rules out byte seeks, so "bytes=100-" gets 406 even at 0, where
    // k_plain gets 200.
    uint8_t DLNA_version;
    int32_t status;
  } cases[] = {
      {__LINE__, k_plain, "Host: a\r\n", 0, 200},
      {__LINE__, k_plain, "Range: bytes=0-\r\n", 0, 200},
      {__LINE__, k_plain, "Range: bytes=0-\r\n", 15, 200},
      {__LINE__, k_plain, "Range: bytes=100-\r\n", 0, 200},
      {__LINE__, k_plain, "Range: bytes=0-99\r\n", 0, 200},
      {__LINE__, k_plain, "Range: bytes=-500\r\n", 0, 200},
      {__LINE__, k_plain, "Range: bytes=100-\r\n", 15, 406},
      {__LINE__, k_plain, "Range: bytes=0-99\r\n", 10, 406},
      {__LINE__, k_plain, "Range: bytes=abc-5\r\n", 0, 400},
      {__LINE__, k_plain, "Range: items=0-5\r\n", 0, 400},
      {__LINE__, k_plain, "TimeSeekRange.dlna.org: npt=5-\r\n", 0, 406},
      {__LINE__, k_op11, "TimeSeekRange.dlna.org: npt=5-\r\n", 15, 406},
      {__LINE__, k_copy, "Range: bytes=0-\r\n", 15, 200},
      {__LINE__, k_copy, "Range: bytes=100-\r\n", 0, 406},
      {__LINE__, k_copy, "Range: bytes=100-\r\n", 15, 406},
  };
  for (const Case &c : cases) {
    auto request = std::make_unique<HTTP_request>();
    memset(request.get(), 0, sizeof *request);
    snprintf(request->header, sizeof request->header, "%s\r\n%s\r\n", c.request_line, c.headers);
    request->DLNA_version = c.DLNA_version;
    // Parsing comes first, because the status is judged from the range fields it fills in.
    HTTP_get_range_header(request.get());
    EXPECT_EQ(HTTP_unknown_length_status(request.get()), c.status) << "line " << c.line;
  }
}

}  // namespace
