#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_test_support.h"
#include "soap_test_support.h"
#include "upnp_cds_hooks.h"
#include "upnp_cms.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_ini_file_server.h"
#include "upnp_soap.h"
#include "upnp_soap_int.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

using zm_test::element_text;
using zm_test::envelope;
using zm_test::HttpClient;
using zm_test::HttpResponse;
using zm_test::kCdsType;
using zm_test::kCmsType;
using zm_test::kMsrType;
using zm_test::soap_post;
using zm_test::SoapServerTest;
using zm_test::wire_status;

// ---- action lookup ----

TEST(SoapActionLookup, FirstRowWhoseNameTheSoapactionLineHolds) {
  // A name may match anywhere in the line and the first matching row wins, so row order matters: a
  // new row whose name is part of another action's name can take over that action.
  struct Case {
    int line;
    const char *header;
    const char *label;  // null: no SOAPACTION at all
  } cases[] = {
      {__LINE__, "POST / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n\r\n",
       "Browse"},
      // The header name is found without regard to case, the action names
      // only with it.
      {__LINE__, "POST / HTTP/1.1\r\nsoapaction: \"urn:x:ContentDirectory:1#Browse\"\r\n\r\n", "Browse"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPAction: \"urn:x:contentdirectory:1#browse\"\r\n\r\n", "unknown"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#X_BrowseByLetter\"\r\n\r\n",
       "X_BrowseByLetter"},
      // Without X_ the name still contains Browse.
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#BrowseByLetter\"\r\n\r\n", "Browse"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ConnectionManager:1#PrepareForConnection\"\r\n\r\n",
       "PrepareForConnection/ConnectionComplete"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ConnectionManager:1#ConnectionComplete\"\r\n\r\n",
       "PrepareForConnection/ConnectionComplete"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#StopTransferResource\"\r\n\r\n",
       "ExportResource/StopTransferResource"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#Search\"\r\n\r\n", "Search"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#GetSearchCapabilities\"\r\n\r\n",
       "GetSearchCapabilities"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#GetSystemUpdateID\"\r\n\r\n",
       "GetSystemUpdateID"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#DeleteResource\"\r\n\r\n",
       "DeleteResource"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ConnectionManager:1#GetCurrentConnectionInfo\"\r\n\r\n",
       "GetCurrentConnectionInfo"},
      {__LINE__,
       "POST / HTTP/1.1\r\nSOAPACTION: \"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1#IsValidated\""
       "\r\n\r\n",
       "IsValidated"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#Frobnicate\"\r\n\r\n", "unknown"},
      {__LINE__, "POST / HTTP/1.1\r\nSOAPACTION:\r\n\r\n", "unknown"},
      // Only the SOAPACTION line counts, not a later header.
      {__LINE__,
       "POST / HTTP/1.1\r\nSOAPACTION: \"urn:x:ContentDirectory:1#Nothing\"\r\nX-Note: ContentDirectory:1#Browse\r\n\r\n",
       "unknown"},
  };
  for (const Case &c : cases) {
    const upnp_soap__row *row = upnp_soap__find_action(c.header);
    // A missing header and an unknown action are different results: null for the first, the row
    // labelled "unknown" for the second. The dispatcher test further down sees them as faults 402
    // and 401.
    if (!c.label) {
      EXPECT_EQ(row, nullptr) << "line " << c.line;
      // There is no row to read a label from, so the checks below must be skipped.
      continue;
    }
    ASSERT_NE(row, nullptr) << "line " << c.line;
    EXPECT_STREQ(row->label, c.label) << "line " << c.line;
  }
  EXPECT_EQ(upnp_soap__find_action(nullptr), nullptr);
}

// ---- argument extraction ----

struct BrowseCase {
  int line;
  const char *body;  // null: no body
  // 0 means the arguments were accepted. With any other value the fields below are not compared,
  // which is why the fault rows leave them at their defaults.
  int fault;
  const char *object_id = nullptr;
  // 1 for BrowseMetadata, 0 for BrowseDirectChildren; any other flag text is a fault.
  int32_t metadata = 0;
  int32_t start = 0;
  int32_t count = 0;
  const char *filter = nullptr;  // null: missing
  const char *sort = nullptr;
  const char *letter = nullptr;  // X_BrowseByLetter only
};

// Keeps a missing argument apart from an empty one: an absent Filter must arrive as null, while
// <Filter></Filter> must arrive as "".
void expect_text(const char *got, const char *want, int line, const char *what) {
  if (!want)
    EXPECT_EQ(got, nullptr) << "line " << line << " " << what;
  else
    EXPECT_STREQ(got, want) << "line " << line << " " << what;
}

// Parses one body, runs the reader chosen by by_letter and compares what it filled in. The tree is
// released only after the comparisons, so they hold even for texts that point into it.
void check_browse(const BrowseCase &c, bool by_letter) {
  upnp_mem_init();
  // A null body gives a null tree, which both readers have to accept: the plain one answers 710,
  // the by-letter one 402.
  upnp_xml_node *tree = c.body ? upnp_xml_parse(c.body) : nullptr;
  upnp_soap__browse_arguments args;
  int fault = by_letter ? upnp_soap__browsebyletter_args(tree, &args) : upnp_soap__browse_args(tree, &args);
  EXPECT_EQ(fault, c.fault) << "line " << c.line;
  // After a fault the contents of args are not looked at, so a reader may stop at the first
  // argument it misses.
  if (fault == 0) {
    expect_text(args.object_id, c.object_id, c.line, "object id");
    EXPECT_EQ(args.metadata, c.metadata) << "line " << c.line;
    EXPECT_EQ(args.starting_index, c.start) << "line " << c.line;
    EXPECT_EQ(args.requested_count, c.count) << "line " << c.line;
    expect_text(args.filter, c.filter, c.line, "filter");
    expect_text(args.sort_criteria, c.sort, c.line, "sort");
    expect_text(args.starting_letter, c.letter, c.line, "letter");
  }
  upnp_xml_release(tree);
}

TEST(SoapBrowseArguments, TakenFromTheBody) {
  // Presence and value are judged separately for the numbers: <StartingIndex></StartingIndex> is
  // present and reads as 0, whereas <StartingIndex/> or no element at all is fault 402. The object
  // id is judged first, so a body lacking both the id and the numbers gives 710.
  const BrowseCase cases[] = {
      {__LINE__,
       "<u:Browse><ObjectID>0$1</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
       "<StartingIndex>5</StartingIndex><RequestedCount>20</RequestedCount><SortCriteria>+dc:title</SortCriteria>"
       "</u:Browse>",
       0, "0$1", 0, 5, 20, "*", "+dc:title", nullptr},
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
       "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount></Browse>",
       0, "0", 1, 0, 0, nullptr, nullptr, nullptr},
      // ContainerID serves when ObjectID is absent; ObjectID wins otherwise.
      {__LINE__,
       "<Browse><ContainerID>0$2</ContainerID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
       "<StartingIndex>0</StartingIndex><RequestedCount>3</RequestedCount></Browse>",
       0, "0$2", 0, 0, 3, nullptr, nullptr, nullptr},
      {__LINE__,
       "<Browse><ContainerID>0$2</ContainerID><ObjectID>0$3</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
       "<StartingIndex>0</StartingIndex><RequestedCount>3</RequestedCount></Browse>",
       0, "0$3", 0, 0, 3, nullptr, nullptr, nullptr},
      // Numbers: the leading decimal part, 0 when there is none.
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
       "<StartingIndex>abc</StartingIndex><RequestedCount>12abc</RequestedCount></Browse>",
       0, "0", 0, 0, 12, nullptr, nullptr, nullptr},
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
       "<StartingIndex></StartingIndex><RequestedCount>7</RequestedCount><Filter></Filter></Browse>",
       0, "0", 0, 0, 7, "", nullptr, nullptr},
      // Pretty printed: a line feed behind a value is dropped.
      {__LINE__,
       "<Browse>\n  <ObjectID>0$4\r\n</ObjectID>\n  <BrowseFlag>BrowseMetadata</BrowseFlag>\n"
       "  <StartingIndex>0</StartingIndex>\n  <RequestedCount>1</RequestedCount>\n</Browse>\n",
       0, "0$4", 1, 0, 1, nullptr, nullptr, nullptr},
      // Without any object id only 710, whatever else is missing.
      {__LINE__, "<Browse><BrowseFlag>BrowseDirectChildren</BrowseFlag></Browse>", 710},
      {__LINE__, "<Browse></Browse>", 710},
      {__LINE__, nullptr, 710},
      // Arguments are matched by their plain name; a prefixed one is absent.
      {__LINE__,
       "<Browse><u:ObjectID>0</u:ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
       "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount></Browse>",
       710},
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseChildren</BrowseFlag>"
       "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount></Browse>",
       402},
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount></Browse>",
       402},
      {__LINE__, "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><RequestedCount>0</RequestedCount></Browse>",
       402},
      {__LINE__, "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><StartingIndex>0</StartingIndex></Browse>",
       402},
      // A self-closed element has no value and counts as missing.
      {__LINE__,
       "<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><StartingIndex/>"
       "<RequestedCount>0</RequestedCount></Browse>",
       402},
  };
  for (const BrowseCase &c : cases) check_browse(c, false);
}

// This reader insists on the BrowseFlag alone. In the second row the ContainerID is not taken as
// object id, the StartingIndex of 9 is ignored and the absent RequestedCount reads as 0, all
// without a fault. With no body the missing flag decides, hence 402 where a plain Browse gives
// 710.
TEST(SoapBrowseArguments, ByLetter) {
  const BrowseCase cases[] = {
      {__LINE__,
       "<X_BrowseByLetter><ObjectID>0$1</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
       "<StartingLetter>B</StartingLetter><RequestedCount>25</RequestedCount><SortCriteria>+dc:title</SortCriteria>"
       "</X_BrowseByLetter>",
       0, "0$1", 0, 0, 25, "*", "+dc:title", "B"},
      // Missing texts go on as missing; no ContainerID fallback and no
      // StartingIndex.
      {__LINE__,
       "<X_BrowseByLetter><ContainerID>0$1</ContainerID><BrowseFlag>BrowseMetadata</BrowseFlag>"
       "<StartingIndex>9</StartingIndex></X_BrowseByLetter>",
       0, nullptr, 1, 0, 0, nullptr, nullptr, nullptr},
      {__LINE__, "<X_BrowseByLetter><ObjectID>0</ObjectID></X_BrowseByLetter>", 402},
      {__LINE__, "<X_BrowseByLetter><ObjectID>0</ObjectID><BrowseFlag>all</BrowseFlag></X_BrowseByLetter>", 402},
      {__LINE__, nullptr, 402},
  };
  for (const BrowseCase &c : cases) check_browse(c, true);
}

TEST(SoapIdleTime, CountsFromTheLastBrowse) {
  // A stamp of 0 stands for no browse so far and must give an idle time of 0, not the seconds
  // since the epoch.
  upnp_soap__set_idle_time(0);
  EXPECT_EQ(upnp_soap_idle_time(), 0);
  EXPECT_EQ(upnp_get_idle_time(), 0);
  time_t now = time(nullptr);
  upnp_soap__set_idle_time(now - 120);
  EXPECT_EQ(upnp_soap_idle_time(), now - 120);
  EXPECT_GE(upnp_get_idle_time(), 120);
  // The clock runs on between taking now and this call, so the result may exceed 120; the extra 60
  // seconds leave room for a slow run.
  EXPECT_LE(upnp_get_idle_time(), 180);
  // A stamp in the future (clock set back) is no negative idle time.
  upnp_soap__set_idle_time(now + 3600);
  EXPECT_EQ(upnp_get_idle_time(), 0);
  // The stamp belongs to the library, not to this test, so it is cleared for whatever runs next in
  // the same process.
  upnp_soap__set_idle_time(0);
}

// ---- over HTTP on loopback ----

// The answers of the dispatcher itself; anything else comes from the
// ContentDirectory service.
constexpr int kService = -1;

// Checks one answer against the fault code expected (0: no fault).
void expect_answer(const HttpResponse &response, int code, int line) {
  // For kService the check works by exclusion: the answer may be a success or a fault, as long as
  // its errorCode is not one the dispatcher gives out itself. This keeps the rows valid whatever
  // the service makes of the arguments.
  if (code == kService) {
    // The service answered, whatever it said: not one of the dispatcher's
    // own faults.
    ASSERT_NE(response.status, 0) << "line " << line;
    // The ASSERT above leaves only this function when it fails; a caller looping over rows goes on
    // with the next one.
    std::string got = element_text(response.body, "errorCode");
    for (const char *own : {"401", "402", "602", "710"}) EXPECT_NE(got, own) << "line " << line;
    return;
  }
  // The expected status is derived in two steps, from fault code to the status asked for and from
  // there to the one on the wire. For 402 the first step gives 500.
  EXPECT_EQ(response.status, wire_status(upnp_error_http_status(code))) << "line " << line;
  // Holds only for codes the error table knows. An unknown one such as 709 would be sent as 400 in
  // the body and fail here, so rows must use listed codes.
  EXPECT_EQ(element_text(response.body, "errorCode"), std::to_string(code)) << "line " << line;
  EXPECT_EQ(element_text(response.body, "errorDescription"), upnp_get_errmsg(code)) << "line " << line;
}

// InstalledActionsReplaceTheStandInsOneByOne expects these very values back as "0|*|0|10|", so a
// change here needs the same change there. The empty SortCriteria is deliberate input: it has to
// arrive as an empty text, not as a missing one.
const char kBrowseArgs[] =
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
    "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>";
// Has a StartingLetter in place of the StartingIndex. That suits X_BrowseByLetter, but the same
// arguments sent as a plain Browse are refused with 402.
const char kLetterArgs[] =
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
    "<StartingLetter>M</StartingLetter><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>";

// Written out in full instead of through envelope(), to get an XML declaration, CRLF line ends and
// indentation between the elements. The arguments must be found in spite of the white space around
// them.
const char kPrettyBrowse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
    "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
    "  <s:Body>\r\n"
    "    <u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
    "      <ObjectID>0</ObjectID>\r\n"
    "      <BrowseFlag>BrowseMetadata</BrowseFlag>\r\n"
    "      <Filter>dc:title,res</Filter>\r\n"
    "      <StartingIndex>0</StartingIndex>\r\n"
    "      <RequestedCount>0</RequestedCount>\r\n"
    "      <SortCriteria></SortCriteria>\r\n"
    "    </u:Browse>\r\n"
    "  </s:Body>\r\n"
    "</s:Envelope>\r\n";

// Sends one request per row and checks who answered it. The 602 rows are refused for the action
// alone, whether arguments are given or not; Browse and X_BrowseByLetter rows are refused for
// their arguments; kService rows must get past the dispatcher.
TEST_F(SoapServerTest, FaultsAndRoutesOfTheDispatcher) {
  const char *cd = "/ContentDirectory/Control";
  const char *cm = "/ConnectionManager/Control";
  struct Case {
    int line;
    const char *url;
    const char *service;
    const char *action;  // null: no SOAPACTION
    std::string body;
    // The fault expected from the dispatcher, or kService when the request has to reach the
    // service.
    int code;
  } cases[] = {
      {__LINE__, cd, kCdsType, nullptr, envelope(kCdsType, "Browse", kBrowseArgs), 402},
      {__LINE__, cm, kCmsType, nullptr, "", 402},
      {__LINE__, cd, kCdsType, "Frobnicate", envelope(kCdsType, "Frobnicate", ""), 401},
      {__LINE__, cm, kCmsType, "PrepareForConnection", envelope(kCmsType, "PrepareForConnection", ""), 602},
      {__LINE__, cm, kCmsType, "ConnectionComplete",
       envelope(kCmsType, "ConnectionComplete", "<ConnectionID>0</ConnectionID>"), 602},
      {__LINE__, cd, kCdsType, "ExportResource", envelope(kCdsType, "ExportResource", ""), 602},
      {__LINE__, cd, kCdsType, "StopTransferResource", envelope(kCdsType, "StopTransferResource", ""), 602},
      {__LINE__, cd, kCdsType, "DeleteResource", envelope(kCdsType, "DeleteResource", ""), 602},
      // Browse with and without prefixes, pretty printed, with ContainerID.
      {__LINE__, cd, kCdsType, "Browse", envelope(kCdsType, "Browse", kBrowseArgs), kService},
      {__LINE__, cd, kCdsType, "Browse", envelope(kCdsType, "Browse", kBrowseArgs, false), kService},
      {__LINE__, cd, kCdsType, "Browse", kPrettyBrowse, kService},
      {__LINE__, cd, kCdsType, "Browse",
       envelope(kCdsType, "Browse",
                "<ContainerID>0</ContainerID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"),
       kService},
      // Browse with arguments missing or wrong.
      {__LINE__, cd, kCdsType, "Browse",
       envelope(kCdsType, "Browse",
                "<BrowseFlag>BrowseDirectChildren</BrowseFlag><StartingIndex>0</StartingIndex>"
                "<RequestedCount>0</RequestedCount>"),
       710},
      {__LINE__, cd, kCdsType, "Browse",
       envelope(kCdsType, "Browse",
                "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><RequestedCount>0</RequestedCount>"),
       402},
      {__LINE__, cd, kCdsType, "Browse",
       envelope(kCdsType, "Browse",
                "<ObjectID>0</ObjectID><BrowseFlag>Everything</BrowseFlag><StartingIndex>0</StartingIndex>"
                "<RequestedCount>0</RequestedCount>"),
       402},
      // A body that is no XML leaves every argument missing.
      {__LINE__, cd, kCdsType, "Browse", "this is not XML at all", 710},
      {__LINE__, cd, kCdsType, "Browse", "", 710},
      {__LINE__, cd, kCdsType, "X_BrowseByLetter", "<<<>>>", 402},
      {__LINE__, cd, kCdsType, "X_BrowseByLetter", envelope(kCdsType, "X_BrowseByLetter", kLetterArgs), kService},
      // BrowseByLetter without X_ is a Browse, which needs a StartingIndex.
      {__LINE__, cd, kCdsType, "BrowseByLetter", envelope(kCdsType, "BrowseByLetter", kLetterArgs), 402},
      {__LINE__, cd, kCdsType, "Search",
       envelope(kCdsType, "Search",
                "<ContainerID>0</ContainerID><SearchCriteria>upnp:class derivedfrom \"object.item\"</SearchCriteria>"
                "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>5</RequestedCount>"),
       kService},
      {__LINE__, cd, kCdsType, "GetSearchCapabilities", envelope(kCdsType, "GetSearchCapabilities", ""), kService},
      {__LINE__, cd, kCdsType, "GetSortCapabilities", envelope(kCdsType, "GetSortCapabilities", ""), kService},
      {__LINE__, cd, kCdsType, "GetSystemUpdateID", envelope(kCdsType, "GetSystemUpdateID", ""), kService},
      {__LINE__, cd, kCdsType, "DestroyObject", envelope(kCdsType, "DestroyObject", "<ObjectID>0$1I2</ObjectID>"),
       kService},
      {__LINE__, cd, kCdsType, "UpdateObject", envelope(kCdsType, "UpdateObject", "<ObjectID>0$1I2</ObjectID>"),
       kService},
      {__LINE__, cd, kCdsType, "ImportResource",
       envelope(kCdsType, "ImportResource", "<SourceURI>http://a/b</SourceURI><DestinationURI>x</DestinationURI>"),
       kService},
      {__LINE__, cd, kCdsType, "GetTransferProgress",
       envelope(kCdsType, "GetTransferProgress", "<TransferID>1</TransferID>"), kService},
      {__LINE__, cd, kCdsType, "CreateReference",
       envelope(kCdsType, "CreateReference", "<ContainerID>0$9</ContainerID><ObjectID>0$1I2</ObjectID>"), kService},
  };
  for (const Case &c : cases) expect_answer(post(c.url, c.service, c.action, c.body), c.code, c.line);
}

// The same body is sent twice and only the setting changes in between, so the differing answers
// show that the upload switch is consulted while the server runs and not just once at its start.
TEST_F(SoapServerTest, CreateObjectOnlyWhileUploadsAreOn) {
  std::string body = envelope(kCdsType, "CreateObject", "<ContainerID>DLNA.ORG_AC</ContainerID><Elements></Elements>");
  expect_answer(post("/ContentDirectory/Control", kCdsType, "CreateObject", body), 602, __LINE__);
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "1");
  expect_answer(post("/ContentDirectory/Control", kCdsType, "CreateObject", body), kService, __LINE__);
}

// The answers are compared whole because control points get them as fixed texts. The two are not
// interchangeable: IsAuthorized uses the SOAP-ENV prefix and types its Result as int, IsValidated
// uses the s prefix and a plain Result.
TEST_F(SoapServerTest, RegistrarAuthorizesAndValidatesEveryone) {
  const char *url = "/MediaReceiverRegistrar/Control";
  // The DeviceID is sent empty and the answer is still 1, so authorization does not hang on the
  // device naming itself.
  HttpResponse authorized =
      post(url, kMsrType, "IsAuthorized", envelope(kMsrType, "IsAuthorized", "<DeviceID></DeviceID>"));
  EXPECT_EQ(authorized.status, 200);
  EXPECT_EQ(authorized.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(authorized.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><SOAP-ENV:Envelope "
            "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><SOAP-ENV:Body>"
            "<m:IsAuthorizedResponse xmlns:m=\"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1\">"
            "<Result xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\">1</Result>"
            "</m:IsAuthorizedResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");

  HttpResponse validated = post(url, kMsrType, "IsValidated", envelope(kMsrType, "IsValidated", ""));
  EXPECT_EQ(validated.status, 200);
  EXPECT_EQ(validated.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<m:IsValidatedResponse xmlns:m=\"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1\">"
            "<Result>1</Result></m:IsValidatedResponse></s:Body></s:Envelope>");

  // The registration fault travels with a success status.
  HttpResponse registered = post(url, kMsrType, "RegisterDevice", envelope(kMsrType, "RegisterDevice", ""));
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, g_strMSRegRegisterDevice);
  // The line above compares with the library's own constant and would follow any change to it;
  // this one pins the code and text the client reads.
  EXPECT_NE(registered.body.find("<u:errorCode>501</u:errorCode><u:errorDescription>Action Failed"
                                 "</u:errorDescription>"),
            std::string::npos);
}

TEST_F(SoapServerTest, BrowseAndSearchMarkTheIdleTimeOthersDoNot) {
  // Needs a stamp of 0 at the start, otherwise the check after the two capability requests could
  // not tell an old mark from a new one.
  EXPECT_EQ(upnp_get_idle_time(), 0);
  const char *url = "/ContentDirectory/Control";
  post(url, kCdsType, "GetSystemUpdateID", envelope(kCdsType, "GetSystemUpdateID", ""));
  post(url, kCdsType, "GetSortCapabilities", envelope(kCdsType, "GetSortCapabilities", ""));
  // Reads the raw stamp, not the idle time: a mark set just now would also give an idle time of 0
  // and go unnoticed.
  EXPECT_EQ(upnp_soap_idle_time(), 0);

  struct Case {
    int line;
    const char *action;
    const char *args;
  } cases[] = {
      {__LINE__, "Browse", kBrowseArgs},
      // Marked before the arguments are looked at.
      {__LINE__, "Browse", ""},
      {__LINE__, "X_BrowseByLetter", kLetterArgs},
      {__LINE__, "Search", "<ContainerID>0</ContainerID>"},
  };
  for (const Case &c : cases) {
    // Clears the mark left by the previous row, so each action has to set its own.
    upnp_soap__set_idle_time(0);
    // The mark is a time in whole seconds, set somewhere between the two readings. Both bounds
    // allow equality because the request usually begins and ends within the same second.
    time_t before = time(nullptr);
    post(url, kCdsType, c.action, envelope(kCdsType, c.action, c.args));
    time_t after = time(nullptr);
    EXPECT_GE(upnp_soap_idle_time(), before) << "line " << c.line;
    EXPECT_LE(upnp_soap_idle_time(), after) << "line " << c.line;
  }
}

// Sends all steps through one client, with faults in between. A server that dropped the connection
// after a fault would fail the step that follows, so the order of good and bad requests is part of
// the test.
TEST_F(SoapServerTest, ConnectionStaysOpenAcrossAnswersAndFaults) {
  HttpClient client(port());
  ASSERT_TRUE(client.connected());
  // The dispatcher does not look at the URL: a ConnectionManager action sent
  // to the ContentDirectory's control URL is still answered.
  const struct {
    const char *url;
    const char *service;
    const char *action;
    // The status on the wire. Both the unknown action (fault 401) and the missing SOAPACTION
    // (fault 402) are asked for as 500.
    int status;
  } steps[] = {
      {"/ContentDirectory/Control", kCmsType, "GetCurrentConnectionIDs", 200},
      {"/ContentDirectory/Control", kCdsType, "Frobnicate", wire_status(500)},
      {"/MediaReceiverRegistrar/Control", kMsrType, "IsAuthorized", 200},
      {"/ConnectionManager/Control", kCmsType, nullptr, wire_status(500)},
      {"/ConnectionManager/Control", kCmsType, "GetCurrentConnectionInfo", 200},
  };
  for (const auto &step : steps) {
    // With no action the request goes out without a SOAPACTION, but the envelope still needs an
    // element name, so "X" fills in.
    HttpResponse response = client.request(soap_post(step.url, step.service, step.action,
                                                     envelope(step.service, step.action ? step.action : "X", "")));
    EXPECT_EQ(response.status, step.status) << (step.action ? step.action : "(none)");
    // Checked for faults as well as successes, since a client may only reuse the connection if the
    // answer says so.
    EXPECT_EQ(response.header("Connection"), "keep-alive") << (step.action ? step.action : "(none)");
  }
}

// The ContentDirectory plugs its actions in through its registration; an
// action it leaves out keeps the stand-in's fault 501, and removing the
// table brings every stand-in back.
std::string g_browsed;

int browse_children_here(HTTP_request *request, const char *object_id, const char *filter, int32_t start,
                         int32_t count, const char *sort) {
  // A null filter or sort is noted as "-", which keeps it apart from an empty one: kBrowseArgs
  // gives "0|*|0|10|", and a missing SortCriteria would end in "|-".
  g_browsed = std::string(object_id) + "|" + (filter ? filter : "-") + "|" + std::to_string(start) + "|" +
              std::to_string(count) + "|" + (sort ? sort : "-");
  return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
}

// The empty braces set every hook to null, which counts as left out, so browse_children is the
// only action this table replaces.
upnp_cds_hooks browse_only() {
  upnp_cds_hooks hooks = {};
  hooks.browse_children = browse_children_here;
  return hooks;
}
// At namespace scope, so the address given to upnp_cds_set_hooks stays valid for as long as the
// server may use it.
const upnp_cds_hooks k_browse_only = browse_only();

TEST_F(SoapServerTest, InstalledActionsReplaceTheStandInsOneByOne) {
  const char *cd = "/ContentDirectory/Control";
  const char *metadata_args =
      "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount>";
  struct Case {
    int line;
    const upnp_cds_hooks *hooks;
    const char *args;
    int code;
    // What the hook noted, or "" where it must not have been called.
    const char *browsed;
  } cases[] = {
      {__LINE__, &k_browse_only, kBrowseArgs, UPNP_ERROR_NO_SUCH_OBJECT, "0|*|0|10|"},
      {__LINE__, &k_browse_only, metadata_args, UPNP_ERROR_ACTION_FAILED, ""},
      {__LINE__, nullptr, kBrowseArgs, UPNP_ERROR_ACTION_FAILED, ""},
  };
  for (const Case &c : cases) {
    // Without this, the text from the first row would remain and look like a call in the rows
    // after it.
    g_browsed.clear();
    upnp_cds_set_hooks(c.hooks);
    expect_answer(post(cd, kCdsType, "Browse", envelope(kCdsType, "Browse", c.args)), c.code, c.line);
    EXPECT_EQ(g_browsed, c.browsed) << "line " << c.line;
  }
  // The last row already removes the table; doing it here too keeps the tests that follow
  // independent of the order of the rows.
  upnp_cds_set_hooks(nullptr);
}

// Uses a plain TEST, as no server is needed: with no request there is nothing to answer on, and
// the return value of 1 is the only sign of failure.
TEST(SoapDispatcher, NullRequest) { EXPECT_EQ(upnp_soap_dispatcher(nullptr), 1); }

}  // namespace
