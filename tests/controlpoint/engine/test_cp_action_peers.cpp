// The actions against real devices in a network namespace of the test's
// own: gmediarender (null sinks) for the renderer actions, the project's
// media server (uploads on) and minidlna for the ContentDirectory actions,
// all on one end of a veth pair. This side has a second interface, so a
// URI naming its other address must reach the renderer with the address
// that faces it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_description.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_res.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_transfer.h"
#include "http_client.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::take;

const char k_this_side[] = "192.168.78.10";
const char k_peer_side[] = "192.168.78.20";
const char k_other_side[] = "10.78.0.10";

// Process id of the child that keeps the peer namespace alive. It is -1 before the fork and after
// a failed one, so it must be checked to be above 0 before kill, which takes -1 to mean every
// process it may signal.
pid_t g_holder = -1;
// The nsenter option that names the holder's network namespace through /proc. The path works only
// while the holder runs, so peers have to be started before it is killed.
std::string g_peer_net;

// A second network namespace for the peers, held by a child that waits;
// the veth end zmca1 moves into it. A second veth pair that stays here
// gives this side its second address.
bool make_peer_namespace() {
  // The pipe makes the parent wait until the child has left the shared namespace. Without that
  // wait /proc/<pid>/ns/net could still name this side's own namespace, and zmca1 would not be
  // moved to another one.
  int ready[2];
  if (pipe(ready) != 0) return false;
  g_holder = fork();
  if (g_holder == 0) {
    close(ready[0]);
    // unshare fails without the needed privilege. The child then reports '0' and the caller turns
    // the whole test into a skip, not a failure.
    const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Ended by the test with SIGKILL; gives up by itself after 10 minutes.
    for (int i = 0; i < 600; ++i) sleep(1);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // copied from the test process at the fork.
    _exit(0);
  }
  // The parent's copy of the write end has to be closed before the read. Otherwise a child that
  // died before writing would leave the read blocked, where it now sees end of file and returns 0.
  close(ready[1]);
  char ok = '0';
  // The tests run from left to right: a failed fork skips the read, an early end of the child
  // gives 0 bytes, and a refused unshare gives '0'. All of these leave made false.
  const bool made = g_holder > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
  if (!made) return false;
  g_peer_net = "--net=/proc/" + std::to_string(g_holder) + "/ns/net";
  auto in_peer = [](std::vector<std::string> argv) {
    // Puts nsenter and the namespace option in front, so {"ip", "link", "set", "lo", "up"} runs as
    // nsenter --net=/proc/<pid>/ns/net ip link set lo up.
    argv.insert(argv.begin(), {"nsenter", g_peer_net});
    return zm_test::run_command(argv, 10);
  };
  return zm_test::run_command({"ip", "link", "add", "zmca0", "type", "veth", "peer", "name", "zmca1"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmca1", "netns", std::to_string(g_holder)}, 10) &&
         zm_test::run_command({"ip", "addr", "add", std::string(k_this_side) + "/24", "dev", "zmca0"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmca0", "up"}, 10) &&
         zm_test::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", "zmca0"}, 10) &&
         zm_test::run_command({"ip", "link", "add", "zmca2", "type", "veth", "peer", "name", "zmca3"}, 10) &&
         zm_test::run_command({"ip", "addr", "add", std::string(k_other_side) + "/24", "dev", "zmca2"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmca2", "up"}, 10) &&
         zm_test::run_command({"ip", "link", "set", "zmca3", "up"}, 10) && in_peer({"ip", "link", "set", "lo", "up"}) &&
         in_peer({"ip", "addr", "add", std::string(k_peer_side) + "/24", "dev", "zmca1"}) &&
         in_peer({"ip", "link", "set", "zmca1", "up"}) &&
         in_peer({"ip", "route", "add", "224.0.0.0/4", "dev", "zmca1"});
}

// Starts a program inside the peer namespace. With only a network namespace to enter, nsenter
// executes the program in its own process, so the returned pid is the program's and stop can
// signal it directly.
pid_t start_peer(const std::string &program, std::vector<std::string> args, const std::string &out) {
  args.insert(args.begin(), {g_peer_net, program});
  return zm_test::start_program("/usr/bin/nsenter", args, out);
}

// Asks with SIGTERM first so that a peer can shut down in order, and uses SIGKILL only when
// wait_status reports -1. The guard matters because kill with 0 or a negative pid addresses
// process groups, not one process.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (zm_test::wait_status(pid, 20) == -1) {
    kill(pid, SIGKILL);
    zm_test::wait_status(pid, 20);
  }
}

// Finds a device by its friendly name and returns the first matching index, or -1 when none has
// it. Type 0 is used for the servers and 1 for the renderers. The validity test comes first, and
// text is compared only after the info call has succeeded, since it is not initialised before
// that. A name that doesn't fit in 128 bytes with its terminator cannot match.
int32_t index_named(int32_t type, const std::string &name) {
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
    char text[128];
    if (upnp_cp_isValidIndex(i, type) &&
        upnp_control_get_device_info(i, text, sizeof text, nullptr, 0, type) == 0 && name == text)
      return i;
  }
  return -1;
}

// The DIDL-Lite document of a Browse or Search tree, parsed (release it).
upnp_xml_node *result_of(const upnp_xml_node *tree) {
  // Parsing the SOAP answer has removed one level of escaping, so the value of Result is XML text
  // again and needs a parse of its own. Without a Result the function gives null.
  const char *result = upnp_xml_find_tag_value(tree, "Result");
  return result ? upnp_xml_parse(result) : nullptr;
}

// The id attribute of the first element called name in a DIDL-Lite tree.
std::string first_id(const upnp_xml_node *didl, const char *name) {
  const upnp_xml_node *node = upnp_xml_find_tag(didl, name);
  const char *id = node ? upnp_xml_find_attribute_value(node, "id") : nullptr;
  // A missing element and an element without an id both give "", so callers test the string with
  // empty() and need no second check.
  return id ? id : "";
}

// What Browse with BrowseMetadata says the title of an object is.
std::string title_of(int32_t server, const std::string &id) {
  upnp_xml_node *tree = nullptr;
  // This placeholder stays when the request fails or the object has no title, so a comparison with
  // the expected title fails and the message shows why.
  std::string title = "<none>";
  if (upnp_cp_browse_metadata(server, id.c_str(), "*", &tree) == 0) {
    upnp_xml_node *didl = result_of(tree);
    const char *value = upnp_xml_find_tag_value(didl, "dc:title");
    // The title is copied before the DIDL-Lite tree that holds it is released.
    if (value) title = value;
    upnp_xml_release(didl);
  }
  // Released outside the success branch because a fault can hand back a tree as well.
  upnp_xml_release(tree);
  return title;
}

// Takes the renderer through its life in order: sink list, URI translation, playback, then volume
// and mute. The port is that of the local stub file server, and ogg is the path of a file the
// renderer opens by itself.
void renderer_checks(zm_test::Checks &checks, int32_t r, int port, const std::string &ogg) {
  // GetProtocolInfo, then from the cache.
  char *list = nullptr;
  const int32_t listed = upnp_get_ProtocolInfo(r, 1, &list);
  // The list is cut to 200 characters in the message because a real sink list can be very long.
  checks.expect(listed == 0 && list && strstr(list, "http-get:"), __LINE__,
                "sink list: " + std::to_string(listed) + " " + std::string(list ? list : "<null>").substr(0, 200));
  upnp_mem_deleter{}(list);
  bool cached = false;
  // The renderer table is read under the section lock, and only a bool is carried out of it. If
  // the lock is not obtained, cached stays false and the check below fails.
  if (upnp_cp_lock_section()) {
    cached = g_cp_renderers[r].device.protocol_info != nullptr;
    upnp_cp_unlock_section();
  }
  checks.expect(cached, __LINE__, "the sink list is cached");

  // A URI with "&" and this side's other address; it must arrive with the
  // address facing the renderer, in the URI and in the metadata.
  const std::string path = "/tone.mp3?x=1&y=2";
  const std::string sent = "http://" + std::string(k_other_side) + ":" + std::to_string(port) + path;
  const std::string facing = "http://" + std::string(k_this_side) + ":" + std::to_string(port) + path;
  // The same address as in sent, but written as XML, so its "&" appears as &amp; in the text and
  // as a plain "&" once parsed.
  upnp_xml_node *item = upnp_xml_parse(("<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>Tone</dc:title>"
                                        "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo="
                                        "\"http-get:*:audio/mpeg:*\">" +
                                        std::string("http://") + k_other_side + ":" + std::to_string(port) +
                                        "/tone.mp3?x=1&amp;y=2</res></item>")
                                           .c_str());
  // The metadata string is built from the tree and is a separate object, so the item can be
  // released before the string is sent.
  upnp_string *metadata = upnp_control_create_AVTransportURIMetaData(item);
  upnp_xml_release(item);
  const int32_t set = upnp_set_AVTransportURI(r, sent.c_str(), metadata ? metadata->data : nullptr);
  upnp_string_free(metadata);
  checks.expect(set == 0, __LINE__, "SetAVTransportURI: " + std::to_string(set));
  char *uri = nullptr, *uri_metadata = nullptr;
  // Only the URI and its metadata are asked for; a null pointer leaves an output out.
  const int32_t media = upnp_get_MediaInfo(r, nullptr, nullptr, &uri, &uri_metadata, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
  const std::string got_metadata = take(uri_metadata);
  checks.expect(media == 0 && take(uri) == facing, __LINE__, "GetMediaInfo reads the translated URI back");
  // Both halves are needed: the facing address has to be present and the other one gone, or a res
  // that was only partly translated would pass.
  checks.expect(got_metadata.find(std::string("http://") + k_this_side) != std::string::npos &&
                    got_metadata.find(k_other_side) == std::string::npos,
                __LINE__, "metadata translated: " + got_metadata);

  // The renderer's GStreamer has no HTTP source here: it plays a local file.
  const std::string file = "file://" + ogg;
  checks.expect(upnp_set_AVTransportURI(r, file.c_str(), nullptr) == 0, __LINE__, "SetAVTransportURI of a file");
  checks.expect(upnp_play(r) == 0, __LINE__, "Play");
  // Play is answered before the renderer has necessarily started, so the state is polled. The
  // codes expected in this function are 1 for playing, 3 for paused and 0 for stopped.
  checks.expect(zm_test::wait_until([&] { return upnp_gettransportstate(r) == 1; }, 30), __LINE__, "PLAYING");
  char *track_uri = nullptr;
  checks.expect(upnp_get_PositionInfo(r, nullptr, nullptr, nullptr, &track_uri, nullptr, nullptr, nullptr,
                                      nullptr) == 0,
                __LINE__, "GetPositionInfo");
  // A file URI names no address of this side, so it has to come back exactly as it was sent.
  checks.expect(take(track_uri) == file, __LINE__, "TrackURI");
  checks.expect(upnp_control_seek_time(r, 0, 2000) == 0, __LINE__, "Seek REL_TIME");
  checks.expect(upnp_pause(r) == 0, __LINE__, "Pause");
  checks.expect(zm_test::wait_until([&] { return upnp_gettransportstate(r) == 3; }, 30), __LINE__, "PAUSED_PLAYBACK");
  checks.expect(upnp_stop(r) == 0, __LINE__, "Stop");
  checks.expect(zm_test::wait_until([&] { return upnp_gettransportstate(r) == 0; }, 30), __LINE__, "STOPPED");

  // Volume and mute both differ between the two rounds, so a getter that returned a fixed or stale
  // value would fail in one of them. The last round leaves the renderer unmuted.
  struct Level {
    int32_t volume;
    int32_t mute;
  };
  for (const Level &l : {Level{30, 1}, Level{55, 0}}) {
    checks.expect(upnp_set_Volume(r, l.volume) == 0, __LINE__, "SetVolume");
    checks.expect(upnp_getvolume(r) == l.volume, __LINE__, "GetVolume " + std::to_string(l.volume));
    checks.expect(upnp_set_Mute(r, l.mute) == 0, __LINE__, "SetMute");
    checks.expect(upnp_getmute(r) == l.mute, __LINE__, "GetMute " + std::to_string(l.mute));
  }
}

// Reads the containers, finds the scanned tone, then creates, references, renames and destroys
// objects. It has to run before upload_checks: the first audio item that Search returns is taken
// to be the tone, which holds only while no other audio has been stored.
void server_checks(zm_test::Checks &checks, int32_t s) {
  upnp_xml_node *tree = nullptr;
  checks.expect(upnp_cp_browse_children(s, "0", "*", 0, 50, nullptr, &tree) == 0, __LINE__, "Browse root");
  upnp_xml_node *didl = result_of(tree);
  const std::string child = first_id(didl, "container");
  checks.expect(!child.empty(), __LINE__, "the root has containers");
  upnp_xml_release(didl);
  upnp_xml_release(tree);
  // The root was browsed with null sort criteria and this container with an empty string; both
  // have to be accepted.
  checks.expect(upnp_cp_browse_children(s, child.c_str(), "*", 0, 50, "", &tree) == 0 &&
                    upnp_xml_find_tag(tree, "NumberReturned"),
                __LINE__, "Browse " + child);
  upnp_xml_release(tree);

  // The scanned tone, by Search.
  std::string tone;
  // The server scans its folder while the test is already running, so an early Search may find
  // nothing and is repeated until an item has an id. The answer is released in every round, also
  // after a fault.
  zm_test::wait_until(
      [&] {
        upnp_xml_node *found = nullptr;
        // The caller escapes the criteria. The library puts this text into the envelope as it
        // stands, so the quotes are written as &quot; here.
        if (upnp_control_search(s, "0", "*", 0, 10, "", "upnp:class derivedfrom &quot;object.item.audioItem&quot;",
                                &found) == 0) {
          upnp_xml_node *items = result_of(found);
          tone = first_id(items, "item");
          upnp_xml_release(items);
        }
        upnp_xml_release(found);
        return !tone.empty();
      },
      60);
  checks.expect(!tone.empty(), __LINE__, "Search finds the tone");

  uint32_t update_id = 0;
  checks.expect(upnp_cp_get_SystemUpdateID(s, &update_id) == 0, __LINE__, "GetSystemUpdateID");
  char *caps = nullptr;
  checks.expect(upnp_cp_get_SearchCapabilities(s, &caps) == 0 && take(caps).find("dc:title") != std::string::npos,
                __LINE__, "SearchCaps");
  checks.expect(upnp_cp_get_SortCapabilities(s, &caps) == 0, __LINE__, "SortCaps");
  // take has not been called for the sort capabilities, so the text is freed here; the search
  // capabilities went through take above.
  upnp_mem_deleter{}(caps);

  char *value = nullptr;
  checks.expect(upnp_cp_get_object_property(s, tone.c_str(), "dc:title", 0, &value) == 0 && take(value) == "tone",
                __LINE__, "dc:title without the element");
  checks.expect(upnp_cp_get_object_property(s, tone.c_str(), "dc:title", 1, &value) == 0 &&
                    take(value) == "&lt;dc:title&gt;tone&lt;/dc:title&gt;",
                __LINE__, "dc:title as an element");

  // An upload item whose title needs escaping at every level.
  const std::string title = "R&B <live> \"one\"";
  upnp_xml_node *created = nullptr;
  char *id = nullptr;
  // DLNA.ORG_AnyContainer leaves the choice of the container to the server, so the new object can
  // be addressed only by the id that comes back.
  const int32_t create = upnp_control_create_item(s, "DLNA.ORG_AnyContainer", title.c_str(),
                                                  "object.item.audioItem.musicTrack", "http-get:*:audio/mpeg:*", 0,
                                                  &created, &id);
  // take gives the text "<null>" for a null pointer, which is why a missing id is recognised by
  // that string and not by an empty one.
  const std::string item = take(id);
  checks.expect(create == 0 && item != "<null>", __LINE__, "CreateObject: " + std::to_string(create));
  // Unlike the tree of a Browse, this one is the created object's DIDL-Lite already parsed, so the
  // title is looked up without result_of.
  const char *created_title = upnp_xml_find_tag_value(created, "dc:title");
  checks.expect(created_title && title == created_title, __LINE__, "the created object's title");
  upnp_xml_release(created);
  // The message is built whether or not the check fails, so title_of sends its Browse twice for
  // this one check.
  checks.expect(title_of(s, item) == title, __LINE__, "the stored title: " + title_of(s, item));


  // A user playlist (built here: the library creates items only) holding a
  // reference to the tone.
  const upnp_cp_soap_action create_action = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "CreateObject", 0};
  // The DIDL-Lite text is written plainly and escaped once when the envelope is built. The title
  // is "Mix & more", hence &amp; in this text and &amp;amp; on the wire.
  const upnp_cp_soap_argument arguments[] = {
      {"ContainerID", "music/playlists", UPNP_CP_SOAP_ESCAPE_ONCE},
      {"Elements",
       "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
       "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><container id=\"\" parentID=\"\" restricted=\"0\">"
       "<dc:title>Mix &amp; more</dc:title><upnp:class>object.container.playlistContainer</upnp:class></container>"
       "</DIDL-Lite>",
       UPNP_CP_SOAP_ESCAPE_ONCE}};
  upnp_string *answer = nullptr;
  const int32_t playlist = upnp_cp_soap_invoke(s, 0, &create_action, arguments, 2, &answer);
  const char *const names[] = {"ObjectID"};
  char *mix = nullptr;
  // The names and the output pointers are parallel arrays of one entry. They are read only after
  // success; otherwise mix stays null, take turns it into "<null>", and the check below reports
  // the result code.
  if (playlist == 0) upnp_cp_soap_read_outputs(answer, names, &mix, 1);
  upnp_string_free(answer);
  const std::string mix_id = take(mix);
  checks.expect(playlist == 0 && mix_id != "<null>", __LINE__, "playlist: " + std::to_string(playlist));
  char *reference = nullptr;
  // The server gives the reference an id of its own. Destroying that id further down removes the
  // reference, not the tone it points to.
  const int32_t referenced = upnp_control_create_reference(s, mix_id.c_str(), tone.c_str(), &reference);
  const std::string reference_id = take(reference);
  checks.expect(referenced == 0 && reference_id != "<null>", __LINE__,
                "CreateReference: " + std::to_string(referenced));
  checks.expect(title_of(s, reference_id) == "tone", __LINE__, "the reference's title");
  checks.expect(upnp_control_destroy_object(s, reference_id.c_str()) == 0, __LINE__, "DestroyObject reference");

  // The new title is escaped for both levels it passes through; the current
  // title goes back as the server wrote it.
  char *plain = nullptr;
  // The created tree is not wanted, so null is passed for it while the id is still delivered.
  checks.expect(upnp_control_create_item(s, "DLNA.ORG_AnyContainer", "Plain", "object.item.audioItem.musicTrack",
                                         "http-get:*:audio/mpeg:*", 0, nullptr, &plain) == 0,
                __LINE__, "CreateObject Plain");
  const std::string plain_id = take(plain);
  const std::string renamed = "Renamed & new";
  const int32_t rename = upnp_control_rename_object(s, plain_id.c_str(), renamed.c_str());
  checks.expect(rename == 0, __LINE__, "rename: " + std::to_string(rename));
  checks.expect(title_of(s, plain_id) == renamed, __LINE__, "renamed title: " + title_of(s, plain_id));
  checks.expect(upnp_control_destroy_object(s, plain_id.c_str()) == 0, __LINE__, "DestroyObject Plain");
  // The rounds run on one item, so the title set in one round is the current title that the next
  // rename has to replace. "a &amp; b" is literal text that only looks like an entity and must be
  // stored with its five characters "&amp;" intact. The last round goes back to the first title,
  // quotes included.
  for (const std::string &next : {std::string("New <&> title"), std::string("a &amp; b"), title}) {
    const int32_t renamed_item = upnp_control_rename_object(s, item.c_str(), next.c_str());
    checks.expect(renamed_item == 0, __LINE__, "rename to " + next + ": " + std::to_string(renamed_item));
    checks.expect(title_of(s, item) == next, __LINE__, "renamed title: " + title_of(s, item));
  }

  checks.expect(upnp_control_destroy_object(s, item.c_str()) == 0, __LINE__, "DestroyObject");
  // 701 is the ContentDirectory code for an object that doesn't exist, so this shows that the item
  // is really gone. The tree is released afterwards because a fault can bring one.
  checks.expect(upnp_cp_browse_metadata(s, item.c_str(), "*", &tree) == 701, __LINE__, "gone: 701");
  upnp_xml_release(tree);
}

// The MIME type (third protocolInfo field) of a res, "" without one.
std::string mime_of(const upnp_xml_node *res) {
  const char *info = upnp_xml_find_attribute_value(res, "protocolInfo");
  std::string text = info ? info : "";
  // Each search starts after the colon found before it, and a missing colon is passed on as npos.
  // In http-get:*:audio/mpeg:* the colons are at 8, 10 and 21, so the result is the 10 characters
  // from position 11, audio/mpeg.
  const size_t first = text.find(':'), second = first == std::string::npos ? first : text.find(':', first + 1);
  const size_t third = second == std::string::npos ? second : text.find(':', second + 1);
  return third == std::string::npos ? "" : text.substr(second + 1, third - second - 1);
}

// Whether the renderer's sink list names the MIME type of any res of an item.
bool any_type_listed(const upnp_xml_node *item, const std::string &sinks) {
  // Only the direct children of the item are looked at. The type is searched with a colon on both
  // sides, so audio/mpeg doesn't match a sink entry for audio/mpegurl. A null item gives false.
  for (const upnp_xml_node *n = item ? item->child : nullptr; n; n = n->next)
    if (n->name && strcmp(n->name, "res") == 0 && !mime_of(n).empty() &&
        sinks.find(":" + mime_of(n) + ":") != std::string::npos)
      return true;
  return false;
}

// The resource chosen for the renderer's real sink list, for every item of
// each kind: an item with a res of a type the renderer lists gets one of
// those types; "nothing playable" (9) only for an item with none.
void choice_checks(zm_test::Checks &checks, int32_t r, int32_t s) {
  char *list = nullptr;
  checks.expect(upnp_get_ProtocolInfo(r, 1, &list) == 0, __LINE__, "sink list");
  const std::string sinks = take(list);
  // Each row keeps its own line number, so a failed check inside the loop points to the kind of
  // item concerned.
  const struct {
    int line;
    const char *kind;
  } kinds[] = {{__LINE__, "object.item.audioItem"}, {__LINE__, "object.item.imageItem"},
               {__LINE__, "object.item.videoItem"}};
  for (const auto &k : kinds) {
    upnp_xml_node *items = nullptr;
    // The tree is kept outside the lambda because the items are needed after the wait. Each round
    // releases the previous answer first, so only the last one remains to be freed.
    zm_test::wait_until(
        [&] {
          upnp_xml_release(items);
          items = nullptr;
          upnp_xml_node *found = nullptr;
          const std::string criteria = std::string("upnp:class derivedfrom &quot;") + k.kind + "&quot;";
          if (upnp_control_search(s, "0", "*", 0, 20, "", criteria.c_str(), &found) == 0) items = result_of(found);
          upnp_xml_release(found);
          return !first_id(items, "item").empty();
        },
        60);
    const upnp_xml_node *first = upnp_xml_find_tag(items, "item");
    checks.expect(first != nullptr, k.line, std::string("an item of ") + k.kind);
    for (const upnp_xml_node *it = first; it; it = it->next) {
      // Siblings that are not items, and items without an id, are passed over.
      const char *id = it->name && strcmp(it->name, "item") == 0 ? upnp_xml_find_attribute_value(it, "id") : nullptr;
      if (!id) continue;
      upnp_xml_node *item = nullptr, *res = nullptr;
      // Only item is released later; res is part of what it holds and may be read only until then.
      const int32_t rc = upnp_cp_get_supported_res(r, s, id, nullptr, &item, &res);
      // The expectation is worked out from the item as Search listed it, not from the item the
      // call returns, so the two can disagree and show a wrong choice.
      const bool listed = any_type_listed(it, sinks);
      const std::string what = std::string(k.kind) + " " + id + ": ";
      if (listed) {
        checks.expect(rc == 0 && res && sinks.find(":" + mime_of(res) + ":") != std::string::npos, k.line,
                      what + "result " + std::to_string(rc) + ", chosen '" + mime_of(res) + "'");
      } else {
        checks.expect(rc == 9, k.line, what + "no res type listed, yet result " + std::to_string(rc));
      }
      upnp_xml_release(item);
    }
    upnp_xml_release(items);
  }
}

// An MP3 uploaded (CreateObject, then the POST to the importUri) becomes an
// item whose res serves exactly the file's bytes.
void upload_checks(zm_test::Checks &checks, int32_t s, const std::string &song) {
  // (The server names the stored file after the title and reads the title
  // back from a file without tags, so the title avoids what a file name
  // cannot hold.)
  const int32_t uploaded = upnp_upload(s, "DLNA.ORG_AnyContainer", "Sent & stored",
                                       "object.item.audioItem.musicTrack", "http-get:*:audio/mpeg:*", song.c_str());
  checks.expect(uploaded == 0, __LINE__, "upnp_upload: " + std::to_string(uploaded));
  // The bytes are read from the local file, so the comparison covers the whole way through the
  // upload, the server's storage and the download.
  const std::string bytes = zm_test::read_file(song);
  std::string url, served;
  zm_test::wait_until(
      [&] {
        upnp_xml_node *found = nullptr;
        // Once the URL is known, later rounds skip the Search and only fetch it again. The item
        // can be listed before its content can be read in full, so the wait ends on equal bytes
        // and not on the first answer.
        if (url.empty() &&
            upnp_control_search(s, "0", "*", 0, 10, "", "dc:title = &quot;Sent &amp; stored&quot;",
                                &found) == 0) {
          upnp_xml_node *items = result_of(found);
          const char *res = upnp_xml_find_tag_value(items, "res");
          if (res) url = res;
          upnp_xml_release(items);
        }
        upnp_xml_release(found);
        if (url.empty()) return false;
        upnp_string *body = HTTP_get(url.c_str());
        // The length is passed explicitly because MP3 data contains zero bytes, at which a plain C
        // string would end.
        served = body ? std::string(body->data, body->length) : "";
        upnp_string_free(body);
        return served == bytes;
      },
      60);
  std::string listing;
  // Runs only when no URL was found: the audio items the server does list go into the failure
  // message.
  if (url.empty()) {
    upnp_xml_node *all = nullptr;
    upnp_control_search(s, "0", "*", 0, 20, "", "upnp:class derivedfrom &quot;object.item.audioItem&quot;", &all);
    const char *result = upnp_xml_find_tag_value(all, "Result");
    listing = result ? result : "<no answer>";
    upnp_xml_release(all);
  }
  checks.expect(!url.empty(), __LINE__, "the uploaded item is found with a res; the audio items:\n" + listing);
  // The test for empty bytes keeps an unreadable local file from passing as equal to an empty
  // download.
  checks.expect(!bytes.empty() && served == bytes, __LINE__,
                "the res serves the file's bytes: " + std::to_string(served.size()) + " of " +
                    std::to_string(bytes.size()) + " from " + url);
}

// The media files are made first, and a missing tool skips the test. The body then runs in a
// network namespace of its own and returns its failed checks as text, which is judged at the end.
TEST(CpActionPeers, RendererAndServersAnswerTheActions) {
  // The peers are found over the SSDP group; the emulator passes the
  // multicast socket options through untranslated.
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip") || !zm_test::have_program("nsenter")) GTEST_SKIP() << "ip or nsenter is missing";
  if (!zm_test::executable("/usr/sbin/minidlnad")) GTEST_SKIP() << "minidlna is missing (scripts/deps.sh)";
  if (!zm_test::executable("/usr/bin/gmediarender")) GTEST_SKIP() << "gmediarender is missing (scripts/deps.sh)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms"), upload = dir.file("upload");
  const std::string minidlna = dir.file("minidlna");
  // The folders have to exist before ffmpeg writes into media and the minidlna settings are
  // stored.
  for (const std::string &d : {media, ms, upload, minidlna}) mkdir(d.c_str(), 0755);
  const std::string mp3 = media + "/tone.mp3";
  // The title tag is what the servers report as dc:title, and server_checks compares it with
  // "tone".
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                             "-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=tone", mp3},
                            60))
    GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh installs it)";
  // Kept outside the media folder, so the server doesn't list it and the MP3 remains the only
  // audio item at the start.
  const std::string ogg = dir.file("tone.ogg");
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                             "-c:a", "libvorbis", ogg},
                            60))
    GTEST_SKIP() << "ffmpeg with a Vorbis encoder is missing (scripts/deps.sh installs it)";
  // A picture and a video for the choice of resources.
  if (!zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "color=c=red:s=640x480",
                             "-frames:v", "1", media + "/photo.jpg"},
                            60) ||
      !zm_test::run_command({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i", "testsrc=d=1:s=320x240", "-c:v",
                             "mpeg4", media + "/clip.mp4"},
                            60))
    GTEST_SKIP() << "ffmpeg with JPEG and MPEG-4 encoders is missing (scripts/deps.sh installs it)";
  // The file to upload lives outside the served folders.
  const std::string song = dir.file("song.mp3");
  // A tone of 660 Hz, where the served one has 440 Hz: the two files differ, so fetching the wrong
  // item cannot pass the byte comparison in upload_checks.
  if (!zm_test::run_command({"sox", "-n", "-r", "44100", "-c", "2", "-C", "96", song, "synth", "3", "sine", "660"},
                            60))
    GTEST_SKIP() << "sox with an MP3 encoder is missing (scripts/deps.sh installs it)";
  // zmca1 exists only in the peer namespace, where minidlna is started. The three peers share one
  // address, so each has a port of its own: 8200 here, 9300 and 49495 below.
  zm_test::write_file(minidlna + "/minidlna.conf", "port=8200\nnetwork_interface=zmca1\nmedia_dir=" + media +
                                                       "\ndb_dir=" + minidlna + "/db\nlog_dir=" + minidlna +
                                                       "\nfriendly_name=peer-minidlna\ninotify=no\n");
  const std::string tone = zm_test::read_file(mp3);
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        // On failure the holder may still be running, or may not exist at all, so it is killed
        // only if its pid is above 0.
        if (!make_peer_namespace()) {
          if (g_holder > 0) kill(g_holder, SIGKILL);
          checks.skip("no second network namespace with a veth pair can be made here");
          return checks.result();
        }
        // The memory and settings modules are set up and the controller's settings written before
        // the control point starts. The end of the body takes them down the other way round, the
        // control point before the settings.
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        checks.expect(upnp_control_init() == 0, __LINE__, "control point started");
        // The tone as a renderer fetches it, on every address of this side.
        cp_test::StubHttp files("0.0.0.0");
        files.serve("/tone.mp3?x=1&y=2", tone);

        // Uploads are switched on because the checks create objects and send a file. The friendly
        // name is what index_named looks for later.
        pid_t server = start_peer(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                  {"-appdata", ms, "-contentdir", "+A|" + media, "-uploadmusicdir", upload,
                                   "-uploadenabled", "1", "-httpport", "9300", "-friendlyname", "peer-zavrel",
                                   "stdout"},
                                  ms + "/out.txt");
        pid_t peer = start_peer("/usr/sbin/minidlnad",
                                {"-S", "-d", "-f", minidlna + "/minidlna.conf", "-P", minidlna + "/pid"},
                                minidlna + "/out.txt");
        // The fake sinks discard sound and picture, so the renderer plays on a machine without
        // audio or display devices.
        pid_t renderer = start_peer("/usr/bin/gmediarender",
                                    {"-I", "zmca1", "-p", "49495", "-f", "peer-renderer", "-u",
                                     "4d696e69-7265-6e64-6572-000000000002", "--gstout-audiosink=fakesink",
                                     "--gstout-videosink=fakesink"},
                                    dir.path() + "/gmediarender.out");
        // Discovery and the reading of the descriptions run in the background. The indexes exist
        // only once a device has been described, so the checks wait for all three names.
        const bool found = zm_test::wait_until(
            [] {
              return index_named(0, "peer-zavrel") >= 0 && index_named(0, "peer-minidlna") >= 0 &&
                     index_named(1, "peer-renderer") >= 0;
            },
            90);
        checks.expect(found, __LINE__, "all three described");
        // Without this test the checks would run with an index of -1. The shutdown below is
        // reached either way.
        if (found) {
          renderer_checks(checks, index_named(1, "peer-renderer"), files.port(), ogg);
          server_checks(checks, index_named(0, "peer-zavrel"));
          upload_checks(checks, index_named(0, "peer-zavrel"), song);
          choice_checks(checks, index_named(1, "peer-renderer"), index_named(0, "peer-zavrel"));
          // minidlna's root and its tone.
          upnp_xml_node *tree = nullptr;
          const int32_t s2 = index_named(0, "peer-minidlna");
          checks.expect(upnp_cp_browse_children(s2, "0", "*", 0, 10, nullptr, &tree) == 0 &&
                            upnp_xml_find_tag_value(tree, "Result"),
                        __LINE__, "minidlna Browse");
          upnp_xml_release(tree);
          char *value = nullptr;
          checks.expect(upnp_cp_get_object_property(s2, "0", "dc:title", 0, &value) == 0 && value, __LINE__,
                        "minidlna root title");
          upnp_mem_deleter{}(value);
        }
        // The peers are stopped before the holder is killed. The wait after SIGKILL collects the
        // child so that it doesn't remain as a zombie.
        stop(renderer);
        stop(peer);
        stop(server);
        upnp_control_exit();
        kill(g_holder, SIGKILL);
        zm_test::wait_status(g_holder, 20);
        upnp_ini_file_release();
        return checks.result();
      },
      300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  // An empty message means that no check failed. The start of the renderer's log is added to a
  // failure, and it has to be read here, while the scratch folder still exists.
  EXPECT_EQ(outcome.message, "") << zm_test::read_file(dir.path() + "/gmediarender.out").substr(0, 3000);
}

}  // namespace
