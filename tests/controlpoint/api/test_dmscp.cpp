// The server control-point API against small ContentDirectory servers on
// loopback, with the library running in a network namespace of its own:
// the name-sorted server list, contexts and their levels, the one-page
// cache counted in Browse requests, navigation, search, sort and
// capabilities, the escaping of what goes into the command documents, and
// the bookmarks with their backslash rule and well-known containers.

#include <sys/stat.h>

#include <mutex>

#include <string>
#include <vector>

#include "dmscp_test_support.h"
#include "upnp_client_list.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

namespace {

using dmscp_test::argument;
using dmscp_test::CdsServer;
using dmscp_test::events;
using dmscp_test::has_event;
using dmscp_test::index_of;
using dmscp_test::level_name;
using dmscp_test::level_of;
using dmscp_test::record_event;
using dmscp_test::selected_name;
using dmscp_test::server_commands_built;
using dmscp_test::server_index_of;
using dmscp_test::start_library;
using dmscp_test::stop_library;

// Gives the StartingIndex of the Browse requests the server has recorded since its last clear(),
// in the order they arrived. A read answered from the client's page cache adds nothing here, so
// the list shows exactly when a page was fetched.
std::vector<std::string> start_indexes(CdsServer &server) {
  std::vector<std::string> out;
  for (const auto &r : server.requests("Browse")) out.push_back(argument(r.body, "StartingIndex"));
  return out;
}

// The parts joined with commas.
std::string comma_joined(const std::vector<std::string> &parts) {
  // A comma is added only once s holds something, so "0" and "60" give "0,60", while an empty
  // first part would leave no comma behind.
  std::string s;
  for (const std::string &p : parts) s += (s.empty() ? "" : ",") + p;
  return s;
}

// The body runs inside the namespace and hands its failed checks back as text, so an empty message
// at the end means a pass. The steps build on each other: the order in which servers and entries
// are added fixes the positions that the later checks use.
TEST(Dmscp, ServerListContextsPageCacheAndNavigation) {
  if (!server_commands_built()) GTEST_SKIP() << "the BrowseSimple command is not built yet";
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        zm_test::Checks checks;
        if (!start_library()) {
          checks.expect(false, __LINE__, "library started");
          return checks.result();
        }
        {
          // A context made before any server is known.
          uint32_t count = 9;
          checks.expect(level_of(0) == 0 && level_name(0) == ZR_DMSCP_ROOT_TITLE, __LINE__, "new context at the list");
          // count was set to 9 beforehand, so reading 0 shows that the call wrote the value and
          // did not just leave it alone.
          checks.expect(zr_dmscp_get_count(0, &count) == 0 && count == 0, __LINE__, "no servers counted");
          checks.expect(server_index_of(0) == -1, __LINE__, "no server selected");
          checks.expect(zr_dmscp_go_directory(0) == UPNP_CLIENT_DEVICE_GONE && level_of(0) == 0, __LINE__,
                        "directory without servers gives 3");

          // Two servers share the name "a" under different UDNs to test the order of equal names.
          // The last name holds markup characters and is kept out of the list until the ordering
          // checks are done.
          CdsServer b("uuid:b", "b"), a1("uuid:a1", "a"), c("uuid:c", "c"), a2("uuid:a2", "a"), amp("uuid:amp", "x & <y>");
          // The order of these adds is the order of the entries in Root: Big at 0, Empty at 1,
          // Song at 2. The later go_index calls depend on it.
          b.add("big", "0", "Big", true);
          b.add("empty", "0", "Empty", true);
          b.add("s", "0", "Song", false);
          // 120 children need more than two pages of 50, so the cache can be tested inside a page,
          // past its end and at the last entry, 119.
          b.add_items("big", 120, "big/");
          // Only this criteria string has results prepared; the other searches in the test expect
          // UPNP_CLIENT_NOT_FOUND.
          b.search_results("upnp:class derivedfrom \"object.item\"", {"s", "big/0"});
          CdsServer *servers[] = {&b, &a1, &c, &a2, &amp};
          // The number given to put() is the device index: b is 0, a1 is 1, c is 2, a2 is 3 and
          // amp is 4. The table of expected positions tells the two servers named "a" apart by it.
          for (int32_t i = 0; i < 5; ++i) servers[i]->put(i);
          // Stops at 4 so that amp stays out; it is added later, when position 4 has first been
          // shown to be refused.
          for (int32_t i = 0; i < 4; ++i)
            checks.expect(zr_dmscp_add_server(i, servers[i]->UDN().c_str(), servers[i]->name().c_str()) == 0, __LINE__,
                          "add " + servers[i]->name());
          checks.expect(zr_dmscp_add_server(1, "uuid:a1", "a") == UPNP_CLIENT_DUPLICATE, __LINE__, "duplicate add");
          checks.expect(zr_dmscp_get_count(0, &count) == 0 && count == 4, __LINE__,
                        [&] { return "four servers: " + std::to_string(count); });
          // Name order, equal names in arrival order.
          const struct {
            // The line of the table row itself, passed to the checks so that a failure points at
            // the row and not at the loop.
            int line;
            uint32_t position;
            const char *name;
            int32_t device;
          } order[] = {{__LINE__, 0, "a", 1}, {__LINE__, 1, "a", 3}, {__LINE__, 2, "b", 0}, {__LINE__, 3, "c", 2}};
          // The servers arrived as b, a1, c, a2. Sorting by name gives devices 1, 3, 0, 2: a1
          // stays before a2 because it came first.
          for (const auto &o : order) {
            checks.expect(zr_dmscp_go_index(0, o.position) == 0, o.line, "go to position");
            checks.expect(selected_name(0) == o.name && server_index_of(0) == o.device, o.line,
                          "position holds " + selected_name(0) + " device " + std::to_string(server_index_of(0)));
          }
          // With four servers the valid positions are 0 to 3. The loop above ended at 3, and the
          // refused move must leave the context there.
          checks.expect(zr_dmscp_go_index(0, 4) == UPNP_CLIENT_NOT_FOUND && index_of(0) == 3, __LINE__,
                        "index at the count gives 9 and keeps the index");
          checks.expect(zr_dmscp_go_parent(0) == UPNP_CLIENT_NOT_FOUND && level_of(0) == 0, __LINE__,
                        "no parent of the list");

          // A name with "&" and "<" still gives a description.
          checks.expect(zr_dmscp_add_server(4, amp.UDN().c_str(), amp.name().c_str()) == 0, __LINE__, "add x & <y>");
          // "x" sorts after "c", so the new server takes position 4, the one that was refused
          // while there were four servers.
          checks.expect(zr_dmscp_go_index(0, 4) == 0 && selected_name(0) == "x & <y>", __LINE__,
                        "escaped name: " + selected_name(0));

          // A context of its own, into server b.
          uint32_t id = 0;
          // Context 0 was used above without being created, so a created id starts at 1 or higher.
          // The new context keeps a position of its own, and position 2 in the name order is b.
          checks.expect(zr_dmscp_create_context(&id) == 0 && id >= 1, __LINE__, "created");
          checks.expect(zr_dmscp_go_index(id, 2) == 0 && zr_dmscp_go_directory(id) == 0, __LINE__, "into b");
          // The server index is the device index of b, 0, and not its position in the sorted list,
          // which is 2.
          checks.expect(level_of(id) == 1 && level_name(id) == "Root" && server_index_of(id) == 0, __LINE__,
                        "Root of b");
          checks.expect(zr_dmscp_get_count(id, &count) == 0 && count == 3, __LINE__, "three entries in root");
          // A level just entered stands at index 0, which is Big, so no go_index is needed first.
          checks.expect(zr_dmscp_go_directory(id) == 0 && level_name(id) == "Big", __LINE__, "into Big");

          // The page cache, counted in Browse requests.
          b.clear();
          // The requests made on the way here were cleared, so an empty list proves that the 120
          // came from what was already known about the entry.
          checks.expect(zr_dmscp_get_count(id, &count) == 0 && count == 120 && b.requests("Browse").empty(), __LINE__,
                        "childCount of the container needs no request");
          int32_t directory = -1;
          const struct {
            int line;
            uint32_t index;
            const char *starts;  // every StartingIndex sent so far
          } pages[] = {
              {__LINE__, 0, "0"},        {__LINE__, 3, "0"},         {__LINE__, 49, "0"},
              {__LINE__, 60, "0,60"},    {__LINE__, 3, "0,60,3"},    {__LINE__, 2, "0,60,3,2"},
              {__LINE__, 51, "0,60,3,2"}, {__LINE__, 119, "0,60,3,2,119"},
          };
          // A fetch starts at the index asked for and replaces the one page held. Start 0 covers 0
          // to 49, so 3 and 49 need nothing; 60 fetches anew, which drops the first page, so 3 is
          // fetched again and covers 3 to 52. Index 2 lies just below that and fetches 2 to 51,
          // which still holds 51; 119 needs a last fetch.
          for (const auto &p : pages) {
            // is_directory is the call that needs the data of the entry and so brings in the page;
            // the entries of Big were added as items, so it must answer 0.
            checks.expect(zr_dmscp_go_index(id, p.index) == 0 && zr_dmscp_is_directory(id, &directory) == 0 &&
                              directory == 0,
                          p.line, "entry " + std::to_string(p.index));
            checks.expect(comma_joined(start_indexes(b)) == p.starts, p.line,
                          "starts " + comma_joined(start_indexes(b)));
          }
          checks.expect(argument(b.requests("Browse")[0].body, "RequestedCount") == "50", __LINE__, "page of 50");
          checks.expect(zr_dmscp_go_index(id, 120) == UPNP_CLIENT_NOT_FOUND && index_of(id) == 119, __LINE__,
                        "index at the count");
          // The context still stands on entry 119, an item. The refused move must leave the level
          // at 2, inside Big.
          checks.expect(zr_dmscp_go_directory(id) == UPNP_CLIENT_BAD_RESPONSE && level_of(id) == 2, __LINE__,
                        "an item is no directory");

          // Back to Root, into the empty container.
          checks.expect(zr_dmscp_go_parent(id) == 0 && level_name(id) == "Root" && index_of(id) == 0, __LINE__,
                        "parent of Big");
          checks.expect(zr_dmscp_go_index(id, 1) == 0 && zr_dmscp_go_directory(id) == 0, __LINE__, "into Empty");
          count = 9;
          checks.expect(zr_dmscp_get_count(id, &count) == 0 && count == 0, __LINE__,
                        [&] { return "empty container counts 0: " + std::to_string(count); });
          // The two calls go from Empty to Root and from Root to the server list, so the level
          // falls from 2 to 0.
          checks.expect(zr_dmscp_go_parent(id) == 0 && zr_dmscp_go_parent(id) == 0 && level_of(id) == 0, __LINE__,
                        "back at the list");
          checks.expect(selected_name(id) == "b" && index_of(id) == 2, __LINE__, "Root's parent keeps the server");

          // Search: nothing found keeps the stack; with an item selected the
          // whole server is searched.
          checks.expect(zr_dmscp_go_directory(id) == 0 && zr_dmscp_go_index(id, 2) == 0, __LINE__, "song selected");
          // A search that finds nothing must not add a level: the context stays in Root, at level
          // 1.
          checks.expect(zr_dmscp_search(id, "dc:title = \"none\"") == UPNP_CLIENT_NOT_FOUND && level_of(id) == 1,
                        __LINE__, "search without results");
          checks.expect(zr_dmscp_search(id, nullptr) == UPNP_CLIENT_INVALID_PARAMETER &&
                            zr_dmscp_search(id, "") == UPNP_CLIENT_INVALID_PARAMETER,
                        __LINE__, "no criteria");
          b.clear();
          checks.expect(zr_dmscp_search(id, "upnp:class derivedfrom \"object.item\"") == 0 && level_of(id) == 2 &&
                            level_name(id) == ZR_DMSCP_SEARCH_TITLE,
                        __LINE__, "search results");
          const auto searches = b.requests("Search");
          // Song is selected and is not a container, so the search must name the root container
          // "0" and must be sent once.
          checks.expect(searches.size() == 1 && argument(searches[0].body, "ContainerID") == "0", __LINE__,
                        "searched in 0");
          checks.expect(zr_dmscp_get_count(id, &count) == 0 && count == 2, __LINE__, "two results");
          checks.expect(zr_dmscp_go_parent(id) == 0 && level_name(id) == "Root", __LINE__, "back from the search");

          // What goes into the command documents is text, never markup.
          const char *const criteria[] = {"</SearchCriteria><ServerIndex>9", "dc:title = \"a & b\""};
          // The first text would close the criteria element and open another if it were pasted in
          // as it stands; the second holds an ampersand and quotes. The server has to receive both
          // character for character.
          for (const char *text : criteria) {
            b.clear();
            checks.expect(zr_dmscp_search(id, text) == UPNP_CLIENT_NOT_FOUND, __LINE__, "no results for the text");
            const auto sent = b.requests("Search");
            checks.expect(sent.size() == 1 && argument(sent[0].body, "SearchCriteria") == text, __LINE__,
                          std::string("criteria reach the server: ") + text);
          }

          // Sort option on the next page; capabilities of the selected server.
          checks.expect(zr_dmscp_set_sort_option(id, "+dc:title") == 0 && zr_dmscp_go_index(id, 0) == 0, __LINE__,
                        "sorted");
          b.clear();
          // Called only for the request it causes; the result is not looked at. Since the records
          // were cleared after go_index, the single Browse found next comes from this read.
          zr_dmscp_is_directory(id, &directory);
          auto browses = b.requests("Browse");
          checks.expect(browses.size() == 1 && argument(browses[0].body, "SortCriteria") == "+dc:title", __LINE__,
                        "sort sent");
          checks.expect(zr_dmscp_set_sort_option(id, "") == 0, __LINE__, "sort cleared");
          b.clear();
          // The index has not moved since the last read, so a new request here shows that changing
          // the sort option also discards the cached page.
          zr_dmscp_is_directory(id, &directory);
          browses = b.requests("Browse");
          checks.expect(browses.size() == 1 && argument(browses[0].body, "SortCriteria").empty(), __LINE__,
                        "no sort sent");
          char caps[64] = "";
          checks.expect(zr_dmscp_get_sort_capabilities(id, sizeof caps, caps) == 0 && std::string(caps) == "dc:title",
                        __LINE__, [&] { return std::string("sort caps ") + caps; });
          checks.expect(zr_dmscp_get_search_capabilities(id, sizeof caps, caps) == 0 &&
                            std::string(caps) == "upnp:class",
                        __LINE__, [&] { return std::string("search caps ") + caps; });
          // Three bytes cannot hold "dc:title" and its terminator, so the call must report the
          // short buffer.
          checks.expect(zr_dmscp_get_sort_capabilities(id, 3, caps) == UPNP_CLIENT_BUFFER_TOO_SMALL, __LINE__,
                        "caps cut");

          // The && keeps the calls in order. Deleting an id twice gives UPNP_CLIENT_NOT_FOUND,
          // while navigating with the deleted id gives UPNP_CLIENT_INVALID_INDEX.
          checks.expect(zr_dmscp_delete_context(id) == 0 && zr_dmscp_delete_context(id) == UPNP_CLIENT_NOT_FOUND &&
                            zr_dmscp_go_home(id) == UPNP_CLIENT_INVALID_INDEX,
                        __LINE__, "deleted");
          // The servers go before the library stops.
          zr_dmscp_remove_all_servers();
          stop_library();
        }
        return checks.result();
      },
      120);
  // A skipped run puts its reason in message, so this has to be tested before the message is
  // compared with the empty string.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

TEST(Dmscp, ContextIdsEndBelowRendererContexts) {
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        zm_test::Checks checks;
        if (!start_library()) {
          checks.expect(false, __LINE__, "library started");
          return checks.result();
        }
        uint32_t id = 0;
        uint32_t last = 0;
        int32_t rc = 0;
        // Stops at the first failure, so rc tells whether the whole range could be created and
        // last keeps the id reached by then.
        for (uint32_t i = 0; i < ZR_DMSCP_MAX_CONTEXT && rc == 0; ++i) {
          rc = zr_dmscp_create_context(&id);
          last = id;
        }
        checks.expect(rc == 0 && last == 0xffff, __LINE__, "the 65535th is 0xffff: " + std::to_string(last));
        // id must still be 0xffff, which shows that a failed create leaves the caller's variable
        // untouched.
        checks.expect(zr_dmscp_create_context(&id) == UPNP_CLIENT_OUT_OF_MEMORY && id == 0xffff, __LINE__,
                      "the next fails with 8");
        // The ids are used up at this point, yet a null pointer must still be reported as a bad
        // parameter and not as lack of memory.
        checks.expect(zr_dmscp_create_context(nullptr) == UPNP_CLIENT_INVALID_PARAMETER, __LINE__, "no out");
        stop_library();
        return checks.result();
      },
      240);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// ---- Bookmark parts ----

std::vector<std::string> parts_of(const char *text) {
  std::vector<std::string> parts;
  const char *cursor = text;
  // The call moves cursor past the part it returns and sets it to null after the last one. The
  // limit of 64 ends the loop even if cursor never became null.
  for (int i = 0; i < 64 && cursor; ++i) {
    char *part = zr_lcx_getNextBookmarkPart(&cursor);
    // An empty field comes back as a null pointer; it is recorded as "<null>" so that the tables
    // can tell it from text.
    parts.push_back(part ? part : "<null>");
    // The caller owns each returned part and frees it with the library's own function.
    upnp_free_impl(part);
  }
  return parts;
}

TEST(DmscpBookmark, PartsSplitEscapeAndTheBackslashRule) {
  upnp_mem_init();
  const struct {
    int line;
    const char *text;
    std::vector<std::string> parts;
  } splits[] = {
      {__LINE__, "uuid:x,12$0,4,0,Root,0,,0,0,A\\,B,12,,|3",
       {"uuid:x", "12$0", "4", "0", "Root", "0", "<null>", "0", "0", "A,B", "12", "<null>", "|3"}},
      {__LINE__, "a\\,b,c", {"a,b", "c"}},
      {__LINE__, "a,", {"a"}},
      {__LINE__, ",b", {"<null>", "b"}},
      // Backslashes not before a comma keep their bytes.
      {__LINE__, "a\\b,c\\", {"a\\b", "c\\"}},
      // An even run before a comma separates and is halved; an odd one
      // escapes the comma.
      {__LINE__, "0\\Music\\\\,x", {"0\\Music\\", "x"}},
      {__LINE__, "a\\\\\\,b,c", {"a\\,b", "c"}},
  };
  // Two commas in a row give a "<null>" part, but a comma at the very end adds none: "a," is just
  // "a", whereas ",b" is "<null>" and "b".
  for (const auto &c : splits) EXPECT_EQ(parts_of(c.text), c.parts) << "line " << c.line;

  const struct {
    int line;
    const char *text;
    // Nonzero when a separating comma will follow the part. A backslash at the end is then
    // doubled, or it would escape that comma; with 0 the part is the last one and its ending stays
    // as it is.
    int32_t separated;
    const char *escaped;
  } escapes[] = {
      {__LINE__, "A,B", 1, "A\\,B"},
      {__LINE__, "plain", 1, "plain"},
      {__LINE__, "", 1, ""},
      {__LINE__, "0\\Music\\", 1, "0\\Music\\\\"},
      {__LINE__, "0\\Music\\", 0, "0\\Music\\"},
      {__LINE__, "a\\,b", 1, "a\\\\\\,b"},
      {__LINE__, "a\\b", 1, "a\\b"},
  };
  for (const auto &c : escapes) {
    char *escaped = zr_lcx_escapeBookmarkPart(c.text, c.separated);
    EXPECT_STREQ(escaped, c.escaped) << "line " << c.line;
    // Every escaped part reads back whole before a separating comma.
    if (c.separated && *c.text) {
      // Reads the part back with a real separator behind it. Empty text is left out because the
      // reader returns null for an empty part, which would not equal the input.
      const std::string text = std::string(escaped) + ",next";
      EXPECT_EQ(parts_of(text.c_str()), (std::vector<std::string>{c.text, "next"})) << "line " << c.line;
    }
    upnp_free_impl(escaped);
  }

  const struct {
    int line;
    const char *bookmark;
    int32_t ok;
    // UDN and object are expected with their escapes undone; rest is the remainder of the
    // bookmark, still unsplit.
    const char *UDN, *object, *rest;
  } resolves[] = {
      {__LINE__, "uuid:x,12$0,4,0,Root,0,,|2", 1, "uuid:x", "12$0", "4,0,Root,0,,|2"},
      {__LINE__, "uuid:x,0", 1, "uuid:x", "0", ""},
      {__LINE__, ".,0\\Music\\", 1, ".", "0\\Music\\", ""},
      {__LINE__, "uuid:x", 0, "", "", ""},
      {__LINE__, ",5", 0, "", "", ""},
      {__LINE__, "", 0, "", "", ""},
  };
  for (const auto &c : resolves) {
    // Starting from null lets the same comparisons and frees serve the rows that fail. A null
    // result and an empty one count as equal here.
    char *UDN = nullptr, *object = nullptr, *rest = nullptr;
    EXPECT_EQ(zr_lcx_resolveBookmark(c.bookmark, &UDN, &object, &rest), c.ok) << "line " << c.line;
    EXPECT_STREQ(UDN ? UDN : "", c.UDN) << "line " << c.line;
    EXPECT_STREQ(object ? object : "", c.object) << "line " << c.line;
    EXPECT_STREQ(rest ? rest : "", c.rest) << "line " << c.line;
    upnp_free_impl(UDN), upnp_free_impl(object), upnp_free_impl(rest);
  }
}

TEST(DmscpBookmark, PositionsWrittenAndRestored) {
  if (!server_commands_built()) GTEST_SKIP() << "the BrowseSimple command is not built yet";
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        zm_test::Checks checks;
        if (!start_library()) {
          checks.expect(false, __LINE__, "library started");
          return checks.result();
        }
        {
          CdsServer x("uuid:x", "x");
          // Four items fill positions 0 to 3 of Root, so that "A,B" lands at 4. That is the 4 in
          // the bookmarks below.
          for (int i = 0; i < 4; ++i) x.add("i" + std::to_string(i), "0", "I" + std::to_string(i), false);
          x.add("12", "0", "A,B", true);
          x.add("0\\Music\\", "0", "Music", true);
          x.add("12$0", "12", "Song", false);
          // The three containers in Music differ in their first child: m0 holds an entry that
          // refers to "12$0", m1 holds a container and m2 a plain item. The ".,4" row further down
          // must end in M2.
          x.add("m0", "0\\Music\\", "M0", true);
          x.add("m1", "0\\Music\\", "M1", true);
          x.add("m2", "0\\Music\\", "M2", true);
          x.add("m0/0", "m0", "Reference", false, "12$0");
          x.add("m1a", "m1", "M1A", true);
          x.add("m2/0", "m2", "Plain", false);
          x.put(0);
          checks.expect(zr_dmscp_add_server(0, "uuid:x", "x") == 0, __LINE__, "added");
          // blocker plays no part in the navigation; it is there to be held locked near the end,
          // while the server is being removed.
          uint32_t blocker = 0, id = 0;
          checks.expect(zr_dmscp_create_context(&blocker) == 0 && zr_dmscp_create_context(&id) == 0, __LINE__,
                        "contexts");
          checks.expect(zr_dmscp_register_callback(id, record_event) == 0, __LINE__, "callback");
          checks.expect(zr_dmscp_register_callback(0xfffe, record_event) == UPNP_CLIENT_INVALID_INDEX, __LINE__,
                        "no such context");
          // The notifier tells contexts that are not on the server the
          // server-list bookmark.
          const std::string added = std::to_string(id) + " 4 uuid:x,0";
          // Events are recorded as context id, event number and bookmark. They come from the
          // notifier some time after the add returns, hence the wait.
          checks.expect(zm_test::wait_until([&] { return has_event(added); }, 20), __LINE__, "added: " + events());
          char text[512];
          checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0 && std::string(text) == "uuid:x,0", __LINE__,
                        [&] { return std::string("server form at the list: ") + text; });
          checks.expect(zr_dmscp_go_directory(id) == 0 && zr_dmscp_go_index(id, 4) == 0 &&
                            zr_dmscp_go_directory(id) == 0 && zr_dmscp_go_index(id, 0) == 0,
                        __LINE__, "into A,B");
          // After the UDN and the object id comes a group for each level below the list: 4 is the
          // index in Root, 0 the index in "A,B", whose comma is escaped. The "|3" counts the list,
          // Root and "A,B", one more than the level number 2.
          const std::string permanent = "uuid:x,12$0,4,0,Root,0,,0,0,A\\,B,12,,|3";
          // Differs from the permanent form only in the "-" that stands in place of the object id.
          const std::string temporary = "uuid:x,-,4,0,Root,0,,0,0,A\\,B,12,,|3";
          checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0 && text == permanent, __LINE__,
                        [&] { return std::string("permanent: ") + text; });
          checks.expect(zr_dmscp_get_temp_bookmark(id, sizeof text, text) == 0 && text == temporary, __LINE__,
                        [&] { return std::string("temporary: ") + text; });
          // Eight bytes leave room for seven characters and the terminator, so the text is cut
          // right after the first comma.
          checks.expect(zr_dmscp_get_bookmark(id, 8, text) == UPNP_CLIENT_BUFFER_TOO_SMALL &&
                            std::string(text) == "uuid:x,",
                        __LINE__, "cut");
          for (const std::string &bookmark : {permanent, temporary}) {
            // Going home first makes sure that the position checked next comes from the bookmark
            // and is not left over from the previous step.
            checks.expect(zr_dmscp_go_home(id) == 0 && level_of(id) == 0, __LINE__, "home");
            checks.expect(zr_dmscp_go_bookmark(id, bookmark.c_str()) == 0, __LINE__, "go to " + bookmark);
            checks.expect(level_of(id) == 2 && level_name(id) == "A,B" && index_of(id) == 0, __LINE__,
                          "three levels: " + std::to_string(level_of(id)) + " " + level_name(id));
            checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0 && text == permanent, __LINE__,
                          [&] { return std::string("same position: ") + text; });
            // The index of the upper level is restored as well: Root must stand at 4, the entry it
            // was left through.
            checks.expect(zr_dmscp_go_parent(id) == 0 && level_name(id) == "Root" && index_of(id) == 4, __LINE__,
                          "Root at 4");
          }
          // A level that cannot be restored falls back to a detached level
          // for the object's parent.
          checks.expect(zr_dmscp_go_bookmark(id, "uuid:x,12$0,4,0,,0,,0,0,A\\,B,12,,|3") == 0 && level_of(id) == 1 &&
                            level_name(id) == "A,B",
                        __LINE__, "detached fallback");
          // The "." forms on the selected server.
          const struct {
            int line;
            const char *bookmark;
            int32_t rc;
            int32_t level;
            // Null in the rows that must fail; the loop then checks only the result code and not
            // the position.
            const char *name;
          } dots[] = {
              {__LINE__, ".,0", 0, 1, "root"},
              {__LINE__, ".,1", 0, 1, "Music"},
              {__LINE__, ".,4", 0, 2, "M2"},
              {__LINE__, ".,B", 701, -1, nullptr},
              {__LINE__, "uuid:x,0", 0, 0, ZR_DMSCP_ROOT_TITLE},
              {__LINE__, "uuid:x", UPNP_CLIENT_INVALID_PARAMETER, -1, nullptr},
              {__LINE__, "uuid:none,12", UPNP_CLIENT_DEVICE_GONE, -1, nullptr},
          };
          // The rows share one context and run in order. Those beginning with "." depend on the
          // server selected at that moment, so they need x to be the current server.
          for (const auto &d : dots) {
            const int32_t rc = zr_dmscp_go_bookmark(id, d.bookmark);
            checks.expect(rc == d.rc, d.line, std::string(d.bookmark) + " gives " + std::to_string(rc));
            if (d.name)
              checks.expect(level_of(id) == d.level && level_name(id) == d.name, d.line,
                            "at " + std::to_string(level_of(id)) + " " + level_name(id));
          }
          // An id ending in a backslash round-trips.
          checks.expect(zr_dmscp_go_bookmark(id, ".,1") == 0, __LINE__, "Music");
          // The id ends in a backslash and a comma follows it, so that backslash is written twice.
          // "|2" stands for the list and Music.
          const std::string music = "uuid:x,m0,0,3,Music,0\\Music\\\\,,|2";
          checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0 && text == music, __LINE__,
                        [&] { return std::string("music: ") + text; });
          checks.expect(zr_dmscp_go_home(id) == 0 && zr_dmscp_go_bookmark(id, music.c_str()) == 0 && level_of(id) == 1 &&
                            level_name(id) == "Music",
                        __LINE__, "music restored");
          checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0 && text == music, __LINE__,
                        [&] { return std::string("music again: ") + text; });

          // A server being removed: while the notifier waits for another
          // context, the bookmark puts this one at the list with result 0.
          checks.expect(zr_dmscp_go_home(id) == 0, __LINE__, "home to count the servers");
          // The context comes back locked and stays so until zr_dmscp_unlock_context below. This
          // holds up the notifier, so the state between unlinking and the end of the removal can
          // be observed.
          zr_dmscp_context *held = zr_dmscp_find_context(blocker);
          // A second removal of the same server queues nothing: its entry
          // would name the record the first one frees.
          checks.expect(zr_dmscp_remove_server(0) == 0 && zr_dmscp_remove_server(0) == 0, __LINE__,
                        "removal queued");
          uint32_t count = 9;
          // get_count counts the entries of the current level, so this context must be at the
          // server list. The count falls to 0 while the removal itself is still held up.
          checks.expect(zm_test::wait_until([&] { return zr_dmscp_get_count(id, &count) == 0 && count == 0; }, 20),
                        __LINE__, "unlinked");
          checks.expect(zr_dmscp_go_bookmark(id, permanent.c_str()) == 0 && level_of(id) == 0 &&
                            index_of(id) == ZR_DMSCP_DEPARTING_POSITION,
                        __LINE__, "at the departing server");
          // Lets the notifier go on; without it the wait for the UDN to disappear would run out.
          zr_dmscp_unlock_context(held);
          checks.expect(zm_test::wait_until([&] { return zr_dmscp_get_index_by_udn("uuid:x") == -1; }, 20), __LINE__,
                        "removed");
          // The same bookmark that gave 0 while the server was departing must now fail, because
          // the UDN no longer leads to any server.
          checks.expect(zr_dmscp_go_bookmark(id, permanent.c_str()) == UPNP_CLIENT_DEVICE_GONE, __LINE__,
                        "gone after the removal");
          // Checked without waiting: the removal event has to be recorded by the time the UDN can
          // no longer be found.
          checks.expect(has_event(std::to_string(id) + " 2 uuid:x,0"), __LINE__, "removed: " + events());
          // The queue is worked in order: a server added now is reported
          // after whatever the removals left in it.
          CdsServer y("uuid:y", "y");
          y.put(1);
          checks.expect(zr_dmscp_add_server(1, "uuid:y", "y") == 0, __LINE__, "y added");
          checks.expect(zm_test::wait_until([&] { return has_event(std::to_string(id) + " 4 uuid:y,0"); }, 20),
                        __LINE__, "y reported: " + events());
          // x and y are still in scope here, so the library has stopped before the servers it
          // talked to are destroyed.
          stop_library();
        }
        return checks.result();
      },
      120);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
