#include "dbx_queue.h"

#include "dbx_timeseek.h"

int upnp_timeseek_write_info_async(const char *path, upnp_timeseek_info *info) noexcept {
  int result = path && info ? 0 : 2;
  upnp_timeseek_free(info);
  return result;
}
