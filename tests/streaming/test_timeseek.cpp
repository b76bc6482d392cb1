/*
 * Checks the arithmetic between play time and file position: milliseconds become a packet number,
 * then a byte offset, by a table of points or a constant packet duration. The range test runs the
 * same conversion on the range fields of an HTTP request, and the start-time test goes the other
 * way, from a header's range back to milliseconds. Infos and requests are zeroed structures filled
 * by hand, so no server runs and no media file is read. Only the seek-id test builds a catalogue
 * object, after initialising the memory layer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db_object.h"
#include "http_server.h"
#include "upnp_mem.h"
#include "upnp_timeseek.h"

namespace {

// A table-mode info over the given points; the points stay the caller's.
upnp_timeseek_info table(std::vector<upnp_timeseek_point> &points, uint32_t header, uint32_t packet_length,
                         uint32_t packet_duration) {
  upnp_timeseek_info info{};
  info.headerlength = header;
  info.packetlength = packet_length;
  info.packetduration = packet_duration;
  info.isvbr = 1;
  info.point_count = static_cast<int32_t>(points.size());
  // The pointer is borrowed from the vector, so the vector must outlive the info and must not grow
  // meanwhile.
  info.points = points.empty() ? nullptr : points.data();
  return info;
}

struct position_case {
  int line;
  int64_t time;
  uint64_t packet;
  uint64_t byte;
};

TEST(TimeseekTest, TableModeFindsThePacketOfTheTimeAndItsFirstByte) {
  std::vector<upnp_timeseek_point> points = {{0, 0}, {1000, 10}, {2000, 20}};
  upnp_timeseek_info info = table(points, 100, 50, 100);
  // The last point at or before the time counts, without interpolation: 1500 takes the point at
  // 1000, packet 10, byte 100 + 10 * 50 = 600. 4294967296 is 2^32, which cut to 32 bits would be 0
  // and give packet 0 instead of 20.
  const position_case cases[] = {
      {__LINE__, 0, 0, 100},       {__LINE__, 999, 0, 100},      {__LINE__, 1000, 10, 600},
      {__LINE__, 1500, 10, 600},   {__LINE__, 2000, 20, 1100},   {__LINE__, 2500, 20, 1100},
      {__LINE__, 4294967296LL, 20, 1100},
  };
  for (const position_case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_timeseek_time_to_packet(c.time, &info), c.packet);
    EXPECT_EQ(upnp_timeseek_time_to_byte(c.time, &info), c.byte);
  }
}

TEST(TimeseekTest, ATimeBeforeTheFirstPointPlaysFromTheFirstPoint) {
  std::vector<upnp_timeseek_point> points = {{500, 5}, {1000, 10}, {2000, 20}};
  upnp_timeseek_info info = table(points, 0, 10, 100);
  EXPECT_EQ(upnp_timeseek_time_to_packet(100, &info), 5u);
}

TEST(TimeseekTest, EmptyTablesConstantRateAndNullInfos) {
  std::vector<upnp_timeseek_point> none;
  // With no points the time is ignored and the data starts right after the 100-byte header.
  upnp_timeseek_info empty = table(none, 100, 50, 100);
  EXPECT_EQ(upnp_timeseek_time_to_byte(1500, &empty), 100u);

  // Here isvbr stays 0, so the duration decides: 1000 / 10 = packet 100, and 100 * 188 = byte
  // 18800 with no header.
  upnp_timeseek_info constant{};
  constant.packetlength = 188;
  constant.packetduration = 10;
  EXPECT_EQ(upnp_timeseek_time_to_packet(1000, &constant), 100u);
  EXPECT_EQ(upnp_timeseek_time_to_byte(1000, &constant), 18800u);
  // A packet duration of 0 must give packet 0, not a division by zero.
  constant.packetduration = 0;
  EXPECT_EQ(upnp_timeseek_time_to_packet(1000, &constant), 0u);

  EXPECT_EQ(upnp_timeseek_time_to_packet(1000, nullptr), 0u);
  EXPECT_EQ(upnp_timeseek_time_to_byte(1000, nullptr), 0u);
}

struct seek_range_case {
  int line;
  int64_t start_ms, end_ms;
  uint32_t packet_duration;
  int64_t start_byte, end_byte;
};

TEST(TimeseekTest, SetRangeConvertsStartAndEnd) {
  // A 3000-ms file of 200000 bytes with points every second.
  std::vector<upnp_timeseek_point> points = {{0, 0}, {1000, 10}, {2000, 20}};
  // The end 2200 is 800 ms before 3000: with 500-ms packets it becomes the file length, with
  // 1500-ms packets the point at 2000, 100 + 20 * 50 = 1100.
  const seek_range_case cases[] = {
      // Start 0 keeps the header; an open end stays open.
      {__LINE__, 0, -1, 100, 0, -1},
      {__LINE__, 1500, -1, 100, 600, -1},
      // 800 ms before the end counts as the end with short packets ...
      {__LINE__, 1000, 2200, 500, 600, 200000},
      // ... and not when a packet lasts longer than a second.
      {__LINE__, 1000, 2200, 1500, 600, 1100},
  };
  for (const seek_range_case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_timeseek_info info = table(points, 100, 50, c.packet_duration);
    HTTP_request request{};
    strcpy(request.URL, "/disk/video/O1/x.wmv");
    request.duration = 3000;
    request.length = 200000;
    request.range_start = c.start_ms;
    request.range_end = c.end_ms;
    upnp_timeseek_set_range(&request, &info);
    EXPECT_EQ(request.range_start, c.start_byte);
    EXPECT_EQ(request.range_end, c.end_byte);
  }
  HTTP_request untouched{};
  untouched.range_start = 1500;
  upnp_timeseek_set_range(&untouched, nullptr);
  EXPECT_EQ(untouched.range_start, 1500);
}

TEST(TimeseekTest, SupportFollowsTheStoredSeekId) {
  upnp_mem_init();
  struct support_case {
    int line;
    const char *seek_id;
    bool supported;
  };
  // A stored "0" counts the same as no seek id.
  const support_case cases[] = {{__LINE__, nullptr, false}, {__LINE__, "0", false}, {__LINE__, "17", true}};
  for (const support_case &c : cases) {
    SCOPED_TRACE(c.line);
    db_object *object = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, upnp_strdup_impl("x"), 0);
    if (c.seek_id) object = db_object_add_prop(object, DB_PROP_QH_SEEK_ID, upnp_strdup_impl(c.seek_id), 0);
    EXPECT_EQ(upnp_timeseek_is_supported(object), c.supported);
    db_object_release(object);
  }
}

TEST(TimeseekTest, StartTimeOfByteAndTimeRanges) {
  HTTP_request request{};
  strcpy(request.URL, "/disk/video/O1/x.wmv");
  request.duration = 10000;
  strcpy(request.header, "GET /disk/video/O1/x.wmv HTTP/1.1\r\nRange: bytes=500-\r\n\r\n");
  // Byte 500 of 1000 is half the file, hence half of the 10000 ms.
  EXPECT_EQ(upnp_timeseek_get_start_time(&request, 1000), 5000u);
  strcpy(request.header, "GET /disk/video/O1/x.wmv HTTP/1.1\r\nTimeSeekRange.dlna.org: npt=2.500-\r\n\r\n");
  EXPECT_EQ(upnp_timeseek_get_start_time(&request, 1000), 2500u);
  strcpy(request.header, "GET /disk/video/O1/x.wmv HTTP/1.1\r\n\r\n");
  EXPECT_EQ(upnp_timeseek_get_start_time(&request, 1000), 0u);
}

}  // namespace
