// The XML command frame, the shared command rules, the proxy state and the
// ioctl lookup, without the engine: what a command document reads and what
// its answer says.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cp_test_support.h"
#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_proxy.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

// Ties a parsed document to a scope. Nodes, names and values reached through root belong to the
// tree, so a pointer taken from it is good only while the Tree object lives.
struct Tree {
  upnp_xml_node *root;
  explicit Tree(const char *text) : root(upnp_xml_parse(text)) {}
  ~Tree() { upnp_xml_release(root); }
};

using cp_test::take;

class LcxFrame : public ::testing::Test {
 protected:
  // Runs afresh before each test. The memory layer comes first because the trees and answer
  // strings of the tests are built on it.
  void SetUp() override {
    upnp_mem_init();
    upnp_client_register_errors();
  }
};

TEST_F(LcxFrame, CommandTableHasEveryNameOnceAndAnswersUnbuiltRowsWithCode2) {
  int rows = 0;
  // The table ends at the row whose name is null. Comparing addresses also catches duplicates:
  // whichever row the lookup gives for a repeated name, the other row with that name fails here.
  for (const zr_lcx_xml_cmd *row = g_zr_lcx_xml_cmds; row->name; ++row, ++rows)
    EXPECT_EQ(zr_lcx_xml_find_cmd(row->name), row) << row->name;
  // A row added or removed without changing the constant fails here.
  EXPECT_EQ(rows, ZR_LCX_XML_CMD_COUNT);
  EXPECT_EQ(zr_lcx_xml_find_cmd("getsessioninfo"), nullptr);

  // A session that is valid but in no session list: unknown names answer
  // "Unknown command", with the cmdseq echoed.
  zr_lcx_session session{};
  session.api = 1;
  session.socket = -1;
  // Two commands side by side, one with a cmdseq and one without. The call takes the first and
  // goes on through its siblings, giving one answer for each.
  Tree document("<r><getvolume cmdseq=\"1\"/><Nope/></r>");
  std::string answer = take(zr_lcx_process_cmds_simple(document.root->child, &session));
  // A zero byte separates the answers. The expected text is joined from separate pieces because a
  // single literal with a zero inside would be cut there when turned into a std::string.
  EXPECT_EQ(answer, std::string("<getvolume cmdseq=\"1\"><Result code=\"2\">Unknown command</Result></getvolume>") +
                        '\0' + "<Nope><Result code=\"2\">Unknown command</Result></Nope>");
  EXPECT_EQ(take(zr_lcx_process_cmds_simple(nullptr, &session)), ZR_LCX_XML_PARSE_FAILURE);
  // With api at 0 the session counts as invalid, and that is decided before the commands matter:
  // the document that gave two answers above now gives none.
  session.api = 0;
  EXPECT_EQ(take(zr_lcx_process_cmds_simple(nullptr, &session)), "<null>");
  EXPECT_EQ(take(zr_lcx_process_cmds_simple(document.root->child, &session)), "<null>");
}

TEST_F(LcxFrame, AnswerBuildersEchoCmdseqEscapedAndWriteResultAndIndex) {
  Tree command("<Get cmdseq=\"a&quot;b&amp;&lt;\"/>");
  // Built from the inside out: open the answer, add an element, then close with result and index.
  // The opening tag takes the name passed in, but the closing tag takes the command's own name,
  // hence TransportInfo closed by Get. The value "<raw/>" goes in unescaped, so callers must pass
  // text that is already fit for XML.
  std::string answer = take(zr_lcx_xml_result(zr_lcx_xml_add_element(
                                                   zr_lcx_xml_answer_open(command.root, "TransportInfo", 16, 1), "X", "<raw/>"),
                                               command.root, "OK", 0, 3));
  EXPECT_EQ(answer, "<TransportInfo cmdseq=\"a&quot;b&amp;&lt;\"><X><raw/></X><Result code=\"0\">OK</Result>"
                    "<Index>3</Index></Get>");
  // Parsing the answer again shows that the escaping round-trips: the attribute comes back as
  // a"b&<, the value the command carried. The parser accepts the differing end tag.
  Tree back(answer.c_str());
  ASSERT_NE(back.root, nullptr);
  EXPECT_STREQ(upnp_xml_find_attribute_value(back.root, "cmdseq"), "a\"b&<");
  // Without a string to extend, the result call opens the answer itself under the command's name.
  // An index of -1 leaves out the Index element.
  EXPECT_EQ(take(zr_lcx_xml_result(nullptr, command.root, "Not found", 9, -1)),
            "<Get cmdseq=\"a&quot;b&amp;&lt;\"><Result code=\"9\">Not found</Result></Get>");
  EXPECT_EQ(take(zr_lcx_xml_add_element(nullptr, "V", nullptr)), "<V></V>");
}

TEST_F(LcxFrame, ResultFromResponseCopiesOneElementOrAnswersInvalidResponse) {
  Tree command("<GetTransportInfo/>");
  // Only the first response is usable: its R element carries a namespace prefix and has an element
  // inside. The copy drops both the prefix and the xmlns attribute. An R without a prefix, an
  // empty one, one with bare text, a cut-off one and a null response each answer code 7, still
  // followed by the index.
  struct Case {
    const char *response;
    const char *expected;
    // Line of the table row, printed on failure, since the expectation in the loop has the same
    // line for each row.
    int line;
  } cases[] = {
      {"<s:Body><u:R xmlns:u=\"x\"><State>PLAYING</State></u:R></s:Body>",
       "<Result code=\"0\">OK</Result><Index>2</Index><R><State>PLAYING</State></R>", __LINE__},
      {"<s:Body><R><State>PLAYING</State></R></s:Body>", "<Result code=\"7\">Invalid response</Result><Index>2</Index>",
       __LINE__},
      {"<u:R/>", "<Result code=\"7\">Invalid response</Result><Index>2</Index>", __LINE__},
      {"<u:R>X</u:R>", "<Result code=\"7\">Invalid response</Result><Index>2</Index>", __LINE__},
      {"<u:R>XY", "<Result code=\"7\">Invalid response</Result><Index>2</Index>", __LINE__},
      {nullptr, "<Result code=\"7\">Invalid response</Result><Index>2</Index>", __LINE__},
  };
  for (const Case &c : cases) {
    std::string answer =
        take(zr_lcx_xml_result_from_response(upnp_string_create("<A>", 0), command.root, c.response, "R", 2));
    EXPECT_EQ(answer, std::string("<A>") + c.expected + "</GetTransportInfo>") << "line " << c.line;
  }
}

TEST_F(LcxFrame, UpdateEventsFromGenaBodies) {
  // The element is copied as it stands, attributes and escapes included, so &lt;Event/&gt; stays
  // escaped. A prefix is dropped, as s:SystemUpdateID shows, and the name must match whole:
  // XSystemUpdateID is not taken for SystemUpdateID. A negative index or an element that is never
  // closed gives no event.
  struct Case {
    bool renderer;
    int32_t index;
    const char *body;
    const char *expected;
    int line;
  } cases[] = {
      {true, 1, "<e:propertyset><LastChange>&lt;Event/&gt;</LastChange></e:propertyset>",
       "<RendererUpdated><Index>1</Index><Sequence>4</Sequence><LastChange>&lt;Event/&gt;</LastChange></RendererUpdated>",
       __LINE__},
      {true, 1, "<e:propertyset><LastChange val=\"x\"/><Other/></e:propertyset>",
       "<RendererUpdated><Index>1</Index><Sequence>4</Sequence><LastChange val=\"x\"/></RendererUpdated>", __LINE__},
      {true, 1, "<e:propertyset><LastChange>", "<null>", __LINE__},
      {true, -1, "<LastChange/>", "<null>", __LINE__},
      {false, 0,
       "<e:propertyset><e:property><ContainerUpdateIDs>0$1,5&amp;</ContainerUpdateIDs></e:property></e:propertyset>",
       "<ServerUpdated><Index>0</Index><Sequence>4</Sequence><ContainerUpdateIDs>0$1,5&amp;</ContainerUpdateIDs>"
       "</ServerUpdated>",
       __LINE__},
      {false, 0,
       "<e:propertyset><e:property><s:SystemUpdateID>9</s:SystemUpdateID></e:property>"
       "<e:property><XSystemUpdateID>8</XSystemUpdateID></e:property></e:propertyset>",
       "<ServerUpdated><Index>0</Index><Sequence>4</Sequence><SystemUpdateID>9</SystemUpdateID></ServerUpdated>",
       __LINE__},
      {false, 0, "<e:propertyset><e:property><XSystemUpdateID>8</XSystemUpdateID></e:property></e:propertyset>",
       "<null>", __LINE__},
  };
  for (const Case &c : cases) {
    // The 4 is the event's sequence number, found again in each expected Sequence element.
    upnp_string *event = c.renderer ? zr_lcx_subscription_renderer_event(c.index, 4, c.body)
                                    : zr_lcx_subscription_server_event(c.index, 4, c.body);
    EXPECT_EQ(take(event), c.expected) << "line " << c.line;
  }
  // Removed events carry the name escaped twice and no UDN.
  EXPECT_EQ(take(zr_lcx_event_device_removed_simple(nullptr, 3, 0, 1, "A&B")),
            "<RendererRemoved><Renderer index=\"3\" selected=\"false\"><Name>A&amp;amp;B</Name></Renderer>"
            "</RendererRemoved>");
  EXPECT_EQ(take(zr_lcx_event_device_removed_simple(nullptr, 3, 1, 7, "A")), "<null>");
}

TEST_F(LcxFrame, Extractors) {
  // Code 2 is also the answer when no code can be read, as for null text or a Result element
  // without a code.
  EXPECT_EQ(zr_lcx_getXmlResultCode(nullptr), 2);
  EXPECT_EQ(zr_lcx_getXmlResultCode("<X><Result code=\"705\">Locked</Result></X>"), 705);
  EXPECT_EQ(zr_lcx_getXmlResultCode("<Result>"), 2);
  // The start text leaves off the closing bracket so that attributes may follow it: from <Index
  // x="1">42 the number after the bracket is read. Missing or non-numeric content gives 0, which a
  // caller can't tell from a real 0.
  EXPECT_EQ(zr_lcx_extractXmlUintValue("<A><Index x=\"1\">42</Index>", "<Index"), 42u);
  EXPECT_EQ(zr_lcx_extractXmlUintValue("<Index>x</Index>", "<Index"), 0u);
  EXPECT_EQ(zr_lcx_extractXmlUintValue("<Index>1", ""), 0u);
  EXPECT_EQ(zr_lcx_extractXmlIntValue("<Index>-7</Index>", "<Index>"), -7);
  EXPECT_EQ(zr_lcx_extractXmlIntValue("<Index>", "<Index"), 0);

  // An empty result and no result differ. <A/> is found and has empty content, or comes back whole
  // when the tags are wanted, while an element that is absent or lacks its end tag gives nothing.
  // Entities are decoded only when unescape is set: v&amp;w becomes v&w.
  struct Case {
    const char *text;
    const char *start;
    const char *end;
    int32_t with_tags;
    int32_t unescape;
    const char *expected;
    int line;
  } cases[] = {
      {"<A/>", "<A", "</A>", 0, 0, "", __LINE__},
      {"<A/>", "<A", "</A>", 1, 0, "<A/>", __LINE__},
      {"<R><A x=\"1\">v&amp;w</A></R>", "<A", "</A>", 0, 0, "v&amp;w", __LINE__},
      {"<R><A x=\"1\">v&amp;w</A></R>", "<A", "</A>", 0, 1, "v&w", __LINE__},
      {"<R><A>v</A></R>", "<A>", "</A>", 1, 0, "<A>v</A>", __LINE__},
      {"<R><A>v", "<A>", "</A>", 0, 0, "<null>", __LINE__},
      {"<R><A>", "<A>", "</A>", 0, 0, "<null>", __LINE__},
      {"<R><B>v</B>", "<A>", "</A>", 0, 0, "<null>", __LINE__},
      {"", "<A>", "</A>", 0, 0, "<null>", __LINE__},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(zr_lcx_extractXmlValue(c.text, c.start, c.end, c.with_tags, c.unescape)), c.expected)
        << "line " << c.line;
  // The value runs from the end of the search text to the next quote. Without that closing quote
  // there is no value, however much text follows.
  EXPECT_EQ(take(zr_lcx_extractXmlAttributeValue("<Q id=\"12-3\"/>", "id=\"")), "12-3");
  EXPECT_EQ(take(zr_lcx_extractXmlAttributeValue("<Q id=\"12", "id=\"")), "<null>");
  EXPECT_EQ(take(zr_lcx_extractXmlAttributeValue("<Q id=\"", "id=\"")), "<null>");

  // With a last argument of 0 the elements inside Result come back as a sibling list. The caller
  // owns it and releases it through its head.
  upnp_xml_node *nodes = zr_lcx_parseXmlValue("<B><Result><item id=\"1\"/><item id=\"2\"/></Result></B>", "<Result>",
                                              "</Result>", 0);
  ASSERT_NE(nodes, nullptr);
  EXPECT_STREQ(nodes->name, "item");
  ASSERT_NE(nodes->next, nullptr);
  EXPECT_STREQ(upnp_xml_find_attribute_value(nodes->next, "id"), "2");
  upnp_xml_release(nodes);
  // With 1 the Result element itself is the root, and the text in front of it is skipped.
  upnp_xml_node *whole = zr_lcx_parseXmlValue("x<Result><a/></Result>", "<Result>", "</Result>", 1);
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole->name, "Result");
  upnp_xml_release(whole);
  EXPECT_EQ(zr_lcx_parseXmlValue("<Result>", "<Result>", "</Result>", 0), nullptr);
}

TEST_F(LcxFrame, LookupsReachLaterCommandsOnlyWhenWide) {
  Tree document("<r><GetVolume><Other><Deep>d</Deep></Other></GetVolume><Next><Index>2</Index><Deep>e</Deep></Next></r>");
  const upnp_xml_node *first = document.root->child;
  // Index stands under Next, a later sibling of the starting command. The wide lookup walks on to
  // it, while the child lookup keeps to the command's own subtree, though at any depth: it finds
  // Deep two levels down.
  EXPECT_STREQ(zr_lcx_wide_value(first, "Index"), "2");
  EXPECT_EQ(zr_lcx_child_value(first, "Index"), nullptr);
  EXPECT_STREQ(zr_lcx_child_value(first, "Deep"), "d");
  const upnp_xml_node *deep = zr_lcx_find_wide(first, "Deep");
  ASSERT_NE(deep, nullptr);
  // The search resumes after the node last found. With wide set it leaves GetVolume and reaches
  // the "e" under Next; without it the search ends with the first command.
  const upnp_xml_node *again = zr_lcx_find_next(first, deep, "Deep", 1);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->value, "e");
  EXPECT_EQ(zr_lcx_find_next(first, deep, "Deep", 0), nullptr);
  // A wide lookup also considers the node it starts from.
  Tree self("<Index>5</Index>");
  EXPECT_STREQ(zr_lcx_wide_value(self.root, "Index"), "5");

  // A missing or empty element gives the fallback, and the word "none" gives the caller's own
  // value for it. Other text is read as a leading number: " -4x" gives -4, "+12" gives 12 and
  // "abc" gives 0, not the fallback.
  struct Case {
    const char *document;
    int32_t fallback;
    int32_t none;
    int32_t expected;
    int line;
  } cases[] = {
      {"<C><Index>3</Index></C>", 7, -1, 3, __LINE__},   {"<C><Index></Index></C>", 7, -1, 7, __LINE__},
      {"<C/>", 7, -1, 7, __LINE__},                      {"<C><Index>none</Index></C>", 7, -1, -1, __LINE__},
      {"<C><Index>none</Index></C>", 7, -2, -2, __LINE__}, {"<C><Index>abc</Index></C>", 7, -1, 0, __LINE__},
      {"<C><Index> -4x</Index></C>", 7, -1, -4, __LINE__}, {"<C><Index>+12</Index></C>", 7, -1, 12, __LINE__},
  };
  for (const Case &c : cases) {
    Tree command(c.document);
    EXPECT_EQ(zr_lcx_device_index(command.root, "Index", c.fallback, 1, c.none), c.expected) << "line " << c.line;
  }

  struct Flag {
    const char *text;
    int32_t true_flag;
    int32_t tri;  // from a present value of 5
    int32_t digit_led;
  } flags[] = {
      {"true", 1, 1, 0}, {"True", 0, 5, 0}, {"false", 0, 0, 0}, {"", 0, 5, 0},
      {nullptr, 0, 5, 0}, {"1", 0, 5, 1},   {"-1", 0, 5, 0},    {"9x", 0, 5, 1},
  };
  // Matching is exact, so "True" is not true. The tri-state changes the present value only for
  // "true" and "false" and otherwise keeps the 5. The digit test looks at the first character
  // alone: "9x" passes, "-1" does not.
  for (const Flag &f : flags) {
    const std::string label = f.text ? f.text : "<null>";
    EXPECT_EQ(zr_lcx_true_flag(f.text), f.true_flag) << label;
    EXPECT_EQ(zr_lcx_tri_state(f.text, 5), f.tri) << label;
    EXPECT_EQ(zr_lcx_digit_led(f.text), f.digit_led) << label;
  }

  Tree nested("<SessionInfo><A x=\"&amp;\">1</A></SessionInfo>");
  int32_t owned = 0;
  // A value made of elements has to be written out as new text, and owned tells the caller to free
  // it. The attribute is escaped again on the way out.
  const char *serialised = zr_lcx_serialised_value(nested.root, &owned);
  EXPECT_EQ(owned, 1);
  EXPECT_STREQ(serialised, "<A x=\"&amp;\">1</A>");
  if (owned) zr_lcx__free(const_cast<char *>(serialised));
}

TEST_F(LcxFrame, IoctlLookup) {
  // A command name must end at a blank or at the end of the text, so "StopLCXx" is unknown. Blanks
  // and tabs before the argument are skipped, those after it are kept. SetLCXMode without an
  // argument fails with 2 but still reports its code and an empty argument; a name not found gives
  // code -1 and a null argument.
  struct Case {
    const char *command;
    int32_t rc;
    int32_t code;
    const char *argument;
    int line;
  } cases[] = {
      {"StopLCX", 0, 6, "", __LINE__},
      {"StopLCX now", 0, 6, "now", __LINE__},
      {"StopLCXx", 9, -1, nullptr, __LINE__},
      {"SetLCXMode", 2, 1, "", __LINE__},
      {"SetLCXMode \t Mobile ", 0, 1, "Mobile ", __LINE__},
      {"GetLCXStationaryURL", 0, 10, "", __LINE__},
      {"", 2, -1, nullptr, __LINE__},
  };
  for (const Case &c : cases) {
    const zr_lcx_ioctl_cmd *row = nullptr;
    // Starts at 0, not -1, so that the -1 of a failed lookup is seen to be written by the call.
    int32_t code = 0;
    const char *argument = nullptr;
    EXPECT_EQ(zr_lcx_get_ioctl_cmd(c.command, g_zr_lcx_ioctl_cmds, &row, &code, &argument), c.rc) << "line " << c.line;
    EXPECT_EQ(code, c.code) << "line " << c.line;
    EXPECT_EQ(argument ? std::string(argument) : "<null>", c.argument ? c.argument : "<null>") << "line " << c.line;
  }
  EXPECT_EQ(zr_lcx_get_ioctl_cmd("StopLCX", nullptr, nullptr, nullptr, nullptr), 2);
  // Filled beforehand to show that an unknown command empties the output.
  char out[8] = "x";
  EXPECT_EQ(zr_lcx_call_ioctl_handler(nullptr, g_zr_lcx_ioctl_cmds, "Nothing", sizeof out, out), 9);
  EXPECT_STREQ(out, "");
}

TEST_F(LcxFrame, ProxyModeStaysStandaloneAndNamesItsState) {
  char out[32];
  EXPECT_EQ(zr_lcx_proxy_ioctl_getstate(nullptr, nullptr, sizeof out, out), 0);
  EXPECT_STREQ(out, "Standalone");
  // The trailing blank is what the lookup above leaves on an argument. This text, a null one and
  // "Stationary" are refused with 2; "Standalone" is accepted, and the mode read afterwards is
  // still standalone.
  EXPECT_EQ(zr_lcx_proxy_ioctl_setmode(nullptr, "Mobile ", sizeof out, out), 2);
  EXPECT_EQ(zr_lcx_proxy_ioctl_setmode(nullptr, nullptr, sizeof out, out), 2);
  EXPECT_EQ(zr_lcx_proxy_ioctl_setmode(nullptr, "Stationary", sizeof out, out), 2);
  EXPECT_EQ(zr_lcx_proxy_ioctl_setmode(nullptr, "Standalone", sizeof out, out), 0);
  EXPECT_EQ(zr_lcx_get_proxy_mode(), ZR_LCX_PROXY_STANDALONE);
  EXPECT_EQ(zr_lcx_proxy_ioctl_getstationary(nullptr, nullptr, sizeof out, out), 0);
  EXPECT_STREQ(out, "0");
  EXPECT_EQ(zr_lcx_is_proxy_client(0), 0);
}

}  // namespace
