/*
 * Checks the upnp_xml functions directly: parsing, the whole-document check, size limits,
 * searching, building, copying, escaping and the small scanners. The larger tests are tables whose
 * rows carry their source line, and most tree shapes are compared as text made by dump. Tests that
 * build trees run in XmlTest, which notes the module's memory use before the body and expects the
 * same figure afterwards, so a tree or string left unreleased fails the test. Some tests make
 * allocations fail after a given count and switch that off again with -1. XmlLogTest adds a log
 * file on top of the same fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zm_test_util.h"

namespace {

// A compact picture of a tree: name, [attributes in list order], {value}
// when not NULL, (children); siblings separated by a blank.
std::string dump(const upnp_xml_node *node) {
  // A failed parse thus compares as plain text, and a row can expect "NULL" like any other tree.
  if (!node) return "NULL";
  std::string out;
  // The loop walks the siblings and the recursion walks the children, so a dump starting at an
  // inner node also shows the siblings that follow it. Recursion depth equals tree depth, which is
  // fine for small trees but not for the 100000-level one built further down.
  for (; node; node = node->next) {
    if (!out.empty()) out += ' ';
    out += node->name ? node->name : "<null>";
    if (node->attributes) {
      out += '[';
      for (const upnp_xml_attribute *a = node->attributes; a; a = a->next) {
        if (a != node->attributes) out += ' ';
        // Both texts are appended as C strings, so neither the name nor the value of an attribute
        // may be null here.
        out += std::string(a->name) + "={" + a->value + "}";
      }
      out += ']';
    }
    // An empty value still prints its braces, which is how "a{}" for <a></a> is told from "a" for
    // <a/>.
    if (node->value) out += std::string("{") + node->value + "}";
    if (node->child) out += "(" + dump(node->child) + ")";
  }
  return out;
}

// Lets a tree held by a local variable be released when the test body ends, also after a failed
// ASSERT. That happens before TearDown compares memory, so such trees never count as leaks.
struct tree_deleter {
  void operator()(upnp_xml_node *node) const { upnp_xml_release(node); }
};
using tree_ptr = std::unique_ptr<upnp_xml_node, tree_deleter>;

// The text may be a temporary that dies right after the call, as in parse(nested(...)). The tests
// read names and values later, so they rely on the tree holding its own copies.
tree_ptr parse(const std::string &text) { return tree_ptr(upnp_xml_parse(text.c_str())); }

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // Taken after the init call, so that whatever the module already holds at this point is not
    // blamed on the test.
    baseline_ = upnp_mem_used();
  }
  void TearDown() override {
    // A failed ASSERT can leave a test body while allocation failure is still armed; it is
    // switched off here so that it cannot spill over into later tests.
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), baseline_) << "memory of the module was not released";
  }
  int32_t baseline_ = 0;
};

struct parse_case {
  // Filled with __LINE__ in each row, so a failure names the row and not the shared loop.
  int line;
  const char *text;
  const char *tree;  // dump of the result, "NULL" for no tree
  // For a regular element this is the index of its last '>', counted from zero: the 8 characters
  // of <a>x</a> give 7. Where the text ends inside a start tag it is the length of the text, as
  // with the 8 characters of <a x="1" that give 8.
  int32_t consumed;  // of the root; -1 when not checked
};

TEST_F(XmlTest, ParsesWellFormedLenientAndMalformedInput) {
  // Attributes are listed last first, so x, y, z in the text come out as z, y, x. An end tag
  // closes the innermost open element whatever its name: in <a><b>1</b><c>2</a> the last tag
  // closes c, a stays open to the end of the text, and consumed is 19 instead of 18. A quote that
  // is never closed makes the value run to the end of the text with its opening quote kept.
  const parse_case cases[] = {
      // Well-formed documents.
      {__LINE__, "<a>x</a>", "a{x}", 7},
      {__LINE__, "<a>x&amp;y</a>", "a{x&y}", -1},
      {__LINE__, "<a><b/><c/></a>", "a(b c)", 14},
      {__LINE__, "<a x=\"1\" y=\"2\" z=\"3\"/>", "a[z={3} y={2} x={1}]", 21},
      {__LINE__, "<a></a>", "a{}", 6},
      {__LINE__, "<a/>", "a", 3},
      {__LINE__, "<a />", "a", 4},
      {__LINE__, "<a x=\"1\"/>", "a[x={1}]", 9},
      {__LINE__, "<a x=\"&lt;b&gt; &#233;\"/>", "a[x={<b> \xE9}]", -1},
      {__LINE__, "<a>x</a><b/>", "a{x}", 7},
      {__LINE__,
       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
       "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag></u:Browse></s:Body></s:Envelope>",
       "s:Envelope[xmlns:s={http://schemas.xmlsoap.org/soap/envelope/}](s:Body(u:Browse[xmlns:u={urn:"
       "schemas-upnp-org:service:ContentDirectory:1}](ObjectID{0} BrowseFlag{BrowseDirectChildren})))",
       -1},
      // Prolog, comments and DOCTYPE before the root are passed over.
      {__LINE__, "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a><a/>", "a", 46},
      {__LINE__, "<!-- <b/> --><a/>", "a", -1},
      // Text around children is dropped; so are comments and CDATA.
      {__LINE__, "<a>t1<b/>t2<c/>t3</a>", "a(b c)", -1},
      {__LINE__, "<a>\n  <b>1</b>\n  <c>2</c>\n</a>", "a(b{1} c{2})", -1},
      {__LINE__, "<a><![CDATA[x<y]]></a>", "a", -1},
      {__LINE__, "<a><!-- <b/> --><c/></a>", "a(c)", -1},
      {__LINE__, "<a><?pi x?><b/></a>", "a(b)", -1},
      // Attribute value forms.
      {__LINE__, "<a x='1' y=\"2\" z=\"p>q\" w=3>v</a>", "a[w={3} z={p>q} y={2} x={1}]{v}", -1},
      {__LINE__, "<a x = \"1\">v</a>", "a[x={1}]{v}", -1},
      {__LINE__, "<a x=\"it's\"/>", "a[x={it's}]", -1},
      {__LINE__, "<a x='say \"hi\"'/>", "a[x={say \"hi\"}]", -1},
      {__LINE__, "<a x=\"a/b\"/>", "a[x={a/b}]", -1},
      // Blanks before '>' of a start tag.
      {__LINE__, "<a x=\"1\"  >v</a>", "a[x={1}]{v}", -1},
      {__LINE__, "<a  >v</a>", "a{v}", -1},
      // A line break ends a name through the removal of trailing controls.
      {__LINE__, "<a\n x=\"1\">v</a>", "a[x={1}]{v}", -1},
      {__LINE__, "<a>x\r\n</a>", "a{x}", -1},
      // Irregular end tags: the tree is kept.
      {__LINE__, "<a>x</ab>", "a{x}", 8},
      {__LINE__, "<a>x</b>", "a{x}", 7},
      {__LINE__, "<a><b>1</b><c>2</a>", "a(b{1} c{2})", 19},
      {__LINE__, "<a><b>x</b>", "a(b{x})", 11},
      {__LINE__, "<a>x", "a", 3},
      {__LINE__, "<a><b>x", "a(b)", -1},
      // Text that ends inside markup.
      {__LINE__, "<a x=\"1\"", "a[x={1}]", 8},
      {__LINE__, "<a x=\"1>v</a>", "a[x={\"1>v</a>}]", 13},
      {__LINE__, "<a><", "a", 3},
      {__LINE__, "<a><!-- x", "a", 9},
      {__LINE__, "<a><![CDATA[x", "a", 13},
      {__LINE__, "<a/", "a", 3},
      // No element at all.
      {__LINE__, "", "NULL", -1},
      {__LINE__, "just text", "NULL", -1},
      {__LINE__, "<?xml version=\"1.0\"?>", "NULL", -1},
      {__LINE__, "<!-- <a/> -->", "NULL", -1},
      {__LINE__, "<a", "NULL", -1},
      {__LINE__, "<a x=\"1 />", "a[x={\"1 />}]", 10},
      {__LINE__, "<a\"b>", "NULL", -1},
      {__LINE__, "<", "NULL", -1},
  };
  for (const auto &c : cases) {
    tree_ptr tree = parse(c.text);
    EXPECT_EQ(dump(tree.get()), c.tree) << "line " << c.line;
    // Rows that expect no tree have no root to ask, and -1 marks rows where only the shape
    // matters.
    if (tree && c.consumed >= 0) {
      EXPECT_EQ(tree->consumed, c.consumed) << "line " << c.line;
    }
  }
}

// Gives depth elements inside one another with "x" in the innermost; nested(2) is <a><a>x</a></a>.
std::string nested(int depth) {
  std::string text;
  // Each level adds three characters for the start tag and four for the end tag, hence the factor
  // 7.
  text.reserve(static_cast<size_t>(depth) * 7);
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// The lenient parser keeps what it can of a document cut short; the
// document check tells a whole document from one that is empty, blank, cut
// short, mismatched or of another root.
TEST(XmlDocumentTest, TellsWholeDocumentsFromBrokenOnes) {
  const struct {
    int line;
    const char *text;
    // Null accepts a root of any name. Otherwise the whole name must match, so <scpdx/> is refused
    // when "scpd" is asked for.
    const char *root;
    bool whole;
  } cases[] = {
      {__LINE__, "<scpd/>", "scpd", true},
      {__LINE__, "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- c --><scpd a=\"x>y\"><b>t&amp;</b><c/></scpd>\n", "scpd",
       true},
      {__LINE__, "<!DOCTYPE r [<!ENTITY e \"v\">]><r><![CDATA[<not a tag>]]></r>", "r", true},
      {__LINE__, "<r><b></b ></r><!-- after --><?pi x?>  ", nullptr, true},
      {__LINE__, "", nullptr, false},
      {__LINE__, "\n", nullptr, false},
      {__LINE__, " \t\r\n ", nullptr, false},
      {__LINE__, "<?xml version=\"1.0\"?>", nullptr, false},
      {__LINE__, "<scpd><actionList>", "scpd", false},
      {__LINE__, "<scpd><b></c></scpd>", "scpd", false},
      {__LINE__, "<scpd></scpd><scpd/>", "scpd", false},
      {__LINE__, "<scpd></scpd>text", "scpd", false},
      {__LINE__, "text<scpd></scpd>", "scpd", false},
      {__LINE__, "<scpd><b a=\"unclosed></b></scpd>", "scpd", false},
      {__LINE__, "<scpd><!-- open </scpd>", "scpd", false},
      {__LINE__, "<scpd></scpd", "scpd", false},
      {__LINE__, "<root><device/></root>", "scpd", false},
      {__LINE__, "<scpdx/>", "scpd", false},
      {__LINE__, "</scpd>", nullptr, false},
  };
  for (const auto &c : cases) EXPECT_EQ(upnp_xml_is_document(c.text, c.root), c.whole) << "line " << c.line;
  // A null text counts as no document, just like an empty one.
  EXPECT_FALSE(upnp_xml_is_document(nullptr, nullptr));
}

TEST_F(XmlTest, NestingDepthIsBounded) {
  tree_ptr deepest = parse(nested(UPNP_XML_MAX_DEPTH));
  ASSERT_TRUE(deepest);
  const upnp_xml_node *node = deepest.get();
  // Counting starts at one because the root itself is a level; the limit is on elements along one
  // path, root included.
  int levels = 1;
  while (node->child) {
    node = node->child;
    ++levels;
  }
  EXPECT_EQ(levels, UPNP_XML_MAX_DEPTH);
  EXPECT_STREQ(node->value, "x");

  // One level too many refuses the whole document; the parser does not return a tree trimmed to
  // the limit.
  EXPECT_FALSE(parse(nested(UPNP_XML_MAX_DEPTH + 1)));
  EXPECT_FALSE(parse(nested(100000)));
  // Start tags only, never closed.
  std::string unclosed;
  // Without end tags the depth grows just the same, so the limit has to act on start tags as they
  // are read.
  for (int i = 0; i < 100000; ++i) unclosed += "<a>";
  EXPECT_FALSE(parse(unclosed));
  // Depth counts nesting, not siblings: many siblings are fine.
  std::string wide = "<a>";
  // Together with the enclosing a this makes exactly UPNP_XML_MAX_ITEMS elements, the most one
  // document may hold.
  for (int i = 0; i < UPNP_XML_MAX_ITEMS - 1; ++i) wide += "<b/>";
  wide += "</a>";
  tree_ptr tree = parse(wide);
  ASSERT_TRUE(tree);
  int32_t count = 0;
  upnp_xml_node **all = upnp_xml_find_all_nodes(tree.get(), "b", nullptr, &count);
  EXPECT_EQ(count, UPNP_XML_MAX_ITEMS - 1);
  // The array belongs to the caller and is freed with the module's own function; the nodes it
  // points to stay with the tree.
  upnp_free_impl(all);
}

// Each element or attribute costs tens of bytes of tree for a few bytes of
// text; one document may hold only so many of them together.
TEST_F(XmlTest, ElementsAndAttributesOfOneDocumentAreBounded) {
  // Holds n + 1 items, the root being one of them, so n may reach UPNP_XML_MAX_ITEMS - 1 but not
  // UPNP_XML_MAX_ITEMS.
  auto siblings = [](int n) {
    std::string text = "<a>";
    for (int i = 0; i < n; ++i) text += "<b/>";
    return text + "</a>";
  };
  // The same attribute name is repeated on purpose: duplicates are kept by the parser and each of
  // them counts as an item.
  auto attributes = [](int n) {
    std::string text = "<a";
    for (int i = 0; i < n; ++i) text += " x=\"1\"";
    return text + "/>";
  };
  // Holds 3 + 2n items. The division in the rows below rounds down, so it works for odd and even
  // limits: with a limit of 10, n is 3 and gives 9 items, while n of 4 gives 11 and is refused.
  auto mixed = [](int n) {
    std::string text = "<a><b x=\"1\">";
    for (int i = 0; i < n; ++i) text += "<c><d/></c>";
    return text + "</b></a>";
  };
  struct Case {
    int line;
    std::string text;
    bool parses;
  } cases[] = {
      {__LINE__, siblings(UPNP_XML_MAX_ITEMS - 1), true},
      {__LINE__, siblings(UPNP_XML_MAX_ITEMS), false},
      {__LINE__, attributes(UPNP_XML_MAX_ITEMS - 1), true},
      {__LINE__, attributes(UPNP_XML_MAX_ITEMS), false},
      // a, b and its attribute, then two per repetition.
      {__LINE__, mixed((UPNP_XML_MAX_ITEMS - 3) / 2), true},
      {__LINE__, mixed((UPNP_XML_MAX_ITEMS - 3) / 2 + 1), false},
      {__LINE__, siblings(1000000), false},
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.text) != nullptr, c.parses) << "line " << c.line;
}

// Such a tree is far deeper than the parser allows and can only be made with the building calls.
// Release must get through it without using stack for each level.
TEST_F(XmlTest, ReleaseHandlesDeepHandBuiltTrees) {
  upnp_xml_node *root = upnp_xml_new_node("a", nullptr);
  ASSERT_NE(root, nullptr);
  upnp_xml_node *parent = root;
  for (int i = 0; i < 100000; ++i) {
    upnp_xml_node *child = upnp_xml_new_node("b", "v");
    ASSERT_NE(child, nullptr);
    upnp_xml_add_as_subnode(parent, child);
    // Going down one level each time makes a chain of 100000 levels and not 100000 siblings. Each
    // child is owned by its parent from the moment it is added, so releasing the root frees them
    // all.
    parent = child;
  }
  upnp_xml_release(root);
}

// Runs the XmlTest checks with logging to a file switched on, so that a test can read what the
// parser reported.
class XmlLogTest : public XmlTest {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown. The memory baseline is therefore taken before
    // the log is opened and compared after it is closed.
    XmlTest::SetUp();
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
    upnp_log_set_mode(LOG_PLUGIN);
  }
  void TearDown() override {
    upnp_log_set_mode(0);
    upnp_log_exit();
    XmlTest::TearDown();
  }
  // Reads the file while the log is still open, so the tests depend on a message being in the file
  // as soon as the parse returns.
  std::string log() const { return zm_test::read_file(dir_.file("log.txt")); }
  // Being a member, the directory lasts until after TearDown, where the log file is closed.
  zm_test::ScratchDir dir_;
};

TEST_F(XmlLogTest, WrongEndTagIsLoggedOnceWithTheElementName) {
  tree_ptr tree = parse("<a><item>x</b></a>");
  ASSERT_TRUE(tree);
  EXPECT_EQ(dump(tree.get()), "a(item{x})");
  std::string text = log();
  // The name logged is that of the open element, item, and not the name found in the wrong end
  // tag, b.
  const std::string line = "LOG_PLUGIN:upnp_xml_parse XML: bad end tag!\nitem\n";
  // This has to be an ASSERT: if the message were absent, find and rfind would both give npos and
  // the check for a single message would pass.
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("bad end tag"), text.rfind("bad end tag")) << text;
}

// The end tag is compared only over the length of the open name, so </ab> closes a without a
// message, whereas </b> is reported.
TEST_F(XmlLogTest, EndTagStartingWithTheNameIsAcceptedSilently) {
  tree_ptr tree = parse("<a>x</ab>");
  ASSERT_TRUE(tree);
  EXPECT_EQ(log(), "");
}

TEST_F(XmlTest, AllocationFailuresLeakNothing) {
  const std::string text =
      "<root a=\"1\" b=\"2\"><x>1</x><y c=\"3\"><z>2</z></y><w/></root>";
  // Each round lets n allocations succeed and refuses the following ones, which moves the point of
  // failure through parsing, copying and escaping. Leaks are looked for once, in TearDown, after
  // all the rounds.
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    upnp_xml_node *tree = upnp_xml_parse(text.c_str());
    upnp_xml_node *copy = upnp_xml_copy_tree(tree);
    char *escaped = upnp_xml_escape_cond("a<b", false);
    // Switched off before the checks, so that they compare finished results under normal
    // conditions.
    upnp_mem_fail_after(-1);
    // With n at 0 the parse already meets the first refusal, and the escape after it must fail as
    // well: failure stays on until it is reset.
    if (n == 0) {
      EXPECT_EQ(tree, nullptr);
      EXPECT_EQ(escaped, nullptr);
    }
    // The copy is measured against the tree it was made from, since either call may have failed in
    // this round.
    if (tree && copy) {
      EXPECT_EQ(dump(copy), dump(tree)) << n;
    }
    upnp_xml_release(copy);
    upnp_xml_release(tree);
    if (escaped) upnp_free_impl(escaped);
  }
}

struct unescape_case {
  int line;
  const char *text;
  std::string expected;
};

TEST(XmlEntities, UnescapeDecodesOnlyValidReferences) {
  // Decoding is a single pass, so &amp;lt; becomes &lt; and stops there. A numeric reference from
  // 1 to 255 becomes one byte, for example &#233; gives the byte E9 and not its two-byte UTF-8
  // form. Anything not recognised is copied through unchanged.
  const unescape_case cases[] = {
      {__LINE__, "x&amp;y", "x&y"},
      {__LINE__, "&lt;&gt;&apos;&quot;&nbsp;", "<>'\" "},
      {__LINE__, "&amp;lt;", "&lt;"},
      {__LINE__, "&#233;", "\xE9"},
      {__LINE__, "&#x41;", "A"},
      {__LINE__, "&#xe9;&#xE9;", "\xE9\xE9"},
      {__LINE__, "&#0065;", "A"},
      {__LINE__, "&#1;&#9;&#255;", "\x01\t\xFF"},
      {__LINE__, "&#12345;", "&#12345;"},
      {__LINE__, "&#x0041;", "&#x0041;"},
      // Out of the byte range: kept, not cut to the low eight bits.
      {__LINE__, "&#300;", "&#300;"},
      {__LINE__, "&#256;", "&#256;"},
      {__LINE__, "&#x100;", "&#x100;"},
      // Empty and zero references would end the text.
      {__LINE__, "a&#;b", "a&#;b"},
      {__LINE__, "a&#0;b", "a&#0;b"},
      {__LINE__, "a&#x;b", "a&#x;b"},
      // Malformed references stay as they are.
      {__LINE__, "&#1a;", "&#1a;"},
      {__LINE__, "&#-1;", "&#-1;"},
      {__LINE__, "&#X41;", "&#X41;"},
      {__LINE__, "&#65", "&#65"},
      {__LINE__, "&#", "&#"},
      {__LINE__, "&", "&"},
      {__LINE__, "a & b &unknown; &amp", "a & b &unknown; &amp"},
      {__LINE__, "", ""},
  };
  for (const auto &c : cases) {
    // The text is decoded in place, so it needs a writable copy, and the extra element takes the
    // terminating zero.
    std::vector<char> buffer(c.text, c.text + strlen(c.text) + 1);
    upnp_xml_unescape(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.expected) << "line " << c.line;
  }
  upnp_xml_unescape(nullptr);
}

struct escape_case {
  int line;
  const char *text;
  const char *single;
  const char *twice;
};

TEST(XmlEntities, EscapeSingleAndDouble) {
  // These tests do not use the XmlTest fixture, so they prepare the memory module themselves
  // before the escaper allocates.
  upnp_mem_init();
  // The second column is the escaper applied to its own output: a<b gives a&lt;b, whose ampersand
  // is then escaped to give a&amp;lt;b. One literal is split before "b" because the letter would
  // otherwise be read as another digit of the hex escape.
  const escape_case cases[] = {
      {__LINE__, "a<b", "a&lt;b", "a&amp;lt;b"},
      {__LINE__, "\"&'<>", "&quot;&amp;&apos;&lt;&gt;", "&amp;quot;&amp;amp;&amp;apos;&amp;lt;&amp;gt;"},
      {__LINE__, "\t\n\r", "&#9;&#10;&#13;", "&amp;#9;&amp;#10;&amp;#13;"},
      {__LINE__, "caf\xC3\xA9 \x7f", "caf\xC3\xA9 \x7f", "caf\xC3\xA9 \x7f"},
      // What XML 1.0 cannot carry in any form is left out: control
      // characters, U+FFFE and U+FFFF, and bytes of no well-formed UTF-8
      // character (a surrogate, an overlong form, past U+10FFFF, Latin-1,
      // a sequence cut short).
      {__LINE__, "A\x1f\x01\x0b<B", "A&lt;B", "A&amp;lt;B"},
      {__LINE__, "a\xEF\xBF\xBE\xEF\xBF\xBF" "b\xEF\xBF\xBD", "ab\xEF\xBF\xBD", "ab\xEF\xBF\xBD"},
      {__LINE__, "x\xED\xA0\x80y", "xy", "xy"},
      {__LINE__, "\xC0\xAF\xF4\x90\x80\x80\xE9t\xC3", "t", "t"},
      {__LINE__, "\xF0\x9F\x8E\xB5&\xED\x9F\xBF", "\xF0\x9F\x8E\xB5&amp;\xED\x9F\xBF",
       "\xF0\x9F\x8E\xB5&amp;amp;\xED\x9F\xBF"},
      {__LINE__, "", "", ""},
  };
  for (const auto &c : cases) {
    char *single = upnp_xml_escape_cond(c.text, false);
    char *twice = upnp_xml_escape(c.text);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(twice, nullptr);
    EXPECT_STREQ(single, c.single) << "line " << c.line;
    EXPECT_STREQ(twice, c.twice) << "line " << c.line;
    upnp_free_impl(single);
    upnp_free_impl(twice);
  }
  // Null gives null, while an empty text gives an empty string that has to be freed.
  EXPECT_EQ(upnp_xml_escape_cond(nullptr, false), nullptr);
  EXPECT_EQ(upnp_xml_escape(nullptr), nullptr);
}

TEST(XmlEntities, EscapeThenUnescapeGivesTheTextBack) {
  upnp_mem_init();
  std::vector<std::string> texts;
  // Every character XML carries comes back; the others are left out (see
  // EscapeSingleAndDouble).
  std::string every_ascii = "\t\n\r";
  for (int b = 0x20; b < 0x80; ++b) every_ascii += static_cast<char>(b);
  texts.push_back(every_ascii);
  // Text that already looks escaped must come back literally, which holds only if its ampersands
  // are escaped too.
  texts.push_back("&amp; is already an entity; so is &#65;");
  // Each entry is a complete character, so random joining never produces broken UTF-8, which the
  // escaper would drop. The ampersand, "#" and ";" are included so that chance sequences
  // resembling references turn up.
  const char *const alphabet[] = {"a", "&", "<", ">", "\"", "'", "\t", "\r", "\n", "\xC3\xA9", "\xE2\x82\xAC",
                                  "\xF0\x9F\x8E\xB5", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", ";", "#"};
  // A fixed seed yields the same 200 texts in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string random;
    for (int k = 0; k < 40; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of this kind of generator repeat after a few steps, so the choice is made
      // from the upper half.
      random += alphabet[(seed >> 16) % std::size(alphabet)];
    }
    texts.push_back(random);
  }
  for (const std::string &text : texts) {
    char *single = upnp_xml_escape_cond(text.c_str(), false);
    char *twice = upnp_xml_escape_cond(text.c_str(), true);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(twice, nullptr);
    upnp_xml_unescape(single);
    upnp_xml_unescape(twice);
    EXPECT_EQ(std::string(single), text);
    // The first pass has only brought the text back to its once-escaped form; the second one
    // yields the original.
    upnp_xml_unescape(twice);
    EXPECT_EQ(std::string(twice), text);
    upnp_free_impl(single);
    upnp_free_impl(twice);
  }
}

TEST_F(XmlTest, ParsedValuesRoundTripThroughTheEscaper) {
  const std::string text = "Tom & Jerry's <\"best\">\tof\xC3\xA9";
  char *escaped = upnp_xml_escape_cond(text.c_str(), false);
  ASSERT_NE(escaped, nullptr);
  // The same escaped text stands inside double quotes and as element text. Its own quotes are
  // written as references, so they cannot end the attribute early.
  std::string document = std::string("<a x=\"") + escaped + "\">" + escaped + "</a>";
  upnp_free_impl(escaped);
  tree_ptr tree = parse(document);
  ASSERT_TRUE(tree);
  EXPECT_STREQ(upnp_xml_find_attribute_value(tree.get(), "x"), text.c_str());
  EXPECT_STREQ(tree->value, text.c_str());
}

TEST_F(XmlTest, FindersSearchPreOrderOverSubtreeAndSiblings) {
  tree_ptr tree = parse(
      "<r><item id=\"1\"><title>one</title></item><item id=\"2\"><title>two</title>"
      "<n>42abc</n></item><item id=\"3\"/></r>");
  ASSERT_TRUE(tree);
  upnp_xml_node *first = upnp_xml_find_tag(tree.get(), "item");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(upnp_xml_find_attribute_value(first, "id"), "1");
  upnp_xml_node *second = upnp_xml_find_next_tag(first, "item");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(upnp_xml_find_attribute_value(second, "id"), "2");
  // The search from a node goes on into its following siblings.
  EXPECT_STREQ(upnp_xml_find_tag_value(first->child, "title"), "one");
  EXPECT_STREQ(upnp_xml_find_tag_value(second, "title"), "two");
  // find_next_tag does not look into the node's own children.
  EXPECT_EQ(upnp_xml_find_next_tag(first, "title"), upnp_xml_find_tag(second, "title"));
  // Digits are read up to the first other character, so "42abc" gives 42; a tag that is absent
  // gives 0.
  EXPECT_EQ(upnp_xml_find_tag_value_int(tree.get(), "n"), 42);
  EXPECT_EQ(upnp_xml_find_tag_value_int(tree.get(), "missing"), 0);
  EXPECT_EQ(upnp_xml_find_tag_value(tree.get(), "r"), nullptr);
  EXPECT_EQ(upnp_xml_find_tag(tree.get(), nullptr), nullptr);
  EXPECT_EQ(upnp_xml_find_tag(nullptr, "item"), nullptr);

  int32_t count = 0;
  upnp_xml_node **all = upnp_xml_find_all_nodes(tree.get(), "item", nullptr, &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(all[0], first);
  EXPECT_EQ(all[1], second);
  // Passing the earlier array and its count appends to it: three items and then two titles make
  // five. The array may move, so the returned pointer replaces the old one.
  all = upnp_xml_find_all_nodes(tree.get(), "title", all, &count);
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(all[3]->value, "one");
  EXPECT_STREQ(all[4]->value, "two");
  upnp_free_impl(all);

  upnp_xml_attribute *attributes = first->attributes;
  // A null name matches the first attribute of the list.
  EXPECT_EQ(upnp_xml_find_attribute(attributes, nullptr), attributes);
  EXPECT_EQ(upnp_xml_find_attribute(attributes, "none"), nullptr);
  EXPECT_EQ(upnp_xml_find_attribute_value(upnp_xml_find_tag(tree.get(), "title"), "id"), nullptr);
  EXPECT_EQ(upnp_xml_find_attribute_value(nullptr, "id"), nullptr);
}

TEST_F(XmlTest, BuildingCopyingAndReleasing) {
  upnp_xml_node *root = upnp_xml_new_node("root", nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(upnp_xml_new_node(nullptr, "x"), nullptr);
  upnp_xml_node *b = upnp_xml_new_node("b", "1");
  upnp_xml_node *c = upnp_xml_new_node("c", nullptr);
  b->next = c;  // b carries its sibling c
  // Adding b takes its sibling c along, and d then goes behind c, at the end of the chain.
  upnp_xml_add_as_subnode(root, b);
  upnp_xml_add_as_subnode(root, upnp_xml_new_node("d", "2"));
  upnp_xml_add_as_subnode(nullptr, nullptr);
  EXPECT_EQ(dump(root), "root(b{1} c d{2})");

  tree_ptr attrs = parse("<e p=\"1\" q=\"2\"/>");
  upnp_xml_attribute *copied = upnp_xml_copy_attributes(attrs->attributes);
  ASSERT_NE(copied, nullptr);
  // The list now belongs to c and is released together with it.
  c->attributes = copied;
  EXPECT_EQ(dump(c), "c[q={2} p={1}] d{2}");

  // copy_node leaves the siblings out; copy_tree takes them along.
  tree_ptr only_b(upnp_xml_copy_node(b));
  EXPECT_EQ(dump(only_b.get()), "b{1}");
  tree_ptr from_b(upnp_xml_copy_tree(b));
  EXPECT_EQ(dump(from_b.get()), "b{1} c[q={2} p={1}] d{2}");

  tree_ptr parsed = parse("<x><y/></x>");
  // Only a copy goes into the tree, so parsed keeps its own nodes and is still released by its
  // tree_ptr.
  upnp_xml_add_copy_as_subnode(c, parsed.get());
  EXPECT_EQ(dump(root), "root(b{1} c[q={2} p={1}](x(y)) d{2})");
  EXPECT_EQ(upnp_xml_find_tag(c, "y")->consumed, parsed->child->consumed);

  // Releasing b frees its following siblings too.
  root->child = nullptr;
  upnp_xml_release(b);
  upnp_xml_release(root);
  upnp_xml_release(nullptr);
  upnp_xml_release_attributes(nullptr);
}

TEST_F(XmlTest, NewAttributeCopiesItsTexts) {
  char name[] = "protocolInfo";
  upnp_xml_attribute *attribute = upnp_xml_new_attribute(name, "http-get:*:audio/mpeg:*");
  ASSERT_NE(attribute, nullptr);
  // Changing the caller's buffer afterwards must not show in the attribute, which proves that the
  // name was copied.
  name[0] = 'X';
  EXPECT_STREQ(attribute->name, "protocolInfo");
  EXPECT_STREQ(attribute->value, "http-get:*:audio/mpeg:*");
  EXPECT_EQ(attribute->next, nullptr);
  upnp_xml_release_attributes(attribute);

  attribute = upnp_xml_new_attribute("empty", nullptr);
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(attribute->value, nullptr);
  upnp_xml_release_attributes(attribute);
  EXPECT_EQ(upnp_xml_new_attribute(nullptr, "v"), nullptr);

  // Out of memory at either copy leaves nothing behind.
  int32_t before = upnp_mem_used();
  // An attribute takes three allocations, for the structure, the name and the value, so n from 0
  // to 2 makes each of them fail in turn.
  for (int32_t n = 0; n < 3; ++n) {
    upnp_mem_fail_after(n);
    EXPECT_EQ(upnp_xml_new_attribute("name", "value"), nullptr) << n;
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), before) << n;
  }
}

TEST(XmlScanners, TagStartUnquotedQuotedValueAndStrdup) {
  upnp_mem_init();
  // The result is the offset just behind '<', so "<a>" gives 1, and an end tag counts as well, its
  // offset pointing at the slash. In "<g>"<h/> with the first tag in quotes, the quoted one is
  // skipped and the answer is 6.
  struct {
    int line;
    const char *text;
    int32_t start;
  } starts[] = {
      {__LINE__, "<a>", 1},
      {__LINE__, "  </a>", 3},
      {__LINE__, "<?x?><!-- <b> --><!DOCTYPE c><d/>", 30},
      {__LINE__, "<![CDATA[<e>]]><f/>", 16},
      {__LINE__, "\"<g>\"<h/>", 6},
      {__LINE__, "<!-- never closed <a>", -1},
      {__LINE__, "<", -1},
      {__LINE__, "", -1},
  };
  for (const auto &c : starts) EXPECT_EQ(upnp_xml_find_tag_start(c.text), c.start) << "line " << c.line;
  EXPECT_EQ(upnp_xml_find_tag_start(nullptr), -1);

  // The '>' at offset 3 lies within quotes and is passed over. When nothing is found the result is
  // the length of the text, so "abc" gives 3, and not -1 as in the tag search.
  EXPECT_EQ(upnp_xml_find_unquoted("a\"b>c\"d>e", ">"), 7);
  EXPECT_EQ(upnp_xml_find_unquoted("a'b>c'd>e", ">"), 7);
  EXPECT_EQ(upnp_xml_find_unquoted("a'b\"c'd>", ">\""), 7);
  EXPECT_EQ(upnp_xml_find_unquoted("abc", ">"), 3);
  EXPECT_EQ(upnp_xml_find_unquoted(nullptr, ">"), 0);
  EXPECT_EQ(upnp_xml_find_unquoted("a>", nullptr), 0);

  // Only the first n characters count. With n of 4 the closing quote of "abc" is out of reach, so
  // the opening quote is kept as part of the value.
  struct {
    int line;
    const char *text;
    int32_t n;
    const char *value;
  } values[] = {
      {__LINE__, "\"abc\"", 5, "abc"},
      {__LINE__, "'a\"b'", 5, "a\"b"},
      {__LINE__, "x\"abc\"y", 7, "abc"},
      {__LINE__, "\"abc", 4, "\"abc"},
      {__LINE__, "\"abc\"", 4, "\"abc"},
      {__LINE__, "abc\t\n", 5, "abc"},
      {__LINE__, "", 0, ""},
  };
  for (const auto &c : values) {
    char *value = upnp_xml_get_quoted_value(c.text, c.n);
    ASSERT_NE(value, nullptr) << "line " << c.line;
    EXPECT_STREQ(value, c.value) << "line " << c.line;
    upnp_free_impl(value);
  }
  EXPECT_EQ(upnp_xml_get_quoted_value(nullptr, 1), nullptr);
  EXPECT_EQ(upnp_xml_get_quoted_value("a", -1), nullptr);

  // The six characters taken end in a carriage return, a line feed and the byte 1, which are
  // trimmed off. The next case asks for more than the text has and stops at its end.
  char *copy = upnp_xml_strdup("abc\r\n\x01 x", 6);
  EXPECT_STREQ(copy, "abc");
  upnp_free_impl(copy);
  copy = upnp_xml_strdup("ab", 10);
  EXPECT_STREQ(copy, "ab");
  upnp_free_impl(copy);
  EXPECT_EQ(upnp_xml_strdup(nullptr, 1), nullptr);
  EXPECT_EQ(upnp_xml_strdup("a", -1), nullptr);
}

}  // namespace
