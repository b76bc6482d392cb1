// The stationary's answer to a forwarded command document, as arbitrary
// bytes on the connection: the header, its status and a length, chunked or
// close-delimited body within the answer bound. A success must come with a
// body no larger than the bound; a failure with none.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_answer_socket.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_proxy.h"

namespace {

// Answers larger than this would not fit the socket pair's buffer before
// the reader starts; the bound itself is tested with announced lengths.
constexpr size_t k_max_input = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > k_max_input) return 0;
  static bool ready = false;
  if (!ready) {
    upnp_mem_init();
    ready = true;
  }
  int pair[2];
  if (!fuzz_answer_socket(data, size, k_max_input, pair)) return 0;
  upnp_string *answer = nullptr;
  const int32_t rc = zr_lcx_proxy_read_answer(pair[1], &answer);
  if (rc == 0 && (!answer || answer->length == 0 || answer->length > ZR_LCX_PROXY_MAX_ANSWER)) abort();
  if (rc != 0 && answer) abort();
  // Only HTTP statuses pass through besides the library's own 7 and 8.
  if (rc != 0 && rc != 7 && rc != 8 && (rc < 100 || rc > 599)) abort();
  if (answer && answer->data[answer->length] != '\0') abort();
  upnp_string_free(answer);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
