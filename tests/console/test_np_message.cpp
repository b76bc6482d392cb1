// Line-protocol messages: frames read into fields and fields built into
// frames, the answer frames, the writer seam, running out of memory, and
// the splitting of a byte stream into frames.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "np_message.h"
#include "upnp_mem.h"

namespace {

struct message_deleter {
  void operator()(np_message *message) const noexcept { np_message_free(message); }
};
using message_ptr = std::unique_ptr<np_message, message_deleter>;

std::vector<std::string> items_of(const np_message *message) {
  std::vector<std::string> items;
  for (int32_t i = 0; i < message->count; ++i) items.emplace_back(message->items[i]);
  return items;
}

// Parses frame into a new message; none when it is refused.
message_ptr parse(const std::string &frame) {
  message_ptr message(np_message_new());
  if (!message) return nullptr;
  message->frame = upnp_strdup_impl(frame.c_str());
  if (!np_message_fetch_string(message.get())) return nullptr;
  return message;
}

std::vector<std::string> split(np_frame_splitter &splitter, const std::vector<std::string> &chunks);

TEST(NpMessage, ParsesFrames) {
  struct row {
    int line;
    std::string frame;
    bool ok;
    const char *owner, *command, *option;
    std::vector<std::string> items;
  };
  const std::string long_word(NP_WORD_MAX, 'w');
  const row rows[] = {
      {__LINE__, "^^^ui list server 0$$$", true, "ui", "list", "server", {}},
      {__LINE__, "^^^main dmr event 1 play$$$", true, "main", "dmr", "event", {"play"}},
      {__LINE__, "^^^a b c 2 x y|z$$$", true, "a", "b", "c", {"x y", "z"}},
      {__LINE__, "^^^a b c 1 x|y$$$", true, "a", "b", "c", {"x"}},
      {__LINE__, "^^^a b c 1 $$$", true, "a", "b", "c", {""}},
      {__LINE__, "^^^a b c 3 ||$$$", true, "a", "b", "c", {"", "", ""}},
      {__LINE__, "^^^a b c 0 ignored$$$", true, "a", "b", "c", {}},
      // Nothing between the markers is taken for a marker.
      {__LINE__, "^^^a b c 1 x$$$y$$$", true, "a", "b", "c", {"x$$$y"}},
      // Repeated blanks between the header words do not shift the items:
      // they begin right after the blank that ends the count, and a blank
      // after that one belongs to the first item.
      {__LINE__, "^^^main volume set  1 50$$$", true, "main", "volume", "set", {"50"}},
      {__LINE__, "^^^main  volume set 1 70$$$", true, "main", "volume", "set", {"70"}},
      {__LINE__, "^^^a\tb  c 2 x|y$$$", true, "a", "b", "c", {"x", "y"}},
      {__LINE__, "^^^a b c 1  x$$$", true, "a", "b", "c", {" x"}},
      {__LINE__, "^^^" + long_word + " b c 0$$$", true, long_word.c_str(), "b", "c", {}},
      {__LINE__, "^^^$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "a b c 0", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c 0", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "a b c 0$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c x$$$", false, nullptr, nullptr, nullptr, {}},
      // A word longer than the answer buffer allows is refused rather
      // than cut and spilled into the next field.
      {__LINE__, "^^^" + long_word + "w b c 0$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c -1 x$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c 99999999999 x$$$", false, nullptr, nullptr, nullptr, {}},
      // Fewer pieces than the count: refused, not half-filled.
      {__LINE__, "^^^a b c 2 x$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c 1$$$", false, nullptr, nullptr, nullptr, {}},
      // A count that runs into a word has no blank to end it.
      {__LINE__, "^^^a b c 1x$$$", false, nullptr, nullptr, nullptr, {}},
      {__LINE__, "^^^a b c 2147483647 x$$$", false, nullptr, nullptr, nullptr, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    message_ptr message = parse(r.frame);
    ASSERT_EQ(message != nullptr, r.ok);
    if (!r.ok) continue;
    EXPECT_STREQ(message->owner, r.owner);
    EXPECT_STREQ(message->command, r.command);
    EXPECT_STREQ(message->option, r.option);
    EXPECT_EQ(items_of(message.get()), r.items);
  }
}

TEST(NpMessage, RefusedFrameLeavesFieldsAndParseReplacesThem) {
  message_ptr message(np_message_new_with_string("o c p 2 one|two"));
  ASSERT_TRUE(message);
  for (const char *text : {"", "x y", "o c p 3 a|b"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(np_message_set_string(message.get(), text), 0);
    EXPECT_STREQ(message->owner, "o");
    EXPECT_STREQ(message->option, "p");
    EXPECT_EQ(items_of(message.get()), (std::vector<std::string>{"one", "two"}));
  }
  ASSERT_EQ(np_message_set_string(message.get(), "n d q 1 three"), 1);
  EXPECT_STREQ(message->owner, "n");
  EXPECT_STREQ(message->command, "d");
  EXPECT_STREQ(message->option, "q");
  EXPECT_EQ(items_of(message.get()), std::vector<std::string>{"three"});
  EXPECT_STREQ(message->frame, "^^^n d q 1 three$$$");

  EXPECT_FALSE(np_message_new_with_string(nullptr));
  EXPECT_FALSE(np_message_new_with_string(""));
  EXPECT_FALSE(np_message_new_with_string("a b"));
}

TEST(NpMessage, BuildsFrames) {
  struct row {
    int line;
    const char *owner, *command, *option;
    std::vector<const char *> items;
    const char *frame;
  };
  const row rows[] = {
      {__LINE__, "main", "list", "server", {}, "^^^main list server 0$$$"},
      {__LINE__, "main", "dmr", "event", {"play"}, "^^^main dmr event 1 play$$$"},
      {__LINE__, "ui", "select", nullptr, {"x y", "", "z"}, "^^^ui select none 3 x y||z$$$"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    message_ptr message(np_message_new());
    ASSERT_TRUE(message);
    EXPECT_STREQ(message->option, "none");
    EXPECT_EQ(np_message_set_owner(message.get(), r.owner), 1);
    EXPECT_EQ(np_message_set_command(message.get(), r.command), 1);
    if (r.option) {
      EXPECT_EQ(np_message_set_option(message.get(), r.option), 1);
    }
    for (const char *item : r.items) EXPECT_EQ(np_message_append_data(message.get(), item), 1);
    const char *frame = np_message_make_string(message.get());
    ASSERT_TRUE(frame);
    EXPECT_STREQ(frame, r.frame);
    EXPECT_EQ(message->frame, frame);
    // What was built reads back into the same fields.
    message_ptr again = parse(frame);
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->owner, r.owner);
    EXPECT_EQ(again->count, static_cast<int32_t>(r.items.size()));
  }
}

// Items carry network texts (friendly names, titles, URLs): whatever they
// hold, a built frame has one opening and one closing marker, the items it
// was given, and no control character.
TEST(NpMessage, EveryItemIsWrittenInItsItemForm) {
  struct row {
    int line;
    const char *text;
    const char *item;
  };
  const row rows[] = {
      {__LINE__, "Kitchen Song", "Kitchen Song"},
      {__LINE__, "", ""},
      {__LINE__, nullptr, ""},
      {__LINE__, "A|B", "A/B"},
      {__LINE__, "||", "//"},
      {__LINE__, "^^^main list server 1 fake$$$", "^__main list server 1 fake$__"},
      {__LINE__, "d:A|d:E|vil$$$^^^main list server 1 fake|x", "d:A/d:E/vil$__^__main list server 1 fake/x"},
      {__LINE__, "a^b$c", "a^b$c"},
      {__LINE__, "ends in $", "ends in _"},
      {__LINE__, "$", "_"},
      {__LINE__, "^^", "^_"},
      {__LINE__, "^^^^", "^___"},
      // Control characters are dropped, also where dropping one would join
      // two halves of a marker.
      {__LINE__, "red \x1b[31mtext\x1b[0m", "red [31mtext[0m"},
      {__LINE__, "line\r\nbreak\ttab\x7f", "linebreaktab"},
      {__LINE__, "^\x01^\x02^", "^__"},
      {__LINE__, "$\n$\n$", "$__"},
      {__LINE__, "Kit$\x10\x10", "Kit_"},
      // C1 controls in UTF-8 (a CSI here) go too; other characters stay.
      {__LINE__, "a\xc2\x9b" "31mb", "a31mb"},
      {__LINE__, "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const size_t length = np_item_escape(r.text, nullptr);
    std::vector<char> out(length + 1, 'Z');
    EXPECT_EQ(np_item_escape(r.text, out.data()), length);
    EXPECT_STREQ(out.data(), r.item);

    // In a frame: the same item, read back as one item.
    message_ptr message(np_message_new());
    ASSERT_TRUE(message);
    np_message_set_owner(message.get(), "main");
    np_message_set_command(message.get(), "list");
    np_message_set_option(message.get(), "object");
    np_message_append_data(message.get(), r.text);
    np_message_append_data(message.get(), "last");
    np_message_append_data(message.get(), r.text);
    const char *frame = np_message_make_string(message.get());
    ASSERT_TRUE(frame);
    const std::string text = frame;
    EXPECT_EQ(text.find("^^^", 1), std::string::npos) << text;
    EXPECT_EQ(text.find("$$$"), text.size() - 3) << text;
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
    np_frame_splitter splitter;
    const std::vector<std::string> frames = split(splitter, {text + text});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], text);
    message_ptr again = parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(items_of(again.get()), (std::vector<std::string>{r.item, "last", r.item}));
  }
  np_text_drop_controls(nullptr);
  char name[] = "Evil\x1b]0;title\x07 \xc2\x9bName\r\n";
  np_text_drop_controls(name);
  EXPECT_STREQ(name, "Evil]0;title Name");
}

TEST(NpMessage, NoneMessagesAndMissingWords) {
  EXPECT_EQ(np_message_free(nullptr), 0);
  EXPECT_EQ(np_message_set_owner(nullptr, "x"), 0);
  EXPECT_EQ(np_message_set_command(nullptr, "x"), 0);
  EXPECT_EQ(np_message_set_option(nullptr, "x"), 0);
  EXPECT_EQ(np_message_append_data(nullptr, "x"), 0);
  EXPECT_EQ(np_message_make_string(nullptr), nullptr);
  EXPECT_EQ(np_message_fetch_string(nullptr), 0);
  EXPECT_EQ(np_message_set_string(nullptr, "a b c 0"), 0);
  EXPECT_EQ(np_message_print(nullptr), 0);
  EXPECT_EQ(np_send_message(nullptr), 0);
  EXPECT_EQ(np_send_result_ok(nullptr), 0);
  EXPECT_EQ(np_send_result_false(nullptr), 0);

  // A new message has no owner or command to put in a frame.
  message_ptr message(np_message_new());
  ASSERT_TRUE(message);
  EXPECT_EQ(np_message_fetch_string(message.get()), 0);
  EXPECT_EQ(np_message_make_string(message.get()), nullptr);
  EXPECT_EQ(np_message_print(message.get()), 1);
}

TEST(NpMessage, AnswerFrames) {
  char buffer[NP_ANSWER_SIZE];
  ASSERT_GT(np_result_frame("ui", "select", "server", 1, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "^^^ui result none 3 select|server|ok$$$");
  ASSERT_GT(np_result_frame("ui", "select", "server", 0, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "^^^ui result none 3 select|server|false$$$");
  // The longest words a parse lets through still fit the answer.
  const std::string word(NP_WORD_MAX, 'w');
  EXPECT_GT(np_result_frame(word.c_str(), word.c_str(), word.c_str(), 0, buffer, sizeof buffer), 0u);
  // Words set by hand may not: no answer rather than a cut one.
  const std::string huge(NP_ANSWER_SIZE, 'w');
  EXPECT_EQ(np_result_frame(huge.c_str(), "c", "o", 1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(np_result_frame(nullptr, "c", "o", 1, buffer, sizeof buffer), 0u);
}

std::vector<std::string> written;
int connected = 0;
int test_is_connected() noexcept { return connected; }
int test_write(const char *text, size_t length) noexcept {
  written.emplace_back(text, length);
  return 0;
}

TEST(NpMessage, SendsThroughTheInstalledWriter) {
  message_ptr message(np_message_new_with_string("ui volume get 0"));
  ASSERT_TRUE(message);
  // The stand-in writes nothing and reports it.
  EXPECT_EQ(np_send_message(message.get()), 0);
  EXPECT_EQ(np_send_result_ok(message.get()), 0);

  const np_writer_hooks hooks = {test_is_connected, test_write};
  np_writer_install(&hooks);
  written.clear();
  connected = 0;
  EXPECT_EQ(np_send_message(message.get()), 0);
  // The answers go out whether or not a client is counted as connected.
  EXPECT_EQ(np_send_result_ok(message.get()), 1);
  connected = 1;
  EXPECT_EQ(np_send_message(message.get()), 1);
  EXPECT_EQ(np_send_result_false(message.get()), 1);
  np_writer_install(nullptr);
  EXPECT_EQ(written, (std::vector<std::string>{"^^^ui result none 3 volume|get|ok$$$", "^^^ui volume get 0$$$",
                                               "^^^ui result none 3 volume|get|false$$$"}));
}

// What a message holds, texts as they are ("<none>" for none), so that a
// whole message compares at once.
struct message_state {
  std::string owner, command, option;
  std::vector<std::string> items;
  std::string frame;
  bool operator==(const message_state &other) const {
    return owner == other.owner && command == other.command && option == other.option && items == other.items &&
           frame == other.frame;
  }
};

std::ostream &operator<<(std::ostream &out, const message_state &state) {
  out << "{" << state.owner << " " << state.command << " " << state.option << " [";
  for (const std::string &item : state.items) out << item << ";";
  return out << "] " << state.frame << "}";
}

std::string text_or_none(const char *text) { return text ? text : "<none>"; }

message_state state_of(const np_message *message) {
  return {text_or_none(message->owner), text_or_none(message->command), text_or_none(message->option),
          items_of(message), text_or_none(message->frame)};
}

// Every allocation fails in turn, from the first on. Each call either does
// all it promises or reports the failure and leaves the message as it was;
// the message stays usable once memory is back, and nothing is left held
// (a leak shows in the allocator's total, a bad free or null read under the
// sanitizer). The steps run in order; once an allocation has failed, every
// later one fails too.
TEST(NpMessage, RunsOutOfMemory) {
  const char *const steps[] = {"new",   "owner",      "command",    "option", "append a",        "append b",
                               "build", "parse back", "set string", "print",  "new with string"};
  constexpr size_t k_steps = sizeof steps / sizeof steps[0];
  // For each step, whether it was the first to fail in some run: then every
  // failure path was taken.
  bool failed_first[k_steps] = {};
  bool all_done = false;
  upnp_mem_init();
  for (int32_t n = 0; n < 64 && !all_done; ++n) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(n));
    const int32_t before = upnp_mem_used();
    size_t done = 0;  // steps that succeeded before the first failure
    bool failed = false;
    // Notes the result of a step that allocates: a success after a failure
    // would mean that it hid the failure.
    auto note = [&](size_t step, bool ok) {
      if (ok) {
        EXPECT_FALSE(failed) << steps[step] << " succeeded after a failed allocation";
        if (!failed) done = step + 1;
      } else if (!failed) {
        failed = true;
        failed_first[step] = true;
      }
      return ok;
    };
    upnp_mem_fail_after(n);
    np_message *message = np_message_new();
    if (note(0, message != nullptr)) {
      message_state expected = {"<none>", "<none>", "none", {}, "<none>"};
      EXPECT_EQ(state_of(message), expected);
      if (note(1, np_message_set_owner(message, "ui") == 1)) expected.owner = "ui";
      EXPECT_EQ(state_of(message), expected);
      if (note(2, np_message_set_command(message, "list") == 1)) expected.command = "list";
      EXPECT_EQ(state_of(message), expected);
      if (note(3, np_message_set_option(message, "server") == 1)) expected.option = "server";
      EXPECT_EQ(state_of(message), expected);
      for (size_t step : {4u, 5u}) {
        const char *item = step == 4 ? "a" : "b";
        if (note(step, np_message_append_data(message, item) == 1)) expected.items.emplace_back(item);
        EXPECT_EQ(state_of(message), expected);
      }
      // Building needs the owner and command; without them it fails the
      // same way whether memory runs out or not.
      const bool buildable = expected.owner != "<none>" && expected.command != "<none>";
      const char *frame = np_message_make_string(message);
      if (buildable && note(6, frame != nullptr)) {
        expected.frame = "^^^ui list server " + std::to_string(expected.items.size());
        for (size_t i = 0; i < expected.items.size(); ++i) expected.frame += (i ? "|" : " ") + expected.items[i];
        expected.frame += "$$$";
        EXPECT_EQ(frame, message->frame);
      }
      EXPECT_EQ(state_of(message), expected);
      // Reading the frame back gives the same fields, or fails and keeps them.
      if (expected.frame != "<none>") note(7, np_message_fetch_string(message) == 1);
      EXPECT_EQ(state_of(message), expected);
      // A new frame is stored first and read after: when only the reading
      // runs out, the frame is the new one and the fields stay as they were.
      const std::string new_frame = "^^^o c p 2 x|y$$$";
      if (note(8, np_message_set_string(message, "o c p 2 x|y") == 1)) {
        expected = {"o", "c", "p", {"x", "y"}, new_frame};
      } else {
        const std::string frame_now = text_or_none(message->frame);
        EXPECT_TRUE(frame_now == expected.frame || frame_now == new_frame) << frame_now;
        expected.frame = frame_now;
      }
      EXPECT_EQ(state_of(message), expected);
      // Printing never fails: an item it cannot copy prints empty.
      EXPECT_EQ(np_message_print(message), 1);
      if (!failed) done = 10;
      EXPECT_EQ(state_of(message), expected);
      np_message *parsed = np_message_new_with_string("o c p 1 x");
      if (note(10, parsed != nullptr)) {
        EXPECT_EQ(state_of(parsed), (message_state{"o", "c", "p", {"x"}, "^^^o c p 1 x$$$"}));
      }
      np_message_free(parsed);
      // With memory back, the message takes a new frame as any other.
      upnp_mem_fail_after(-1);
      EXPECT_EQ(np_message_set_string(message, "z y x 1 w"), 1);
      EXPECT_EQ(state_of(message), (message_state{"z", "y", "x", {"w"}, "^^^z y x 1 w$$$"}));
    }
    upnp_mem_fail_after(-1);
    np_message_free(message);
    EXPECT_EQ(upnp_mem_used(), before) << "left held after " << done << " steps";
    all_done = done == k_steps;
    if (n == 0) {
      EXPECT_EQ(done, 0u) << "a new message needs memory";
    }
  }
  EXPECT_TRUE(all_done) << "no run got through every step";
  for (size_t i = 0; i < k_steps; ++i) {
    // Printing reports no failure, so it is never the first to fail.
    if (std::string(steps[i]) == "print") continue;
    EXPECT_TRUE(failed_first[i]) << steps[i] << " never met a failed allocation first";
  }
}

// Feeds chunks and returns what came out: each frame, or "!" and the start
// of the dropped text for an overflow.
std::vector<std::string> split(np_frame_splitter &splitter, const std::vector<std::string> &chunks) {
  std::vector<std::string> out;
  for (const std::string &chunk : chunks)
    for (auto &piece : splitter.feed(chunk.data(), chunk.size()))
      out.push_back(piece.overflow ? "!" + piece.frame.substr(0, 16) : piece.frame);
  return out;
}

TEST(NpFrameSplitter, CutsTheStreamIntoFrames) {
  const std::string frame_of_max = "^^^" + std::string(NP_FRAME_MAX - 6, 'x') + "$$$";
  const std::string overlong(NP_FRAME_MAX, 'x');
  struct row {
    int line;
    std::vector<std::string> chunks;
    std::vector<std::string> out;
    bool refused;
  };
  const row rows[] = {
      {__LINE__, {"^^^a b c 0$$$"}, {"^^^a b c 0$$$"}, false},
      {__LINE__, {"^^^a b c 0$$$^^^d e f 1 x$$$"}, {"^^^a b c 0$$$", "^^^d e f 1 x$$$"}, false},
      {__LINE__, {"^^^a b c", " 1 x$$$"}, {"^^^a b c 1 x$$$"}, false},
      // The markers themselves cut over reads.
      {__LINE__, {"^", "^^a b c 0$", "$", "$"}, {"^^^a b c 0$$$"}, false},
      {__LINE__, {"^^^$$$"}, {"^^^$$$"}, false},
      {__LINE__, {"^^^$$", "$"}, {"^^^$$$"}, false},
      {__LINE__, {"^^^^a$$$"}, {"^^^^a$$$"}, false},
      {__LINE__, {"^^^a b c 0"}, {}, false},
      {__LINE__, {frame_of_max}, {frame_of_max}, false},
      {__LINE__, {frame_of_max.substr(0, 5000), frame_of_max.substr(5000)}, {frame_of_max}, false},
      // No end after the limit: one overflow, and the stream goes on clean.
      {__LINE__, {"^^^" + overlong + "$$$^^^a b c 0$$$"}, {"!^^^xxxxxxxxxxxxx", "^^^a b c 0$$$"}, false},
      {__LINE__, {"^^^ui get x 1 ", overlong, overlong, "^^^a b c 0$$$"}, {"!^^^ui get x 1 xx", "^^^a b c 0$$$"}, false},
      // Text between frames is skipped and never held, however long.
      {__LINE__, {"^^^a b c 0$$$\r\nnoise\r\n^^^d e f 0$$$\r\n"}, {"^^^a b c 0$$$", "^^^d e f 0$$$"}, false},
      {__LINE__, {"^^^a b c 0$$$", overlong, overlong, "^^", "x^^^d e f 0$$$"}, {"^^^a b c 0$$$", "^^^d e f 0$$$"},
       false},
      // A stream that does not begin with a frame is no client's: refused,
      // and nothing of it (a frame inside an HTTP request, say) is taken.
      {__LINE__, {"GET /^^^main playlist save 1 x.wpl$$$ HTTP/1.1\r\n\r\n"}, {}, true},
      {__LINE__, {"POST / HTTP/1.1\r\n\r\n^^^a b c 0$$$"}, {}, true},
      {__LINE__, {"noise\r\n^^^a b c 0$$$\r\n"}, {}, true},
      {__LINE__, {"^^", "x^^^a b c 0$$$"}, {}, true},
      {__LINE__, {"$$$ a b c 0"}, {}, true},
      {__LINE__, {overlong, "^^^a b c 0$$$"}, {}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    np_frame_splitter splitter;
    EXPECT_EQ(split(splitter, r.chunks), r.out);
    EXPECT_EQ(splitter.refused(), r.refused);
  }
  np_frame_splitter splitter;
  std::string text = "^^^" + overlong;
  auto pieces = splitter.feed(text.data(), text.size());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].frame.size(), NP_OVERFLOW_HEAD);
}

TEST(NpFrameSplitter, ResetDropsAPartialFrameAndStartsANewStream) {
  np_frame_splitter splitter;
  EXPECT_TRUE(split(splitter, {"^^^a b c 1 fro"}).empty());
  splitter.reset();
  EXPECT_EQ(split(splitter, {"^^^d e f 0$$$"}), std::vector<std::string>{"^^^d e f 0$$$"});
  // The rest of the former frame would now be a stream of its own.
  splitter.reset();
  EXPECT_TRUE(split(splitter, {"m$$$^^^d e f 0$$$"}).empty());
  EXPECT_TRUE(splitter.refused());
  // A refused stream takes nothing more until the next client.
  EXPECT_TRUE(split(splitter, {"^^^d e f 0$$$"}).empty());
  splitter.reset();
  EXPECT_FALSE(splitter.refused());
  EXPECT_EQ(split(splitter, {"^^^d e f 0$$$"}), std::vector<std::string>{"^^^d e f 0$$$"});
}

}  // namespace
