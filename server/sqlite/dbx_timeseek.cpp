#include "dbx_timeseek.h"

#include "upnp_mem.h"

void upnp_timeseek_free(upnp_timeseek_info *info) noexcept {
  if (!info) return;
  if (info->points) upnp_free_impl(info->points);
  upnp_free_impl(info);
}
