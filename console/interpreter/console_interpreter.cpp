// The single-letter interpreter: a table from the first letter of a line
// to its command, the small commands that need no body of their own, and
// the manager family of "M" lines.

#include "console_interpreter.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "console_commands.h"
#include "console_interp_cmds.h"
#include "console_interp_int.h"
#include "console_main.h"
#include "console_printers.h"
#include "console_state.h"
#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_upload.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_queue_engine.h"

namespace {

// Nearly all commands here act on these two contexts and share one output buffer, so text read
// into that buffer has to be printed, appended or copied before the next call fills it.
// console_manager_command also tells its two ioctl targets apart by comparing with k_renderer, so
// the two values must stay different.
constexpr zr_context k_server = CONSOLE_SERVER_CONTEXT;
constexpr zr_context k_renderer = CONSOLE_RENDERER_CONTEXT;

// The letter at position n of line, or NUL past its end.
char letter(const char *line, size_t n) { return strnlen(line, n + 1) > n ? line[n] : '\0'; }

// Used once a search or a new sort order has changed what the context lists, since the old index
// would then point at an unrelated entry. The index is reset first because the page listing starts
// from it.
void list_from_start() {
  g_console_state.selected_server_index = 0;
  console__list_page_from_selection();
}

// ---- Commands without a body of their own ----

void cmd_list(const char *line) {
  // Only an "s" directly behind the letter asks for the client list; a bare "l" and every other
  // second letter list the devices.
  if (letter(line, 1) != 's') {
    console_list_devices(line);
    return;
  }
  // The buffer is appended below even when the ioctl fails, so it is emptied first; otherwise the
  // answer of an earlier command could appear as the client list.
  console__out_buffer()[0] = '\0';
  const int32_t rc = zr_dmscp_ioctl(k_server, "GetLCXClients", console__out_size(), console__out_buffer());
  if (rc != 0) console__report("ioctl failed", rc);
  console_pending_append("%s", console__out_buffer());
}

// Text behind the "L" is ignored; the page starts at the stored selection, and the context is put
// back on it afterwards.
void cmd_list_objects(const char *) { console__list_page_from_selection(); }

void cmd_traverse(const char *line) {
  switch (letter(line, 1)) {
    case 's':
      console_traverse_command(line);
      // console_traverse_command returns nothing, so this line marks the end of the walk and does
      // not tell whether it succeeded.
      console_pending_append("\nServer traversal complete\n\n");
      return;
    case 'r':
      console_renderer_tests();
      console_pending_append("\nRenderer tests complete\n\n");
      return;
    default:
      console_pending_append("Use Ts to traverse servers\nUse Tr to run renderer tests\nNote: Ts may take very long!\n");
  }
}

void cmd_media_server(const char *line) {
  // Going home first makes an index in the line count from the top level: "m 2" enters entry 2 of
  // the home directory, while "b 2" enters entry 2 of the current one. Both commands have one
  // letter, so console_enter can read the line unchanged.
  zr_dmscp_go_home(k_server);
  console_enter(line);
}

void cmd_extract(const char *line) {
  // The order of these letters is the numbering console_extract_metadata expects: "s" is 0 for the
  // server object, "r" is 1 for the renderer and "q" is 2 for the queue item. Reordering them
  // would read from the wrong place.
  static const char k_which[] = "srq";
  const char second = letter(line, 1);
  // The test for NUL is needed because strchr also finds the terminator: a bare "e" would
  // otherwise count as found at position 3, which stands for no source.
  const char *found = second ? strchr(k_which, second) : nullptr;
  if (!found) {
    console_pending_append("Unknown parameter to command e\n");
    return;
  }
  console_extract_metadata(line, static_cast<uint32_t>(found - k_which));
}

// "R" and "%": shows a property of the selected object, changes it and
// shows it again.
void show_property(const char *heading, const char *name) {
  const int32_t rc = zr_dmscp_extract_metadata(k_server, name, 0, console__out_size(), console__out_buffer());
  // A failed read and an empty value both print as "(none)"; the return code is tested first so
  // that the buffer is not looked at after a failure.
  printf("%s: %s\n", heading, rc == 0 && console__out_buffer()[0] ? console__out_buffer() : "(none)");
}

// The value is read back through the context after the change instead of echoing what was typed,
// so the second line shows what the library now holds. After a failed change only the old value
// has been shown.
void update_property(const char *name, const char *value) {
  show_property("Current value", name);
  const int32_t rc = zr_dmscp_set_metadata(k_server, name, 0, value);
  if (rc != 0) {
    console__report("Cannot update metadata", rc);
    return;
  }
  show_property("New value", name);
}

void cmd_rename(const char *line) {
  const char *title = console_argument(line, 1);
  // An empty title is refused before anything is shown or sent. The rating command has no such
  // test and hands an empty value on to update_property.
  if (!*title) {
    console__report("Cannot remove title", UPNP_CLIENT_INVALID_PARAMETER);
    return;
  }
  update_property("Title", title);
}

void cmd_rating(const char *line) { update_property("UserRating", console_argument(line, 1)); }

// Without an argument the object the context stands on is deleted; with a number the context moves
// to that entry first. Only the leading digits count, so "X 12abc" deletes entry 12, while "X abc"
// is refused as an invalid parameter.
void cmd_delete(const char *line) {
  const char *argument = console_argument(line, 1);
  int32_t rc = 0;
  if (!*argument) {
    rc = zr_dmscp_delete_object(k_server);
  } else if (console__starts_with_digit(argument)) {
    uint64_t index = 0;
    console_leading_number(argument, INT32_MAX, &index);
    rc = zr_dmscp_go_index(k_server, static_cast<uint32_t>(index));
    // Deleting depends on the move having succeeded, since otherwise the object removed might not
    // be the one the operator named.
    if (rc == 0) rc = zr_dmscp_delete_object(k_server);
  } else {
    rc = UPNP_CLIENT_INVALID_PARAMETER;
  }
  if (rc != 0) console__report("Cannot delete object", rc);
  // Done after failures too, because the move to the given index may have succeeded although the
  // deletion did not, and the stored selection has to follow the context.
  console__take_server_index();
}

// A query that fails is reported and the next one still runs. Both capability texts pass through
// the shared buffer, so each is printed before the next call overwrites it.
void info_report() {
  console_print_renderer(static_cast<uint32_t>(g_console_state.selected_renderer_index));
  printf("\n");
  printf("Server info:\n");
  int32_t rc = zr_dmscp_load_metadata(k_server, console_print_property, 2, nullptr);
  if (rc != 0) console__report("Cannot get server info", rc);
  rc = zr_dmscp_get_sort_capabilities(k_server, console__out_size(), console__out_buffer());
  if (rc != 0)
    console__report("Cannot get sort capabilities", rc);
  else
    printf("Sort capabilities: %s\n", console__out_buffer());
  rc = zr_dmscp_get_search_capabilities(k_server, console__out_size(), console__out_buffer());
  if (rc != 0)
    console__report("Cannot get search capabilities", rc);
  else
    printf("Search capabilities: %s\n", console__out_buffer());
}

// The caller passes the library function that reads the wanted bookmark, so the plain and the
// temporary one share buffer handling and error report; word only changes the printed text.
void show_bookmark(const char *word, int32_t (*read)(uint32_t, size_t, char *) noexcept) {
  const int32_t rc = read(k_server, console__out_size(), console__out_buffer());
  if (rc != 0) {
    console__report("Cannot get bookmark", rc);
    return;
  }
  console_pending_append("Current %s bookmark: %s\n", word, console__out_buffer());
}

void cmd_info(const char *line) {
  switch (letter(line, 1)) {
    case 'b':
      show_bookmark("", zr_dmscp_get_bookmark);
      return;
    case 't':
      show_bookmark("temp", zr_dmscp_get_temp_bookmark);
      return;
    // Case matters in this family: the small "r" and "s" list the icons, the capitals "R" and "S"
    // download one.
    case 'r':
      console_list_icons(line, k_renderer);
      return;
    case 's':
      console_list_icons(line, k_server);
      return;
    case 'R':
      console_download_icon(line, k_renderer);
      return;
    case 'S':
      console_download_icon(line, k_server);
      return;
    case 'm':
      // Whole kilobytes, rounded down: 2047 bytes in use print as 1 Kb.
      printf("mem used %d Kb (max %d Kb)\n", static_cast<int>(upnp_mem_used() / 1024),
             static_cast<int>(upnp_max_mem_used() / 1024));
      return;
    default:
      info_report();
  }
}

void cmd_up(const char *line) {
  // "uh" goes home; "u" with anything else behind it goes up one level.
  const int32_t rc = letter(line, 1) == 'h' ? zr_dmscp_go_home(k_server) : zr_dmscp_go_parent(k_server);
  if (rc != 0) {
    console__report("Could not go to parent/home", rc);
    return;
  }
  // The order counts: the bookmark is saved once the context has moved, then the stored selection
  // is taken from the context, and only then is the page listed, because the listing starts from
  // the stored selection. A failed move returns above and leaves both bookmark and selection as
  // they were.
  console_save_server_bookmark(k_server);
  console__take_server_index();
  console__list_page_from_selection();
}

void cmd_search(const char *line) {
  const char *criteria = console_argument(line, 1);
  // The context is put on the selected entry and bookmarked before the search, since a successful
  // search resets the selection to 0 and the former place would otherwise be lost.
  zr_dmscp_go_index(k_server, console__selected_server());
  console_save_server_bookmark(k_server);
  // Missing criteria reach the library as a null pointer, not as an empty string; cmd_sort treats
  // a missing option the same way.
  const int32_t rc = zr_dmscp_search(k_server, *criteria ? criteria : nullptr);
  if (rc != 0) {
    console__report("Search failed", rc);
    return;
  }
  list_from_start();
}

void cmd_sort(const char *line) {
  const char *option = console_argument(line, 1);
  const int32_t rc = zr_dmscp_set_sort_option(k_server, *option ? option : nullptr);
  if (rc != 0) {
    console__report("Failed to set sort option", rc);
    return;
  }
  list_from_start();
}

// An index moves the queue there first and the item at the queue index is then deleted, so "Qd 3"
// also changes the current position. Text that does not begin with a digit counts as no index, and
// the current item is deleted.
void queue_delete(const char *line) {
  const char *argument = console_argument(line, 2);
  uint64_t index = 0;
  if (console_leading_number(argument, INT32_MAX, &index)) {
    const int32_t rc = zr_queue_go_index(k_renderer, static_cast<uint32_t>(index));
    if (rc != 0) {
      console__report("Cannot delete queue item", rc);
      // Stopping here keeps the current item from being deleted in place of the one asked for.
      return;
    }
  }
  const int32_t rc = zr_queue_delete_item(k_renderer);
  if (rc != 0) console__report("Cannot delete queue item", rc);
}

void queue_move(const char *line) {
  const char *argument = console_argument(line, 2);
  const bool negative = argument[0] == '-';
  uint64_t value = 0;
  // The number reader takes digits only, so a leading minus is stepped over first, but a digit
  // must still follow it: "Qm -1" gives the target 2147483647, while "Qm -" prints the usage. The
  // limit of INT32_MAX keeps the cast to the signed target exact.
  if (!console_leading_number(argument + (negative ? 1 : 0), INT32_MAX, &value)) {
    console_pending_append("Usage: Qm <target index>\n");
    return;
  }
  // Any negative target stands for the end of the queue.
  const int32_t target = negative ? static_cast<int32_t>(console__queue_end) : static_cast<int32_t>(value);
  const int32_t rc = zr_queue_move_to(k_renderer, target);
  if (rc != 0) console__report("Cannot move queue object", rc);
}

void cmd_queue(const char *line) {
  switch (letter(line, 1)) {
    case 'a':
      console_add_to_queue(line);
      return;
    case 'c': {
      const int32_t rc = zr_queue_clear(k_renderer);
      if (rc != 0) console__report("Could not clear queue", rc);
      return;
    }
    case 'd':
      queue_delete(line);
      return;
    case 'g':
      console_queue_go(line);
      return;
    case 'i':
      console_queue_status();
      return;
    case 'l':
      console_list_queue(line);
      return;
    case 'm':
      queue_move(line);
      return;
    case 'r':
      // "Qr" and "Qw" are the line protocol's playlist load and save.
      console_run_request(np_playlist_load, console_argument(line, 2));
      return;
    case 'w':
      console_run_request(np_playlist_save, console_argument(line, 2));
      return;
    case '<':
    case '>':
      console_move_queue_index(line);
      return;
    default:
      // A bare "Q" or an unknown second letter does nothing itself; the operator sees only the
      // status lines that console_interpret appends.
      return;
  }
}

void cmd_play(const char *line) {
  // The sign must stand directly behind the "p": "p<" skips, while "p <" has a blank as its second
  // letter and goes to console_play.
  const char second = letter(line, 1);
  if (second == '<' || second == '>')
    console_skip(line);
  else
    console_play(line);
}

void cmd_stop(const char *) {
  const int32_t rc = zr_dmrcp_stop(k_renderer);
  if (rc != 0) console__report("Cannot stop renderer", rc);
}

// One key both pauses and resumes. The state is asked of the renderer each time instead of being
// remembered here, and without it nothing is sent, as the direction would be unknown.
void cmd_pause(const char *) {
  uint32_t state = 0;
  int32_t rc = zr_dmrcp_get_state(k_renderer, &state, 0, nullptr, 0, nullptr);
  if (rc != 0) {
    console__report("Cannot get state of renderer", rc);
    return;
  }
  // The last argument is 1 to resume a paused renderer and 0 to pause in any other state.
  rc = zr_dmrcp_pause(k_renderer, state == ZR_LCX_TRANSPORT_PAUSED_PLAYBACK ? 1 : 0);
  if (rc != 0) console__report("Cannot pause/resume renderer", rc);
}

// "/%50" seeks by percent and "/5000" by bytes. The percent sign must follow the slash directly:
// in "/ %50" the argument begins with "%", which is no digit, so nothing is sent.
void cmd_seek(const char *line) {
  uint64_t count = 0;
  if (letter(line, 1) == '%') {
    // The limit matches the type of the parameter, so the cast below loses nothing; a larger
    // number is cut to UINT32_MAX. Without digits the command ends silently.
    if (!console_leading_number(console_argument(line, 2), UINT32_MAX, &count)) return;
    const int32_t rc = zr_dmrcp_seek_percent(k_renderer, static_cast<uint32_t>(count));
    if (rc != 0) console__report("Cannot seek by percent", rc);
    return;
  }
  if (!console_leading_number(console_argument(line, 1), INT64_MAX, &count)) return;
  const int32_t rc = zr_dmrcp_seek_bytes(k_renderer, static_cast<int64_t>(count));
  if (rc != 0) console__report("Cannot byte seek", rc);
}

void cmd_seek_time(const char *line) {
  uint64_t count = 0;
  // Only the leading digits are read, so "t 1:30" asks for 1 and the rest is ignored.
  if (!console_leading_number(console_argument(line, 1), INT64_MAX, &count)) return;
  const int32_t rc = zr_dmrcp_seek_time(k_renderer, static_cast<int64_t>(count));
  if (rc != 0) console__report("Cannot time seek", rc);
}

void cmd_settings(const char *line) {
  switch (letter(line, 1)) {
    case 'v': {
      uint64_t level = 0;
      // Without a number the level stays as it is and the choices are printed. Levels are added
      // up: 8 for HTTP and 128 for LCX make "Pv 136".
      if (!console_leading_number(console_argument(line, 2), INT32_MAX, &level)) {
        console_pending_append(
            "Available log levels (add to combine):\n   0: No logging\n   1: System\n   2: SSDP\n   8: HTTP\n"
            "  32: Eventing\n 128: LCX\n");
        return;
      }
      printf("Setting log level to %d\n", static_cast<int>(level));
      upnp_log_set_mode(static_cast<int32_t>(level));
      return;
    }
    case 'l':
      console_log_target(line);
      return;
    case 'p':
      // Switches between 5 and 10: any value below 6 becomes 10 and any other becomes 5, so
      // whatever level was set before, the first use lands on one of the two.
      g_console_state.listing_verbosity = g_console_state.listing_verbosity < 6 ? 10 : 5;
      printf("New verbose level for item listing: %d\n", static_cast<int>(g_console_state.listing_verbosity));
      return;
    default:
      return;
  }
}

// The function gets the whole line with its command letter, because each command reads its own
// further letters and arguments. The lookup keeps the last matching row, so a letter entered twice
// would run the later one.
struct command_row {
  char letter;
  void (*run)(const char *line);
};

// The first letter of a line and its command; a letter without a row,
// "?" among them, shows the help text.
const command_row k_commands[] = {
    {'l', cmd_list},
    {'L', cmd_list_objects},
    {'T', cmd_traverse},
    {'m', cmd_media_server},
    {'r', console_select_renderer},
    {'b', console_enter},
    {'e', cmd_extract},
    {'D', console_download},
    {'U', console_upload},
    {'R', cmd_rename},
    {'%', cmd_rating},
    {'X', cmd_delete},
    {'i', cmd_info},
    {'u', cmd_up},
    {'s', cmd_search},
    {'S', cmd_sort},
    {'Q', cmd_queue},
    {'p', cmd_play},
    {'-', cmd_stop},
    {'.', cmd_pause},
    {'/', cmd_seek},
    {'t', cmd_seek_time},
    {'>', console_move_server_selection},
    {'<', console_move_server_selection},
    {'v', console_volume},
    {'M', console_manager_command},
    {'P', cmd_settings},
};

// ---- The manager family ----

enum class manager_target { server, renderer };

// How the command text of a row is made.
enum class manager_form {
  plain,          // the text as it stands
  global,         // "<text> global"
  value_global,   // "<text> <value> global", the value possibly empty
};

// One "M" line: the letters behind "M" (a one-letter key matches whatever
// follows unless strict, then only the end of the line or a blank).
struct manager_row {
  const char *letters;
  bool strict;
  const char *text;
  manager_form form;
  // Chooses both the context and the library call that carries the text: zr_dmrcp_ioctl for the
  // renderer, zr_dmscp_ioctl for the server.
  manager_target target;
};

// A row of form value_global needs a two-letter key, because manager_value reads its value behind
// exactly three characters, the "M" and two letters. Keys beginning with "p" or "r" would not be
// reached from console_manager_command, which handles those letters before it looks here.
const manager_row k_manager[] = {
    {"s", false, "SetLCXMode Stationary", manager_form::plain, manager_target::server},
    {"m", false, "SetLCXMode Mobile", manager_form::plain, manager_target::server},
    {"o", false, "SetLCXMode Standalone", manager_form::plain, manager_target::server},
    {"qu", false, "GetLCXStationaryURL", manager_form::plain, manager_target::server},
    {"q", false, "GetLCXState", manager_form::plain, manager_target::server},
    {"e", false, "GetLCXStationaryExists", manager_form::plain, manager_target::server},
    {"v", false, "GetLCXVersion", manager_form::plain, manager_target::server},
    {"n", false, "LCXRescan", manager_form::plain, manager_target::server},
    {"cg", false, "GetDMSItemCache", manager_form::global, manager_target::server},
    {"cs", false, "SetDMSItemCache", manager_form::value_global, manager_target::server},
    {"dg", false, "DMRGetSlideshowDelay", manager_form::global, manager_target::renderer},
    {"ds", false, "DMRSetSlideshowDelay", manager_form::value_global, manager_target::renderer},
    {"PS", false, "EnableDMSProxy", manager_form::plain, manager_target::server},
    {"PD", false, "DisableDMSProxy", manager_form::plain, manager_target::server},
    {"Nb", false, "DMRSetNetworkNotification DMRBookmarkNotification", manager_form::plain, manager_target::renderer},
    {"Nx", false, "DMRSetNetworkNotification DMRXmlNotification", manager_form::plain, manager_target::renderer},
    {"N", true, "DMRGetNetworkNotification", manager_form::plain, manager_target::renderer},
    {"Uk", false, "DMRSetUpdateNotification DMRKeywordNotification", manager_form::plain, manager_target::renderer},
    {"Ux", false, "DMRSetUpdateNotification DMRXmlNotification", manager_form::plain, manager_target::renderer},
    {"U", true, "DMRGetUpdateNotification", manager_form::plain, manager_target::renderer},
};

const char *const k_manager_usage[] = {
    "Usage: Ms/Mm/Mo/Me/Mq for Set mode to stationary/mobile/standalone, other stationaries, query mode",
    "       Mqu to get the URL of the stationary the mobile is connected to",
    "       Mcs <n>/Mcg to set/get cache size",
    "       Mds <n>/Mdg to set/get slideshow delay in seconds",
    "       Mv to get the version of LCX",
    "       Mr to restart LCX",
    "       Mn to rescan network and remove non-responding devices",
    "       Mp [<bookmark|url|mime-type>] to check if renderer can play bookmark/URL/MIME-type/current item",
    "       MPS|D Set/disable proxying of non-local URLs through KVS 6.x",
    "       MN to query renderer network notification mode",
    "       MNb|x to set render network event notifications to bookmark (default) or xml mode",
    "       MU to query renderer update notification mode",
    "       MUk|x to set render update event notifications to keyword (default) or xml mode",
};

// The row a line beginning with "M" names, or none. Two-letter rows come
// before the one-letter row of the same letter.
const manager_row *find_manager_row(const char *line) {
  const char second = letter(line, 1);
  const char third = second ? letter(line, 2) : '\0';
  for (const manager_row &row : k_manager) {
    // For a bare "M" the second letter is NUL, which equals no key, so the search ends without a
    // row and the usage is printed.
    if (row.letters[0] != second) continue;
    if (row.letters[1]) {
      if (row.letters[1] == third) return &row;
      // A two-letter row that fails on its second letter must not end the search: "Mq" passes over
      // "qu" here and goes on to the row "q".
      continue;
    }
    // A strict row refuses trailing letters, so "MNz" gets the usage instead of running the query,
    // while "MN" and "MN " run it. A row that is not strict takes anything: "Mstat" works like
    // "Ms".
    if (!row.strict || third == '\0' || third == ' ' || third == '\t' || third == '\r' || third == '\n') return &row;
  }
  return nullptr;
}

// The first word of the argument behind the row's letters.
std::string manager_value(const char *line) {
  // Three characters are skipped, the "M" and the two letters of the key: "Mcs 500 x" gives "500",
  // and "Mcs" alone gives an empty string.
  const char *value = console_argument(line, 3);
  size_t n = 0;
  while (value[n] && value[n] != ' ' && value[n] != '\t' && value[n] != '\r' && value[n] != '\n') ++n;
  return std::string(value, n);
}

void can_play(const char *line) {
  // The whole rest of the line is used, blanks included, unlike the single word that manager_value
  // takes. With nothing typed, the bookmark of server context 0 is asked about.
  const char *argument = console_argument(line, 2);
  std::string what = argument;
  if (what.empty()) {
    const int32_t rc = zr_dmscp_get_bookmark(k_server, console__out_size(), console__out_buffer());
    if (rc != 0) {
      console__report("Cannot get current bookmark", rc);
      return;
    }
    what = console__out_buffer();
  }
  // The formatted text comes from the library's allocator, so the pointer carries upnp_free_impl
  // as its deleter and the text is released on every way out.
  std::unique_ptr<char, void (*)(void *)> query(upnp_string_format("DMRCanPlay %s", what.c_str()),
                                                [](void *p) { upnp_free_impl(p); });
  if (!query) {
    console__report("Cannot allocate query string", UPNP_CLIENT_OUT_OF_MEMORY);
    return;
  }
  // No answer buffer is passed; the return code alone says whether the renderer can play it.
  const int32_t rc = zr_dmrcp_ioctl(k_renderer, query.get(), 0, nullptr);
  if (rc != 0) {
    console__report("Bookmark/URL not supported", rc);
    return;
  }
  console_pending_append("Bookmark/URL is supported\n");
}

// The order is fixed: the old library has to have stopped before "StartLCX" is sent, and the list
// contexts are created only after the start and cp_init.
void restart_library() {
  printf("Shutdown for restart\n");
  lcx_shutdown_wait();
  printf("Restarting LCX\n");
  zr_dmscp_ioctl(k_server, "StartLCX", 0, nullptr);
  cp_init();
  // The handles are copied so that the create calls can take their addresses; whatever the copies
  // then hold is stored back through console_set_list_contexts, which the device listing depends
  // on.
  zr_context servers = console_server_list_context(), renderers = console_renderer_list_context();
  int32_t rc = zr_dmscp_create_context(&servers);
  if (rc != 0) console__report("Could not create server list context", rc);
  rc = zr_dmrcp_create_context(&renderers);
  if (rc != 0) console__report("Could not create renderer list context", rc);
  console_set_list_contexts(servers, renderers);
  setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace

void console_manager_command(const char *line) noexcept {
  // The answer is recognised below by a buffer that is not empty, so text left by an earlier
  // command has to go first. The test keeps the write from reaching a buffer that is absent or has
  // no room.
  if (console__out_buffer() && console__out_size() > 0) console__out_buffer()[0] = '\0';
  const char second = letter(line, 1);
  // "p" and "r" need more than one ioctl text, so they are taken out before the table is asked.
  // Only this letter is looked at: "Mpabc" asks whether "abc" can be played.
  if (second == 'p') {
    can_play(line);
    return;
  }
  if (second == 'r') {
    restart_library();
    return;
  }
  console_manager_call call;
  if (!console_manager_plan(line, &call)) {
    for (const char *usage : k_manager_usage) printf("%s\n", usage);
    return;
  }
  const int32_t rc = call.context == k_renderer
                         ? zr_dmrcp_ioctl(k_renderer, call.text.c_str(), console__out_size(), console__out_buffer())
                         : zr_dmscp_ioctl(k_server, call.text.c_str(), console__out_size(), console__out_buffer());
  if (rc != 0) console__report("ioctl failed", rc);
  char *result = console__out_buffer();
  // Appended whenever the buffer holds text, also after a failed ioctl, so an answer that came
  // with an error is still shown.
  if (result && result[0]) console_pending_append("ioctl result: '%s'\n", result);
}

// Only looks up the row and builds the text; nothing is sent, and call is left untouched when the
// result is false. A null line and one that does not begin with "M" give false as well.
bool console_manager_plan(const char *line, console_manager_call *call) noexcept {
  const manager_row *row = line && line[0] == 'M' ? find_manager_row(line) : nullptr;
  if (!row) return false;
  call->text = row->text;
  if (row->form == manager_form::global) call->text += " global";
  // "Mcs 200" becomes "SetDMSItemCache 200 global". Without a value the two blanks stay side by
  // side in front of "global".
  if (row->form == manager_form::value_global) call->text += " " + manager_value(line) + " global";
  call->context = row->target == manager_target::renderer ? k_renderer : k_server;
  return true;
}

int32_t console_interpret(const char *line) noexcept {
  // A null line is treated as an empty one, which matches no row and so shows the help text.
  if (!line) line = "";
  console_pending_append("\n");
  const char first = line[0];
  if (first == 'q') {
    // Only the single character "q" quits. "quit" or "q" with a trailing blank gets the message
    // and returns 0, so the caller has to strip the line ending before it calls.
    if (line[1] == '\0') return 1;
    console_pending_append("Quit command has no parameter\n");
  } else {
    const command_row *command = nullptr;
    for (const command_row &row : k_commands)
      if (row.letter == first) command = &row;
    if (command)
      command->run(line);
    else
      console_help();
  }
  // The counts are read after the command has run, so the status lines show its effect; they start
  // at 0 so that a defined number is printed even if a call does not fill them in.
  uint32_t servers = 0, renderers = 0;
  zr_dmscp_get_count(k_server, &servers);
  zr_dmrcp_get_count(k_renderer, &renderers);
  console_pending_append("[selected server index: %u/%u]\n",
                         static_cast<unsigned>(g_console_state.selected_server_index), static_cast<unsigned>(servers));
  console_pending_append("[selected renderer index: %u/%u]\n",
                         static_cast<unsigned>(g_console_state.selected_renderer_index),
                         static_cast<unsigned>(renderers));
  return 0;
}
