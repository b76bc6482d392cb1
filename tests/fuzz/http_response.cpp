// Feeds arbitrary bytes, as a peer's answer on a socket, to the HTTP
// client's answer reader (interim answers, header, chunked, length and
// close-delimited bodies with their limit) and the digest client's
// challenge reader.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_answer_socket.h"
#include "http_client.h"
#include "http_client_int.h"
#include "http_digest_int.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

// Answers larger than this would not fit the socket pair's buffer before
// the reader starts; the reader's own limits are tested elsewhere.
constexpr size_t k_max_input = 65536;

void check_challenge(const char *header) {
  http_digest__challenge challenge;
  if (!http_digest__parse_challenge(header, &challenge)) return;
  // What goes back into a header line must not be able to end it.
  for (const std::string *text : {&challenge.realm, &challenge.nonce, &challenge.session_id})
    for (unsigned char c : *text)
      if (c < ' ') __builtin_trap();
}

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

  char header[HTTP_CLIENT_HEADER_SIZE];
  upnp_string *body = nullptr;
  size_t length = http_client__read_answer(pair[1], header, sizeof header, &body);
  if (length > 0) {
    if (length >= sizeof header || header[length] != '\0') __builtin_trap();
    check_challenge(header);
  }
  if (body && body->data && body->data[body->length] != '\0') __builtin_trap();
  upnp_string_free(body);
  close(pair[0]);
  close(pair[1]);

  std::string text(reinterpret_cast<const char *>(data), size);
  check_challenge(text.c_str());
  http_client__is_interim(text.c_str());
  return 0;
}
