// The published renderer's SOAP dispatch and its AVTransport and
// RenderingControl actions over a local renderer of recording hooks: the
// action each SOAPACTION selects, the answers, the faults and what reaches
// the local renderer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "http_server.h"
#include "renderer_test_hooks.h"
#include "upnp_client_util.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_device.h"
#include "upnp_renderer_rcs.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "zm_test_pair_request.h"
#include "zr_ldmr.h"

namespace {

using cp_test::element;
using renderer_test::fake;

// Drives the renderer's SOAP dispatcher in process: a test fills an HTTP_request by hand,
// dispatches it and reads the raw answer back, while recording hooks behind one shared fake play
// the local renderer. Tests set the fake's fields, post an action, then compare the status, the
// fault code, single elements or the recorded calls. Tables carry __LINE__ so that a failure names
// its row. Some tests call the backend, the argument readers or the event functions directly, and
// a derived fixture records what the event side reports. The fake and that recording are shared
// globals, so they are emptied before a step whose calls are compared.
class RendererServicesTest : public ::testing::Test {
 protected:
  // The order matters: the fake is reset before its hooks are installed, and the hooks are in
  // place before renderer_init(), because the backend holds the fake's protocol list right after
  // init, without a refresh.
  void SetUp() override {
    upnp_mem_init();
    upnp_client_register_errors();
    fake().reset();
    renderer_test::install();
    renderer_init();
  }
  // The backend is released while the hooks are still installed. Some tests have already called
  // renderer_release() in their body, so a second release must do no harm.
  void TearDown() override {
    renderer_release();
    zr_ldmr_clear_hooks();
  }

  // Posts action with arguments; soap_action replaces the SOAPACTION header
  // line ("" leaves it out).
  zm_test::RawAnswer call(const std::string &service, const std::string &action, const std::string &arguments,
                          const char *soap_action = nullptr, const char *url = "/AVTransport/Control") {
    // The pair supplies the request the dispatcher answers, and take() hands over what was
    // written, so it must come after the dispatch.
    zm_test::PairRequest pair;
    HTTP_request *request = pair.get();
    std::string header = std::string("POST ") + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // For AVTransport and Stop the built line is SOAPACTION:
    // "urn:schemas-upnp-org:service:AVTransport:1#Stop". With a replaced line the body still names
    // the action passed in, so a test can make header and body disagree.
    if (!soap_action)
      header += "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\"\r\n";
    else if (*soap_action)
      header += std::string(soap_action) + "\r\n";
    header += "\r\n";
    // The sizeof bounds work because header and URL are arrays inside the request; with pointer
    // members they would cut the text to a few bytes.
    snprintf(request->header, sizeof request->header, "%s", header.c_str());
    snprintf(request->URL, sizeof request->URL, "%s", url);
    // The request only points into this string, so it has to outlive the dispatch and must not be
    // changed in between; the length comes from the string and not from a terminator.
    std::string body = renderer_test::soap_body(service, action, arguments);
    request->body = &body[0];
    request->length = static_cast<int64_t>(body.size());
    upnp_soap_dispatcher_renderer(request);
    // The bytes belong to the local string, so the pointer is taken out of the request before the
    // string and the pair are destroyed.
    request->body = nullptr;
    return pair.take();
  }
};

// Cuts the text between <errorCode> and the next '<': in <errorCode>701</errorCode> the start
// moves on by 11 characters and three are copied, giving "701". An answer without the element
// gives "", which no row expecting a fault can match. Were no '<' to follow, substr would stop at
// the end of the body.
std::string fault_code(const zm_test::RawAnswer &answer) {
  size_t at = answer.body.find("<errorCode>");
  if (at == std::string::npos) return "";
  at += strlen("<errorCode>");
  return answer.body.substr(at, answer.body.find('<', at) - at);
}

// The sink list read again when the local renderer is listed again: a
// change is reported once (it raises the ConnectionManager event), the same
// list or a failing hook is not, and GetProtocolInfo answers the list held.
TEST_F(RendererServicesTest, SinkListReadAgain) {
  // The steps build on each other: whether a list counts as changed depends on the one the step
  // before left, so rows cannot be reordered or removed singly.
  struct Step {
    int line;
    std::string protocols;  // what the hook answers now
    int32_t changed;
    const char *sink;
  };
  // The first step expects no change because renderer_init() has already read the same text. It
  // also shows the conversion: the empty entry between the two commas is dropped, and a bare type
  // such as audio/mpeg becomes http-get:*:audio/mpeg:*. The last step shows that an entry already
  // in the four-part form is passed on as it is.
  const Step steps[] = {
      {__LINE__, "audio/mpeg,,image/jpeg", 0, "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*"},
      {__LINE__, "audio/flac", 1, "http-get:*:audio/flac:*"},
      {__LINE__, "audio/flac", 0, "http-get:*:audio/flac:*"},
      // Too long for the backend's room: the hook fails, the list stays.
      {__LINE__, std::string(RENDERER_PROTOCOLS_SIZE + 10, 'a'), 0, "http-get:*:audio/flac:*"},
      {__LINE__, "http-get:*:video/mp4:*", 1, "http-get:*:video/mp4:*"},
  };
  for (const Step &step : steps) {
    fake().protocols = step.protocols;
    // The refresh must run before GetProtocolInfo is posted, as the answer comes from the list
    // held and not from a new question to the hook.
    EXPECT_EQ(renderer_refresh_supported_mime_types(), step.changed) << "line " << step.line;
    const zm_test::RawAnswer answer = call("ConnectionManager", "GetProtocolInfo", "", nullptr,
                                           "/ConnectionManager/Control");
    EXPECT_EQ(element(answer.body, "Sink"), step.sink) << "line " << step.line;
  }
  renderer_release();
  // After the release there is no list to compare with, and a refresh reports no change, so a late
  // caller raises no event.
  EXPECT_EQ(renderer_refresh_supported_mime_types(), 0);
}

// The protocols text the backend holds is the local renderer's answer; a
// refresh changes it in place, and it is gone after the release.
TEST_F(RendererServicesTest, SupportedProtocolsTextLivesBetweenInitAndRelease) {
  // Asserted before use, since the text comparison below needs a string. The text is the hook's
  // raw answer with its empty entry, not the converted sink list that GetProtocolInfo sends.
  const char *held = renderer_get_supported_mime_types();
  ASSERT_NE(held, nullptr);
  EXPECT_STREQ(held, "audio/mpeg,,image/jpeg");
  fake().protocols = "audio/flac";
  ASSERT_EQ(renderer_refresh_supported_mime_types(), 1);
  // Compares two pointers, not two texts. A caller that kept the pointer sees the new list without
  // asking again, and must drop it before renderer_release().
  EXPECT_EQ(renderer_get_supported_mime_types(), held);
  EXPECT_STREQ(held, "audio/flac");
  renderer_release();
  EXPECT_EQ(renderer_get_supported_mime_types(), nullptr);
}

TEST_F(RendererServicesTest, FaultsAndTheirStatus) {
  // One posted action and the fault it must give. The state is put into the fake first, because
  // some actions are accepted or refused by it: Pause passes in state 1 and gets 701 in states 0
  // and 6.
  struct Case {
    int line;
    uint32_t state;
    const char *service;
    const char *action;
    const char *arguments;
    const char *soap_action;  // null: the action's own
    const char *code;         // "" for success
  };
  // Several rows sit on a boundary. 4294967326 is 2^32 + 30 and would pass as volume 30 if cut to
  // 32 bits. For SetVolumeDB, -61 is readable but one below the minimum and gets 601, while 40000
  // gets 402. Play modes ignore case, so repeat_all is recognised yet refused with 500 and
  // BACKWARDS is unknown with 402; preset names are compared exactly, so factorydefaults gets 600.
  // "Stopp" succeeds because the text of the Stop action is contained in it.
  const Case cases[] = {
      {__LINE__, 0, "AVTransport", "Pause", "", nullptr, "701"},
      {__LINE__, 6, "AVTransport", "Pause", "", nullptr, "701"},
      {__LINE__, 1, "AVTransport", "Pause", "", nullptr, ""},
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>ABS_TIME</Unit><Target>0:00:10</Target>", nullptr, "710"},
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>SOMEWHERE</Unit><Target>1</Target>", nullptr, "402"},
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>REL_TIME</Unit>", nullptr, "402"},
      // The renderer holds one track: no track number is a place to seek.
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>TRACK_NR</Unit><Target>0</Target>", nullptr, "710"},
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>TRACK_NR</Unit><Target>1</Target>", nullptr, "710"},
      {__LINE__, 0, "AVTransport", "Seek", "<Unit>REL_COUNT</Unit><Target>-5</Target>", nullptr, "711"},
      {__LINE__, 0, "AVTransport", "Record", "", nullptr, "401"},
      {__LINE__, 0, "AVTransport", "Stop", "", "", "402"},
      {__LINE__, 0, "AVTransport", "Stop", "", "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Stopp\"", ""},
      {__LINE__, 0, "ConnectionManager", "PrepareForConnection", "<Direction>Input</Direction>", nullptr, "602"},
      {__LINE__, 0, "ConnectionManager", "PrepareForConnection", "", nullptr, "402"},
      {__LINE__, 0, "ConnectionManager", "ConnectionComplete", "<ConnectionID>0</ConnectionID>", nullptr, "602"},
      // A playing renderer takes a new URI: control points change tracks so.
      {__LINE__, 1, "AVTransport", "SetAVTransportURI", "<CurrentURI>http://a/b.mp3</CurrentURI>", nullptr, ""},
      {__LINE__, 0, "AVTransport", "SetAVTransportURI", "<CurrentURI>file:///etc/shadow</CurrentURI>", nullptr, "714"},
      {__LINE__, 0, "AVTransport", "SetAVTransportURI", "<CurrentURI>|/bin/sh -c id</CurrentURI>", nullptr, "714"},
      {__LINE__, 0, "AVTransport", "SetNextAVTransportURI", "<NextURI>/etc/passwd</NextURI>", nullptr, "714"},
      {__LINE__, 0, "AVTransport", "SetAVTransportURI", "", nullptr, "402"},
      {__LINE__, 0, "AVTransport", "SetNextAVTransportURI", "", nullptr, "402"},
      {__LINE__, 0, "AVTransport", "SetPlayMode", "<NewPlayMode>repeat_all</NewPlayMode>", nullptr, "500"},
      {__LINE__, 0, "AVTransport", "SetPlayMode", "<NewPlayMode>BACKWARDS</NewPlayMode>", nullptr, "402"},
      {__LINE__, 0, "AVTransport", "SetPlayMode", "<NewPlayMode>normal</NewPlayMode>", nullptr, ""},
      {__LINE__, 0, "RenderingControl", "SetMute", "<Channel>Master</Channel><DesiredMute>maybe</DesiredMute>", nullptr,
       "402"},
      {__LINE__, 0, "RenderingControl", "SetMute", "<Channel>Master</Channel>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SelectPreset", "<PresetName>factorydefaults</PresetName>", nullptr, "600"},
      {__LINE__, 0, "RenderingControl", "SelectPreset", "<PresetName>InstallationDefaults</PresetName>", nullptr,
       "600"},
      {__LINE__, 0, "RenderingControl", "SelectPreset", "<PresetName>FactoryDefaults</PresetName>", nullptr, ""},
      {__LINE__, 0, "RenderingControl", "SetLoudness", "<DesiredLoudness>1</DesiredLoudness>", nullptr, "602"},
      {__LINE__, 0, "RenderingControl", "SetLoudness", "<DesiredLoudness>maybe</DesiredLoudness>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetBrightness", "<DesiredBrightness>5</DesiredBrightness>", nullptr, "602"},
      {__LINE__, 0, "RenderingControl", "SetContrast", "<DesiredContrast>5</DesiredContrast>", nullptr, "602"},
      {__LINE__, 0, "RenderingControl", "SetContrast", "<DesiredContrast>x</DesiredContrast>", nullptr, "402"},
      // Volumes outside the range, and texts that are no volume.
      {__LINE__, 0, "RenderingControl", "SetVolume", "<Channel>Master</Channel>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>150</DesiredVolume>", nullptr, "601"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>-1</DesiredVolume>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>abc</DesiredVolume>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>4294967326</DesiredVolume>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>30x</DesiredVolume>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<Channel>LF</Channel><DesiredVolume>30</DesiredVolume>",
       nullptr, "601"},
      {__LINE__, 0, "RenderingControl", "SetVolumeDB", "<DesiredVolume>-61</DesiredVolume>", nullptr, "601"},
      {__LINE__, 0, "RenderingControl", "SetVolumeDB", "<DesiredVolume>40000</DesiredVolume>", nullptr, "402"},
      {__LINE__, 0, "RenderingControl", "GetVolume", "<Channel>Left</Channel>", nullptr, "601"},
  };
  // The state is set anew for each row, but the backend is not: what an accepted row stored, such
  // as a URI, is still held when later rows run.
  for (const Case &c : cases) {
    fake().state = c.state;
    zm_test::RawAnswer answer = call(c.service, c.action, c.arguments, c.soap_action);
    if (!*c.code) {
      EXPECT_EQ(answer.status, 200) << "line " << c.line << "\n" << answer.body;
      // The search text begins at "Response", so it fits the answer element of whichever action
      // was posted and still ties the answer to the right service namespace.
      EXPECT_NE(answer.body.find(std::string("Response xmlns:u=\"urn:schemas-upnp-org:service:") + c.service),
                std::string::npos)
          << "line " << c.line;
      // An accepted action has no errorCode to compare, so the fault checks below are skipped.
      continue;
    }
    // The HTTP status is 500 for all faults in the table and the UPnP code travels in the body.
    // The "500" expected for repeat_all is therefore an error code that merely equals the status.
    EXPECT_EQ(answer.status, 500) << "line " << c.line;
    EXPECT_EQ(fault_code(answer), c.code) << "line " << c.line << "\n" << answer.body;
  }
}

// A row is selected when its text occurs somewhere in the header value, with case respected.
// GetVolumeDBRange contains GetVolumeDB, which contains GetVolume, so the longer name has to win;
// in a table searched from the top that means the longer row stands first. Adding an action whose
// name begins like an existing one needs the same care.
TEST_F(RendererServicesTest, SoapActionSelectsByItsTextInOrder) {
  struct Case {
    int line;
    const char *value;
    const char *selected;  // the row's text, or null for none
  };
  // Quotes and a foreign prefix such as "x:" do not disturb the search. ListPresets is found
  // through the shorter text ListPreset, whereas avtransport in lower case finds nothing.
  const Case cases[] = {
      {__LINE__, "\"urn:schemas-upnp-org:service:RenderingControl:1#GetVolumeDBRange\"",
       "RenderingControl:1#GetVolumeDBRange"},
      {__LINE__, "urn:schemas-upnp-org:service:RenderingControl:1#GetVolumeDB", "RenderingControl:1#GetVolumeDB"},
      {__LINE__, "urn:schemas-upnp-org:service:RenderingControl:1#SetVolume", "RenderingControl:1#SetVolume"},
      {__LINE__, "x:RenderingControl:1#ListPresets", "RenderingControl:1#ListPreset"},
      {__LINE__, "AVTransport:1#SetNextAVTransportURI", "AVTransport:1#SetNextAVTransportURI"},
      {__LINE__, "AVTransport:1#SetAVTransportURI", "AVTransport:1#SetAVTransportURI"},
      {__LINE__, "avtransport:1#Stop", nullptr},
      {__LINE__, "AVTransport:1#Record", nullptr},
      {__LINE__, "", nullptr},
  };
  for (const Case &c : cases) {
    const renderer_soap_action *row = upnp_renderer_find_soap_action(c.value);
    // For a row expecting no match the text comparison is skipped, as there is no row to read
    // from.
    if (!c.selected) {
      EXPECT_EQ(row, nullptr) << "line " << c.line;
      continue;
    }
    // An assertion rather than an expectation, because the next line dereferences the row.
    ASSERT_NE(row, nullptr) << "line " << c.line;
    EXPECT_STREQ(row->soap_action, c.selected) << "line " << c.line;
  }
  // A RenderingControl action posted to the AVTransport control URL is
  // served as that action.
  zm_test::RawAnswer answer = call("RenderingControl", "GetVolumeDBRange", "<Channel>Master</Channel>", nullptr,
                                   "/AVTransport/Control");
  EXPECT_EQ(answer.status, 200);
  // The advertised range has to agree with what SetVolumeDB accepts: elsewhere in these tests -61
  // is refused with 601 and -12 reaches the local renderer.
  EXPECT_EQ(element(answer.body, "MinValue"), "-60");
  EXPECT_EQ(element(answer.body, "MaxValue"), "0");
}

// InstanceID and Channel name the one instance and channel there are.
TEST_F(RendererServicesTest, InstanceAndChannelArguments) {
  // The argument flags say which checks an action needs. The flag also decides the fault for a
  // wrong instance: 718 for AVTransport, 702 for RenderingControl.
  const uint32_t avt = RENDERER_ARGS_AVT_INSTANCE;
  const uint32_t rcs = RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL;
  struct Case {
    int line;
    uint32_t arguments;
    const char *body;
    int32_t code;
  };
  // A missing InstanceID is accepted, while one that is present but empty is refused. Blanks
  // around the number are ignored. 4294967296 is 2^32 and would turn into the valid 0 if cut to 32
  // bits. Channel is compared with case, so "master" gets 601, and without the channel flag even
  // LF passes because it is not looked at.
  const Case cases[] = {
      {__LINE__, avt, "<a><InstanceID>0</InstanceID></a>", 0},
      {__LINE__, avt, "<a><InstanceID> 0 </InstanceID></a>", 0},
      {__LINE__, avt, "<a></a>", 0},
      {__LINE__, avt, "<a><InstanceID>-1</InstanceID></a>", 718},
      {__LINE__, avt, "<a><InstanceID>abc</InstanceID></a>", 718},
      {__LINE__, avt, "<a><InstanceID>4294967296</InstanceID></a>", 718},
      {__LINE__, avt, "<a><InstanceID>1</InstanceID></a>", 718},
      {__LINE__, avt, "<a><InstanceID></InstanceID></a>", 718},
      {__LINE__, rcs, "<a><InstanceID>7</InstanceID><Channel>Master</Channel></a>", 702},
      {__LINE__, rcs, "<a><InstanceID>0</InstanceID><Channel>Master</Channel></a>", 0},
      {__LINE__, rcs, "<a><InstanceID>0</InstanceID><Channel>LF</Channel></a>", 601},
      {__LINE__, rcs, "<a><InstanceID>0</InstanceID><Channel>master</Channel></a>", 601},
      {__LINE__, RENDERER_ARGS_RCS_INSTANCE, "<a><InstanceID>0</InstanceID><Channel>LF</Channel></a>", 0},
      {__LINE__, RENDERER_ARGS_NONE, "<a><InstanceID>9</InstanceID></a>", 0},
  };
  for (const Case &c : cases) {
    // Each row parses its own tree and releases it after the check; the check only returns a code,
    // so nothing of the tree is needed afterwards.
    upnp_xml_node *body = upnp_xml_parse(c.body);
    EXPECT_EQ(upnp_renderer_check_arguments(c.arguments, body), c.code) << "line " << c.line;
    upnp_xml_release(body);
  }
  // Every AVTransport action checks its instance, every RenderingControl
  // action with a Channel argument its channel.
  for (const renderer_soap_action &row : g_renderer_soap_actions) {
    const std::string name = row.soap_action;
    uint32_t expected = RENDERER_ARGS_NONE;
    // rfind with position 0 can match only at the start, which makes it a test for a prefix. Rows
    // of other services keep the expectation that no argument is checked.
    if (name.rfind("AVTransport", 0) == 0) expected = avt;
    // The instance flag is added to the row's own flags, so the comparison fails when a
    // RenderingControl row lacks it.
    if (name.rfind("RenderingControl", 0) == 0) expected = row.arguments | RENDERER_ARGS_RCS_INSTANCE;
    EXPECT_EQ(row.arguments, expected) << name;
  }
  // The fault a peer gets, with its text.
  const std::string wrong = "<InstanceID>5</InstanceID>";
  // Without any argument the action is served, which shows that a control point may leave out both
  // InstanceID and Channel; the refusals below come from the wrong value and not from a missing
  // one.
  zm_test::RawAnswer answer = call("RenderingControl", "GetMute", "");
  EXPECT_EQ(answer.status, 200);
  // The same wrong instance posted to both services, so that each one's own code comes back with
  // the same description.
  struct Posted {
    int line;
    const char *service;
    const char *action;
    const char *code;
    const char *text;
  } posted[] = {
      {__LINE__, "AVTransport", "Play", "718", "Invalid InstanceID"},
      {__LINE__, "RenderingControl", "GetVolume", "702", "Invalid InstanceID"},
  };
  for (const Posted &p : posted) {
    zm_test::PairRequest pair;
    HTTP_request *request = pair.get();
    snprintf(request->header, sizeof request->header,
             "POST /AVTransport/Control HTTP/1.1\r\nSOAPACTION: \"urn:schemas-upnp-org:service:%s:1#%s\"\r\n\r\n",
             p.service, p.action);
    // The envelope is written out with InstanceID 5 as its sole argument. GetVolume thus has no
    // Channel, and the fault that comes back is the one for the instance.
    std::string body = std::string("<s:Envelope><s:Body><u:") + p.action + ">" + wrong + "</u:" + p.action +
                       "></s:Body></s:Envelope>";
    request->body = &body[0];
    request->length = static_cast<int64_t>(body.size());
    // Empties the record first, so that the check at the end of the loop sees this dispatch alone.
    fake().take_calls();
    upnp_soap_dispatcher_renderer(request);
    request->body = nullptr;
    const zm_test::RawAnswer refused = pair.take();
    EXPECT_EQ(refused.status, 500) << "line " << p.line;
    EXPECT_EQ(fault_code(refused), p.code) << "line " << p.line;
    EXPECT_EQ(element(refused.body, "errorDescription"), p.text) << "line " << p.line;
    // The arguments are checked before the action runs: a refused request must leave no trace in
    // the local renderer.
    EXPECT_TRUE(fake().take_calls().empty()) << "line " << p.line;
  }
}

// The reader takes a complete signed decimal number with optional blanks around it and refuses
// everything else, null included. It needs neither hooks nor a backend, hence a plain TEST without
// the fixture.
TEST(RendererArguments, WholeIntegers) {
  struct Case {
    int line;
    const char *text;
    bool read;
    int64_t value;
  };
  // The limit is that of a signed 64-bit value, 9223372036854775807: eighteen nines fit, nineteen
  // do not and are refused rather than clamped. "12 3", "1e3" and "0x10" begin with digits but are
  // refused because the number does not reach the end of the text.
  const Case cases[] = {
      {__LINE__, "0", true, 0},          {__LINE__, " 42\r\n", true, 42},   {__LINE__, "-7", true, -7},
      {__LINE__, "+7", true, 7},         {__LINE__, "4294967326", true, 4294967326LL},
      {__LINE__, "999999999999999999", true, 999999999999999999LL},
      {__LINE__, "9999999999999999999", false, 0},
      {__LINE__, "", false, 0},          {__LINE__, " ", false, 0},         {__LINE__, "-", false, 0},
      {__LINE__, "abc", false, 0},       {__LINE__, "1e3", false, 0},       {__LINE__, "12 3", false, 0},
      {__LINE__, "0x10", false, 0},      {__LINE__, nullptr, false, 0},
  };
  for (const Case &c : cases) {
    // The value is preset to -99, which no row expects, so the second check proves that a refused
    // text leaves the caller's variable untouched.
    int64_t value = -99;
    EXPECT_EQ(upnp_renderer_read_integer(c.text, &value), c.read) << "line " << c.line;
    EXPECT_EQ(value, c.read ? c.value : -99) << "line " << c.line;
  }
}

// What a control point may hand the renderer to fetch: http and https URLs;
// for a stranger none that names this machine, loopback or link-local.
TEST(RendererArguments, UrisTheRendererFetches) {
  struct Case {
    int line;
    const char *uri;
    const char *peer;
    int32_t code;
  };
  const Case cases[] = {
      {__LINE__, "http://10.9.8.7:9000/a.mp3", "10.9.8.6", 0},
      {__LINE__, "HTTPS://10.9.8.7/a.mp3?x=1&y=2", "10.9.8.6", 0},
      {__LINE__, "", "10.9.8.6", 0},
      {__LINE__, "file:///etc/shadow", "10.9.8.6", 714},
      {__LINE__, "file:///etc/shadow", "127.0.0.1", 714},
      {__LINE__, "|/bin/sh -c id", "127.0.0.1", 714},
      {__LINE__, "/tmp/a.mp3", "10.9.8.6", 714},
      {__LINE__, "rtsp://10.9.8.7/a", "10.9.8.6", 714},
      {__LINE__, "http://", "10.9.8.6", 714},
      {__LINE__, "http://user@10.9.8.7/a", "10.9.8.6", 714},
      {__LINE__, "http://127.0.0.1:9000/rpc/stop", "10.9.8.6", 714},
      {__LINE__, "http://127.1.2.3/x", "10.9.8.6", 714},
      {__LINE__, "http://localhost:9000/rpc/stop", "10.9.8.6", 714},
      {__LINE__, "http://169.254.169.254/latest/meta-data", "10.9.8.6", 714},
      {__LINE__, "http://0.0.0.0:9000/", "10.9.8.6", 714},
      {__LINE__, "http://224.0.0.1/", "10.9.8.6", 714},
      {__LINE__, "http://[::1]:9000/", "10.9.8.6", 714},
      // This machine itself may name itself.
      {__LINE__, "http://127.0.0.1:9000/a.mp3", "127.0.0.1", 0},
      {__LINE__, "http://169.254.1.1/a.mp3", "", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(upnp_renderer_check_uri(c.uri, c.peer), c.code) << "line " << c.line << " " << c.uri;
}

// The renderer's ConnectionManager agrees with itself: connection 0 is the
// sink of instance 0 of both services.
TEST_F(RendererServicesTest, ConnectionInfoOfTheOneConnection) {
  zm_test::RawAnswer ids = call("ConnectionManager", "GetCurrentConnectionIDs", "", nullptr,
                                "/ConnectionManager/Control");
  // The list of IDs and the info action must name the same connection: the 0 listed here is the ID
  // asked for next.
  EXPECT_EQ(element(ids.body, "ConnectionIDs"), "0");
  zm_test::RawAnswer info = call("ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>",
                                 nullptr, "/ConnectionManager/Control");
  EXPECT_EQ(info.status, 200);
  // The two service IDs are what a control point sends on as InstanceID. They have to be 0, the
  // instance the argument check accepts; any other number would earn it a 718 or a 702.
  const struct {
    const char *element;
    const char *value;
  } expected[] = {{"RcsID", "0"}, {"AVTransportID", "0"}, {"Direction", "Input"}, {"Status", "OK"},
                  {"PeerConnectionID", "-1"}};
  for (const auto &e : expected) EXPECT_EQ(element(info.body, e.element), e.value) << e.element;
  zm_test::RawAnswer other = call("ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>3</ConnectionID>",
                                  nullptr, "/ConnectionManager/Control");
  // A readable number that names no connection gets 706, while a text that is no number gets 402
  // below.
  EXPECT_EQ(fault_code(other), "706");
  zm_test::RawAnswer bad = call("ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>x</ConnectionID>",
                                nullptr, "/ConnectionManager/Control");
  EXPECT_EQ(fault_code(bad), "402");
}

// Each text is tried twice, on the reader itself and through a posted SetMute, so the reader's
// answer and the action's behaviour cannot drift apart. The reader has three results: 1, 0, and -1
// for a text that is no boolean, which keeps an unreadable text apart from "off".
TEST_F(RendererServicesTest, BooleanArgumentsOfSetMute) {
  struct Case {
    int line;
    const char *text;
    int expected;  // -1: refused
  };
  // Words ignore case but must match whole, so "TRUE" is 1 and "truer" is refused. Numbers count
  // by being nonzero, so "10" is 1.
  const Case cases[] = {
      {__LINE__, "TRUE", 1}, {__LINE__, "Yes", 1},   {__LINE__, "1", 1},     {__LINE__, "10", 1},
      {__LINE__, "no", 0},   {__LINE__, "0", 0},     {__LINE__, "False", 0}, {__LINE__, "maybe", -1},
      {__LINE__, "", -1},    {__LINE__, "truer", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(upnp_rcs_read_boolean(c.text), c.expected) << "line " << c.line;
    // Drops what earlier rows recorded, since take_calls() both returns the record and empties it.
    fake().take_calls();
    zm_test::RawAnswer answer =
        call("RenderingControl", "SetMute", std::string("<Channel>Master</Channel><DesiredMute>") + c.text +
                                                "</DesiredMute>");
    std::vector<std::string> calls = fake().take_calls();
    if (c.expected < 0) {
      EXPECT_EQ(answer.status, 500) << "line " << c.line;
      // A refused argument must not change the mute state, so no hook call may be recorded.
      EXPECT_TRUE(calls.empty()) << "line " << c.line;
    } else {
      EXPECT_EQ(answer.status, 200) << "line " << c.line;
      // The hook gets the normalised value and not the text: "10" and "Yes" both arrive as
      // set_mute 1.
      EXPECT_EQ(calls, std::vector<std::string>{"set_mute " + std::to_string(c.expected)}) << "line " << c.line;
    }
  }
  // Null is tried on the reader alone, as a posted argument is always some text.
  EXPECT_EQ(upnp_rcs_read_boolean(nullptr), -1);
}

// Compares the complete list of recorded calls with the expected one, so an extra call, a missing
// call or a wrong order fails as much as a wrong argument does.
TEST_F(RendererServicesTest, WhatReachesTheLocalRenderer) {
  struct Case {
    int line;
    uint32_t state;
    const char *service;
    const char *action;
    const char *arguments;
    std::vector<std::string> calls;
  };
  // Times reach the hook in milliseconds: 0:01:30 is 90 seconds, so 90000, and 1:00:00.250 is
  // 3600000 + 250. The unit ignores case. The byte count 123456789012 needs more than 32 bits and
  // its plus sign is accepted. The requested Speed of 2 does not show in the play call. Metadata
  // arrives unescaped once, from &lt;DIDL-Lite/&gt; to <DIDL-Lite/>.
  const Case cases[] = {
      // Pause is no toggle: a paused renderer is asked to pause, not to
      // resume.
      {__LINE__, 3, "AVTransport", "Pause", "", {"pause 0"}},
      {__LINE__, 2, "AVTransport", "Pause", "", {"pause 0"}},
      {__LINE__, 0, "AVTransport", "Play", "<Speed>2</Speed>", {"play"}},
      {__LINE__, 1, "AVTransport", "Stop", "", {"stop"}},
      {__LINE__, 1, "AVTransport", "Next", "", {"next"}},
      {__LINE__, 1, "AVTransport", "Previous", "", {"previous"}},
      {__LINE__, 1, "AVTransport", "Seek", "<Unit>rel_time</Unit><Target>0:01:30</Target>", {"seek_time 90000"}},
      {__LINE__, 1, "AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>1:00:00.250</Target>",
       {"seek_time 3600250"}},
      {__LINE__, 1, "AVTransport", "Seek", "<Unit>REL_COUNT</Unit><Target>+123456789012</Target>",
       {"seek_bytes 123456789012"}},
      // A URI without metadata reaches the renderer with empty metadata.
      {__LINE__, 0, "AVTransport", "SetAVTransportURI", "<CurrentURI>http://h/a.mp3</CurrentURI>",
       {"set_play_info http://h/a.mp3 | "}},
      // An empty metadata argument still hands the URI to the renderer.
      {__LINE__,
       0,
       "AVTransport",
       "SetAVTransportURI",
       "<CurrentURI>http://h/a.mp3</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>",
       {"set_play_info http://h/a.mp3 | "}},
      {__LINE__,
       6,
       "AVTransport",
       "SetAVTransportURI",
       "<CurrentURI>http://h/a.mp3</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>",
       {"set_play_info http://h/a.mp3 | <DIDL-Lite/>"}},
      {__LINE__,
       1,
       "AVTransport",
       "SetNextAVTransportURI",
       "<NextURI>http://h/b.mp3</NextURI><NextURIMetaData>m</NextURIMetaData>",
       {"set_next_play_info http://h/b.mp3 | m"}},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume> 0 </DesiredVolume>",
       {"set_volume 0"}},
      {__LINE__, 0, "RenderingControl", "SetVolume", "<DesiredVolume>100</DesiredVolume>", {"set_volume 100"}},
      {__LINE__, 0, "RenderingControl", "SetVolumeDB", "<DesiredVolume>-12</DesiredVolume>", {"set_volume_db -12"}},
  };
  for (const Case &c : cases) {
    fake().state = c.state;
    // Emptied before each post so that the comparison covers this row's action alone.
    fake().take_calls();
    zm_test::RawAnswer answer = call(c.service, c.action, c.arguments);
    EXPECT_EQ(answer.status, 200) << "line " << c.line << "\n" << answer.body;
    EXPECT_EQ(fake().take_calls(), c.calls) << "line " << c.line;
  }
  // A refused URI leaves the kept one as it was: the metadata step of the
  // next SetAVTransportURI names the URI it was given itself.
  fake().state = 1;
  EXPECT_EQ(call("AVTransport", "SetAVTransportURI", "<CurrentURI>file:///h/other.mp3</CurrentURI>").status, 500);
  fake().state = 0;
  fake().take_calls();
  EXPECT_EQ(renderer_set_AVTransportURIMetaData("x"), 0);
  EXPECT_EQ(fake().take_calls(), std::vector<std::string>{"set_play_info http://h/a.mp3 | x"});
}

// Calls the backend functions without SOAP in between. Setters return 0 for success or a code,
// either a UPnP error such as 710 or the forwarder's own such as 13, while getters have to fold a
// failing hook into their normal kind of answer.
TEST_F(RendererServicesTest, BackendCodes) {
  // The first argument selects the kind of seek, 't' for time and 'b' for bytes. An unknown letter
  // is a wrong mode, 710; a negative position in a known mode is a wrong target, 711.
  EXPECT_EQ(renderer_seek('x', 0), 710);
  EXPECT_EQ(renderer_seek('t', -1), 711);
  // Track numbers start at 1, so 0 is refused and 3 is accepted by this function.
  EXPECT_EQ(renderer_skip_toTrack(0), 601);
  EXPECT_EQ(renderer_skip_toTrack(3), 0);
  // A failing status hook does not surface as a code: the getter turns it into the text
  // ERROR_OCCURRED, which the caller owns and frees.
  fake().status_result = 9;
  char *status = renderer_get_CurrentTransportStatus();
  EXPECT_STREQ(status, "ERROR_OCCURRED");
  upnp_free_impl(status);
  // With the state unreadable, the actions that depend on it answer 500. The state getter returns
  // 0 instead, the same number a renderer in state 0 gives.
  fake().state_result = 14;
  EXPECT_EQ(renderer_set_AVTransportURI("http://h/x"), 500);
  EXPECT_EQ(renderer_pause(), 500);
  EXPECT_EQ(renderer_get_CurrentTransportState(), 0);
  // The state hook works again from here on, so the codes below come from the cases they test.
  fake().state_result = 0;
  // Without the seek-bytes hook the description lists no REL_COUNT, and a
  // byte seek is a mode the renderer does not support.
  renderer_test::install(true);
  // Only the byte seek depends on the hook left out; the time seek on the next line still
  // succeeds.
  EXPECT_EQ(renderer_seek('b', 10), 710);
  EXPECT_EQ(renderer_seek('t', 5000), 0);
  // A disabled renderer: the forwarder's own code comes back.
  zr_ldmr_enable(0);
  EXPECT_EQ(renderer_getCurrentVolDB(), 13);
  EXPECT_EQ(renderer_setCurrentVol(10), 13);
  // The plain volume getter answers 0 for a disabled renderer, while the setter before it returns
  // the code 13.
  EXPECT_EQ(renderer_getCurrentVol(), 0);
  // Enabled again before the URI checks, because the last step expects its call to reach a hook.
  zr_ldmr_enable(1);
  // An overlong URI is refused whole.
  std::string long_uri = "http://h/" + std::string(RENDERER_URI_SIZE, 'a');
  EXPECT_EQ(renderer_set_AVTransportURI(long_uri.c_str()), 500);
  EXPECT_EQ(renderer_set_NextAVTransportURI(long_uri.c_str()), 500);
  EXPECT_EQ(renderer_set_NextAVTransportURI(nullptr), 500);
  fake().take_calls();
  // The metadata may be null, so it is freed only when there is some. What counts here is that the
  // getter asks the local renderer, which the recorded call shows.
  char *next = renderer_get_NextAVTransportURIMetaData();
  if (next) upnp_free_impl(next);
  EXPECT_EQ(fake().take_calls(), std::vector<std::string>{"get_next_play_info"});
}

// Sets values in the fake and reads them back through the Get actions, which covers the conversion
// from numbers to UPnP texts as well as the escaping.
TEST_F(RendererServicesTest, ReadingsAndTheirTexts) {
  // The space must stay as it is, while the ampersand here and the angle brackets and quotes in
  // the metadata must come back escaped.
  fake().uri = "http://h/a b&c.mp3";
  fake().metadata = "<DIDL-Lite><item id=\"1\"/></DIDL-Lite>";
  struct Case {
    int line;
    int64_t duration_ms;
    uint32_t state;
    const char *action;
    const char *element;
    const char *expected;
  };
  // 3725500 ms is 3725 whole seconds, 1 hour, 2 minutes and 5 seconds, with the half second
  // dropped. 360000000 ms is 100 hours, so the hour field grows past two digits instead of
  // wrapping. State 7 has no name and becomes "Unknown". RelCount is a fixed 2147483647, the
  // largest signed 32-bit number.
  const Case cases[] = {
      {__LINE__, 3725500, 0, "GetMediaInfo", "MediaDuration", "01:02:05"},
      {__LINE__, 360000000, 0, "GetMediaInfo", "MediaDuration", "100:00:00"},
      {__LINE__, 0, 0, "GetMediaInfo", "NrTracks", "1"},
      // Escaped once: a peer's parser reads back the texts as they were set.
      {__LINE__, 0, 0, "GetMediaInfo", "CurrentURI", "http://h/a b&amp;c.mp3"},
      {__LINE__, 0, 0, "GetMediaInfo", "CurrentURIMetaData",
       "&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;/&gt;&lt;/DIDL-Lite&gt;"},
      {__LINE__, 0, 0, "GetPositionInfo", "TrackURI", "http://h/a b&amp;c.mp3"},
      {__LINE__, 0, 0, "GetPositionInfo", "TrackMetaData",
       "&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;/&gt;&lt;/DIDL-Lite&gt;"},
      {__LINE__, 0, 0, "GetMediaInfo", "NextURI", ""},
      {__LINE__, 0, 7, "GetTransportInfo", "CurrentTransportState", "Unknown"},
      {__LINE__, 0, 3, "GetTransportInfo", "CurrentTransportState", "PAUSED_PLAYBACK"},
      {__LINE__, 0, 3, "GetTransportInfo", "CurrentTransportStatus", "OK"},
      {__LINE__, 0, 3, "GetTransportInfo", "CurrentSpeed", "1"},
      {__LINE__, 65000, 1, "GetPositionInfo", "TrackDuration", "00:01:05"},
      {__LINE__, 0, 1, "GetPositionInfo", "RelCount", "2147483647"},
      {__LINE__, 0, 1, "GetTransportSettings", "PlayMode", "NORMAL"},
      {__LINE__, 0, 1, "GetDeviceCapabilities", "RecQualityModes", "NOT_IMPLEMENTED"},
  };
  for (const Case &c : cases) {
    fake().duration_ms = c.duration_ms;
    fake().state = c.state;
    zm_test::RawAnswer answer = call("AVTransport", c.action, "");
    EXPECT_EQ(answer.status, 200) << "line " << c.line;
    EXPECT_EQ(element(answer.body, c.element), c.expected) << "line " << c.line;
  }
  // These rows need no duration or state, only the action, the element to read and its text.
  struct RcsCase {
    int line;
    const char *action;
    const char *element;
    const char *expected;
  };
  fake().mute = 1;
  // The volume 30 and the level -20 are what the fake holds after its reset; only mute was set
  // above. Loudness, brightness and contrast can be read as 0 although their setters answer 602.
  const RcsCase rcs[] = {
      {__LINE__, "GetVolume", "CurrentVolume", "30"},  {__LINE__, "GetVolumeDB", "CurrentVolume", "-20"},
      {__LINE__, "GetMute", "CurrentMute", "1"},       {__LINE__, "GetLoudness", "CurrentLoudness", "0"},
      {__LINE__, "GetBrightness", "CurrentBrightness", "0"},
      {__LINE__, "GetContrast", "CurrentContrast", "0"},
      {__LINE__, "ListPresets", "CurrentPresetNameList", "FactoryDefaults"},
  };
  for (const RcsCase &c : rcs) {
    zm_test::RawAnswer answer = call("RenderingControl", c.action, "<Channel>Master</Channel>");
    EXPECT_EQ(answer.status, 200) << "line " << c.line;
    EXPECT_EQ(element(answer.body, c.element), c.expected) << "line " << c.line;
  }
  // One whole answer, exactly.
  zm_test::RawAnswer stop = call("AVTransport", "Stop", "");
  EXPECT_EQ(stop.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  // Compares byte for byte, so a change in white space, attribute order or line ends shows up here
  // even where a search for single elements would pass. An action without results is answered by
  // one self-closed element.
  EXPECT_EQ(stop.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:StopResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\" />\r\n</s:Body>\r\n</s:Envelope>");
  // The length counts the body alone, in bytes, and has to match what was sent.
  EXPECT_EQ(stop.header("Content-Length"), std::to_string(stop.body.size()));
}

// Whenever memory runs out the answer is a fault, never an empty success.
TEST_F(RendererServicesTest, OutOfMemoryIsAFault) {
  // Gives the answers texts to copy and escape, so that these steps also meet the failing
  // allocation.
  fake().uri = "http://h/a.mp3";
  fake().metadata = "<DIDL-Lite/>";
  const char *actions[] = {"GetMediaInfo", "GetPositionInfo", "GetTransportInfo", "GetTransportSettings", "Stop"};
  for (const char *action : actions) {
    bool succeeded = false;
    // Each round lets one more allocation succeed, which moves the failure step by step through
    // the whole action until nothing fails. The bound of 200 only keeps the loop from running on
    // if an action never succeeds.
    for (int n = 0; n < 200 && !succeeded; ++n) {
      // The request carries no body; these actions are served without arguments because a missing
      // InstanceID is accepted.
      zm_test::PairRequest pair;
      HTTP_request *request = pair.get();
      snprintf(request->header, sizeof request->header,
               "POST /AVTransport/Control HTTP/1.1\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#%s\"\r\n\r\n",
               action);
      upnp_mem_fail_after(n);
      upnp_soap_dispatcher_renderer(request);
      // Switched off before the answer is collected and checked, so the simulated shortage covers
      // the dispatch alone.
      upnp_mem_fail_after(-1);
      zm_test::RawAnswer answer = pair.take();
      if (answer.status == 200) {
        // A status of 200 is believed only when the body names the action's response; a success
        // with an empty or cut body fails here.
        EXPECT_NE(answer.body.find(std::string(action) + "Response"), std::string::npos) << action << " n=" << n;
        succeeded = true;
      } else {
        EXPECT_TRUE(answer.status == 500 || answer.status == 501) << action << " n=" << n << " " << answer.status;
      }
    }
    // Without this check an action that fails in all 200 rounds would pass, as each of its faults
    // is acceptable by itself.
    EXPECT_TRUE(succeeded) << action;
  }
}


// What the local renderers report reaches the API (and, for the AV
// renderer only, the event listener); a recording stands in for both.
struct LdmrRecording {
  std::vector<std::string> updates;  // "index state text" of renderer_updated
  std::vector<std::string> queue;    // "index state" of queue_updated
  std::vector<std::string> added;    // "index name" of add_renderer
  std::vector<std::string> heard;    // "service id fragment" of the listener
};
// The hooks below are plain functions without a context argument, so what they record has to live
// in a global. Assigning a fresh LdmrRecording empties all four lists at once.
LdmrRecording g_ldmr;

int32_t api_conn_init() { return 1; }
// Only the index and the name are kept; the argument between them is left out of the record.
int32_t api_add(int32_t index, const char *, const char *name) {
  g_ldmr.added.push_back(std::to_string(index) + " " + name);
  return 0;
}
// Removal is accepted but not recorded, so disabling a renderer adds nothing to the lists by this
// way.
int32_t api_remove(int32_t) { return 0; }
// Joins the arguments with single blanks, so index 4096, state 1 and a text become one string that
// a test can compare whole.
int32_t api_updated(int32_t index, uint32_t state, const char *text) {
  g_ldmr.updates.push_back(std::to_string(index) + " " + std::to_string(state) + " " + text);
  return 0;
}
int32_t api_queue(int32_t index, int32_t state) {
  g_ldmr.queue.push_back(std::to_string(index) + " " + std::to_string(state));
  return 0;
}
// The third argument is not part of the record, so the tests make no statement about it.
int32_t listen(int32_t service, int32_t, int32_t id, const char *fragment) {
  g_ldmr.heard.push_back(std::to_string(service) + " " + std::to_string(id) + " " + fragment);
  return 0;
}

// Adds a recording of what the renderers report to the fixture above. In these tests index 4096 is
// the AV renderer and 4097 the image renderer, and both use the same fake, so its calls do not
// tell which of the two made them.
class LdmrApiTest : public RendererServicesTest {
 protected:
  // The base fixture runs first, before the recording hooks are registered; whatever its setup
  // announces is therefore missing from the record, and tests start with empty lists.
  void SetUp() override {
    RendererServicesTest::SetUp();
    g_ldmr = LdmrRecording();
    // The functions are listed by position, so their order has to follow the fields of
    // zr_ldmr_api_hooks.
    const zr_ldmr_api_hooks api = {api_conn_init, api_add, api_remove, api_updated, api_queue};
    zr_ldmr_set_api_hooks(&api);
    zr_ldmr_register_event_listener(listen);
  }
  // The listener and the API hooks go first, so that clearing the image renderer is not recorded.
  // The name is reset so that the next test does not inherit it, and the base teardown comes last,
  // in reverse of the setup.
  void TearDown() override {
    zr_ldmr_register_event_listener(nullptr);
    zr_ldmr_set_api_hooks(nullptr);
    zr_ldmr_img_clear_hooks();
    zr_ldmr_img_set_name(nullptr);
    RendererServicesTest::TearDown();
  }
  // An image renderer that can play and stop, enabled.
  static void install_image_renderer() {
    // The empty initialiser leaves the hooks not named below null, so this renderer has no pause,
    // seek or volume of its own.
    zr_ldmr_img_hooks hooks = {};
    hooks.get_protocol_info = renderer_test::get_protocol_info;
    hooks.play = renderer_test::play;
    hooks.stop = renderer_test::stop;
    zr_ldmr_img_set_hook_table(&hooks);
    // A failing ASSERT inside a helper returns from the helper only; the calling test goes on and
    // fails at its own checks.
    ASSERT_EQ(zr_ldmr_img_enable(1), 0);
  }
};

// The API gets the text unchanged. The listener gets what is inside RendererUpdated, without that
// outer element and with its markup escaped, ready to be placed in another XML text.
TEST_F(LdmrApiTest, UpdateTextGoesToTheApiAndItsContentToTheListener) {
  EXPECT_EQ(zr_ldmr_event_update(1, "<RendererUpdated><CurrentTrack val=\"2\"/></RendererUpdated>"), 0);
  EXPECT_EQ(g_ldmr.updates, std::vector<std::string>{"4096 1 <RendererUpdated><CurrentTrack val=\"2\"/></RendererUpdated>"});
  // This text names a track but no transport state, so the queue has nothing to hear.
  EXPECT_TRUE(g_ldmr.queue.empty());
  EXPECT_EQ(g_ldmr.heard, std::vector<std::string>{"4 8192 &lt;CurrentTrack val=&quot;2&quot;/&gt;"});

  // A transport state in the text also reaches the queue engine.
  g_ldmr = LdmrRecording();
  zr_ldmr_event_update(2, "<RendererUpdated><TransportState val=\"PAUSED_PLAYBACK\"/></RendererUpdated>");
  // The 2 is the state passed to the call and is not derived from PAUSED_PLAYBACK in the text,
  // which GetTransportInfo pairs with state 3. The text only decides whether the queue is told at
  // all.
  EXPECT_EQ(g_ldmr.queue, std::vector<std::string>{"4096 2"});
  EXPECT_EQ(g_ldmr.updates.size(), 1u);
  EXPECT_EQ(g_ldmr.heard.size(), 1u);

  // No text, or a disabled renderer: nobody hears anything.
  g_ldmr = LdmrRecording();
  EXPECT_EQ(zr_ldmr_event_update(1, nullptr), 0);
  zr_ldmr_enable(0);
  // A report from a disabled renderer is dropped without an error: the result is still 0, so the
  // three lists are the only place where the difference shows.
  EXPECT_EQ(zr_ldmr_event_update(1, "<RendererUpdated><TransportState val=\"PLAYING\"/></RendererUpdated>"), 0);
  EXPECT_TRUE(g_ldmr.updates.empty());
  EXPECT_TRUE(g_ldmr.queue.empty());
  EXPECT_TRUE(g_ldmr.heard.empty());
}

TEST_F(LdmrApiTest, ImageRendererEventsReachTheApiButNoListener) {
  install_image_renderer();
  struct Case {
    int line;
    // A callable per row lets one table cover four event functions with different arguments.
    std::function<int32_t()> post;
    int32_t result;
    const char *update;  // what renderer_updated gets after "4097 <state> ", null for nothing
    const char *queue;   // what queue_updated gets, null for nothing
  };
  // An unknown state such as 99 is an error, 2, whereas a missing status or update text returns 0
  // and reports nothing. A play info without metadata is still sent, with an empty value, and the
  // ampersand in its URI is escaped once. The queue hears of an event only when its text carries a
  // TransportState, which is why the status and play info rows expect nothing there.
  const Case cases[] = {
      {__LINE__, [] { return zr_ldmr_img_event_state(1); }, 0,
       "4097 1 <RendererUpdated><TransportState val=\"PLAYING\"/></RendererUpdated>", "4097 1"},
      {__LINE__, [] { return zr_ldmr_img_event_state(99); }, 2, nullptr, nullptr},
      {__LINE__, [] { return zr_ldmr_img_event_status(0, "ERROR_OCCURRED"); }, 0,
       "4097 0 <RendererUpdated><TransportStatus val=\"ERROR_OCCURRED\"/></RendererUpdated>", nullptr},
      {__LINE__, [] { return zr_ldmr_img_event_status(0, ""); }, 0, nullptr, nullptr},
      {__LINE__, [] { return zr_ldmr_img_event_status(0, nullptr); }, 0, nullptr, nullptr},
      {__LINE__, [] { return zr_ldmr_img_event_playinfo(1, "http://h/a.jpg?x=1&y=2", nullptr); }, 0,
       "4097 1 <RendererUpdated><CurrentTrackURI val=\"http://h/a.jpg?x=1&amp;y=2\"/>"
       "<CurrentTrackMetaData val=\"\"/></RendererUpdated>",
       nullptr},
      {__LINE__, [] { return zr_ldmr_img_event_update(3, "<RendererUpdated><TransportState val=\"STOPPED\"/></RendererUpdated>"); },
       0, "4097 3 <RendererUpdated><TransportState val=\"STOPPED\"/></RendererUpdated>", "4097 3"},
      {__LINE__, [] { return zr_ldmr_img_event_update(3, nullptr); }, 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    g_ldmr = LdmrRecording();
    EXPECT_EQ(c.post(), c.result) << "line " << c.line;
    // A null expectation becomes an empty list, so the row then demands that nothing was reported,
    // rather than skipping the check.
    EXPECT_EQ(g_ldmr.updates, c.update ? std::vector<std::string>{c.update} : std::vector<std::string>{})
        << "line " << c.line;
    EXPECT_EQ(g_ldmr.queue, c.queue ? std::vector<std::string>{c.queue} : std::vector<std::string>{})
        << "line " << c.line;
    EXPECT_TRUE(g_ldmr.heard.empty()) << "line " << c.line;
  }
  // A disabled image renderer reports nothing.
  zr_ldmr_img_enable(0);
  // Emptied after the disabling, so that only the two events that follow could fill it.
  g_ldmr = LdmrRecording();
  zr_ldmr_img_event_state(1);
  zr_ldmr_img_event_update(1, "<RendererUpdated><TransportState val=\"PLAYING\"/></RendererUpdated>");
  EXPECT_TRUE(g_ldmr.updates.empty());
  EXPECT_TRUE(g_ldmr.queue.empty());
}

TEST_F(LdmrApiTest, ImageRendererIsAnnouncedUnderItsName) {
  // Named before it is enabled, because the announcement made on enabling carries the name held at
  // that moment.
  EXPECT_EQ(zr_ldmr_img_set_name("Picture frame"), 0);
  install_image_renderer();
  EXPECT_EQ(g_ldmr.added, std::vector<std::string>{"4097 Picture frame"});
  char *name = zr_ldmr_img_get_name();
  EXPECT_STREQ(name, "Picture frame");
  // The getter hands out a string the caller owns, so it is freed before the variable is used
  // again.
  upnp_free_impl(name);
  // Without a name the default one is used.
  EXPECT_EQ(zr_ldmr_img_set_name(nullptr), 0);
  name = zr_ldmr_img_get_name();
  EXPECT_STREQ(name, ZR_LDMR_IMG_DEFAULT_NAME);
  upnp_free_impl(name);
  // Disabled and enabled again to get a second announcement; the record is emptied in between, so
  // the old name cannot satisfy or disturb the comparison.
  zr_ldmr_img_enable(0);
  g_ldmr = LdmrRecording();
  ASSERT_EQ(zr_ldmr_img_enable(1), 0);
  // The text is joined by the compiler, which requires ZR_LDMR_IMG_DEFAULT_NAME to be a string
  // literal.
  EXPECT_EQ(g_ldmr.added, std::vector<std::string>{"4097 " ZR_LDMR_IMG_DEFAULT_NAME});
}

// Clearing the published hooks takes them from the engine while the
// renderer stays enabled; a new table while enabled publishes again.
TEST_F(LdmrApiTest, PublishedHooksAreClearedWhileTheRendererStaysEnabled) {
  install_image_renderer();
  // Both renderers must have a play hook published at the start; otherwise the null pointers found
  // later would prove nothing.
  ASSERT_NE(zr_ldmr_get_cp_pointers(4096).play, nullptr);
  ASSERT_NE(zr_ldmr_get_cp_pointers(4097).play, nullptr);

  upnp_ldmr_clear_hooks();
  const zr_ldmr_cp_pointers av = zr_ldmr_get_cp_pointers(4096);
  EXPECT_TRUE(!av.getProtocolInfo && !av.getState && !av.setPlayInfo && !av.setNextPlayInfo && !av.play && !av.stop);
  EXPECT_EQ(zr_ldmr_is_enabled(), 1);
  // The code 13 is the one a disabled renderer gives, here for an enabled one without hooks, so a
  // caller cannot tell the two apart by the code.
  EXPECT_EQ(upnp_ldmr_play(4096), 13);
  // The image renderer still reaches its own hooks.
  fake().take_calls();
  EXPECT_EQ(upnp_ldmr_play(4097), 0);
  // The AV hooks are gone at this point, so the recorded play can only have come through the image
  // renderer's table.
  EXPECT_EQ(fake().take_calls(), std::vector<std::string>{"play"});

  upnp_ldmr_img_clear_hooks();
  const zr_ldmr_cp_pointers img = zr_ldmr_get_cp_pointers(4097);
  EXPECT_TRUE(!img.getProtocolInfo && !img.getState && !img.setPlayInfo && !img.setNextPlayInfo && !img.play &&
              !img.stop);
  EXPECT_EQ(zr_ldmr_img_is_enabled(), 1);
  EXPECT_EQ(upnp_ldmr_play(4097), 13);
  // Starts as null so that the variable holds a defined value while the first call is refused; the
  // successful call further down fills it.
  char *text = nullptr;
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4096, &text), 13);

  // Installing the table is enough to bring the hooks back for the engine, with no separate step
  // to enable the renderer here.
  renderer_test::install();
  EXPECT_NE(zr_ldmr_get_cp_pointers(4096).play, nullptr);
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4096, &text), 0);
  EXPECT_STREQ(text, "audio/mpeg,,image/jpeg");
  // The text was allocated for the caller, who has to release it.
  upnp_free_impl(text);
}

}  // namespace
