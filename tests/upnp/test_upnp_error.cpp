/*
 * Checks how an error code becomes a text, a SOAP fault body and finally an HTTP answer. A code is
 * looked up in the registered table first, then in the built-in one, and lands on the built-in
 * table's first row if neither has it. The row found fills the body template, while the HTTP
 * status follows from the code asked for. The registered table and the allocation failure switch
 * outlast a single call, so a test that sets either puts it back before the next one runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "soap_test_support.h"
#include "upnp_error.h"
#include "upnp_mem.h"

namespace {

using zm_test::element_text;
using zm_test::PairRequest;
using zm_test::RawAnswer;
using zm_test::wire_status;

// Row positions are pinned along with the count because row 0 doubles as the fallback: a row put
// in front of 400 would change the text of unknown codes. The last row holds -1, yet looking up -1
// must give the fallback and not that row.
TEST(UpnpErrorTable, TextsAndTheirOrder) {
  ASSERT_EQ(g_error_code_count, 41u);
  EXPECT_EQ(g_error_codes[0].code, 400);
  EXPECT_EQ(g_error_codes[35].code, 801);
  EXPECT_EQ(g_error_codes[39].code, 14);
  EXPECT_EQ(g_error_codes[40].code, -1);

  struct Case {
    // Each row records its own source line, so a failure inside the loop names the row and not the
    // loop.
    int line;
    int code;
    const char *text;
  } cases[] = {
      {__LINE__, 400, "Bad request"},
      {__LINE__, 402, "Invalid Args"},
      {__LINE__, 602, "Optional Action Not implemented"},
      {__LINE__, 706, "Invalid connection reference."},
      {__LINE__, 710, "No such container"},
      {__LINE__, 714, "Illegal MIME-type"},
      {__LINE__, 801, "Access denied"},
      {__LINE__, 0, "Success"},
      {__LINE__, 14, "Failed"},
      // Codes the table does not hold fall back to the first row.
      {__LINE__, 707, "Bad request"},
      {__LINE__, 709, "Bad request"},
      {__LINE__, -1, "Bad request"},
      {__LINE__, 999, "Bad request"},
  };
  for (const Case &c : cases) EXPECT_STREQ(upnp_get_errmsg(c.code), c.text) << "line " << c.line;
}

// Fills the library's own template, so comparisons with it prove the code and text but not the
// template's wording; BodyIsTheTemplateLineByLine covers that.
std::string expected_body(int code, const char *text) {
  char buffer[UPNP_ERROR_BODY_SIZE];
  snprintf(buffer, sizeof buffer, g_strUPnPError, code, text);
  return buffer;
}

// A program's own table is looked up before the built-in one; the table is
// the library's (codes 0 to 21 with 701 and 710 of its own), trimmed.
const upnp_errmsg k_own_errors[] = {
    {0, "No error"},
    {11, "System going down"},
    {701, "Object not found"},
    {-1, nullptr},
};
// The -1 in the first row already ends this table: 402 must come out as the built-in "Invalid
// Args", and "ignored" must not be returned for -1.
const upnp_errmsg k_ended_at_once[] = {{-1, "ignored"}, {402, "Never seen"}, {-1, nullptr}};
// A row whose code matches but whose text is null counts as not found, so 402 still gets the
// built-in text.
const upnp_errmsg k_without_text[] = {{402, nullptr}, {-1, nullptr}};

// Ties the registration to a scope, so the built-in texts are back even when a failed ASSERT
// leaves the test early.
struct RegisteredTable {
  explicit RegisteredTable(const upnp_errmsg *table) { upnp_set_errmsgs(table); }
  ~RegisteredTable() { upnp_set_errmsgs(nullptr); }
};

TEST(UpnpErrorRegistry, RegisteredTableIsLookedUpFirst) {
  struct Case {
    int line;
    const upnp_errmsg *table;
    int code;
    const char *text;
  } cases[] = {
      {__LINE__, nullptr, 0, "Success"},
      {__LINE__, nullptr, 14, "Failed"},
      {__LINE__, k_own_errors, 0, "No error"},
      {__LINE__, k_own_errors, 11, "System going down"},
      {__LINE__, k_own_errors, 701, "Object not found"},
      {__LINE__, k_own_errors, 402, "Invalid Args"},
      {__LINE__, k_own_errors, 14, "Failed"},
      {__LINE__, k_own_errors, -1, "Bad request"},
      {__LINE__, k_own_errors, 999, "Bad request"},
      {__LINE__, k_ended_at_once, 402, "Invalid Args"},
      {__LINE__, k_ended_at_once, -1, "Bad request"},
      {__LINE__, k_without_text, 402, "Invalid Args"},
  };
  for (const Case &c : cases) {
    // Lives for one pass only; the next row starts with no table registered.
    RegisteredTable registered(c.table);
    EXPECT_STREQ(upnp_get_errmsg(c.code), c.text) << "line " << c.line;
  }
}

TEST(UpnpErrorRegistry, ErrorBodyCarriesTheRowFound) {
  RegisteredTable registered(k_own_errors);
  struct Case {
    int line;
    int code;
    // The body carries the code of the row found, not the one asked for: 999 finds nothing, lands
    // on the first row and is sent as 400.
    int body_code;
    const char *text;
  } cases[] = {
      {__LINE__, 999, 400, "Bad request"},
      {__LINE__, -5, 400, "Bad request"},
      {__LINE__, 701, 701, "Object not found"},
      {__LINE__, 718, 718, "Invalid InstanceID"},
  };
  for (const Case &c : cases) {
    upnp_string *body = upnp_create_error_body(c.code);
    ASSERT_NE(body, nullptr) << "line " << c.line;
    EXPECT_EQ(std::string(body->data), expected_body(c.body_code, c.text)) << "line " << c.line;
    EXPECT_EQ(element_text(body->data, "errorCode"), std::to_string(c.body_code)) << "line " << c.line;
    upnp_string_free(body);
  }
  // From here on no allocation succeeds, so no body can be made; -1 turns the failure off again.
  upnp_mem_fail_after(0);
  EXPECT_EQ(upnp_create_error_body(402), nullptr);
  upnp_mem_fail_after(-1);
}

TEST(UpnpSendError, StatusRuleAndBodyPerCode) {
  struct Case {
    int line;
    int code;
    // 400, 412, 500 and 501 are sent as their own status and the other codes here as 500. The rule
    // looks at the code asked for, which is why 709 gets status 500 with 400 in the body.
    int status;       // what upnp_send_error asks the header writer for
    int body_code;    // errorCode in the body
    const char *text; // errorDescription in the body
  } cases[] = {
      {__LINE__, 402, 500, 402, "Invalid Args"},
      {__LINE__, 401, 500, 401, "Invalid Action"},
      {__LINE__, 400, 400, 400, "Bad request"},
      {__LINE__, 412, 412, 412, "Precondition failed"},
      {__LINE__, 501, 501, 501, "Action Failed"},
      {__LINE__, 500, 500, 500, "Internal error"},
      {__LINE__, 602, 500, 602, "Optional Action Not implemented"},
      {__LINE__, 701, 500, 701, "No such object"},
      {__LINE__, 801, 500, 801, "Access denied"},
      {__LINE__, 14, 500, 14, "Failed"},
      // Unknown: the body says 400, the status stays 500.
      {__LINE__, 709, 500, 400, "Bad request"},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    EXPECT_EQ(upnp_error_http_status(c.code), c.status) << "line " << c.line;
    PairRequest pair;
    ASSERT_EQ(upnp_send_error(pair.get(), c.code), 0) << "line " << c.line;
    EXPECT_EQ(pair.get()->content_type, HTTP_CONTENT_TYPE_XML) << "line " << c.line;
    RawAnswer answer = pair.take();
    EXPECT_EQ(answer.status, wire_status(c.status)) << "line " << c.line;
    std::string body = expected_body(c.body_code, c.text);
    EXPECT_EQ(answer.body, body) << "line " << c.line;
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(body.size())) << "line " << c.line;
    EXPECT_EQ(element_text(answer.body, "errorCode"), std::to_string(c.body_code)) << "line " << c.line;
    EXPECT_EQ(element_text(answer.body, "errorDescription"), c.text) << "line " << c.line;
  }
}

// Spells the fault out literally, as expected_body would follow any change of the template. The
// first three literals join into one line, and the last line ends in a line feed too.
TEST(UpnpSendError, BodyIsTheTemplateLineByLine) {
  const std::string body = expected_body(402, "Invalid Args");
  const char *const lines[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">",
      " <s:Body>",
      "  <s:Fault>",
      "   <faultcode>s:Client</faultcode>",
      "   <faultstring>UPnPError</faultstring>",
      "   <detail>",
      "    <UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">",
      "     <errorCode>402</errorCode>",
      "     <errorDescription>Invalid Args</errorDescription>",
      "    </UPnPError>",
      "   </detail>",
      "  </s:Fault>",
      " </s:Body>",
      "</s:Envelope>",
  };
  std::string joined;
  for (const char *line : lines) joined += std::string(line) + "\n";
  EXPECT_EQ(body, joined);
}

TEST(UpnpSendError, WithoutMemoryOnlyA501HeaderGoesOut) {
  upnp_mem_init();
  PairRequest pair;
  // Set only after the request pair exists, and taken back before the answer is read, so that just
  // upnp_send_error runs without memory.
  upnp_mem_fail_after(0);
  int rc = upnp_send_error(pair.get(), 402);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(rc, 0);
  RawAnswer answer = pair.take();
  EXPECT_EQ(answer.status, wire_status(501));
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_EQ(answer.body, "");
}

TEST(UpnpSendError, FailedSendIsReported) {
  upnp_mem_init();
  // Two failures: no request at all gives exactly 1, while a peer that has gone only has to give
  // something other than 0.
  EXPECT_EQ(upnp_send_error(nullptr, 402), 1);
  PairRequest pair;
  pair.close_peer();
  EXPECT_NE(upnp_send_error(pair.get(), 402), 0);
}

}  // namespace
