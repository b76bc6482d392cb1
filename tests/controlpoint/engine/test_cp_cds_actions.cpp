// The ContentDirectory and remote-UI actions against a stub server on
// loopback: the exact arguments of each action with values that need
// escaping, how Browse, Search, CreateObject and CreateReference answers
// are read, the property reader, rename and the update id.

#include <functional>
#include <string>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_description.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_soap.h"

namespace {

using cp_test::description;
using cp_test::put_device;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::SoapStub;
using cp_test::take;

// The service type, used both to build the stub's answers and to check the SOAPACTION header.
const std::string k_cds = UPNP_CP_SERVICE_TYPE_CDS;

// A Browse answer whose Result holds the DIDL-Lite text (escaped once here,
// as a server writes it).
std::string didl_browse_answer(const std::string &didl) {
  // The DIDL-Lite text becomes character data of the SOAP answer, so <item> turns into
  // &lt;item&gt; and an &amp; already in it into &amp;amp;. The counts below are fixed at 1, also
  // for a document without items.
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  std::string result = escaped;
  // Freed only after the text has been copied into the string.
  upnp_mem_deleter{}(escaped);
  return soap_answer("Browse", k_cds,
                     "<Result>" + result + "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                     "<UpdateID>7</UpdateID>");
}

// Fixture with a media server in slot 0 and a remote-UI server in slot 1, both reached through the
// same stub. Tests use other indexes, such as 3, 5 and 30, for devices that are not there.
class CpCdsActionsTest : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the lines below write into the device tables.
    cp_test::TablesTest::SetUp();
    put_device(UPNP_CP_SERVER, 0, "uuid:s", description("MediaServer", "uuid:s", "Stub server", ""), 1,
               stub_.base().c_str());
    put_device(UPNP_CP_RUIS, 1, "uuid:u", description("RemoteUIServer", "uuid:u", "Stub UI", ""), 1,
               stub_.base().c_str());
    // The shared tables are changed only under the section lock. ASSERT ends the setup if the lock
    // is not obtained, so the writes cannot happen without it.
    ASSERT_TRUE(upnp_cp_lock_section());
    // The three services get different paths on the one stub, so the path of a request tells which
    // control URL the library chose.
    set_text(&g_cp_servers[0].cds.control_url, "/cds");
    set_text(&g_cp_servers[0].device.cm_control_url, "/cm");
    set_text(&g_cp_ruis[1].device.ruis_control_url, "/ruis");
    upnp_cp_unlock_section();
  }
  // Cuts out what stands between the action's opening and closing tags in the last request. From
  // <u:Browse xmlns:u="..."><ObjectID>0</ObjectID></u:Browse> it returns <ObjectID>0</ObjectID>.
  // The space after the name keeps a longer action name with the same beginning from matching. If
  // a tag is missing, the result is "?" and the whole body, which equals no expected text and
  // shows in the failure what was sent.
  std::string sent_arguments(const std::string &action) {
    const std::string body = stub_.last().body;
    const size_t open = body.find("<u:" + action + " ");
    const size_t start = body.find('>', open);
    const size_t end = body.find("</u:" + action + ">");
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos) return "?" + body;
    return body.substr(start + 1, end - start - 1);
  }
  // Constructed together with the fixture, so its base address is already known when SetUp enters
  // the devices.
  SoapStub stub_;
};

TEST_F(CpCdsActionsTest, EveryActionSendsItsArgumentsEscapedForTheirLevel) {
  // One row is a call, the action it must send and the exact argument text. Comparing the text
  // whole also fixes the order of the arguments.
  struct Case {
    int line;
    std::function<int32_t()> call;
    std::string action;
    std::string arguments;
  };
  // These live outside the table because the lambdas fill them by reference. The loop frees and
  // resets them after each row.
  upnp_xml_node *tree = nullptr;
  char *text = nullptr;
  uint32_t id = 0;
  // Two kinds of argument appear. Ids are plain text that the library escapes, so a<b&c is sent as
  // a&lt;b&amp;c. Search criteria and tag values arrive already escaped and are sent unchanged;
  // escaping them again would give &amp;quot;. Null sort criteria become an empty element. Rows
  // that must read an output get 7 from the stub's empty answer, and their lambdas turn that into
  // 0 so that the loop can expect 0 throughout.
  const Case cases[] = {
      {__LINE__, [] { return upnp_control_browse_xml(0, "0", "*", 0, 10, nullptr, "BrowseDirectChildren", nullptr); },
       "Browse",
       "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
       "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>"},
      {__LINE__, [] { return upnp_control_browse_xml(0, "a<b&c", "dc:title,res@size", -1, 2147483647,
                                                      "+dc:title", "BrowseMetadata", nullptr); },
       "Browse",
       "<ObjectID>a&lt;b&amp;c</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>dc:title,res@size</Filter>"
       "<StartingIndex>-1</StartingIndex><RequestedCount>2147483647</RequestedCount>"
       "<SortCriteria>+dc:title</SortCriteria>"},
      {__LINE__, [&] { return upnp_control_search(0, "0", "*", 5, 20, nullptr,
                                                  "dc:title contains &quot;a&amp;b&quot;", &tree); },
       "Search",
       "<ContainerID>0</ContainerID><SearchCriteria>dc:title contains &quot;a&amp;b&quot;</SearchCriteria>"
       "<Filter>*</Filter><StartingIndex>5</StartingIndex><RequestedCount>20</RequestedCount>"
       "<SortCriteria></SortCriteria>"},
      {__LINE__, [] { return upnp_control_update_object(0, "64$1", "&lt;dc:title&gt;A&lt;/dc:title&gt;",
                                                        "&lt;dc:title&gt;B&lt;/dc:title&gt;"); },
       "UpdateObject",
       "<ObjectID>64$1</ObjectID><CurrentTagValue>&lt;dc:title&gt;A&lt;/dc:title&gt;</CurrentTagValue>"
       "<NewTagValue>&lt;dc:title&gt;B&lt;/dc:title&gt;</NewTagValue>"},
      {__LINE__, [] { return upnp_control_set_rating(0, "64$1", 3, 4294967295u); }, "UpdateObject",
       "<ObjectID>64$1</ObjectID><CurrentTagValue>&lt;qh:rating&gt;3&lt;/qh:rating&gt;</CurrentTagValue>"
       "<NewTagValue>&lt;qh:rating&gt;4294967295&lt;/qh:rating&gt;</NewTagValue>"},
      {__LINE__, [] { return upnp_control_destroy_object(0, "64$1&<2>"); }, "DestroyObject",
       "<ObjectID>64$1&amp;&lt;2&gt;</ObjectID>"},
      {__LINE__, [&] { return upnp_control_create_reference(0, "4&5", "64$1", &text) == 7 ? 0 : 1; },
       "CreateReference", "<ContainerID>4&amp;5</ContainerID><ObjectID>64$1</ObjectID>"},
      {__LINE__, [&] { return upnp_cp_get_SearchCapabilities(0, &text) == 7 ? 0 : 1; }, "GetSearchCapabilities", ""},
      {__LINE__, [&] { return upnp_cp_get_SortCapabilities(0, &text) == 7 ? 0 : 1; }, "GetSortCapabilities", ""},
      {__LINE__, [&] { return upnp_cp_get_SystemUpdateID(0, &id) == 7 ? 0 : 1; }, "GetSystemUpdateID", ""},
      {__LINE__, [&] {
         // The title passes two levels: "&" becomes &amp; in the DIDL-Lite and &amp;amp; in
         // Elements, and "<" ends as &amp;lt;. The 1 becomes the dlna:resumeUpload attribute. With
         // both outputs null the empty answer counts as success, while a caller that asks for them
         // gets an error, as CreateAnswersGiveTheNewIdAndObject shows.
         return upnp_control_create_item(0, "4$2", "R&B <live>", "object.item.audioItem", "http-get:*:audio/mpeg:*", 1,
                                         nullptr, nullptr);
       },
       "CreateObject",
       "<ContainerID>4$2</ContainerID><Elements>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/"
       "DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
       "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;&lt;item id=&quot;&quot; "
       "parentID=&quot;4$2&quot; restricted=&quot;0&quot;&gt;&lt;dc:title&gt;R&amp;amp;B &amp;lt;live&amp;gt;"
       "&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;&lt;res "
       "protocolInfo=&quot;http-get:*:audio/mpeg:*&quot; dlna:resumeUpload=&quot;1&quot;&gt;&lt;/res&gt;"
       "&lt;/item&gt;&lt;/DIDL-Lite&gt;</Elements>"},
      {__LINE__, [&] {
         // The optional fragments are escaped by the caller and land in different places: the
         // namespace in the DIDL-Lite tag, x="1" in the item tag, size="9" in the res tag, and the
         // album element after the res. Each attribute fragment brings its own leading space,
         // because nothing is put between it and the text before it.
         return upnp_control_create_object(0, "4", " xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;", "T",
                                           "object.item.imageItem", "http-get:*:image/jpeg:*",
                                           "&lt;upnp:album&gt;X&lt;/upnp:album&gt;", " x=&quot;1&quot;",
                                           " size=&quot;9&quot;", "http://h/r", 0, nullptr, nullptr);
       },
       "CreateObject",
       "<ContainerID>4</ContainerID><Elements>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/"
       "DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
       "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
       "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;&lt;item id=&quot;&quot; "
       "parentID=&quot;4&quot; restricted=&quot;0&quot; x=&quot;1&quot;&gt;&lt;dc:title&gt;T&lt;/dc:title&gt;"
       "&lt;upnp:class&gt;object.item.imageItem&lt;/upnp:class&gt;&lt;res "
       "protocolInfo=&quot;http-get:*:image/jpeg:*&quot; dlna:resumeUpload=&quot;0&quot; size=&quot;9&quot;&gt;"
       "http://h/r&lt;/res&gt;&lt;upnp:album&gt;X&lt;/upnp:album&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</Elements>"},
      {__LINE__, [&] {
         // This variant adds a fixed set of elements, such as the date, genre and channel, and
         // writes 1234 as dlna:cleartextSize. The null fragments and the null URI leave no trace
         // in the text.
         return upnp_control_create_object_test(0, "4", nullptr, "T", "object.item.videoItem",
                                                "http-get:*:video/mpeg:*", nullptr, nullptr, nullptr, nullptr, 1234,
                                                nullptr, nullptr);
       },
       "CreateObject",
       "<ContainerID>4</ContainerID><Elements>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/"
       "DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
       "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;&lt;item id=&quot;&quot; "
       "parentID=&quot;4&quot; restricted=&quot;0&quot;&gt;&lt;dc:title&gt;T&lt;/dc:title&gt;"
       "&lt;dc:date&gt;2008-09-12T14:34:04&lt;/dc:date&gt;&lt;upnp:genre&gt;rock&lt;/upnp:genre&gt;"
       "&lt;arib:objectType&gt;ARIB_TB&lt;/arib:objectType&gt;&lt;upnp:channelName&gt;the x "
       "channel&lt;/upnp:channelName&gt;&lt;upnp:channelNr&gt;12345&lt;/upnp:channelNr&gt;"
       "&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;res "
       "protocolInfo=&quot;http-get:*:video/mpeg:*&quot; duration=&quot;00:00:10.000&quot; "
       "dlna:cleartextSize=&quot;1234&quot; dtcp:uploadInfo=&quot;C0000000&quot;&gt;&lt;/res&gt;"
       "&lt;/item&gt;&lt;/DIDL-Lite&gt;</Elements>"},
  };
  for (const Case &c : cases) {
    // clear forgets the recorded requests, so the count below covers this row alone. Answers that
    // were set stay in place.
    stub_.clear();
    stub_.answer(c.action, soap_answer(c.action, k_cds, ""));
    EXPECT_EQ(c.call(), 0) << "line " << c.line;
    // An ASSERT, because the lines below read the last request and make sense only if there is
    // exactly one.
    ASSERT_EQ(stub_.count(), 1u) << "line " << c.line;
    // The line breaks on both sides make this an exact match of the whole header line, with the
    // quotes that SOAP puts around the type and the action.
    EXPECT_NE(stub_.last().header.find("\r\nSOAPACTION: \"" + k_cds + "#" + c.action + "\"\r\n"), std::string::npos)
        << "line " << c.line;
    EXPECT_EQ(sent_arguments(c.action), c.arguments) << "line " << c.line;
    EXPECT_EQ(stub_.last().path, "/cds") << "line " << c.line;
    // Released and reset in every round, so a row that leaves the outputs alone doesn't cause a
    // second release of the previous row's tree or text.
    upnp_xml_release(tree);
    tree = nullptr;
    upnp_mem_deleter{}(text);
    text = nullptr;
  }
}

// Calls that must be refused before anything is sent: 2 stands for a missing or unusable argument
// and 1 for an index without a device. An empty property name or new title counts as missing, and
// so does a null output pointer where the output is the purpose of the call. A browse flag other
// than the two known ones gives 2 as well.
TEST_F(CpCdsActionsTest, MissingArgumentsSendNothing) {
  struct Case {
    int line;
    std::function<int32_t()> call;
    int32_t result;
  };
  upnp_xml_node *tree = nullptr;
  char *text = nullptr;
  const Case cases[] = {
      {__LINE__, [] { return upnp_control_browse_xml(0, "0", "*", 0, 1, nullptr, "BrowseChildren", nullptr); }, 2},
      {__LINE__, [] { return upnp_control_browse_xml(0, "0", "*", 0, 1, nullptr, nullptr, nullptr); }, 2},
      {__LINE__, [] { return upnp_control_browse_xml(0, nullptr, "*", 0, 1, nullptr, "BrowseMetadata", nullptr); }, 2},
      {__LINE__, [] { return upnp_control_browse_xml(0, "0", nullptr, 0, 1, nullptr, "BrowseMetadata", nullptr); }, 2},
      {__LINE__, [] { return upnp_control_browse_xml(30, "0", "*", 0, 1, nullptr, "BrowseMetadata", nullptr); }, 1},
      {__LINE__, [] { return upnp_control_search(0, "0", "*", 0, 1, nullptr, "*", nullptr); }, 2},
      {__LINE__, [&] { return upnp_control_search(0, "0", "*", 0, 1, nullptr, nullptr, &tree); }, 2},
      {__LINE__, [] { return upnp_control_update_object(0, "1", nullptr, "x"); }, 2},
      {__LINE__, [] { return upnp_control_destroy_object(0, nullptr); }, 2},
      {__LINE__, [] { return upnp_control_destroy_object(30, "1"); }, 1},
      {__LINE__, [] { return upnp_control_create_item(0, "4", nullptr, "c", "p", 0, nullptr, nullptr); }, 2},
      {__LINE__, [] { return upnp_control_create_reference(0, "4", "1", nullptr); }, 2},
      {__LINE__, [] { return upnp_cp_get_SearchCapabilities(0, nullptr); }, 2},
      {__LINE__, [] { return upnp_cp_get_SystemUpdateID(0, nullptr); }, 2},
      {__LINE__, [&] { return upnp_cp_get_object_property(0, "1", "", 0, &text); }, 2},
      {__LINE__, [] { return upnp_control_rename_object(0, "1", ""); }, 2},
      {__LINE__, [] { return upnp_control_rename_object(0, "1", nullptr); }, 2},
      {__LINE__, [&] { return upnp_get_compatible_uis(1, nullptr, "*", &text); }, 2},
      {__LINE__, [&] { return upnp_get_compatible_uis(5, "p", "*", &text); }, 1},
  };
  for (const Case &c : cases) {
    stub_.clear();
    EXPECT_EQ(c.call(), c.result) << "line " << c.line;
    // The return value alone would not show that a request had gone out before the refusal.
    EXPECT_EQ(stub_.count(), 0u) << "line " << c.line;
  }
  // Slot 3 was not filled by the fixture and 30 names no device either; both give -1, which keeps
  // "unknown" apart from a stored flag.
  EXPECT_EQ(has_playlist_capability(3), -1);
  EXPECT_EQ(has_playlist_capability(30), -1);
  ASSERT_TRUE(upnp_cp_lock_section());
  // The flag is set directly in the table, so the call is shown to report the stored value.
  g_cp_servers[0].playlist = 1;
  upnp_cp_unlock_section();
  EXPECT_EQ(has_playlist_capability(0), 1);
}

// Follows one output tree through success, a fault and an unreadable answer. The tree has to be
// released after the first two, while the last one leaves none.
TEST_F(CpCdsActionsTest, BrowseAndSearchAnswersBecomeTrees) {
  upnp_xml_node *tree = nullptr;
  stub_.answer("Browse", didl_browse_answer("<DIDL-Lite><item id=\"1\"><dc:title>A</dc:title></item></DIDL-Lite>"));
  ASSERT_EQ(upnp_cp_browse_metadata(0, "1", "*", &tree), 0);
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "NumberReturned"), "1");
  // Only the SOAP level has been parsed: the value of Result is the DIDL-Lite as text with its
  // markup restored, and a caller who needs its elements has to parse it again.
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "Result"),
               "<DIDL-Lite><item id=\"1\"><dc:title>A</dc:title></item></DIDL-Lite>");
  upnp_xml_release(tree);
  // The metadata call takes no range from its caller and asks for one object from index 0 by
  // itself.
  EXPECT_NE(stub_.last().body.find("<StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount>"),
            std::string::npos);

  // A fault comes back with its code and its own tree.
  stub_.answer("Browse", cp_test::soap_fault(701, "No such object"));
  // The return value is the error code from the fault, not a general failure, and the tree holds
  // the fault's details. A caller therefore has to release the tree after an error too.
  EXPECT_EQ(upnp_cp_browse_children(0, "99", "*", 0, 5, nullptr, &tree), 701);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "errorDescription"), "No such object");
  upnp_xml_release(tree);
  upnp_string *answer = nullptr;
  // This form hands out the answer as raw text, not as a tree. It does so for a fault as well, so
  // the string has to be freed although the call returned 701.
  EXPECT_EQ(upnp_control_browse_xml(0, "99", "*", 0, 5, nullptr, UPNP_CP_BROWSE_CHILDREN, &answer), 701);
  ASSERT_NE(answer, nullptr);
  upnp_string_free(answer);

  // One line of text without markup after its first character.
  stub_.answer("Browse", "<just some text without more markup");
  EXPECT_EQ(upnp_cp_browse(0, "1", "*", 0, 1, "", UPNP_CP_BROWSE_METADATA, &tree), UPNP_CLIENT_BAD_RESPONSE);
  // The variable still held the pointer released above, so null shows that the call itself cleared
  // it.
  EXPECT_EQ(tree, nullptr);

  // A search without matches is a success with a tree, not an error.
  stub_.answer("Search", soap_answer("Search", k_cds, "<Result>&lt;DIDL-Lite/&gt;</Result><TotalMatches>0</TotalMatches>"));
  EXPECT_EQ(upnp_control_search(0, "0", "*", 0, 10, "", "upnp:class derivedfrom &quot;object.item&quot;", &tree), 0);
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "TotalMatches"), "0");
  upnp_xml_release(tree);
}

// One object's item comes back detached from its DIDL-Lite, its res made
// absolute against the server; a fault or an empty answer gives no item.
TEST_F(CpCdsActionsTest, ObjectItemIsDetachedWithAbsoluteRes) {
  stub_.answer("Browse", didl_browse_answer("<DIDL-Lite><item id=\"5\"><dc:title>Song</dc:title>"
                                            "<res protocolInfo=\"http-get:*:audio/mpeg:*\">/m/5.mp3</res></item>"
                                            "</DIDL-Lite>"));
  // Preset to a pointer that is neither null nor valid, so that an output the call left untouched
  // would be noticed.
  upnp_xml_node *item = reinterpret_cast<upnp_xml_node *>(1);
  ASSERT_EQ(upnp_cp_get_object_item(0, -1, "5", "*", &item), 0);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name, "item");
  // No sibling is left: the item was taken out of its DIDL-Lite and can be released on its own.
  EXPECT_EQ(item->next, nullptr);
  EXPECT_STREQ(upnp_xml_find_tag_value(item, "dc:title"), "Song");
  // The server sent only the path /m/5.mp3; the stub's base address has been put in front of it.
  EXPECT_EQ(std::string(upnp_xml_find_tag_value(item, "res")), stub_.base() + "/m/5.mp3");
  upnp_xml_release(item);
  EXPECT_NE(stub_.last().body.find("<ObjectID>5</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"),
            std::string::npos);

  // An empty DIDL-Lite gives result 0 and a null item, so a caller has to test the item even after
  // success. The fault gives its code and also a null item.
  const struct {
    int line;
    std::string answer;
    int32_t result;
  } cases[] = {
      {__LINE__, didl_browse_answer("<DIDL-Lite></DIDL-Lite>"), 0},
      {__LINE__, cp_test::soap_fault(701, "No such object"), 701},
  };
  for (const auto &c : cases) {
    stub_.answer("Browse", c.answer);
    item = reinterpret_cast<upnp_xml_node *>(1);
    EXPECT_EQ(upnp_cp_get_object_item(0, -1, "9", "*", &item), c.result) << "line " << c.line;
    EXPECT_EQ(item, nullptr) << "line " << c.line;
  }
  // The count is taken before the two refused calls, and an equal count afterwards shows that
  // neither an empty id nor a null output sent a request.
  const size_t sent = stub_.count();
  EXPECT_EQ(upnp_cp_get_object_item(0, -1, "", "*", &item), 2);
  EXPECT_EQ(upnp_cp_get_object_item(0, -1, "5", "*", nullptr), 2);
  EXPECT_EQ(stub_.count(), sent);
}

TEST_F(CpCdsActionsTest, CreateAnswersGiveTheNewIdAndObject) {
  // The outputs come as a set: if ObjectID or Result is missing, the call fails and hands out
  // neither. In the first row the id 64$7&amp;1 is unescaped once to 64$7&1. The title passes two
  // levels, from R&amp;amp;B through R&amp;B to R&B.
  struct Case {
    int line;
    std::string outputs;
    int32_t result;
    std::string id;
    bool tree;
  };
  const Case cases[] = {
      {__LINE__,
       "<ObjectID>64$7&amp;1</ObjectID><Result>&lt;DIDL-Lite&gt;&lt;item id=&quot;64$7&amp;amp;1&quot;&gt;"
       "&lt;dc:title&gt;R&amp;amp;B&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</Result>",
       0, "64$7&1", true},
      // Without ObjectID nothing is handed out, even with a Result.
      {__LINE__, "<Result>&lt;DIDL-Lite/&gt;</Result>", UPNP_CLIENT_BAD_RESPONSE, "<null>", false},
      {__LINE__, "<ObjectID>5</ObjectID>", UPNP_CLIENT_BAD_RESPONSE, "<null>", false},
  };
  for (const Case &c : cases) {
    stub_.answer("CreateObject", soap_answer("CreateObject", k_cds, c.outputs));
    upnp_xml_node *tree = nullptr;
    char *id = nullptr;
    EXPECT_EQ(upnp_control_create_item(0, "64", "R&B", "object.item.audioItem", "http-get:*:audio/mpeg:*", 0, &tree,
                                       &id),
              c.result)
        << "line " << c.line;
    EXPECT_EQ(take(id), c.id) << "line " << c.line;
    // With both outputs requested, success has to give a tree, and a bad answer must not leave one
    // for the caller to release.
    EXPECT_EQ(tree != nullptr, c.tree) << "line " << c.line;
    if (tree) {
      EXPECT_STREQ(upnp_xml_find_tag_value(tree, "dc:title"), "R&B") << "line " << c.line;
    }
    upnp_xml_release(tree);
  }
  // A refusal by the server keeps its own code, here 720, and gives no id.
  stub_.answer("CreateObject", cp_test::soap_fault(720));
  char *id = nullptr;
  EXPECT_EQ(upnp_control_create_item(0, "64", "T", "c", "p", 0, nullptr, &id), 720);
  EXPECT_EQ(id, nullptr);

  // The new id of a reference comes in NewID, not in ObjectID as for CreateObject.
  stub_.answer("CreateReference", soap_answer("CreateReference", k_cds, "<NewID>64$9</NewID>"));
  EXPECT_EQ(upnp_control_create_reference(0, "64", "1", &id), 0);
  EXPECT_EQ(take(id), "64$9");
  stub_.answer("CreateReference", soap_answer("CreateReference", k_cds, ""));
  // An answer without NewID is a well-formed envelope, yet it fails because there is no id to hand
  // out, and the output is null.
  EXPECT_EQ(upnp_control_create_reference(0, "64", "1", &id), UPNP_CLIENT_BAD_RESPONSE);
  EXPECT_EQ(id, nullptr);
}

TEST_F(CpCdsActionsTest, PropertiesAreReadAndRenamingReplacesTheTitle) {
  // The object's title is "Old & gold". It is written with &amp; in the DIDL-Lite and escaped once
  // more by the helper, so the answer carries &amp;amp;.
  stub_.answer("Browse", didl_browse_answer("<DIDL-Lite><item id=\"1\"><dc:title>Old &amp; gold</dc:title>"
                                            "<upnp:class>object.item</upnp:class></item></DIDL-Lite>"));
  // A property is returned the way it stands in the SOAP answer, with both levels of escaping:
  // "Old & gold" reads Old &amp;amp; gold. With whole set to 1 the tags are included, escaped
  // once. That form can go straight into CurrentTagValue. A property the object lacks is no error:
  // the result is 0 and the value null.
  struct Case {
    int line;
    const char *property;
    int32_t whole;
    std::string value;
  };
  const Case cases[] = {
      {__LINE__, "dc:title", 0, "Old &amp;amp; gold"},
      {__LINE__, "dc:title", 1, "&lt;dc:title&gt;Old &amp;amp; gold&lt;/dc:title&gt;"},
      {__LINE__, "upnp:class", 0, "object.item"},
      {__LINE__, "upnp:album", 0, "<null>"},
  };
  for (const Case &c : cases) {
    char *value = nullptr;
    EXPECT_EQ(upnp_cp_get_object_property(0, "1", c.property, c.whole, &value), 0) << "line " << c.line;
    EXPECT_EQ(take(value), c.value) << "line " << c.line;
    // Without a filter of its own, the call asks the server for just the property it wants to
    // read.
    EXPECT_NE(stub_.last().body.find(std::string("<Filter>") + c.property + "</Filter>"), std::string::npos)
        << "line " << c.line;
  }
  char *value = nullptr;
  // Here the filter and the property are separate arguments, so "*" is sent while dc:title is
  // picked from the answer.
  EXPECT_EQ(upnp_cp_get_filtered_object_property(0, "1", "*", "dc:title", 0, &value), 0);
  EXPECT_EQ(take(value), "Old &amp;amp; gold");
  EXPECT_NE(stub_.last().body.find("<Filter>*</Filter>"), std::string::npos);

  stub_.answer("UpdateObject", soap_answer("UpdateObject", k_cds, ""));
  // Drops the requests recorded so far but keeps the Browse and UpdateObject answers, which the
  // rename needs.
  stub_.clear();
  EXPECT_EQ(upnp_control_rename_object(0, "1", "New <&> title"), 0);
  // Renaming takes two requests: a Browse to learn the current title, then the UpdateObject.
  ASSERT_EQ(stub_.count(), 2u);
  // The current title is sent back with the server's own escaping, since it has to match what the
  // server holds. The new one is escaped for the element and again for the argument, so "<"
  // becomes &lt; and then &amp;lt;, and "&" ends as &amp;amp;.
  EXPECT_EQ(sent_arguments("UpdateObject"),
            "<ObjectID>1</ObjectID><CurrentTagValue>&lt;dc:title&gt;Old &amp;amp; gold&lt;/dc:title&gt;"
            "</CurrentTagValue><NewTagValue>&lt;dc:title&gt;New &amp;lt;&amp;amp;&amp;gt; title&lt;/dc:title&gt;"
            "</NewTagValue>");

  // Without a title the update is refused before it is sent.
  stub_.answer("Browse", didl_browse_answer("<DIDL-Lite><item id=\"1\"></item></DIDL-Lite>"));
  stub_.clear();
  EXPECT_EQ(upnp_control_rename_object(0, "1", "New"), UPNP_CLIENT_INVALID_PARAMETER);
  // One request means that only the Browse went out: without a current title there is nothing to
  // put into CurrentTagValue.
  EXPECT_EQ(stub_.count(), 1u);
  stub_.answer("Browse", cp_test::soap_fault(701));
  // A fault of the first step is returned unchanged.
  EXPECT_EQ(upnp_control_rename_object(0, "1", "New"), 701);
}

TEST_F(CpCdsActionsTest, QueriesReadTheirOutputs) {
  struct Id {
    int line;
    std::string answer;
    int32_t result;
    uint32_t id;
  };
  // The id is an unsigned 32-bit number, so 4294967295 is the largest one accepted. Text that
  // isn't a plain number, a negative one, a missing element and an answer without markup all give
  // 7, the value of UPNP_CLIENT_BAD_RESPONSE. A fault gives its own code instead.
  const Id ids[] = {
      {__LINE__, soap_answer("GetSystemUpdateID", k_cds, "<Id>42</Id>"), 0, 42},
      {__LINE__, soap_answer("GetSystemUpdateID", k_cds, "<Id>4294967295</Id>"), 0, 4294967295u},
      {__LINE__, soap_answer("GetSystemUpdateID", k_cds, "<Id>x42</Id>"), 7, 0},
      {__LINE__, soap_answer("GetSystemUpdateID", k_cds, "<Id>-1</Id>"), 7, 0},
      {__LINE__, soap_answer("GetSystemUpdateID", k_cds, ""), 7, 0},
      {__LINE__, "no markup at all", 7, 0},
      {__LINE__, cp_test::soap_fault(501), 501, 0},
  };
  for (const Id &c : ids) {
    stub_.answer("GetSystemUpdateID", c.answer);
    // Starts at 99 so that the 0 expected after a failure must have been written by the call.
    uint32_t id = 99;
    EXPECT_EQ(upnp_cp_get_SystemUpdateID(0, &id), c.result) << "line " << c.line;
    EXPECT_EQ(id, c.id) << "line " << c.line;
  }
  stub_.answer("GetSearchCapabilities", soap_answer("GetSearchCapabilities", k_cds, "<SearchCaps>dc:title,upnp:class</SearchCaps>"));
  // An element that is present but empty is a valid answer and gives "". A missing element is an
  // error, as the first test shows with its empty answers.
  stub_.answer("GetSortCapabilities", soap_answer("GetSortCapabilities", k_cds, "<SortCaps></SortCaps>"));
  char *caps = nullptr;
  EXPECT_EQ(upnp_cp_get_SearchCapabilities(0, &caps), 0);
  EXPECT_EQ(take(caps), "dc:title,upnp:class");
  EXPECT_EQ(upnp_cp_get_SortCapabilities(0, &caps), 0);
  EXPECT_EQ(take(caps), "");
}

TEST_F(CpCdsActionsTest, CompatibleUisSendTheProfileEscaped) {
  const std::string ruis = UPNP_CP_SERVICE_TYPE_RUIS;
  // The "&" in the address is &amp; within the listing and &amp;amp; after the escaping below.
  // Reading it back through both levels has to give a=1&b=2.
  const std::string listing =
      "<?xml version=\"1.0\"?><uilist xmlns=\"urn:schemas-upnp-org:remoteui:uilist-1-0\"><ui><uiID>1</uiID>"
      "<protocol shortName=\"HTML\"><uri>http://h:1/ui?a=1&amp;b=2</uri></protocol></ui></uilist>";
  char *escaped = upnp_xml_escape_cond(listing.c_str(), false);
  stub_.answer("GetCompatibleUIs", soap_answer("GetCompatibleUIs", ruis, std::string("<UIListing>") + escaped +
                                                                             "</UIListing>"));
  upnp_mem_deleter{}(escaped);
  char *uri = nullptr;
  EXPECT_EQ(upnp_get_compatible_ui_uri(1, &uri), 0);
  EXPECT_EQ(take(uri), "http://h:1/ui?a=1&b=2");
  // The remote-UI service has its own control URL, so the request must not go to the /cds path of
  // the media server.
  EXPECT_EQ(stub_.last().path, "/ruis");
  EXPECT_NE(stub_.last().header.find("SOAPACTION: \"" + ruis + "#GetCompatibleUIs\""), std::string::npos);
  // The library supplies the device profile, which is an XML document inside an argument and
  // therefore escaped once. Its line ends are sent as &#13;&#10; because an XML parser turns a
  // literal carriage return and line feed into a single line feed.
  EXPECT_EQ(sent_arguments("GetCompatibleUIs"),
            "<InputDeviceProfile>&lt;?xml version=&quot;1.0&quot; encoding=&quot;utf-8&quot; ?&gt;&#13;&#10;"
            "&lt;deviceprofile xmlns=&quot;urn:schemas-upnp-org:remoteui:devprofile-1-0&quot; "
            "xmlns:xsi=&quot;http://www.w3.org/2001/XMLSchema-instance&quot; "
            "xsi:schemaLocation=&quot;urn:schemas-upnp-org:remoteui:devprofile-1-0 DeviceProfile.xsd&quot;&gt;&#13;&#10;"
            "&lt;protocol shortName=&quot;ZR-LCX&quot;/&gt;&#13;&#10;&lt;/deviceprofile&gt;</InputDeviceProfile>"
            "<UIFilter>*</UIFilter>");
  // A listing without any uri and an answer without a listing both count as bad responses,
  // although each is well-formed.
  stub_.answer("GetCompatibleUIs", soap_answer("GetCompatibleUIs", ruis, "<UIListing>&lt;uilist/&gt;</UIListing>"));
  EXPECT_EQ(upnp_get_compatible_ui_uri(1, &uri), UPNP_CLIENT_BAD_RESPONSE);
  stub_.answer("GetCompatibleUIs", soap_answer("GetCompatibleUIs", ruis, ""));
  EXPECT_EQ(upnp_get_compatible_ui_uri(1, &uri), UPNP_CLIENT_BAD_RESPONSE);
  // After the failed calls the output is null, so a caller has nothing to free.
  EXPECT_EQ(uri, nullptr);
}

}  // namespace
