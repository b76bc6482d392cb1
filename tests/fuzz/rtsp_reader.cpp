// Cuts requests off an RTSP byte stream with rtsp_request_length the way a
// connection thread does: once with the whole stream at hand (as far as the
// request buffer holds) and once with the bytes arriving in segments of the
// length the input's first byte gives. Both must cut the same requests, and
// no request may pass the buffer or the bytes received.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "upnp_rtsp.h"

namespace {

std::vector<std::string> cut(const uint8_t *data, size_t size, size_t segment) {
  std::vector<std::string> requests;
  std::string pending;
  size_t fed = 0;
  for (int round = 0; round < 100000; ++round) {
    size_t blank = 0;
    while (blank < pending.size() && (pending[blank] == '\r' || pending[blank] == '\n')) ++blank;
    pending.erase(0, blank);
    int32_t length = rtsp_request_length(pending.data(), static_cast<int32_t>(pending.size()));
    if (length < 0) {
      requests.push_back("<too long>");
      break;
    }
    if (length > 0) {
      if (static_cast<size_t>(length) > pending.size() || length > RTSP_REQUEST_SIZE - 1) abort();
      requests.push_back(pending.substr(0, static_cast<size_t>(length)));
      pending.erase(0, static_cast<size_t>(length));
      continue;
    }
    if (fed == size) break;
    size_t room = static_cast<size_t>(RTSP_REQUEST_SIZE - 1) - pending.size();
    size_t n = segment < room ? segment : room;
    if (n > size - fed) n = size - fed;
    pending.append(reinterpret_cast<const char *>(data + fed), n);
    fed += n;
  }
  return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  size_t segment = data[0] % 64 + 1;
  if (cut(data + 1, size - 1, segment) != cut(data + 1, size - 1, RTSP_REQUEST_SIZE)) abort();
  return 0;
}
