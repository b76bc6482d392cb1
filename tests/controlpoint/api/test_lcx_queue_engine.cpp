// The local renderers' hook tables, and the renderer, queue and playback
// commands run through the library in a network namespace of its own,
// against the local AV renderer with recording hooks: what the answers
// say, what the renderer is asked, and what queue events the clients get.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_peer_netns.h"
#include "cp_program_hooks.h"
#include "cp_soap_stub.h"
#include "cp_stream_peer.h"
#include "cp_test_support.h"
#include "lcx_test_support.h"
#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_soap.h"
#include "upnp_cp_ini_file.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"
#include "zr_ldmr.h"

namespace {

using cp_test::count_of;
using cp_test::element;
using cp_test::make_song;
using cp_test::query;
using cp_test::take;

// ---- A local renderer of recording hooks ----

struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::string> listened;
  uint32_t state = 0;
  int64_t duration = 0;
  int64_t size = 0;
  std::string playing;  // the URL the renderer plays, as it answers
  void log(const std::string &call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

Recorder &rec() {
  static Recorder r;
  return r;
}

int32_t protocol_info(char *buffer, int32_t size) {
  rec().log("protocol");
  snprintf(buffer, static_cast<size_t>(size), "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*");
  return 0;
}
int32_t get_state(uint32_t *state, int64_t *, int64_t *, int64_t *duration, int64_t *size) {
  if (state) *state = rec().state;
  if (duration) *duration = rec().duration;
  if (size) *size = rec().size;
  return 0;
}
int32_t set_play_info(const char *url, const char *) {
  rec().log(std::string("set ") + (url ? url : ""));
  std::lock_guard<std::mutex> guard(rec().lock);
  rec().playing = url ? url : "";
  return 0;
}
int32_t get_play_info(char *url, int32_t url_size, char *, int32_t) {
  std::lock_guard<std::mutex> guard(rec().lock);
  snprintf(url, static_cast<size_t>(url_size), "%s", rec().playing.c_str());
  return 0;
}
int32_t set_next_play_info(const char *url, const char *) {
  rec().log(std::string("next ") + (url ? url : ""));
  return 0;
}
int32_t get_next_play_info(char *, int32_t, char *, int32_t) {
  rec().log("get next");
  return 0;
}
int32_t play() {
  rec().log("play");
  return 0;
}
int32_t stop() {
  rec().log("stop");
  return 0;
}
int32_t seek_bytes(int64_t target) {
  rec().log("bytes " + std::to_string(target));
  return 0;
}
int32_t seek_time(int64_t target) {
  rec().log("time " + std::to_string(target));
  return 0;
}
int32_t listener(int32_t service, int32_t, int32_t id, const char *fragment) {
  std::lock_guard<std::mutex> guard(rec().lock);
  rec().listened.push_back(std::to_string(service) + " " + std::to_string(id) + " " + fragment);
  return 0;
}

zr_ldmr_hooks recording_table() {
  zr_ldmr_hooks hooks = {};
  hooks.get_protocol_info = protocol_info;
  hooks.get_state = get_state;
  hooks.set_play_info = set_play_info;
  hooks.get_play_info = get_play_info;
  hooks.set_next_play_info = set_next_play_info;
  hooks.get_next_play_info = get_next_play_info;
  hooks.play = play;
  hooks.stop = stop;
  hooks.seek_bytes = seek_bytes;
  hooks.seek_time = seek_time;
  return hooks;
}

std::vector<int32_t> g_removed;
int32_t record_removal(int32_t index) {
  g_removed.push_back(index);
  return 0;
}

TEST(LocalRenderer, HookTableForwardersPublishingSeekAndEvents) {
  upnp_mem_init();
  upnp_client_register_errors();
  zr_ldmr_api_hooks api = {};
  api.remove_renderer = record_removal;
  zr_ldmr_set_api_hooks(&api);
  zr_ldmr_clear_hooks();
  rec().take();

  // Disabled or without a hook: 13, and the hook is not called.
  EXPECT_EQ(zr_ldmr_play(), 13);
  EXPECT_EQ(zr_ldmr_enable(1), 13);
  zr_ldmr_set_hooks(protocol_info, nullptr, get_state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, set_play_info, nullptr, set_next_play_info, get_next_play_info, nullptr,
                    nullptr, play, nullptr, stop, nullptr, nullptr, seek_bytes, seek_time, nullptr, nullptr);
  EXPECT_EQ(zr_ldmr_play(), 13);
  EXPECT_TRUE(rec().take().empty());
  EXPECT_EQ(zr_ldmr_get_cp_pointers(4096).play, nullptr);

  // Enabled: each forwarder reaches its slot; the 16th and 17th arguments
  // are the next-play-info hooks, and the engine's pointers are published.
  EXPECT_EQ(zr_ldmr_enable(1), 0);
  EXPECT_EQ(zr_ldmr_enable(1), 0);
  EXPECT_EQ(zr_ldmr_set_next_playinfo("http://n", nullptr), 0);
  EXPECT_EQ(zr_ldmr_get_next_playinfo(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(zr_ldmr_set_playinfo("http://c", nullptr), 0);
  EXPECT_EQ(zr_ldmr_skip_to_next(), 13);
  EXPECT_EQ(rec().take(), (std::vector<std::string>{"next http://n", "get next", "set http://c"}));
  const zr_ldmr_cp_pointers published = zr_ldmr_get_cp_pointers(4096);
  EXPECT_EQ(published.setNextPlayInfo, set_next_play_info);
  EXPECT_EQ(published.play, play);
  EXPECT_EQ(upnp_ldmr_play(4096), 0);
  EXPECT_EQ(upnp_ldmr_play(4097), 13);
  EXPECT_EQ(upnp_ldmr_play(7), 13);
  char *sink = nullptr;
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4096, &sink), 0);
  EXPECT_NE(sink, nullptr);
  upnp_safe_free(reinterpret_cast<void **>(&sink));
  upnp_safe_free(reinterpret_cast<void **>(&sink));
  upnp_safe_free(nullptr);
  rec().take();

  // Percent seek: capped at 100 of the duration by time; by bytes without
  // a duration; percent 0 by time.
  struct seek_case {
    int line;
    uint32_t percent;
    int64_t duration, size;
    const char *expected;
  } seeks[] = {
      {__LINE__, 150, 200000, 0, "time 200000"},
      {__LINE__, 50, 0, 1000, "bytes 500"},
      {__LINE__, 150, 0, 1000, "bytes 1000"},
      {__LINE__, 0, 0, 0, "time 0"},
  };
  for (const seek_case &c : seeks) {
    rec().duration = c.duration;
    rec().size = c.size;
    EXPECT_EQ(zr_ldmr_seek_percent(c.percent), 0) << c.line;
    EXPECT_EQ(rec().take(), std::vector<std::string>{c.expected}) << c.line;
  }

  // Events: mute 5 is written as 1, an empty status posts nothing.
  zr_ldmr_register_event_listener(listener);
  zr_ldmr_event_mute(0, 5);
  zr_ldmr_event_status(0, "");
  zr_ldmr_event_status(0, nullptr);
  {
    std::lock_guard<std::mutex> guard(rec().lock);
    ASSERT_EQ(rec().listened.size(), 1u);
    EXPECT_EQ(rec().listened[0], "8 3 &lt;Mute val=&quot;1&quot; channel=&quot;Master&quot;/&gt;");
    rec().listened.clear();
  }
  zr_ldmr_register_event_listener(nullptr);

  // An all-empty table disables the renderer, takes it off the list and
  // empties the published pointers.
  g_removed.clear();
  EXPECT_EQ(zr_ldmr_set_hook_table(nullptr), 0);
  EXPECT_EQ(zr_ldmr_is_enabled(), 0);
  EXPECT_EQ(g_removed, std::vector<int32_t>{4096});
  EXPECT_EQ(zr_ldmr_get_cp_pointers(4096).play, nullptr);
  EXPECT_EQ(upnp_ldmr_play(4096), 13);

  // The image renderer: its own name, slots and index.
  char *name = zr_ldmr_img_get_name();
  EXPECT_STREQ(name, "Local Image Renderer");
  upnp_safe_free(reinterpret_cast<void **>(&name));
  zr_ldmr_img_hooks image = {};
  image.get_protocol_info = protocol_info;
  image.play = play;
  zr_ldmr_img_set_hook_table(&image);
  EXPECT_EQ(zr_ldmr_img_enable(1), 0);
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4097, &sink), 0);
  upnp_safe_free(reinterpret_cast<void **>(&sink));
  EXPECT_EQ(zr_ldmr_img_play(), 0);
  EXPECT_EQ(zr_ldmr_img_stop(), 13);
  // The positional set-up fills the same slots, and each forwarder reaches
  // its own slot: every filled one answers its slot's number, an empty one 13.
  ASSERT_EQ(zr_ldmr_img_set_hooks(
                [](char *, int32_t) -> int32_t { return 100; }, nullptr, nullptr, nullptr, nullptr, nullptr,
                [](const char *, const char *) -> int32_t { return 106; }, nullptr,
                [](const char *, const char *) -> int32_t { return 108; },
                [](char *, int32_t, char *, int32_t) -> int32_t { return 109; }, nullptr, nullptr, play, nullptr,
                nullptr, []() -> int32_t { return 115; }, []() -> int32_t { return 116; }, nullptr, nullptr),
            0);
  char text[8] = "";
  EXPECT_EQ(zr_ldmr_img_get_protocol_info(text, sizeof text), 100);
  EXPECT_EQ(zr_ldmr_img_set_playinfo("http://h/1", ""), 106);
  EXPECT_EQ(zr_ldmr_img_get_playinfo(text, sizeof text, text, sizeof text), 13);
  EXPECT_EQ(zr_ldmr_img_set_next_playinfo("http://h/2", ""), 108);
  EXPECT_EQ(zr_ldmr_img_get_next_playinfo(text, sizeof text, text, sizeof text), 109);
  EXPECT_EQ(zr_ldmr_img_play(), 0);
  EXPECT_EQ(zr_ldmr_img_skip_to_next(), 115);
  EXPECT_EQ(zr_ldmr_img_skip_to_prev(), 116);
  EXPECT_EQ(zr_ldmr_get_device_index(), 4096u);
  EXPECT_EQ(zr_ldmr_img_get_device_index(), 4097u);
  zr_ldmr_img_clear_hooks();
  EXPECT_EQ(zr_ldmr_img_play(), 13);
  zr_ldmr_set_api_hooks(nullptr);
  rec().take();
}

// ---- Renderer commands against a scripted network renderer ----

class LcxRendererCommands : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    cp_test::put_device(UPNP_CP_RENDERER, 0, "uuid:r0", cp_test::description("MediaRenderer", "uuid:r0", "r", ""),
                        UPNP_CP_STATE_VALID, renderer_.base().c_str());
    ASSERT_TRUE(upnp_cp_lock_section());
    set(&g_cp_renderers[0].avt.control_url, "/avt");
    set(&g_cp_renderers[0].rcs.control_url, "/rcs");
    // A renderer whose description gave no usable maximum volume.
    g_cp_renderers[0].max_volume = 0;
    upnp_cp_unlock_section();
    session_.api = 1;
    session_.socket = -1;
    session_.current_renderer = -1;
    session_.current_server = -1;
    for (const char *action : {"SetVolumeDB", "Seek", "Stop"})
      renderer_.answer(action, cp_test::soap_answer(action, UPNP_CP_SERVICE_TYPE_AVT, ""));
    renderer_.answer("GetPositionInfo",
                     cp_test::soap_answer("GetPositionInfo", UPNP_CP_SERVICE_TYPE_AVT,
                                          "<Track>1</Track><TrackDuration>0:00:10</TrackDuration>"
                                          "<RelTime>0:00:01</RelTime>"));
  }
  static void set(char **field, const char *text) {
    if (*field) upnp_free_impl(*field);
    *field = upnp_strdup_impl(text);
  }
  std::string run(const std::string &command) {
    upnp_xml_node *tree = upnp_xml_parse(command.c_str());
    std::string answer = take_answer(zr_lcx_process_cmds_simple(tree, &session_));
    upnp_xml_release(tree);
    return answer;
  }
  static std::string take_answer(upnp_string *s) {
    std::string text = s && s->data ? std::string(s->data, s->length) : "<null>";
    upnp_string_free(s);
    return text;
  }
  std::string body_of(const std::string &action) {
    for (const cp_test::SoapStub::Request &r : renderer_.requests())
      if (r.action == action) return r.body;
    return "";
  }
  cp_test::SoapStub renderer_;
  zr_lcx_session session_{};
};

TEST_F(LcxRendererCommands, AnswersAndWhatTheRendererIsSent) {
  std::string answer = run("<GetPositionInfo cmdseq=\"3\"><Index>0</Index></GetPositionInfo>");
  EXPECT_EQ(answer.rfind("<PositionInfo cmdseq=\"3\"><Index>0</Index><Result code=\"0\">OK</Result><Index>0</Index>"
                         "<GetPositionInfoResponse>", 0),
            0u)
      << answer;
  EXPECT_NE(answer.find("<RelTime>0:00:01</RelTime>"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 15), "</PositionInfo>");

  answer = run("<SetVolumeDB><Index>0</Index><Volume>-5</Volume></SetVolumeDB>");
  EXPECT_EQ(answer, "<SetVolumeDB><Result code=\"0\">OK</Result><Index>0</Index></SetVolumeDB>");
  EXPECT_NE(body_of("SetVolumeDB").find("<DesiredVolume>-5</DesiredVolume>"), std::string::npos);

  answer = run("<GetMaxVolume><Index>0</Index></GetMaxVolume>");
  EXPECT_EQ(answer, "<GetMaxVolume><Result code=\"0\">OK</Result><Index>0</Index><MaxVolume>100</MaxVolume>"
                    "</GetMaxVolume>");

  answer = run("<SeekTime><Index>0</Index><Position>61500</Position></SeekTime>");
  EXPECT_EQ(answer, "<SeekTime><Result code=\"0\">OK</Result><Index>0</Index><Position>61500</Position></SeekTime>");
  EXPECT_NE(body_of("Seek").find("<Unit>REL_TIME</Unit><Target>00:01:01</Target>"), std::string::npos)
      << body_of("Seek");

  // Stop without a queue for the renderer only stops it.
  answer = run("<Stop><Index>0</Index></Stop>");
  EXPECT_EQ(answer, "<Stop><Result code=\"0\">OK</Result><Index>0</Index></Stop>");
  EXPECT_FALSE(body_of("Stop").empty());
}

// ---- Commands and the playback engine in a running library ----

const std::string k_queue_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/lcx_queue_engine";

// The session's default queue lasts one query: commands name their queue.
std::string g_queue;

// A command on g_queue: "<Name>" + QueueID + inner + "</Name>".
std::string on_queue(const std::string &name, const std::string &inner = "") {
  return query("<" + name + "><QueueID>" + g_queue + "</QueueID>" + inner + "</" + name + ">");
}

std::mutex g_queue_events_lock;
std::vector<std::string> g_queue_events;

// Keeps the queue events and hands everything on to the library's own
// handler (which also ends the connection at the shutdown).
int32_t collect_event(int32_t kind, upnp_string *text, void *a, void *b) {
  if (kind == ZR_LCX_API_EVENT && text && text->data && std::strstr(text->data, "<QueueEvent>")) {
    std::lock_guard<std::mutex> guard(g_queue_events_lock);
    g_queue_events.push_back(text->data);
  }
  return zr_lcx_api_event_handler(kind, text, a, b);
}

std::vector<std::string> take_events() {
  std::lock_guard<std::mutex> guard(g_queue_events_lock);
  std::vector<std::string> out;
  out.swap(g_queue_events);
  return out;
}

// The part of the console program's hooks these tests need: the local
// renderers' way into the library and its queue engine.
void install_program_hooks() {
  zr_ldmr_api_hooks local = {};
  local.conn_init = zr_lcx_conn_init;
  local.queue_updated = zr_lcx_ldmr_updated;
  zr_ldmr_set_api_hooks(&local);
}

// The media the queue objects name: a head with the MIME type of the
// extension, no body.
cp_test::StreamPeer *g_media = nullptr;

bool answer_media_by_extension(int sock, const std::string &request, int) {
  const bool picture = request.find(".jpg ") != std::string::npos;
  cp_test::StreamPeer::send_all(sock, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                          (picture ? "image/jpeg" : "audio/mpeg") +
                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return false;
}

std::string media_url(int n, const char *mime) {
  return g_media->url(std::to_string(n) + (std::strstr(mime, "image/") ? ".jpg" : ".mp3"));
}

std::string item(int n, const char *mime) {
  return "<item id=\"i" + std::to_string(n) + "\"><dc:title>t</dc:title><res protocolInfo=\"http-get:*:" + mime +
         ":*\">" + media_url(n, mime) + "</res></item>";
}

// A queue of n URL objects on the local AV renderer, as the session's
// default queue.
std::string make_url_queue(zm_test::Checks &checks, int n, const char *mime = "audio/mpeg") {
  std::string answer = query("<CreateQueue default=\"true\"><RendererIndex>4096</RendererIndex></CreateQueue>");
  checks.expect(answer.find("<Result code=\"0\">") != std::string::npos, __LINE__, answer);
  const std::string id = element(answer, "QueueID");
  for (int i = 0; i < n; ++i) {
    answer = query("<AddToQueue><QueueID>" + id + "</QueueID><URL>" + media_url(i, mime) + "</URL><MetaData>" + item(i, mime) + "</MetaData><Selected>true</Selected></AddToQueue>");
    checks.expect(element(answer, "Index") == std::to_string(i), __LINE__, answer);
  }
  return id;
}

// Reports a transport state as the application would, and waits for the
// engine's queue events (count of them), bounded.
std::vector<std::string> report(uint32_t state, size_t events) {
  rec().state = state;
  zr_ldmr_event_state(state);
  zm_test::wait_until(
      [events] {
        std::lock_guard<std::mutex> guard(g_queue_events_lock);
        return g_queue_events.size() >= events;
      },
      5);
  return take_events();
}

std::string engine_run() {
  zm_test::Checks checks;
  upnp_mem_init();
  cp_test::StreamPeer media(answer_media_by_extension);
  g_media = &media;
  install_program_hooks();
  int32_t rc = -1;
  char out[256] = "";
  const std::string start = "StartLCX lcxqueueengine -appdata " + k_queue_scratch + " -inipath " + k_queue_scratch +
                            " -logfile stdout";
  rc = zr_lcx_ioctl(nullptr, start.c_str(), sizeof out, out);
  checks.expect(rc == 0, __LINE__, "started");
  zr_lcx_register_api_callback(collect_event);
  zr_ldmr_hooks hooks = recording_table();
  zr_ldmr_set_hook_table(&hooks);
  checks.expect(zr_ldmr_enable(1) == 0, __LINE__, "local renderer enabled");

  // Renderer commands: failures and texts.
  struct answer_case {
    int line;
    const char *command;
    const char *expected;
  } answers[] = {
      {__LINE__, "<GetTransportInfo cmdseq=\"7\"/>",
       "<TransportInfo cmdseq=\"7\"><Result code=\"1\">No index specified and no default set</Result></TransportInfo>"},
      {__LINE__, "<SetVolume><Index>5</Index><Volume>-5</Volume></SetVolume>",
       "<SetVolume><Result code=\"2\">No volume specified</Result><Index>5</Index></SetVolume>"},
      {__LINE__, "<SetMute><Index>5</Index><Mute>TRUE</Mute></SetMute>",
       "<SetMute><Result code=\"2\">Invalid mute value</Result><Index>5</Index></SetMute>"},
      {__LINE__, "<SeekPct><Index>5</Index><Position>101</Position></SeekPct>",
       "<SeekPct><Result code=\"2\">Seek position missing or invalid</Result><Index>5</Index></SeekPct>"},
      {__LINE__, "<SeekPct><Index>5</Index><Position>-1</Position></SeekPct>",
       "<SeekPct><Result code=\"2\">Seek position missing or invalid</Result><Index>5</Index></SeekPct>"},
      {__LINE__, "<GetQueues><RendererIndex>x</RendererIndex></GetQueues>",
       "<GetQueues><Result code=\"1\">"},
      {__LINE__, "<CreateQueue><RendererIndex>99</RendererIndex><QueueID>q99</QueueID></CreateQueue>",
       "<CreateQueue><Result code=\"1\">"},
      {__LINE__, "<BrowseQueue><QueueID>q99</QueueID></BrowseQueue>",
       "<BrowseQueue><QueueID>q99</QueueID><Result code=\"2\">No such queue</Result></BrowseQueue>"},
      {__LINE__, "<ReleaseQueue/>", "<ReleaseQueue><Result code=\"2\">Missing QueueID</Result></ReleaseQueue>"},
  };
  for (const answer_case &c : answers) {
    const std::string answer = query(c.command);
    checks.expect(answer.rfind(c.expected, 0) == 0, c.line, answer);
  }

  // Queue commands on five objects.
  const std::string id = make_url_queue(checks, 5);
  g_queue = id;
  std::string answer = query("<CreateQueue><QueueID>" + id + "</QueueID></CreateQueue>");
  checks.expect(answer.find("<Result code=\"12\">") != std::string::npos, __LINE__, "duplicate: " + answer);
  answer = query("<GetQueues/>");
  checks.expect(count_of(answer, "<QueueID") == 1, __LINE__, "one queue: " + answer);
  answer = on_queue("ChangeQueueObjectSelection", "<Index select=\"false\">0</Index><Index select=\"toggle\">2</Index>"
                 "<Index select=\"true\">1</Index><Index select=\"false\">4</Index>");
  checks.expect(answer.find("<Index selected=\"false\">0</Index><Index selected=\"false\">2</Index>"
                            "<Index selected=\"false\">4</Index></ChangeQueueObjectSelection>") != std::string::npos,
                __LINE__, "selection: " + answer);
  answer = on_queue("BrowseQueue", "<SelectedOnly>true</SelectedOnly><StartIndex>0</StartIndex>"
                 "<RequestCount>10</RequestCount>");
  checks.expect(count_of(answer, "<Object ") == 2 && element(answer, "LastIndex") == "5" &&
                    element(answer, "TotalSelected") == "2",
                __LINE__, "browse selected: " + answer);
  answer = on_queue("BrowseQueue", "<StartIndex>0</StartIndex><RequestCount>0</RequestCount>");
  checks.expect(count_of(answer, "<Object ") == 0 && element(answer, "LastIndex") == "0", __LINE__, answer);
  answer = on_queue("RemoveFromQueue", "<Index>4</Index><Index>4</Index><Index>9</Index>");
  checks.expect(answer.find("<Result code=\"0\">OK</Result>") != std::string::npos &&
                    count_of(answer, "<Index>4</Index>") == 2,
                __LINE__, "remove: " + answer);
  answer = on_queue("GetQueueInfo");
  checks.expect(element(answer, "Count") == "4", __LINE__, answer);

  // Play settings: a refused mode still applies the flags.
  answer = on_queue("ChangeQueuePlayMode", "<PlayMode>random</PlayMode><Repeat>true</Repeat><Consume>true</Consume>"
                 "<SlideshowInterval>1</SlideshowInterval>");
  checks.expect(answer.find("<SlideshowInterval>1</SlideshowInterval><PlayMode>Normal</PlayMode><Repeat>true</Repeat>"
                            "<Consume>true</Consume><SelectedOnly>false</SelectedOnly><Result code=\"2\">") !=
                    std::string::npos,
                __LINE__, "random: " + answer);
  on_queue("ChangeQueuePlayMode", "<PlayMode>NORMAL</PlayMode><Repeat>false</Repeat><Consume>false</Consume>");

  // Playback: the last object in NORMAL sends one Stopped.
  rec().take();
  take_events();
  answer = on_queue("PlayQueue", "<StartIndex>3</StartIndex>");
  checks.expect(element(answer, "CurrentIndex") == "3" && answer.find("<Result code=\"0\">") != std::string::npos,
                __LINE__, "play: " + answer);
  std::vector<std::string> events = report(1, 0);
  events = report(0, 1);
  checks.expect(events.size() == 1 && events[0].find("<Stopped/>") != std::string::npos, __LINE__,
                "end of the queue: " + (events.empty() ? std::string("none") : events[0]));

  // A STOPPED while starting neither removes nor advances; the next one
  // does; after Stop a PLAYING report is answered by a stop.
  on_queue("PlayQueue", "<StartIndex>0</StartIndex>");
  events = report(0, 0);
  answer = on_queue("GetPlayQueueInfo");
  checks.expect(element(answer, "CurrentIndex") == "0" && element(answer, "Pending") == "3", __LINE__,
                "starting: " + answer);
  report(1, 0);
  events = report(0, 1);
  checks.expect(events.size() == 1 && events[0].find("<Playing>1</Playing>") != std::string::npos, __LINE__,
                "advance: " + (events.empty() ? std::string("none") : events[0]));
  rec().take();
  answer = query("<Stop><Index>4096</Index></Stop>");
  events = take_events();
  checks.expect(events.size() == 1 && events[0].find("<Stopped/>") != std::string::npos, __LINE__, "user stop");
  rec().take();
  report(1, 0);
  std::vector<std::string> calls = rec().take();
  checks.expect(calls == std::vector<std::string>{"stop"}, __LINE__, "stop again after a user stop");
  // Another control point plays its own URL there: the queue lets the
  // renderer go and says so, once, and stops nothing then or later.
  {
    std::lock_guard<std::mutex> guard(rec().lock);
    rec().playing = "http://192.0.2.7/other.mp3";
  }
  events = report(1, 1);
  calls = rec().take();
  checks.expect(calls.empty() && events.size() == 1 &&
                    events[0].find("<RendererIndex>4096</RendererIndex><Stopped/><Released/>") != std::string::npos,
                __LINE__, "taken over: " + (events.empty() ? std::string("no event") : events[0]));
  events = report(1, 0);
  calls = rec().take();
  checks.expect(calls.empty() && events.empty(), __LINE__, "nothing stopped once released");

  // While the queue plays there, a renderer that holds another control
  // point's URI when it reports PLAYING, STOPPED (that control point's
  // SetAVTransportURI stopped the queue's track) or a new URI alone has
  // been taken over: the queue says so once, sends the renderer nothing,
  // and the end of the other URI does not advance the queue. A renderer
  // that holds no URI at the end of a track was given none, unless the
  // report itself named another URI: a report handled late, after the
  // other control point's track ended and the renderer forgot its URI.
  constexpr uint32_t k_uri_alone = 99;
  const std::string other = "http://192.0.2.7/other.mp3", ours = media_url(0, "audio/mpeg");
  const struct {
    int line;
    uint32_t report;
    std::string holds;
    const char *reported;  // the URI the report names; null: a report of the local renderer's own
    bool taken;
  } takeovers[] = {
      {__LINE__, 1, other, nullptr, true},
      {__LINE__, 0, other, nullptr, true},
      {__LINE__, k_uri_alone, other, "", true},
      {__LINE__, 0, "", nullptr, false},
      {__LINE__, 0, "", other.c_str(), true},
      {__LINE__, 1, "", other.c_str(), true},
      {__LINE__, k_uri_alone, "", other.c_str(), true},
      {__LINE__, 0, "", ours.c_str(), false},
      {__LINE__, 0, ours, other.c_str(), false},
  };
  for (const auto &t : takeovers) {
    on_queue("PlayQueue", "<StartIndex>0</StartIndex>");
    report(1, 0);
    rec().take();
    take_events();
    {
      std::lock_guard<std::mutex> guard(rec().lock);
      rec().playing = t.holds;
    }
    if (t.reported) {
      // As the manager hands on a network renderer's event: the queue
      // locked, the URI the event named beside it.
      void *binding = nullptr;
      upnp_cp_queue *queue = zr_lcx_get_queue_for_renderer(zr_lcx_get_api_session(), 4096, &binding);
      checks.expect(queue != nullptr, t.line, "the queue of the local renderer");
      auto *bound = static_cast<upnp_cp_queue_renderer *>(binding);
      if (t.report == k_uri_alone)
        zr_lcx_handle_renderer_uri(queue, bound, 4096, t.reported);
      else
        zr_lcx_handle_renderer_event(queue, bound, 4096, static_cast<int32_t>(t.report), t.reported);
      events = take_events();
    } else {
      events = report(t.report, 1);
    }
    calls = rec().take();
    const std::string event = events.empty() ? std::string("no event") : events[0];
    if (t.taken) {
      checks.expect(calls.empty() && events.size() == 1 &&
                        event.find("<RendererIndex>4096</RendererIndex><Stopped/><Released/>") != std::string::npos,
                    t.line, "taken over: " + event);
      events = report(0, 0);
      calls = rec().take();
      checks.expect(calls.empty() && events.empty(), t.line, "no advance after the takeover");
    } else {
      checks.expect(events.size() == 1 && event.find("<Playing>1</Playing>") != std::string::npos, t.line,
                    "the queue goes on: " + event);
    }
  }
  query("<Stop><Index>4096</Index></Stop>");
  take_events();

  // REPEAT_ONE replays at the same position; with consume it removes the
  // object and stops.
  on_queue("PlayQueue", "<PlayMode>REPEAT_ONE</PlayMode><StartIndex>1</StartIndex>");
  report(1, 0);
  rec().take();
  events = report(0, 1);
  calls = rec().take();
  checks.expect(events.size() == 1 && events[0].find("<Playing>1</Playing>") != std::string::npos &&
                    calls == std::vector<std::string>{"play"},
                __LINE__, "repeat one");
  on_queue("ChangeQueuePlayMode", "<Consume>true</Consume>");
  report(1, 0);
  events = report(0, 1);
  answer = on_queue("GetQueueInfo");
  checks.expect(events.size() == 1 && events[0].find("<Stopped/>") != std::string::npos &&
                    element(answer, "Count") == "3",
                __LINE__, "repeat one with consume: " + answer);

  // DIRECT_1 stops.
  on_queue("PlayQueue", "<PlayMode>DIRECT_1</PlayMode><Consume>false</Consume><StartIndex>0</StartIndex>");
  report(1, 0);
  events = report(0, 1);
  checks.expect(events.size() == 1 && events[0].find("<Stopped/>") != std::string::npos, __LINE__, "direct 1");

  // Object 4 of 10 in NORMAL: CurrentIndex 4, Pending 5.
  query("<ReleaseQueue><QueueID>" + id + "</QueueID></ReleaseQueue>");
  const std::string ten = make_url_queue(checks, 10);
  g_queue = ten;
  on_queue("PlayQueue", "<StartIndex>4</StartIndex>");
  answer = on_queue("GetPlayQueueInfo");
  checks.expect(element(answer, "CurrentIndex") == "4" && element(answer, "Pending") == "5", __LINE__, answer);
  query("<ReleaseQueue><QueueID>" + ten + "</QueueID></ReleaseQueue>");

  // Pictures with interval 1 advance about a second after PLAYING; the
  // queue released while its slideshow sleeps is not touched again.
  const std::string pictures = make_url_queue(checks, 3, "image/jpeg");
  g_queue = pictures;
  on_queue("ChangeQueuePlayMode", "<SlideshowInterval>1</SlideshowInterval>");
  take_events();
  rec().state = 1;
  // Counted from before the play: the advance cannot come earlier than the
  // interval after it, however the threads run (how much later is up to the
  // machine).
  const uint64_t t0 = getSystemTime();
  answer = on_queue("PlayQueue", "<StartIndex>0</StartIndex>");
  checks.expect(zm_test::wait_until([] { return zr_lcx_slideshow_count() == 1; }, 5), __LINE__,
                "slideshow started: " + answer);
  const bool advanced = zm_test::wait_until(
      [] {
        std::lock_guard<std::mutex> guard(g_queue_events_lock);
        return !g_queue_events.empty();
      },
      5);
  const uint64_t waited = getSystemTime() - t0;
  events = take_events();
  checks.expect(advanced && events[0].find("<Playing>1</Playing>") != std::string::npos && waited >= 900, __LINE__,
                "slideshow advance after " + std::to_string(waited) + " ms");
  // An interval set to 0 ends the slideshow without another picture.
  on_queue("ChangeQueuePlayMode", "<SlideshowInterval>0</SlideshowInterval>");
  checks.expect(zm_test::wait_until([] { return zr_lcx_slideshow_count() == 0; }, 5), __LINE__,
                "slideshow ended by interval 0");
  events = take_events();
  checks.expect(events.empty() || events.back().find("<Playing>") == std::string::npos, __LINE__,
                "no picture after interval 0");
  // A slideshow that sleeps through a 3 s interval while its queue goes.
  on_queue("ChangeQueuePlayMode", "<SlideshowInterval>3</SlideshowInterval>");
  on_queue("PlayQueue", "<StartIndex>0</StartIndex>");
  checks.expect(zm_test::wait_until([] { return zr_lcx_slideshow_count() == 1; }, 5), __LINE__,
                "slideshow started again");
  answer = query("<ReleaseQueue><QueueID>" + pictures + "</QueueID></ReleaseQueue>");
  checks.expect(answer.find("<Result code=\"0\">") != std::string::npos, __LINE__, answer);
  checks.expect(zm_test::wait_until([] { return zr_lcx_slideshow_count() == 0; }, 5), __LINE__,
                "slideshow ended with its queue");

  // A queued URL with markup characters comes back as it was given.
  g_queue = "marked";
  query("<CreateQueue><QueueID>marked</QueueID></CreateQueue>");
  on_queue("AddToQueue", "<URL>http://127.0.0.1:1/a.mp3?x=1&amp;y=&lt;b&gt;</URL>");
  answer = on_queue("BrowseQueue", "<StartIndex>0</StartIndex><RequestCount>1</RequestCount>");
  upnp_xml_node *tree = upnp_xml_parse(answer.c_str());
  const char *url = upnp_xml_find_tag_value(tree, "URL");
  checks.expect(url && std::string(url) == "http://127.0.0.1:1/a.mp3?x=1&y=<b>", __LINE__, "URL read back: " + answer);
  upnp_xml_release(tree);

  checks.expect(cp_test::stop_program_library(), __LINE__, "stopped");
  g_media = nullptr;
  return checks.result();
}

TEST(LcxQueueEngine, CommandsAndPlaybackOnTheLocalRenderer) {
  zm_test::run_command({"mkdir", "-p", k_queue_scratch}, 10);
  ZM_RUN_IN_NETNS(engine_run);
}

// ---- The commands and the engine on Debian's gmediarender ----

// Runs body with the library started in the test's namespace and
// gmediarender in a peer namespace joined to it (libupnp will not serve on
// loopback); with a media folder, the project's media server runs beside
// the renderer and catalogues it. body gets the renderer's index and the
// server's (-1 without one).
// The start of the result of an attempt that gmediarender spoiled.

// The renderer of the running attempt and its output, for waits that end
// early when it has failed.
pid_t g_renderer = -1;
std::string g_renderer_out;
// The folder of the running attempt, where the library writes its log.
std::string g_attempt_dir;
// What the running attempt's body suspects the renderer of, besides what
// its output says (cp_test::k_no_event...); "" for nothing.
std::string g_suspicion;
// A second control point (a GUPnP watcher) that subscribed and took no
// event, left running for the judgement of the attempt, and its output.
pid_t g_watcher = -1;
std::string g_watcher_out;

bool renderer_failed() { return !cp_test::gmediarender_failure(g_renderer, g_renderer_out).empty(); }

std::string with_gmediarender(const std::string &folder, const std::string &media,
                              const std::function<void(zm_test::Checks &, int32_t, int32_t)> &body) {
  zm_test::Checks checks;
  // Each attempt in a folder of its own: the library keeps what it knew of
  // its devices in its data folder.
  const zm_test::ScratchDir attempt(folder);
  const std::string &scratch = attempt.path();
  g_attempt_dir = scratch;
  g_suspicion.clear();
  g_watcher = -1;
  cp_test::PeerNamespace peers("zmle0", "zmle1");
  if (!peers.ok()) {
    checks.skip("no second network namespace with a veth pair can be made here");
    return checks.result();
  }
  upnp_mem_init();
  const pid_t renderer = cp_test::start_gmediarender(&peers, "000000000069", scratch + "/gmediarender.out");
  g_renderer = renderer;
  g_renderer_out = scratch + "/gmediarender.out";
  pid_t server = -1;
  if (!media.empty())
    server = peers.start(std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver",
                {"-appdata", scratch + "/ms", "-contentdir", "+A|" + media, "-httpport", "9300", "-friendlyname",
                 "peer-zavrel", "stdout"},
                scratch + "/ms.out");
  install_program_hooks();
  char out[256] = "";
  const std::string start = "StartLCX lcxgmediarender -appdata " + scratch + " -inipath " + scratch +
                            " -logfile " + scratch + "/lcx.log -v 43";
  checks.expect(zr_lcx_ioctl(nullptr, start.c_str(), sizeof out, out) == 0, __LINE__, "started");
  zr_lcx_register_api_callback(collect_event);
  const bool found = zm_test::wait_until(
      [&] {
        return cp_test::device_named(UPNP_CP_RENDERER, "peer-renderer") >= 0 &&
               (media.empty() || cp_test::device_named(UPNP_CP_SERVER, "peer-zavrel") >= 0);
      },
      90);
  checks.expect(found, __LINE__, "the peers were described");
  if (found)
    body(checks, cp_test::device_named(UPNP_CP_RENDERER, "peer-renderer"),
         media.empty() ? -1 : cp_test::device_named(UPNP_CP_SERVER, "peer-zavrel"));
  // A renderer that spoiled the attempt by itself (it died, and is then
  // rightly gone for the control point too, or its player would not start
  // and it answers nothing with the library and our server stopped) is
  // told apart, so that the attempt can be made again.
  bool stopped = false, library_stopped = false;
  const auto stop_ours = [&] {
    if (stopped) return;
    stopped = true;
    library_stopped = cp_test::stop_program_library();
    peers.stop(server);
  };
  std::string held;
  std::string suspected = checks.result().empty() ? "" : cp_test::gmediarender_failure(renderer, g_renderer_out);
  if (suspected.empty() && !checks.result().empty()) suspected = g_suspicion;
  // The watcher that subscribed and passed no event on, asked with our
  // programs stopped to subscribe again: "" when GUPnP gave it an event then
  // or had given it one already, else what it said since. None is asked
  // when it never subscribed.
  const auto ask_watcher_again = [&]() -> std::string {
    const size_t before = zm_test::read_file(g_watcher_out).size();
    if (kill(g_watcher, SIGUSR1) != 0) return "";
    std::string said;
    const bool took = zm_test::wait_until(
        [&] {
          said = zm_test::read_file(g_watcher_out).substr(before);
          return said.find("subscribed\n") != std::string::npos ||
                 said.find("after an event came") != std::string::npos;
        },
        20);
    return took ? "" : said.empty() ? "it said nothing when asked" : said.substr(0, 600);
  };
  std::function<std::string()> ask;
  if (g_watcher > 0) ask = ask_watcher_again;
  const std::string peer = cp_test::proven_peer_failure(suspected, renderer, g_renderer_out, cp_test::k_peer_side,
                                                        stop_ours, &held, ask);
  stop_ours();
  if (g_watcher > 0) {
    kill(g_watcher, SIGTERM);
    zm_test::wait_status(g_watcher, 20);
    g_watcher = -1;
  }
  checks.expect(library_stopped, __LINE__, "stopped");
  return cp_test::attempt_message(peer, held + checks.result());
}

// Replaces every "@R" of a command by the renderer's index.
std::string on_renderer(std::string text, int32_t r) {
  for (size_t at = text.find("@R"); at != std::string::npos; at = text.find("@R", at))
    text.replace(at, 2, std::to_string(r));
  return text;
}

bool gmediarender_usable() {
  return !zm_test::under_emulation() && zm_test::have_program("ip") && zm_test::have_program("nsenter") &&
         zm_test::executable("/usr/bin/gmediarender");
}

TEST(LcxRendererPeers, CommandsOnGmediarender) {
  if (!gmediarender_usable())
    GTEST_SKIP() << "gmediarender, ip or nsenter is missing (scripts/deps.sh), or the run is emulated";
  zm_test::ScratchDir dir(zm_test::media_base());
  // Long enough to seek past a minute in it.
  const std::string song = dir.file("long.mp3");
  if (!make_song(song, "Long", 90)) GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh)";
  auto outcome = cp_test::gmediarender_attempts(
      [&]() -> std::string {
        return with_gmediarender(dir.path(), "", [&](zm_test::Checks &checks, int32_t r, int32_t) {
          // Each answer starts with its first part and holds the others.
          const struct {
            int line;
            std::string command;
            std::vector<std::string> parts;
          } cases[] = {
              {__LINE__, "<GetTransportInfo cmdseq=\"7\"/>",
               {"<TransportInfo cmdseq=\"7\"><Result code=\"1\">No index specified and no default set</Result>"
                "</TransportInfo>"}},
              {__LINE__, "<GetTransportInfo><Index>@R</Index></GetTransportInfo>",
               {"<TransportInfo><Index>@R</Index><Result code=\"0\">OK</Result>", "<CurrentTransportState>",
                "</TransportInfo>"}},
              {__LINE__, "<GetPositionInfo cmdseq=\"3\"><Index>@R</Index></GetPositionInfo>",
               {"<PositionInfo cmdseq=\"3\"><Index>@R</Index><Result code=\"0\">OK</Result><Index>@R</Index>",
                "<RelTime>", "</PositionInfo>"}},
              {__LINE__, "<SetVolume><Index>@R</Index><Volume>-5</Volume></SetVolume>",
               {"<SetVolume><Result code=\"2\">No volume specified</Result><Index>@R</Index></SetVolume>"}},
              {__LINE__, "<SetVolumeDB><Index>@R</Index><Volume>-5</Volume></SetVolumeDB>",
               {"<SetVolumeDB><Result code=\"0\">OK</Result><Index>@R</Index></SetVolumeDB>"}},
              {__LINE__, "<SetMute><Index>@R</Index><Mute>TRUE</Mute></SetMute>",
               {"<SetMute><Result code=\"2\">Invalid mute value</Result><Index>@R</Index></SetMute>"}},
              {__LINE__, "<GetMaxVolume><Index>@R</Index></GetMaxVolume>",
               {"<GetMaxVolume><Result code=\"0\">OK</Result><Index>@R</Index><MaxVolume>100</MaxVolume>"}},
              {__LINE__, "<SeekPct><Index>@R</Index><Position>101</Position></SeekPct>",
               {"<SeekPct><Result code=\"2\">Seek position missing or invalid</Result><Index>@R</Index>"}},
              {__LINE__, "<SeekPct><Index>@R</Index><Position>-1</Position></SeekPct>",
               {"<SeekPct><Result code=\"2\">Seek position missing or invalid</Result><Index>@R</Index>"}},
              {__LINE__,
               "<SetAVTransportURI><Index>@R</Index><AVTransportURI>file://" + song +
                   "</AVTransportURI></SetAVTransportURI>",
               {"<SetAVTransportURI><Result code=\"0\">OK</Result>"}},
              {__LINE__, "<Play><Index>@R</Index></Play>", {"<Play><Result code=\"0\">OK</Result>"}},
          };
          for (const auto &c : cases) {
            const std::string answer = query(on_renderer(c.command, r));
            bool ok = answer.rfind(on_renderer(c.parts[0], r), 0) == 0;
            for (const std::string &part : c.parts) ok = ok && answer.find(on_renderer(part, r)) != std::string::npos;
            checks.expect(ok, c.line, answer);
          }
          // A seek to 61.5 s goes out as 00:01:01, where the renderer's
          // position then stands. The renderer seeks only once it knows the
          // song's length.
          std::string at;
          const auto position = [&] {
            at = element(query(on_renderer("<GetPositionInfo><Index>@R</Index></GetPositionInfo>", r)), "RelTime");
            return at;
          };
          const bool known = zm_test::wait_until(
              [&] {
                const std::string answer =
                    query(on_renderer("<GetPositionInfo><Index>@R</Index></GetPositionInfo>", r));
                return element(answer, "TrackDuration") != "0:00:00" && position() != "0:00:00";
              },
              30);
          checks.expect(known, __LINE__, "playing with a known length, at " + at);
          const std::string answer =
              query(on_renderer("<SeekTime><Index>@R</Index><Position>61500</Position></SeekTime>", r));
          checks.expect(answer.rfind("<SeekTime><Result code=\"0\">OK</Result>", 0) == 0, __LINE__, answer);
          const bool moved = zm_test::wait_until([&] { return position().rfind("0:01:0", 0) == 0; }, 30);
          checks.expect(moved, __LINE__, "position after the seek: " + at);
          query(on_renderer("<Stop><Index>@R</Index></Stop>", r));
        });
      });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// The UDN of the gmediarender that with_gmediarender starts.
const char k_gmediarender_udn[] = "uuid:4d696e69-7265-6e64-6572-000000000069";

// The ends a GUPnP watcher (gupnp_watch.py) told, one line each: how the
// song ended and the last part of its URI.
std::string song_ends(const std::string &heard) {
  std::string ends;
  for (size_t at = heard.find("ended="); at != std::string::npos; at = heard.find("ended=", at + 1)) {
    const std::string line = heard.substr(at + 6, heard.find('\n', at) - at - 6);
    const size_t blank = line.find(" uri="), slash = line.rfind('/');
    if (blank != std::string::npos) ends += line.substr(0, blank) + " " + line.substr(slash + 1) + "\n";
  }
  return ends;
}

TEST(LcxRendererPeers, QueueAdvancesOnGmediarenderEvents) {
  if (!gmediarender_usable())
    GTEST_SKIP() << "gmediarender, ip or nsenter is missing (scripts/deps.sh), or the run is emulated";
  zm_test::ScratchDir dir(zm_test::media_base());
  const std::string media = dir.file("media");
  mkdir(media.c_str(), 0755);
  mkdir(dir.file("ms").c_str(), 0755);
  for (const char *title : {"One", "Two"})
    if (!make_song(media + "/" + title + ".mp3", title, 4))
      GTEST_SKIP() << "ffmpeg with an MP3 encoder is missing (scripts/deps.sh)";
  auto outcome = cp_test::gmediarender_attempts(
      [&]() -> std::string {
        return with_gmediarender(dir.path(), media, [&](zm_test::Checks &checks, int32_t r, int32_t s) {
          std::string one, two, last;
          const bool catalogued = cp_test::find_songs(s, &one, &two, &last);
          checks.expect(catalogued, __LINE__, "catalogued: " + last.substr(0, 1500));
          if (one.empty() || two.empty()) return;
          const std::string R = std::to_string(r), S = std::to_string(s);
          std::string answer = query("<CreateQueue><RendererIndex>" + R + "</RendererIndex><QueueID>gm</QueueID>"
                                     "</CreateQueue>");
          checks.expect(answer.find("<Result code=\"0\">") != std::string::npos, __LINE__, answer);
          g_queue = "gm";
          for (const std::string &id : {one, two}) {
            answer = on_queue("AddToQueue", "<ServerIndex>" + S + "</ServerIndex><ObjectID>" + id + "</ObjectID>");
            checks.expect(answer.find("<Result code=\"0\">") != std::string::npos, __LINE__, answer);
          }
          // GUPnP listens to the renderer's own events from before the
          // queue plays: by them, each song that played ended by itself (the
          // queue moved on at the end of One, not before).
          const std::string heard_path = dir.file("gupnp-watch" + std::to_string(cp_test::attempt_number()) + ".txt");
          const pid_t watcher = zm_test::start_program(
              "/usr/bin/python3",
              {std::string(ZM_CP_PEERS_DIR) + "/gupnp_watch.py", "zmle0", k_gmediarender_udn, "600", "none"},
              heard_path);
          zm_test::wait_until(
              [&] {
                const std::string heard = zm_test::read_file(heard_path);
                return heard.find("subscribed\n") != std::string::npos ||
                       heard.find("GUPnP is missing") != std::string::npos;
              },
              60);
          const bool watching = zm_test::read_file(heard_path).find("subscribed\n") != std::string::npos;
          checks.expect(watching || zm_test::read_file(heard_path).find("GUPnP is missing") != std::string::npos,
                        __LINE__, "GUPnP subscribed: " + zm_test::read_file(heard_path));
          if (!watching && zm_test::read_file(heard_path).find("GUPnP is missing") == std::string::npos)
            g_suspicion = cp_test::k_no_event + zm_test::read_file(heard_path).substr(0, 600);
          take_events();
          answer = on_queue("PlayQueue", "<RendererIndex>" + R + "</RendererIndex>");
          checks.expect(answer.find("<Result code=\"0\">") != std::string::npos &&
                            element(answer, "CurrentIndex") == "0",
                        __LINE__, "play: " + answer);
          // One ends after 4 s: the renderer's STOPPED event makes the
          // engine play Two; after Two nothing is left.
          std::vector<std::string> events;
          size_t looked = 0;
          // The wait for Two's start ends early when the renderer has failed
          // by itself.
          const auto until = [&](const std::string &part, bool while_renderer_fine) {
            bool seen = false;
            zm_test::wait_until(
                [&] {
                  for (const std::string &e : take_events()) events.push_back(e);
                  while (looked < events.size() && !seen) seen = events[looked++].find(part) != std::string::npos;
                  return seen || (while_renderer_fine && renderer_failed());
                },
                60);
            return seen;
          };
          const bool advanced = until("<Playing>1</Playing>", true);
          const bool refused = !advanced && renderer_failed();
          if (refused) {
            // gmediarender's own player refused the Play of Two. At the end
            // of One its GStreamer player stays in PLAYING, so the
            // SetAVTransportURI of Two already restarts it; a Play that comes
            // at a certain point of that restart finds playbin unable to
            // start from READY, and gmediarender answers 501 ("setting play
            // state failed (2)"). When the Play comes is up to the machine's
            // load. The engine's part still shows: it moved the renderer on
            // to Two, ends the queue when Two would not play, and keeps the
            // renderer.
            char *uri = nullptr;
            const int32_t media =
                upnp_get_MediaInfo(r, nullptr, nullptr, &uri, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            const std::string held = take(uri);
            checks.expect(media == 0 && held.find("/Two.mp3") != std::string::npos, __LINE__,
                          "the renderer holds Two: " + held);
            // The wait for Two's start may have looked past the queue's end.
            looked = 0;
          }
          const bool stopped = (advanced || refused) && until("<Stopped/>", !refused);
          std::string seen;
          for (const std::string &e : events) seen += e + "\n";
          checks.expect(stopped && events.size() == (refused ? 1u : 2u), __LINE__,
                        std::string(refused ? "queue events after the refused Play:\n" : "queue events:\n") + seen);
          answer = query("<GetTransportInfo><Index>" + R + "</Index></GetTransportInfo>");
          checks.expect(element(answer, "CurrentTransportState") == "STOPPED", __LINE__, "after the queue: " + answer);
          if (watching) {
            // How each song ended and the name of its file, as GUPnP tells
            // it; Two, refused, never played.
            const std::string expected = refused ? "itself One.mp3\n" : "itself One.mp3\nitself Two.mp3\n";
            std::string ends;
            zm_test::wait_until(
                [&] {
                  ends = song_ends(zm_test::read_file(heard_path));
                  return ends == expected;
                },
                30);
            checks.expect(ends == expected, __LINE__,
                          "how the songs ended, by the renderer's events:\n" + zm_test::read_file(heard_path));
          }
          if (watcher > 0 && !g_suspicion.empty() &&
              zm_test::read_file(heard_path).find("watch: subscribing to") != std::string::npos) {
            g_watcher = watcher;  // subscribed, took nothing: asked again once ours are stopped
            g_watcher_out = heard_path;
          } else if (watcher > 0) {
            kill(watcher, SIGTERM);
            zm_test::wait_status(watcher, 20);
          }
          if (!checks.result().empty()) {
            // The ends of the logs, where the queue went wrong.
            const std::string log = zm_test::read_file(g_attempt_dir + "/lcx.log");
            const std::string renderer = zm_test::read_file(g_renderer_out);
            checks.expect(false, __LINE__, "log:\n" + log.substr(log.size() > 60000 ? log.size() - 60000 : 0));
            checks.expect(false, __LINE__,
                          "renderer:\n" + renderer.substr(renderer.size() > 8000 ? renderer.size() - 8000 : 0));
          }
        });
      });
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
