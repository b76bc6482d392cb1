// The renderer control-point API with the library running in a network
// namespace of its own, against scripted network renderers on loopback and
// the local AV renderer with recording hooks: the name-sorted renderer
// list and contexts, volume scaling, play flags, seeks, pause by state,
// the ioctls, the queue API and the notifications with their callbacks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp_program_hooks.h"
#include "cp_soap_stub.h"
#include "cp_stream_peer.h"
#include "cp_test_support.h"
#include "lcx_test_support.h"
#include "renderer_test_hooks.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_soap.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_xml.h"
#include "zr_ldmr.h"

namespace {

using cp_test::element;
using cp_test::query;
using cp_test::xml_escape;

// Serves as data directory, ini path and log location at once, so both tests leave their traces
// under this one directory.
const std::string k_dmrcp_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/dmrcp";

// A network renderer answering from a script; every request is kept.
struct Renderer {
  // Holds the scripted answers and the log of requests. It has to be ready before the constructor
  // body runs, because avt() and rcs() fill it from there.
  cp_test::SoapStub stub;
  std::string UDN;
  std::string name;
  // Scripts a renderer that is stopped, muted and at volume 25, and that accepts the control
  // actions with empty answers. Tests then replace single answers. The ampersand in TrackURI is
  // escaped because the body goes into the SOAP answer as XML; the metadata check later looks for
  // exactly that query.
  Renderer(const std::string &udn, const std::string &friendly) : UDN(udn), name(friendly) {
    avt("GetTransportInfo", "<CurrentTransportState>STOPPED</CurrentTransportState>"
                            "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>");
    avt("GetPositionInfo", "<Track>1</Track><TrackDuration>0:00:10</TrackDuration><TrackMetaData></TrackMetaData>"
                           "<TrackURI>http://127.0.0.1:1/a.mp3?x=1&amp;y=2</TrackURI><RelTime>0:00:01</RelTime>");
    for (const char *action : {"Seek", "Pause", "Play", "Stop"}) avt(action, "");
    rcs("GetVolume", "<CurrentVolume>25</CurrentVolume>");
    rcs("SetVolume", "");
    rcs("GetMute", "<CurrentMute>1</CurrentMute>");
    rcs("SetMute", "");
  }
  // Calling this again for an action changes what the renderer reports from then on. That is how
  // the tests take it from PLAYING to STOPPED without a real transport.
  void avt(const std::string &action, const std::string &body) {
    stub.answer(action, cp_test::soap_answer(action, UPNP_CP_SERVICE_TYPE_AVT, body));
  }
  // Same as avt(), but the answer carries the rendering control service type, which covers volume
  // and mute.
  void rcs(const std::string &action, const std::string &body) {
    stub.answer(action, cp_test::soap_answer(action, UPNP_CP_SERVICE_TYPE_RCS, body));
  }
  // Into renderer slot index of the running control point, with the given
  // maximum volume (0: the description gave none).
  void put(int32_t index, int32_t max_volume) {
    // The name is escaped here because it becomes part of an XML description. The raw form in name
    // is what tests later pass to zr_dmrcp_add_renderer.
    cp_test::put_device(UPNP_CP_RENDERER, index, UDN,
                        cp_test::description("MediaRenderer", UDN, xml_escape(name), ""), UPNP_CP_STATE_VALID,
                        stub.base().c_str());
    // The library is already running, so the device record and the renderer's URLs are changed
    // under the section lock. put_device is called before the lock is taken.
    if (!upnp_cp_lock_section()) return;
    upnp_cp_device *device = upnp_cp_get_device(index, UPNP_CP_RENDERER);
    // Seen just now and valid for 86400 seconds, a full day, so the record does not run out of age
    // while a test waits.
    device->last_seen = static_cast<int32_t>(time(nullptr));
    device->max_age = 86400;
    set(&g_cp_renderers[index].avt.control_url, "/avt");
    set(&g_cp_renderers[index].rcs.control_url, "/rcs");
    // With 50 here, a request for 100 % goes out as 50. With 0, the library counts the maximum as
    // 100.
    g_cp_renderers[index].max_volume = max_volume;
    upnp_cp_unlock_section();
  }
  // Request bodies of one action in the order the stub logged them, so index 0 is the first since
  // the log was last cleared. Checks look at the size before they index, as the list may be empty.
  std::vector<std::string> bodies(const std::string &action) {
    std::vector<std::string> out;
    for (const auto &r : stub.requests())
      if (r.action == action) out.push_back(r.body);
    return out;
  }
  // The field owns its string: the old one is released and the new one copied with the library's
  // own allocator pair, so the library can free it later. put() calls this while it holds the
  // section lock.
  static void set(char **field, const char *text) {
    if (*field) upnp_free_impl(*field);
    *field = upnp_strdup_impl(text);
  }
};

// The hooks the console program installs, and the library started.
bool start_dmrcp_library() {
  // With -p an existing directory is no error, so a second run can reuse it.
  zm_test::run_command({"mkdir", "-p", k_dmrcp_scratch}, 10);
  upnp_mem_init();
  // The hooks go in before StartLCX, so the library finds them in place from its first step.
  cp_test::install_program_hooks();
  const std::string command = "StartLCX dmrcptest -appdata " + k_dmrcp_scratch + " -inipath " + k_dmrcp_scratch +
                              " -logfile " + k_dmrcp_scratch + "/log.txt";
  return zr_lcx_ioctl(nullptr, command.c_str(), 0, nullptr) == 0;
}


// The return code is dropped on purpose: text starts empty, so a call that writes nothing yields
// an empty string, which matches no UDN in the checks.
std::string bookmark_of(zr_context ctx) {
  char text[256] = "";
  zr_dmrcp_get_bookmark(ctx, sizeof text, text);
  return text;
}

// Reads the index while the context is locked. The result -9 means the context could not be
// locked, which keeps it apart from -1, the library's own value for a context without a device.
int32_t device_of(zr_context ctx) {
  zr_dmrcp_context *context = zr_dmrcp_lock_context(ctx);
  const int32_t index = context ? context->device_index : -9;
  zr_dmrcp_unlock_context(context);
  return index;
}

// What a download's caller heard: the URL named in its last call.
struct HeardUrl {
  // The download callback writes and the test polls, so both fields are read and written under
  // this mutex.
  std::mutex mutex;
  std::string name;
  bool end = false;
  bool ended() {
    std::lock_guard<std::mutex> g(mutex);
    return end;
  }
  std::string url() {
    std::lock_guard<std::mutex> g(mutex);
    return name;
  }
};

// Every call overwrites the name, so url() gives the one from the latest call. A null name is kept
// as an empty string.
int32_t hear_url(zr_context, void **user, const char *name, const char *data, uint32_t length) {
  // The library hands over the address of the user pointer, not the pointer itself, hence one
  // dereference to reach the HeardUrl passed to the download.
  HeardUrl *h = static_cast<HeardUrl *>(*user);
  std::lock_guard<std::mutex> g(h->mutex);
  h->name = name ? name : "";
  // No data together with length 0 marks the end of the transfer. Until then ended() stays false
  // and the test keeps waiting.
  if (!data && length == 0) h->end = true;
  return 1;
}

// One long scenario in which later steps build on earlier ones: the list order, the renderer a
// context is on and the queue position all carry over, so steps cannot be moved freely. Failures
// are gathered in checks and returned as text. The inner block ends before the library is stopped,
// so the stubs are gone by then.
std::string contexts_and_control() {
  zm_test::Checks checks;
  if (!start_dmrcp_library()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  renderer_test::fake().reset();
  {
    // An empty list: the default context resolves nothing and can be
    // deleted although it was never used.
    checks.expect(zr_dmrcp_stop(ZR_DMRCP_DEFAULT_CONTEXT) == UPNP_CLIENT_DEVICE_GONE, __LINE__, "empty list gives 3");
    // A -1 and not -9 shows that the default context could be locked and merely has no device.
    checks.expect(device_of(ZR_DMRCP_DEFAULT_CONTEXT) == -1, __LINE__, "and keeps index -1");
    checks.expect(zr_dmrcp_delete_context(ZR_DMRCP_DEFAULT_CONTEXT) == 0, __LINE__, "default context deleted");
    // No context has been created yet, so this handle was never given out.
    checks.expect(zr_dmrcp_delete_context(0x10005) == UPNP_CLIENT_NOT_FOUND, __LINE__, "unknown context 9");

    // B goes into slot 0 and A into slot 1, the reverse of their name order, so a mix-up of device
    // slot and list position shows. The third has a quote in its UDN and markup characters in its
    // name to test the escaping.
    Renderer b("uuid:b", "B"), a("uuid:a", "A"), half("uuid:h\"q", "x & <y>");
    b.put(0, 0);
    a.put(1, 0);
    half.put(2, 50);
    // The slots were filled by put() beforehand; adding a renderer only names the slot, its UDN
    // and its name.
    checks.expect(zr_dmrcp_add_renderer(0, "uuid:b", "B") == 0 && zr_dmrcp_add_renderer(1, "uuid:a", "A") == 0,
                  __LINE__, "two renderers added");
    checks.expect(zr_dmrcp_add_renderer(1, "uuid:a", "A") == UPNP_CLIENT_DUPLICATE, __LINE__, "duplicate add");
    checks.expect(zr_dmrcp_add_renderer(3, "", "E") == UPNP_CLIENT_INVALID_PARAMETER, __LINE__, "empty UDN refused");
    zr_context ctx = 0;
    checks.expect(zr_dmrcp_create_context(&ctx) == 0 && ctx == 0x10001, __LINE__, "first created context 0x10001");
    // A new context starts at list position 0. Sorted by name that is A, which sits in device slot
    // 1.
    checks.expect(bookmark_of(ctx) == "uuid:a" && device_of(ctx) == 1, __LINE__, "a new context works on A");

    // Volume in percent: capped at 100, scaled by a maximum of 50, and a
    // renderer without maximum counts as 100.
    checks.expect(zr_dmrcp_set_volume_percent(ctx, 150) == 0, __LINE__, "volume 150");
    // A was put with maximum 0, which counts as 100, so the capped 100 % is sent as 100.
    checks.expect(a.bodies("SetVolume").size() == 1 &&
                      a.bodies("SetVolume")[0].find("<DesiredVolume>100</DesiredVolume>") != std::string::npos,
                  __LINE__, "150 % sets 100");
    checks.expect(zr_dmrcp_add_renderer(2, "uuid:h\"q", "x & <y>") == 0, __LINE__, "odd names added");
    // The bookmark of a network renderer is its UDN, quote included. Device 2 is the slot the
    // renderer was put into.
    checks.expect(zr_dmrcp_go_bookmark(ctx, "uuid:h\"q") == 0 && device_of(ctx) == 2, __LINE__, "go bookmark");
    checks.expect(zr_dmrcp_set_volume_percent(ctx, 100) == 0, __LINE__, "volume 100 of 50");
    checks.expect(!half.bodies("SetVolume").empty() &&
                      half.bodies("SetVolume")[0].find("<DesiredVolume>50</DesiredVolume>") != std::string::npos,
                  __LINE__, "100 % sends 50");
    // Rounded to the nearest step, not down: 37 % of 50 is 18.5.
    checks.expect(zr_dmrcp_set_volume_percent(ctx, 37) == 0 && half.bodies("SetVolume").size() == 2 &&
                      half.bodies("SetVolume")[1].find("<DesiredVolume>19</DesiredVolume>") != std::string::npos,
                  __LINE__, "37 % sends 19");
    // The stub reports 25 and the maximum is 50, so 25 * 100 / 50 gives 50 %.
    uint32_t percent = 0;
    checks.expect(zr_dmrcp_get_volume_percent(ctx, &percent) == 0 && percent == 50, __LINE__,
                  [&] { return "25 of 50 reads 50 %: " + std::to_string(percent); });
    char text[4096] = "";
    // Both the name and the URL must come out escaped exactly once. A second escaping would give
    // "&amp;amp;" and the searches would fail.
    checks.expect(zr_dmrcp_get_metadata(ctx, sizeof text, text) == 0 &&
                      std::string(text).find("<name>x &amp; &lt;y&gt;</name>") != std::string::npos &&
                      std::string(text).find("a.mp3?x=1&amp;y=2") != std::string::npos,
                  __LINE__, [&] { return std::string("description with odd name and URL: ") + text; });
    // Starts at 9 so that a 0 afterwards proves the call wrote the count.
    uint32_t count = 9;
    checks.expect(zr_queue_get_count(ctx, &count) == 0 && count == 0, __LINE__,
                  "a queue named after a UDN with a quote");

    // Seeks: a negative time is sent as 0.
    checks.expect(zr_dmrcp_seek_time(ctx, -5) == 0 && !half.bodies("Seek").empty() &&
                      half.bodies("Seek")[0].find("<Target>00:00:00</Target>") != std::string::npos,
                  __LINE__, "seek -5 sends 0");

    // Pause and resume by state.
    half.stub.clear();
    // The log was cleared just above, so the Play and Pause counts that follow start from zero.
    half.avt("GetTransportInfo", "<CurrentTransportState>PLAYING</CurrentTransportState>");
    // The second argument 1 asks to resume and 0 to pause. A renderer that already plays needs no
    // request for a resume.
    checks.expect(zr_dmrcp_pause(ctx, 1) == 0 && half.bodies("Play").empty() && half.bodies("Pause").empty(),
                  __LINE__, "resume while playing sends nothing");
    checks.expect(zr_dmrcp_pause(ctx, 0) == 0 && half.bodies("Pause").size() == 1, __LINE__, "pause while playing");
    half.avt("GetTransportInfo", "<CurrentTransportState>STOPPED</CurrentTransportState>");
    // The stub would still answer Pause with success, so this error comes from the library after
    // it read the STOPPED state.
    checks.expect(zr_dmrcp_pause(ctx, 0) == UPNP_CLIENT_TRANSITION_NOT_AVAILABLE, __LINE__, "pause when stopped 701");

    // Ioctls.
    const struct {
      // The row's own source line, so a failure points at the command and not at the loop that
      // runs them all.
      int line;
      const char *command;
      int32_t rc;
    } ioctls[] = {
        {__LINE__, "DMRSetSlideshowDelay 65536", UPNP_CLIENT_INVALID_PARAMETER},
        {__LINE__, "DMRSetSlideshowDelay 4294967297", UPNP_CLIENT_INVALID_PARAMETER},
        {__LINE__, "DMRSetSlideshowDelay x", UPNP_CLIENT_INVALID_PARAMETER},
        {__LINE__, "DMRCanPlay uuid:nosuch,12", UPNP_CLIENT_DEVICE_GONE},
        {__LINE__, "DMRSetUpdateNotification DMRFancy", UPNP_CLIENT_INVALID_PARAMETER},
        {__LINE__, "DMRNoSuchCommand", UPNP_CLIENT_NOT_FOUND},
    };
    // The value 65536 is one more than 16 bits can hold. 4294967297 is 2^32 + 1, which would turn
    // into a harmless-looking 1 if it were cut to 32 bits, so its refusal shows that the full
    // number is checked.
    for (const auto &c : ioctls) {
      char out[64] = "";
      const int32_t rc = zr_dmrcp_ioctl(ctx, c.command, sizeof out, out);
      checks.expect(rc == c.rc, c.line, std::string(c.command) + " gave " + std::to_string(rc));
    }
    zr_context other = 0;
    zr_dmrcp_create_context(&other);
    char out[64] = "";
    // The context other gets a delay of its own, 7. The word global in the second command sets the
    // shared default to 5 instead, although it is sent through ctx, so ctx still has none of its
    // own.
    checks.expect(zr_dmrcp_ioctl(other, "DMRSetSlideshowDelay 7", 0, nullptr) == 0 &&
                      zr_dmrcp_ioctl(ctx, "DMRSetSlideshowDelay 5 global", 0, nullptr) == 0,
                  __LINE__, "slideshow delays set");
    checks.expect(zr_dmrcp_ioctl(ctx, "DMRGetSlideshowDelay", sizeof out, out) == 0 && std::string(out) == "5",
                  __LINE__, [&] { return std::string("context on the default follows: ") + out; });
    checks.expect(zr_dmrcp_ioctl(other, "DMRGetSlideshowDelay", sizeof out, out) == 0 && std::string(out) == "7",
                  __LINE__, [&] { return std::string("context with its own keeps it: ") + out; });
    // Asked with global, even a context with its own delay of 7 gets the default of 5.
    checks.expect(zr_dmrcp_ioctl(other, "DMRGetSlideshowDelay global", sizeof out, out) == 0 &&
                      std::string(out) == "5",
                  __LINE__, "default 5");
    zr_dmrcp_ioctl(ctx, "DMRSetUpdateNotification DMRXmlNotification", 0, nullptr);
    checks.expect(zr_dmrcp_ioctl(ctx, "DMRGetUpdateNotification", sizeof out, out) == 0 &&
                      std::string(out) == "DMRXmlNotification",
                  __LINE__, "update mode");
    // Puts the update mode back to keywords, then changes the default delay from 5 to 3.
    zr_dmrcp_ioctl(ctx, "DMRSetUpdateNotification DMRKeywordNotification", 0, nullptr);
    zr_dmrcp_ioctl(ctx, "DMRSetSlideshowDelay 3 global", 0, nullptr);

    // The local renderer: hooks get the values unchanged.
    cp_test::StreamPeer media(cp_test::answer_empty_mp3);
    renderer_test::install();
    // Three network renderers plus the local one. The lambda below can use it without a capture
    // because it is a constant integer with a constant initialiser.
    const uint32_t local_count = 4;
    // The local renderer joins the list some time after the hooks are installed, so the count is
    // polled before any position is used.
    checks.expect(zm_test::wait_until([] { return zr_dmrcp_renderer_count() == local_count; }, 5), __LINE__,
                  "local renderer listed: " + std::to_string(zr_dmrcp_renderer_count()));
    zr_context local = 0;
    zr_dmrcp_create_context(&local);
    // "A", "B", "Local Renderer", "x & <y>".
    checks.expect(zr_dmrcp_go_index(local, 2) == 0 && device_of(local) == 4096, __LINE__,
                  "local renderer third: " + std::to_string(device_of(local)));

    // Metadata is set only on a local renderer, through its hook with the
    // values unchanged; a network renderer has no such property.
    renderer_test::fake().take_calls();
    {
      const struct {
        // A row whose call is null expects the hook to hear nothing. An empty value is a valid one
        // and is passed on, while a null value, a null key and an empty key are refused before the
        // hook.
        zr_context context;
        const char *key;
        int32_t index;
        const char *value;
        int32_t rc;
        const char *call;
        int line;
      } sets[] = {
          {local, "Rating", 2, "a & <b>", 0, "set_property Rating 2 a & <b>", __LINE__},
          {local, "Empty", 0, "", 0, "set_property Empty 0 ", __LINE__},
          {local, nullptr, 0, "v", UPNP_CLIENT_INVALID_PARAMETER, nullptr, __LINE__},
          {local, "", 0, "v", UPNP_CLIENT_INVALID_PARAMETER, nullptr, __LINE__},
          {local, "Rating", 0, nullptr, UPNP_CLIENT_INVALID_PARAMETER, nullptr, __LINE__},
          {ctx, "Rating", 0, "v", UPNP_CLIENT_NOT_FOUND, nullptr, __LINE__},
          {0x10077, "Rating", 0, "v", UPNP_CLIENT_INVALID_INDEX, nullptr, __LINE__},
      };
      for (const auto &s : sets) {
        const int32_t rc = zr_dmrcp_set_metadata(s.context, s.key, s.index, s.value);
        // Taking the calls also empties the record, so each row sees just what its own
        // set_metadata caused.
        const std::vector<std::string> calls = renderer_test::fake().take_calls();
        const bool heard = s.call ? calls.size() == 1 && calls[0] == s.call : calls.empty();
        checks.expect(rc == s.rc && heard, s.line,
                      "set_metadata gave " + std::to_string(rc) + ", hook heard " + std::to_string(calls.size()));
      }
    }

    // A copy of the description the context works on, with its device.
    {
      upnp_xml_node *tree = nullptr;
      // Starts at -9, which no device has, so a call that leaves the index alone fails the
      // comparison with device_of().
      int32_t device = -9;
      checks.expect(zr_dmrcp_copy_info(ctx, &tree, &device) == 0 && tree && device == device_of(ctx), __LINE__,
                    [&] { return "copy of the network renderer's description, device " + std::to_string(device); });
      // The network renderers by device index.
      const char *const names[] = {"B", "A", "x & <y>"};
      // The expected name is chosen by the index the call returned, so description and index must
      // belong to the same renderer. The name is used before the tree is released.
      const char *name = upnp_xml_find_tag_value(tree, "friendlyName");
      checks.expect(name && device >= 0 && device < 3 && std::string(name) == names[device], __LINE__,
                    std::string("its friendly name: ") + (name ? name : "<none>"));
      // The copy belongs to the caller, who releases it; the next call then gets a fresh null
      // pointer to fill.
      upnp_xml_release(tree);
      tree = nullptr;
      checks.expect(zr_dmrcp_copy_info(ctx, &tree, nullptr) == 0 && tree, __LINE__, "without device index");
      upnp_xml_release(tree);
      // A pointer that is not null but is never followed: finding null afterwards proves that the
      // failing call reset the output. The device index is preset to 5 for the same reason and
      // must become -1.
      tree = reinterpret_cast<upnp_xml_node *>(&device);
      device = 5;
      checks.expect(zr_dmrcp_copy_info(0x10077, &tree, &device) != 0 && !tree && device == -1, __LINE__,
                    "unknown context: nothing");
      // Set again because the call before left -1 there, which would hide a call that does not
      // touch the index.
      device = 5;
      checks.expect(zr_dmrcp_copy_info(ctx, nullptr, &device) == UPNP_CLIENT_INVALID_PARAMETER && device == -1,
                    __LINE__, "no output tree");
    }
    renderer_test::fake().take_calls();
    // The hook gets -5 as it is, whereas the same request to a network renderer was sent as
    // 00:00:00.
    checks.expect(zr_dmrcp_seek_time(local, -5) == 0 &&
                      renderer_test::fake().take_calls() == std::vector<std::string>{"seek_time -5"},
                  __LINE__, "local seek -5");
    // A position such as 00:01:01 has eight characters and needs a ninth byte for the terminator,
    // so eight bytes are just too few.
    char small[8] = "";
    uint32_t state = 0;
    checks.expect(zr_dmrcp_get_state(local, &state, sizeof small, small, 0, nullptr) == UPNP_CLIENT_BUFFER_TOO_SMALL,
                  __LINE__, "8-byte position buffer gives 10");
    char position[16] = "";
    // 61000 ms are 61 seconds, one minute and one second, hence 00:01:01.
    renderer_test::fake().position_ms = 61000;
    checks.expect(zr_dmrcp_get_state(local, &state, sizeof position, position, 0, nullptr) == 0 &&
                      std::string(position) == "00:01:01",
                  __LINE__, [&] { return std::string("position ") + position; });
    checks.expect(zr_dmrcp_ioctl(local, "DMRCanPlay", 0, nullptr) == UPNP_CLIENT_INVALID_PARAMETER, __LINE__,
                  "can play without argument");

    // The queue API on the local renderer's queue.
    for (int i = 0; i < 5; ++i) {
      // The media peer serves these URLs itself, so whatever the local renderer or a download
      // fetches gets an answer.
      const std::string url = media.url(std::to_string(i) + ".mp3");
      checks.expect(zr_queue_add_metadata(local, nullptr, url.c_str(), ("uuid:srv," + std::to_string(i)).c_str()) == 0,
                    __LINE__, "add " + url);
    }
    count = 0;
    checks.expect(zr_queue_get_count(local, &count) == 0 && count == 5, __LINE__,
                  [&] { return "five items: " + std::to_string(count); });
    // An index past the end is cut to the last item: five items give 4. The preset 9 shows that
    // get_index wrote the value.
    uint32_t at = 9;
    checks.expect(zr_queue_go_index(local, 100) == 0 && zr_queue_get_index(local, &at) == 0 && at == 4, __LINE__,
                  "go_index 100 of five gives 4");
    // The length passed is 4, less than the array has. The bookmark "uuid:srv,4" would need eleven
    // bytes with its terminator.
    checks.expect(zr_queue_get_bookmark(local, 4, small) == UPNP_CLIENT_BUFFER_TOO_SMALL, __LINE__,
                  "4-byte bookmark buffer gives 10");
    checks.expect(zr_queue_get_bookmark(local, sizeof text, text) == 0 && std::string(text) == "uuid:srv,4",
                  __LINE__, [&] { return std::string("bookmark ") + text; });
    checks.expect(zr_queue_go_bookmark(local, "uuid:srv,2") == 0 && zr_queue_get_index(local, &at) == 0 && at == 2,
                  __LINE__, [&] { return "go to a queued bookmark: " + std::to_string(at); });
    checks.expect(zr_queue_go_bookmark(local, "uuid:nosuchserver,9") == UPNP_CLIENT_NOT_FOUND, __LINE__,
                  "a bookmark not queued gives 9 without the server lookup");
    checks.expect(zr_queue_add_bookmark(local, "uuid:srv,-") == UPNP_CLIENT_INVALID_PARAMETER, __LINE__,
                  "temporary bookmark gives 2");
    // Adding has to find the server behind the bookmark and so reports the missing device, while
    // go_bookmark above just searched the queue and reported not found.
    checks.expect(zr_queue_add_bookmark(local, "uuid:nosuchserver,7") == UPNP_CLIENT_DEVICE_GONE, __LINE__,
                  "unknown server gives 3");
    // A URL is inserted behind the current position, which then moves to the new item. From 0 the
    // two adds land at 1 and 2, and the queue becomes srv 0, x, y, srv 1 to srv 4, seven items in
    // all.
    zr_queue_go_index(local, 0);
    const std::string x = media.url("x.mp3"), y = media.url("y.mp3?a=1&b=2");
    checks.expect(zr_queue_add_metadata(local, nullptr, x.c_str(), nullptr) == 0 &&
                      zr_queue_get_index(local, &at) == 0 && at == 1,
                  __LINE__, "first URL add at 1");
    checks.expect(zr_queue_add_metadata(local, nullptr, y.c_str(), nullptr) == 0 &&
                      zr_queue_get_index(local, &at) == 0 && at == 2,
                  __LINE__, "second URL add at 2");
    // The query was added with a plain ampersand and must be escaped in the XML description of the
    // item.
    checks.expect(zr_queue_get_metadata(local, sizeof text, text) == 0 &&
                      std::string(text).find("y.mp3?a=1&amp;b=2") != std::string::npos,
                  __LINE__, [&] { return std::string("item at 2 is the URL with a query: ") + text; });
    {
      // Downloads: the item's resource at the position, and a URL as it is.
      const struct {
        zr_context context;
        // Selects the API under test: true asks the queue for a property of its current item,
        // false downloads the key itself as a URL. The first row relies on the position still
        // being 2, where y is.
        bool queue;
        std::string key;
        std::string url;
        int line;
      } downloads[] = {
          {local, true, "Resource@URI", y, __LINE__},
          {local, false, x, x, __LINE__},
      };
      for (const auto &d : downloads) {
        HeardUrl heard;
        const int32_t rc = d.queue ? zr_queue_download(d.context, &heard, d.key.c_str(), 0, 0, hear_url)
                                   : zr_dmrcp_download(d.context, &heard, d.key.c_str(), 0, 0, hear_url);
        // Waiting for the end also keeps heard alive while the library still has its address.
        checks.expect(rc == 0 && zm_test::wait_until([&] { return heard.ended(); }, 10), d.line,
                      "download " + d.key + " gave " + std::to_string(rc));
        // The URL must arrive in its raw form: an escaped ampersand in y would make the comparison
        // fail.
        checks.expect(heard.url() == d.url, d.line, "fetched " + heard.url());
      }
    }
    // Back on srv 0, the item that is moved next.
    zr_queue_go_index(local, 0);
    // The largest 32-bit signed target is cut to the end of the list. With seven items that is
    // index 6, where srv 0 must now be.
    checks.expect(zr_queue_move_to(local, 0x7fffffff) == 0 && zr_queue_go_index(local, 6) == 0 &&
                      zr_queue_get_bookmark(local, sizeof text, text) == 0 && std::string(text) == "uuid:srv,0",
                  __LINE__, [&] { return std::string("moved to the end: ") + text; });
    checks.expect(zr_queue_load_metadata(local, nullptr, 2, nullptr) == UPNP_CLIENT_INVALID_PARAMETER, __LINE__,
                  "load type 2");

    // Play flags into one PlayQueue.
    char *id = zr_dmrcp_get_queue_id(4096);
    // The returned string belongs to the caller, so it is copied and then freed with the library's
    // allocator. The index 4096 names the local renderer's queue.
    const std::string queue_id = id ? id : "";
    upnp_free_impl(id);
    zr_queue_go_index(local, 3);
    checks.expect(zr_dmrcp_play(local, 0x401) == 0, __LINE__, "play 0x401");
    // The play mode is read back from the queue engine itself, so the check covers what really
    // arrived there and not just the return code.
    std::string answer = query("<GetQueueInfo>" + queue_id + "</GetQueueInfo>");
    checks.expect(answer.find("<PlayMode>REPEAT_ONE</PlayMode>") != std::string::npos &&
                      element(answer, "Repeat") == "true",
                  __LINE__, "repeat one: " + answer);
    // Preset to 99, which the check refuses, as the queue has seven items and the index has to be
    // below 7.
    uint32_t playing = 99, pending = 0;
    checks.expect(zr_queue_get_playindex(local, &playing, &pending) == 0 && playing < 7, __LINE__,
                  [&] { return "start below the count: " + std::to_string(playing); });
    checks.expect(zr_dmrcp_play(local, 0x101) == 0, __LINE__, "play 0x101");
    // Repeat was true after the play before and must be false now: the flags of a play replace the
    // earlier mode and do not add to it.
    answer = query("<GetQueueInfo>" + queue_id + "</GetQueueInfo>");
    checks.expect(element(answer, "Consume") == "true" && element(answer, "Repeat") == "false" &&
                      answer.find("<PlayMode>Shuffle</PlayMode>") != std::string::npos,
                  __LINE__, "shuffle with consume: " + answer);
    checks.expect(zr_queue_get_playindex(local, &playing, &pending) == 0 && playing == 0, __LINE__,
                  [&] { return "shuffle starts at 0: " + std::to_string(playing); });
    // Playback is stopped before the queue is emptied under it.
    zr_dmrcp_stop(local);
    checks.expect(zr_queue_clear(local) == 0 && zr_queue_get_count(local, &count) == 0 && count == 0, __LINE__,
                  "cleared");
  }
  cp_test::stop_program_library();
  return checks.result();
}

TEST(Dmrcp, ContextsControlIoctlsAndQueue) { ZM_RUN_IN_NETNS(contexts_and_control); }

// What the callbacks received, as "context code text" lines.
std::mutex g_calls_mutex;
// Lines in order of arrival, guarded by g_calls_mutex. The callbacks append and calls_until takes
// everything out, so what a step leaves unread shows up in the next one.
std::vector<std::string> g_calls;

// While the test holds the gate, the notifier waits in the first renderer
// callback it makes (bounded), and g_held says it got there: the list then
// changes ahead of what the contexts were told.
std::timed_mutex g_gate;
// Atomic because the callback sets it and the test polls it without a common lock.
std::atomic<bool> g_held{false};

// Passes the gate first and records afterwards, so a held notification appears in g_calls only
// once the test lets go. A null text is written as "<null>" so that it differs from an empty one.
int32_t record_renderer(zr_context ctx, int32_t code, const char *text) {
  if (!g_gate.try_lock()) {
    // Set before the long wait, since the test waits for this flag while it keeps the gate locked.
    // If the gate stays shut for 30 seconds the call returns without a record.
    g_held = true;
    if (!g_gate.try_lock_for(std::chrono::seconds(30))) return 0;
  }
  // The gate is just passed through and not kept, so it is free again for the next callback and
  // for the test.
  g_gate.unlock();
  std::lock_guard<std::mutex> g(g_calls_mutex);
  g_calls.push_back(std::to_string(ctx) + " " + std::to_string(code) + " " + (text ? text : "<null>"));
  return 0;
}

// Queue lines carry the word queue behind the context, which keeps them apart from renderer lines.
// They do not pass the gate.
int32_t record_queue(zr_context ctx, int32_t code, uint32_t index, uint32_t pending) {
  std::lock_guard<std::mutex> g(g_calls_mutex);
  g_calls.push_back(std::to_string(ctx) + " queue " + std::to_string(code) + " " + std::to_string(index) + " " +
                    std::to_string(pending));
  return 0;
}

// Waits (bounded) until a line was received, then hands out and forgets
// everything received so far.
// With prefix set, a line that starts with the text counts.
std::vector<std::string> calls_until(const std::string &line, bool prefix = false) {
  // The outcome of the wait is not used: after a timeout the caller gets what did arrive, and its
  // own comparison fails with those lines in the message.
  zm_test::wait_until(
      [&line, prefix] {
        // Locked anew on each poll, so the callbacks can add lines in between.
        std::lock_guard<std::mutex> g(g_calls_mutex);
        for (const std::string &c : g_calls)
          if (c == line || (prefix && c.rfind(line, 0) == 0)) return true;
        return false;
      },
      15);
  std::lock_guard<std::mutex> g(g_calls_mutex);
  std::vector<std::string> out;
  // Swapping with an empty list hands over every line, also those ahead of the awaited one. An
  // exact comparison therefore also proves that nothing unexpected came before it.
  out.swap(g_calls);
  return out;
}

// Puts the received lines into one string for the failure messages.
std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "; ";
  return s;
}

// Hands a RendererUpdated element of renderer 0 with that InstanceID
// content to the API, as the manager does.
void renderer_update(const std::string &content) {
  // LastChange holds a whole XML document as text, so the event is escaped before it is embedded.
  // Unescaped, it would be parsed as child elements of LastChange.
  const std::string text = "<RendererUpdated><Index>0</Index><LastChange>" +
                           xml_escape("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">" +
                                      content + "</InstanceID></Event>") +
                           "</LastChange></RendererUpdated>";
  upnp_xml_node *tree = upnp_xml_parse(text.c_str());
  // The tree stays with the caller, which releases it after the call returns.
  zr_dmrcp_renderer_updated(tree);
  upnp_xml_release(tree);
}

// Takes the elements inside QueueEvent as they are, so a test can leave out Playing or name a
// renderer index that does not exist.
void queue_event(const std::string &inner) {
  upnp_xml_node *tree = upnp_xml_parse(("<QueueEvent><QueueID>q</QueueID>" + inner + "</QueueEvent>").c_str());
  zr_dmrcp_queue_event(tree);
  upnp_xml_release(tree);
}

// Follows the notifier through list changes, state updates and queue events. Updates are delivered
// later than the call that causes them, so each step waits for a known last line before it
// compares. Lines and list order carry over from step to step.
std::string notifications() {
  zm_test::Checks checks;
  if (!start_dmrcp_library()) {
    checks.expect(false, __LINE__, "library started");
    return checks.result();
  }
  {
    // Put into slots in the order A, C, D, B, while B sorts to position 1. B's slot is filled
    // right away, but it is added to the list only while the notifier is held.
    Renderer a("uuid:a", "A"), c("uuid:c", "C"), d("uuid:d", "D"), b("uuid:b", "B");
    a.put(0, 0);
    c.put(1, 0);
    d.put(2, 0);
    b.put(3, 0);
    zr_context on_a = 0, follower = ZR_DMRCP_DEFAULT_CONTEXT;
    zr_dmrcp_create_context(&on_a);
    // Registered before the first add, so that the adds below are reported to both contexts.
    zr_dmrcp_register_callback(on_a, record_renderer);
    zr_dmrcp_register_callback(follower, record_renderer);
    zr_queue_register_callback(on_a, record_queue);
    zr_dmrcp_add_renderer(0, "uuid:a", "A");
    zr_dmrcp_add_renderer(1, "uuid:c", "C");
    zr_dmrcp_add_renderer(2, "uuid:d", "D");
    const std::string a_id = std::to_string(on_a), f_id = std::to_string(follower);
    // Code 16386 announces an added renderer with its UDN as text. Three adds for two contexts
    // make six lines, and the wait ends on the default context's line for the third.
    std::vector<std::string> got = calls_until(f_id + " 16386 uuid:d");
    checks.expect(got.size() == 6, __LINE__, "every add reaches every context: " + joined(got));
    // The list is A, C, D here, so position 2 is D. The follower depends on this position in the
    // steps below.
    checks.expect(zr_dmrcp_go_index(on_a, 0) == 0 && zr_dmrcp_go_index(follower, 2) == 0 && bookmark_of(follower) == "uuid:d",
                  __LINE__, "contexts placed");

    // An add at position 1, with the notifier held before it tells the
    // contexts: a selection of position 1 takes the renderer listed there
    // now, though a description of the one before is cached.
    zr_context chooser = 0;
    zr_dmrcp_create_context(&chooser);
    // Besides the selection, this makes the context work on C, so a description of C is in hand
    // when position 1 changes.
    checks.expect(zr_dmrcp_go_index(chooser, 1) == 0 && bookmark_of(chooser) == "uuid:c", __LINE__, "C at 1");
    // Locked before the update is sent; otherwise the callback could pass before the test holds
    // it. The flag is cleared next, as an earlier callback may have left it set.
    g_gate.lock();
    g_held = false;
    // A state change of A goes to the context on A, whose callback then stops at the gate.
    renderer_update("<TransportState val=\"STOPPED\"/>");
    checks.expect(zm_test::wait_until([] { return g_held.load(); }, 15), __LINE__, "notifier held");
    // The list turns into A, B, C, D while no context has been told, so chooser's selection of 1
    // must look at the list and not at what it remembers.
    zr_dmrcp_add_renderer(3, "uuid:b", "B");
    checks.expect(zr_dmrcp_go_index(chooser, 1) == 0 && bookmark_of(chooser) == "uuid:b", __LINE__,
                  "the renderer listed at 1 is selected: " + bookmark_of(chooser));
    g_gate.unlock();
    // The context at 2 resolves what is there now.
    calls_until(f_id + " 16386 uuid:b");
    // A context keeps its position and not its renderer: position 2 was D and is C after B was put
    // in at 1.
    checks.expect(bookmark_of(follower) == "uuid:c", __LINE__, "a context at 2 follows an add at 1: " + bookmark_of(follower));

    // Keyword mode: table order, only the renderer's own contexts.
    renderer_update("<Mute val=\"1\" channel=\"Master\"/><Volume val=\"5\" channel=\"Master\"/>"
                    "<TransportState val=\"PLAYING\"/>");
    // The event names mute first and the state last, but the lines come as state, volume, mute, so
    // mute is the one to wait for. The 1 is the state PLAYING. The follower is on C and hears
    // nothing of A.
    got = calls_until(a_id + " 1 DmrChangedMute");
    checks.expect(got == std::vector<std::string>{a_id + " 1 DmrChangedState", a_id + " 1 DmrChangedVolume",
                                                  a_id + " 1 DmrChangedMute"},
                  __LINE__, "keywords in table order: " + joined(got));
    // Without a transport state the state is read first; when that fails
    // the update reaches nobody.
    a.stub.answer("GetTransportInfo", cp_test::soap_fault(501, "Action Failed"));
    renderer_update("<VolumeDB val=\"-3\" channel=\"Master\"/>");
    // Serves as a marker: updates arrive in order, so once its line is there, a line for the
    // update before it would be there too.
    renderer_update("<TransportState val=\"STOPPED\"/>");
    got = calls_until(a_id + " 0 DmrChangedState");
    checks.expect(got == std::vector<std::string>{a_id + " 0 DmrChangedState"}, __LINE__,
                  "no update while the state cannot be read: " + joined(got));
    // With the state readable again, the same kind of update gets through and carries 3, the
    // number for the paused state.
    a.avt("GetTransportInfo", "<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState>");
    renderer_update("<VolumeDB val=\"-4\" channel=\"Master\"/>");
    got = calls_until(a_id + " 3 DmrChangedVolume");
    checks.expect(got == std::vector<std::string>{a_id + " 3 DmrChangedVolume"}, __LINE__,
                  "VolumeDB alone, after the state was read: " + joined(got));
    // XML mode: one wrapped event.
    zr_dmrcp_ioctl(on_a, "DMRSetUpdateNotification DMRXmlNotification", 0, nullptr);
    renderer_update("<Mute val=\"0\" channel=\"Master\"/><Volume val=\"6\" channel=\"Master\"/>"
                    "<TransportState val=\"STOPPED\"/>");
    // In XML mode the elements stay in the order of the event, unlike the keyword lines, and one
    // line covers all three changes. The leading 0 is the STOPPED state.
    const std::string wrapped = a_id +
                                " 0 <RendererUpdated><Mute val=\"0\" channel=\"Master\"/><Volume val=\"6\" "
                                "channel=\"Master\"/><TransportState val=\"STOPPED\"/></RendererUpdated>";
    got = calls_until(wrapped);
    checks.expect(got == std::vector<std::string>{wrapped}, __LINE__, "one XML event: " + joined(got));
    zr_dmrcp_ioctl(on_a, "DMRSetUpdateNotification DMRKeywordNotification", 0, nullptr);

    // Queue events: one without Stopped or Playing posts nothing.
    queue_event("<RendererIndex>0</RendererIndex>");
    // Has Playing, but its renderer index is -1, so no context is on that renderer.
    queue_event("<RendererIndex>-1</RendererIndex><Playing>0</Playing>");
    // The one event expected to get through. It is sent last, so a line from either of the two
    // before would precede it in the comparison.
    queue_event("<RendererIndex>0</RendererIndex><Playing>0</Playing>");
    got = calls_until(a_id + " queue 1 0 0");
    checks.expect(got == std::vector<std::string>{a_id + " queue 1 0 0"}, __LINE__, "one queue event: " + joined(got));

    // Removing the last renderer moves its context to the new last one.
    checks.expect(zr_dmrcp_go_index(follower, 3) == 0 && bookmark_of(follower) == "uuid:d", __LINE__, "on the last");
    zr_dmrcp_remove_renderer(2);
    // D is already gone at this second call. It must not take another renderer out, or the
    // follower's position checked below would not be 2.
    zr_dmrcp_remove_renderer(2);
    got = calls_until(f_id + " 16385 uuid:d");
    uint32_t position = 9;
    // With A, B, C left, the old position 3 no longer exists and the follower moves to 2, which is
    // C.
    checks.expect(zr_dmrcp_get_index(follower, &position) == 0 && position == 2 && bookmark_of(follower) == "uuid:c",
                  __LINE__,
                  [&] { return "moved to the new last: " + std::to_string(position) + " " + bookmark_of(follower); });
    // The same renderer comes back as a new record.
    checks.expect(zr_dmrcp_add_renderer(2, "uuid:d", "D") == 0, __LINE__, "added again after its removal");
    // Takes D's line out of the record. The prefix wait below accepts any added renderer and would
    // otherwise end on this one.
    calls_until(f_id + " 16386 uuid:d");

    // The local renderer's reports reach the contexts on it.
    renderer_test::fake().reset();
    renderer_test::install();
    // Waits with a prefix, so the local renderer's bookmark need not be known here.
    calls_until(f_id + " 16386 ", true);
    zr_context on_local = 0;
    zr_dmrcp_create_context(&on_local);
    zr_dmrcp_register_callback(on_local, record_renderer);
    // "Local Renderer" sorts behind A, B, C and D, so it is at position 4 of five.
    checks.expect(zm_test::wait_until([] { return zr_dmrcp_renderer_count() == 5; }, 15) &&
                      zr_dmrcp_go_index(on_local, 4) == 0 && device_of(on_local) == 4096,
                  __LINE__, "local renderer last");
    zr_ldmr_event_mute(1, 1);
    got = calls_until(std::to_string(on_local) + " 1 DmrChangedMute");
    // Exactly one line, because the other contexts are on network renderers and the local mute
    // does not concern them.
    checks.expect(got.size() == 1, __LINE__, "local mute: " + joined(got));

    // XML network mode: the name is escaped once in the event.
    Renderer odd("uuid:odd", "Z & <z>");
    // Slot 4 is the next free one. The name starts with Z so that it sorts to the end and moves no
    // other renderer.
    odd.put(4, 0);
    zr_dmrcp_ioctl(on_a, "DMRSetNetworkNotification DMRXmlNotification", 0, nullptr);
    zr_dmrcp_add_renderer(4, "uuid:odd", "Z & <z>");
    // Two escapings could meet here, in the name and in the event. The expected text has "&amp;"
    // and not "&amp;amp;".
    const std::string named = a_id + " 16386 <renderer><name>Z &amp; &lt;z&gt;</name></renderer>";
    got = calls_until(named);
    // Searched for and not compared as a whole, since the other registered contexts hear of the
    // new renderer too and their lines may be in the list.
    checks.expect(std::find(got.begin(), got.end(), named) != got.end(), __LINE__, "XML list change: " + joined(got));
    // Network notifications go back to bookmarks before the scenario ends.
    zr_dmrcp_ioctl(on_a, "DMRSetNetworkNotification DMRBookmarkNotification", 0, nullptr);
  }
  cp_test::stop_program_library();
  return checks.result();
}

TEST(Dmrcp, NotificationsReachTheContexts) { ZM_RUN_IN_NETNS(notifications); }

}  // namespace
