// Items of the console's frames carry texts from the network: friendly
// names, titles and URLs of hostile devices among them. The target splits
// its input into items at NUL bytes and builds a frame of them. Checks:
// the frame has its opening marker only at its start and its closing one
// only at its end, holds no control character, comes out of the stream
// splitter as one frame, and reads back into as many items, each the item
// form of the text given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "np_message.h"
#include "upnp_mem.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

std::string item_form(const std::string &text) {
  std::string out(np_item_escape(text.c_str(), nullptr), '\0');
  check(np_item_escape(text.c_str(), &out[0]) == out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  std::vector<std::string> texts;
  const char *text = reinterpret_cast<const char *>(data);
  for (size_t at = 0; at <= size && texts.size() < 64;) {
    const void *nul = std::memchr(text + at, '\0', size - at);
    const size_t end = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : size;
    texts.emplace_back(text + at, end - at);
    at = end + 1;
  }
  np_message *message = np_message_new();
  if (!message) return 0;
  np_message_set_owner(message, "main");
  np_message_set_command(message, "list");
  np_message_set_option(message, "object");
  for (const std::string &t : texts) check(np_message_append_data(message, t.c_str()) == 1);
  const char *built = np_message_make_string(message);
  check(built != nullptr);
  const std::string frame = built;
  check(frame.compare(0, 3, "^^^") == 0 && frame.find("^^^", 1) == std::string::npos);
  check(frame.find("$$$") == frame.size() - 3);
  for (char c : frame) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  if (frame.size() < NP_FRAME_MAX) {
    np_frame_splitter splitter;
    const std::vector<np_frame_splitter::piece> pieces = splitter.feed(frame.data(), frame.size());
    check(pieces.size() == 1 && !pieces[0].overflow && pieces[0].frame == frame && !splitter.refused());
  }
  np_message *again = np_message_new();
  if (again) {
    again->frame = upnp_strdup_impl(frame.c_str());
    if (again->frame) {
      check(np_message_fetch_string(again) == 1);
      check(again->count == static_cast<int32_t>(texts.size()));
      for (size_t i = 0; i < texts.size(); ++i) check(again->items[i] == item_form(texts[i]));
    }
    np_message_free(again);
  }
  np_message_free(message);
  return 0;
}
