// The console's client sends any bytes. The target cuts them into chunks
// (each first byte gives the next chunk's length, as reads of a socket
// would), splits the stream into frames and parses every frame. Checks: a
// frame starts with "^^^", ends with "$$$" and stays within the read
// buffer, an overlong one keeps only its start, a refused stream gives no
// more frames; a parsed message builds a frame that parses back into the
// same fields, each item in its item form; the failure answer made from
// the words at a piece's start is one frame that parses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_commands.h"
#include "np_message.h"
#include "upnp_mem.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool same_text(const char *a, const char *b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); }

void parse_frame(const std::string &frame) {
  check(frame.size() >= 6 && frame.size() <= NP_FRAME_MAX);
  check(frame.compare(0, 3, "^^^") == 0 && frame.compare(frame.size() - 3, 3, "$$$") == 0);
  np_message *message = np_message_new();
  if (!message) return;
  message->frame = upnp_strdup_impl(frame.c_str());
  if (np_message_fetch_string(message)) {
    check(std::strlen(message->owner) <= NP_WORD_MAX && std::strlen(message->command) <= NP_WORD_MAX &&
          std::strlen(message->option) <= NP_WORD_MAX);
    char answer[NP_ANSWER_SIZE];
    check(np_result_frame(message->owner, message->command, message->option, 0, answer, sizeof answer) > 0);
    np_message *again = np_message_new();
    if (again) {
      np_message_set_owner(again, message->owner);
      np_message_set_command(again, message->command);
      np_message_set_option(again, message->option);
      for (int32_t i = 0; i < message->count; ++i) np_message_append_data(again, message->items[i]);
      check(np_message_make_string(again) != nullptr);
      check(np_message_fetch_string(again) == 1);
      check(same_text(again->owner, message->owner) && same_text(again->command, message->command) &&
            same_text(again->option, message->option) && again->count == message->count);
      for (int32_t i = 0; i < message->count; ++i) {
        std::string form(np_item_escape(message->items[i], nullptr), '\0');
        np_item_escape(message->items[i], &form[0]);
        check(same_text(again->items[i], form.c_str()));
      }
      np_message_free(again);
    }
  }
  np_message_free(message);
}

std::string g_written;

int connected() noexcept { return 1; }
int record(const char *text, size_t length) noexcept {
  g_written.append(text, length);
  return 0;
}

// The failure answer of a piece: written once, a whole frame whose words
// fit the answer's bounds.
void check_failure_answer(const std::string &piece) {
  g_written.clear();
  console_send_failure_for_text(piece.c_str());
  check(g_written.size() >= 6 && g_written.size() < NP_ANSWER_SIZE);
  np_message *answer = np_message_new();
  if (!answer) return;
  answer->frame = upnp_strdup_impl(g_written.c_str());
  if (answer->frame) check(np_message_fetch_string(answer) == 1 && answer->count == 3);
  np_message_free(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const np_writer_hooks hooks = {connected, record};
  np_writer_install(&hooks);
  np_frame_splitter splitter;
  size_t at = 0;
  while (at < size) {
    size_t chunk = static_cast<size_t>(data[at++]) * 64 + 1;
    if (chunk > size - at) chunk = size - at;
    const bool refused = splitter.refused();
    const auto pieces = splitter.feed(reinterpret_cast<const char *>(data + at), chunk);
    check(!refused || pieces.empty());
    for (auto &piece : pieces) {
      if (piece.overflow)
        check(piece.frame.size() == NP_OVERFLOW_HEAD && piece.frame.compare(0, 3, "^^^") == 0);
      else
        parse_frame(piece.frame);
      check_failure_answer(piece.frame);
    }
    at += chunk;
  }
  return 0;
}
