// Action invocation against a stub device on loopback: the request as it
// goes out, the URL a control URL leads to, the checks before anything is
// sent, the error code read out of the answer, and what no answer does to
// the device.

#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_control.h"
#include "upnp_cp_description.h"
#include "upnp_cp_soap.h"
#include "zm_test_log.h"
#include "zm_test_util.h"

namespace {

using cp_test::description;
using cp_test::put_device;
using cp_test::set_text;
using cp_test::SoapStub;

// The last field is the bit that lets a device's broken-action mask refuse the action. With 0, no
// mask can refuse Play.
const upnp_cp_soap_action k_play = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Play", 0};
const upnp_cp_soap_action k_position = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "GetPositionInfo",
                                        UPNP_CP_BROKEN_GET_POSITION_INFO};
const upnp_cp_soap_action k_protocol = {UPNP_CP_SERVICE_CM, UPNP_CP_SERVICE_TYPE_CM, "GetProtocolInfo", 0};

// The test framework builds a new fixture for each test, so each one has its own stub with no
// requests or answers left from another.
class CpSoapTest : public cp_test::TablesTest {
 protected:
  // The time-out is a setting of the HTTP client, not of the fixture, so a short one would last
  // into later tests. Resetting it here also works when an assertion ends a test early.
  void TearDown() override {
    HTTP_set_client_timeout(HTTP_CLIENT_DEFAULT_TIMEOUT);
    cp_test::TablesTest::TearDown();
  }
  // A valid renderer at index whose control URLs lead to the stub.
  void put_renderer(int32_t index, const std::string &base, const std::string &avt = "/avt/control",
                    const std::string &cm = "/cm/control", int32_t state = UPNP_CP_STATE_VALID) {
    put_device(UPNP_CP_RENDERER, index, "uuid:r" + std::to_string(index),
               description("MediaRenderer", "uuid:r" + std::to_string(index), "Stub renderer", ""), state,
               base.c_str());
    // The entry is shared with the engine, so its texts are set with the section locked. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(upnp_cp_lock_section());
    set_text(&g_cp_renderers[index].avt.control_url, avt);
    set_text(&g_cp_renderers[index].rcs.control_url, "/rcs/control");
    set_text(&g_cp_renderers[index].device.cm_control_url, cm);
    upnp_cp_unlock_section();
  }
  // Sends Play with its two arguments. A null answer means the caller wants only the code;
  // otherwise the caller frees the string it gets.
  int32_t play(int32_t index, upnp_string **answer = nullptr, int32_t type = UPNP_CP_RENDERER) {
    const upnp_cp_soap_argument arguments[] = {{"InstanceID", "0", UPNP_CP_SOAP_ESCAPE_ONCE},
                                               {"Speed", "1", UPNP_CP_SOAP_ESCAPE_ONCE}};
    return upnp_cp_soap_invoke(index, type, &k_play, arguments, 2, answer);
  }
  SoapStub stub_;
};

TEST_F(CpSoapTest, RequestGoesOutWithTheExactHeaderAndEnvelope) {
  put_renderer(0, stub_.base());
  stub_.answer("Play", cp_test::soap_answer("Play", UPNP_CP_SERVICE_TYPE_AVT, ""));
  ASSERT_EQ(play(0), 0);
  ASSERT_EQ(stub_.count(), 1u);
  // The header is compared as a whole, so a change in the order of its lines or in a blank, such
  // as the two after the colon of CONTENT-TYPE, fails the test.
  const SoapStub::Request r = stub_.last();
  // Written out in full instead of being built by the envelope function, so that an error there
  // cannot hide. Its size also gives the expected Content-Length.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Play "
      "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Play>"
      "</s:Body></s:Envelope>";
  // The client may have no agent of its own set, in which case the built-in default is what goes
  // out.
  const char *agent = HTTP_get_default_user_agent();
  EXPECT_EQ(r.header, "POST /avt/control HTTP/1.1\r\nAccept: */*\r\nUser-Agent: " +
                          std::string(agent ? agent : HTTP_CLIENT_DEFAULT_USER_AGENT) + "\r\nHost: 127.0.0.1:" +
                          std::to_string(stub_.port()) +
                          "\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"\r\n"
                          "CONTENT-TYPE:  text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(r.body, body);
}

// A plain value is escaped once. Text that ends up inside an already escaped document needs two
// levels, so the ampersand of R&B is escaped and then the ampersand of that escape as well.
// Metadata that is already escaped passes unchanged. A null value still gives its element, only
// empty.
TEST_F(CpSoapTest, EnvelopeWritesEachValueForItsLevel) {
  struct Case {
    int line;
    upnp_cp_soap_argument argument;
    std::string element;
  };
  const Case cases[] = {
      {__LINE__, {"CurrentURI", "http://h/a?x=1&y=<2>", UPNP_CP_SOAP_ESCAPE_ONCE},
       "<CurrentURI>http://h/a?x=1&amp;y=&lt;2&gt;</CurrentURI>"},
      {__LINE__, {"Title", "R&B <live>", UPNP_CP_SOAP_ESCAPE_TWICE},
       "<Title>R&amp;amp;B &amp;lt;live&amp;gt;</Title>"},
      {__LINE__, {"CurrentURIMetaData", "&lt;DIDL-Lite&gt;", UPNP_CP_SOAP_AS_GIVEN},
       "<CurrentURIMetaData>&lt;DIDL-Lite&gt;</CurrentURIMetaData>"},
      {__LINE__, {"NextURIMetaData", nullptr, UPNP_CP_SOAP_AS_GIVEN}, "<NextURIMetaData></NextURIMetaData>"},
      {__LINE__, {"ObjectID", nullptr, UPNP_CP_SOAP_ESCAPE_ONCE}, "<ObjectID></ObjectID>"},
  };
  for (const Case &c : cases) {
    upnp_string *envelope = upnp_cp_soap_envelope(UPNP_CP_SERVICE_TYPE_AVT, "X", &c.argument, 1);
    ASSERT_NE(envelope, nullptr);
    const std::string text = envelope->data;
    upnp_string_free(envelope);
    // The action element is matched together with its content, so nothing else may stand beside
    // the argument.
    EXPECT_NE(text.find("<u:X xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + c.element + "</u:X>"),
              std::string::npos)
        << "line " << c.line << ": " << text;
  }
  // No arguments: an empty action element, nothing between the elements.
  upnp_string *envelope = upnp_cp_soap_envelope(UPNP_CP_SERVICE_TYPE_CM, "GetProtocolInfo", nullptr, 0);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(std::string(envelope->data),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:GetProtocolInfo "
            "xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\"></u:GetProtocolInfo></s:Body>"
            "</s:Envelope>");
  upnp_string_free(envelope);
  // The double quotes are part of the value, as the SOAPACTION header needs them. The caller owns
  // the string.
  char *value = upnp_cp_soap_action_value(UPNP_CP_SERVICE_TYPE_AVT, "Play");
  EXPECT_STREQ(value, "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  upnp_mem_deleter{}(value);
}

// A control URL with a leading slash replaces the path of the base: /dir and /ctl give /ctl. One
// without is appended to the whole path, with a slash between them: /dir/sub and a/b give
// /dir/sub/a/b, and the last part of the base is kept.
TEST_F(CpSoapTest, ControlUrlsResolveAgainstTheBaseUrlOrStandAlone) {
  struct Case {
    int line;
    std::string base;     // after the stub's address
    std::string control;  // "@" stands for the stub's address
    std::string path;
  };
  const Case cases[] = {
      {__LINE__, "/dir", "/ctl", "/ctl"},
      {__LINE__, "/dir", "ctl", "/dir/ctl"},
      {__LINE__, "", "ctl", "/ctl"},
      {__LINE__, "/dir/sub", "a/b", "/dir/sub/a/b"},
      // An absolute control URL is used unchanged, whatever the base.
      {__LINE__, "/dir", "@/abs/ctl", "/abs/ctl"},
      {__LINE__, "/dir", "@/ctl?x=1", "/ctl?x=1"},
  };
  stub_.answer("Play", cp_test::soap_answer("Play", UPNP_CP_SERVICE_TYPE_AVT, ""));
  for (const Case &c : cases) {
    std::string control = c.control;
    // Puts the stub's address in place of the mark, which makes the URL absolute. The index is
    // valid because no row has an empty control URL.
    if (control[0] == '@') control = stub_.base() + control.substr(1);
    put_renderer(0, stub_.base() + c.base, control);
    // Forgets the earlier requests, so that the last one belongs to this row. The answer set
    // before the loop stays in force.
    stub_.clear();
    EXPECT_EQ(play(0), 0) << "line " << c.line;
    EXPECT_EQ(stub_.last().path, c.path) << "line " << c.line;
  }
  // An absolute control URL whatever the (unreachable) base says.
  put_renderer(0, "http://127.0.0.1:1/x", stub_.base() + "/abs/ctl");
  stub_.clear();
  EXPECT_EQ(play(0), 0);
  EXPECT_EQ(stub_.last().path, "/abs/ctl");
}

// A code counts if errorCode follows an opening bracket or a colon, has a closing bracket after it
// and holds a number. Failing that, a Fault element gives 501, and anything else is 0, a success.
// The plain word faultstring does not make a Fault.
TEST_F(CpSoapTest, ErrorCodeIsReadOutOfTheAnswer) {
  struct Case {
    int line;
    std::string answer;
    int32_t code;
  };
  const Case cases[] = {
      {__LINE__, cp_test::soap_fault(714), 714},
      {__LINE__, cp_test::soap_fault(701), 701},
      {__LINE__, "<s:Envelope><s:Body><u:X><u:errorCode>801</u:errorCode></u:X></s:Body></s:Envelope>", 801},
      // A prefixed code other than 801 is a fault too, not a success.
      {__LINE__, "<s:Envelope><s:Body><u:X><u:errorCode>714</u:errorCode></u:X></s:Body></s:Envelope>", 714},
      // A fault whose code cannot be read.
      {__LINE__, "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body></s:Envelope>", 501},
      {__LINE__, "<Envelope><Body><Fault><detail><errorCode>none</errorCode></detail></Fault></Body></Envelope>", 501},
      {__LINE__, "<SOAP-ENV:Fault/>", 501},
      // "errorCode" at the very first character does not count.
      {__LINE__, "errorCode>718 and some more text", 0},
      // Neither "<" nor ":" before it, or no ">" after it.
      {__LINE__, "<a>xerrorCode>718</a>", 0},
      {__LINE__, "<a><errorCode", 0},
      // A later element counts after one that did not.
      {__LINE__, "<a>xerrorCode>1</a><b><errorCode>402</errorCode></b>", 402},
      {__LINE__, cp_test::soap_answer("Play", UPNP_CP_SERVICE_TYPE_AVT, ""), 0},
      {__LINE__, "<r><faultstring>no Fault element here</faultstring></r>", 0},
      {__LINE__, "abcde", 0},
  };
  put_renderer(0, stub_.base());
  for (const Case &c : cases) {
    // Each text is read twice, directly and again after a trip through the stub, so the invocation
    // must neither change the code nor add one of its own.
    EXPECT_EQ(upnp_cp_soap_read_error_code(c.answer.c_str()), c.code) << "line " << c.line;
    stub_.answer("Play", c.answer);
    upnp_string *answer = nullptr;
    EXPECT_EQ(play(0, &answer), c.code) << "line " << c.line;
    // The answer is handed out with any code.
    ASSERT_NE(answer, nullptr) << "line " << c.line;
    EXPECT_EQ(std::string(answer->data), c.answer) << "line " << c.line;
    upnp_string_free(answer);
    // A fault is still an answer, so the device is there and keeps its state. Only silence sends
    // it to revalidation, as the next test shows.
    EXPECT_EQ(cp_test::state_of(UPNP_CP_RENDERER, 0), UPNP_CP_STATE_VALID) << "line " << c.line;
  }
}

// The limit lies between four and five characters: abcd counts as no answer and starts a
// revalidation, while abcde is an answer without an error code and leaves the device valid.
TEST_F(CpSoapTest, NoAnswerRevalidatesTheDeviceAndSearches) {
  // Capturing starts before the first call, because the search logs its start from a thread of its
  // own and the message could otherwise be missed.
  zm_test::LogCapture log(LOG_SSDP | LOG_HTTP);
  struct Case {
    int line;
    std::string answer;
    int32_t code;
    int32_t state;
  };
  const Case cases[] = {
      {__LINE__, "abcd", UPNP_CLIENT_NO_RESPONSE, UPNP_CP_STATE_REVALIDATING},
      {__LINE__, "", UPNP_CLIENT_NO_RESPONSE, UPNP_CP_STATE_REVALIDATING},
      {__LINE__, "abcde", UPNP_CLIENT_OK, UPNP_CP_STATE_VALID},
  };
  for (const Case &c : cases) {
    // Each row needs a valid renderer again, since the one before may have left it revalidating,
    // and then nothing would be sent.
    put_renderer(0, stub_.base());
    stub_.answer("Play", c.answer);
    upnp_string *answer = nullptr;
    EXPECT_EQ(play(0, &answer), c.code) << "line " << c.line;
    // The string is handed out exactly when the code is 0 in these rows; a text too short to be an
    // answer is not passed on.
    EXPECT_EQ(answer != nullptr, c.code == 0) << "line " << c.line;
    upnp_string_free(answer);
    EXPECT_EQ(cp_test::state_of(UPNP_CP_RENDERER, 0), c.state) << "line " << c.line;
  }
  // The revalidation sent a search.
  EXPECT_TRUE(zm_test::wait_until([&] { return log.text().find("Started CP m_search thread") != std::string::npos; },
                                  10));
  // Lets the search end before the next step, so that the two do not overlap.
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
  EXPECT_NE(log.text().find("invokeSoapAction HTTP_soap_action invalid/no response for "
                            "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""),
            std::string::npos);
  // A revalidating device gets 3 at once, without traffic.
  put_renderer(0, stub_.base());
  stub_.answer("Play", "abcd");
  EXPECT_EQ(play(0), UPNP_CLIENT_NO_RESPONSE);
  // Counted after the first call, which did reach the stub and left the device revalidating. The
  // second call must return without raising the number.
  const size_t sent = stub_.count();
  EXPECT_EQ(play(0), UPNP_CLIENT_DEVICE_GONE);
  EXPECT_EQ(stub_.count(), sent);
  // The second search must not outlive the test, because its thread would go on while the fixture
  // is being taken down.
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
}

TEST_F(CpSoapTest, ChecksComeBeforeAnythingIsSent) {
  zm_test::LogCapture log(LOG_HTTP);
  stub_.answer("Play", cp_test::soap_answer("Play", UPNP_CP_SERVICE_TYPE_AVT, ""));
  stub_.answer("GetPositionInfo", cp_test::soap_answer("GetPositionInfo", UPNP_CP_SERVICE_TYPE_AVT, ""));
  struct Case {
    int line;
    // The index asked for, not the one filled: the renderer is placed at 0 in each row. Index 30
    // and -1 lie outside the renderers, and 5 lies outside the table of type 2.
    int32_t index;
    int32_t type;
    // States 1, 3 and 5 let the call through, while 2 and 4 refuse it just as a missing base or
    // control URL does.
    int32_t state;
    std::string base;
    std::string avt;
    // Bits of actions the device cannot be asked for. The row with 3 sets more than one bit and
    // still refuses the action whose own bit is among them.
    uint32_t broken;
    const upnp_cp_soap_action *action;
    int32_t code;
  };
  const std::string b = stub_.base();
  const Case cases[] = {
      {__LINE__, 0, 1, 1, b, "/avt", 0, &k_play, 0},
      {__LINE__, 0, 1, 3, b, "/avt", 0, &k_play, 0},
      {__LINE__, 0, 1, 5, b, "/avt", 0, &k_play, 0},
      {__LINE__, 0, 1, 2, b, "/avt", 0, &k_play, UPNP_CLIENT_DEVICE_GONE},
      {__LINE__, 0, 1, 4, b, "/avt", 0, &k_play, UPNP_CLIENT_DEVICE_GONE},
      {__LINE__, 0, 1, 1, b, "", 0, &k_play, UPNP_CLIENT_DEVICE_GONE},
      {__LINE__, 0, 1, 1, "", "/avt", 0, &k_play, UPNP_CLIENT_DEVICE_GONE},
      {__LINE__, 30, 1, 1, b, "/avt", 0, &k_play, UPNP_CLIENT_INVALID_INDEX},
      {__LINE__, -1, 1, 1, b, "/avt", 0, &k_play, UPNP_CLIENT_INVALID_INDEX},
      {__LINE__, 5, 2, 1, b, "/avt", 0, &k_play, UPNP_CLIENT_INVALID_INDEX},
      {__LINE__, 0, 3, 1, b, "/avt", 0, &k_play, UPNP_CLIENT_INVALID_INDEX},
      // The broken-action mask refuses only the action whose bit is set.
      {__LINE__, 0, 1, 1, b, "/avt", UPNP_CP_BROKEN_GET_POSITION_INFO, &k_position, UPNP_CLIENT_BROKEN_ACTION},
      {__LINE__, 0, 1, 1, b, "/avt", UPNP_CP_BROKEN_GET_POSITION_INFO, &k_play, 0},
      {__LINE__, 0, 1, 1, b, "/avt", UPNP_CP_BROKEN_GET_MEDIA_INFO, &k_position, 0},
      {__LINE__, 0, 1, 1, b, "/avt", 3, &k_position, UPNP_CLIENT_BROKEN_ACTION},
  };
  for (const Case &c : cases) {
    put_renderer(0, c.base, c.avt, "/cm", c.state);
    ASSERT_TRUE(upnp_cp_lock_section());
    // Set after the renderer is placed, so that the mask belongs to this row's entry, and with the
    // section locked like the other changes to the table.
    g_cp_renderers[0].device.broken_actions = c.broken;
    upnp_cp_unlock_section();
    stub_.clear();
    const upnp_cp_soap_argument instance = {"InstanceID", "0", UPNP_CP_SOAP_ESCAPE_ONCE};
    EXPECT_EQ(upnp_cp_soap_invoke(c.index, c.type, c.action, &instance, 1, nullptr), c.code) << "line " << c.line;
    // The count is what proves the order: a refused call must not have reached the stub, and an
    // accepted one must have reached it just once.
    EXPECT_EQ(stub_.count(), c.code == 0 ? 1u : 0u) << "line " << c.line;
  }
  // The log is searched once after the loop, so it shows that a refusal of each kind was reported,
  // not which row caused it.
  const std::string text = log.text();
  EXPECT_NE(text.find("invokeSoapAction rejecting invocation of broken action "
                      "\"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo\" for Stub renderer"),
            std::string::npos);
  EXPECT_NE(text.find("invokeSoapAction invalid state for \"urn:schemas-upnp-org:service:AVTransport:1#Play\""),
            std::string::npos);
}

// Type 0 is a server, 1 a renderer and 2 a remote UI. Service 0 leads to the connection manager
// for the first two, but a remote UI answers both services tried here at its own control URL.
TEST_F(CpSoapTest, EachServiceReachesItsOwnControlUrl) {
  put_renderer(0, stub_.base(), "/avt", "/cm");
  put_device(UPNP_CP_SERVER, 1, "uuid:s", description("MediaServer", "uuid:s", "Stub server", ""), 1,
             stub_.base().c_str());
  put_device(UPNP_CP_RUIS, 2, "uuid:u", description("RemoteUIServer", "uuid:u", "Stub UI", ""), 1,
             stub_.base().c_str());
  ASSERT_TRUE(upnp_cp_lock_section());
  // Each URL is different, so a wrong table or field shows up as a wrong path. The remote UI gets
  // a connection manager URL as well, although no row expects it, so that falling back to it would
  // be noticed.
  set_text(&g_cp_servers[1].cds.control_url, "/cds");
  set_text(&g_cp_servers[1].device.cm_control_url, "/server-cm");
  set_text(&g_cp_ruis[2].device.ruis_control_url, "/ruis");
  set_text(&g_cp_ruis[2].device.cm_control_url, "/ruis-cm");
  upnp_cp_unlock_section();
  struct Case {
    int line;
    int32_t index, type, service;
    std::string path;
  };
  const Case cases[] = {
      {__LINE__, 0, 1, UPNP_CP_SERVICE_AVT, "/avt"},   {__LINE__, 0, 1, UPNP_CP_SERVICE_RCS, "/rcs/control"},
      {__LINE__, 0, 1, UPNP_CP_SERVICE_CM, "/cm"},     {__LINE__, 0, 1, 0, "/cm"},
      {__LINE__, 1, 0, UPNP_CP_SERVICE_CDS, "/cds"},   {__LINE__, 1, 0, 0, "/server-cm"},
      {__LINE__, 2, 2, UPNP_CP_SERVICE_CDS, "/ruis"},  {__LINE__, 2, 2, 0, "/ruis"},
  };
  // One answer serves all rows, as they share the action X. It is five characters long, just
  // enough to count as an answer.
  stub_.answer("X", "<ok/>");
  for (const Case &c : cases) {
    stub_.clear();
    // This entry point takes the quoted action value and the finished envelope, so the rows test
    // the choice of the URL alone.
    EXPECT_EQ(invokeSoapAction(c.index, c.type, 0, c.service, "\"urn:x#X\"", "<x/>", nullptr), 0)
        << "line " << c.line;
    EXPECT_EQ(stub_.last().path, c.path) << "line " << c.line;
  }
}

TEST_F(CpSoapTest, AnswersAreReadWithinTheClientsLimits) {
  put_renderer(0, stub_.base());
  // An answer beyond the HTTP client's body limit is no answer.
  stub_.answer("Play", "<a>" + std::string(HTTP_MAX_BODY_SIZE + 1024, 'x') + "</a>");
  // The failure leaves the renderer revalidating, so it is put back before the next call.
  // Otherwise that call would be refused at once and the time-out would never be reached.
  EXPECT_EQ(play(0), UPNP_CLIENT_NO_RESPONSE);
  // Nor is one that does not come within the client's time-out.
  put_renderer(0, stub_.base());
  // The shortest time-out keeps the wait for the stalled answer brief; the fixture's tear-down
  // restores the default.
  HTTP_set_client_timeout(1);
  stub_.stall("Play");
  EXPECT_EQ(play(0), UPNP_CLIENT_NO_RESPONSE);
  // The stub is let go only after the client has given up, so that no late answer can turn the
  // call into a success.
  stub_.release();
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
}

TEST_F(CpSoapTest, StoppedControlPointAnswersGoingDown) {
  put_renderer(0, stub_.base());
  upnp_cp_tables_exit();
  // The call has to notice that the tables are gone before it looks up the renderer placed above,
  // and return without traffic.
  EXPECT_EQ(play(0), UPNP_CLIENT_GOING_DOWN);
  EXPECT_EQ(stub_.count(), 0u);
  // The tables are started again so that the tear-down meets them running, as it does after the
  // other tests.
  ASSERT_EQ(upnp_cp_tables_init(), 1);
}

// The first element in the document wins, so NrTracks is 3 and the nested 9 is ignored, and the
// lower-case currenturi is a different name. An empty element gives an empty string, while a
// missing one gives null, so a caller can tell them apart.
TEST_F(CpSoapTest, OutputsAreReadByExactNameInDocumentOrder) {
  const std::string text = cp_test::soap_answer(
      "GetMediaInfo", UPNP_CP_SERVICE_TYPE_AVT,
      "<NrTracks>3</NrTracks><CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI><currenturi>no</currenturi>"
      "<CurrentURIMetaData></CurrentURIMetaData><x><NrTracks>9</NrTracks></x>");
  upnp_string *answer = upnp_string_create(text.c_str(), 0);
  ASSERT_NE(answer, nullptr);
  const char *const names[] = {"NrTracks", "CurrentURI", "CurrentURIMetaData", "NextURI"};
  // Left without initial values on purpose of the check: the call has to fill each slot, the one
  // for the missing NextURI included.
  char *values[4];
  ASSERT_EQ(upnp_cp_soap_read_outputs(answer, names, values, 4), 0);
  EXPECT_STREQ(values[0], "3");
  EXPECT_STREQ(values[1], "http://h/a?x=1&y=2");
  EXPECT_STREQ(values[2], "");
  EXPECT_EQ(values[3], nullptr);
  // Frees the strings but not the array, which is a local one. The null left for NextURI is among
  // the four slots passed.
  upnp_cp_soap_free_values(values, 4);
  upnp_string_free(answer);
  // Text without any element cannot be parsed.
  answer = upnp_string_create("just text", 0);
  EXPECT_EQ(upnp_cp_soap_read_outputs(answer, names, values, 4), UPNP_CLIENT_BAD_RESPONSE);
  // The array still held the pointers freed above, so the failing call must have cleared the slot;
  // a caller that frees the values after an error would otherwise free them twice.
  EXPECT_EQ(values[0], nullptr);
  upnp_string_free(answer);

  struct Number {
    const char *text;
    int64_t value;
  };
  // A leading blank and a sign are accepted, and text without a number or a null gives 0. The
  // value 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits. A number too
  // large for 64 bits stays at the maximum instead of wrapping round.
  const Number numbers[] = {{"42", 42}, {"-12", -12}, {" +7", 7}, {"abc", 0}, {"", 0}, {nullptr, 0},
                            {"4294967296", 4294967296LL}, {"99999999999999999999", INT64_MAX}};
  for (const Number &n : numbers)
    EXPECT_EQ(upnp_cp_soap_number(n.text), n.value) << (n.text ? n.text : "null");
}

}  // namespace
