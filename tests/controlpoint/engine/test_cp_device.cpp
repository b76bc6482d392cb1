// The device tables: slot sizes and states, iteration, the queries, the
// release rules, the URL join and the pattern test.

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "upnp_cp_device.h"
#include "upnp_xml.h"
#include "zm_test_log.h"

namespace {

using cp_test::put_device;
using cp_test::TablesTest;

TEST(CpDeviceChecks, TableSizesTypesAndValidStates) {
  EXPECT_EQ(upnp_cp_getMaxSupported(0), 30);
  EXPECT_EQ(upnp_cp_getMaxSupported(1), 30);
  EXPECT_EQ(upnp_cp_getMaxSupported(2), 5);
  EXPECT_EQ(upnp_cp_getMaxSupported(3), 0);
  EXPECT_EQ(upnp_cp_getMaxSupported(-1), 0);
  EXPECT_EQ(upnp_cp_isValidDeviceType(2), 1);
  EXPECT_EQ(upnp_cp_isValidDeviceType(-1), 0);
  EXPECT_EQ(upnp_cp_isValidMediaDeviceType(2), 0);
  const int valid[7] = {0, 1, 0, 1, 0, 1, 0};
  for (int state = 0; state < 7; ++state) EXPECT_EQ(upnp_cp_state_is_valid(state), valid[state]) << state;
}

TEST(CpDeviceChecks, UrlJoin) {
  struct Case {
    int line;
    const char *base;
    const char *relative;
    size_t size;
    int32_t rc;
    const char *result;
  };
  const Case cases[] = {
      {__LINE__, "http://host:1/dir", "/desc.xml", 64, 0, "http://host:1/desc.xml"},
      {__LINE__, "http://host:1/dir", "desc.xml", 64, 0, "http://host:1/dir/desc.xml"},
      {__LINE__, "http://host", "/x", 64, 0, "http://host/x"},
      {__LINE__, "http://host/", "x", 64, 0, "http://host/x"},
      {__LINE__, "http://host/a/b", "\\x", 64, 0, "http://host\\x"},
      {__LINE__, "http://host/a", "", 64, 0, "http://host/a"},
      {__LINE__, "http://host/a", nullptr, 64, 0, "http://host/a"},
      {__LINE__, "", "x", 64, 2, ""},
      // "http://h/" + "xy" needs 11 characters: a buffer of 12 leaves one
      // more than the result and is refused, 13 is enough.
      {__LINE__, "http://h/", "xy", 12, 10, nullptr},
      {__LINE__, "http://h/", "xy", 13, 0, "http://h/xy"},
  };
  for (const Case &c : cases) {
    std::vector<char> buffer(c.size, 'Z');
    snprintf(buffer.data(), c.size, "%s", c.base);
    EXPECT_EQ(upnp_cp_join_url(buffer.data(), c.size, c.relative), c.rc) << "line " << c.line;
    if (c.result) {
      EXPECT_STREQ(buffer.data(), c.result) << "line " << c.line;
    }
    if (c.relative && *c.relative && *c.base) {
      EXPECT_EQ(buffer[c.size - 1], '\0') << "line " << c.line;
    }
  }
  char out[64];
  EXPECT_EQ(upnp_cp_make_absolute_url_with_base("http://a:1/b/", "HTTPS://x/y", out, sizeof out), 0);
  EXPECT_STREQ(out, "HTTPS://x/y");
  EXPECT_EQ(upnp_cp_make_absolute_url_with_base("http://a:1/b", "c", out, sizeof out), 0);
  EXPECT_STREQ(out, "http://a:1/b/c");
  EXPECT_EQ(upnp_cp_make_absolute_url_with_base("http://a:1/b", "c", nullptr, 0), 2);
}

// Every URL of a description must name the device's own host: the
// control point would otherwise call other hosts, this box's loopback-only
// services among them, for a device on the network.
TEST(CpDeviceChecks, DeviceUrlsNameTheDeviceItself) {
  struct Case {
    int line;
    const char *location;
    const char *base;
    const char *url;
    bool allowed;
  };
  const char *lan = "http://192.168.1.5:8200/rootDesc.xml";
  const char *lan_base = "http://192.168.1.5:8200";
  const Case cases[] = {
      {__LINE__, lan, lan_base, "/ctl/ContentDir", true},
      {__LINE__, lan, lan_base, "ctl/ContentDir", true},
      {__LINE__, lan, "http://192.168.1.5:8200/dir", "scpd.xml", true},
      {__LINE__, lan, lan_base, "http://192.168.1.5:8200/ctl", true},
      // Another port of the device is still the device.
      {__LINE__, lan, lan_base, "http://192.168.1.5:49152/evt", true},
      {__LINE__, lan, lan_base, "http://192.168.1.5/evt", true},
      {__LINE__, lan, lan_base, "http://192.168.1.5:8200", true},
      {__LINE__, lan, lan_base, "HTTP://192.168.1.5:8200/x", true},
      // Other hosts, this box's loopback first of all.
      {__LINE__, lan, lan_base, "http://127.0.0.1:9000/rpc/set_option?webpicturenum=X", false},
      {__LINE__, lan, lan_base, "http://127.0.0.1:44044/^^^main playlist save 1 x.wpl$$$", false},
      {__LINE__, lan, lan_base, "http://localhost:9000/rpc/stop", false},
      {__LINE__, lan, lan_base, "http://169.254.169.254/latest", false},
      {__LINE__, lan, lan_base, "http://192.168.1.50:8200/x", false},
      {__LINE__, lan, lan_base, "http://192.168.1.5.evil:8200/x", false},
      {__LINE__, lan, lan_base, "http://192.168.1.5:8200@127.0.0.1:9000/rpc/stop", false},
      {__LINE__, lan, lan_base, "http://192.168.1.5@127.0.0.1/x", false},
      {__LINE__, lan, lan_base, "http://192.168.1.5:80x/x", false},
      {__LINE__, lan, lan_base, "http://192.168.1.5:99999/x", false},
      {__LINE__, lan, lan_base, "https://192.168.1.5/x", false},
      {__LINE__, lan, lan_base, "file:///etc/passwd", false},
      {__LINE__, lan, lan_base, "", false},
      {__LINE__, lan, lan_base, nullptr, false},
      // A base on another host (a URLBase not checked) moves relative URLs.
      {__LINE__, lan, "http://127.0.0.1:9000", "/rpc/stop", false},
      // A device on this box's loopback may use loopback URLs.
      {__LINE__, "http://127.0.0.1:8200/desc.xml", "http://127.0.0.1:8200", "http://127.0.0.1:9000/x", true},
      {__LINE__, "http://127.0.0.1:8200/desc.xml", "http://127.0.0.1:8200", "http://192.168.1.5/x", false},
      // A location that names no dotted address gives no URL.
      {__LINE__, "http://device.local:8200/d.xml", "http://device.local:8200", "/x", false},
      {__LINE__, nullptr, lan_base, "/x", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(upnp_cp_device_url_allowed(c.location, c.base, c.url), c.allowed) << "line " << c.line;
  // Long URLs are checked whole, relative or not.
  const std::string path(8000, 'a');
  EXPECT_TRUE(upnp_cp_device_url_allowed(lan, lan_base, ("http://192.168.1.5:8200/" + path).c_str()));
  EXPECT_TRUE(upnp_cp_device_url_allowed(lan, lan_base, path.c_str()));
  EXPECT_FALSE(upnp_cp_device_url_allowed(lan, lan_base, ("http://127.0.0.1/" + path).c_str()));
}

TEST(CpDeviceChecks, JoinThatDoesNotFitIsLogged) {
  zm_test::LogCapture log(1);
  char buffer[12] = "http://h/";
  EXPECT_EQ(upnp_cp_join_url(buffer, sizeof buffer, "xy"), 10);
  EXPECT_NE(log.text().find("upnp_cp_make_absolute_url: Buffer of size 12 too small for base http://h/ plus xy"),
            std::string::npos)
      << log.text();
}

TEST(CpDeviceChecks, PatternTest) {
  struct Case {
    int line;
    const char *list;
    const char *patterns;
    int32_t all;
    int32_t result;
  };
  const char *list = "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*";
  const Case cases[] = {
      {__LINE__, list, "audio/mpeg video/mp4", 0, 1},
      {__LINE__, list, "audio/mpeg video/mp4", 1, 0},
      {__LINE__, list, "audio/mpeg\timage/jpeg", 1, 1},
      {__LINE__, list, "video/mp4", 0, 0},
      {__LINE__, list, "AUDIO/MPEG", 0, 0},
      {__LINE__, list, "  \t ", 1, 1},
      {__LINE__, list, "", 0, 1},
      {__LINE__, list, nullptr, 0, 1},
      {__LINE__, nullptr, "audio/mpeg", 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(upnp_cp_supports_types(c.list, c.patterns, c.all), c.result) << c.line;
}

TEST_F(TablesTest, IterationSkipsSlotsThatAreNotValid) {
  const std::string d = cp_test::description("MediaServer", "uuid:s", "S", "");
  put_device(0, 3, "uuid:3", d);
  put_device(0, 7, "uuid:7", d);
  put_device(0, 9, "uuid:9", d, UPNP_CP_STATE_NEW);
  put_device(0, 11, "uuid:11", d, UPNP_CP_STATE_REVALIDATING);
  put_device(0, 13, "uuid:13", d, UPNP_CP_STATE_REDESCRIBING);
  put_device(0, 15, "uuid:15", d, UPNP_CP_STATE_RENEWING);
  std::vector<int32_t> seen;
  for (int32_t i = upnp_control_get_next_server_index(-1), n = 0; i >= 0 && n < 40;
       i = upnp_control_get_next_server_index(i), ++n)
    seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 7, 13, 15}));
  EXPECT_EQ(upnp_control_get_next_renderer_index(-1), -1);
  // Lookup by UDN takes any slot in use, valid or not.
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:9", 0), 9);
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:9", 1), -1);
  EXPECT_EQ(upnp_control_get_index_by_udn("", 0), -1);
  EXPECT_EQ(upnp_control_get_index_by_udn("uuid:9", 5), -1);
}

TEST_F(TablesTest, QueriesOnOneDevice) {
  const std::string icons =
      "<iconList><icon><mimetype>image/png</mimetype><url>/icons/a.png</url></icon>"
      "<icon><url>http://other/b.png</url></icon></iconList><manufacturer>Maker</manufacturer>"
      "<serviceList><service><serviceId>one</serviceId></service><service><serviceId>two</serviceId></service>"
      "</serviceList>";
  put_device(1, 29, "uuid:r", cp_test::description("MediaRenderer", "uuid:r", "Living room", icons));
  char name[64], udn[64];
  EXPECT_EQ(upnp_control_get_device_info(29, name, sizeof name, udn, sizeof udn, 1), 0);
  EXPECT_STREQ(name, "Living room");
  EXPECT_STREQ(udn, "uuid:r");
  EXPECT_EQ(upnp_control_get_device_info(30, name, sizeof name, udn, sizeof udn, 1), 1);
  EXPECT_EQ(upnp_control_get_device_info(0, name, sizeof name, udn, sizeof udn, 7), 2);
  EXPECT_EQ(upnp_control_get_device_info(5, name, sizeof name, udn, sizeof udn, 2), 1);
  char small[5];
  EXPECT_EQ(upnp_control_get_friendly_name(29, small, sizeof small, 1), 10);
  EXPECT_STREQ(small, "Livi");

  char text[256];
  EXPECT_EQ(upnp_control_get_device_attribute(29, "manufacturer", text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "Maker");
  // A missing element is not an error: 0 with an empty buffer.
  EXPECT_EQ(upnp_control_get_device_attribute(29, "modelNumber", text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(upnp_control_get_device_attribute(29, "serviceList", text, sizeof text, 1), 0);
  EXPECT_NE(std::string(text).find("<serviceId>two</serviceId>"), std::string::npos) << text;

  upnp_xml_node *list = nullptr;
  EXPECT_EQ(upnp_control_get_device_attributes(29, "serviceId", &list, 1), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->value, "one");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->value, "two");
  EXPECT_EQ(list->next->next, nullptr);
  upnp_xml_release(list);
  EXPECT_EQ(upnp_control_get_device_attributes(29, "nothing", &list, 1), 9);

  EXPECT_EQ(upnp_control_get_device_iconlist(29, &list, 1), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(upnp_xml_find_tag_value(list->child, "url"), "http://192.168.1.5:9000/icons/a.png");
  // The icon on another host is left out.
  EXPECT_EQ(list->next, nullptr);
  upnp_xml_release(list);

  char url[64];
  EXPECT_EQ(upnp_cp_make_absolute_url(29, "ctl", url, sizeof url, 1), 0);
  EXPECT_STREQ(url, "http://192.168.1.5:9000/ctl");
  EXPECT_EQ(upnp_cp_make_absolute_url(30, "ctl", url, sizeof url, 1), 1);
  EXPECT_EQ(upnp_cp_make_absolute_url(29, "ctl", nullptr, 0, 1), 2);

  int32_t major = -1, minor = -1;
  EXPECT_EQ(upnp_control_get_upnp_version(29, 1, &major, &minor), 0);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  uint16_t w = 1, h = 1;
  EXPECT_EQ(upnp_cp_get_renderer_resolution(29, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(upnp_cp_get_renderer_resolution(28, &w, &h), 1);
  EXPECT_EQ(upnp_cp_get_renderer_resolution(29, nullptr, &h), 2);
}

TEST_F(TablesTest, VersionWithMajorZeroIsNotFoundButRead) {
  std::string d = cp_test::description("MediaServer", "uuid:v", "V", "");
  d.replace(d.find("<major>1</major><minor>0</minor>"), 32, "<major>0</major><minor>9</minor>");
  put_device(0, 0, "uuid:v", d);
  int32_t major = -1, minor = -1;
  EXPECT_EQ(upnp_control_get_upnp_version(0, 0, &major, &minor), 9);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 9);
}

TEST_F(TablesTest, IconListOfADeviceThatIsNotValidIsRefused) {
  put_device(0, 1, "uuid:i", cp_test::description("MediaServer", "uuid:i", "I", "<iconList><icon/></iconList>"),
             UPNP_CP_STATE_REVALIDATING);
  upnp_xml_node *list = nullptr;
  EXPECT_EQ(upnp_control_get_device_iconlist(1, &list, 0), 3);
  EXPECT_EQ(list, nullptr);
  put_device(0, 2, "uuid:j", cp_test::description("MediaServer", "uuid:j", "J", ""));
  EXPECT_EQ(upnp_control_get_device_iconlist(2, &list, 0), 9);
}

TEST_F(TablesTest, RemovalKeepsTheUdnAndReportsOnce) {
  std::vector<std::string> events;
  static std::vector<std::string> *sink;
  sink = &events;
  upnp_control_register_callback([](int32_t kind, int32_t type, int32_t index, const char *name) -> int32_t {
    sink->push_back(std::to_string(kind) + "/" + std::to_string(type) + "/" + std::to_string(index) + "/" + name);
    return 0;
  });
  put_device(1, 4, "uuid:gone", cp_test::description("MediaRenderer", "uuid:gone", "Kitchen", ""));
  ASSERT_TRUE(upnp_cp_lock_section());
  upnp_cp_remove_device(4, 1);
  const upnp_cp_renderer &r = g_cp_renderers[4];
  EXPECT_STREQ(r.device.UDN, "uuid:gone");
  EXPECT_EQ(r.device.state, 0);
  EXPECT_EQ(r.device.description, nullptr);
  EXPECT_EQ(r.device.location, nullptr);
  // A free slot: only the UDN goes.
  EXPECT_EQ(upnp_cp_release_device(&g_cp_renderers[4].device), 0);
  EXPECT_EQ(g_cp_renderers[4].device.UDN, nullptr);
  upnp_cp_unlock_section();
  upnp_control_deliver_events();
  EXPECT_EQ(events, (std::vector<std::string>{"1/1/4/Kitchen"}));
}

TEST_F(TablesTest, LockIsGoneAfterExit) {
  upnp_cp_tables_exit();
  EXPECT_EQ(upnp_cp_lock_section(), 0);
  EXPECT_EQ(upnp_control_get_next_server_index(-1), -1);
  char name[8];
  EXPECT_EQ(upnp_control_get_device_info(0, name, sizeof name, nullptr, 0, 0), 11);
  upnp_cp_unlock_section();
  ASSERT_EQ(upnp_cp_tables_init(), 1);
}

}  // namespace
