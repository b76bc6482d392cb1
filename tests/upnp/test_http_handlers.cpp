/*
 * Drives the HTTP handler table through its public calls and checks what comes back. The tests
 * register prefixes with method masks, then read the table by index to see its order and look up
 * URLs to see which entry wins. One test sends real response headers over a socket pair to show
 * when the header callbacks run, and another covers the default URL. The registry is shared by the
 * whole process, so the fixture empties it around each test and the expected counts start from
 * zero.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "http_handlers.h"
#include "http_response.h"
#include "upnp_soap.h"
#include "upnp_eventing.h"

namespace {

// The tests compare these functions by address; their return values play no part.
int handler_a(HTTP_request *) { return 0; }
int handler_b(HTTP_request *) { return 0; }

class HandlerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { http_unregister_all_handlers(); }
  void TearDown() override { http_unregister_all_handlers(); }
};

TEST_F(HandlerRegistryTest, LongerPrefixWinsAndEqualLengthsKeepOrder) {
  // Prefix lengths go in as 7, 11, 7, 0, 4 and must come out as 11, 7, 7, 4, 0, with /config ahead
  // of /abcdef because it was registered first.
  upnp_http_register_handler(handler_a, 7, "/config", 1);
  upnp_http_register_handler(handler_b, 7, "/configpage", 1);
  upnp_http_register_handler(handler_a, 3, "/abcdef", 0);  // same length as /config
  // A null prefix is kept as the empty string with length 0, so it sorts last even though /rss is
  // added after it.
  upnp_http_register_handler(handler_a, 8, nullptr, 1);
  upnp_http_register_handler(handler_b, 3, "/rss", 0);
  ASSERT_EQ(upnp_http_handler_count(), 5);
  const char *expected[] = {"/configpage", "/config", "/abcdef", "/rss", ""};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(upnp_http_handler_at(i)->URL_prefix, expected[i]) << i;
  EXPECT_EQ(upnp_http_handler_at(4)->prefix_length, 0);
  // This URL also starts with /config, so getting handler_b shows that the longer prefix is tried
  // first.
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

  // An overlong prefix is cut to HTTP_PREFIX_SIZE - 1 characters, which leaves room for the
  // terminator, and is still registered.
  std::string long_prefix(1500, 'p');
  upnp_http_register_handler(handler_a, 3, long_prefix.c_str(), 0);
  ASSERT_EQ(upnp_http_handler_count(), 1);
  EXPECT_EQ(upnp_http_handler_at(0)->prefix_length, static_cast<int32_t>(HTTP_PREFIX_SIZE - 1));

  // Starts at 1 because the long prefix already holds the first slot. The number makes each prefix
  // different, so none is refused as a duplicate.
  for (int i = 1; i < HTTP_MAX_HANDLERS; ++i)
    upnp_http_register_handler(handler_a, 3, ("/n" + std::to_string(i)).c_str(), 0);
  EXPECT_EQ(upnp_http_handler_count(), HTTP_MAX_HANDLERS);
  // Without an installed stop path the critical halt returns; the entry
  // must still not be written past the table.
  upnp_http_register_handler(handler_b, 3, "/one-too-many", 0);
  EXPECT_EQ(upnp_http_handler_count(), HTTP_MAX_HANDLERS);
  // handler_b appears only in the refused call, so finding it would mean the extra entry had been
  // stored.
  EXPECT_FALSE(upnp_http_handler_is_registered(handler_b));
}

int handler_c(HTTP_request *) { return 0; }

// A longer prefix registered later still wins; the same prefix is refused
// while the masks overlap and accepted when they are disjoint; the empty
// prefix serves what no other entry matches.
TEST_F(HandlerRegistryTest, LongerPrefixWinsDuplicatesRefusedEmptyPrefixLast) {
  upnp_http_register_handler(handler_a, HTTP_METHOD_GET | HTTP_METHOD_POST, "/AVTransport", 1);
  upnp_http_register_handler(handler_b, HTTP_METHOD_POST, "/AVTransport/Control", 1);
  upnp_http_register_handler(handler_c, HTTP_METHOD_GET | HTTP_METHOD_HEAD, nullptr, 0);
  // Overlapping masks: refused, the first registration stays.
  upnp_http_register_handler(handler_c, HTTP_METHOD_POST | HTTP_METHOD_SUBSCRIBE, "/AVTransport", 0);
  // The empty string and null count as the same prefix, and HEAD is already in that entry's mask,
  // so this is refused and the count stays 3.
  upnp_http_register_handler(handler_b, HTTP_METHOD_HEAD, "", 0);
  EXPECT_EQ(upnp_http_handler_count(), 3);
  // Disjoint mask: accepted.
  upnp_http_register_handler(handler_c, HTTP_METHOD_SUBSCRIBE, "/AVTransport", 0);
  EXPECT_EQ(upnp_http_handler_count(), 4);
  struct Case {
    int line;
    uint32_t method;
    const char *URL;
    HTTP_handler expected;
  };
  // GET on /AVTransport/Control falls back to handler_a because the longer entry takes POST alone.
  // POST on /other finds nothing, since the empty prefix serves GET and HEAD.
  const Case cases[] = {
      {__LINE__, HTTP_METHOD_POST, "/AVTransport/Control", handler_b},
      {__LINE__, HTTP_METHOD_POST, "/AVTransport/Control/x", handler_b},
      {__LINE__, HTTP_METHOD_POST, "/AVTransport/Event", handler_a},
      {__LINE__, HTTP_METHOD_GET, "/AVTransport/Control", handler_a},
      {__LINE__, HTTP_METHOD_SUBSCRIBE, "/AVTransport/Event", handler_c},
      {__LINE__, HTTP_METHOD_GET, "/description.xml", handler_c},
      {__LINE__, HTTP_METHOD_HEAD, "/", handler_c},
      {__LINE__, HTTP_METHOD_POST, "/other", nullptr},
  };
  for (const Case &c : cases) {
    const HTTP_handler_entry *entry = upnp_http_find_handler(c.method, c.URL);
    EXPECT_EQ(entry ? entry->handler : nullptr, c.expected) << "line " << c.line;
  }
  EXPECT_EQ(upnp_http_handler_at(upnp_http_handler_count() - 1)->prefix_length, 0);
}

// Each callback derives its own slot from the other one, so the final values reveal the order of
// the calls. In the reverse order slot 0 would end at 2 instead of 12.
int g_header_calls[2];
void header_one(HTTP_request *request) {
  g_header_calls[0] = ++g_header_calls[1];
  strcat(request->extra_headers, "X-One: 1\r\n");
}
void header_two(HTTP_request *request) {
  g_header_calls[1] = ++g_header_calls[0] + 10;
  (void)request;
}

// Header handlers run, newest first, whenever a response header is built.
TEST_F(HandlerRegistryTest, HeaderHandlersRunForEveryResponseHeader) {
  // Null must not be stored, or building the header would call through it.
  upnp_http_register_header_handler(nullptr);
  upnp_http_register_header_handler(header_one);
  upnp_http_register_header_handler(header_two);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::unique_ptr<HTTP_request> request(new HTTP_request);
  memset(request.get(), 0, sizeof(HTTP_request));
  request->socket = pair[0];
  request->version = 11;
  strcpy(request->URL, "/x");
  strcpy(request->header, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  g_header_calls[0] = g_header_calls[1] = 0;
  ASSERT_EQ(HTTP_send_header(request.get(), 200), 0);
  // header_two ran first (0 -> 1, 11), then header_one (12).
  EXPECT_EQ(g_header_calls[0], 12);
  EXPECT_EQ(g_header_calls[1], 12);
  char buffer[4096];
  ssize_t n = recv(pair[1], buffer, sizeof buffer - 1, 0);
  ASSERT_GT(n, 0);
  buffer[n] = '\0';
  EXPECT_NE(strstr(buffer, "X-One: 1\r\n"), nullptr) << buffer;
  // This call has to drop the header callbacks too: the counters stay at zero in the second send.
  http_unregister_all_handlers();
  g_header_calls[0] = g_header_calls[1] = 0;
  // Empties the extra headers by hand, so the second send starts without the line appended during
  // the first.
  request->extra_headers[0] = '\0';
  ASSERT_EQ(HTTP_send_header(request.get(), 200), 0);
  EXPECT_EQ(g_header_calls[0], 0);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(HandlerRegistryTest, DefaultUrlIgnoresNullAndOverlong) {
  upnp_http_set_default_url("/index");
  upnp_http_set_default_url(nullptr);
  EXPECT_STREQ(upnp_http_get_default_url(), "/index");
  // An overlong URL is refused whole and the previous one stays, unlike a handler prefix, which is
  // cut.
  std::string too_long(1024, 'u');
  upnp_http_set_default_url(too_long.c_str());
  EXPECT_STREQ(upnp_http_get_default_url(), "/index");
  upnp_http_set_default_url("/webbrowse");
  EXPECT_STREQ(upnp_http_get_default_url(), "/webbrowse");
}

}  // namespace
