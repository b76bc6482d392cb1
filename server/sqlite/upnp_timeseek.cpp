/*
 * Frees time-seek tables, points before record; a table handed over for writing is freed even
 * without a path.
 */
#include "upnp_timeseek.h"

#include "upnp_mem.h"

void upnp_timeseek_free(upnp_timeseek_info *info) noexcept {
  if (!info) return;
  if (info->points) upnp_free_impl(info->points);
  upnp_free_impl(info);
}

int32_t upnp_timeseek_write_info_async(const char *path, upnp_timeseek_info *info) noexcept {
  upnp_timeseek_free(info);
  return path && info ? 0 : 2;
}
