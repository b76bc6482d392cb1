#include "scan_mpeg.h"

#include <mutex>

namespace {

// Static rather than per parse: the box's thread stacks are 128 KiB, and a
// parse that the timed call gives up on still owns the buffer until it has
// unwound, which the lock makes the next parse wait for.
std::mutex g_buffer_lock;
uint8_t g_buffer[MPEG_BUFFER_SIZE];

}  // namespace

mpeg_buffer_guard::mpeg_buffer_guard() noexcept { g_buffer_lock.lock(); }

mpeg_buffer_guard::~mpeg_buffer_guard() { g_buffer_lock.unlock(); }

uint8_t *mpeg_buffer() noexcept { return g_buffer; }
