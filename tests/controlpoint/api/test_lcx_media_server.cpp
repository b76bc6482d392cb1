// The server, device and session XML commands of a started control-point
// library against the project's own media server, which runs in a second
// network namespace and is found over SSDP: MP3s with ID3 titles (one
// holding "&"), a JPEG and an MP4 are made by ffmpeg, browsed and searched
// in the simplified form, renamed, put into a playlist and taken out again,
// and the metadata keys are read from what the server describes.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cp_peer_netns.h"
#include "cp_test_support.h"
#include "lcx_test_support.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_playlist.h"
#include "upnp_cp_simple.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

using cp_test::app_query;
using cp_test::xml_escape;
using zm_test::k_ffmpeg;

// Runs ffmpeg through the shell and is true only when it exits with 0. The arguments go in as
// written, so a caller must quote any value holding spaces or shell characters itself; just the
// path is quoted here.
bool make(const std::string &arguments, const std::string &path) {
  return std::system((std::string(k_ffmpeg) + " -v error -y " + arguments + " " + zm_test::shell_quote(path) +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// The value of the first element called name in an answer, as parsed.
std::string value_of(const std::string &answer, const char *name) {
  // The text is copied into a string before the tree is released, so the answer does not depend on
  // the tree. An absent element gives "<missing>", which shows up in a failed check's message
  // instead of looking like an empty value.
  upnp_xml_node *tree = upnp_xml_parse(answer.c_str());
  const char *value = upnp_xml_find_tag_value(tree, name);
  std::string text = value ? value : "<missing>";
  upnp_xml_release(tree);
  return text;
}

int32_t code_of(const std::string &answer) { return zr_lcx_getXmlResultCode(answer.c_str()); }

// The objects of a simplified listing: (id, title, class) of each item
// and container in the BrowseResponse's or SearchResponse's Result.
struct Listed {
  // An attribute or element the object lacks is kept as an empty string; parent holds the parentID
  // attribute, which later leads to the songs' container.
  std::string id, title, cls, parent;
};

// In these answers the objects are child elements of Result, so one parse is enough, whereas
// didl_of has to parse Result's text a second time. An answer without a response or a Result gives
// an empty list, so callers that expect emptiness must check the result code as well.
std::vector<Listed> listed(const std::string &answer) {
  std::vector<Listed> objects;
  upnp_xml_node *tree = upnp_xml_parse(answer.c_str());
  const upnp_xml_node *response = upnp_xml_find_tag(tree, "BrowseResponse");
  if (!response) response = upnp_xml_find_tag(tree, "SearchResponse");
  const upnp_xml_node *result = response ? upnp_xml_find_tag(response->child, "Result") : nullptr;
  for (const upnp_xml_node *o = result ? result->child : nullptr; o; o = o->next) {
    const char *id = upnp_xml_find_attribute_value(o, "id");
    const char *parent = upnp_xml_find_attribute_value(o, "parentID");
    const char *title = upnp_xml_find_tag_value(o->child, "dc:title");
    const char *cls = upnp_xml_find_tag_value(o->child, "upnp:class");
    objects.push_back({id ? id : "", title ? title : "", cls ? cls : "", parent ? parent : ""});
  }
  upnp_xml_release(tree);
  return objects;
}

// The DIDL-Lite objects of an engine Browse or Search answer tree.
upnp_xml_node *didl_of(const upnp_xml_node *answer) {
  // The returned tree comes from a parse of its own: the caller releases it in addition to the
  // answer's tree. Without a Result it is null, which the loops below test for before taking the
  // child.
  const char *result = upnp_xml_find_tag_value(answer, "Result");
  return result ? upnp_xml_parse(result) : nullptr;
}

// The buffer starts out empty, so a call that fails without writing gives "" as the type; rc
// carries the code for callers that want to know why.
std::string media_type(const upnp_xml_node *object, int32_t *rc) {
  char buffer[32] = "";
  *rc = zr_lcx_get_property(object, "MediaType", nullptr, 1, 0, -1, 0, sizeof buffer, buffer, nullptr, nullptr,
                            nullptr, nullptr);
  return buffer;
}

// Callback for zr_lcx_load_metadata: user is the std::set to fill. The first Title is stored as
// "Title/0", a second one would be "Title/1", so a check can ask for one particular occurrence.
int32_t collect_keys(zr_context, const char *key, const char *, uint32_t occurrence, void *user) {
  if (key) static_cast<std::set<std::string> *>(user)->insert(std::string(key) + "/" + std::to_string(occurrence));
  return 1;
}

// Runs inside the namespace made by run_in_netns and gathers failures in checks instead of using
// gtest's assertions; the text returned is what the test compares with "". The stages build on
// each other: the index, the song ids and the photo id found early are used by the commands after
// them, and titles are matched before the rename changes them.
std::string run_lcx_media_server(const std::string &media, const std::string &ms, const std::string &cp) {
  zm_test::Checks checks;
  cp_test::PeerNamespace peers("zmlx0", "zmlx1");
  // Checked before the library or the server is started, so a skip leaves nothing to stop.
  if (!zm_test::have_program("nsenter") || !peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  upnp_mem_init();
  char out[256] = "";
  const std::string start = "StartLCX lcxserver -appdata " + cp + " -inipath " + cp + " -logfile " + cp + "/log.txt";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), sizeof out, out) == 0, __LINE__, "library started");
  // The friendly name and the port given here are expected again further down, in the server list,
  // the description fields and the device information. The "&" in the name is there to test each
  // level of escaping.
  const pid_t server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                   {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300",
                                    "-friendlyname", "Media & Co", "-uploadenabled", "1", "stdout"},
                                   ms + "/out.txt");

  // The server as GetServerList shows it: its UDN, its name escaped twice
  // and the address of its URL base.
  std::string list;
  // The lambda stores each answer in list, so after the wait the last one is at hand both for the
  // message and for reading the index.
  const bool listed_server = zm_test::wait_until(
      [&] {
        list = app_query("<GetServerList/>");
        // Compared as raw text, not parsed: "Media & Co" escaped once is "Media &amp; Co", and
        // escaped again "Media &amp;amp; Co".
        return list.find("<Name>Media &amp;amp; Co</Name>") != std::string::npos;
      },
      90);
  checks.expect(listed_server, __LINE__, "server listed: " + list);
  // Everything below addresses the server by its index, so there is nothing to go on with.
  if (!listed_server) return checks.result();
  const size_t entry = list.find("<Server index=\"");
  // The text searched for, from "<Server" to the opening quote, is 15 characters long, so atoi
  // starts at the first digit and stops at the closing quote. It is the first server listed that
  // counts.
  const int32_t index = entry == std::string::npos ? -1 : std::atoi(list.c_str() + entry + 15);
  const std::string ix = std::to_string(index);
  checks.expect(value_of(list, "IP") == cp_test::k_peer_side, __LINE__, "IP: " + list);
  checks.expect(value_of(list, "UDN").rfind("uuid:", 0) == 0, __LINE__, "UDN: " + list);

  // The library: two songs, one titled with "&", a picture and a clip.
  const std::string audio_criteria = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";
  std::vector<Listed> songs;
  std::string last;
  // Searching is repeated because the server needs time to catalogue the files. The message is a
  // lambda since the order in which arguments are evaluated is unspecified: a string built in
  // place could be put together before the wait has filled last.
  checks.expect(zm_test::wait_until(
                    [&] {
                      // The criteria already carry &quot; for their quotes, so they can be pasted
                      // into the command without xml_escape.
                      last = app_query("<SearchSimple><ServerIndex>" + ix + "</ServerIndex><ObjectID>0</ObjectID>"
                                       "<RequestCount>50</RequestCount><SearchCriteria>" + audio_criteria +
                                       "</SearchCriteria></SearchSimple>");
                      songs = listed(last);
                      return songs.size() == 2;
                    },
                    60),
                __LINE__, [&] { return "songs catalogued: " + last.substr(0, 1500); });
  // The server's own Search answers the same objects.
  upnp_xml_node *own = nullptr;
  // The engine call gets the same criteria text, start 0 and count 50 as the command, so both
  // answers should cover the same objects. Both own and the tree parsed from it are released at
  // the end of the function.
  checks.expect(upnp_control_search(index, "0", "*", 0, 50, nullptr, audio_criteria.c_str(), &own) == 0, __LINE__,
                "own search");
  upnp_xml_node *own_didl = didl_of(own);
  std::set<std::string> own_ids, simple_ids;
  for (const upnp_xml_node *o = own_didl ? own_didl->child : nullptr; o; o = o->next)
    own_ids.insert(upnp_xml_find_attribute_value(o, "id") ? upnp_xml_find_attribute_value(o, "id") : "");
  for (const Listed &song : songs) simple_ids.insert(song.id);
  // Sets leave the order of the answers out of the comparison. The test for emptiness matters: two
  // searches that both found nothing would otherwise count as equal.
  checks.expect(!own_ids.empty() && own_ids == simple_ids, __LINE__, "SearchSimple lists what Search answers");
  std::string rock_id, song_id;
  // Any title other than "Rock & Roll" lands in song_id. If the "&" were read back wrongly, both
  // songs would go there and rock_id would stay empty, which the next check reports.
  for (const Listed &song : songs) (song.title == "Rock & Roll" ? rock_id : song_id) = song.id;
  checks.expect(!rock_id.empty() && !song_id.empty(), __LINE__, "titles read back: " + last.substr(0, 1500));

  // MediaType and the resource keys of the server's own items.
  upnp_xml_node *all = nullptr;
  // The wider class object.item takes in the picture and the clip besides the songs, so one
  // listing serves the media types, the photo's id and the keys of the titled song.
  upnp_control_search(index, "0", "*", 0, 50, nullptr, "upnp:class derivedfrom &quot;object.item&quot;", &all);
  upnp_xml_node *items = didl_of(all);
  std::string photo_id;
  std::set<std::string> types;
  for (const upnp_xml_node *o = items ? items->child : nullptr; o; o = o->next) {
    int32_t rc = -1;
    const std::string type = media_type(o, &rc);
    // A set, so the two songs count once: four files should give exactly three types. A failed
    // lookup would add "" and break the equality checked after the loop.
    types.insert(type);
    const char *cls = upnp_xml_find_tag_value(o->child, "upnp:class");
    if (cls && std::string(cls).find("imageItem") != std::string::npos)
      photo_id = upnp_xml_find_attribute_value(o, "id") ? upnp_xml_find_attribute_value(o, "id") : "";
    // The id is tested for null first, as comparing a std::string with a null pointer is
    // undefined.
    if (upnp_xml_find_attribute_value(o, "id") && rock_id == upnp_xml_find_attribute_value(o, "id")) {
      std::set<std::string> keys;
      checks.expect(zr_lcx_load_metadata(1, o, collect_keys, &keys) == 0, __LINE__, "enumerated");
      for (const char *key : {"Resource@URI/0", "Resource@ProtocolInfo/0", "Resource@CanTimeSeek/0",
                              "Resource@CanByteSeek/0", "Resource@IsTranscoded/0", "Resource@MediaType/0",
                              "item@id/0", "Title/0", "ObjectType/0"})
        checks.expect(keys.count(key) == 1, __LINE__, std::string("key ") + key);
      char title[32] = "";
      // The title is filled by the call inside the condition, so the message is again a lambda
      // that reads it afterwards. "Rock & Roll" needs 12 bytes with its terminator and fits the
      // 32.
      checks.expect(zr_lcx_get_property(o, "Title", nullptr, 1, 0, -1, 0, sizeof title, title, nullptr, nullptr,
                                        nullptr, nullptr) == 0 &&
                        std::string(title) == "Rock & Roll",
                    __LINE__, [&] { return std::string("Title ") + title; });
    }
  }
  checks.expect(types == std::set<std::string>{"Audio", "Image", "Video"}, __LINE__, "media types of the items");
  upnp_xml_release(items);
  upnp_xml_release(all);
  // An album container has no media type.
  std::string album_rc;
  bool album_seen = false;
  std::vector<std::string> containers{"0"};
  // A breadth-first walk from the root: containers found are appended while the loop runs, so it
  // goes by index, since push_back may move the elements and would invalidate iterators. It ends
  // at the first album or after 40 containers, which bounds the walk.
  for (size_t i = 0; i < containers.size() && i < 40 && !album_seen; ++i) {
    upnp_xml_node *children = nullptr;
    upnp_cp_browse_children(index, containers[i].c_str(), "*", 0, 50, nullptr, &children);
    upnp_xml_node *didl = didl_of(children);
    for (const upnp_xml_node *o = didl ? didl->child : nullptr; o && !album_seen; o = o->next) {
      const char *cls = upnp_xml_find_tag_value(o->child, "upnp:class");
      const char *id = upnp_xml_find_attribute_value(o, "id");
      if (!cls || !id || std::string(o->name) != "container") continue;
      // Matching at position 0 takes the album class itself and classes derived from it, such as
      // object.container.album.musicAlbum.
      if (std::string(cls).find("object.container.album") == 0) {
        int32_t rc = -1;
        // Just the code is of interest here; 9 is also what is expected below for a device element
        // that does not exist.
        media_type(o, &rc);
        album_rc = std::to_string(rc);
        album_seen = true;
      } else {
        // The id is copied into the vector, so it stays valid when the tree it came from is
        // released below.
        containers.push_back(id);
      }
    }
    upnp_xml_release(didl);
    upnp_xml_release(children);
  }
  // The code is kept as text so that a walk without an album shows an empty value in the message
  // rather than a made-up number.
  checks.expect(album_seen && album_rc == "9", __LINE__, "album media type: " + album_rc);

  // BrowseSimple of the root and of the songs' container, a page at a time.
  for (const std::string &container : {std::string("0"), songs.empty() ? std::string("0") : songs[0].parent}) {
    std::vector<std::string> ids;
    std::string total;
    // Pages start at 0 and 1 and hold one object each. Two different ids show that StartIndex is
    // followed, and a total of at least 2 shows that TotalMatches is not cut down to the page.
    for (int page = 0; page < 2; ++page) {
      const std::string answer =
          app_query("<BrowseSimple><ServerIndex>" + ix + "</ServerIndex><ObjectID>" + xml_escape(container) +
                    "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><StartIndex>" + std::to_string(page) +
                    "</StartIndex><RequestCount>1</RequestCount></BrowseSimple>");
      const std::vector<Listed> objects = listed(answer);
      checks.expect(code_of(answer) == 0 && objects.size() == 1 && value_of(answer, "NumberReturned") == "1", __LINE__,
                    "page " + std::to_string(page) + " of " + container + ": " + answer.substr(0, 800));
      if (!objects.empty()) ids.push_back(objects[0].id);
      total = value_of(answer, "TotalMatches");
    }
    checks.expect(ids.size() == 2 && ids[0] != ids[1] && std::atoi(total.c_str()) >= 2, __LINE__,
                  "two pages of " + container + ", total " + total);
  }
  // Has to come before the SetCurrentServer below: the expected text depends on the session having
  // no default server yet.
  checks.expect(app_query("<BrowseSimple><ServerIndex>none</ServerIndex><ObjectID>0</ObjectID></BrowseSimple>") ==
                    "<BrowseSimple><Result code=\"1\">ServerIndex missing and no default set</Result></BrowseSimple>",
                __LINE__, "ServerIndex none");

  // The thumbnail box reaches the engine as given: the listing equals the
  // engine's own for 160x120 without fallback, and for a text that does
  // not scan, for no box at all.
  const struct {
    // Each row keeps its own source line, so a failure in the shared loop names the box that
    // caused it.
    int line;
    const char *resolution;
    int32_t width, height, no_fallback;
  } boxes[] = {
      {__LINE__, "<MaxTNResolution fallback=\"none\">160x120</MaxTNResolution>", 160, 120, 1},
      {__LINE__, "<MaxTNResolution>big</MaxTNResolution>", -1, -1, 0},
  };
  for (const auto &box : boxes) {
    const std::string answer = app_query("<BrowseSimple><ServerIndex>" + ix + "</ServerIndex><ObjectID>" +
                                         xml_escape(photo_id) + "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>" +
                                         box.resolution + "</BrowseSimple>");
    upnp_string *engine = nullptr;
    // The same request made directly to the engine, with the box as numbers: "160x120" without
    // fallback becomes 160, 120, 1, and "big" becomes -1, -1, 0.
    upnp_control_browse_simple_xml(index, -1, photo_id.c_str(), nullptr, 0, 0, box.width, box.height,
                                   box.no_fallback, nullptr, "", "BrowseMetadata", 1, &engine);
    const std::string expected = engine && engine->data ? engine->data : "<none>";
    upnp_string_free(engine);
    // The engine's text must follow the Result element directly and run up to the closing tag, so
    // anything added or altered in between fails.
    checks.expect(answer.find("<Result code=\"0\">OK</Result>" + expected + "</BrowseSimple>") != std::string::npos,
                  box.line, "box " + std::string(box.resolution) + ": " + answer.substr(0, 1500));
    // Equality alone would also hold if both sides carried a thumbnail, so its absence is checked
    // separately.
    if (box.width < 0)
      checks.expect(answer.find("qh:thumbnailURI") == std::string::npos, box.line, "no thumbnail asked");
  }

  // RenameObject answers the title the server holds afterwards.
  std::string answer = app_query("<RenameObject><Index>" + ix + "</Index><ObjectID>" + xml_escape(rock_id) +
                                 "</ObjectID><Title>Rock &amp; Roll &lt;live&gt;</Title></RenameObject>");
  // The title went out escaped once and value_of reads it decoded, hence the plain "&" and
  // "<live>". From here on the song is addressed by rock_id, as its old title is gone.
  checks.expect(code_of(answer) == 0 && value_of(answer, "Title") == "Rock & Roll <live>", __LINE__,
                "renamed: " + answer);

  // A playlist made, filled, emptied and deleted.
  answer = app_query("<CreatePlaylist><Index>" + ix + "</Index><Title>Mix &amp; Match</Title>"
                     "<ParentID>music/playlists</ParentID></CreatePlaylist>");
  const std::string playlist = value_of(answer, "PlaylistID");
  checks.expect(code_of(answer) == 0 && playlist != "<missing>", __LINE__, "playlist: " + answer);
  std::vector<std::string> entries;
  for (const std::string &item : {rock_id, song_id}) {
    answer = app_query("<AddToPlaylist><Index>" + ix + "</Index><PlaylistID>" + xml_escape(playlist) +
                       "</PlaylistID><ItemID>" + xml_escape(item) + "</ItemID></AddToPlaylist>");
    checks.expect(code_of(answer) == 0, __LINE__, "added: " + answer);
    entries.push_back(value_of(answer, "NewID"));
  }
  // Asks the engine rather than the command layer, so the additions are confirmed by a second
  // route. The count is set within the check, hence the lambda for the message.
  uint32_t count = 0;
  checks.expect(upnp_cp_get_num_playlist_items(index, playlist.c_str(), &count) == 0 && count == 2, __LINE__,
                [&] { return "two entries: " + std::to_string(count); });
  // Entry ids name positions, and the track numbers just set may have
  // moved the entries: the ids come from one listing of the playlist, and
  // the last one goes first, so the others stay what they were.
  answer = app_query("<BrowseSimple><ServerIndex>" + ix + "</ServerIndex><ObjectID>" + xml_escape(playlist) +
                     "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><RequestCount>10</RequestCount>"
                     "</BrowseSimple>");
  entries.clear();
  for (const Listed &entry : listed(answer)) entries.push_back(entry.id);
  checks.expect(entries.size() == 2, __LINE__, "listed entries: " + answer.substr(0, 1500));
  std::reverse(entries.begin(), entries.end());
  for (const std::string &e : entries) {
    answer = app_query("<RemoveFromPlaylist><Index>" + ix + "</Index><ItemID>" + xml_escape(e) +
                       "</ItemID></RemoveFromPlaylist>");
    checks.expect(code_of(answer) == 0, __LINE__, "removed: " + answer);
  }
  // The entries are gone from the playlist's children.
  answer = app_query("<BrowseSimple><ServerIndex>" + ix + "</ServerIndex><ObjectID>" + xml_escape(playlist) +
                     "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><RequestCount>10</RequestCount>"
                     "</BrowseSimple>");
  // An error answer would list nothing either, so the code and a TotalMatches of 0 are required
  // along with the empty list.
  checks.expect(code_of(answer) == 0 && listed(answer).empty() && value_of(answer, "TotalMatches") == "0", __LINE__,
                "emptied: " + answer);
  answer = app_query("<DeleteObject><Index>" + ix + "</Index><ObjectID>" + xml_escape(playlist) +
                     "</ObjectID></DeleteObject>");
  // The whole answer is compared, which fixes the order of its elements too: Result before Index
  // here, but Index before Result for UpdateObject below.
  checks.expect(answer == "<DeleteObject><Result code=\"0\">OK</Result><Index>" + ix + "</Index></DeleteObject>",
                __LINE__, "deleted: " + answer);

  // UpdateObject with the tag values as the caller wrote them.
  answer = app_query("<UpdateObject><Index>" + ix + "</Index><ObjectID>" + xml_escape(song_id) +
                     "</ObjectID><OldValue>&lt;dc:title&gt;Quiet&lt;/dc:title&gt;</OldValue>"
                     "<NewValue>&lt;dc:title&gt;Loud &amp;amp; clear&lt;/dc:title&gt;</NewValue></UpdateObject>");
  // OldValue names the title the song was made with, so this uses song_id, whose title the rename
  // did not touch.
  checks.expect(answer == "<UpdateObject><Index>" + ix + "</Index><Result code=\"0\">OK</Result></UpdateObject>",
                __LINE__, "updated: " + answer);
  char *title = nullptr;
  upnp_cp_get_object_property(index, song_id.c_str(), "dc:title", 0, &title);
  // The value was written as "Loud &amp;amp; clear" inside NewValue and is expected back with both
  // levels of escaping, not decoded by one.
  checks.expect(title && std::string(title) == "Loud &amp;amp; clear", __LINE__,
                std::string("title after the update: ") + (title ? title : "<none>"));
  // The property text belongs to the caller and is given back through the library's own free
  // function.
  zr_lcx__free(title);

  // The session's current server: an unknown index changes nothing.
  answer = app_query("<SetCurrentServer><Index>" + ix + "</Index></SetCurrentServer>");
  // This choice is what the next answers build on: the OldIndex, the GetServerInfo commands
  // without an Index and the selected mark in the server list.
  checks.expect(code_of(answer) == 0, __LINE__, "current server: " + answer);
  zr_lcx_session *api = zr_lcx_get_api_session();
  // Five commands in one document, handed over as the chain of siblings below doc. Index 7 stands
  // for a server that is not there, so the first command must fail while the ones after it still
  // run against the earlier choice.
  upnp_xml_node *chain = upnp_xml_parse(
      "<doc><SetCurrentServer><Index>7</Index></SetCurrentServer><GetServerInfo><Element>friendlyName</Element>"
      "<Element>X_NoSuchElement</Element></GetServerInfo><GetServerInfo><Element>X_NoSuchElement</Element>"
      "</GetServerInfo><NetworkScan/><GetServerList/></doc>");
  upnp_string *joined = zr_lcx_process_cmds_simple(chain ? chain->child : nullptr, api);
  upnp_xml_release(chain);
  std::vector<std::string> parts;
  // Built with the explicit length because the answers are separated by NUL bytes; a plain C
  // string would end after the first one.
  const std::string whole = joined && joined->data ? std::string(joined->data, joined->length) : "";
  upnp_string_free(joined);
  // Cuts at each NUL: "A", NUL, "B" gives "A" from position 0 and "B" from position 2, where no
  // further NUL ends the loop. A NUL at the very end would add an empty part and so upset the
  // count of four.
  for (size_t from = 0; from <= whole.size();) {
    const size_t nul = whole.find('\0', from);
    parts.push_back(whole.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  checks.expect(parts.size() == 4, __LINE__, "four answers (NetworkScan has none): " + std::to_string(parts.size()));
  // Makes parts[0] to parts[3] exist even when the count was wrong, so the checks below report a
  // failure instead of reading past the end.
  parts.resize(4);
  checks.expect(parts[0] == "<CurrentServer><Result code=\"3\">No such device</Result><Index>" + ix +
                                "</Index><OldIndex>" + ix + "</OldIndex></CurrentServer>",
                __LINE__, parts[0]);
  // One element found is enough for code 0, and the unknown one is left out without a trace. The
  // next answer, where the unknown element stands alone, has code 9.
  checks.expect(parts[1] == "<GetServerInfo><friendlyName>Media &amp; Co</friendlyName><Result code=\"0\">OK</Result>"
                            "<Index>" + ix + "</Index></GetServerInfo>",
                __LINE__, parts[1]);
  checks.expect(code_of(parts[2]) == 9, __LINE__, parts[2]);
  // The mark is still on the server chosen before, which shows that the failed SetCurrentServer
  // left the session as it was. Just the start is compared, as the rest describes the server.
  checks.expect(parts[3].rfind("<ServerList><Server index=\"" + ix + "\" selected=\"true\">", 0) == 0, __LINE__,
                parts[3]);
  // No Index is given, so the answer has to come from the session's current server.
  answer = app_query("<GetServerInfo><Element>specVersion</Element><Element>baseURL</Element></GetServerInfo>");
  checks.expect(code_of(answer) == 0 && value_of(answer, "specVersion") == "1.0" &&
                    value_of(answer, "baseURL").find(cp_test::k_peer_side) != std::string::npos,
                __LINE__, "description fields: " + answer);

  // The device information of the metadata keys, through the same
  // commands: the texts stay escaped once, the names are the callers'.
  upnp_string *info = nullptr;
  checks.expect(zr_lcx_get_device_info(index, 0, &info) == 0, __LINE__, "device information");
  const std::string info_text = info && info->data ? info->data : "";
  upnp_string_free(info);
  // Searched in the raw text, so the name appears as "Media &amp; Co". The last part has no
  // closing tag, which leaves open what follows the port.
  for (const std::string part : {"<friendlyName>Media &amp; Co</friendlyName>", "<upnpVersion>1.0</upnpVersion>",
                                 "<isLocalDevice>false</isLocalDevice>", "<baseURL>http://192.168.79.20:9300"})
    checks.expect(info_text.find(part) != std::string::npos, __LINE__, part + " in " + info_text);
  char name[32] = "";
  // With no object the server's index selects the source; the item lookups above did the reverse,
  // passing an object and -1. The key's value comes decoded, unlike the device information text.
  checks.expect(zr_lcx_get_property(nullptr, "friendlyName", nullptr, 1, 0, index, 0, sizeof name, name, nullptr,
                                    nullptr, nullptr, nullptr) == 0 &&
                    std::string(name) == "Media & Co",
                __LINE__, std::string("friendlyName key: ") + name);
  checks.expect(zr_lcx_get_property(nullptr, "X_NoSuchElement", nullptr, 1, 0, index, 0, sizeof name, name, nullptr,
                                    nullptr, nullptr, nullptr) == 9,
                __LINE__, "a missing device element");

  peers.stop(server);
  zr_lcx_ioctl(nullptr, "StopLCX", sizeof out, out);
  // The stop command is followed by polling, so the function does not return before the library
  // reports that it has terminated.
  checks.expect(zm_test::wait_until([] { return zr_lcx_is_terminated() != 0; }, 20), __LINE__, "library stopped");
  upnp_xml_release(own_didl);
  upnp_xml_release(own);
  return checks.result();
}

TEST(LcxMediaServer, CommandsAgainstTheMediaServer) {
  // The server is found over the SSDP group; the emulator passes multicast
  // socket options through untranslated.
  if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user does not translate the multicast socket options";
  if (!zm_test::have_program("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  // Lives in the test itself, so the folders are there for the whole run in the namespace.
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms"), cp = dir.file("cp");
  for (const std::string &folder : {media, ms, cp}) mkdir(folder.c_str(), 0755);
  // The title is quoted because "&" and the spaces would otherwise be taken by the shell. Both
  // songs name the album Best, which gives the walk for an album container something to find.
  ASSERT_TRUE(make("-f lavfi -i sine=d=1:f=300 -c:a libmp3lame -metadata " + zm_test::shell_quote("title=Rock & Roll") +
                       " -metadata album=Best",
                   media + "/rock.mp3"));
  // The title Quiet is the one UpdateObject later gives as the old value, so the two must change
  // together.
  ASSERT_TRUE(make("-f lavfi -i sine=d=1:f=500 -c:a libmp3lame -metadata title=Quiet -metadata album=Best",
                   media + "/quiet.mp3"));
  // At 640x480 the picture is larger than the 160x120 box asked for in the thumbnail check.
  ASSERT_TRUE(make("-f lavfi -i color=c=blue:s=640x480 -frames:v 1", media + "/photo.jpg"));
  ASSERT_TRUE(make("-f lavfi -i testsrc=d=1:s=320x240 -c:v mpeg4", media + "/clip.mp4"));
  // A skip noted inside the namespace comes back as outcome.skipped with its reason, and failures
  // come back as the message, so gtest's own macros are used just out here.
  auto outcome = zm_test::run_in_netns([&]() { return run_lcx_media_server(media, ms, cp); }, 110);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
