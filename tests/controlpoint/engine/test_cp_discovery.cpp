// Discovery: reading SSDP packets, the slot policy of the add operations,
// byebye, the sender check of LOCATION and the merged search requests.

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "http_server.h"
#include "upnp_cp_ssdp.h"
#include "zm_test_log.h"

namespace {

using cp_test::TablesTest;

// Builds a NOTIFY packet. The text in extra goes in as it is, so it must bring its own line ends,
// and passing an empty one leaves CACHE-CONTROL out. With server false the SERVER line is missing.
std::string notify(const std::string &nts, const std::string &nt, const std::string &usn,
                   const std::string &extra = "CACHE-CONTROL: max-age=1800\r\n", bool server = true,
                   const std::string &location = "http://10.0.0.5:80/d.xml") {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + extra + "LOCATION: " + location + "\r\nNT: " + nt +
         "\r\nNTS: " + nts + "\r\n" + (server ? "SERVER: Linux/1 UPnP/1.0 x/1\r\n" : "") + "USN: " + usn +
         "\r\n\r\n";
}

// Builds a search answer. The blank line that ends the header follows extra directly, so extra has
// to end in a line break of its own.
std::string answer(const std::string &st, const std::string &usn, const std::string &extra = "") {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=60\r\nEXT:\r\nLOCATION: http://10.0.0.5:80/d.xml\r\n"
         "SERVER: Linux/1 UPnP/1.0 x/1\r\nST: " +
         st + "\r\nUSN: " + usn + "\r\n" + extra + "\r\n";
}

const char k_server[] = "urn:schemas-upnp-org:device:MediaServer:1";
const char k_renderer[] = "urn:schemas-upnp-org:device:MediaRenderer:1";

TEST(CpSsdpClassify, PacketsAndTheirValues) {
  struct Case {
    int line;
    std::string packet;
    // 1 is an alive, 2 a byebye, 3 a search answer and 0 a packet that is none of these.
    int32_t kind;
    // 0 for a media server, 1 for a renderer, 2 for a RemoteUIServer, and -1 when the packet is
    // rejected.
    int32_t type;
    // A missing header gives 1800, and so does max-age=30, while 60 is kept as sent. A number too
    // large for the field is held at 2147483647.
    int32_t max_age;
    // The USN up to its double colon, or all of it without one: "uuid:r::x" gives "uuid:r". It is
    // empty for a rejected packet.
    const char *UDN;
  };
  const Case cases[] = {
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc::urn:schemas-upnp-org:device:MediaServer:1"), 1, 0, 1800,
       "uuid:abc"},
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc", ""), 1, 0, 1800, "uuid:abc"},
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc", "CACHE-CONTROL: max-age=30\r\n"), 1, 0, 1800,
       "uuid:abc"},
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc", "Cache-Control: max-age=60\r\n"), 1, 0, 60, "uuid:abc"},
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc", "CACHE-CONTROL: max-age=99999999999999\r\n"), 1, 0,
       2147483647, "uuid:abc"},
      {__LINE__, notify("ssdp:alive", k_renderer, "uuid:r::x"), 1, 1, 1800, "uuid:r"},
      {__LINE__, notify("ssdp:alive", "urn:schemas-upnp-org:device:RemoteUIServer:1", "uuid:u"), 1, 2, 1800,
       "uuid:u"},
      {__LINE__, notify("ssdp:byebye", k_renderer, "uuid:r::x", "", false, ""), 2, 1, 0, "uuid:r"},
      // An alive without SERVER is no announcement and no answer either.
      {__LINE__, notify("ssdp:alive", k_server, "uuid:abc", "", false), 0, -1, 0, ""},
      {__LINE__, notify("ssdp:alive", "upnp:rootdevice", "uuid:abc"), 0, -1, 0, ""},
      {__LINE__, answer(k_server, "uuid:s::urn:x"), 3, 0, 60, "uuid:s"},
      // The server type anywhere in the answer wins over the renderer's.
      {__LINE__, answer(k_renderer, "uuid:s::x", "X-NOTE: urn:schemas-upnp-org:device:MediaServer:1\r\n"), 3, 0, 60,
       "uuid:s"},
      {__LINE__, "HTTP/1.1 200 OK\r\nST: " + std::string(k_server) + "\r\nUSN: uuid:a\r\n\r\n", 0, -1, 0, ""},
      {__LINE__, "", 0, -1, 0, ""},
  };
  for (const Case &c : cases) {
    upnp_cp_announcement a;
    EXPECT_EQ(upnp_cp_ssdp_classify(c.packet.c_str(), &a), c.kind) << "line " << c.line;
    EXPECT_EQ(a.type, c.type) << "line " << c.line;
    // A byebye announces neither a lifetime nor a location, so the 0 in its row is not compared;
    // the same goes for rejected packets.
    if (c.kind == 1 || c.kind == 3) {
      EXPECT_EQ(a.max_age, c.max_age) << "line " << c.line;
      EXPECT_STREQ(a.location, "http://10.0.0.5:80/d.xml") << "line " << c.line;
    }
    EXPECT_STREQ(a.UDN, c.UDN) << "line " << c.line;
  }
  upnp_cp_announcement a;
  EXPECT_EQ(upnp_cp_ssdp_classify(nullptr, &a), 0);
  char value[8];
  // Eight bytes hold seven characters and the terminator, so "uuid:longer" is cut to "uuid:lo" and
  // still counts as found. The lower-case pattern matches USN, and the blanks after the colon are
  // skipped.
  EXPECT_EQ(upnp_cp_ssdp_read_header("X\r\nUSN:   uuid:longer\r\n", "\r\nusn:", value, sizeof value), 1);
  EXPECT_STREQ(value, "uuid:lo");
}

// Records the description threads the add operations would start.
std::vector<std::pair<int32_t, int32_t>> *g_started;
// Reports success without starting anything, so a claimed slot stays new until the test calls
// describe(). That keeps every state change in the test's own hands.
int32_t record_start(int32_t type, int32_t index) {
  g_started->push_back({type, index});
  return 0;
}

class CpDiscoveryTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // Set before the starter is registered, because record_start writes through this pointer. Each
    // test gets the empty vector of its own fixture object.
    g_started = &started_;
    upnp_cp_set_describe_starter(record_start);
  }
  // Makes a claimed slot valid, as a finished description would.
  void describe(int32_t type, int32_t index, const char *name = "N") {
    // A failed assertion here returns from this helper only; the test that called it runs on with
    // the slot still not valid.
    ASSERT_TRUE(upnp_cp_lock_section());
    upnp_cp_device *device = upnp_cp_get_device(index, type);
    device->state = UPNP_CP_STATE_VALID;
    device->description = upnp_xml_new_node("friendlyName", name);
    // The name points into the description node and is no copy, so it must not be used once the
    // description is released.
    device->friendly_name = device->description->value;
    upnp_cp_unlock_section();
  }
  // Pairs of type and slot index, in the order the descriptions were started.
  std::vector<std::pair<int32_t, int32_t>> started_;
};

TEST_F(CpDiscoveryTest, ClaimRefreshAndRedescribeByEnableReget) {
  EXPECT_EQ(upnp_control_add_server("http://h/1", "uuid:a", "1.2.3.4:9", 60), 0);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_NEW);
  // While new, an announcement only refreshes.
  upnp_control_add_server("http://h/2", "uuid:a", "1.2.3.4:9", 70);
  EXPECT_EQ(started_.size(), 1u);
  describe(0, 0);

  // enable_reget off: only last seen and max-age move; 4 and 5 return to 1.
  ASSERT_TRUE(upnp_cp_lock_section());
  g_cp_servers[0].device.state = UPNP_CP_STATE_REVALIDATING;
  // A time far in the past, so that the later comparison shows the announcement really moved it.
  g_cp_servers[0].device.last_seen = 5;
  upnp_cp_unlock_section();
  upnp_control_add_server("http://h/3", "uuid:a", "1.2.3.4:9", 90);
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_VALID);
  EXPECT_EQ(g_cp_servers[0].device.max_age, 90);
  EXPECT_GT(g_cp_servers[0].device.last_seen, 5);
  // Still the first location: neither h/2, which came while the device was new, nor h/3, which
  // came during revalidation, replaced it.
  EXPECT_STREQ(g_cp_servers[0].device.location, "http://h/1");

  // enable_reget on: a valid device is described again (3), and a second
  // announcement during that releases and claims it anew (2).
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_ENABLE_REGET, "1");
  upnp_control_add_server("http://h/4", "uuid:a", "1.2.3.4:9", 90);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_REDESCRIBING);
  EXPECT_STREQ(g_cp_servers[0].device.location, "http://h/4");
  // The old description stays in place while the device is described again; it goes only when the
  // slot is released and claimed anew below.
  EXPECT_NE(g_cp_servers[0].device.description, nullptr);
  upnp_control_add_server("http://h/5", "uuid:a", "1.2.3.4:9", 90);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_NEW);
  EXPECT_EQ(g_cp_servers[0].device.description, nullptr);
  EXPECT_EQ(started_.back(), (std::pair<int32_t, int32_t>{0, 0}));
}

TEST_F(CpDiscoveryTest, ByebyeKeepsTheIndexAndAFullTableRefusesTheNewcomer) {
  zm_test::LogCapture log(1);
  // Thirty servers fill the table. describe(0, i) relies on the slots being handed out in
  // ascending order, so that uuid:0 sits at 0 and uuid:29 at 29.
  for (int i = 0; i < 30; ++i) {
    upnp_control_add_server("http://h/d", ("uuid:" + std::to_string(i)).c_str(), "1.2.3.4:9", 1800);
    describe(0, i);
  }
  upnp_control_add_server("http://h/d", "uuid:31st", "1.2.3.4:9", 1800);
  EXPECT_NE(log.text().find("upnp_control_add_server Too many devices-cannot add server uuid:31st"),
            std::string::npos);
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:31st", 0), -1);

  upnp_control_delete_server("uuid:12");
  // A byebye sets the state to 0 but leaves the UDN in the slot. That UDN is how the returning
  // device is matched to index 12 again.
  EXPECT_EQ(cp_test::state_of(0, 12), 0);
  EXPECT_EQ(cp_test::udn_of(0, 12), "uuid:12");
  // The device that left comes back to its own slot.
  upnp_control_add_server("http://h/d", "uuid:12", "1.2.3.4:9", 1800);
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:12", 0), 12);
  describe(0, 12);
  // The newcomer takes the slot of one that left; that one then finds the
  // table full.
  upnp_control_delete_server("uuid:20");
  upnp_control_add_server("http://h/d", "uuid:31st", "1.2.3.4:9", 1800);
  // Slot 20 is the only one given up at this point, since 12 was claimed and made valid again.
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:31st", 0), 20);
  upnp_control_add_server("http://h/d", "uuid:20", "1.2.3.4:9", 1800);
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:20", 0), -1);
}

TEST_F(CpDiscoveryTest, NeverUsedSlotsGoFirstAndByebyeOfUnknownDoesNothing) {
  upnp_control_add_renderer("http://h/d", "uuid:a", "c", 1800);
  upnp_control_add_renderer("http://h/d", "uuid:b", "c", 1800);
  describe(1, 0);
  describe(1, 1);
  upnp_control_delete_renderer("uuid:a");
  upnp_control_delete_renderer("uuid:nobody");
  upnp_control_add_renderer("http://h/d", "uuid:c", "c", 1800);
  // Slot 0 was given up by uuid:a, yet the newcomer gets the untouched slot 2. A device that left
  // thus keeps its old index for as long as unused slots remain.
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:c", 1), 2);
  EXPECT_EQ(cp_test::udn_of(1, 0), "uuid:a");
}

TEST_F(CpDiscoveryTest, ProxyClientTracksOnlyRemoteUiServers) {
  // With 1 the server and renderer additions start nothing, and only the RemoteUIServer at type 2
  // gets a slot.
  upnp_cp_ssdp_init(1);
  upnp_control_add_server("http://h/d", "uuid:s", "c", 1800);
  upnp_control_add_renderer("http://h/d", "uuid:r", "c", 1800);
  upnp_control_add_ruis("http://h/d", "uuid:u", "c", 1800);
  EXPECT_EQ(started_, (std::vector<std::pair<int32_t, int32_t>>{{2, 0}}));
  // The mode is switched back first, so that the next call is ignored because of its null location
  // and not because of the mode.
  upnp_cp_ssdp_init(0);
  upnp_control_add_server(nullptr, "uuid:s", "c", 1800);
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(CpDiscoveryTest, HandlerTakesOnlyDescriptionsOfTheSender) {
  HTTP_server interface_record;
  memset(&interface_record, 0, sizeof interface_record);
  snprintf(interface_record.IP, sizeof interface_record.IP, "10.0.0.1");
  interface_record.http_port = 9085;
  const std::string alive = notify("ssdp:alive", k_server, "uuid:x::y");
  SSDP_cp_handler(alive.c_str(), &interface_record, "10.0.0.6", 1900);
  SSDP_cp_handler(alive.c_str(), &interface_record, "not-an-address", 1900);
  EXPECT_TRUE(started_.empty());
  SSDP_cp_handler(alive.c_str(), &interface_record, "10.0.0.5", 1900);
  ASSERT_EQ(started_.size(), 1u);
  // The callback is made from the IP and the HTTP port of the interface record, which is why a
  // record without a port is of no use to the handler.
  EXPECT_STREQ(g_cp_servers[0].device.callback, "10.0.0.1:9085");
  EXPECT_STREQ(g_cp_servers[0].device.UDN, "uuid:x");
  // No interface record or no HTTP port: ignored.
  SSDP_cp_handler(notify("ssdp:alive", k_renderer, "uuid:r").c_str(), nullptr, "10.0.0.5", 1900);
  interface_record.http_port = 0;
  SSDP_cp_handler(notify("ssdp:alive", k_renderer, "uuid:r").c_str(), &interface_record, "10.0.0.5", 1900);
  EXPECT_EQ(started_.size(), 1u);
  // The port is restored so that the byebye below reaches the table instead of being ignored like
  // the packet before it.
  interface_record.http_port = 9085;
  describe(0, 0);
  SSDP_cp_handler(notify("ssdp:byebye", k_server, "uuid:x::y", "", false, "").c_str(), &interface_record,
                  "10.0.0.6", 1900);
  EXPECT_EQ(cp_test::state_of(0, 0), 0);
}

}  // namespace
