// Feeds outside text to the Range and time-seek parsers as a request header
// (and the whole text as one npt time), then resolves the result against a
// length the way the senders do, checking that only the documented special
// values come out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http_range.h"
#include "http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<HTTP_request> request(new HTTP_request);
  memset(request.get(), 0, sizeof(HTTP_request));
  size_t n = size < sizeof request->header - 1 ? size : sizeof request->header - 1;
  memcpy(request->header, data, n);
  request->header[n] = '\0';
  memcpy(request->URL, request->header, n + 1);

  HTTP_get_range_header(request.get());
  const int64_t start = request->range_start;
  const int64_t end = request->range_end;
  if (start < HTTP_RANGE_SUFFIX || end < HTTP_RANGE_SUFFIX) __builtin_trap();
  if (!request->time_seek && start >= 0 && request->clock_form) __builtin_trap();
  int64_t length = static_cast<int64_t>(size) * 37;
  if (start == HTTP_RANGE_SUFFIX && HTTP_resolve_suffix_range(request.get(), length)) {
    if (request->range_start < 0 || request->range_end != length - 1 || request->range_start > request->range_end)
      __builtin_trap();
  }

  int32_t clock = 0;
  int32_t ms = HTTP_parse_time_range(request->header, &clock);
  if (ms < -2 || ms == -1) __builtin_trap();
  return 0;
}
