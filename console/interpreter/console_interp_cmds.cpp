// The interpreter's command bodies: each parses its own command text and
// drives server context 0, renderer context 0x10000 or that renderer's
// queue through the public API.

#include "console_interp_cmds.h"
#include "console_interp_int.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "console_commands.h"
#include "console_printers.h"
#include "console_state.h"
#include "console_transfer.h"
#include "np_message.h"
#include "upnp_client_util.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_upload.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_icon.h"

namespace {

// The queue has no context of its own here: each zr_queue call takes k_renderer, the same context
// as the renderer calls.
constexpr zr_context k_server = CONSOLE_SERVER_CONTEXT;
constexpr zr_context k_renderer = CONSOLE_RENDERER_CONTEXT;
constexpr uint32_t k_download_chunk = 8192;
constexpr uint32_t k_icon_chunk = 4096;
constexpr size_t k_mime_size = 256;
constexpr size_t k_url_size = 1024;
// An operator's answer line: at most this many characters.
constexpr size_t k_answer_size = 4096;

// Strings from upnp_strdup_impl, upnp_string_format and console_safe_file_name come from the
// accounting allocator, so an owned_text must give them back through upnp_free_impl and not
// through delete.
struct free_deleter {
  void operator()(void *block) const { upnp_free_impl(block); }
};
using owned_text = std::unique_ptr<char, free_deleter>;


// The number an argument begins with, as an index (0 without digits).
uint32_t index_of(const char *argument) {
  uint64_t value = 0;
  // The result can be ignored because value is 0 whenever no digit is found. The INT32_MAX limit
  // keeps later casts to int32_t from turning negative: "99999999999" gives 2147483647.
  console_leading_number(argument, INT32_MAX, &value);
  return static_cast<uint32_t>(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first blank-delimited word of text, and where the text behind it
// starts.
std::string first_word(const char *text, const char **rest) {
  // Leading blanks are not skipped here, so callers pass text through console_argument first;
  // otherwise the word comes back empty. "Title 3" gives "Title" and leaves rest at "3".
  const char *end = text;
  while (*end && !is_blank(*end)) ++end;
  if (rest) *rest = console_argument(end, 0);
  return std::string(text, static_cast<size_t>(end - text));
}

// The step a run of equal signs at the start of text asks for: 0 for one
// sign, 1 for two, 2 for three or more (text begins with a sign).
int32_t step_of(const char *signs) {
  // The first comparison is of the sign with itself, so n is at least 1, and the limit of 3 caps
  // longer runs: ">" gives 0, ">>" gives 1 and ">>>>" gives 2.
  int32_t n = 0;
  while (n < 3 && signs[n] == signs[0]) ++n;
  return n - 1;
}

// Puts the queue index back where it stood when the keeper was made, as
// an append at the end or a listing of the queue must leave it.
struct queue_position_keeper {
  uint32_t saved = 0;
  // Stays false when the index could not be read; the destructor then leaves the queue alone
  // instead of sending it to index 0.
  bool known = false;
  queue_position_keeper() { known = zr_queue_get_index(k_renderer, &saved) == 0; }
  ~queue_position_keeper() {
    if (known) zr_queue_go_index(k_renderer, saved);
  }
};

// The queue's item count after an add; a failure is reported.
bool read_queue_count(uint32_t *count) {
  const int32_t rc = zr_queue_get_count(k_renderer, count);
  if (rc != 0) console__report("Could not get num of items in queue", rc);
  return rc == 0;
}

void add_url_to_queue(const char *url) {
  // Made before the move to the end, so the old index comes back on both ways out, whether the add
  // failed or not.
  queue_position_keeper keep;
  zr_queue_go_index(k_renderer, console__queue_end);
  const int32_t rc = zr_queue_add_metadata(k_renderer, nullptr, url, url);
  if (rc != 0) {
    console__report("Could not add url to queue", rc);
    return;
  }
  uint32_t count = 0;
  if (read_queue_count(&count)) console_pending_append("Added url to queue (in queue: %u)\n", static_cast<unsigned>(count));
}

// The three metadata sources of the extract command.
struct metadata_source {
  // The three calls differ only in the type of value they deliver, so console_extract_metadata can
  // pick a row by source and a column by form letter.
  const char *name;
  zr_context context;
  int32_t (*text)(zr_context, const char *, uint32_t, uint32_t, char *) noexcept;
  int32_t (*int32)(zr_context, const char *, uint32_t, int32_t *) noexcept;
  int32_t (*uint64)(zr_context, const char *, uint32_t, uint64_t *) noexcept;
};

// The position in this table is the number callers pass as which: 0 server, 1 renderer, 2 queue.
// Reordering the rows would silently redirect the extract commands.
const metadata_source k_sources[] = {
    {"server", k_server, zr_dmscp_extract_metadata, zr_dmscp_extract_metadata_int, zr_dmscp_extract_metadata_uint64},
    {"renderer", k_renderer, zr_dmrcp_extract_metadata, zr_dmrcp_extract_metadata_int,
     zr_dmrcp_extract_metadata_uint64},
    {"queue", k_renderer, zr_queue_extract_metadata, zr_queue_extract_metadata_int, zr_queue_extract_metadata_uint64},
};

// The download calls of the three sources, by the letter behind "D".
struct download_source {
  char letter;
  zr_context context;
  int32_t (*download)(zr_context, void *, const char *, uint32_t, uint32_t, zr_lcx_download_callback) noexcept;
};

const download_source k_downloads[] = {
    {'s', k_server, zr_dmscp_download},
    {'r', k_renderer, zr_dmrcp_download},
    {'q', k_renderer, zr_queue_download},
};

// The play flag of each option letter.
struct play_flag {
  char letter;
  uint32_t flag;
};

// The values are separate bits, so several letters can be combined in one command; console_play
// ORs them together.
const play_flag k_play_flags[] = {{'c', 0x100}, {'r', 0x200}, {'o', 0x400}, {'s', 0x1}};

// The playlist kinds of the upload command, by the letter behind "Uw".
struct playlist_kind {
  char letter;
  uint32_t type;
};

// No kind has type 0, which console_upload relies on to notice an unknown letter.
const playlist_kind k_playlist_kinds[] = {{'m', 1}, {'p', 2}, {'v', 4}, {'o', 8}};

// The upload reader in the server API's callback shape.
int32_t read_upload(uint32_t context, void **file, uint32_t chunk_size, char *buffer, uint32_t *count) noexcept {
  return upload_callback(static_cast<int32_t>(context), file, chunk_size, buffer, count);
}

void upload_usage() {
  printf("Usage:\tU <filename>\n");
  printf("\tUwm <music wpl>\n");
  printf("\tUwp <picture wpl>\n");
  printf("\tUwv <video wpl>\n");
  printf("\tUwo <mixed wpl>\n");
}

// The file name without directory part and without its last extension.
std::string default_title(const char *path) {
  const char *base = strrchr(path, '/');
  // A backslash counts as a separator only when the path has no "/" at all.
  if (!base) base = strrchr(path, '\\');
  std::string name = base ? base + 1 : path;
  // Only the last dot counts: "/music/a.b.mp3" gives "a.b". A name whose only dot comes first,
  // such as ".mp3", gives an empty title.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// Asks the operator for a value on standard input, showing the default;
// an empty line keeps the default.
std::string ask_operator(const char *prompt, const std::string &fallback, bool has_fallback) {
  // The prompt is used as the format string, so it must hold exactly one %s and no other
  // conversion.
  printf(prompt, has_fallback ? fallback.c_str() : "<null>");
  fflush(stdout);
  char line[k_answer_size] = "";
  if (!fgets(line, sizeof line, stdin)) {
    if (ferror(stdin)) {
      // errno is saved first because the output calls that follow may change it.
      const int error = errno;
      fprintf(stderr, "*** %s: %u - %s\n", "Failed to read from stdin", static_cast<unsigned>(error), strerror(error));
      // The stream's error flag is sticky; without clearing it, a later ferror check would report
      // this failure again. Plain end of input takes the default without a message.
      clearerr(stdin);
    }
    return fallback;
  }
  size_t n = strlen(line);
  // A line that fills the buffer was cut; the default stays.
  const bool whole = n > 0 && line[n - 1] == '\n';
  if (whole) line[--n] = '\0';
  // A last line that ends with the input instead of a newline is still accepted if it is shorter
  // than the buffer. Only a line of 4095 characters without a newline counts as cut.
  if (n == 0 || (!whole && n + 1 >= sizeof line && !feof(stdin))) return fallback;
  return line;
}

}  // namespace

// Skips the command letters and the blanks behind them: "Ds  Title" with 2 letters gives "Title".
// The result points into line, so it is valid only as long as line is; for no line it is an empty
// string, never null.
const char *console_argument(const char *line, size_t letters) noexcept {
  if (!line) return "";
  // strnlen keeps a line shorter than its letters from being overrun: "D" with 2 letters ends at
  // the terminator and gives an empty argument.
  const size_t length = strnlen(line, letters);
  const char *text = line + length;
  while (is_blank(*text)) ++text;
  return text;
}

// Reads digits up to the first other character, so "12abc" gives 12. A sign is not accepted, and
// without a leading digit the result is false with value 0. maximum must be at least 9, or the
// subtraction in the loop would wrap.
bool console_leading_number(const char *text, uint64_t maximum, uint64_t *value) noexcept {
  *value = 0;
  if (!text || !console__starts_with_digit(text)) return false;
  uint64_t n = 0;
  for (; console__starts_with_digit(text); ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // The test comes before the multiplication, so n never overflows; a number too large sticks at
    // maximum. With INT32_MAX, 214748364 followed by 7 still fits exactly, while followed by 8 it
    // becomes 2147483647.
    n = n > (maximum - digit) / 10 ? maximum : n * 10 + digit;
  }
  *value = n;
  return true;
}

// Lets a console command reuse a line protocol handler by wrapping the item in a message. The
// message belongs to this function and is freed once the handler returns. A missing or empty item
// leaves it without data; lack of memory is reported and gives 0.
int console_run_request(int (*handler)(const np_message *) noexcept, const char *item) noexcept {
  np_message *request = np_message_new();
  if (!request) {
    console__report("Out of memory", UPNP_CLIENT_OUT_OF_MEMORY);
    return 0;
  }
  if (item && *item) np_message_append_data(request, item);
  const int result = handler(request);
  np_message_free(request);
  return result;
}

// Works out the new index for the "<" and ">" commands, with step as step_of returns it: 0 moves
// by one entry, 1 by a page, 2 to the first entry or the last page. Moves stop at the ends of the
// list and do not wrap around.
uint32_t console_step_index(bool forwards, int32_t step, uint32_t current, uint32_t count,
                            uint32_t page_size) noexcept {
  // Must come first: the count - 1 below would wrap around for an empty list.
  if (count == 0) return 0;
  if (step <= 0) {
    if (forwards) return current < count - 1 ? current + 1 : current;
    return current > 0 ? current - 1 : current;
  }
  if (step == 1) {
    // The sum is made in 64 bits so it cannot wrap. With 25 entries and pages of 10, index 8 moves
    // to 18, and index 20 stops at 24.
    if (forwards) return static_cast<uint64_t>(current) + page_size < count ? current + page_size : count - 1;
    return page_size < current && page_size < count ? current - page_size : 0;
  }
  // Goes to the start of the last full page, not to the last entry: 25 entries with pages of 10
  // give 15, and a list shorter than a page gives 0.
  if (forwards) return count < page_size ? 0 : count - page_size;
  return 0;
}

// All three reads must succeed before anything is appended, so the status line never shows a value
// that was not read.
void console_queue_status() noexcept {
  uint32_t index = 0, count = 0, play = 0, pending = 0;
  int32_t rc = zr_queue_get_index(k_renderer, &index);
  if (rc != 0) {
    console__report("Cannot get queue index", rc);
    return;
  }
  rc = zr_queue_get_count(k_renderer, &count);
  if (rc != 0) {
    console__report("Cannot get queue count", rc);
    return;
  }
  rc = zr_queue_get_playindex(k_renderer, &play, &pending);
  if (rc != 0) {
    console__report("Cannot get play index", rc);
    return;
  }
  console_pending_append("Queue index: %u of %u items, play index: %u, remaining: %u\n", static_cast<unsigned>(index),
                         static_cast<unsigned>(count), static_cast<unsigned>(play), static_cast<unsigned>(pending));
}

void console_list_devices(const char *) noexcept {
  console_pending_append("> List of Media Servers:\n");
  const zr_context servers = console_server_list_context();
  uint32_t count = 0;
  int32_t rc = zr_dmscp_get_count(servers, &count);
  if (rc != 0) console__report("Could not get count", rc);
  // The run state is asked before each device, so a long listing stops when the console is ending.
  // A device that fails gets an error row, and the loop goes on with the next.
  for (uint32_t i = 0; rc == 0 && i < count && lcx_run_state_ended() == 0; ++i) {
    int32_t step = zr_dmscp_go_index(servers, i);
    if (step == 0) {
      console_save_server_bookmark(servers);
      step = zr_dmscp_extract_metadata(servers, "friendlyName", 0, console__out_size(), console__out_buffer());
    }
    if (step == 0)
      console_pending_append("[%u] %s\n", static_cast<unsigned>(i), console__out_buffer());
    else
      console_pending_append("[%u] (ERROR %u: %s)\n", static_cast<unsigned>(i), static_cast<unsigned>(step),
                             upnp_get_errmsg(step));
  }
  console_pending_append("\n> List of Media Renderers:\n");
  const zr_context renderers = console_renderer_list_context();
  count = 0;
  // rc is set anew here, so the renderers are listed even when the servers could not be counted.
  rc = zr_dmrcp_get_count(renderers, &count);
  if (rc != 0) console__report("Could not get count", rc);
  for (uint32_t i = 0; rc == 0 && i < count && lcx_run_state_ended() == 0; ++i) {
    int32_t step = zr_dmrcp_go_index(renderers, i);
    if (step == 0) {
      console_save_renderer_bookmark(renderers);
      step = zr_dmrcp_extract_metadata(renderers, "friendlyName", 0, console__out_size(), console__out_buffer());
    }
    if (step == 0)
      console_pending_append("[%u] %s\n", static_cast<unsigned>(i), console__out_buffer());
    else
      console_pending_append("[%u] (ERROR %u: %s)\n", static_cast<unsigned>(i), static_cast<unsigned>(step),
                             upnp_get_errmsg(step));
  }
}

void console_play(const char *line) noexcept {
  uint32_t flags = 0;
  // Skips just the command letter; the loop then collects option letters up to the first digit and
  // ignores characters not in the table. "pcs 3" gives flags 0x100 | 0x1 = 0x101 and index 3.
  const char *text = line + strnlen(line, 1);
  for (; *text && !console__starts_with_digit(text); ++text)
    for (const play_flag &f : k_play_flags)
      if (*text == f.letter) flags |= f.flag;
  uint64_t index = 0;
  // Without a number the queue index is not touched, and play is called with the flags alone.
  if (console_leading_number(text, INT32_MAX, &index)) {
    const int32_t rc = zr_queue_go_index(k_renderer, static_cast<uint32_t>(index));
    if (rc != 0) console__report("Could not go to queue index", rc);
    console_save_renderer_bookmark(k_renderer);
    if (rc != 0) return;
  }
  const int32_t rc = zr_dmrcp_play(k_renderer, flags);
  if (rc != 0) console__report("Play failed on renderer", rc);
}

// line[0] is tested first so that an empty line is not read past its terminator. "<" as the second
// character gives direction 1, anything else 0.
void console_skip(const char *line) noexcept { np_play_direction(line[0] && line[1] == '<' ? 1 : 0); }

void console_move_server_selection(const char *line) noexcept {
  uint32_t count = 0;
  const int32_t rc = zr_dmscp_get_count(k_server, &count);
  if (rc != 0) {
    console__report("Could not get count", rc);
    return;
  }
  if (count == 0) return;
  // Here the line itself begins with the signs; in console_move_queue_index they follow a command
  // letter.
  const int32_t step = step_of(line);
  const uint32_t moved =
      console_step_index(line[0] == '>', step, console__selected_server(), count, console__page_size());
  // Stored before anything is listed, because console__list_page_from_selection takes no index and
  // has to find the new selection in the shared state.
  g_console_state.selected_server_index = static_cast<int32_t>(moved);
  if (step == 0) {
    console_traverse_server(k_server, 0, moved, 1);
    return;
  }
  console__list_page_from_selection();
}

void console_enter(const char *line) noexcept {
  const char *argument = console_argument(line, 1);
  int32_t rc = 0;
  // An argument that begins with a digit is always taken as an index, so only other text can be a
  // bookmark. No argument means the selected entry.
  if (*argument && !console__starts_with_digit(argument)) {
    rc = zr_dmscp_go_bookmark(k_server, argument);
    if (rc == 0) console_save_server_bookmark(k_server);
  } else {
    const uint32_t index = *argument ? index_of(argument) : console__selected_server();
    rc = zr_dmscp_go_index(k_server, index);
    if (rc == 0) {
      // The bookmark is saved between the two moves, while the context stands on the chosen entry
      // and has not yet gone into its directory.
      console_save_server_bookmark(k_server);
      rc = zr_dmscp_go_directory(k_server);
    }
  }
  if (rc != 0) {
    console__report("Cannot enter directory or bookmark", rc);
    return;
  }
  console__take_server_index();
  console__list_page_from_selection();
}

void console_list_icons(const char *, zr_context context) noexcept {
  uint32_t count = 0;
  int32_t rc = zr_get_device_icon_count(context, &count);
  if (rc != 0) {
    console__report("Could not get number of icons", rc);
    return;
  }
  if (count == 0) console_pending_append("No icons\n");
  for (uint32_t i = 0; i < count; ++i) {
    // The info call takes no index and describes the icon the context stands on, so this move must
    // come first. A failure ends the listing, but icons already appended stay in the output.
    rc = zr_go_device_icon_index(context, static_cast<int32_t>(i));
    if (rc != 0) {
      console__report("Could not go to device index", rc);
      return;
    }
    int32_t width = 0, height = 0;
    char mime[k_mime_size] = "";
    char url[k_url_size] = "";
    rc = zr_get_device_icon_info(context, &width, &height, sizeof mime, mime, sizeof url, url);
    if (rc != 0) {
      console__report("Could not get icon info", rc);
      return;
    }
    console_pending_append("Icon %u:\n\t%ux%u\n\t%s\n\t%s\n", static_cast<unsigned>(i), static_cast<unsigned>(width),
                           static_cast<unsigned>(height), mime, url);
  }
}

void console_download_icon(const char *line, zr_context context) noexcept {
  // The index is the number behind the command letters, as the help text
  // announces it.
  const uint32_t index = index_of(console_argument(line, 2));
  // Selects the icon for the info and download calls below, which carry only the context and no
  // index.
  int32_t rc = zr_go_device_icon_index(context, static_cast<int32_t>(index));
  if (rc != 0) {
    console__report("Could not go to icon index", rc);
    return;
  }
  int32_t width = 0, height = 0;
  char mime[k_mime_size] = "";
  rc = zr_get_device_icon_info(context, &width, &height, sizeof mime, mime, 0, nullptr);
  if (rc != 0) {
    console__report("Could not get icon info", rc);
    return;
  }
  // The MIME type comes from the device: only its subtype's safe form
  // goes into the file name.
  const char *slash = strchr(mime, '/');
  // "image/png" at index 0 gives "icon0.png"; a type without a slash gives an empty subtype and so
  // "icon0.". If the copy fails, subtype is null, name becomes null too, and the check below
  // reports it.
  owned_text subtype(slash ? console_safe_file_name(slash + 1) : upnp_strdup_impl(""));
  owned_text name(subtype ? upnp_string_format("icon%u.%s", static_cast<unsigned>(index), subtype.get()) : nullptr);
  if (!name) {
    console__report("Out of memory creating icon filename", UPNP_CLIENT_OUT_OF_MEMORY);
    return;
  }
  console_transfer *transfer = console_transfer_create(name.get());
  if (!transfer) {
    console__report("Cannot open file for writing", 500);
    return;
  }
  owned_text full(upnp_file_fullpath(name.get()));
  printf("Writing %s to %s\n", "icon", full ? full.get() : name.get());
  // Once the request has started, transfer belongs to downloadCallback, which ends and frees it,
  // so it must not be touched here again. Only a request that failed to start is aborted here.
  rc = zr_get_device_icon(context, transfer, k_icon_chunk, downloadCallback);
  if (rc != 0) {
    console__report("Could not initiate icon download", rc);
    console_transfer_abort(transfer);
  }
}

void console_download(const char *line) noexcept {
  const download_source *source = nullptr;
  for (const download_source &s : k_downloads)
    if (line[0] && line[1] == s.letter) source = &s;
  if (!source) {
    printf("Use Ds, Dr, Dq to download from server, renderer, queue\n");
    return;
  }
  const char *rest = nullptr;
  // The word is a metadata key or a URL and the number behind it an index: "Ds Title 2" asks for
  // index 2, and without a number it is 0.
  const std::string key = first_word(console_argument(line, 2), &rest);
  if (key.empty()) {
    printf("No metadata key or URL provided to download\n");
    return;
  }
  // The slot starts out null, so downloadCallback creates the file itself from the URL's name when
  // the first chunk arrives.
  const int32_t rc =
      source->download(source->context, nullptr, key.c_str(), index_of(rest), k_download_chunk, downloadCallback);
  if (rc != 0) console__report("Download failed", rc);
}

// The line protocol's renderer selection does the same with its item.
void console_select_renderer(const char *line) noexcept {
  const char *argument = console_argument(line, 1);
  if (*argument) console_run_request(np_select_renderer, argument);
}

void console_extract_metadata(const char *line, uint32_t which) noexcept {
  if (which >= std::size(k_sources)) {
    console__report("Invalid array offset for metatadata extract functions", UPNP_CLIENT_INVALID_PARAMETER);
    return;
  }
  const metadata_source &source = k_sources[which];
  // line[2] is read only when two letters stand before it, so short lines are not overrun.
  const char form = line[0] && line[1] ? line[2] : '\0';
  // The form letter must directly follow the two command letters. A key that itself begins with i
  // or u therefore needs a blank before it, or its first letter is taken as the form.
  const size_t letters = form == 'i' || form == 'u' ? 3 : 2;
  const char *rest = nullptr;
  const std::string key = first_word(console_argument(line, letters), &rest);
  if (key.empty()) {
    printf("No metadata key provided to extract\n");
    return;
  }
  const uint32_t index = index_of(rest);
  int32_t rc = 0;
  if (form == 'i') {
    printf("Extracting long metadata at index %u from %s\n", static_cast<unsigned>(index), source.name);
    int32_t value = 0;
    rc = source.int32(source.context, key.c_str(), index, &value);
    if (rc == 0) printf("---> %d\n", static_cast<int>(value));
  } else if (form == 'u') {
    printf("Extracting uint64_t metadata at index %u from %s\n", static_cast<unsigned>(index), source.name);
    uint64_t value = 0;
    rc = source.uint64(source.context, key.c_str(), index, &value);
    if (rc == 0) printf("---> %" PRIu64 "\n", value);
  } else {
    printf("Extracting metadata at index %u from %s\n", static_cast<unsigned>(index), source.name);
    rc = source.text(source.context, key.c_str(), index, console__out_size(), console__out_buffer());
    if (rc == 0) printf("---> %s\n", console__out_buffer());
  }
  if (rc != 0) console__report("Could not extract metadata", rc);
}

void console_volume(const char *line) noexcept {
  const char *argument = console_argument(line, 1);
  if (*argument) {
    // Preset to an error so that an argument matching none of the forms below is reported; each
    // form that is recognised replaces it with the result of its call.
    int32_t rc = UPNP_CLIENT_INVALID_PARAMETER;
    uint64_t value = 0;
    if (strcmp(argument, "M1") == 0 || strcmp(argument, "M0") == 0) {
      rc = zr_dmrcp_set_mute(k_renderer, argument[1] == '1' ? 1 : 0);
    } else if (console_leading_number(argument, UINT32_MAX, &value)) {
      // The number is passed on without a check against 100; only the 32-bit limit is applied
      // here.
      rc = zr_dmrcp_set_volume_percent(k_renderer, static_cast<uint32_t>(value));
    } else if (argument[0] == 'd') {
      // dB values are mostly below 0, so this one number may carry a sign.
      const char *number = console_argument(argument, 1);
      const bool negative = number[0] == '-';
      // The INT32_MAX limit also makes the negation below safe from overflow, since -2147483647
      // still fits in int32_t.
      if (console_leading_number(number + (negative ? 1 : 0), INT32_MAX, &value)) {
        const int32_t db = static_cast<int32_t>(value);
        rc = zr_dmrcp_set_volume_db(k_renderer, negative ? -db : db);
      }
    }
    if (rc != 0) console__report("Cannot change mute/volume", rc);
  }
  // The state is printed after every command, even after a failed change. The getters' results are
  // not checked, so these zeros are shown for values they do not fill in.
  int32_t mute = 0, db = 0, minimum = 0, maximum = 0;
  uint32_t percent = 0;
  zr_dmrcp_get_mute(k_renderer, &mute);
  zr_dmrcp_get_volume_percent(k_renderer, &percent);
  zr_dmrcp_get_volume_db(k_renderer, &db);
  zr_dmrcp_get_volume_db_range(k_renderer, &minimum, &maximum);
  printf("mute     : %d\n", static_cast<int>(mute));
  printf("volume %% : %u\n", static_cast<unsigned>(percent));
  // Volume in dB is counted in steps of 1/256 dB, and "d" arguments use the same unit: "d-2560"
  // asks for -10 dB.
  printf("volume db: %d (%f), range %d (%f) to %d (%f)\n", static_cast<int>(db), db / 256.0,
         static_cast<int>(minimum), minimum / 256.0, static_cast<int>(maximum), maximum / 256.0);
}

void console_log_target(const char *line) noexcept {
  const char *argument = console_argument(line, 2);
  if (!*argument) {
    const char *file = upnp_log_get_filename();
    console_pending_append("Currently logging to %s\nUse Pl filename or Pl stdout to change logging target\n",
                           file ? file : "stdout");
    return;
  }
  // The operator names the log file; the log appends to it.
  const bool to_stdout = strcmp(argument, "stdout") == 0 || strcmp(argument, "-") == 0;
  printf("Logging to %s\n", to_stdout ? "stdout" : argument);
  // If the named file cannot be used, logging falls back to standard output.
  if (!upnp_log_init(to_stdout ? nullptr : argument)) upnp_log_init(nullptr);
}

void console_list_queue(const char *) noexcept {
  {
    // The block around this keeper matters: it must be destroyed, and the index restored, before
    // console_queue_status reads the index. Otherwise the status would show the last item listed.
    queue_position_keeper keep;
    uint32_t count = 0;
    const int32_t rc = zr_queue_get_count(k_renderer, &count);
    if (rc != 0) console__report("Cannot get queue count", rc);
    for (uint32_t i = 0; rc == 0 && i < count && lcx_run_state_ended() == 0; ++i) {
      const int32_t step = zr_queue_go_index(k_renderer, i);
      if (step != 0) {
        console__report("Cannot go to queue index", step);
        continue;
      }
      // Above level 5 each item is printed with its properties and bookmark, otherwise with its
      // title alone. Both ways share the output buffer, so its text is printed before the next
      // call fills it.
      if (g_console_state.listing_verbosity > 5) {
        printf("\nQueue item %u:\n", static_cast<unsigned>(i));
        const int32_t loaded = zr_queue_load_metadata(k_renderer, console_print_property, 1, nullptr);
        if (loaded != 0) console__report("Cannot load queue metadata", loaded);
        const int32_t marked = zr_queue_get_bookmark(k_renderer, console__out_size(), console__out_buffer());
        if (marked != 0)
          console__report("Cannot get queue bookmark", marked);
        else
          printf("Bookmark: %s\n", console__out_buffer());
      } else {
        const int32_t titled =
            zr_queue_extract_metadata(k_renderer, "Title", 0, console__out_size(), console__out_buffer());
        if (titled != 0)
          console__report("Cannot get queue metadata", titled);
        else
          printf("\nQueue item %u: '%s'\n", static_cast<unsigned>(i), console__out_buffer());
      }
    }
  }
  console_queue_status();
}

void console_move_queue_index(const char *line) noexcept {
  const char *signs = line + strnlen(line, 1);
  uint32_t count = 0, index = 0;
  int32_t rc = zr_queue_get_count(k_renderer, &count);
  if (rc != 0) {
    console__report("Could not get queue count", rc);
    return;
  }
  if (count == 0) return;
  rc = zr_queue_get_index(k_renderer, &index);
  if (rc != 0) {
    console__report("Could not get queue index", rc);
    return;
  }
  // With a page size of 10 and 25 items, "Q>>" at index 8 moves to 18.
  const uint32_t moved = console_step_index(signs[0] == '>', step_of(signs), index, count, console__page_size());
  rc = zr_queue_go_index(k_renderer, moved);
  if (rc != 0) console__report("Could not go queue index", rc);
  console_queue_status();
}

void console_add_to_queue(const char *line) noexcept {
  const char *argument = console_argument(line, 2);
  // Text that does not begin with a digit is queued as a URL; a number names an entry of the
  // current server listing, and no argument means the selected entry.
  if (*argument && !console__starts_with_digit(argument)) {
    add_url_to_queue(argument);
    return;
  }
  console_queue_append_entry(*argument ? index_of(argument) : console__selected_server());
}

void console_queue_go(const char *line) noexcept {
  const char *argument = console_argument(line, 2);
  if (!*argument) {
    console_pending_append("Usage: Qg <target index>|<target bookmark>\n");
    return;
  }
  if (console__starts_with_digit(argument)) {
    const int32_t rc = zr_queue_go_index(k_renderer, index_of(argument));
    if (rc != 0) console__report("Cannot go to queue index", rc);
  } else {
    const int32_t rc = zr_queue_go_bookmark(k_renderer, argument);
    if (rc != 0) console__report("Cannot go to queue bookmark", rc);
  }
  console_queue_status();
}

void console_upload(const char *line) noexcept {
  // Any "w" right behind the command letter selects a playlist upload, so a file name beginning
  // with "w" needs a blank: "U wave.mp3".
  const bool playlist = line[0] && line[1] == 'w';
  uint32_t type = 0;
  if (playlist) {
    for (const playlist_kind &k : k_playlist_kinds)
      if (line[2] == k.letter) type = k.type;
  }
  const char *path = console_argument(line, playlist ? 3 : 1);
  if ((playlist && type == 0) || !*path) {
    upload_usage();
    return;
  }
  // The operator names the file to send; it is only read.
  upnp_file *file = upnp_file_open_read(path);
  if (!file) {
    console__report("Cannot open file for reading", UPNP_CLIENT_INVALID_PARAMETER);
    return;
  }
  std::string protocol_info;
  bool has_protocol_info = false;
  if (!playlist) {
    owned_text query(upnp_string_format("GetDMSUploadProtocolInfo %s", path));
    // Emptied first, so that text left in the shared buffer by an earlier command is not mistaken
    // for an answer. A failed query does not end the upload; the operator is then asked without a
    // default.
    console__out_buffer()[0] = '\0';
    const int32_t rc = query ? zr_dmscp_ioctl(k_server, query.get(), console__out_size(), console__out_buffer())
                             : static_cast<int32_t>(UPNP_CLIENT_OUT_OF_MEMORY);
    if (rc != 0) console__report("Could not get protocol info", rc);
    if (rc == 0 && console__out_buffer()[0]) {
      // Copied out because the same buffer receives the bookmark further down.
      protocol_info = console__out_buffer();
      has_protocol_info = true;
    }
  }
  const std::string fallback = default_title(path);
  const std::string title = ask_operator(
      playlist ? "Name of playlist to upload (default: %s):\n" : "Title for file to upload (default: %s):\n", fallback,
      true);
  if (!playlist) {
    protocol_info = ask_operator("Protocol info of file to upload (default: %s):\n", protocol_info, has_protocol_info);
    has_protocol_info = !protocol_info.empty();
  }
  // The title can still be empty when the path gives no default and the operator just presses
  // Enter; the protocol info when the query brought nothing and no answer was typed. Playlists
  // need no protocol info.
  if (title.empty() || (!playlist && !has_protocol_info)) {
    console__report("Out of memory creating upload info", UPNP_CLIENT_OUT_OF_MEMORY);
    upnp_file_close(file);
    return;
  }
  char *bookmark = console__out_buffer();
  const uint32_t bookmark_size = console__out_size();
  bookmark[0] = '\0';
  // The file travels as the callback's slot. After a successful start the reader closes it when
  // the data ends or the API stops; after a failed start it is still owned here and closed below.
  const int32_t rc =
      playlist
          ? zr_dmscp_upload_playlist(k_server, file, title.c_str(), type, 0, 0, read_upload, bookmark_size, bookmark)
               : zr_dmscp_upload(k_server, file, title.c_str(), protocol_info.c_str(), 0, read_upload, bookmark_size,
                                 bookmark);
  if (rc != 0) {
    console__report("Could not start upload", rc);
    upnp_file_close(file);
    return;
  }
  printf("Upload initiated, bookmark: %s\n", bookmark);
}

void console_traverse_command(const char *line) noexcept {
  const char *argument = console_argument(line, 2);
  if (!*argument) {
    // Without a number the traversal starts wherever the server context stands and leaves the
    // selection unchanged.
    console_traverse_server(k_server, 1, 0, 0);
    return;
  }
  if (!console__starts_with_digit(argument)) {
    console_pending_append("Usage: Ts [<n>]\n");
    return;
  }
  const uint32_t server = index_of(argument);
  // Returns to the top first, so that the index counts servers and not entries of the directory
  // last browsed.
  zr_dmscp_go_home(k_server);
  int32_t rc = zr_dmscp_go_index(k_server, server);
  if (rc != 0) {
    console__report("Could not go to server", rc);
    return;
  }
  console_save_server_bookmark(k_server);
  rc = zr_dmscp_go_directory(k_server);
  if (rc != 0) {
    console__report("Could not enter root directory of server", rc);
    return;
  }
  const uint64_t started = getSystemTime();
  console_traverse_server(k_server, 1, 0, 0);
  // The clock counts milliseconds and the division drops the rest, so 2999 ms is shown as 2s.
  console_pending_append("Needed %us to traverse server\n",
                         static_cast<unsigned>((getSystemTime() - started) / 1000));
  // Set only after the traversal; the error returns above leave the earlier selection in place.
  g_console_state.selected_server_index = static_cast<int32_t>(server);
}
