// Clock tracking: runs, wraps, jumps and steps back, and the duration rule
// of program and transport streams.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg_clock.h"
#include "scan_mpeg.h"

namespace {

// One call of mpeg_clock_update: the clock value, and whether the reader skipped ahead in the file
// before it.
struct Value {
  int64_t ticks;
  int32_t after_jump;
};

// The last value is from + (count - 1) * step: rising(1000, 3600, 101) ends at 361000.
std::vector<Value> rising(int64_t from, int64_t step, int count) {
  std::vector<Value> values;
  for (int i = 0; i < count; ++i) values.push_back({from + i * step, 0});
  return values;
}

// Joins sequences in the tables. A braced list cannot be an operand, which is why rows with
// literal values spell out std::vector<Value>.
std::vector<Value> operator+(std::vector<Value> a, const std::vector<Value> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

mpeg_clock fed(const std::vector<Value> &values, int *runs = nullptr) {
  mpeg_clock clock;
  mpeg_clock_init(&clock);
  int started = 0;
  for (const Value &v : values) {
    mpeg_clock_update(&clock, v.ticks, v.after_jump);
    // The flag speaks of the latest update only, so it is added up here; jump_10s starts one new
    // run and still ends with the flag at 0.
    started += clock.discontinuity;
  }
  if (runs) *runs = started;
  return clock;
}

constexpr int64_t kWrap = MPEG_CLOCK_WRAP;

struct UpdateCase {
  int line;
  const char *name;
  std::vector<Value> values;
  int64_t minimum, maximum, last, closed_total;  // closed_total: before the last run closes
  int new_runs;
  int32_t last_discontinuity;
};

void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// The clock counts 90000 ticks a second. In wrap_within_a_second 27000 follows kWrap - 9000 and is
// kept as kWrap + 27000, 36000 ticks further on. In jump_10s the step from 7200 to 907200 closes a
// run of 7200 ticks and opens another; the same step marked after_jump opens none, so the total
// stays 0. In jump_after_wrap the closed run is 9000 + 63000 = 72000 ticks long.
const UpdateCase kUpdateCases[] = {
    {__LINE__, "steady_rise", rising(1000, 3600, 101), 1000, 361000, 361000, 0, 0, 0},
    {__LINE__, "wrap_within_a_second", {{kWrap - 45000, 0}, {kWrap - 9000, 0}, {27000, 0}, {63000, 0}},
     kWrap - 45000, kWrap + 63000, kWrap + 63000, 0, 0, 0},
    {__LINE__, "jump_10s", rising(0, 3600, 3) + rising(907200, 3600, 2), 0, 910800, 910800, 7200, 1, 0},
    {__LINE__, "jump_10s_after_skip", rising(0, 3600, 3) + std::vector<Value>{{907200, 1}, {910800, 0}}, 0,
     910800, 910800, 0, 0, 0},
    {__LINE__, "step_back_5s", rising(900000, 3600, 2) + rising(453600, 3600, 1), 453600, 903600, 453600, 3600,
     1, 1},
    // After a wrap the new run counts in raw values again: each later value
    // continues it instead of starting a run of its own.
    {__LINE__, "jump_after_wrap", std::vector<Value>{{kWrap - 9000, 0}, {27000, 0}, {63000, 0}} +
                                      rising(963000, 3600, 3),
     963000, kWrap + 63000, 970200, 72000, 1, 0},
};

class ClockUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ClockUpdateTest, TracksRunsAndRange) {
  const UpdateCase &c = GetParam();
  int runs = 0;
  mpeg_clock clock = fed(c.values, &runs);
  EXPECT_EQ(clock.minimum, c.minimum);
  EXPECT_EQ(clock.maximum, c.maximum);
  EXPECT_EQ(clock.last, c.last);
  EXPECT_EQ(clock.total, c.closed_total);
  EXPECT_EQ(runs, c.new_runs);
  EXPECT_EQ(clock.discontinuity, c.last_discontinuity);
}

INSTANTIATE_TEST_SUITE_P(Updates, ClockUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase> &i) { return std::string(i.param.name); });

enum class Variant { program, transport };

// The rate is in bits per second, and size * 8 / rate gives the estimate that the clock is weighed
// against.
struct DurationCase {
  int line;
  const char *name;
  std::vector<Value> values;
  Variant variant;
  int64_t size;
  int32_t rate;
  int64_t duration_ms;
  int32_t bitrate;  // transport streams
};

void PrintTo(const DurationCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

constexpr int32_t kMarker = MPEG_VBR_MARKER_BITRATE;
// 100 steps of 9000 ticks are 900000 ticks, or 10 s.
const std::vector<Value> kTenSeconds = rising(0, 9000, 101);
// Two runs of 5 s, the second 200 s further on: the range is 205 s.
const std::vector<Value> kRestarted = rising(0, 9000, 51) + rising(18000000, 9000, 51);

// 5000000 bytes at 4000000 bit/s make an estimate of 10 s, equal to the range. For kRestarted,
// 3333333 bytes give about 6.7 s: the total of 10 s is taken, not the range of 205 s; 500000 bytes
// give 1 s, too far from both, so the estimate itself is the answer. A program stream without a
// usable rate gets 0, whereas a transport stream falls back on the range and derives its bitrate
// from it: 40000000 bits / 205 s = 195121.
const DurationCase kDurationCases[] = {
    {__LINE__, "ps_range_near_estimate", kTenSeconds, Variant::program, 5000000, 4000000, 10000, 0},
    {__LINE__, "ps_no_rate", kTenSeconds, Variant::program, 5000000, 0, 0, 0},
    {__LINE__, "ps_rate_below_a_byte", kTenSeconds, Variant::program, 5000000, 7, 0, 0},
    {__LINE__, "ps_variable_rate_marker", kTenSeconds, Variant::program, 5000000, kMarker, 10000, 0},
    {__LINE__, "ps_range_far_off_total_fits", kRestarted, Variant::program, 3333333, 4000000, 10000, 0},
    {__LINE__, "ps_range_and_total_far_off", kRestarted, Variant::program, 500000, 4000000, 1000, 0},
    {__LINE__, "ts_no_video_rate", kTenSeconds, Variant::transport, 5000000, 0, 10000, 4000000},
    {__LINE__, "ts_variable_rate_marker", kTenSeconds, Variant::transport, 5000000, kMarker, 10000, 4000000},
    {__LINE__, "ts_announced_rate", kTenSeconds, Variant::transport, 5000000, 8000000, 10000, 8000000},
    {__LINE__, "ts_no_clock", {}, Variant::transport, 5000000, 0, 0, 0},
    {__LINE__, "ts_no_rate_restarted", kRestarted, Variant::transport, 5000000, 0, 205000, 195121},
    // An unbroken clock outweighs a rate that is far off: a multiplex rate
    // of 440 Mbit/s, a video rate that leaves out a large audio stream.
    {__LINE__, "ps_rate_far_above_the_clock", kTenSeconds, Variant::program, 5000000, 440000000, 10000, 0},
    {__LINE__, "ts_video_rate_below_the_stream", kTenSeconds, Variant::transport, 5000000, 2500000, 10000, 4000000},
    // Broken runs still leave the choice to the estimate.
    {__LINE__, "ps_restarted_rate_far_above", kRestarted, Variant::program, 5000000, 440000000, 90, 0},
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ChoosesRangeTotalOrEstimate) {
  const DurationCase &c = GetParam();
  mpeg_clock clock = fed(c.values);
  if (c.variant == Variant::program) {
    EXPECT_EQ(mpeg_clock_duration_ps(&clock, c.size, c.rate, nullptr), c.duration_ms);
  } else {
    // Starts at -1, a value no row expects, so a call that leaves the bitrate unset fails even
    // where 0 is wanted.
    int32_t bitrate = -1;
    EXPECT_EQ(mpeg_clock_duration_ts(&clock, c.size, c.rate, &bitrate), c.duration_ms);
    EXPECT_EQ(bitrate, c.bitrate);
  }
}

INSTANTIATE_TEST_SUITE_P(Durations, DurationTest, ::testing::ValuesIn(kDurationCases),
                         [](const ::testing::TestParamInfo<DurationCase> &i) { return std::string(i.param.name); });

}  // namespace
