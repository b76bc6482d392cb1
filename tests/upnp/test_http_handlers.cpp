#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_handlers.h"
#include "http_mediaserver_table.h"
#include "http_response.h"
#include "upnp_soap.h"
#include "upnp_eventing.h"

namespace {

int handler_a(HTTP_request *) { return 0; }
int handler_b(HTTP_request *) { return 0; }

class HandlerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { http_unregister_all_handlers(); }
  void TearDown() override { http_unregister_all_handlers(); }
};

TEST_F(HandlerRegistryTest, LongerPrefixWinsAndEqualLengthsKeepOrder) {
  upnp_http_register_handler(handler_a, 7, "/config", 1);
  upnp_http_register_handler(handler_b, 7, "/configpage", 1);
  upnp_http_register_handler(handler_a, 3, "/abcdef", 0);  // same length as /config
  upnp_http_register_handler(handler_a, 8, nullptr, 1);
  upnp_http_register_handler(handler_b, 3, "/rss", 0);
  ASSERT_EQ(upnp_http_handler_count(), 5);
  const char *expected[] = {"/configpage", "/config", "/abcdef", "/rss", ""};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(upnp_http_handler_at(i)->URL_prefix, expected[i]) << i;
  EXPECT_EQ(upnp_http_handler_at(4)->prefix_length, 0);
  EXPECT_EQ(upnp_http_find_handler(HTTP_METHOD_GET, "/configpage/x")->handler, handler_b);
  EXPECT_STREQ(upnp_http_find_handler(HTTP_METHOD_GET, "/config")->URL_prefix, "/config");
  // A method outside every mask finds nothing; an unknown method (bit 0)
  // fits the first prefix that matches.
  EXPECT_EQ(upnp_http_find_handler(HTTP_METHOD_POST, "/rss"), nullptr);
  EXPECT_STREQ(upnp_http_find_handler(0, "/rss")->URL_prefix, "/rss");
  EXPECT_STREQ(upnp_http_find_handler(HTTP_METHOD_SUBSCRIBE, "/anything")->URL_prefix, "");
  EXPECT_TRUE(upnp_http_handler_is_registered(handler_b));
  http_unregister_all_handlers();
  EXPECT_FALSE(upnp_http_handler_is_registered(handler_b));
  EXPECT_EQ(upnp_http_find_handler(HTTP_METHOD_GET, "/rss"), nullptr);
}

TEST_F(HandlerRegistryTest, RefusesNullHandlerAndFortiethEntryAndCutsLongPrefix) {
  upnp_http_register_handler(nullptr, 3, "/x", 0);
  EXPECT_EQ(upnp_http_handler_count(), 0);

  std::string long_prefix(1500, 'p');
  upnp_http_register_handler(handler_a, 3, long_prefix.c_str(), 0);
  ASSERT_EQ(upnp_http_handler_count(), 1);
  EXPECT_EQ(upnp_http_handler_at(0)->prefix_length, static_cast<int32_t>(HTTP_PREFIX_SIZE - 1));

  for (int i = 1; i < HTTP_MAX_HANDLERS; ++i) upnp_http_register_handler(handler_a, 3, "/n", 0);
  EXPECT_EQ(upnp_http_handler_count(), HTTP_MAX_HANDLERS);
  // Without an installed stop path the critical halt returns; the entry
  // must still not be written past the table.
  upnp_http_register_handler(handler_b, 3, "/one-too-many", 0);
  EXPECT_EQ(upnp_http_handler_count(), HTTP_MAX_HANDLERS);
  EXPECT_FALSE(upnp_http_handler_is_registered(handler_b));
}

TEST_F(HandlerRegistryTest, DefaultUrlIgnoresNullAndOverlong) {
  upnp_http_set_default_url("/index");
  upnp_http_set_default_url(nullptr);
  EXPECT_STREQ(upnp_http_get_default_url(), "/index");
  std::string too_long(1024, 'u');
  upnp_http_set_default_url(too_long.c_str());
  EXPECT_STREQ(upnp_http_get_default_url(), "/index");
  upnp_http_set_default_url("/webbrowse");
  EXPECT_STREQ(upnp_http_get_default_url(), "/webbrowse");
}

TEST_F(HandlerRegistryTest, MediaServerTable) {
  ASSERT_EQ(g_http_mediaserver_handler_count, 27u);
  upnp_http_register_mediaserver_handlers("/webbrowse");
  ASSERT_EQ(upnp_http_handler_count(), 27);
  EXPECT_STREQ(upnp_http_get_default_url(), "/webbrowse");
  // Sorted by descending prefix length, equal lengths in table order.
  for (int32_t i = 1; i < upnp_http_handler_count(); ++i) {
    const HTTP_handler_entry *before = upnp_http_handler_at(i - 1);
    const HTTP_handler_entry *after = upnp_http_handler_at(i);
    ASSERT_GE(before->prefix_length, after->prefix_length) << i;
    if (before->prefix_length == after->prefix_length) {
      int first = -1, second = -1;
      for (size_t row = 0; row < g_http_mediaserver_handler_count; ++row) {
        const char *prefix = g_http_mediaserver_handlers[row].prefix ? g_http_mediaserver_handlers[row].prefix : "";
        if (first < 0 && strcmp(prefix, before->URL_prefix) == 0 &&
            g_http_mediaserver_handlers[row].method_mask == before->method_mask)
          first = static_cast<int>(row);
        if (second < 0 && strcmp(prefix, after->URL_prefix) == 0 &&
            g_http_mediaserver_handlers[row].method_mask == after->method_mask)
          second = static_cast<int>(row);
      }
      EXPECT_LT(first, second) << before->URL_prefix << " / " << after->URL_prefix;
    }
  }
  EXPECT_STREQ(upnp_http_handler_at(0)->URL_prefix, "/MediaReceiverRegistrar/Control");
  EXPECT_EQ(upnp_http_handler_at(25)->method_mask, HTTP_METHOD_SUBSCRIBE);
  EXPECT_EQ(upnp_http_handler_at(26)->method_mask, HTTP_METHOD_UNSUBSCRIBE);

  struct Case {
    int line;
    uint32_t method;
    const char *url;
    const char *prefix;  // null: no entry
    int32_t mask;
    int32_t wants_body;
    HTTP_handler handler = HTTP_not_implemented;
  } cases[] = {
      {__LINE__, HTTP_METHOD_GET, "/configpage/x", "/configpage", 7, 1},
      {__LINE__, HTTP_METHOD_GET, "/config", "/config", 7, 1},
      {__LINE__, HTTP_METHOD_SUBSCRIBE, "/ContentDirectory/Control", "", 8, 1, upnp_eventing_subscribe},
      {__LINE__, HTTP_METHOD_UNSUBSCRIBE, "/ContentDirectory/Control", "", 16, 1, upnp_eventing_unsubscribe},
      {__LINE__, HTTP_METHOD_POST, "/ContentDirectory/Control", "/ContentDirectory/Control", 4, 1,
       upnp_soap_dispatcher},
      {__LINE__, HTTP_METHOD_POST, "/disk/x", nullptr, 0, 0},
      {__LINE__, 0, "/rss", "/rss", 3, 1},
      {__LINE__, HTTP_METHOD_GET, "/json/feed/a", "/json/feed/", 3, 1},
      {__LINE__, HTTP_METHOD_POST, "/rpc/stop", "/rpc", 5, 1},
      {__LINE__, HTTP_METHOD_HEAD, "/rpc/stop", nullptr, 0, 0},
      {__LINE__, HTTP_METHOD_POST, "/createobject", "/createobject", 7, 0},
      {__LINE__, HTTP_METHOD_GET, "/webbrowse/x", "/webbrowse", 7, 0},
      {__LINE__, HTTP_METHOD_GET, "/varnel/x", "/varnel", 3, 1},
      {__LINE__, HTTP_METHOD_NOTIFY, "/anything", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    const HTTP_handler_entry *entry = upnp_http_find_handler(c.method, c.url);
    if (!c.prefix) {
      EXPECT_EQ(entry, nullptr) << "line " << c.line;
      continue;
    }
    ASSERT_NE(entry, nullptr) << "line " << c.line;
    EXPECT_STREQ(entry->URL_prefix, c.prefix) << "line " << c.line;
    EXPECT_EQ(entry->method_mask, c.mask) << "line " << c.line;
    EXPECT_EQ(entry->wants_body, c.wants_body) << "line " << c.line;
    EXPECT_EQ(entry->handler, c.handler) << "line " << c.line;
  }
}

}  // namespace
