// The renderer actions against a stub renderer on loopback: the exact
// envelope of every action, the checks that send nothing, the outputs read
// out of the answers, the protocolInfo cache with the per-model extras and
// the metadata wrapper.

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_description.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_soap.h"

namespace {

using cp_test::description;
using cp_test::put_device;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::SoapStub;
using cp_test::take;

// Each test starts with renderer 0 in the tables and a stub that plays its network side. A test
// sets canned answers in stub_, calls an action with an index, and then looks at the return value,
// the outputs and the request the stub recorded.
class CpRendererActionsTest : public cp_test::TablesTest {
 protected:
  // The base set-up comes first because put_renderer writes into the device tables.
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    put_renderer(0, "");
  }
  // A valid renderer at index 0 with the stub behind its three services;
  // inside goes into the device element (modelName and the like).
  void put_renderer(int32_t index, const std::string &inside, int32_t state = UPNP_CP_STATE_VALID) {
    // Putting the device again at the same index is also how tests start over: it brings back a
    // valid state and an empty protocolInfo cache, on which the cache test relies.
    put_device(UPNP_CP_RENDERER, index, "uuid:r", description("MediaRenderer", "uuid:r", "Stub renderer", inside),
               state, stub_.base().c_str());
    // An ASSERT in a helper leaves the helper and not the test, so a failed lock skips the table
    // writes, and the test then runs on a renderer without these control URLs.
    ASSERT_TRUE(upnp_cp_lock_section());
    // The three paths differ so that a request sent to the wrong service shows up in the path the
    // stub recorded.
    set_text(&g_cp_renderers[index].avt.control_url, "/avt");
    set_text(&g_cp_renderers[index].rcs.control_url, "/rcs");
    set_text(&g_cp_renderers[index].device.cm_control_url, "/cm");
    upnp_cp_unlock_section();
  }
  // What the last request carried inside its action element.
  std::string sent_arguments(const std::string &action) {
    // The body is copied, so the positions found below stay good whatever the stub does next.
    const std::string body = stub_.last().body;
    // The space after the name keeps one action from matching a longer name with the same
    // beginning. It relies on the xmlns attribute that follows the action name.
    const size_t open = body.find("<u:" + action + " ");
    // If the opening tag was not found, this search starts at npos and gives npos too, so the
    // check below covers both.
    const size_t start = body.find('>', open);
    const size_t end = body.find("</u:" + action + ">");
    // The question mark makes the comparison in the test fail and puts the whole body into the
    // failure message.
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos) return "?" + body;
    return body.substr(start + 1, end - start - 1);
  }
  // Shared by all steps of a test. An answer stays in place for repeated requests until the same
  // action gets another one; clear() drops the recorded requests but keeps the answers.
  SoapStub stub_;
};

// Runs one call per row and compares the whole request it caused. The answers carry no outputs, so
// plain actions give 0, while getters that need a value report failure although their request went
// out correctly.
TEST_F(CpRendererActionsTest, EveryActionSendsItsArgumentsInOrder) {
  // The line of the row goes into the failure messages, since all rows fail at the same EXPECT
  // lines.
  struct Case {
    int line;
    // A std::function, because some rows capture local variables and others capture nothing, which
    // gives lambdas of unrelated types.
    std::function<int32_t()> call;
    std::string action;
    std::string service;
    std::string arguments;
    std::string path;
  };
  const std::string avt = UPNP_CP_SERVICE_TYPE_AVT, rcs = UPNP_CP_SERVICE_TYPE_RCS, cm = UPNP_CP_SERVICE_TYPE_CM;
  // The AVT and RCS rows all start with this argument; the CM row sends no arguments at all.
  const std::string i0 = "<InstanceID>0</InstanceID>";
  const std::string master = i0 + "<Channel>Master</Channel>";
  // These three receive outputs through the capturing rows, so they have to live as long as the
  // table.
  int32_t n = 0;
  char *text = nullptr;
  upnp_string *answer = nullptr;
  // Times are given in milliseconds and cut to whole seconds: 3723400 is 1 h, 2 min, 3.4 s and
  // gives 01:02:03, and 999 gives 00:00:00. Hours don't wrap at 24. The count 4294967301 is 2^32 +
  // 5 and would arrive as 5 if it passed through 32 bits. A mute value of 5 is sent as 1. The URI
  // is escaped on the way out, but the metadata goes out as given, so callers must escape it
  // themselves; null metadata becomes an empty element.
  const Case cases[] = {
      {__LINE__, [] { return upnp_play(0); }, "Play", avt, i0 + "<Speed>1</Speed>", "/avt"},
      {__LINE__, [] { return upnp_stop(0); }, "Stop", avt, i0, "/avt"},
      {__LINE__, [] { return upnp_pause(0); }, "Pause", avt, i0, "/avt"},
      {__LINE__, [] { return upnp_next(0); }, "Next", avt, i0, "/avt"},
      {__LINE__, [] { return upnp_previous(0); }, "Previous", avt, i0, "/avt"},
      {__LINE__, [] { return upnp_set_PlayMode(0, 3); }, "SetPlayMode", avt, i0 + "<NewPlayMode>REPEAT_ALL</NewPlayMode>",
       "/avt"},
      {__LINE__, [] { return upnp_set_PlayMode(0, 6); }, "SetPlayMode", avt, i0 + "<NewPlayMode>INTRO</NewPlayMode>",
       "/avt"},
      {__LINE__, [] { return upnp_control_seek(0, 8, "3"); }, "Seek", avt,
       i0 + "<Unit>TAPE-INDEX</Unit><Target>3</Target>", "/avt"},
      {__LINE__, [] { return upnp_control_seek_time(0, 1, 3723400); }, "Seek", avt,
       i0 + "<Unit>ABS_TIME</Unit><Target>01:02:03</Target>", "/avt"},
      {__LINE__, [] { return upnp_control_seek_time(0, 1, 25u * 3600u * 1000u); }, "Seek", avt,
       i0 + "<Unit>ABS_TIME</Unit><Target>25:00:00</Target>", "/avt"},
      {__LINE__, [] { return upnp_control_seek_time(0, 0, 999); }, "Seek", avt,
       i0 + "<Unit>REL_TIME</Unit><Target>00:00:00</Target>", "/avt"},
      {__LINE__, [] { return upnp_control_seek_count(0, 0, 4294967301LL); }, "Seek", avt,
       i0 + "<Unit>REL_COUNT</Unit><Target>4294967301</Target>", "/avt"},
      {__LINE__, [] { return upnp_control_seek_count(0, 1, -2); }, "Seek", avt,
       i0 + "<Unit>ABS_COUNT</Unit><Target>-2</Target>", "/avt"},
      {__LINE__, [] { return upnp_set_AVTransportURI(0, "http://h:1/a?x=1&y=<2>", "&lt;DIDL-Lite/&gt;"); },
       "SetAVTransportURI", avt,
       i0 + "<CurrentURI>http://h:1/a?x=1&amp;y=&lt;2&gt;</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;"
            "</CurrentURIMetaData>",
       "/avt"},
      {__LINE__, [] { return upnp_set_NextAVTransportURI(0, "http://h:1/b", nullptr); }, "SetNextAVTransportURI",
       avt, i0 + "<NextURI>http://h:1/b</NextURI><NextURIMetaData></NextURIMetaData>", "/avt"},
      {__LINE__, [] { return upnp_set_AVTransportURI(0, "http://h:1/c", nullptr); }, "SetAVTransportURI", avt,
       i0 + "<CurrentURI>http://h:1/c</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>", "/avt"},
      {__LINE__, [&] { return upnp_get_MediaInfo(0, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr); },
       "GetMediaInfo", avt, i0, "/avt"},
      {__LINE__, [&] { return upnp_get_TransportInfo(0, nullptr, nullptr, nullptr); }, "GetTransportInfo", avt, i0,
       "/avt"},
      {__LINE__, [&] { return upnp_get_PositionInfo(0, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr); },
       "GetPositionInfo", avt, i0, "/avt"},
      {__LINE__, [&] {
         // The result is kept in a variable because the answer has to be freed before the lambda
         // returns; it belongs to the caller.
         const int32_t rc = upnp_get_TransportInfo_xml(0, &answer);
         upnp_string_free(answer);
         return rc;
       },
       "GetTransportInfo", avt, i0, "/avt"},
      {__LINE__, [] { return upnp_set_Mute(0, 5); }, "SetMute", rcs, master + "<DesiredMute>1</DesiredMute>", "/rcs"},
      {__LINE__, [] { return upnp_set_Mute(0, 0); }, "SetMute", rcs, master + "<DesiredMute>0</DesiredMute>", "/rcs"},
      {__LINE__, [] { return upnp_set_Volume(0, 42); }, "SetVolume", rcs, master + "<DesiredVolume>42</DesiredVolume>",
       "/rcs"},
      {__LINE__, [] { return upnp_set_VolumeDB(0, -1280); }, "SetVolumeDB", rcs,
       master + "<DesiredVolume>-1280</DesiredVolume>", "/rcs"},
      {__LINE__, [] { return upnp_getvolume(0) == -1 ? 0 : 1; }, "GetVolume", rcs, master, "/rcs"},
      {__LINE__, [] { return upnp_getmute(0) == -1 ? 0 : 1; }, "GetMute", rcs, master, "/rcs"},
      {__LINE__, [&] { return upnp_getvolumedb(0, &n) == 7 ? 0 : 1; }, "GetVolumeDB", rcs, master, "/rcs"},
      {__LINE__, [&] { return upnp_get_NonCachedProtocolInfo(0, 1, &text) == 7 ? 0 : 1; }, "GetProtocolInfo", cm, "",
       "/cm"},
  };
  // Getter rows turn their expected failure into 0, -1 for a volume or mute and 7 for the others,
  // so one check serves the whole table.
  for (const Case &c : cases) {
    // Without this the count below would include the requests of earlier rows.
    stub_.clear();
    stub_.answer(c.action, soap_answer(c.action, c.service, ""));
    EXPECT_EQ(c.call(), 0) << "line " << c.line;
    // Stops the test here when no request came, since the checks below read the last one.
    ASSERT_EQ(stub_.count(), 1u) << "line " << c.line;
    // The line breaks on both sides pin the complete header line: the quotes are part of the
    // value, and nothing may follow it.
    EXPECT_NE(stub_.last().header.find("\r\nSOAPACTION: \"" + c.service + "#" + c.action + "\"\r\n"),
              std::string::npos)
        << "line " << c.line;
    // The action must be the first thing in the Body, and its prefix must be bound to the type of
    // the service that is called.
    EXPECT_NE(stub_.last().body.find("<s:Body><u:" + c.action + " xmlns:u=\"" + c.service + "\">"), std::string::npos)
        << "line " << c.line;
    // The argument text is compared as a whole, so a changed order, an extra argument or a missing
    // one fails.
    EXPECT_EQ(sent_arguments(c.action), c.arguments) << "line " << c.line;
    EXPECT_EQ(stub_.last().path, c.path) << "line " << c.line;
  }
  upnp_mem_deleter{}(text);
}

// Two kinds of refusal: 2 for a bad argument and 1 for an index without a device. Getters that
// return their value directly have no room for such codes and give -1.
TEST_F(CpRendererActionsTest, BadArgumentsSendNothing) {
  struct Case {
    int line;
    std::function<int32_t()> call;
    int32_t result;
  };
  int32_t a = 0, b = 0;
  // The limits are tested from both sides across two tests: play mode 6 is accepted above and 7 is
  // refused here, and likewise seek unit 8 passes and 10 doesn't. A range query with one null
  // output is refused as a whole, even though the other pointer is good.
  const Case cases[] = {
      {__LINE__, [] { return upnp_set_PlayMode(0, 7); }, 2},
      {__LINE__, [] { return upnp_set_PlayMode(0, -1); }, 2},
      {__LINE__, [] { return upnp_control_seek(0, 10, "1"); }, 2},
      {__LINE__, [] { return upnp_control_seek(0, 2, ""); }, 2},
      {__LINE__, [] { return upnp_control_seek(0, 2, nullptr); }, 2},
      {__LINE__, [] { return upnp_set_AVTransportURI(0, nullptr, nullptr); }, 2},
      {__LINE__, [] { return upnp_get_TransportInfo_xml(0, nullptr); }, 2},
      {__LINE__, [] { return upnp_get_PositionInfo_xml(0, nullptr); }, 2},
      {__LINE__, [] { return upnp_getvolumedb(0, nullptr); }, 2},
      {__LINE__, [&] { return upnp_getvolumedb_range(0, &a, nullptr); }, 2},
      {__LINE__, [] { return upnp_get_ProtocolInfo(0, 1, nullptr); }, 2},
      {__LINE__, [] { return upnp_play(30); }, 1},
      {__LINE__, [] { return upnp_stop(-1); }, 1},
      {__LINE__, [] { return upnp_set_Volume(30, 1); }, 1},
      {__LINE__, [] { return upnp_control_seek_time(30, 1, 0); }, 1},
      {__LINE__, [&] { return upnp_getvolumedb_range(30, &a, &b); }, 1},
      {__LINE__, [] { return upnp_getvolume(30); }, -1},
      {__LINE__, [] { return upnp_getmute(30); }, -1},
      {__LINE__, [] { return upnp_gettransportstate(30); }, -1},
  };
  for (const Case &c : cases) {
    stub_.clear();
    EXPECT_EQ(c.call(), c.result) << "line " << c.line;
    // A zero count shows that the check came before the request; the result alone would not tell a
    // local refusal from a failed exchange.
    EXPECT_EQ(stub_.count(), 0u) << "line " << c.line;
  }
}

// Sets an answer, calls the getter and compares, action by action. Some steps reuse the answer of
// the step before, so their order matters.
TEST_F(CpRendererActionsTest, OutputsAreReadFromTheAnswers) {
  const std::string avt = UPNP_CP_SERVICE_TYPE_AVT, rcs = UPNP_CP_SERVICE_TYPE_RCS;
  // CurrentMute in its spellings.
  struct Mute {
    int line;
    std::string outputs;
    int32_t value;
  };
  // Words are compared without regard to case. A number is handed on as it is, so 2 gives 2 and
  // not 1, and callers should test for a value above zero. A missing CurrentMute gives -1, which
  // is not the same as unmuted.
  const Mute mutes[] = {
      {__LINE__, "<CurrentMute>TRUE</CurrentMute>", 1}, {__LINE__, "<CurrentMute>false</CurrentMute>", 0},
      {__LINE__, "<CurrentMute>Yes</CurrentMute>", 1},  {__LINE__, "<CurrentMute>No</CurrentMute>", 0},
      {__LINE__, "<CurrentMute>2</CurrentMute>", 2},    {__LINE__, "<CurrentMute>1</CurrentMute>", 1},
      {__LINE__, "<Other>1</Other>", -1},
  };
  for (const Mute &m : mutes) {
    stub_.answer("GetMute", soap_answer("GetMute", rcs, m.outputs));
    EXPECT_EQ(upnp_getmute(0), m.value) << "line " << m.line;
  }
  // A fault ends in the same -1 as an answer without the value; the caller can't tell them apart.
  stub_.answer("GetMute", cp_test::soap_fault(402));
  EXPECT_EQ(upnp_getmute(0), -1);

  stub_.answer("GetVolume", soap_answer("GetVolume", rcs, "<CurrentVolume>37</CurrentVolume>"));
  EXPECT_EQ(upnp_getvolume(0), 37);
  // Missing is reported as -1 and not as 0, because 0 is a real volume.
  stub_.answer("GetVolume", soap_answer("GetVolume", rcs, ""));
  EXPECT_EQ(upnp_getvolume(0), -1);

  // GetVolumeDBRange needs both values; the out-parameters stay untouched
  // otherwise.
  int32_t low = 111, high = 222;
  // With MinValue alone, low must keep 111 although its value was in the answer: nothing is
  // written until both values are there.
  stub_.answer("GetVolumeDBRange", soap_answer("GetVolumeDBRange", rcs, "<MinValue>-5000</MinValue>"));
  EXPECT_EQ(upnp_getvolumedb_range(0, &low, &high), UPNP_CLIENT_BAD_RESPONSE);
  EXPECT_EQ(low, 111);
  EXPECT_EQ(high, 222);
  stub_.answer("GetVolumeDBRange",
               soap_answer("GetVolumeDBRange", rcs, "<MinValue>-5000</MinValue><MaxValue>0</MaxValue>"));
  EXPECT_EQ(upnp_getvolumedb_range(0, &low, &high), 0);
  EXPECT_EQ(low, -5000);
  EXPECT_EQ(high, 0);
  int32_t db = 5;
  stub_.answer("GetVolumeDB", soap_answer("GetVolumeDB", rcs, "<CurrentVolume>-256</CurrentVolume>"));
  EXPECT_EQ(upnp_getvolumedb(0, &db), 0);
  EXPECT_EQ(db, -256);

  // NextURI is present but empty and NextURIMetaData is absent, so that the two cases can be told
  // apart below.
  stub_.answer("GetMediaInfo",
               soap_answer("GetMediaInfo", avt,
                           "<NrTracks>4</NrTracks><MediaDuration>0:03:00</MediaDuration><CurrentURI>http://h/a?x=1&amp;y=2"
                           "</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData><NextURI></NextURI>"
                           "<PlayMedium>NETWORK</PlayMedium>"));
  int32_t tracks = -1;
  char *duration = nullptr, *uri = nullptr, *metadata = nullptr, *next = nullptr, *next_metadata = nullptr,
       *medium = nullptr;
  // Outputs the caller doesn't want are passed as null, here the last two.
  EXPECT_EQ(upnp_get_MediaInfo(0, &tracks, &duration, &uri, &metadata, &next, &next_metadata, &medium, nullptr,
                               nullptr),
            0);
  EXPECT_EQ(tracks, 4);
  EXPECT_EQ(take(duration), "0:03:00");
  // Entities are decoded once: the escaped ampersand in the answer comes back as a plain one.
  EXPECT_EQ(take(uri), "http://h/a?x=1&y=2");
  EXPECT_EQ(take(metadata), "<DIDL-Lite/>");
  // An empty element gives an empty string, while an absent one leaves a null pointer, which take
  // shows as "<null>".
  EXPECT_EQ(take(next), "");
  EXPECT_EQ(take(next_metadata), "<null>");
  EXPECT_EQ(take(medium), "NETWORK");

  stub_.answer("GetPositionInfo",
               soap_answer("GetPositionInfo", avt,
                           "<Track>2</Track><TrackDuration>0:04:00</TrackDuration><TrackURI>http://h/t</TrackURI>"
                           "<RelTime>0:01:02</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>"
                           "<RelCount>2147483647</RelCount>"));
  // abs_count starts at 9 to show that a missing count is written as 0, unlike the volume range,
  // which leaves its outputs alone.
  int32_t track = 0, rel_count = 0, abs_count = 9;
  char *rel = nullptr;
  EXPECT_EQ(upnp_get_PositionInfo(0, &track, nullptr, nullptr, nullptr, &rel, nullptr, &rel_count, &abs_count), 0);
  EXPECT_EQ(track, 2);
  // The largest value that fits into the output must come through unchanged.
  EXPECT_EQ(rel_count, INT32_MAX);
  EXPECT_EQ(abs_count, 0);
  EXPECT_EQ(take(rel), "0:01:02");
  char *track_duration = nullptr, *track_uri = nullptr;
  // Asks the same answer for the outputs left out above, which checks that each pointer gets its
  // own element.
  EXPECT_EQ(upnp_get_PositionInfo(0, nullptr, &track_duration, nullptr, &track_uri, nullptr, nullptr, nullptr,
                                  nullptr),
            0);
  EXPECT_EQ(take(track_uri), "http://h/t");
  EXPECT_EQ(take(track_duration), "0:04:00");

  struct State {
    int line;
    std::string name;
    int32_t code;
  };
  // State names are matched without regard to case, and a name outside the known ones gives -1.
  const State states[] = {{__LINE__, "PLAYING", 1},
                          {__LINE__, "paused_playback", 3},
                          {__LINE__, "NO_MEDIA_PRESENT", 6},
                          {__LINE__, "WAITING", -1}};
  for (const State &s : states) {
    stub_.answer("GetTransportInfo",
                 soap_answer("GetTransportInfo", avt,
                             "<CurrentTransportState>" + s.name +
                                 "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                                 "<CurrentSpeed>1</CurrentSpeed>"));
    EXPECT_EQ(upnp_gettransportstate(0), s.code) << "line " << s.line;
  }
  // Uses the answer left by the last row of the loop: the text form hands out the unknown name,
  // for which the code form gave -1.
  EXPECT_EQ(take(upnp_gettransportinfo(0)), "WAITING");
  char *status = nullptr, *speed = nullptr;
  EXPECT_EQ(upnp_get_TransportInfo(0, nullptr, &status, &speed), 0);
  EXPECT_EQ(take(status), "OK");
  EXPECT_EQ(take(speed), "1");

  // The whole-answer forms hand the answer out with a fault too.
  stub_.answer("GetPositionInfo", cp_test::soap_fault(701));
  upnp_string *answer = nullptr;
  // The result is the error code from the fault, and the caller still gets an answer to free.
  EXPECT_EQ(upnp_get_PositionInfo_xml(0, &answer), 701);
  ASSERT_NE(answer, nullptr);
  EXPECT_NE(std::string(answer->data).find("<errorCode>701</errorCode>"), std::string::npos);
  upnp_string_free(answer);
  char *fault_uri = nullptr;
  // The form that reads single outputs fails on the same fault and leaves its pointer null, so
  // there is nothing to free.
  EXPECT_NE(upnp_get_PositionInfo(0, nullptr, nullptr, nullptr, &fault_uri, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(fault_uri, nullptr);
}

// The first call for a device asks for its list, adds the extras of its model and stores the
// result; later calls get the stored text. The test counts requests to tell the two apart.
TEST_F(CpRendererActionsTest, ProtocolInfoIsCachedWithTheModelsExtras) {
  struct Case {
    int line;
    int32_t type;
    std::string model;
    std::string expected;
  };
  const std::string sink = "http-get:*:audio/mpeg:*";
  // The extras depend on the exact model name: NP1100 adds three wave types, and NP1100X adds
  // none. They apply to the Sink list, so the server row with the same model gets its Source list
  // unchanged.
  const Case cases[] = {
      {__LINE__, 1, "NP1100", sink + ",http-get:*:audio/x-wav:*,http-get:*:audio/wav:*,http-get:*:audio/wave:*"},
      {__LINE__, 1, "S-32/52",
       sink + ",http-get:*:audio/x-flac:*,http-get:*:audio/x-wav:*,http-get:*:audio/wav:*,http-get:*:audio/wave:*"},
      {__LINE__, 1, "KiSS", sink + ",http-get:*:image/jpeg:*"},
      {__LINE__, 1, "NP1100X", sink},
      {__LINE__, 1, "", sink},
      // A server's list is its Source list.
      {__LINE__, 0, "NP1100", "http-get:*:video/mpeg:*"},
  };
  // One answer carries both lists, so a mix-up of the device types would give the wrong list and
  // not an empty one.
  stub_.answer("GetProtocolInfo",
               soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM,
                           "<Source>http-get:*:video/mpeg:*</Source><Sink>" + sink + "</Sink>"));
  for (const Case &c : cases) {
    const std::string inside = c.model.empty() ? "" : "<modelName>" + c.model + "</modelName>";
    if (c.type == 1) {
      put_renderer(0, inside);
    } else {
      // A server needs only its CM control URL here, because the list is fetched from that
      // service.
      put_device(0, 0, "uuid:s", description("MediaServer", "uuid:s", "Stub server", inside), 1,
                 stub_.base().c_str());
      ASSERT_TRUE(upnp_cp_lock_section());
      set_text(&g_cp_servers[0].device.cm_control_url, "/cm");
      upnp_cp_unlock_section();
    }
    // Resets the request count for this row; the answer set before the loop stays.
    stub_.clear();
    char *list = nullptr;
    EXPECT_EQ(upnp_get_ProtocolInfo(0, c.type, &list), 0) << "line " << c.line;
    EXPECT_EQ(take(list), c.expected) << "line " << c.line;
    // The second call is answered from the cache.
    EXPECT_EQ(upnp_get_ProtocolInfo(0, c.type, &list), 0) << "line " << c.line;
    EXPECT_EQ(take(list), c.expected) << "line " << c.line;
    // One request for two calls. It also shows that putting the device anew dropped the list of
    // the row before.
    EXPECT_EQ(stub_.count(), 1u) << "line " << c.line;
  }
  // Asks the server that the last row left at index 0, whose list holds video/mpeg only. With a
  // last argument of 0 one matching type is enough, with 1 all must match. An empty request with 1
  // therefore holds, and an index without a device gives 0.
  EXPECT_EQ(upnp_cp_device_supports_types(0, 0, "video/mpeg audio/x", 0), 1);
  EXPECT_EQ(upnp_cp_device_supports_types(0, 0, "video/mpeg audio/x", 1), 0);
  EXPECT_EQ(upnp_cp_device_supports_types(0, 0, "", 1), 1);
  EXPECT_EQ(upnp_cp_device_supports_types(5, 0, "video/mpeg", 1), 0);

  // A device that left the valid states gives 1 even with a list cached.
  put_renderer(0, "");
  char *list = nullptr;
  EXPECT_EQ(upnp_get_ProtocolInfo(0, 1, &list), 0);
  upnp_mem_deleter{}(list);
  ASSERT_TRUE(upnp_cp_lock_section());
  // The state is changed behind the back of the cache, so a lookup that tried the cache first
  // would still give the list.
  g_cp_renderers[0].device.state = UPNP_CP_STATE_REVALIDATING;
  upnp_cp_unlock_section();
  EXPECT_EQ(upnp_get_ProtocolInfo(0, 1, &list), UPNP_CLIENT_INVALID_INDEX);
  // The pointer still held the freed list from above, so the call has to reset it on failure too.
  EXPECT_EQ(list, nullptr);
  // The same state gives an action another code than the lookup: the device is known but gone, not
  // an invalid index.
  EXPECT_EQ(upnp_play(0), UPNP_CLIENT_DEVICE_GONE);
  EXPECT_EQ(upnp_get_ProtocolInfo(0, 2, &list), UPNP_CLIENT_INVALID_INDEX);

  // A list without Sink gives 7 and caches nothing.
  put_renderer(0, "");
  stub_.answer("GetProtocolInfo", soap_answer("GetProtocolInfo", UPNP_CP_SERVICE_TYPE_CM, "<Source></Source>"));
  EXPECT_EQ(upnp_get_ProtocolInfo(0, 1, &list), UPNP_CLIENT_BAD_RESPONSE);
  // The field is read under the lock, as other code may change the tables.
  ASSERT_TRUE(upnp_cp_lock_section());
  EXPECT_EQ(g_cp_renderers[0].device.protocol_info, nullptr);
  upnp_cp_unlock_section();
}

// The text passes two levels of escaping: once as XML content of the DIDL-Lite document, and once
// more because that document travels as text inside an argument.
TEST_F(CpRendererActionsTest, MetadataIsWrappedAsEscapedDidlLite) {
  upnp_xml_node *item = upnp_xml_parse(
      "<item id=\"64$3\"><dc:title>R&amp;B \"live\"</dc:title>"
      "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://h/a?x=1&amp;y=2</res></item>");
  ASSERT_NE(item, nullptr);
  upnp_string *metadata = upnp_control_create_AVTransportURIMetaData(item);
  ASSERT_NE(metadata, nullptr);
  // The ampersand of the title shows both levels: "&amp;" inside the document becomes "&amp;amp;"
  // in the argument. The markup itself is escaped once.
  EXPECT_EQ(std::string(metadata->data),
            "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite&quot; "
            "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
            "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;"
            "&lt;item id=&quot;64$3&quot;&gt;"
            "&lt;dc:title&gt;R&amp;amp;B &amp;quot;live&amp;quot;&lt;/dc:title&gt;"
            "&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:*&quot;&gt;http://h/a?x=1&amp;amp;y=2&lt;/res&gt;"
            "&lt;/item&gt;&lt;/DIDL-Lite&gt;");
  // Sent as given, it reaches the renderer as DIDL-Lite that parses back.
  stub_.answer("SetAVTransportURI", soap_answer("SetAVTransportURI", UPNP_CP_SERVICE_TYPE_AVT, ""));
  // The wrapper's result goes in without further escaping; a third level would make the parse
  // below yield text and not elements.
  EXPECT_EQ(upnp_set_AVTransportURI(0, "http://h/a?x=1&y=2", metadata->data), 0);
  upnp_string_free(metadata);
  // The first parse removes the outer level and the second, on the value found, the inner one.
  upnp_xml_node *request = upnp_xml_parse(stub_.last().body.c_str());
  const char *sent = upnp_xml_find_tag_value(request, "CurrentURIMetaData");
  ASSERT_NE(sent, nullptr);
  upnp_xml_node *didl = upnp_xml_parse(sent);
  EXPECT_STREQ(upnp_xml_find_tag_value(didl, "dc:title"), "R&B \"live\"");
  EXPECT_STREQ(upnp_xml_find_tag_value(didl, "res"), "http://h/a?x=1&y=2");
  EXPECT_STREQ(upnp_xml_find_tag_value(request, "CurrentURI"), "http://h/a?x=1&y=2");
  // The trees are released after the last comparison, since the strings compared above come out of
  // them.
  upnp_xml_release(didl);
  upnp_xml_release(request);
  upnp_xml_release(item);
  EXPECT_EQ(upnp_control_create_AVTransportURIMetaData(nullptr), nullptr);
}

TEST_F(CpRendererActionsTest, LocalFlagIsReadUnderTheLock) {
  EXPECT_EQ(upnp_cp_is_local_device(0, 1), 0);
  ASSERT_TRUE(upnp_cp_lock_section());
  g_cp_renderers[0].device.is_local = 1;
  upnp_cp_unlock_section();
  EXPECT_EQ(upnp_cp_is_local_device(0, 1), 1);
  // A bad index or device type counts as not local and is no error, so the caller can't tell the
  // cases apart.
  EXPECT_EQ(upnp_cp_is_local_device(30, 1), 0);
  EXPECT_EQ(upnp_cp_is_local_device(0, 3), 0);
  // A local renderer gets the URI as it is.
  stub_.answer("SetAVTransportURI", soap_answer("SetAVTransportURI", UPNP_CP_SERVICE_TYPE_AVT, ""));
  // Depends on the local flag set above, which is still on.
  EXPECT_EQ(upnp_set_AVTransportURI(0, "http://127.0.0.1:9/a", nullptr), 0);
  EXPECT_NE(stub_.last().body.find("<CurrentURI>http://127.0.0.1:9/a</CurrentURI>"), std::string::npos);
}

}  // namespace
