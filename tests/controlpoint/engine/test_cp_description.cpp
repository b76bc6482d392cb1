// Description fetch and service details: the description helpers, the SEQ
// rule and the event lookup, and whole descriptions served by a stub device
// on loopback.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cp_test_support.h"
#include "http_client.h"
#include "http_server.h"
#include "upnp_cp_description.h"
#include "zm_test_log.h"
#include "zm_test_util.h"

namespace {

using cp_test::description;
using cp_test::service;
using cp_test::StubHttp;
using cp_test::TablesTest;

TEST(CpDescriptionHelpers, BaseUrlCut) {
  struct Case {
    int line;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {__LINE__, "http://host:9/", "http://host:9"},
      {__LINE__, "http://host:9/dir/desc.xml", "http://host:9/dir"},
      {__LINE__, "http://host:9/desc.xml", "http://host:9"},
      {__LINE__, "http://h", "http://h"},
      {__LINE__, "http://a/", "http://a"},
      {__LINE__, "http:///", "http:///"},
      {__LINE__, "", ""},
  };
  for (const Case &c : cases) {
    std::string text = c.in;
    upnp_cp_cut_base_url(&text[0]);
    EXPECT_STREQ(text.c_str(), c.out) << "line " << c.line;
  }
}

TEST(CpDescriptionHelpers, DevicesByTypeAndUdn) {
  const std::string text = description(
      "Basic", "uuid:root", "Root",
      "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<friendlyName>Inner</friendlyName><UDN>uuid:inner</UDN></device></deviceList>");
  upnp_xml_node *tree = upnp_xml_parse(text.c_str());
  ASSERT_NE(tree, nullptr);
  const upnp_xml_node *type = upnp_control_find_device(tree, "MediaServer");
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type->value, "urn:schemas-upnp-org:device:MediaServer:1");
  EXPECT_EQ(upnp_control_find_device(tree, "MediaRenderer"), nullptr);
  const upnp_xml_node *inner = upnp_cp_find_device_by_udn(tree, "uuid:inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_STREQ(upnp_xml_find_tag_value(inner->child, "friendlyName"), "Inner");
  EXPECT_EQ(upnp_cp_find_device_by_udn(tree, nullptr), nullptr);
  bool mismatch = false;
  EXPECT_EQ(upnp_cp_description_device(tree, "uuid:inner", &mismatch), inner);
  EXPECT_TRUE(mismatch);
  const upnp_xml_node *root = upnp_cp_description_device(tree, "uuid:root", &mismatch);
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(root, upnp_xml_find_tag(tree, "device"));
  EXPECT_EQ(upnp_cp_description_device(tree, "uuid:other", &mismatch), nullptr);
  upnp_xml_release(tree);

  EXPECT_EQ(upnp_cp_playlist_capable("CreateObject CreateReference DestroyObject UpdateObject"), 1);
  EXPECT_EQ(upnp_cp_playlist_capable("CreateObject CreateReference DestroyObject"), 0);
  EXPECT_EQ(upnp_cp_playlist_capable(nullptr), 0);
}

TEST(CpDescriptionHelpers, SeqRule) {
  struct Case {
    int line;
    uint32_t last;
    uint32_t seq;
    int32_t rc;
    uint32_t stored;
  };
  const Case cases[] = {
      {__LINE__, UINT32_MAX, 0, 0, 0},      {__LINE__, 0, 1, 0, 1},         {__LINE__, 1, 2, 0, 2},
      {__LINE__, 2, 2, 2, 2},               {__LINE__, 9000, 500, 0, 500},  {__LINE__, 8000, 500, 2, 8000},
      {__LINE__, 8500, 500, 2, 8500},       {__LINE__, 8501, 500, 0, 500}, {__LINE__, 20000, 8000, 2, 20000},
      {__LINE__, UINT32_MAX, 77, 0, 77},    {__LINE__, UINT32_MAX, UINT32_MAX, 2, UINT32_MAX},
      {__LINE__, 5, UINT32_MAX, 2, 5},      {__LINE__, UINT32_MAX - 1, 3, 0, 3},
  };
  for (const Case &c : cases) {
    uint32_t last = c.last;
    EXPECT_EQ(upnp_cp_accept_seq(&last, c.seq), c.rc) << "line " << c.line;
    EXPECT_EQ(last, c.stored) << "line " << c.line;
  }
}

class CpDescribeTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    HTTP_set_client_timeout(60);
    upnp_cp_set_describe_starter([](int32_t, int32_t) -> int32_t { return 0; });
    sink_ = &events_;
    upnp_control_register_callback([](int32_t kind, int32_t type, int32_t index, const char *name) -> int32_t {
      sink_->push_back(std::to_string(kind) + "/" + std::to_string(type) + "/" + std::to_string(index) + "/" +
                       name);
      return 0;
    });
  }
  void TearDown() override {
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
    TablesTest::TearDown();
  }
  // Claims a slot for the description at path and describes it here.
  int32_t claim_and_describe(int32_t type, const std::string &UDN, const std::string &path) {
    const std::string location = http_.url(path);
    if (type == 0) upnp_control_add_server(location.c_str(), UDN.c_str(), "127.0.0.1:1", 1800);
    if (type == 1) upnp_control_add_renderer(location.c_str(), UDN.c_str(), "127.0.0.1:1", 1800);
    if (type == 2) upnp_control_add_ruis(location.c_str(), UDN.c_str(), "127.0.0.1:1", 1800);
    const int32_t index = upnp_control_get_index_by_udn(UDN.c_str(), type == 2 ? 1 : type);
    const int32_t slot = type == 2 ? 0 : index;
    upnp_cp_describe_slot(type, slot);
    return slot;
  }
  // A renderer at 2 subscribed to both services, a server at 3 subscribed
  // and one at 4 whose subscription ended.
  void put_device_for_events() {
    cp_test::put_device(1, 2, "uuid:rr", description("MediaRenderer", "uuid:rr", "R", ""));
    cp_test::put_device(0, 3, "uuid:ss", description("MediaServer", "uuid:ss", "S", ""));
    cp_test::put_device(0, 4, "uuid:so", description("MediaServer", "uuid:so", "O", ""));
    ASSERT_TRUE(upnp_cp_lock_section());
    auto subscribed = [](upnp_cp_service *s, const char *sid, int32_t time) {
      s->SID = upnp_strdup_impl(sid);
      s->subscribe_time = time;
      s->last_seq = UINT32_MAX;
    };
    subscribed(&g_cp_renderers[2].avt, "uuid:sid-avt", 100);
    subscribed(&g_cp_renderers[2].rcs, "uuid:sid-rcs", 100);
    subscribed(&g_cp_servers[3].cds, "uuid:sid-cds", 100);
    subscribed(&g_cp_servers[4].cds, "uuid:sid-old", 0);
    upnp_cp_unlock_section();
  }
  std::vector<std::string> delivered() {
    upnp_control_deliver_events();
    return events_;
  }

  static std::vector<std::string> *sink_;
  std::vector<std::string> events_;
  StubHttp http_;
};
std::vector<std::string> *CpDescribeTest::sink_;

const char k_cds_scpd[] =
    "<scpd><actionList><action><name>Browse</name></action><action><name>CreateObject</name></action>"
    "<action><name>CreateReference</name></action><action><name>DestroyObject</name></action>"
    "<action><name>UpdateObject</name></action></actionList></scpd>";

std::string server_services(bool with_cm = true, const std::string &scpd = "/cds.xml") {
  return "<serviceList>" +
         service("ContentDirectory", "urn:upnp-org:serviceId:ContentDirectory", "/cds/control", "/cds/event",
                 scpd) +
         (with_cm ? service("ConnectionManager", "urn:upnp-org:serviceId:ConnectionManager", "/cm/control") : "") +
         "</serviceList>";
}

TEST_F(CpDescribeTest, ServerIsAddedWithItsUrlsAndPlaylistCapability) {
  zm_test::LogCapture log(1);
  http_.serve("/d.xml", description("MediaServer", "uuid:srv", "Shelf", server_services()));
  http_.serve("/cds.xml", k_cds_scpd);
  const int32_t index = claim_and_describe(0, "uuid:srv", "/d.xml");
  ASSERT_EQ(index, 0);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
  const upnp_cp_server &s = g_cp_servers[0];
  EXPECT_EQ(s.device.base_url, "http://127.0.0.1:" + std::to_string(http_.port()));
  EXPECT_STREQ(s.cds.control_url, "/cds/control");
  EXPECT_STREQ(s.cds.event_url, "/cds/event");
  EXPECT_EQ(s.cds.scpd_url, nullptr);
  EXPECT_STREQ(s.device.cm_control_url, "/cm/control");
  EXPECT_EQ(s.playlist, 1);
  EXPECT_STREQ(s.device.friendly_name, "Shelf");
  EXPECT_EQ(delivered(), (std::vector<std::string>{"0/0/0/Shelf"}));
  EXPECT_NE(log.text().find("Added remote server Shelf (uuid:srv) at 0"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("has playlist capability: 1"), std::string::npos);
}

TEST_F(CpDescribeTest, PlaylistFlagNeedsAllFourActions) {
  std::string three = k_cds_scpd;
  three.replace(three.find("UpdateObject"), 12, "Update");
  http_.serve("/d.xml", description("MediaServer", "uuid:p", "P", server_services()));
  http_.serve("/cds.xml", three);
  claim_and_describe(0, "uuid:p", "/d.xml");
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
  EXPECT_EQ(g_cp_servers[0].playlist, 0);
}

TEST_F(CpDescribeTest, ServerWithoutConnectionManagerIsReleasedWithoutEvent) {
  zm_test::LogCapture log(1);
  http_.serve("/d.xml", description("MediaServer", "uuid:nocm", "NoCM", server_services(false)));
  http_.serve("/cds.xml", k_cds_scpd);
  claim_and_describe(0, "uuid:nocm", "/d.xml");
  EXPECT_EQ(cp_test::state_of(0, 0), 0);
  EXPECT_EQ(cp_test::udn_of(0, 0), "uuid:nocm");
  EXPECT_TRUE(delivered().empty());
  EXPECT_NE(log.text().find("upnp_control_get_server_description Server NoCM has no ConnectionManager service"),
            std::string::npos);
}

TEST_F(CpDescribeTest, UnreachableOrBrokenDescriptionsReleaseTheSlot) {
  zm_test::LogCapture log(1);
  http_.serve("/nodevice.xml", "<root><specVersion/></root>");
  http_.serve("/other.xml", description("MediaServer", "uuid:someone-else", "X", server_services()));
  claim_and_describe(0, "uuid:missing", "/missing.xml");
  EXPECT_EQ(cp_test::state_of(0, 0), 0);
  claim_and_describe(0, "uuid:nodevice", "/nodevice.xml");
  claim_and_describe(0, "uuid:other", "/other.xml");
  EXPECT_EQ(upnp_control_get_next_server_index(-1), -1);
  EXPECT_TRUE(delivered().empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("upnp_control_get_server_description Server uuid:nodevice has no device node"),
            std::string::npos);
  EXPECT_NE(text.find("No/empty or different UDN in device description of server, expected uuid:other, got "
                      "uuid:someone-else"),
            std::string::npos);
}

TEST_F(CpDescribeTest, DescriptionsAreReadWithinTheClientsLimits) {
  // A description beyond the HTTP client's body limit is not taken.
  std::string huge = description("MediaServer", "uuid:huge", "Huge", server_services());
  huge.insert(huge.find("<device>"), std::string(HTTP_MAX_BODY_SIZE + 1024, ' '));
  http_.serve("/huge.xml", huge);
  http_.serve("/cds.xml", k_cds_scpd);
  claim_and_describe(0, "uuid:huge", "/huge.xml");
  EXPECT_EQ(cp_test::state_of(0, 0), 0);
  // One that never comes ends with the client's time-out, and the slot is
  // given up.
  HTTP_set_client_timeout(1);
  http_.serve("/held.xml", description("MediaServer", "uuid:held", "Held", server_services()));
  http_.stall("/held.xml");
  claim_and_describe(0, "uuid:held", "/held.xml");
  EXPECT_EQ(cp_test::state_of(0, 1), 0);
  EXPECT_TRUE(delivered().empty());
  http_.release();
}

TEST_F(CpDescribeTest, EmbeddedDeviceIsFoundByItsUdnAndUrlBaseIsUsed) {
  const std::string inner = "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                            "<friendlyName>Inner server</friendlyName><UDN>uuid:inner</UDN>" +
                            server_services() + "</device></deviceList>";
  http_.serve("/d.xml", description("Basic", "uuid:root", "Root box", inner,
                                    "<URLBase>" + http_.url("/base/") + "</URLBase>"));
  http_.serve("/cds.xml", k_cds_scpd);
  claim_and_describe(0, "uuid:inner", "/d.xml");
  ASSERT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
  EXPECT_STREQ(g_cp_servers[0].device.friendly_name, "Inner server");
  EXPECT_EQ(g_cp_servers[0].device.base_url, http_.url("/base"));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"0/0/0/Inner server"}));
}

std::string renderer_services(const std::string &rcs_scpd, const std::string &avt_scpd = "/avt.xml") {
  return "<serviceList>" + service("ConnectionManager", "cm", "/cm/c") +
         service("RenderingControl", "rcs", "/rcs/c", "/rcs/e", rcs_scpd) +
         service("AVTransport", "avt", "/avt/c", "/avt/e", avt_scpd) + "</serviceList>";
}

std::string scpd_variable(const std::string &name, const std::string &inside) {
  return "<scpd><serviceStateTable><stateVariable><name>Other</name></stateVariable><stateVariable><name>" + name +
         "</name>" + inside + "</stateVariable></serviceStateTable></scpd>";
}

TEST_F(CpDescribeTest, RendererVolumeSeekModesAndThePhotoFrame) {
  struct Case {
    int line;
    std::string inside;
    std::string rcs_scpd;
    int32_t volume;
    uint16_t width;
    uint32_t mask;
  };
  http_.serve("/rcs80.xml", scpd_variable("Volume", "<allowedValueRange><minimum>0</minimum><maximum>80</maximum>"
                                                      "</allowedValueRange>"));
  http_.serve("/rcs0.xml", scpd_variable("Volume", "<allowedValueRange><maximum>0</maximum></allowedValueRange>"));
  http_.serve("/avt.xml", scpd_variable("A_ARG_TYPE_SeekMode",
                                        "<allowedValueList><allowedValue>REL_TIME</allowedValue><allowedValue/>"
                                        "<allowedValue>TRACK_NR</allowedValue></allowedValueList>"));
  const std::string frame = "<modelName>Ubicom Digital Photo Frame</modelName>";
  const Case cases[] = {
      {__LINE__, "", "/rcs80.xml", 80, 0, 0},
      {__LINE__, "", "/rcs0.xml", 0, 0, 0},
      {__LINE__, "", "", 0, 0, 0},
      {__LINE__, frame + "<UPC>00000-00001</UPC>", "/rcs80.xml", 80, 800, 3},
      {__LINE__, frame + "<UPC>00000-00002</UPC>", "/rcs80.xml", 80, 0, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = "/r" + std::to_string(n) + ".xml";
    const std::string UDN = "uuid:r" + std::to_string(n++);
    http_.serve(path, description("MediaRenderer", UDN, "R", c.inside + renderer_services(c.rcs_scpd)));
    const int32_t index = claim_and_describe(1, UDN, path);
    ASSERT_GE(index, 0) << "line " << c.line;
    ASSERT_EQ(cp_test::state_of(1, index), UPNP_CP_STATE_VALID) << "line " << c.line;
    int32_t volume = -1;
    EXPECT_EQ(upnp_control_getMaximumVolume(index, &volume), 0) << "line " << c.line;
    EXPECT_EQ(volume, c.volume) << "line " << c.line;
    uint16_t w = 1, h = 1;
    EXPECT_EQ(upnp_cp_get_renderer_resolution(index, &w, &h), 0);
    EXPECT_EQ(w, c.width) << "line " << c.line;
    EXPECT_EQ(h, c.width ? 480 : 0) << "line " << c.line;
    EXPECT_EQ(g_cp_renderers[index].device.broken_actions, c.mask) << "line " << c.line;
  }
  char modes[64];
  EXPECT_EQ(upnp_control_getSupportedSeekModes(0, sizeof modes, modes), 0);
  EXPECT_STREQ(modes, "REL_TIME,TRACK_NR");
  char small[5];
  EXPECT_EQ(upnp_control_getSupportedSeekModes(0, sizeof small, small), 10);
  EXPECT_EQ(upnp_control_getSupportedSeekModes(30, sizeof modes, modes), 1);
  EXPECT_EQ(upnp_control_getSupportedSeekModes(0, 0, modes), 2);
  EXPECT_EQ(upnp_control_getSupportedSeekModes(29, sizeof modes, modes), 4);
  int32_t volume = 0;
  EXPECT_EQ(upnp_control_getMaximumVolume(30, &volume), 1);
  EXPECT_EQ(upnp_control_getMaximumVolume(0, nullptr), 2);
  EXPECT_EQ(upnp_control_getMaximumVolume(29, &volume), 4);
}

TEST_F(CpDescribeTest, AStalledServiceDescriptionDoesNotHoldTheLock) {
  http_.serve("/fast.xml", description("MediaServer", "uuid:fast", "Fast", server_services()));
  http_.serve("/slow.xml", description("MediaServer", "uuid:slow", "Slow", server_services(true, "/stall.xml")));
  http_.serve("/cds.xml", k_cds_scpd);
  claim_and_describe(0, "uuid:fast", "/fast.xml");
  ASSERT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
  http_.stall("/stall.xml");
  upnp_control_add_server(http_.url("/slow.xml").c_str(), "uuid:slow", "127.0.0.1:1", 1800);
  std::thread slow([] { upnp_cp_describe_slot(0, 1); });
  ASSERT_TRUE(zm_test::wait_until([&] { return http_.stalled() == 1; }, 60));
  // While the slow device's service description is held, queries on the
  // other one answer.
  auto query = std::async(std::launch::async, [] {
    char name[32];
    return upnp_control_get_device_info(0, name, sizeof name, nullptr, 0, 0) == 0 &&
           upnp_control_get_next_server_index(-1) == 0;
  });
  const bool answered = query.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  EXPECT_EQ(http_.stalled(), 1);
  http_.release();
  slow.join();
  if (answered) {
    EXPECT_TRUE(query.get());
  }
  EXPECT_EQ(cp_test::state_of(0, 1), UPNP_CP_STATE_VALID);
  EXPECT_EQ(g_cp_servers[1].playlist, 0);
}

// A description thread stores what it fetched only while the slot still
// holds the claim it was started for. When the slot is released or claimed
// anew during the fetch, the result is dropped and the slot is left as the
// change made it: a newer claim is described by its own thread, a device
// another thread stored stays valid, a renewal keeps the device usable.
TEST_F(CpDescribeTest, AResultForAClaimThatChangedDuringTheFetchIsDropped) {
  enum Change { Released, ClaimedAtAnotherLocation, ClaimedByAnotherDevice, ClaimedAgainAlike, NetworkChanged };
  struct Case {
    int line;
    bool redescribe;  // the held fetch describes a valid device again
    Change change;
    int32_t state;    // of slot 0 afterwards
    std::string UDN;
    std::string path;  // of the slot's location afterwards, "" for none
    std::string name;  // friendly name afterwards, "" for none
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {__LINE__, false, Released, 0, "uuid:a", "", "", {}},
      {__LINE__, false, ClaimedAtAnotherLocation, UPNP_CP_STATE_NEW, "uuid:a", "/a2.xml", "", {}},
      {__LINE__, false, ClaimedByAnotherDevice, UPNP_CP_STATE_NEW, "uuid:b", "/b.xml", "", {}},
      // Claimed again alike: the held thread stores it, and the thread of
      // the second claim, which finds the slot valid, leaves it.
      {__LINE__, false, ClaimedAgainAlike, UPNP_CP_STATE_VALID, "uuid:a", "/a.xml", "Fresh", {"0/0/0/Fresh"}},
      {__LINE__, true, Released, 0, "uuid:a", "", "", {"1/0/0/First"}},
      {__LINE__, true, NetworkChanged, UPNP_CP_STATE_RENEWING, "uuid:a", "/a.xml", "First", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    ASSERT_TRUE(upnp_cp_lock_section());
    for (int32_t type = UPNP_CP_SERVER; type <= UPNP_CP_RUIS; ++type)
      for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) upnp_cp_release_record(i, type);
    upnp_control_clear_events();
    upnp_cp_unlock_section();
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_ENABLE_REGET, c.redescribe ? "1" : "0");
    events_.clear();

    StubHttp stub;
    stub.serve("/cds.xml", k_cds_scpd);
    stub.serve("/a2.xml", description("MediaServer", "uuid:a", "Moved", server_services()));
    stub.serve("/b.xml", description("MediaServer", "uuid:b", "Other", server_services()));
    const std::string location = stub.url("/a.xml");
    if (c.redescribe) {
      stub.serve("/a.xml", description("MediaServer", "uuid:a", "First", server_services()));
      upnp_control_add_server(location.c_str(), "uuid:a", "127.0.0.1:1", 1800);
      upnp_cp_describe_slot(0, 0);
      ASSERT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
      EXPECT_EQ(delivered(), (std::vector<std::string>{"0/0/0/First"}));
      events_.clear();
    }
    stub.serve("/a.xml", description("MediaServer", "uuid:a", "Fresh", server_services()));
    stub.stall("/a.xml");
    upnp_control_add_server(location.c_str(), "uuid:a", "127.0.0.1:1", 1800);
    ASSERT_EQ(cp_test::state_of(0, 0), c.redescribe ? UPNP_CP_STATE_REDESCRIBING : UPNP_CP_STATE_NEW);
    std::thread held([] { upnp_cp_describe_slot(0, 0); });
    const bool fetching = zm_test::wait_until([&] { return stub.stalled() == 1; }, 60);
    EXPECT_TRUE(fetching);

    if (c.change == NetworkChanged) {
      upnp_cp_renew_device_lists();
    } else {
      upnp_control_delete_server("uuid:a");
      if (c.change == ClaimedAtAnotherLocation)
        upnp_control_add_server(stub.url("/a2.xml").c_str(), "uuid:a", "127.0.0.1:1", 1800);
      if (c.change == ClaimedAgainAlike) upnp_control_add_server(location.c_str(), "uuid:a", "127.0.0.1:1", 1800);
      if (c.change == ClaimedByAnotherDevice) {
        // With every other slot taken, the newcomer gets the released one.
        for (int32_t i = 1; i < UPNP_CP_MAX_SERVERS; ++i)
          cp_test::put_device(0, i, "uuid:f" + std::to_string(i),
                              description("MediaServer", "uuid:f" + std::to_string(i), "F", ""));
        upnp_control_add_server(stub.url("/b.xml").c_str(), "uuid:b", "127.0.0.1:1", 1800);
      }
    }
    stub.release();
    held.join();
    if (c.change == ClaimedAgainAlike) upnp_cp_describe_slot(0, 0);

    ASSERT_TRUE(upnp_cp_lock_section());
    const upnp_cp_device &slot = g_cp_servers[0].device;
    const int32_t state = slot.state;
    const std::string UDN = slot.UDN ? slot.UDN : "";
    const std::string where = slot.location ? slot.location : "";
    const std::string name = slot.friendly_name ? slot.friendly_name : "";
    upnp_cp_unlock_section();
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(UDN, c.UDN);
    EXPECT_EQ(where, c.path.empty() ? "" : stub.url(c.path));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(delivered(), c.events);
  }
  ASSERT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
}

TEST_F(CpDescribeTest, EventLookupBySid) {
  zm_test::LogCapture log(1);
  put_device_for_events();
  int32_t index = -5, renderer = -5, bit = -5;
  EXPECT_EQ(upnp_control_get_eventing_device("uuid:sid-avt", 0, &index, &renderer, &bit), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(renderer, 1);
  EXPECT_EQ(bit, 4);
  EXPECT_EQ(upnp_control_get_eventing_device("uuid:sid-avt", 0, &index, &renderer, &bit), 2);
  EXPECT_EQ(upnp_control_get_eventing_device("uuid:sid-rcs", 5, &index, &renderer, &bit), 0);
  EXPECT_EQ(bit, 2);
  EXPECT_EQ(upnp_control_get_eventing_device("uuid:sid-cds", 1, &index, &renderer, &bit), 0);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(renderer, 0);
  EXPECT_EQ(bit, 8);
  // Known SID but not subscribed: no device.
  EXPECT_EQ(upnp_control_get_eventing_device("uuid:sid-old", 1, &index, &renderer, &bit), 9);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(bit, 0);
  EXPECT_NE(log.text().find("No device found for event uuid:sid-old:1"), std::string::npos);
  EXPECT_EQ(upnp_control_get_eventing_device("", 1, &index, &renderer, &bit), 2);
  EXPECT_EQ(upnp_cp_find_renderer_by_sid("uuid:sid-rcs", 1, &index, &bit), 0);
  EXPECT_EQ(bit, 2);
  EXPECT_EQ(upnp_cp_find_server_by_sid("uuid:sid-old", 0, &index, &bit), 0);
  EXPECT_EQ(upnp_cp_find_server_by_sid("uuid:sid-old", 1, &index, &bit), 9);
  EXPECT_EQ(upnp_cp_find_server_by_sid("uuid:sid-old", 1, nullptr, &bit), 2);
}

}  // namespace
