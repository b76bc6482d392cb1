#include "upnp_timeseek.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_object.h"
#include "http_delivery_hooks.h"
#include "http_range.h"
#include "http_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// A time this close to the end of the media (ms) counts as the end.
constexpr int64_t k_end_slack_ms = 1000;

// The stored table of the object named after "/O" in the request URL, or
// null. The URL itself stays as it is: the lookup cuts a copy of the id.
upnp_timeseek_info *read_object_info(const HTTP_request *request) {
  const char *object = strstr(request->URL, "/O");
  if (!object) return nullptr;
  char id[HTTP_URL_SIZE];
  snprintf(id, sizeof id, "%s", object + 2);
  char *path = nullptr;
  int64_t duration = 0;
  http_delivery_lookup_file(id, &path, &duration, nullptr, nullptr);
  if (!path) return nullptr;
  upnp_timeseek_info *info = nullptr;
  if (upnp_timeseek_read_info(path, &info) != 0) info = nullptr;
  upnp_free_impl(path);
  return info;
}

}  // namespace

uint64_t upnp_timeseek_time_to_packet(int64_t t, const upnp_timeseek_info *info) noexcept {
  if (!info) return 0;
  if (info->isvbr) {
    const int32_t count = info->point_count;
    if (count <= 0 || !info->points) return 0;
    // A time before the first point plays from the first point: the last
    // one would start the client at the end of the media.
    if (t < static_cast<int64_t>(info->points[0].timeoffset)) return info->points[0].packet;
    for (int32_t i = 0; i + 1 < count; ++i) {
      if (static_cast<int64_t>(info->points[i].timeoffset) <= t &&
          t < static_cast<int64_t>(info->points[i + 1].timeoffset))
        return info->points[i].packet;
    }
    return info->points[count - 1].packet;
  }
  // Constant rate; a table without a packet duration has nothing to divide
  // by and seeks to its first packet.
  if (info->packetduration == 0 || t < 0) return 0;
  return static_cast<uint64_t>(t) / info->packetduration;
}

uint64_t upnp_timeseek_time_to_byte(int64_t t, const upnp_timeseek_info *info) noexcept {
  if (!info) return 0;
  return info->headerlength + upnp_timeseek_time_to_packet(t, info) * info->packetlength;
}

void upnp_timeseek_set_range(HTTP_request *request, const upnp_timeseek_info *info) noexcept {
  if (!request || !info) return;
  const int64_t start_ms = request->range_start;
  // Byte 0 also sends the file's header, which a player needs.
  if (request->range_start != 0)
    request->range_start = static_cast<int64_t>(upnp_timeseek_time_to_byte(request->range_start, info));
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP: upnp_timeseek_set_range %s time: %lld bytes: %lld\n", request->URL,
           static_cast<long long>(start_ms), static_cast<long long>(request->range_start));
  if (request->range_end < 0) return;
  int64_t distance = request->range_end - request->duration;
  if (distance < 0) distance = -distance;
  if (distance < static_cast<int64_t>(info->packetduration)) distance = info->packetduration;
  if (distance <= k_end_slack_ms)
    request->range_end = request->length;
  else
    request->range_end = static_cast<int64_t>(upnp_timeseek_time_to_byte(request->range_end, info));
}

int upnp_timeseek_set_range_for_object(HTTP_request *request) noexcept {
  if (!request) return 0;
  upnp_timeseek_info *info = read_object_info(request);
  if (!info) return 0;
  upnp_timeseek_set_range(request, info);
  upnp_timeseek_free(info);
  return 1;
}

uint64_t upnp_timeseek_get_start_time(HTTP_request *request, uint64_t size) noexcept {
  if (!request) return 0;
  HTTP_get_range_header(request);
  if (request->range_start < 0) return 0;
  if (request->time_seek) return static_cast<uint64_t>(request->range_start);
  if (request->duration <= 0 || size == 0) return 0;
  float per_byte = static_cast<float>(request->duration) / static_cast<float>(size);
  return static_cast<uint64_t>(static_cast<float>(request->range_start) * per_byte);
}

uint64_t upnp_timeseek_get_packet(HTTP_request *request, int64_t t) noexcept {
  if (!request) return 0;
  upnp_timeseek_info *info = read_object_info(request);
  if (!info) return 0;
  uint64_t packet = 0;
  if (info->isvbr)
    packet = upnp_timeseek_time_to_packet(t, info);
  else if (info->packetduration != 0 && t >= 0)
    packet = static_cast<uint64_t>(t) / info->packetduration + 1;
  upnp_timeseek_free(info);
  return packet;
}
