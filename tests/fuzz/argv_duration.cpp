// Command texts reach the control point's argument splitter from the
// console's socket and the API; resource durations come from the servers
// it browses. The first byte picks the first index and the slot count, the
// rest is the text. The checks are what callers rely on: tokens fit the
// slots, none holds a separator unless it was quoted, joining and splitting
// again keeps the count, and a scrubbed duration always has its fixed form.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qh_util.h"
#include "upnp_mem.h"
#include "upnp_util.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void fuzz_split(const std::string &text, int32_t first, int32_t slots) {
  char **array = nullptr;
  int32_t count = 0;
  int32_t rc = qh_util_create_argv_str(text.c_str(), first, slots, &array, &count);
  check(rc == 0 || rc == 8);
  if (rc != 0) {
    check(array == nullptr && count == 0);
    return;
  }
  check(count >= 0 && count <= slots - first);
  for (int32_t i = 0; i < first; ++i) check(array[i] == nullptr);
  bool quotes = text.find('"') != std::string::npos;
  for (int32_t i = first; i < first + count; ++i) {
    check(array[i] != nullptr);
    if (!quotes) check(strpbrk(array[i], " \t\r\n") == nullptr);
  }
  // Tokens without quotes come back in the same number after a join.
  if (!quotes && first == 0) {
    upnp_string *s = nullptr;
    qh_string_argv_to_string(array, count, 0, &s);
    if (s) {
      char **again = nullptr;
      int32_t again_count = 0;
      if (qh_util_create_argv_str(s->data, 0, slots, &again, &again_count) == 0) {
        check(again_count == count);
        qh_util_release_argv_str(&again, again_count);
      }
      upnp_string_free(s);
    }
  }
  qh_util_release_argv_str(&array, count);
}

void fuzz_duration(const std::string &text) {
  char buffer[UPNP_SCRUBBED_DURATION_SIZE];
  upnp_util_scrub_res_duration(text.c_str(), buffer);
  check(strlen(buffer) == UPNP_SCRUBBED_DURATION_SIZE - 1);
  check(buffer[5] == ':' && buffer[8] == ':' && buffer[11] == '.');
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 9u, 10u, 12u, 13u, 14u}) check(isdigit(static_cast<unsigned char>(buffer[i])));
  check(buffer[6] <= '5' && buffer[9] <= '5');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  upnp_mem_init();
  int32_t slots = 1 + (data[0] & 0x1F);
  int32_t first = (data[0] >> 5) % slots;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  // Texts stop at their first NUL, as they do in the callers.
  text.resize(strlen(text.c_str()));
  int32_t used = upnp_mem_used();
  fuzz_split(text, first, slots);
  fuzz_duration(text);
  check(upnp_mem_used() == used);
  return 0;
}
