// DIDL-Lite texts and resource URLs reach the control point from the
// servers it browses. The first byte picks the operation, the rest is the
// text. The checks are what callers rely on: cleaning keeps the length and
// gives an element or nothing, a file name never holds a path separator,
// and removing a parameter never grows the text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_client_util.h"
#include "upnp_mem.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void fuzz_didl(const std::string &text) {
  std::string copy = text;
  char *result = upnp_client_scrub_didl(&copy[0]);
  check(copy.size() == text.size());
  if (!result) return;
  check(*result == '<');
  upnp_free_impl(result);
}

void fuzz_filename(const std::string &text, bool safe) {
  char *name = upnp_client_get_url_filename(text.c_str(), safe ? 1 : 0);
  if (!name) return;
  check(*name != '\0');
  check(strchr(name, '/') == nullptr);
  if (safe) check(strpbrk(name, "\\*?<>:|\"") == nullptr);
  upnp_free_impl(name);
}

void fuzz_remove(const std::string &text) {
  size_t split = text.find('\n');
  std::string name = split == std::string::npos ? std::string("x") : text.substr(0, split);
  std::string body = split == std::string::npos ? text : text.substr(split + 1);
  std::string copy = body;
  char *result = upnp_client_remove_param(&copy[0], name.c_str());
  check(result != nullptr);
  check(strlen(result) <= strlen(copy.c_str()));
  if (result != copy.c_str()) upnp_free_impl(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static bool ready = (upnp_mem_init(), true);
  (void)ready;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // the operations read terminated texts
  switch (data[0] % 3) {
    case 0:
      fuzz_didl(text);
      break;
    case 1:
      fuzz_filename(text, (data[0] & 4) != 0);
      break;
    default:
      fuzz_remove(text);
      break;
  }
  return 0;
}
