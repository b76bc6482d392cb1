// The console's printers: what the operator reads about servers, renderers
// and queues, and the interpreter's help text.

#include "console_printers.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "console_state.h"
#include "upnp_client_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmscp.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_nav.h"

namespace {

// read_level passes the size with sizeof on the array member, so changing this constant is enough
// to resize the level name everywhere.
constexpr size_t k_level_name_size = 256;
constexpr size_t k_state_text_size = 32;
// A server whose containers hold themselves (a folder linked into itself)
// would be walked until the stack runs out; the walk enters at most this
// many containers below the level it started on.
constexpr int k_max_depth = 32;
// Containers entered by the recursive walk now running (main thread only).
int g_walk_depth = 0;

// The text goes to printf's %s, for which a null pointer is undefined, so results of
// upnp_client_convert_transport_state pass through here first.
const char *text_or_null(const char *text) { return text ? text : "(null)"; }

// The count, level and level name of a server context with the heading
// line; a value that cannot be read is reported and stays 0 (level -1).
struct level_report {
  // A count of 0 also stands for "unknown": console_traverse_server then applies no upper bound
  // and walks on until zr_dmscp_go_index returns an error.
  uint32_t count = 0;
  int32_t level = -1;
  char name[k_level_name_size] = "";
};

// The three queries are independent: one that fails is reported, the others still run, and the
// heading is printed in any case.
void read_level(zr_context context, level_report *out) {
  int32_t rc = zr_dmscp_get_count(context, &out->count);
  if (rc != 0) console_report_error("Could not get count", static_cast<uint32_t>(rc));
  rc = zr_dmscp_get_level(context, &out->level);
  if (rc != 0) {
    // Set explicitly because the report is reused: when the walk returns from a container, the
    // field still holds the level from the earlier reading.
    out->level = -1;
    console_report_error("Could not get level", static_cast<uint32_t>(rc));
  }
  rc = zr_dmscp_get_levelname(context, sizeof out->name, out->name);
  if (rc != 0) console_report_error("Could not get level name", static_cast<uint32_t>(rc));
  printf("\nLevel %d - %s with %u items\n", static_cast<int>(out->level), out->name,
         static_cast<unsigned>(out->count));
}

// One entry of a level: its heading and its title or, when the operator
// asked for verbose listings, all its metadata.
void print_entry(zr_context context, uint32_t i, int32_t is_directory) {
  // The heading is left without a newline; each path below supplies its own, so a new path has to
  // do the same.
  printf("\n%s %u:", is_directory ? "Directory" : "Item", static_cast<unsigned>(i));
  // Verbosity 0 to 5 prints only the title, 6 and above prints all metadata. The title goes
  // through the shared g_console_state.output_buffer, which each entry overwrites.
  if (g_console_state.listing_verbosity < 6) {
    const int32_t rc = zr_dmscp_extract_metadata(context, "Title", 0, static_cast<uint32_t>(g_console_state.output_size),
                                                 g_console_state.output_buffer);
    if (rc != 0) {
      // Ends the heading's line so that the error report starts on a line of its own; the buffer
      // is not printed after a failure.
      printf("\n");
      console_report_error("Cannot extract title", static_cast<uint32_t>(rc));
      return;
    }
    printf("\n%s\n", g_console_state.output_buffer);
    return;
  }
  printf("\n");
  const int32_t rc = zr_dmscp_load_metadata(context, console_print_property, 1, nullptr);
  if (rc != 0) console_report_error("Cannot load server metadata", static_cast<uint32_t>(rc));
}

// A row without syntax continues the command above it (the play options
// stand one blank further in than the descriptions).
struct help_row {
  // Both fields go straight to %s in console_help, so every row has to give two strings; a
  // description left out would be a null pointer.
  const char *syntax;
  const char *description;
};

// The interpreter's commands as the help text lists them.
const help_row k_help[] = {
    {"l", "List devices"},
    {"ls", "List sessions"},
    {"L", "List objects"},
    {"Ts", "Traverse through all servers entirely (Ctrl-C to shutdown)"},
    {"Ts <n>", "Traverse through specified server entirely (Ctrl-C to shutdown)"},
    {"Tr", "Run some renderer tests"},
    {"m <n>", "Select media server at index <n>"},
    {"r <n>", "Select renderer at index <n>"},
    {"r <bookmark>", "Select renderer with specified bookmark"},
    {"b [<n>]", "Browse children at index <n> or current"},
    {"b <bookmark>", "Go to bookmark"},
    {"es  key [<n>]", "Extract property[@attribute] from server, nth/first occurrence"},
    {"esi key [<n>]", "Extract property[@attribute] from server as long, nth/first occurrence"},
    {"esu key [<n>]", "Extract property[@attribute] from server as uint64_t, nth/first occurrence"},
    {"er  key [<n>]", "Extract property[@attribute] from renderer, nth/first occurrence"},
    {"eri key [<n>]", "Extract property[@attribute] from renderer as long, nth/first occurrence"},
    {"eru key [<n>]", "Extract property[@attribute] from renderer as uint64_t, nth occurrence"},
    {"eq  key [<n>]", "Extract property[@attribute] from current queue item, nth/first occurrence"},
    {"eqi key [<n>]", "Extract property[@attribute] from current queue item as long, nth/first occurrence"},
    {"equ key [<n>]", "Extract property[@attribute] from current queue item as uint64_t, nth occurrence"},
    {"Ds key [<n>]", "Download from URI specified by server property, nth/first occurrence"},
    {"Dr key [<n>]", "Download from URI specified by renderer property, nth/first occurrence"},
    {"Dq key [<n>]", "Download from URI specified by queue property, nth/first occurrence"},
    {"Ds|r|q <url>", "Download file from specified http URL"},
    {"U <filename>", "Upload file to server (infos asked on extra lines)"},
    {"Uwm|p|v|o <wpl>", "Upload music/picture/video/mixed wpl file to server (infos asked on extra lines)"},
    {"R <title>", "Rename object"},
    {"% <0-5>", "Set user rating (0: off, 1: worst, 5: best)"},
    {"X [<n>]", "Delete current or referenced object"},
    {"i", "Dump some info about current renderer state plus some server info"},
    {"ib", "Print bookmark for current server context"},
    {"it", "Print temp bookmark for current server context"},
    {"ir", "Dump list of renderer icons"},
    {"is", "Dump list of server icons"},
    {"iR [<n>]", "Download renderer icon at index <n> or first one"},
    {"iS [<n>]", "Download server icon at index <n> or first one"},
    {"u", "Browse one level up"},
    {"uh", "Browse up to home"},
    {"s <option>", "Searches the directory at the current index"},
    {"S <option>", "Sets the sort options for all server operations"},
    {"Qa [<n>]", "Append current or specified item to play queue"},
    {"Qa <url>", "Append an item with specified URL to play queue"},
    {"Qc", "Clear queue"},
    {"Qd [<n>]", "Removes current or specified item from play queue"},
    {"Qg <n>", "Set queue index to index <n>"},
    {"Qg <bookmark>", "Set queue index to bookmark"},
    {"Qi", "Print queue infos"},
    {"Ql", "List queue items"},
    {"Qm <n>", "Move current queue item to index <n> (-1 for end)"},
    {"Q>", "Go to next queue item"},
    {"Qr <filename>", "Load into current queue from specified WPL"},
    {"Qw <filename>", "Dump renderer queue to specified WPL"},
    {"Q>>[>]", "Go to next page [last page] of queue items"},
    {"Q<", "Go to previous queue item"},
    {"Q<<[<]", "Go to previous page [first page] of queue items"},
    {"p [scro] [<n>]", "Play current or specified play queue item"},
    {"", " s: Shuffle"},
    {"", " c: consume (delete) objects while playing"},
    {"", " r: repeat list"},
    {"", " o: repeat one"},
    {"p>", "Play next"},
    {"p<", "Play previous"},
    {"-", "Stop"},
    {".", "Pause / Resume"},
    {"/ <cnt>", "Seek [unit is bytes]"},
    {"t <cnt>", "Seek [unit is ms]"},
    {"/% <cnt>", "Seek [percent of stream]"},
    {">", "Browse/skip to next track/server"},
    {">>[>]", "Browse to next page [last page]"},
    {"<", "Browse/skip to prev track/server"},
    {"<<[<]", "Browse to prev page [first page]"},
    {"v", "Print current volume and mute states"},
    {"v <n>", "Set volume to <n> percent"},
    {"vd <n>", "Set volume to <n> in db"},
    {"v M0", "Unmute renderer"},
    {"v M1", "Mute renderer"},
    {"Ms", "Switch LCX into stationary mode"},
    {"Mm", "Switch LCX into mobile mode"},
    {"Mo", "Switch LCX into standalone mode"},
    {"Mq", "Query current LCX state"},
    {"Mqu", "Query connected LCX stationary URL"},
    {"Me", "Query if remote stationaries exist"},
    {"Mcs <n>", "Set server item cache size"},
    {"Mcg", "Get server item cache size"},
    {"Mds <n>", "Set slideshow delay in seconds"},
    {"Mdg", "Get slideshow delay"},
    {"Mv", "Get version of LCX"},
    {"Mr", "Restart LCX stack"},
    {"Mn", "Rescan network"},
    {"Mp", "Check if renderer can play current item"},
    {"Mp <bookmark>", "Check if renderer can play bookmarked item"},
    {"Mp <url>", "Check if renderer can play URL"},
    {"Mp <mime-type>", "Check if renderer can play MIME-type or protocol info"},
    {"MPS", "Set current server as proxy server (KVS 6.0 and later)"},
    {"MPD", "Disable renderer URL proxying through server"},
    {"MN", "Query renderer network notification mode"},
    {"MNb|x", "Set render network event notifications to bookmark|xml mode"},
    {"MU", "Query renderer update notification mode"},
    {"MUk|x", "Set render update event notifications to keyword|xml mode"},
    {"Pv [<level>]", "Set log level or get help"},
    {"Pl [<file>]", "Set log target or get help"},
    {"Pp", "Toggle verbose level for item listing"},
    {"?", "Help"},
    {"q", "Quit program"},
};

}  // namespace

// Callback for the metadata loaders of servers and renderers. A key with a value is printed as a
// property line; without such a pair, a non-zero index is taken as the number of entries, and
// index 0 prints nothing. It returns 1 in each case and uses neither the context nor the user
// pointer.
int32_t console_print_property(zr_context, const char *key, const char *value, uint32_t index, void *) noexcept {
  if (key && value) {
    printf("\t%u: %s:\t'%s'\n", static_cast<unsigned>(index), key, value);
  } else if (index != 0) {
    // An index of 1 gives "1 entry available:", an index of 3 gives "3 entries available:".
    printf("%u entr%s available:\n", static_cast<unsigned>(index), index == 1 ? "y" : "ies");
  }
  return 1;
}

// cp_init registers this for the default renderer context. It only prints the event and returns 0;
// the play state of the console is not changed here.
int32_t lcx_queue_callback(zr_context context, int32_t state, uint32_t index, uint32_t pending) noexcept {
  printf("****** Queue %s event for context %u: Play index: %u, remaining: %u\n",
         text_or_null(upnp_client_convert_transport_state(state)), static_cast<unsigned>(context),
         static_cast<unsigned>(index), static_cast<unsigned>(pending));
  return 0;
}

// Walks one level by moving the context itself: zr_dmscp_go_index selects an entry,
// zr_dmscp_go_directory enters it, and zr_dmscp_go_parent comes back. Returns 0 when the limit or
// the level's count is reached, the error code when an entry cannot be selected, and
// UPNP_CLIENT_GOING_DOWN when the library's run state ends. The context stays where the walk left
// it.
int32_t console_traverse_server(zr_context context, int32_t recursive, uint32_t start, uint32_t limit) noexcept {
  level_report level;
  read_level(context, &level);
  for (uint32_t i = start; lcx_run_state_ended() == 0; ++i) {
    // The limit counts entries from start, and 0 means no limit: with start 10 and limit 5 the
    // entries 10 to 14 are listed, and at i = 15 the difference 5 ends the walk.
    if (limit != 0 && i - start >= limit) return 0;
    if (level.count != 0 && i >= level.count) return 0;
    int32_t rc = zr_dmscp_go_index(context, i);
    // A vanished device or a missing entry ends the walk without an error report; the caller
    // learns of it from the code. With an unknown count this is also how the end of a level can
    // show.
    if (rc == UPNP_CLIENT_DEVICE_GONE || rc == UPNP_CLIENT_NOT_FOUND) return rc;
    if (rc != 0) {
      console_report_error("go_index failed", static_cast<uint32_t>(rc));
      return rc;
    }
    console_save_server_bookmark(context);
    // The call's result is not checked; if it fails without setting the flag, the entry counts as
    // an item and is not entered.
    int32_t is_directory = 0;
    zr_dmscp_is_directory(context, &is_directory);
    print_entry(context, i, is_directory);
    if (!is_directory || !recursive) continue;

    // The depth is checked before entering, so containers are entered at depths 0 to 31 and
    // refused at 32. The refused one has already been listed, and the walk goes on with its
    // neighbour.
    if (g_walk_depth >= k_max_depth) {
      printf("Not entering directory %u: %d levels deep\n", static_cast<unsigned>(i), g_walk_depth);
      continue;
    }
    rc = zr_dmscp_go_directory(context);
    if (rc != 0) {
      console_report_error("Could not enter directory", static_cast<uint32_t>(rc));
      // Nothing was entered, so neither the depth counter nor zr_dmscp_go_parent may run for this
      // entry; the walk goes on with the next one.
      continue;
    }
    ++g_walk_depth;
    // Start 0 and limit 0 walk the whole container, since the caller's range applies to its own
    // level only. The result is dropped on purpose of the flow: whatever ended the inner walk, the
    // context still has to return to the parent, and this loop then checks the run state itself.
    console_traverse_server(context, 1, 0, 0);
    --g_walk_depth;
    rc = zr_dmscp_go_parent(context);
    if (rc != 0) {
      console_report_error("Could not go to parent", static_cast<uint32_t>(rc));
      continue;
    }
    printf("Back to previous level:\n");
    // The level may have changed while the container was walked; its new
    // count bounds the rest of the walk.
    read_level(context, &level);
    // The inner walk saved bookmarks inside the container; saving again here puts the bookmark
    // back on the level the context has returned to.
    console_save_server_bookmark(context);
  }
  // Reached only when the loop condition fails, that is, when the run state has ended; the other
  // ways out return from inside the loop.
  return UPNP_CLIENT_GOING_DOWN;
}

// Prints whatever renderer the default context stands on; index serves only the heading. The
// caller therefore has to select the renderer first, as console_renderer_tests does with
// zr_dmrcp_go_index.
void console_print_renderer(uint32_t index) noexcept {
  const zr_context context = CONSOLE_RENDERER_CONTEXT;
  printf("Renderer %u:\n", static_cast<unsigned>(index));
  int32_t rc = zr_dmrcp_load_metadata(context, console_print_property, 2, nullptr);
  if (rc == 0) {
    printf("Renderer properties:\n");
    // Runs only when the first load succeeded, and shares rc with it, so the one check below
    // covers both. A failure there ends the printout, while a failure to load the track info or
    // the state is reported and the rest still printed.
    rc = zr_dmrcp_load_metadata(context, console_print_property, 4, nullptr);
  }
  if (rc != 0) {
    console_report_error("failed to retrieve renderer info", static_cast<uint32_t>(rc));
    return;
  }
  printf("Track info set on renderer:\n");
  rc = zr_dmrcp_load_metadata(context, console_print_property, 1, nullptr);
  if (rc != 0) console_report_error("Cannot get renderer metadata", static_cast<uint32_t>(rc));

  uint32_t state = 0;
  char position[k_state_text_size] = "";
  char duration[k_state_text_size] = "";
  rc = zr_dmrcp_get_state(context, &state, sizeof position, position, sizeof duration, duration);
  if (rc != 0) {
    console_report_error("Cannot get renderer state", static_cast<uint32_t>(rc));
  } else {
    printf("State:\t%u - %s\t%s/%s\n", static_cast<unsigned>(state),
           text_or_null(upnp_client_convert_transport_state(static_cast<int32_t>(state))), position, duration);
  }

  uint32_t bits = 0;
  rc = zr_dmrcp_get_seek_capabilities(context, &bits);
  if (rc != 0) {
    console_report_error("Cannot get renderer seek capabilities", static_cast<uint32_t>(rc));
    return;
  }
  printf("Seek capabilities:\t");
  if (bits == 0) printf("none");
  // The bits are tested separately, so a renderer with both prints "time bytes"; the blank after
  // "time" separates the two.
  if (bits & ZR_DMRCP_SEEK_TIME) printf("time ");
  if (bits & ZR_DMRCP_SEEK_BYTES) printf("bytes");
  printf("\n");
}

// Moves the default renderer context through the list, so afterwards it stands on the last
// renderer selected, not on the one chosen before.
void console_renderer_tests() noexcept {
  const zr_context context = CONSOLE_RENDERER_CONTEXT;
  uint32_t count = 0;
  int32_t rc = zr_dmrcp_get_count(context, &count);
  if (rc != 0) {
    console_report_error("Could not get count", static_cast<uint32_t>(rc));
    return;
  }
  printf("Detected %u renderers\n", static_cast<unsigned>(count));
  // The count is read once, before the loop. If the list shrinks meanwhile, zr_dmrcp_go_index
  // reports the missing entry and the function returns quietly.
  for (uint32_t i = 0; i < count && lcx_run_state_ended() == 0; ++i) {
    rc = zr_dmrcp_go_index(context, i);
    if (rc == UPNP_CLIENT_DEVICE_GONE || rc == UPNP_CLIENT_NOT_FOUND) return;
    if (rc != 0) {
      console_report_error("go_index failed", static_cast<uint32_t>(rc));
      return;
    }
    // Saved right after the move, so the bookmark belongs to the renderer printed next.
    console_save_renderer_bookmark(context);
    console_print_renderer(i);
    printf("\n");
  }
}

// The text is queued with console_pending_append instead of printed; console_serve flushes the
// pending text at the start of each pass of its loop.
void console_help() noexcept {
  console_pending_append("Press command key plus ENTER\n");
  // The syntax is padded to 16 columns but not cut. The longest in the table, "Uwm|p|v|o <wpl>",
  // has 15 characters and keeps one blank; one of 16 or more would run into its description.
  for (const help_row &row : k_help) console_pending_append("%-16s%s\n", row.syntax, row.description);
}
