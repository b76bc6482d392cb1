#include "np_message.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

constexpr char OPEN_MARK[] = "^^^";
constexpr char CLOSE_MARK[] = "$$$";
constexpr size_t MARK_LENGTH = 3;

int stand_in_is_connected() noexcept { return 0; }
int stand_in_write(const char *, size_t) noexcept { return -1; }

np_writer_hooks writer = {stand_in_is_connected, stand_in_write};
// One frame per write: the read loop answers requests while the notifier
// threads send events on the same socket.
std::mutex write_lock;

using mem_text = std::unique_ptr<char, upnp_mem_deleter>;

// Replaces *field with a copy of text (null stays null); 0 when the copy
// cannot be made, leaving the field as it was.
int replace_text(char **field, const char *text) noexcept {
  char *copy = nullptr;
  if (text && !(copy = upnp_strdup_impl(text))) return 0;
  if (*field) upnp_free_impl(*field);
  *field = copy;
  return 1;
}

void free_items(char **items, int32_t count) noexcept {
  if (!items) return;
  for (int32_t i = 0; i < count; ++i)
    if (items[i]) upnp_free_impl(items[i]);
  upnp_free_impl(items);
}

bool is_blank(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Length of the control character at text (0 when there is none, also at
// the terminating NUL): a C0 byte, DEL, or a C1 control in its UTF-8 form.
size_t control_length(const char *text) noexcept {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == 0) return 0;
  if (c < 0x20 || c == 0x7f) return 1;
  const unsigned char next = static_cast<unsigned char>(text[1]);
  if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return 2;
  return 0;
}

// True when nothing but control characters follows.
bool at_end(const char *text) noexcept {
  while (const size_t skip = control_length(text)) text += skip;
  return *text == '\0';
}

// Prints text without its control characters.
void print_clean(const char *text) {
  for (const char *p = text; *p;) {
    if (const size_t skip = control_length(p)) {
      p += skip;
      continue;
    }
    std::putchar(*p++);
  }
}

// Reads the next run of non-blank characters after any blanks, as "%s"
// does; false at the end of the text or for a run longer than NP_WORD_MAX,
// which would otherwise spill into the next field.
bool read_word(const char *&cursor, const char *end, std::string &word) {
  while (cursor < end && is_blank(*cursor)) ++cursor;
  const char *start = cursor;
  while (cursor < end && !is_blank(*cursor)) ++cursor;
  if (cursor == start || static_cast<size_t>(cursor - start) > NP_WORD_MAX) return false;
  word.assign(start, cursor);
  return true;
}

// Reads a decimal count as "%d" does (blanks, a sign, digits); false when
// no digit follows or the number does not fit an int32_t.
bool read_count(const char *&cursor, const char *end, int32_t &count) {
  while (cursor < end && is_blank(*cursor)) ++cursor;
  bool negative = false;
  if (cursor < end && (*cursor == '+' || *cursor == '-')) negative = *cursor++ == '-';
  if (cursor == end || !std::isdigit(static_cast<unsigned char>(*cursor))) return false;
  int64_t value = 0;
  while (cursor < end && std::isdigit(static_cast<unsigned char>(*cursor))) {
    value = value * 10 + (*cursor++ - '0');
    if (value > INT32_MAX) return false;
  }
  count = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// The parsed fields of one frame, held until all of it has been read so
// that a refused frame leaves the message untouched.
struct parsed_frame {
  std::string owner, command, option;
  std::vector<std::string> items;
};

bool parse_frame(const char *frame, parsed_frame &out) {
  size_t length = std::strlen(frame);
  if (length < 2 * MARK_LENGTH || std::memcmp(frame, OPEN_MARK, MARK_LENGTH) != 0 ||
      std::memcmp(frame + length - MARK_LENGTH, CLOSE_MARK, MARK_LENGTH) != 0)
    return false;
  const char *inner = frame + MARK_LENGTH;
  const char *end = frame + length - MARK_LENGTH;
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_message_fetch_string - '%.*s'", static_cast<int>(end - inner),
                      inner);
  const char *cursor = inner;
  int32_t count = 0;
  if (!read_word(cursor, end, out.owner) || !read_word(cursor, end, out.command) ||
      !read_word(cursor, end, out.option) || !read_count(cursor, end, count) || count < 0)
    return false;
  if (count == 0) return true;
  // The data start after the one blank that ends the count. Counting blanks
  // from the start instead would take a repeated blank between the header
  // words for the separator and read the items from inside the header.
  if (cursor == end || !is_blank(*cursor)) return false;
  const char *data = cursor + 1;
  // A frame with fewer pieces than its count is refused: the items a
  // handler reads by index would otherwise be missing.
  while (static_cast<int32_t>(out.items.size()) < count) {
    const char *bar = static_cast<const char *>(std::memchr(data, '|', static_cast<size_t>(end - data)));
    const char *stop = bar ? bar : end;
    out.items.emplace_back(data, stop);
    if (!bar) break;
    data = bar + 1;
  }
  return static_cast<int32_t>(out.items.size()) == count;
}

// Sets the frame to "^^^" + text + "$$$"; 0 when memory runs out.
int wrap_frame(np_message *message, const char *text) noexcept {
  size_t length = std::strlen(text);
  if (length > SIZE_MAX - 2 * MARK_LENGTH - 1) return 0;
  char *frame = static_cast<char *>(upnp_malloc_impl(length + 2 * MARK_LENGTH + 1));
  if (!frame) return 0;
  std::memcpy(frame, OPEN_MARK, MARK_LENGTH);
  std::memcpy(frame + MARK_LENGTH, text, length);
  std::memcpy(frame + MARK_LENGTH + length, CLOSE_MARK, MARK_LENGTH + 1);
  if (message->frame) upnp_free_impl(message->frame);
  message->frame = frame;
  return 1;
}

int write_frame(const char *text, size_t length) noexcept {
  std::lock_guard<std::mutex> guard(write_lock);
  return writer.write(text, length) == 0 ? 1 : 0;
}

int send_result(const np_message *message, int ok) noexcept {
  if (!message) return 0;
  char answer[NP_ANSWER_SIZE];
  size_t length = np_result_frame(message->owner, message->command, message->option, ok, answer, sizeof answer);
  return length ? write_frame(answer, length) : 0;
}

}  // namespace

size_t np_item_escape(const char *text, char *out) noexcept {
  size_t length = 0;
  // The character before, as the text has it once control characters are
  // gone: every repeat of a marker character becomes "_", as the play
  // event's titles have it.
  char last = '\0';
  for (const char *p = text ? text : ""; *p;) {
    if (const size_t skip = control_length(p)) {
      p += skip;
      continue;
    }
    const char in = *p++;
    char c = in;
    if (c == '|')
      c = '/';
    else if ((c == '^' || c == '$') && last == c)
      c = '_';
    else if (c == '$' && at_end(p))
      c = '_';
    if (out) out[length] = c;
    ++length;
    last = in;
  }
  if (out) out[length] = '\0';
  return length;
}

void np_text_drop_controls(char *text) noexcept {
  if (!text) return;
  char *out = text;
  for (const char *p = text; *p;) {
    if (const size_t skip = control_length(p)) {
      p += skip;
      continue;
    }
    *out++ = *p++;
  }
  *out = '\0';
}

void np_text_drop_controls(std::string &text) noexcept {
  np_text_drop_controls(&text[0]);
  text.resize(strlen(text.c_str()));
}

void np_writer_install(const np_writer_hooks *hooks) noexcept {
  std::lock_guard<std::mutex> guard(write_lock);
  writer.is_connected = hooks && hooks->is_connected ? hooks->is_connected : stand_in_is_connected;
  writer.write = hooks && hooks->write ? hooks->write : stand_in_write;
}

np_message *np_message_new() noexcept {
  auto *message = static_cast<np_message *>(upnp_calloc_impl(1, sizeof(np_message)));
  if (!message) return nullptr;
  message->option = upnp_strdup_impl("none");
  if (!message->option) {
    upnp_free_impl(message);
    return nullptr;
  }
  return message;
}

int np_message_free(np_message *message) noexcept {
  if (!message) return 0;
  for (char *text : {message->owner, message->command, message->option, message->frame})
    if (text) upnp_free_impl(text);
  free_items(message->items, message->count);
  upnp_free_impl(message);
  return 1;
}

int np_message_set_owner(np_message *message, const char *text) noexcept {
  return message ? replace_text(&message->owner, text) : 0;
}

int np_message_set_command(np_message *message, const char *text) noexcept {
  return message ? replace_text(&message->command, text) : 0;
}

int np_message_set_option(np_message *message, const char *text) noexcept {
  return message ? replace_text(&message->option, text ? text : "none") : 0;
}

int np_message_append_data(np_message *message, const char *text) noexcept {
  if (!message || message->count == INT32_MAX) return 0;
  mem_text copy(upnp_strdup_impl(text ? text : ""));
  if (!copy) return 0;
  size_t count = static_cast<size_t>(message->count);
  if (count + 1 > SIZE_MAX / sizeof(char *)) return 0;
  auto *items = static_cast<char **>(upnp_realloc_impl(message->items, (count + 1) * sizeof(char *)));
  if (!items) return 0;
  items[count] = copy.release();
  message->items = items;
  message->count++;
  return 1;
}

const char *np_message_make_string(np_message *message) noexcept {
  if (!message || !message->owner || !message->command) return nullptr;
  const char *option = message->option ? message->option : "none";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", static_cast<int>(message->count));
  // The exact length: the markers, three blanks, the header words and
  // count, and per item its text and one separator (a blank or "|").
  size_t length = 2 * MARK_LENGTH + 3 + std::strlen(message->owner) + std::strlen(message->command) +
                  std::strlen(option) + std::strlen(digits);
  for (int32_t i = 0; i < message->count; ++i) length += 1 + np_item_escape(message->items[i], nullptr);
  char *frame = static_cast<char *>(upnp_malloc_impl(length + 1));
  if (!frame) return nullptr;
  char *out = frame;
  auto put = [&out](const char *text) {
    size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    out += n;
  };
  put(OPEN_MARK);
  put(message->owner);
  put(" ");
  put(message->command);
  put(" ");
  put(option);
  put(" ");
  put(digits);
  for (int32_t i = 0; i < message->count; ++i) {
    put(i == 0 ? " " : "|");
    out += np_item_escape(message->items[i], out);
  }
  put(CLOSE_MARK);
  *out = '\0';
  if (message->frame) upnp_free_impl(message->frame);
  message->frame = frame;
  return frame;
}

int np_message_fetch_string(np_message *message) noexcept {
  if (!message || !message->frame) return 0;
  try {
    parsed_frame parsed;
    if (!parse_frame(message->frame, parsed)) return 0;
    // Build every copy first so that running out of memory halfway leaves
    // the message as it was.
    mem_text owner(upnp_strdup_impl(parsed.owner.c_str()));
    mem_text command(upnp_strdup_impl(parsed.command.c_str()));
    mem_text option(upnp_strdup_impl(parsed.option.c_str()));
    if (!owner || !command || !option) return 0;
    char **items = nullptr;
    int32_t count = static_cast<int32_t>(parsed.items.size());
    if (count > 0) {
      items = static_cast<char **>(upnp_calloc_impl(parsed.items.size(), sizeof(char *)));
      if (!items) return 0;
      for (int32_t i = 0; i < count; ++i) {
        items[i] = upnp_strdup_impl(parsed.items[static_cast<size_t>(i)].c_str());
        if (!items[i]) {
          free_items(items, count);
          return 0;
        }
      }
    }
    replace_text(&message->owner, nullptr);
    replace_text(&message->command, nullptr);
    replace_text(&message->option, nullptr);
    message->owner = owner.release();
    message->command = command.release();
    message->option = option.release();
    free_items(message->items, message->count);
    message->items = items;
    message->count = count;
    return 1;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

np_message *np_message_new_with_string(const char *text) noexcept {
  if (!text || !*text) return nullptr;
  np_message *message = np_message_new();
  if (!message) return nullptr;
  if (!np_message_set_string(message, text)) {
    np_message_free(message);
    return nullptr;
  }
  return message;
}

int np_message_set_string(np_message *message, const char *text) noexcept {
  if (!message || !text || !*text) return 0;
  if (!wrap_frame(message, text)) return 0;
  return np_message_fetch_string(message);
}

int np_message_print(const np_message *message) noexcept {
  if (!message) return 0;
  // The texts may come from the client or the network: the standard output
  // is the console's log, often a terminal.
  auto field = [](const char *label, const char *text) {
    std::fputs(label, stdout);
    print_clean(text ? text : "(null)");
    std::fputs("'\n", stdout);
  };
  field("owner: '", message->owner);
  field("command: '", message->command);
  field("option: '", message->option);
  std::printf("data_number = %d\n", static_cast<int>(message->count));
  for (int32_t i = 0; i < message->count; ++i) {
    mem_text item(static_cast<char *>(upnp_malloc_impl(np_item_escape(message->items[i], nullptr) + 1)));
    if (item) np_item_escape(message->items[i], item.get());
    std::printf("data[%d] = '", static_cast<int>(i));
    field("", item ? item.get() : "");
  }
  if (message->frame) field("string = '", message->frame);
  return 1;
}

int np_send_message(const np_message *message) noexcept {
  if (!message || !message->frame) return 0;
  std::lock_guard<std::mutex> guard(write_lock);
  if (!writer.is_connected()) return 0;
  return writer.write(message->frame, std::strlen(message->frame)) == 0 ? 1 : 0;
}

int np_send_result_ok(const np_message *message) noexcept { return send_result(message, 1); }

int np_send_result_false(const np_message *message) noexcept { return send_result(message, 0); }

size_t np_result_frame(const char *owner, const char *command, const char *option, int ok, char *buffer,
                       size_t size) noexcept {
  if (!owner || !command || !buffer || size == 0) return 0;
  int length = std::snprintf(buffer, size, "^^^%s result none 3 %s|%s|%s$$$", owner, command,
                             option ? option : "none", ok ? "ok" : "false");
  if (length < 0 || static_cast<size_t>(length) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(length);
}

std::vector<np_frame_splitter::piece> np_frame_splitter::feed(const char *bytes, size_t length) {
  std::vector<piece> done;
  for (size_t i = 0; i < length && !refused_; ++i) {
    char c = bytes[i];
    if (!in_frame_) {
      // A client of this port speaks frames from its first byte on; one
      // that does not is no client of the console.
      if (!started_ && c != '^') {
        refused_ = true;
        break;
      }
      carets_ = c == '^' ? carets_ + 1 : 0;
      if (carets_ == static_cast<int>(MARK_LENGTH)) {
        in_frame_ = true;
        started_ = true;
        carets_ = 0;
        pending_.assign(OPEN_MARK);
      }
      continue;
    }
    pending_.push_back(c);
    // The closing marker may not share characters with the opening one.
    if (pending_.size() >= 2 * MARK_LENGTH &&
        pending_.compare(pending_.size() - MARK_LENGTH, MARK_LENGTH, CLOSE_MARK) == 0) {
      done.push_back({false, std::move(pending_)});
      end_frame();
    } else if (pending_.size() >= NP_FRAME_MAX) {
      pending_.resize(NP_OVERFLOW_HEAD);
      done.push_back({true, std::move(pending_)});
      end_frame();
    }
  }
  return done;
}

void np_frame_splitter::end_frame() noexcept {
  pending_.clear();
  carets_ = 0;
  in_frame_ = false;
}

void np_frame_splitter::reset() noexcept {
  end_frame();
  started_ = false;
  refused_ = false;
}
