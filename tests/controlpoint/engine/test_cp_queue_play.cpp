// Queues against a stub media server and a stub renderer on loopback: the
// container fill and its paging (also with a slow server while other
// threads work on the queue), and playback: next and previous after the
// current object was removed, the end of the queue, repeat and the reshuffle
// on wrap, the user stop, renderers that refuse objects, the transport
// state deciding between set and play, and the metadata of URL objects.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_queue_play.h"
#include "upnp_cp_soap.h"
#include "upnp_run_state.h"

namespace {

using cp_test::browse_answer;
using cp_test::element_or_empty;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::soap_fault;
using cp_test::SoapStub;
using cp_test::xml_escape;
using cp_test::xml_unescape;

// An item of the stub server: ids beginning with "v" are videos, the rest
// songs.
std::string item(const std::string &id) {
  const bool video = id[0] == 'v';
  return "<item id=\"" + id + "\" parentID=\"c\" restricted=\"1\"><dc:title>t" + id +
         "</dc:title><upnp:class>object.item." + (video ? "videoItem" : "audioItem.musicTrack") +
         "</upnp:class><res protocolInfo=\"http-get:*:" + (video ? "video/mp4" : "audio/mpeg") + ":*\">/disk/" + id +
         (video ? ".mp4" : ".mp3") + "</res></item>";
}

const char k_mp3_sink[] = "http-get:*:audio/mpeg:*";

class CpQueuePlay : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    g_server_running.store(1);
    cp_test::put_device(UPNP_CP_RENDERER, 0, "uuid:r0", cp_test::description("MediaRenderer", "uuid:r0", "r", ""),
                        UPNP_CP_STATE_VALID, renderer_.base().c_str());
    cp_test::put_device(UPNP_CP_SERVER, 0, "uuid:s", cp_test::description("MediaServer", "uuid:s", "s", ""),
                        UPNP_CP_STATE_VALID, server_.base().c_str());
    ASSERT_TRUE(upnp_cp_lock_section());
    set_text(&g_cp_renderers[0].avt.control_url, "/avt");
    set_text(&g_cp_renderers[0].rcs.control_url, "/rcs");
    set_text(&g_cp_renderers[0].device.cm_control_url, "/cm");
    set_text(&g_cp_servers[0].cds.control_url, "/cds");
    set_text(&g_cp_servers[0].device.cm_control_url, "/cm");
    upnp_cp_unlock_section();
    renderer_.answer("GetProtocolInfo", soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM,
                                                    std::string("<Source></Source><Sink>") + k_mp3_sink + "</Sink>"));
    for (const char *action : {"Stop", "SetAVTransportURI", "Play"})
      renderer_.answer(action, soap_answer(action, UPNP_CP_SERVICE_TYPE_AVT, ""));
    set_state("STOPPED");
    // Songs whose URL names a refused id are answered with 714.
    renderer_.respond([this](const SoapStub::Request &r) -> std::string {
      if (r.action != "SetAVTransportURI") return "";
      const std::string uri = xml_unescape(element_or_empty(r.body, "CurrentURI"));
      std::lock_guard<std::mutex> g(refused_lock_);
      for (const std::string &id : refused_)
        if (uri.find("/disk/" + id + ".") != std::string::npos) return soap_fault(714, "Illegal MIME-type");
      return "";
    });
    // BrowseMetadata answers the object asked for.
    server_.respond([](const SoapStub::Request &r) -> std::string {
      if (r.action != "Browse" || element_or_empty(r.body, "BrowseFlag") != "BrowseMetadata") return "";
      return browse_answer(item(xml_unescape(element_or_empty(r.body, "ObjectID"))), 1, 1);
    });
    queue_ = upnp_cp_create_queue(nullptr);
    ASSERT_NE(queue_, nullptr);
    ASSERT_EQ(upnp_cp_queue_create_default_renderer(queue_, 0, 1, 1, &binding_, nullptr), 0);
  }
  void TearDown() override {
    upnp_cp_release_queue(queue_);
    g_server_running.store(0);
    cp_test::TablesTest::TearDown();
  }
  void set_state(const char *state) {
    renderer_.answer("GetTransportInfo",
                     soap_answer("GetTransportInfo", UPNP_CP_SERVICE_TYPE_AVT,
                                 std::string("<CurrentTransportState>") + state +
                                     "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                                     "<CurrentSpeed>1</CurrentSpeed>"));
  }
  void refuse(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> g(refused_lock_);
    refused_ = std::move(ids);
  }
  void fill(const std::vector<std::string> &ids) {
    for (const std::string &id : ids)
      ASSERT_EQ(upnp_cp_queue_add_object(queue_, id.c_str(), nullptr, nullptr, nullptr, 0, -1, 0, nullptr, 1, nullptr,
                                         nullptr),
                0);
  }
  // The ids of the songs sent to the renderer since the last clear, and
  // the actions in order.
  std::vector<std::string> sent() {
    std::vector<std::string> ids;
    for (const SoapStub::Request &r : renderer_.requests())
      if (r.action == "SetAVTransportURI") {
        const std::string uri = xml_unescape(element_or_empty(r.body, "CurrentURI"));
        const size_t at = uri.find("/disk/");
        ids.push_back(at == std::string::npos ? uri : uri.substr(at + 6, uri.rfind('.') - at - 6));
      }
    return ids;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> names;
    for (const SoapStub::Request &r : renderer_.requests())
      if (r.action != "GetProtocolInfo") names.push_back(r.action);
    return names;
  }
  std::string current() {
    return binding_->current_object && binding_->current_object->object_id ? binding_->current_object->object_id
                                                                           : "";
  }
  std::string order() {
    std::string text;
    for (const upnp_cp_queue_object *o = queue_->first_object; o; o = o->next)
      text += std::string(text.empty() ? "" : " ") + (o->object_id ? o->object_id : "?");
    return text;
  }

  SoapStub renderer_;
  SoapStub server_;
  std::mutex refused_lock_;
  std::vector<std::string> refused_;
  upnp_cp_queue *queue_ = nullptr;
  upnp_cp_queue_renderer *binding_ = nullptr;
};

TEST_F(CpQueuePlay, StepsAroundARemovedCurrentObject) {
  fill({"1", "2", "3", "4", "5"});
  int32_t position = -9, playable = -9;
  // A fresh binding has no place to go on from.
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 9);
  EXPECT_EQ(position, -1);
  const struct {
    int line;
    int32_t remove_at;  // the current object's position, removed first
    int32_t kind;
    int32_t result;
    const char *target;
    int32_t position;
  } cases[] = {
      {__LINE__, 2, UPNP_CP_QUEUE_STEP_NEXT, 0, "4", 2},      // 1 2 [3] 4 5
      {__LINE__, 1, UPNP_CP_QUEUE_STEP_PREVIOUS, 0, "1", 0},  // 1 [2] 4 5
      {__LINE__, 2, UPNP_CP_QUEUE_STEP_PREVIOUS, 9, "", -1},  // 1 4 [5]: no successor to go back from
      {__LINE__, 0, UPNP_CP_QUEUE_STEP_NEXT, 0, "4", 0},      // [1] 4
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(upnp_cp_queue_skipto(queue_, 0, 0, c.remove_at, &position, &playable), 0);
    EXPECT_EQ(position, c.remove_at);
    EXPECT_EQ(playable, 1);
    EXPECT_EQ(binding_->pending, 1);
    ASSERT_EQ(upnp_cp_queue_remove_object(queue_, binding_->current_object, 1), 0);
    EXPECT_EQ(current(), "");
    EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, c.kind, &position, &playable), c.result);
    EXPECT_EQ(current(), c.target);
    EXPECT_EQ(position, c.position);
  }
  // Steps without the play flag send nothing.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 1, 0, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 1);  // no binding
}

TEST_F(CpQueuePlay, EndOfQueueRepeatAndReshuffle) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) ids.push_back(std::to_string(i));
  fill(ids);
  const std::string original = order();
  int32_t position = -9, playable = -9;
  ASSERT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_LAST, &position, &playable), 0);
  EXPECT_EQ(position, 19);
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 9);
  ASSERT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_FIRST, &position, &playable), 0);
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_PREVIOUS, &position, &playable), 9);

  // Repeat wraps both ways.
  ASSERT_EQ(upnp_cp_queue_set_playmode(queue_, binding_, 3), 0);  // REPEAT_ALL
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_PREVIOUS, &position, &playable), 0);
  EXPECT_EQ(current(), "20");
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 0);
  EXPECT_EQ(current(), "1");
  EXPECT_EQ(position, 0);

  // SHUFFLE (repeat still set): the wrap without play keeps the order, the
  // wrap with play reshuffles first and sends the new first object.
  ASSERT_EQ(upnp_cp_queue_set_playmode(queue_, binding_, 1), 0);
  ASSERT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_LAST, &position, &playable), 0);
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 0);
  EXPECT_EQ(order(), original);
  ASSERT_EQ(upnp_cp_queue_skip(queue_, 0, 0, UPNP_CP_QUEUE_STEP_LAST, &position, &playable), 0);
  set_state("PLAYING");
  renderer_.clear();
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 1, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 0);
  EXPECT_NE(order(), original);  // 20! orders: the same only by a fault
  EXPECT_EQ(position, 0);
  EXPECT_EQ(playable, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{queue_->first_object->object_id});
  EXPECT_EQ(current(), queue_->first_object->object_id);
}

TEST_F(CpQueuePlay, TransportStateDecidesBetweenSetAndPlay) {
  fill({"1", "2", "3"});
  int32_t position = -9, playable = -9;
  const struct {
    int line;
    const char *state;
    std::vector<std::string> actions;
    int32_t active;
  } cases[] = {
      {__LINE__, "STOPPED", {"GetTransportInfo", "Stop", "SetAVTransportURI"}, 0},
      {__LINE__, "PAUSED_PLAYBACK", {"GetTransportInfo", "Stop", "SetAVTransportURI"}, 0},
      {__LINE__, "PLAYING", {"GetTransportInfo", "Stop", "SetAVTransportURI", "Play"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    set_state(c.state);
    binding_->active = 0;
    renderer_.clear();
    ASSERT_EQ(upnp_cp_queue_skipto(queue_, 0, 1, 1, &position, &playable), 0);
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(playable, 1);
    EXPECT_EQ(binding_->active, c.active);
  }
  // A refusal is not an error: the caller moves on.
  refuse({"3"});
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 1, UPNP_CP_QUEUE_STEP_NEXT, &position, &playable), 0);
  EXPECT_EQ(playable, 0);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(binding_->active, 0);
  // A step without play reports whether the renderer supports the object.
  upnp_cp_queue_add_object(queue_, "v1", nullptr, nullptr, nullptr, 0, -1, 0, nullptr, 1, nullptr, nullptr);
  renderer_.clear();
  EXPECT_EQ(upnp_cp_queue_skipto(queue_, 0, 0, -1, &position, &playable), 0);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(playable, 0);
  EXPECT_EQ(upnp_cp_queue_skipto(queue_, 0, 0, 0, &position, &playable), 0);
  EXPECT_EQ(playable, 1);
  EXPECT_TRUE(actions().empty());
}

TEST_F(CpQueuePlay, PlayNextValidSkipsRefusedObjectsForOneRound) {
  fill({"1", "2", "3", "4", "5"});
  int32_t position = -9;
  // play starts at the first object; the refused ones are passed over.
  refuse({"1", "2"});
  renderer_.clear();
  ASSERT_EQ(upnp_cp_queue_play(queue_, 0, &position), 0);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(sent(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(binding_->active, 1);

  const struct {
    int line;
    std::vector<std::string> refused;
    int32_t mode;  // 0 NORMAL, 3 REPEAT_ALL
    int32_t start;
    int32_t result;
    int32_t position;
    std::vector<std::string> sent;
  } cases[] = {
      {__LINE__, {"4"}, 0, 2, 0, 4, {"4", "5"}},
      {__LINE__, {"4", "5"}, 0, 2, 9, -1, {"4", "5"}},
      {__LINE__, {"4", "5", "1"}, 3, 2, 0, 1, {"4", "5", "1", "2"}},
      {__LINE__, {"1", "2", "3", "4", "5"}, 3, 2, 9, -1, {"4", "5", "1", "2", "3", "4"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    binding_->repeat = 0;
    binding_->play_mode = 0;
    upnp_cp_queue_set_playmode(queue_, binding_, c.mode);
    refuse({});
    ASSERT_EQ(upnp_cp_queue_skipto(queue_, 0, 0, c.start, nullptr, nullptr), 0);
    refuse(c.refused);
    renderer_.clear();
    EXPECT_EQ(upnp_cp_queue_play_next_valid(queue_, 0, &position), c.result);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(sent(), c.sent);
  }

  // The user stop: 20, the active flag cleared, nothing sent; play clears
  // the stop and plays the current object.
  refuse({});
  binding_->stopped = 1;
  binding_->active = 1;
  renderer_.clear();
  EXPECT_EQ(upnp_cp_queue_play_next_valid(queue_, 0, &position), 20);
  EXPECT_EQ(binding_->active, 0);
  EXPECT_TRUE(sent().empty());
  const std::string was = current();
  ASSERT_EQ(upnp_cp_queue_play(queue_, 0, &position), 0);
  EXPECT_EQ(binding_->stopped, 0);
  EXPECT_EQ(binding_->active, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{was});

  // While the control point stops nothing is tried.
  g_server_running.store(0);
  EXPECT_EQ(upnp_cp_queue_play_next_valid(queue_, 0, &position), 11);
  g_server_running.store(1);
}

TEST_F(CpQueuePlay, UrlObjectsCarryNormalisedMetadata) {
  const char plain_item[] = "<item id=\"u\"><dc:title>A &amp; B</dc:title></item>";
  const std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">" +
                           std::string(plain_item) + "</DIDL-Lite>";
  const struct {
    int line;
    const char *metadata;
    bool wrapped;  // escaped DIDL-Lite around the item
  } cases[] = {
      {__LINE__, plain_item, true},
      {__LINE__, "&lt;item id=&quot;u&quot;&gt;&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;&lt;/item&gt;", true},
      {__LINE__, "<container id=\"u\"><dc:title>A &amp; B</dc:title></container>", true},
      {__LINE__, didl.c_str(), true},
      {__LINE__, "&lt;DIDL-Lite&gt;as is", true},
      {__LINE__, "plain words", false},
      {__LINE__, " <item/>", false},
      {__LINE__, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    char *out = upnp_cp_normalize_uri_metadata(c.metadata);
    EXPECT_EQ(out != nullptr, c.wrapped);
    if (out) {
      EXPECT_EQ(std::string(out).rfind("&lt;DIDL-Lite", 0), 0u) << out;
      if (c.metadata[0] != '&') {
        // The element survives one unescape as XML with its title.
        upnp_xml_node *tree = upnp_xml_parse(xml_unescape(out).c_str());
        ASSERT_NE(tree, nullptr) << out;
        EXPECT_STREQ(upnp_xml_find_tag_value(tree, "dc:title"), "A & B");
        upnp_xml_release(tree);
      } else if (c.metadata[4] == 'D') {
        EXPECT_STREQ(out, c.metadata);
      }
    }
    upnp_mem_deleter{}(out);
  }

  // A URL object goes to the renderer with that metadata.
  ASSERT_EQ(upnp_cp_queue_add_object(queue_, nullptr, nullptr, plain_item, "http://127.0.0.1:9/u.mp3", -1, -1, 0,
                                     nullptr, 1, nullptr, nullptr),
            0);
  set_state("PLAYING");
  int32_t position = -9, playable = -9;
  ASSERT_EQ(upnp_cp_queue_skip(queue_, 0, 1, UPNP_CP_QUEUE_STEP_FIRST, &position, &playable), 0);
  EXPECT_EQ(playable, 1);
  std::string body;
  for (const SoapStub::Request &r : renderer_.requests())
    if (r.action == "SetAVTransportURI") body = r.body;
  EXPECT_EQ(xml_unescape(element_or_empty(body, "CurrentURI")), "http://127.0.0.1:9/u.mp3");
  // Escaped DIDL-Lite, as the renderer reads it out of the envelope.
  EXPECT_EQ(element_or_empty(body, "CurrentURIMetaData").rfind("&lt;DIDL-Lite", 0), 0u) << body;
  // An object with neither id nor URL cannot be prepared.
  upnp_cp_queue_object *o = queue_->first_object;
  upnp_free_impl(o->url);
  o->url = nullptr;
  EXPECT_EQ(upnp_cp_queue_skip(queue_, 0, 1, UPNP_CP_QUEUE_STEP_FIRST, &position, &playable), 500);
  EXPECT_EQ(binding_->pending, 0);
}

// The container fill: pages of 30 until the server's list ends, however
// it says so, and never for ever.
TEST_F(CpQueuePlay, FillPagesThroughAContainer) {
  struct Case {
    int line;
    int32_t items;          // in the container
    bool total_known;       // TotalMatches given
    int32_t broken_page;    // this page (from 0) claims items without a Result; -1 none
    bool garbage;           // the broken page has an unparsable Result instead
    int32_t fault_page;     // this page answers 701; -1 none
    int32_t renderer;       // -1: no filter
    int32_t result, added, first_position;
    int32_t browses;
  };
  const Case cases[] = {
      // Every tenth object is a container, never added.
      {__LINE__, 70, true, -1, false, -1, -1, 0, 63, 2, 3},
      {__LINE__, 70, false, -1, false, -1, -1, 0, 63, 2, 4},
      {__LINE__, 60, true, -1, false, -1, -1, 0, 54, 2, 2},
      {__LINE__, 0, true, -1, false, -1, -1, 0, 0, -1, 1},
      {__LINE__, 70, true, 1, false, -1, -1, 0, 27, 2, 2},
      {__LINE__, 70, false, 1, true, -1, -1, 0, 27, 2, 2},
      {__LINE__, 70, true, -1, false, 2, -1, 701, 54, 2, 3},
      // With a renderer the videos (every third object) are left out too.
      {__LINE__, 45, true, -1, false, -1, 0, 0, 27, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_cp_queue_clear(queue_, 0);
    fill({"a", "b"});
    server_.clear();
    server_.respond([c](const SoapStub::Request &r) -> std::string {
      if (r.action != "Browse") return "";
      const int32_t start = std::stoi(element_or_empty(r.body, "StartingIndex"));
      const int32_t page = start / 30;
      if (page == c.fault_page) return soap_fault(701, "No such object");
      std::string objects;
      int32_t n = 0;
      for (int32_t i = start; i < c.items && n < 30; ++i, ++n)
        objects += i % 10 == 9 ? "<container id=\"k" + std::to_string(i) + "\"/>"
                                : item((c.renderer >= 0 && i % 3 == 2 ? "v" : "") + std::to_string(i));
      if (page == c.broken_page)
        return c.garbage ? soap_answer("Browse", UPNP_CP_SERVICE_TYPE_CDS,
                                       "<Result>no markup here</Result><NumberReturned>30</NumberReturned>"
                                       "<TotalMatches>0</TotalMatches>")
                         : browse_answer("", n, c.total_known ? c.items : 0, false);
      return browse_answer(objects, n, c.total_known ? c.items : 0);
    });
    int32_t added = -9, first = -9;
    EXPECT_EQ(upnp_cp_queue_add_children(queue_, "c", 0, 1, c.renderer, 1, &added, &first), c.result);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(first, c.first_position);
    EXPECT_EQ(static_cast<int32_t>(queue_->object_count), 2 + c.added);
    EXPECT_EQ(static_cast<int32_t>(queue_->selected_count), c.added);
    EXPECT_EQ(static_cast<int32_t>(server_.count()), c.browses);
    for (const SoapStub::Request &r : server_.requests()) {
      EXPECT_EQ(element_or_empty(r.body, "RequestedCount"), "30");
      EXPECT_EQ(element_or_empty(r.body, "Filter"), c.renderer >= 0 ? "res@protocolInfo" : "");
    }
    for (upnp_cp_queue_object *o = queue_->first_object; o; o = o->next) {
      EXPECT_NE(o->object_id[0], 'k');
      EXPECT_NE(o->object_id[0], 'v');
    }
  }
  EXPECT_EQ(upnp_cp_queue_add_children(queue_, "c", 0, 0, 5, 1, nullptr, nullptr), 1);  // no such renderer
}

// A server whose pages hold more objects than they count, or than were
// asked for: each page is taken only as far as its count and the page
// size, and the next page starts after the objects taken, so every object
// is added once.
TEST_F(CpQueuePlay, FillTakesAPageOnlyAsFarAsItsCount) {
  const struct {
    int line;
    int32_t items;      // in the container
    int32_t holds;      // objects a page carries from its start
    int32_t announced;  // NumberReturned of every page
    int32_t added;
    int32_t browses;
  } cases[] = {
      {__LINE__, 100, 100, 30, 90, 4},  // more than counted: 30 a page
      {__LINE__, 100, 100, 90, 90, 4},  // counts more than asked: 30 a page
      {__LINE__, 40, 40, 10, 36, 4},    // counts fewer: that many a page
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_cp_queue_clear(queue_, 0);
    server_.clear();
    server_.respond([c](const SoapStub::Request &r) -> std::string {
      if (r.action != "Browse") return "";
      const int32_t start = std::stoi(element_or_empty(r.body, "StartingIndex"));
      std::string objects;
      for (int32_t i = start; i < c.items && i < start + c.holds; ++i)
        objects += i % 10 == 9 ? "<container id=\"k" + std::to_string(i) + "\"/>" : item(std::to_string(i));
      return browse_answer(objects, start < c.items ? c.announced : 0, c.items);
    });
    int32_t added = -9;
    EXPECT_EQ(upnp_cp_queue_add_children(queue_, "c", 0, 1, -1, 1, &added, nullptr), 0);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(static_cast<int32_t>(queue_->object_count), c.added);
    EXPECT_EQ(static_cast<int32_t>(server_.count()), c.browses);
    std::vector<std::string> ids;
    for (upnp_cp_queue_object *o = queue_->first_object; o; o = o->next) ids.push_back(o->object_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an object was added twice";
  }
}

// A fill whose first page takes its time while three other threads add,
// remove and step on the same queue: the page is answered only after they
// are done, which they can only be when the fill does not hold the lock
// while it waits for the server.
TEST_F(CpQueuePlay, SlowFillDoesNotHoldOthersUp) {
  fill({"1", "2", "3"});
  std::mutex m;
  std::condition_variable cv;
  bool others_done = false, browse_started = false, page_timed_out = false;
  server_.respond([&](const SoapStub::Request &r) -> std::string {
    if (r.action != "Browse") return "";
    if (element_or_empty(r.body, "BrowseFlag") == "BrowseMetadata")
      return browse_answer(item(xml_unescape(element_or_empty(r.body, "ObjectID"))), 1, 1);
    const int32_t start = std::stoi(element_or_empty(r.body, "StartingIndex"));
    if (start == 0) {
      std::unique_lock<std::mutex> g(m);
      browse_started = true;
      cv.notify_all();
      page_timed_out = !cv.wait_for(g, std::chrono::seconds(30), [&] { return others_done; });
    }
    std::string objects;
    int32_t n = 0;
    for (int32_t i = start; i < 50 && n < 30; ++i, ++n) objects += item("f" + std::to_string(i));
    return browse_answer(objects, n, 50);
  });
  int32_t added = -1, fill_rc = -1;
  std::thread filler([&] { fill_rc = upnp_cp_queue_add_children(queue_, "c", 0, 0, -1, 1, &added, nullptr); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return browse_started; }));
  }
  std::atomic<int> failures{0}, removed{0};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    for (int i = 0; i < 200; ++i)
      if (upnp_cp_queue_add_object(queue_, ("x" + std::to_string(i)).c_str(), nullptr, nullptr, nullptr, 0, i % 5,
                                   0, nullptr, 1, nullptr, nullptr) != 0)
        ++failures;
  });
  others.emplace_back([&] {
    for (int i = 0; i < 100; ++i) removed += upnp_cp_queue_remove_object_at(queue_, i % 4, 1) == 0;
  });
  others.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      int32_t position = -1;
      upnp_cp_queue_skip(queue_, 0, 0, i % 2 ? UPNP_CP_QUEUE_STEP_FIRST : UPNP_CP_QUEUE_STEP_NEXT, &position, nullptr);
      upnp_cp_queue_move_objects(queue_, 0, 2, 2, 1, nullptr, nullptr);
    }
  });
  for (std::thread &t : others) t.join();
  {
    std::lock_guard<std::mutex> g(m);
    others_done = true;
  }
  cv.notify_all();
  filler.join();
  EXPECT_FALSE(page_timed_out);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fill_rc, 0);
  EXPECT_EQ(added, 50);
  int32_t filled = 0;
  uint32_t n = 0;
  for (upnp_cp_queue_object *o = queue_->first_object; o; o = o->next, ++n) filled += o->object_id[0] == 'f';
  EXPECT_EQ(filled, 50);
  EXPECT_EQ(n, queue_->object_count);
  EXPECT_EQ(queue_->object_count, static_cast<uint32_t>(3 + 200 - removed.load() + 50));
}

}  // namespace
