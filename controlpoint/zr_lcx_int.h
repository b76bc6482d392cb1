#pragma once

// Helpers shared by the files of the control-point API.

#include "upnp_mem.h"

// Frees a block of the accounting allocator; null is ignored quietly (the
// allocator's own free reports it).
inline void zr_lcx__free(void *block) noexcept {
  if (block) upnp_free_impl(block);
}
