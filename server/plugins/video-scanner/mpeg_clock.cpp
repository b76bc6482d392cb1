#include "mpeg_clock.h"

#include <cstdint>

#include "scan_mpeg.h"

namespace {

// The play time in ticks from the three candidates. *unbroken tells that the
// clock itself was believed against the estimate because it ran in one
// unbroken run.
int64_t choose(mpeg_clock *clock, int64_t estimate, bool *unbroken) {
  *unbroken = false;
  if (clock->segment_start >= 0) clock->total += clock->last - clock->segment_start;
  int64_t range = clock->maximum - clock->minimum;
  if (estimate * 3 / 4 < range && range < estimate * 10) return range;
  // A clock that ran from start to end without a break measures the play
  // time better than any rate: an encoder may announce a multiplex rate far
  // above the real one (ffmpeg does when it knows no stream rate), and the
  // video rate leaves out large audio streams. The estimate only arbitrates
  // between broken runs.
  if (estimate > 0 && range > 0 && clock->total == range) {
    *unbroken = true;
    return range;
  }
  if (estimate < clock->total && clock->total < estimate * 10) return clock->total;
  return estimate;
}

// Ticks that size bytes last at rate bit/s; -1 when there is no usable rate.
int64_t estimate_of(int64_t size, int32_t rate) {
  int64_t bytes_per_second = rate / 8;
  if (rate == MPEG_VBR_MARKER_BITRATE || bytes_per_second <= 0) return -1;
  return size * MPEG_CLOCK_HZ / bytes_per_second;
}

}  // namespace

void mpeg_clock_init(mpeg_clock *clock) noexcept {
  *clock = mpeg_clock{};
  clock->segment_start = -1;
}

void mpeg_clock_update(mpeg_clock *clock, int64_t value, int32_t after_jump) noexcept {
  if (clock->segment_start == -1) {
    clock->wrap_offset = 0;
    clock->total = 0;
    clock->segment_start = clock->last = clock->minimum = clock->maximum = value;
  }
  int64_t y = clock->wrap_offset + value;
  if (y < clock->last) {
    if (y + MPEG_CLOCK_WRAP < clock->last + MPEG_CLOCK_HZ) {
      clock->wrap_offset += MPEG_CLOCK_WRAP;
      y += MPEG_CLOCK_WRAP;
    } else {
      y = value;
    }
  }
  int64_t taken;
  if ((y > clock->last + MPEG_CLOCK_HZ && !after_jump) || y < clock->last) {
    if (clock->segment_start < clock->last) clock->total += clock->last - clock->segment_start;
    // The new run counts in raw values, so the offset of an earlier wrap
    // goes: kept, it would lift every later value a wrap above the run's
    // start and break the run up again at each value.
    clock->wrap_offset = 0;
    clock->segment_start = value;
    taken = value;
    clock->discontinuity = 1;
  } else {
    taken = y;
    clock->discontinuity = 0;
  }
  if (taken > clock->maximum) clock->maximum = taken;
  if (taken < clock->minimum) clock->minimum = taken;
  clock->last = taken;
}

int64_t mpeg_clock_duration_ps(mpeg_clock *clock, int64_t size, int32_t bitrate,
                               int64_t *estimate) noexcept {
  int64_t est = estimate_of(size, bitrate);
  // No rate at all estimates nothing; a variable-rate stream is measured
  // by its clock alone.
  if (est < 0) est = bitrate == MPEG_VBR_MARKER_BITRATE ? clock->maximum - clock->minimum : 0;
  if (estimate) *estimate = est;
  bool unbroken = false;
  return choose(clock, est, &unbroken) / 90;
}

int64_t mpeg_clock_duration_ts(mpeg_clock *clock, int64_t size, int32_t video_bitrate,
                               int32_t *bitrate) noexcept {
  int64_t est = estimate_of(size, video_bitrate);
  if (est < 0) est = clock->maximum - clock->minimum;
  bool unbroken = false;
  int64_t ticks = choose(clock, est, &unbroken);
  int64_t ms = ticks / 90;
  if (bitrate) {
    // Over the play time the clock measured when it was believed against
    // the estimate, else over the estimate.
    int64_t over = unbroken ? ticks : est;
    int64_t rate = over > 0 ? size * 720000 / over : 0;
    // A clock range of a few ticks would give a rate past the field.
    *bitrate = rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate);
  }
  return ms;
}
