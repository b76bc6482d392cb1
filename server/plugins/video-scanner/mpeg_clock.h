#pragma once

#include <cstdint>

// Turns the 90 kHz clock values of an MPEG stream (pack SCRs, transport PCRs)
// into a play time. Recordings start and end with broken runs, wrap the
// 33-bit counter and are cut together from pieces, so the record keeps the
// overall range, the sum of the unbroken runs and the last value, and the
// duration rule weighs them against an estimate from size and bit rate.

// Ticks of the MPEG system clock base per second.
constexpr int64_t MPEG_CLOCK_HZ = 90000;
// The counter is 33 bits wide.
constexpr int64_t MPEG_CLOCK_WRAP = int64_t(1) << 33;

// Values in 90 kHz ticks.
struct mpeg_clock {
  int64_t wrap_offset;    // added to every raw value; grows by 2^33 per wrap
  int64_t segment_start;  // raw value that began the current run; -1 while empty
  int64_t total;          // sum of the closed runs
  int64_t last;           // last value taken
  int64_t minimum;
  int64_t maximum;
  int32_t discontinuity;  // 1 when the last value began a new run
};

// Empties the record.
void mpeg_clock_init(mpeg_clock *clock) noexcept;

// Takes one raw 33-bit value. after_jump says the reader has just skipped
// part of the file, so a step forward is no new run.
void mpeg_clock_update(mpeg_clock *clock, int64_t value, int32_t after_jump) noexcept;

// Closes the last run and returns the play time in milliseconds of a program
// stream of size bytes at bitrate bit/s (the multiplex rate raised to the
// video rate). A clock that ran in one unbroken run gives the play time
// whatever the rate says (a rate of 0 aside). A rate of 0 estimates 0; the variable-rate marker
// (MPEG_VBR_MARKER_BITRATE) announces no rate and the clock range is the
// estimate. *estimate (may be null) receives the estimate in ticks.
int64_t mpeg_clock_duration_ps(mpeg_clock *clock, int64_t size, int32_t bitrate,
                               int64_t *estimate) noexcept;

// The same for a transport stream, whose rate is the video sequence header's
// (0 or the marker: the estimate is the clock range). Stores in *bitrate the
// stream's bit rate over the estimated play time, or over the clock's when
// an unbroken clock overruled the estimate (0 without one).
int64_t mpeg_clock_duration_ts(mpeg_clock *clock, int64_t size, int32_t video_bitrate,
                               int32_t *bitrate) noexcept;
