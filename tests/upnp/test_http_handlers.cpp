#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_handlers.h"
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

}  // namespace
