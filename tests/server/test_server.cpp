// The media server program's own parts: its URL table and what its start
// installs into the device stack.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_handlers.h"
#include "http_mediaserver_table.h"
#include "http_response.h"
#include "upnp_cds_createobject.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_http_config.h"
#include "upnp_http_json.h"
#include "upnp_http_mediarss.h"
#include "upnp_http_rss.h"
#include "upnp_http_webbrowse.h"
#include "upnp_http_wii.h"
#include "upnp_rpc.h"
#include "upnp_soap.h"
#include "upnp_varnel.h"

namespace {

// Checks the media server's static URL rows in two ways. The fixture's test registers them into
// the process-wide handler list, then checks the resulting order and looks URLs up through it. The
// list outlives a test, so the fixture empties it before and after; leftovers would upset the
// exact count and the fixed positions tested. The description test needs no registration, as it
// reads the static rows directly.
class MediaServerTableTest : public ::testing::Test {
 protected:
  void SetUp() override { http_unregister_all_handlers(); }
  void TearDown() override { http_unregister_all_handlers(); }
};

TEST_F(MediaServerTableTest, RegisteredSortedAndFound) {
  ASSERT_EQ(g_http_mediaserver_handler_count, 27u);
  upnp_http_register_mediaserver_handlers("/webbrowse");
  // Fatal on mismatch, because the fixed indexes up to 26 below are valid only with 27 entries.
  ASSERT_EQ(upnp_http_handler_count(), 27);
  EXPECT_STREQ(upnp_http_get_default_url(), "/webbrowse");
  // Sorted by descending prefix length, equal lengths in table order.
  for (int32_t i = 1; i < upnp_http_handler_count(); ++i) {
    const HTTP_handler_entry *before = upnp_http_handler_at(i - 1);
    const HTTP_handler_entry *after = upnp_http_handler_at(i);
    ASSERT_GE(before->prefix_length, after->prefix_length) << i;
    if (before->prefix_length == after->prefix_length) {
      // Row numbers in the static table, -1 until found. Only the first matching row counts, so
      // two rows with the same prefix and mask would give equal numbers and fail the strict
      // comparison.
      int first = -1, second = -1;
      for (size_t row = 0; row < g_http_mediaserver_handler_count; ++row) {
        // A null prefix is compared as the empty string, the form it has in a registered entry;
        // strcmp must not get null.
        const char *prefix = g_http_mediaserver_handlers[row].prefix ? g_http_mediaserver_handlers[row].prefix : "";
        // The prefix alone does not identify a row: the SUBSCRIBE and UNSUBSCRIBE rows both have
        // an empty one, so the mask must match too.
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
  // Empty prefixes are the shortest and sort to the end, so these two take the last places, 25 and
  // 26, in table order.
  EXPECT_EQ(upnp_http_handler_at(25)->method_mask, HTTP_METHOD_SUBSCRIBE);
  EXPECT_EQ(upnp_http_handler_at(26)->method_mask, HTTP_METHOD_UNSUBSCRIBE);

  // Longest prefix wins: "/configpage/x" also starts with "/config" but must give "/configpage". A
  // prefix whose mask lacks the method is passed over: SUBSCRIBE on "/ContentDirectory/Control"
  // skips the row with mask 4 and ends at the empty prefix with mask 8. HEAD on "/rpc/stop" finds
  // nothing, since mask 5 is GET (1) plus POST (4) without HEAD (2). Method 0 still finds "/rss".
  struct Case {
    int line;
    uint32_t method;
    const char *url;
    const char *prefix;  // null: no entry
    int32_t mask;
    int32_t wants_body;
    // The default only fills the rows that expect no entry; the loop leaves those before comparing
    // handlers.
    HTTP_handler handler = HTTP_not_implemented;
  } cases[] = {
      {__LINE__, HTTP_METHOD_GET, "/configpage/x", "/configpage", 7, 1, process_http_config_page},
      {__LINE__, HTTP_METHOD_GET, "/config", "/config", 7, 1, process_http_config_page},
      {__LINE__, HTTP_METHOD_GET, "/resources/x", "/resources", 7, 1, process_http_config_page},
      {__LINE__, HTTP_METHOD_GET, "/crossdomain.xml", nullptr, 0, 0},
      {__LINE__, HTTP_METHOD_SUBSCRIBE, "/ContentDirectory/Control", "", 8, 1, upnp_eventing_subscribe},
      {__LINE__, HTTP_METHOD_UNSUBSCRIBE, "/ContentDirectory/Control", "", 16, 1, upnp_eventing_unsubscribe},
      {__LINE__, HTTP_METHOD_POST, "/ContentDirectory/Control", "/ContentDirectory/Control", 4, 1,
       upnp_soap_dispatcher},
      {__LINE__, HTTP_METHOD_POST, "/disk/x", nullptr, 0, 0},
      {__LINE__, 0, "/rss", "/rss", 3, 1, process_http_rss},
      {__LINE__, HTTP_METHOD_GET, "/json/feed/a", "/json/feed/", 3, 1, process_http_json},
      {__LINE__, HTTP_METHOD_HEAD, "/mediarss/music/all", "/mediarss", 3, 1, media_rss_feed},
      {__LINE__, HTTP_METHOD_GET, "/wii/feed/0", "/wii/feed", 3, 1, process_http_wii},
      {__LINE__, HTTP_METHOD_POST, "/rpc/stop", "/rpc", 5, 1, HTTP_answer_rpc},
      {__LINE__, HTTP_METHOD_HEAD, "/rpc/stop", nullptr, 0, 0},
      {__LINE__, HTTP_METHOD_POST, "/createobject", "/createobject", 7, 0, HTTP_get_create_object_file},
      {__LINE__, HTTP_METHOD_GET, "/webbrowse/x", "/webbrowse", 7, 0, process_http_webbrowse},
      {__LINE__, HTTP_METHOD_GET, "/varnel/x", "/varnel", 3, 1, http_varnel_handler},
      {__LINE__, HTTP_METHOD_NOTIFY, "/anything", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    const HTTP_handler_entry *entry = upnp_http_find_handler(c.method, c.url);
    if (!c.prefix) {
      EXPECT_EQ(entry, nullptr) << "line " << c.line;
      continue;
    }
    // Stops the test here, since the checks below dereference the entry.
    ASSERT_NE(entry, nullptr) << "line " << c.line;
    EXPECT_STREQ(entry->URL_prefix, c.prefix) << "line " << c.line;
    EXPECT_EQ(entry->method_mask, c.mask) << "line " << c.line;
    EXPECT_EQ(entry->wants_body, c.wants_body) << "line " << c.line;
    EXPECT_EQ(entry->handler, c.handler) << "line " << c.line;
  }
}


// The media server's URL table serves the descriptions through these
// handlers.
TEST(DescriptionTable, MediaServerRowsUseTheDescriptionHandlers) {
  struct Case {
    int line;
    const char *prefix;
    HTTP_handler handler;
  };
  const Case cases[] = {
      {__LINE__, "/DeviceDescription.xml", upnp_xml_send_device_description},
      {__LINE__, "/ConnectionManager.xml", upnp_xml_send_cms},
      {__LINE__, "/ContentDirectory.xml", upnp_xml_send_cds},
      {__LINE__, "/MediaReceiverRegistrar.xml", upnp_xml_send_msreg},
  };
  for (const Case &c : cases) {
    // Without this flag a prefix missing from the table would pass unnoticed, as the inner checks
    // would not run.
    bool found = false;
    for (size_t i = 0; i < g_http_mediaserver_handler_count; ++i) {
      const HTTP_handler_row &row = g_http_mediaserver_handlers[i];
      // The null test must come first, before strcmp. The loop goes on after a match, so a second
      // row with the same prefix is checked as well.
      if (!row.prefix || strcmp(row.prefix, c.prefix) != 0) continue;
      found = true;
      EXPECT_EQ(row.handler, c.handler) << "line " << c.line;
      EXPECT_EQ(row.method_mask, HTTP_METHOD_GET | HTTP_METHOD_HEAD) << "line " << c.line;
    }
    EXPECT_TRUE(found) << "line " << c.line;
  }
  // Called without a request, both handlers must return 1 rather than dereference the null
  // pointer.
  EXPECT_EQ(upnp_xml_send_device_description(nullptr), 1);
  EXPECT_EQ(upnp_xml_send_cds(nullptr), 1);
}

}  // namespace
