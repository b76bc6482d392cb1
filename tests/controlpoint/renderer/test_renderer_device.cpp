// The published renderer's ConnectionManager answers: the sink protocol
// info and GetProtocolInfo.

#include <gtest/gtest.h>

#include <string>

#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_renderer_device.h"
#include "upnp_string.h"
#include "zm_test_pair_request.h"

namespace {

// Checks how a comma-separated MIME list is turned into protocol info entries, and what the
// GetProtocolInfo handler sends back. The first test calls the expander directly and compares
// whole strings; the second hands the handler a request from a PairRequest and reads the answer
// back with take(). Both call upnp_mem_init() before any other upnp call.
TEST(RendererProtocolInfo, MimeListsBecomeEntries) {
  struct Case {
    int line;
    const char *text;
    const char *expected;
  };
  // Empty items between, before or after commas yield no entry, and an item already in http-get
  // form passes through unchanged.
  const Case cases[] = {
      {__LINE__, "audio/mpeg,,image/jpeg", "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*"},
      {__LINE__, "audio/mpeg,audio/x-ms-wma", "http-get:*:audio/mpeg:*,http-get:*:audio/x-ms-wma:*"},
      {__LINE__, ",audio/L16,", "http-get:*:audio/L16:*"},
      {__LINE__, "http-get:*:audio/mpeg:*", "http-get:*:audio/mpeg:*"},
      {__LINE__, ",,,", ""},
      {__LINE__, "", ""},
      {__LINE__, nullptr, ""},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    upnp_string *info = upnp_renderer_expand_protocol_info(c.text);
    // Even null or empty input must give a string object, which the caller frees; its data may be
    // null, hence the check below.
    ASSERT_NE(info, nullptr) << "line " << c.line;
    EXPECT_EQ(std::string(info->data ? info->data : ""), c.expected) << "line " << c.line;
    upnp_string_free(info);
  }
  // A long list is expanded whole.
  std::string many;
  for (int i = 0; i < 400; ++i) many += "audio/x-type-" + std::to_string(i) + ",";
  upnp_string *info = upnp_renderer_expand_protocol_info(many.c_str());
  ASSERT_NE(info, nullptr);
  std::string text = info->data;
  // The tail is exactly 30 characters: the comma, 11 for "http-get:*:", 16 for the type and 2 for
  // ":*". It also shows that the input's trailing comma adds no entry.
  EXPECT_EQ(text.substr(text.size() - 30), ",http-get:*:audio/x-type-399:*");
  upnp_string_free(info);
}

TEST(RendererProtocolInfo, GetProtocolInfoAnswer) {
  upnp_mem_init();
  {
    zm_test::PairRequest pair;
    EXPECT_EQ(upnp_cms_get_protocol_info_renderer(pair.get()), 0);
    zm_test::RawAnswer answer = pair.take();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(answer.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">  <s:Body>    "
              "<u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">      "
              "<Source></Source>      <Sink></Sink>    </u:GetProtocolInfoResponse>  </s:Body></s:Envelope>");
  }
  {
    // Out of memory is a fault, not an empty success.
    zm_test::PairRequest pair;
    // Set after the pair is built and undone before take(), so that only the handler runs without
    // memory.
    upnp_mem_fail_after(0);
    upnp_cms_get_protocol_info_renderer(pair.get());
    upnp_mem_fail_after(-1);
    // With no memory at all even the fault body cannot be made, and the
    // fault goes out as its bare header.
    int status = pair.take().status;
    EXPECT_TRUE(status == 500 || status == 501) << status;
  }
  // A null request returns 1, where an answered one returned 0.
  EXPECT_EQ(upnp_cms_get_protocol_info_renderer(nullptr), 1);
}

}  // namespace
