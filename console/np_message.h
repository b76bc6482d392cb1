#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The console's line protocol. A frame is "^^^owner command option count"
// followed, when count is not 0, by one blank and the items joined by "|",
// then "$$$". Items may hold blanks but never "|". Items often carry text
// from the network (friendly names, titles, URLs), so the frame builder
// writes every item in its item form (np_item_escape): a "|", a marker or a
// control character in such a text can neither split the item nor end the
// frame nor reach the client's terminal.

// Longest owner, command or option word that a parse accepts; the fixed
// answer frames are built in NP_ANSWER_SIZE bytes, which this bound keeps
// large enough.
constexpr size_t NP_WORD_MAX = 127;
constexpr size_t NP_ANSWER_SIZE = 1024;

// The console reads the socket in pieces of this size; a frame that has not
// ended after this many bytes is refused with the failure answer.
constexpr size_t NP_FRAME_MAX = 10240;
// Bytes of an overlong frame kept for its answer: room for the markers and
// three header words of NP_WORD_MAX with their blanks.
constexpr size_t NP_OVERFLOW_HEAD = 512;

// One message. Every text is a heap copy (upnp_malloc_impl) owned by the
// message and released by np_message_free.
struct np_message {
  char *owner;    // none until set or parsed
  char *command;  // none until set or parsed
  char *option;   // "none" in a new message
  int32_t count;  // number of items
  char **items;   // count texts, in order
  char *frame;    // the built or received frame text, or none
};

// How the messages reach the connected client. The console's socket layer
// installs it at start; until then the stand-in reports no client and
// writes nothing. Entries are called from the read loop and from the
// library's notifier threads; np_send_* hold one lock around each write so
// that frames of different threads never interleave.
struct np_writer_hooks {
  // Returns 1 while a client is connected, else 0.
  int (*is_connected)() noexcept;
  // Writes length bytes of text to the client; returns 0 when all were
  // written, else a non-zero value.
  int (*write)(const char *text, size_t length) noexcept;
};

// Installs hooks (copied); null, or a null entry, puts the stand-in back.
// Call before any thread sends.
void np_writer_install(const np_writer_hooks *hooks) noexcept;

// Writes text in its item form into out and returns the item's length
// (out may be null to learn the length; it then needs that many bytes plus
// the terminating NUL). The item form keeps the text but for: "|" becomes
// "/"; a "^" or "$" right after the same character of the text, and a "$"
// that ends the text, become "_" (so no "^^" or "$$" is left, also not with
// the closing marker); control characters (U+0000 to U+001F, U+007F and the C1 range
// U+0080 to U+009F in UTF-8) are dropped. A null text is the empty item.
size_t np_item_escape(const char *text, char *out) noexcept;

// Removes from text, in place, the control characters that np_item_escape
// drops; for network texts that the console prints (names, event texts).
// None does nothing.
void np_text_drop_controls(char *text) noexcept;
void np_text_drop_controls(std::string &text) noexcept;

// Returns a new message (owner and command none, option "none", no items,
// no frame), or none when memory runs out. Free it with np_message_free.
[[nodiscard]] np_message *np_message_new() noexcept;

// Frees the message and all its texts; returns 1, or 0 for none.
int np_message_free(np_message *message) noexcept;

// Replace owner, command or option with a copy of text (null clears owner
// and command; option falls back to "none"). Return 1, or 0 for a none
// message or when the copy cannot be made (the field is then unchanged).
int np_message_set_owner(np_message *message, const char *text) noexcept;
int np_message_set_command(np_message *message, const char *text) noexcept;
int np_message_set_option(np_message *message, const char *text) noexcept;

// Appends a copy of text (null as an empty item) as the last item; returns
// 1, or 0 for a none message or no memory (the message is then unchanged).
int np_message_append_data(np_message *message, const char *text) noexcept;

// Builds the frame from the fields, every item in its item form
// (np_item_escape), stores it as the message's frame (an earlier frame is
// freed) and returns it; the message owns it. Returns none
// for a none message, no memory, or an owner or command that is none.
const char *np_message_make_string(np_message *message) noexcept;

// Parses the message's frame into owner, command, option and items. Returns
// 1 on success; 0 when the frame is none, lacks the markers, has fewer than
// four header fields, a header word longer than NP_WORD_MAX, a negative
// count, fewer items than its count, or memory runs out. On 0 the fields
// keep their values.
int np_message_fetch_string(np_message *message) noexcept;

// Returns a new message parsed from "^^^" + text + "$$$", or none when text
// is none or empty or the parse fails. Free it with np_message_free.
[[nodiscard]] np_message *np_message_new_with_string(const char *text) noexcept;

// Sets the frame to "^^^" + text + "$$$" and returns the parse's result;
// 0 for a none message or a none or empty text.
int np_message_set_string(np_message *message, const char *text) noexcept;

// Prints the fields, each item and the frame (when there is one) to
// standard output, items in their item form and every text without its
// control characters; returns 1, or 0 for none.
int np_message_print(const np_message *message) noexcept;

// Writes the message's frame (built before with np_message_make_string) to
// the client when one is connected. Returns 1 when written, else 0.
int np_send_message(const np_message *message) noexcept;

// Write "^^^owner result none 3 command|option|ok$$$" (or "...|false$$$")
// for the message's owner, command and option, whether or not a client is
// connected. Return 1 when written; 0 for a none message, a none owner or
// command, words too long for the answer, or a failed write.
int np_send_result_ok(const np_message *message) noexcept;
int np_send_result_false(const np_message *message) noexcept;

// Builds the answer frame of np_send_result_ok (ok 1) or _false (ok 0)
// into buffer (size bytes); returns its length, or 0 when the words are
// none or the frame does not fit.
size_t np_result_frame(const char *owner, const char *command, const char *option, int ok, char *buffer,
                       size_t size) noexcept;

// Cuts the bytes of a stream into frames. The client may send two frames in
// one write, or one frame over several; text between frames is skipped.
// The first bytes of a connection must be a frame's "^^^": anything else
// (an HTTP request line that a web page or a misled device sent to the
// port) marks the stream refused, and the console drops the connection
// without running anything from it. One splitter per connection; not
// thread-safe.
class np_frame_splitter {
 public:
  struct piece {
    bool overflow;      // NP_FRAME_MAX bytes passed without "$$$": answer with the failure frame
    std::string frame;  // a whole frame "^^^...$$$"; on overflow the first NP_OVERFLOW_HEAD
                        // bytes of the dropped text, from which the answer's words can be read
  };

  // Takes the next length bytes and returns the frames they complete, in
  // order. Memory held between calls stays below NP_FRAME_MAX bytes.
  std::vector<piece> feed(const char *bytes, size_t length);

  // Drops a partial frame (a new client starts clean).
  void reset() noexcept;

  // True once the stream began with something other than "^^^"; feed then
  // takes nothing more until reset.
  bool refused() const noexcept { return refused_; }

 private:
  void end_frame() noexcept;

  std::string pending_;   // the started frame, from its "^^^"
  int carets_ = 0;        // "^" just seen while outside a frame
  bool in_frame_ = false;
  bool started_ = false;  // the stream's opening "^^^" has been seen
  bool refused_ = false;
};
