// Server playlists against a stub media server on loopback that keeps a
// playlist of references with their track numbers: where an added or moved
// entry lands, when no UpdateObject is needed, and the forms for object
// lists, containers and whole queues.

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_playlist.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_run_state.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::element_or_empty;
using cp_test::soap_answer;
using cp_test::soap_fault;
using cp_test::SoapStub;
using cp_test::xml_escape;
using cp_test::xml_unescape;

// Reads the number out of a tag value that is still XML-escaped, as it stands in the SOAP body.
// The search text is 23 characters long, so "originalTrackNumber&gt;5&lt;" gives 5. A value
// without the tag gives 0, the same as an entry without a number.
uint32_t track_in(const std::string &tag) {
  const size_t at = tag.find("originalTrackNumber&gt;");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(tag.substr(at + 23)));
}

// The server side: playlist "P" of references, each with a track number
// (0 for none); objects whose id begins with "bad" are refused.
class PlaylistServer {
 public:
  // The handler captures this object, so no request may reach the stub once the object is gone.
  explicit PlaylistServer(SoapStub &stub) : stub_(stub) {
    stub_.respond([this](const SoapStub::Request &r) { return answer(r); });
  }
  // Starts a case with entries e1 to eN numbered 1 to N. After reset(5, ...) the next reference
  // becomes e6. With numbers_new the server numbers new references itself; a reported_count of 0
  // or more replaces the true childCount.
  void reset(uint32_t entries, bool numbers_new, int32_t reported_count = -1) {
    std::lock_guard<std::mutex> g(m_);
    tracks_.clear();
    for (uint32_t i = 1; i <= entries; ++i) tracks_["e" + std::to_string(i)] = i;
    numbers_new_ = numbers_new;
    reported_count_ = reported_count;
    next_ = entries + 1;
    updates_ = 0;
  }
  // Hands out a copy, so a test can index it with an unknown id without creating that entry on the
  // server.
  std::map<std::string, uint32_t> tracks() {
    std::lock_guard<std::mutex> g(m_);
    return tracks_;
  }
  // Changes the number behind the client's back: it does not count as an update, and it creates
  // the entry if the id is new.
  void set_track(const std::string &id, uint32_t track) {
    std::lock_guard<std::mutex> g(m_);
    tracks_[id] = track;
  }
  // Counts the UpdateObject requests that were accepted, which is how the tests see whether the
  // client wrote more often than needed.
  int updates() {
    std::lock_guard<std::mutex> g(m_);
    return updates_;
  }

 private:
  // Plays the ContentDirectory service. The lock is held for the whole request, so a test reading
  // tracks() sees the state before or after it but not in between. The container named in a
  // CreateReference is not looked at.
  std::string answer(const SoapStub::Request &r) {
    std::lock_guard<std::mutex> g(m_);
    const std::string id = xml_unescape(element_or_empty(r.body, "ObjectID"));
    if (r.action == "CreateReference") {
      if (id.rfind("bad", 0) == 0) return soap_fault(701, "No such object");
      const std::string entry = "e" + std::to_string(next_++);
      // The right side of an assignment is evaluated first since C++17, so the size does not
      // include the new entry yet: with five entries the new one gets 6.
      tracks_[entry] = numbers_new_ ? static_cast<uint32_t>(tracks_.size()) + 1 : 0;
      return soap_answer("CreateReference", UPNP_CP_SERVICE_TYPE_CDS, "<NewID>" + entry + "</NewID>");
    }
    if (r.action == "DestroyObject") {
      // erase returns the number of entries removed, so 0 means that the id was unknown.
      if (!tracks_.erase(id)) return soap_fault(701, "No such object");
      return soap_answer("DestroyObject", UPNP_CP_SERVICE_TYPE_CDS, "");
    }
    if (r.action == "UpdateObject") {
      auto it = tracks_.find(id);
      if (it == tracks_.end()) return soap_fault(701, "No such object");
      // The client has to state the current number correctly before it may change it. For an entry
      // at 5, a CurrentTagValue with 4 is refused with 702; for an unnumbered entry, an empty
      // value matches because track_in gives 0.
      if (track_in(element_or_empty(r.body, "CurrentTagValue")) != it->second)
        return soap_fault(702, "Invalid currentTagValue");
      it->second = track_in(element_or_empty(r.body, "NewTagValue"));
      ++updates_;
      return soap_answer("UpdateObject", UPNP_CP_SERVICE_TYPE_CDS, "");
    }
    if (r.action != "Browse") return "";
    std::string objects;
    // Answers in pages of at most 30 objects whichever container is asked for. A start of 0
    // returns 30 and a start of 30 the remaining 15, with 45 as the total both times.
    if (element_or_empty(r.body, "BrowseFlag") == "BrowseDirectChildren") {
      // Container "C" holds songs c0 to c44 and a sub-container.
      const int32_t start = std::stoi(element_or_empty(r.body, "StartingIndex"));
      // Counts the sub-container at index 7 too, since NumberReturned covers objects of both
      // kinds.
      int32_t n = 0;
      for (int32_t i = start; i < 45 && n < 30; ++i, ++n)
        objects += i == 7 ? "<container id=\"sub\" parentID=\"C\"/>"
                          : "<item id=\"c" + std::to_string(i) + "\" parentID=\"C\"/>";
      return result(objects, n, 45);
    }
    if (id == "P") {
      // With a forced count the playlist can claim to be empty while it holds five entries, which
      // the move cases make use of.
      const size_t count = reported_count_ >= 0 ? static_cast<size_t>(reported_count_) : tracks_.size();
      objects = "<container id=\"P\" parentID=\"0\" childCount=\"" + std::to_string(count) + "\"/>";
    } else {
      auto it = tracks_.find(id);
      if (it == tracks_.end()) return soap_fault(701, "No such object");
      objects = "<item id=\"" + id + "\" parentID=\"P\" refID=\"x\">";
      // An entry at 0 is sent without the element, so the client has to cope with a missing number
      // and not with a literal zero.
      if (it->second) objects += "<upnp:originalTrackNumber>" + std::to_string(it->second) + "</upnp:originalTrackNumber>";
      objects += "</item>";
    }
    return result(objects, 1, 1);
  }
  // Result carries its DIDL-Lite document as text, so the document is escaped once before it goes
  // between the tags.
  static std::string result(const std::string &objects, int32_t returned, int32_t total) {
    return soap_answer("Browse", UPNP_CP_SERVICE_TYPE_CDS,
                       "<Result>" +
                           xml_escape("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                                      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
                                      objects + "</DIDL-Lite>") +
                           "</Result><NumberReturned>" + std::to_string(returned) + "</NumberReturned><TotalMatches>" +
                           std::to_string(total) + "</TotalMatches><UpdateID>1</UpdateID>");
  }

  SoapStub &stub_;
  std::mutex m_;
  std::map<std::string, uint32_t> tracks_;
  bool numbers_new_ = false;
  int32_t reported_count_ = -1;
  uint32_t next_ = 1;
  int updates_ = 0;
};

class CpPlaylist : public cp_test::TablesTest {
 protected:
  // Puts the stub into server slot 0 as a valid device. The running flag must be set, since the
  // queue calls return 11 without it, as the last test shows.
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    g_server_running.store(1);
    cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:s", cp_test::description("MediaServer", "uuid:s", "s", ""),
                        UPNP_CP_STATE_VALID, stub_.base().c_str());
    // The table is changed under the section lock. The old URL is freed before the new one goes
    // in, and the new one is allocated by the library's own function because the table owns the
    // string.
    ASSERT_TRUE(upnp_cp_lock_section());
    upnp_mem_deleter{}(g_cp_servers[0].cds.control_url);
    g_cp_servers[0].cds.control_url = upnp_strdup_impl("/cds");
    upnp_cp_unlock_section();
  }
  void TearDown() override {
    g_server_running.store(0);
    cp_test::TablesTest::TearDown();
  }
  // Must stay ahead of server_, because members are built in the order of declaration and server_
  // registers its handler with the stub in its constructor.
  SoapStub stub_;
  PlaylistServer server_{stub_};
};

// Positions count from 1. A position of 0 means the front, and -1 or one past the end means behind
// the last entry: 7 in a list of five becomes 6, and 3 in an empty list becomes 1.
TEST_F(CpPlaylist, AddLandsWhereAsked) {
  const struct {
    // Holds the source line of the row, so that SCOPED_TRACE points at the failing case and not at
    // the loop.
    int line;
    uint32_t entries;
    bool numbers_new;
    int32_t position;
    uint32_t track;
    // Expected number of updates. When the server has already given the new entry 6 and 6 is
    // wanted, it is 0; when 1 is wanted instead, one update follows.
    int updates;
  } cases[] = {
      {__LINE__, 5, false, 0, 1, 1},   {__LINE__, 5, false, -1, 6, 1}, {__LINE__, 5, false, 7, 6, 1},
      {__LINE__, 5, false, 6, 6, 1},   {__LINE__, 5, false, 2, 2, 1},  {__LINE__, 0, false, 3, 1, 1},
      {__LINE__, 5, true, -1, 6, 0},   {__LINE__, 5, true, 6, 6, 0},   {__LINE__, 5, true, 1, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    server_.reset(c.entries, c.numbers_new);
    char *id = nullptr;
    // Starts with a number that no case expects, so an output that was not written is noticed.
    uint32_t track = 99;
    ASSERT_EQ(upnp_cp_add_to_playList(0, "P", "song", c.position, &id, &track), 0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(track, c.track);
    EXPECT_EQ(server_.updates(), c.updates);
    std::map<std::string, uint32_t> tracks = server_.tracks();
    // The id is the one the server made up, so this compares the server's own record with what the
    // client reported.
    EXPECT_EQ(tracks[id], c.track);
    // The other entries keep their numbers.
    for (uint32_t i = 1; i <= c.entries; ++i) EXPECT_EQ(tracks["e" + std::to_string(i)], i);
    // The id returned by the call belongs to the caller.
    upnp_free_impl(id);
  }
  server_.reset(2, false);
  uint32_t track = 9;
  // The fault code of the server comes back as the return value, and the track is set to 0 even
  // though the call failed. Passing null for the id is allowed.
  EXPECT_EQ(upnp_cp_add_to_playList(0, "P", "bad1", 1, nullptr, &track), 701);
  EXPECT_EQ(track, 0u);
  // The stub's CreateReference ignores the container, so this 701 comes from browsing "Q" for its
  // count.
  EXPECT_EQ(upnp_cp_add_to_playList(0, "Q", "song", 1, nullptr, &track), 701);  // no such playlist
  EXPECT_EQ(upnp_cp_add_to_playList(0, nullptr, "song", 1, nullptr, &track), 2);
  // Counts and positions read back.
  uint32_t count = 0, position = 0;
  ASSERT_EQ(upnp_cp_get_num_playlist_items(0, "P", &count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(upnp_cp_get_playlist_item_position(0, "e2", &position), 0);
  EXPECT_EQ(position, 2u);
  // An entry without a number is not an error: the call succeeds and reports position 0.
  server_.set_track("e2", 0);
  ASSERT_EQ(upnp_cp_get_playlist_item_position(0, "e2", &position), 0);
  EXPECT_EQ(position, 0u);
}

// Moving changes the number of one entry and leaves its neighbours alone, so two entries may share
// a number: after e5 goes to 2, e2 is still 2 as well. An entry that already has the wanted number
// costs no update.
TEST_F(CpPlaylist, MoveRewritesOnlyTheEntry) {
  const struct {
    int line;
    // With a reported count of 0, position 4 is past the end and becomes 1. With the real count of
    // 5, position 99 becomes 6.
    int32_t reported_count;  // -1: the real one (5)
    const char *entry;
    uint32_t before;  // the entry's number before
    int32_t position;
    uint32_t track;
    // An unnumbered e3 that is sent to 3 in a list of five takes two updates, whereas an
    // unnumbered e1 takes one when the reported count is 0.
    int updates;
  } cases[] = {
      {__LINE__, -1, "e5", 5, 2, 2, 1},  {__LINE__, -1, "e5", 5, 0, 1, 1},  {__LINE__, -1, "e2", 2, 99, 6, 1},
      {__LINE__, -1, "e2", 2, -1, 6, 1}, {__LINE__, -1, "e3", 3, 3, 3, 0},  {__LINE__, -1, "e3", 0, 3, 3, 2},
      {__LINE__, 0, "e3", 3, 4, 1, 1},   {__LINE__, 0, "e1", 1, 4, 1, 0},   {__LINE__, 0, "e1", 0, 4, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    server_.reset(5, false, c.reported_count);
    // Comes after reset, which has just given the entry its regular number. Most rows set the same
    // value again; those with 0 take the number away.
    server_.set_track(c.entry, c.before);
    uint32_t track = 99;
    ASSERT_EQ(upnp_cp_move_playList_item(0, c.entry, c.position, &track), 0);
    EXPECT_EQ(track, c.track);
    EXPECT_EQ(server_.updates(), c.updates);
    std::map<std::string, uint32_t> tracks = server_.tracks();
    EXPECT_EQ(tracks[c.entry], c.track);
    for (uint32_t i = 1; i <= 5; ++i)
      if ("e" + std::to_string(i) != c.entry) {
        EXPECT_EQ(tracks["e" + std::to_string(i)], i);
      }
  }
  uint32_t track = 9;
  // An unknown entry passes on the server's 701 and sets the track to 0, just as a failed add
  // does.
  EXPECT_EQ(upnp_cp_move_playList_item(0, "nothing", 1, &track), 701);
  EXPECT_EQ(track, 0u);
  EXPECT_EQ(upnp_cp_move_playList_item(0, nullptr, 1, &track), 2);
}

TEST_F(CpPlaylist, ListsContainersAndQueues) {
  server_.reset(0, false);
  const char *ids[] = {"a", "b", "bad", "c"};
  int32_t count = -1;
  // The list stops at the first refusal: "a" and "b" went in, "bad" was refused, and a count of 2
  // shows that "c" was not added after it.
  EXPECT_EQ(upnp_cp_append_objects_to_playList(0, "P", ids, 4, &count), 701);
  EXPECT_EQ(count, 2);
  // A null list is taken as empty whatever length is passed: the call succeeds and the count is
  // reset to 0.
  EXPECT_EQ(upnp_cp_append_objects_to_playList(0, "P", nullptr, 4, &count), 0);
  EXPECT_EQ(count, 0);
  char *entry = nullptr;
  ASSERT_EQ(upnp_cp_append_to_playList(0, "P", "d", &entry), 0);
  EXPECT_EQ(server_.tracks()[entry], 0u);  // appended without a number
  upnp_free_impl(entry);
  ASSERT_EQ(upnp_cp_remove_from_playList(0, "e1"), 0);
  // The entry e1, made for "a" above, is gone after the first call, so the second gets the
  // server's fault.
  EXPECT_EQ(upnp_cp_remove_from_playList(0, "e1"), 701);

  // A container: its 44 items in two pages, the sub-container left out.
  server_.reset(0, false);
  stub_.clear();
  ASSERT_EQ(upnp_cp_append_container_to_playList(0, "P", "C", &count), 0);
  // The pages hold 30 and 15 objects, together 45, and without the sub-container 44 remain.
  EXPECT_EQ(count, 44);
  EXPECT_EQ(server_.tracks().size(), 44u);

  // A queue: only objects of this server with an id, only selected ones
  // with selected-only.
  upnp_cp_queue *queue = upnp_cp_create_queue(nullptr);
  // Two rows must not be sent in either run: the one without an id, and q3, which has an id but
  // belongs to no server (-1).
  const struct {
    const char *id;
    const char *url;
    int32_t server;
    int32_t selected;
  } objects[] = {{"q1", nullptr, 0, 1},       {"q2", nullptr, 0, 0}, {nullptr, "http://h/u", -1, 1},
                 {"q3", "http://h/v", -1, 1}, {"q4", nullptr, 0, 1}};
  for (const auto &o : objects)
    ASSERT_EQ(upnp_cp_queue_add_object(queue, o.id, nullptr, nullptr, o.url, o.server, -1, o.selected, nullptr, 1,
                                       nullptr, nullptr),
              0);
  server_.reset(0, false);
  // With selected-only on, q1 and q4 qualify. The second call turns it off, which adds q2 and
  // makes 3.
  EXPECT_EQ(upnp_cp_append_queue_to_playlist(queue, 0, "P", 1, 1, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(upnp_cp_append_queue_to_playlist(queue, 0, "P", 0, 1, &count), 0);
  EXPECT_EQ(count, 3);
  // The two calls add up, 2 and then 3, because the playlist is not reset between them.
  EXPECT_EQ(server_.tracks().size(), 5u);

  // Removing counts only what DestroyObject accepted: the queue's ids are
  // the server's entries e1 to e3 and one it does not know.
  server_.reset(3, false);
  upnp_cp_queue_clear(queue, 0);
  // The test on the second character leaves e2 unselected and selects the other three.
  for (const char *id : {"e1", "gone", "e2", "e3"})
    upnp_cp_queue_add_object(queue, id, nullptr, nullptr, nullptr, 0, -1, id[1] != '2', nullptr, 1, nullptr, nullptr);
  // Selected are e1, "gone" and e3, of which the server knows two. The refusal of "gone" does not
  // show in the return value, because a later request succeeded; e2 is left over.
  EXPECT_EQ(upnp_cp_remove_queue_from_playlist(queue, 1, 1, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(server_.tracks().size(), 1u);
  // Now e2 is included and is the one entry still there, so the count is 1, while the return value
  // is that of the last request.
  EXPECT_EQ(upnp_cp_remove_queue_from_playlist(queue, 0, 1, &count), 701);  // e1, sent last, is gone already
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(server_.tracks().empty());
  g_server_running.store(0);
  // With the running flag off, both queue calls give 11. It is set again before the next check, so
  // that the 2 there comes from the null queue.
  EXPECT_EQ(upnp_cp_append_queue_to_playlist(queue, 0, "P", 0, 1, &count), 11);
  EXPECT_EQ(upnp_cp_remove_queue_from_playlist(queue, 0, 1, &count), 11);
  g_server_running.store(1);
  EXPECT_EQ(upnp_cp_append_queue_to_playlist(nullptr, 0, "P", 0, 1, &count), 2);
  upnp_cp_release_queue(queue);
}

// The same operations against the project's media server (uploads allowed,
// so CreateObject and CreateReference are too) in a network namespace of
// the test's own, with songs made by ffmpeg.
TEST(CpPlaylistMediaServer, BuildsAndEmptiesAPlaylist) {
  const char ffmpeg[] = "/usr/bin/ffmpeg";
  if (!zm_test::executable(ffmpeg)) GTEST_SKIP() << "ffmpeg is missing (scripts/deps.sh installs it)";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media"), ms = dir.file("ms");
  mkdir(media.c_str(), 0755);
  mkdir(ms.c_str(), 0755);
  // Five one-second tones from 200 to 1000 Hz with different titles, so the server gets five
  // distinct songs to catalogue.
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(std::system((std::string(ffmpeg) + " -v error -y -f lavfi -i sine=d=1:f=" + std::to_string(200 * i) +
                           " -c:a libmp3lame -metadata title=Song" + std::to_string(i) + " " +
                           zm_test::shell_quote(media + "/song" + std::to_string(i) + ".mp3") + " >/dev/null 2>&1")
                              .c_str()),
              0);
  auto outcome = zm_test::run_in_netns(
      [&]() -> std::string {
        zm_test::Checks checks;
        upnp_mem_init();
        upnp_ini_file_init();
        cp_test::create_controller_settings();
        // Sets up the device tables without starting the control point. Together with -nossdp on
        // the server this means that nothing is discovered, and the record is entered by hand
        // below.
        upnp_cp_tables_init();
        g_server_running.store(1);
        pid_t server = zm_test::start_program(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                                              {"-appdata", ms, "-contentdir", "+A|" + media, "-httpport", "9300",
                                               "-uploadenabled", "1", "-nossdp", "stdout"},
                                              ms + "/out.txt");
        // A request the starting server does not answer sends the record to
        // revalidation, and nothing here brings it back: each attempt
        // starts from a valid record.
        const auto put_server = [] {
          // The address must match the -httpport given to the server above.
          cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:ms", cp_test::description("MediaServer", "uuid:ms", "ms", ""),
                              UPNP_CP_STATE_VALID, "http://127.0.0.1:9300");
          if (upnp_cp_lock_section()) {
            upnp_mem_deleter{}(g_cp_servers[0].cds.control_url);
            g_cp_servers[0].cds.control_url = upnp_strdup_impl("/ContentDirectory/Control");
            upnp_cp_unlock_section();
          }
        };
        std::vector<std::string> songs;
        std::string last;
        const bool found = zm_test::wait_until(
            [&] {
              // Emptied on each attempt, so songs from a partial answer are not counted twice
              // while the server is still cataloguing.
              songs.clear();
              if (cp_test::state_of(UPNP_CP_SERVER, 0) != UPNP_CP_STATE_VALID) put_server();
              upnp_xml_node *answer = nullptr;
              const int32_t rc = upnp_control_search(0, "0", "*", 0, 50, nullptr,
                                                     "upnp:class derivedfrom &quot;object.item.audioItem&quot;", &answer);
              const char *result = upnp_xml_find_tag_value(answer, "Result");
              last = std::to_string(rc) + ": " + (result ? result : "<no Result>");
              // Parsed only when the call succeeded and a Result is there. Otherwise didl stays
              // null, the loop below does not run and the attempt counts as not found.
              upnp_xml_node *didl = rc == 0 && result ? upnp_xml_parse(result) : nullptr;
              for (const upnp_xml_node *n = didl ? didl->child : nullptr; n; n = n->next)
                if (const char *id = upnp_xml_find_attribute_value(n, "id")) songs.push_back(id);
              upnp_xml_release(didl);
              // Comes last because result, taken from this answer, is still read by the parse
              // above.
              upnp_xml_release(answer);
              return songs.size() == 5;
            },
            60);
        checks.expect(found, __LINE__, "catalogued: " + last.substr(0, 1500));
        // Fills the list up to five, so that songs[i] below stays in range and the later steps
        // fail with a message.
        if (!found) songs.resize(5, "none");

        char *mix = nullptr;
        const int32_t created = upnp_cp_create_playlist(0, "Mix", "music/playlists", nullptr, &mix);
        // Copied into a string first, so that the returned buffer can be freed at once. A null
        // result becomes an empty string and fails the check.
        const std::string playlist = mix ? mix : "";
        upnp_mem_deleter{}(mix);
        checks.expect(created == 0 && !playlist.empty(), __LINE__, "playlist: " + std::to_string(created));

        // Positions as the entries are added: the server reports the count
        // the control point numbers from.
        const struct {
          int line;
          int32_t position;
          uint32_t track;
        } adds[] = {{__LINE__, -1, 1}, {__LINE__, 0, 1}, {__LINE__, 9, 3}, {__LINE__, -1, 4}, {__LINE__, 2, 2}};
        // The list grows by one with each row: -1 in the empty list gives 1, 0 gives 1, 9 with two
        // entries gives 3, -1 with three gives 4, and 2 stays 2.
        for (size_t i = 0; i < std::size(adds); ++i) {
          uint32_t track = 0;
          char *entry = nullptr;
          const int32_t rc = upnp_cp_add_to_playList(0, playlist.c_str(), songs[i].c_str(), adds[i].position, &entry,
                                                     &track);
          // Reports the line of the table row, so a failure names the case.
          checks.expect(rc == 0 && entry && track == adds[i].track, adds[i].line,
                        "add: " + std::to_string(rc) + " track " + std::to_string(track));
          upnp_mem_deleter{}(entry);
        }
        uint32_t count = 0;
        checks.expect(upnp_cp_get_num_playlist_items(0, playlist.c_str(), &count) == 0 && count == 5, __LINE__,
                      [&] { return "count " + std::to_string(count); });

        // A whole queue: appended, then its entries destroyed again.
        upnp_cp_queue *queue = upnp_cp_create_queue(nullptr);
        for (const std::string &song : songs)
          upnp_cp_queue_add_object(queue, song.c_str(), nullptr, nullptr, nullptr, 0, -1, 1, nullptr, 1, nullptr,
                                   nullptr);
        int32_t appended = 0;
        checks.expect(upnp_cp_append_queue_to_playlist(queue, 0, playlist.c_str(), 1, 1, &appended) == 0 &&
                          appended == 5,
                      __LINE__, [&] { return "queue appended: " + std::to_string(appended); });
        // Five entries from the single adds and five from the queue.
        checks.expect(upnp_cp_get_num_playlist_items(0, playlist.c_str(), &count) == 0 && count == 10, __LINE__,
                      [&] { return "count after the queue " + std::to_string(count); });
        // The queue still holds the songs themselves. It must be emptied before the playlist's
        // entries are loaded, because the removal destroys the objects whose ids are queued.
        upnp_cp_queue_clear(queue, 0);
        int32_t added = 0;
        checks.expect(upnp_cp_queue_add_children(queue, playlist.c_str(), 0, 1, -1, 1, &added, nullptr) == 0 &&
                          added == 10,
                      __LINE__, [&] { return "entries in a queue: " + std::to_string(added); });
        int32_t removed = 0;
        const int32_t rc = upnp_cp_remove_queue_from_playlist(queue, 0, 1, &removed);
        checks.expect(rc == 0 && removed == 10, __LINE__,
                      "entries removed: " + std::to_string(rc) + ", " + std::to_string(removed));
        // Every entry went, none in another's place: the count and a
        // listing of the playlist say so.
        const int32_t counted = upnp_cp_get_num_playlist_items(0, playlist.c_str(), &count);
        checks.expect(counted == 0 && count == 0, __LINE__,
                      "count after the removal: " + std::to_string(counted) + ", " + std::to_string(count));
        upnp_cp_queue_clear(queue, 0);
        // Set to -1 so that the 0 expected below must have been written by the call.
        added = -1;
        const int32_t listed = upnp_cp_queue_add_children(queue, playlist.c_str(), 0, 1, -1, 1, &added, nullptr);
        checks.expect(listed == 0 && added == 0, __LINE__,
                      "entries left: " + std::to_string(listed) + ", " + std::to_string(added));
        upnp_cp_release_queue(queue);

        kill(server, SIGTERM);
        // 15 is the number of SIGTERM: unlike the console in the peer test, this server is
        // expected to end by the signal itself.
        checks.expect(zm_test::wait_status(server, 20) == 15, __LINE__, "server stopped");
        // Cleared before the tables are released, the same order as in the fixture's TearDown.
        g_server_running.store(0);
        upnp_cp_tables_exit();
        upnp_ini_file_release();
        return checks.result();
      },
      150);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
