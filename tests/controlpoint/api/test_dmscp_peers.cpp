// The server control-point API end to end: the library runs in the test's
// network namespace and finds the project's media server in a second one
// over SSDP, beside small ContentDirectory stubs on loopback. The server
// list is read in name order, a search with an item selected lists what the
// server's own Search of "0" answers, and the two threads report a content
// change (kind 1, on the next poll), the server's stop (kind 2, with the
// context's position) and its return (kind 4).

#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "cp_peer_netns.h"
#include "dmscp_test_support.h"
#include "upnp_cp_cds_actions.h"
#include "zr_dmscp_bookmark.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using dmscp_test::CdsServer;
using dmscp_test::events;
using dmscp_test::g_events;
using dmscp_test::g_events_mutex;
using dmscp_test::has_event;
using dmscp_test::level_name;
using dmscp_test::level_of;
using dmscp_test::record_event;
using dmscp_test::selected_name;
using dmscp_test::server_commands_built;
using dmscp_test::server_index_of;
using dmscp_test::start_library;
using dmscp_test::stop_library;
using zm_test::k_ffmpeg;

const char k_criteria[] = "upnp:class derivedfrom \"object.item.audioItem\"";

bool make_titled_song(const std::string &title, const std::string &path) {
  return std::system((std::string(k_ffmpeg) + " -v error -y -f lavfi -i sine=d=1 -c:a libmp3lame -metadata title=" +
                      zm_test::shell_quote(title) + " " + zm_test::shell_quote(path) + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// The position of the server named name in the context's server list, -1
// when it is not listed.
int32_t position_of(uint32_t id, const std::string &name) {
  uint32_t count = 0;
  if (zr_dmscp_get_count(id, &count) != 0) return -1;
  for (uint32_t i = 0; i < count; ++i)
    if (zr_dmscp_go_index(id, i) == 0 && selected_name(id) == name) return static_cast<int32_t>(i);
  return -1;
}

std::vector<std::string> names_in_order(uint32_t id) {
  std::vector<std::string> names;
  uint32_t count = 0;
  zr_dmscp_get_count(id, &count);
  for (uint32_t i = 0; i < count && i < 16; ++i) {
    zr_dmscp_go_index(id, i);
    names.push_back(selected_name(id));
  }
  return names;
}

// Descends from the level shown until an item is selected (at most five
// levels, the first container of each).
bool select_an_item(uint32_t id) {
  for (int depth = 0; depth < 5; ++depth) {
    uint32_t count = 0;
    if (zr_dmscp_get_count(id, &count) != 0 || count == 0) return false;
    int32_t first_container = -1;
    for (uint32_t i = 0; i < count && i < 50; ++i) {
      int32_t directory = 1;
      if (zr_dmscp_go_index(id, i) != 0 || zr_dmscp_is_directory(id, &directory) != 0) return false;
      if (!directory) return true;
      if (first_container < 0) first_container = static_cast<int32_t>(i);
    }
    if (zr_dmscp_go_index(id, static_cast<uint32_t>(first_container)) != 0 || zr_dmscp_go_directory(id) != 0)
      return false;
  }
  return false;
}

// The ids of the entries of the level shown.
std::set<std::string> ids_listed(uint32_t id) {
  std::set<std::string> ids;
  uint32_t count = 0;
  zr_dmscp_get_count(id, &count);
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  zr_dmscp_level *level = zr_dmscp_last_level(context);
  for (uint32_t i = 0; level && i < count; ++i) {
    level->current_index = i;
    level->current_node = nullptr;
    upnp_xml_node *node = nullptr;
    if (zr_dmscp_get_level_node(context, level, &node) == 0 && upnp_xml_find_attribute_value(node, "id"))
      ids.insert(upnp_xml_find_attribute_value(node, "id"));
  }
  zr_dmscp_unlock_context(context);
  return ids;
}

// The ids the server's own Search of "0" answers.
std::set<std::string> ids_searched(int32_t server) {
  std::set<std::string> ids;
  char *criteria = upnp_xml_escape_cond(k_criteria, false);
  upnp_xml_node *answer = nullptr;
  if (upnp_control_search(server, "0", "*", 0, 0, "", criteria, &answer) == 0) {
    const char *result = upnp_xml_find_tag_value(answer, "Result");
    upnp_xml_node *didl = result ? upnp_xml_parse(result) : nullptr;
    for (const upnp_xml_node *o = didl ? didl->child : nullptr; o; o = o->next)
      if (upnp_xml_find_attribute_value(o, "id")) ids.insert(upnp_xml_find_attribute_value(o, "id"));
    upnp_xml_release(didl);
  }
  upnp_xml_release(answer);
  upnp_free_impl(criteria);
  return ids;
}

// A bookmark without its object part: the place, whatever entry now
// stands at the selected index.
std::string place_of(const std::string &bookmark) {
  char *UDN = nullptr, *object = nullptr, *rest = nullptr;
  std::string place;
  if (zr_lcx_resolveBookmark(bookmark.c_str(), &UDN, &object, &rest)) place = std::string(UDN) + " " + (rest ? rest : "");
  upnp_free_impl(UDN), upnp_free_impl(object), upnp_free_impl(rest);
  return place;
}

void forget_events() {
  std::lock_guard<std::mutex> g(g_events_mutex);
  g_events.clear();
}

// The last event of kind for the context, "" when none came.
std::string last_event(uint32_t id, int32_t kind) {
  std::lock_guard<std::mutex> g(g_events_mutex);
  const std::string prefix = std::to_string(id) + " " + std::to_string(kind) + " ";
  for (auto it = g_events.rbegin(); it != g_events.rend(); ++it)
    if (it->compare(0, prefix.size(), prefix) == 0) return it->substr(prefix.size());
  return "";
}

TEST(DmscpPeers, OurMediaServerListedBrowsedSearchedAndWatched) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!server_commands_built()) GTEST_SKIP() << "the BrowseSimple command is not built yet";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) GTEST_SKIP() << "ip or nsenter is missing";
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  const std::string ms = dir.file("ms");
  mkdir(media.c_str(), 0755);
  mkdir(ms.c_str(), 0755);
  ASSERT_TRUE(make_titled_song("First", media + "/first.mp3") && make_titled_song("Second", media + "/second.mp3"));
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        cp_test::PeerNamespace peers("zmds0", "zmds1");
        if (!peers.ok()) {
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        if (!start_library()) {
          checks.expect(false, __LINE__, "library started");
          return checks.result();
        }
        {
          CdsServer b("uuid:b", "b"), a1("uuid:a1", "a"), c("uuid:c", "c"), a2("uuid:a2", "a");
          CdsServer *stubs[] = {&b, &a1, &c, &a2};
          for (int32_t i = 0; i < 4; ++i) {
            stubs[i]->put(20 + i);
            zr_dmscp_add_server(20 + i, stubs[i]->UDN().c_str(), stubs[i]->name().c_str());
          }
          uint32_t id = 0;
          checks.expect(zr_dmscp_create_context(&id) == 0 && zr_dmscp_register_callback(id, record_event) == 0,
                        __LINE__, "context with a callback");
          checks.expect(level_of(id) == 0 && level_name(id) == ZR_DMSCP_ROOT_TITLE, __LINE__, "at the list");
          const auto serve = [&] {
            return peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                               {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                                "peer-zavrel", "stdout"},
                               ms + "/out.txt");
          };
          pid_t server = serve();
          checks.expect(zm_test::wait_until([&] { return position_of(id, "peer-zavrel") >= 0; }, 90), __LINE__,
                        "our server listed");
          const std::vector<std::string> order = {"a", "a", "b", "c", "peer-zavrel"};
          checks.expect(names_in_order(id) == order, __LINE__, "name order");
          checks.expect(zr_dmscp_add_server(21, "uuid:a1", "a") == UPNP_CLIENT_DUPLICATE &&
                            names_in_order(id) == order,
                        __LINE__, "a duplicate add changes nothing");

          // Into our server; once both songs are catalogued, an item is
          // selected and a search runs on the whole server.
          checks.expect(zr_dmscp_go_index(id, 4) == 0 && zr_dmscp_go_directory(id) == 0 && level_name(id) == "Root",
                        __LINE__, "Root of our server");
          const int32_t server_index = server_index_of(id);
          checks.expect(zm_test::wait_until([&] { return ids_searched(server_index).size() == 2; }, 60), __LINE__,
                        "both songs catalogued");
          checks.expect(select_an_item(id), __LINE__, "an item selected");
          const int32_t depth = level_of(id);
          checks.expect(zr_dmscp_search(id, k_criteria) == 0 && level_of(id) == depth + 1 &&
                            level_name(id) == ZR_DMSCP_SEARCH_TITLE,
                        __LINE__, "search level");
          const std::set<std::string> listed = ids_listed(id);
          checks.expect(listed == ids_searched(server_index) && listed.size() == 2, __LINE__,
                        "the search level lists the server's own Search of 0");
          checks.expect(zr_dmscp_go_parent(id) == 0 && level_of(id) == depth, __LINE__, "back from the search");

          // A content change reaches the callback on the next poll.
          char text[1024] = "";
          checks.expect(zr_dmscp_get_bookmark(id, sizeof text, text) == 0, __LINE__, "bookmark");
          const std::string position = text;
          forget_events();
          checks.expect(make_titled_song("Third", media + "/third.mp3"), __LINE__, "third song made");
          checks.expect(zm_test::wait_until([&] { return !last_event(id, 1).empty(); }, 70), __LINE__,
                        "kind 1: " + events());
          checks.expect(place_of(last_event(id, 1)) == place_of(position) && !place_of(position).empty(), __LINE__,
                        "kind 1 carries the position: " + last_event(id, 1) + " / " + position);

          // The stop: kind 2 with the position, every level group and the
          // level count; the context ends at the list.
          int32_t directory = 0;
          checks.expect(zr_dmscp_is_directory(id, &directory) == 0, __LINE__, "entry fetched again");
          peers.stop(server);
          checks.expect(zm_test::wait_until([&] { return !last_event(id, 2).empty(); }, 90), __LINE__,
                        "kind 2: " + events());
          const std::string removed = last_event(id, 2);
          checks.expect(removed == position && removed.find(",|" + std::to_string(depth + 1)) != std::string::npos,
                        __LINE__, "kind 2 carries the position: " + removed + " / " + position);
          checks.expect(level_of(id) == 0 && position_of(id, "peer-zavrel") < 0, __LINE__, "left at the list");

          // Its return: kind 4 with its server-list bookmark.
          forget_events();
          server = serve();
          checks.expect(zm_test::wait_until([&] { return !last_event(id, 4).empty() && position_of(id, "peer-zavrel") >= 0; }, 90),
                        __LINE__, "kind 4: " + events());
          const std::string UDN = removed.substr(0, removed.find(','));
          checks.expect(has_event(std::to_string(id) + " 4 " + UDN + ",0"), __LINE__, "kind 4 names the server");
          peers.stop(server);
          zr_dmscp_remove_all_servers();
          stop_library();
        }
        return checks.result();
      },
      400);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
