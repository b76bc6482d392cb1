// The control point's WPL text: the head, item and tail lines byte for
// byte, the value types, values taken from a tree (text or escaped
// children) and the reader's lookup of a parameter in a parsed item.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "zr_wpl.h"

namespace {

// Exercises a text builder and the lookup that reads its items back. The building calls pass one
// upnp_string along: each takes the current pointer and returns the one to use next, in the order
// head, new item, parameters, close item, tail. Parameter values come either as plain strings or
// by element name from a parsed tree. The reading tests parse a piece of XML and query it by
// parameter name, and the round trip joins both halves. Owning pointers free strings and trees
// when a test ends, even after a failed ASSERT.
const char k_head_unknown[] =
    "<?wpl version=\"1.0\"?>\n<smil>\n <head>\n"
    "  <meta name=\"Generator\" content=\"ZavrelMedia LCX\"/>\n"
    "  <meta name=\"IsUserGenerated\" content=\"1\"/>\n"
    "  <title>Unknown</title>\n </head>\n <body>\n  <seq>\n";

// unique_ptr calls the deleter only for a non-null pointer, so an empty text_ptr never reaches
// upnp_string_free.
struct text_deleter {
  void operator()(upnp_string *s) const { upnp_string_free(s); }
};
using text_ptr = std::unique_ptr<upnp_string, text_deleter>;

struct tree_deleter {
  void operator()(upnp_xml_node *n) const { upnp_xml_release(n); }
};
using tree_ptr = std::unique_ptr<upnp_xml_node, tree_deleter>;

// Copies by the stored length, not up to a terminator. A null string and an empty one both give
// "", so tests that must tell them apart check the pointer first.
std::string str(const upnp_string *s) { return s && s->data ? std::string(s->data, s->length) : ""; }

// Cuts the head of s off, checking it is the one made for title.
std::string after_head(const std::string &s, const std::string &escaped_title) {
  std::string head = k_head_unknown;
  // The 7 is the length of "Unknown", which occurs once in the constant. The title must come
  // already escaped, since it is inserted as it stands.
  head.replace(head.find("Unknown"), 7, escaped_title);
  EXPECT_EQ(s.substr(0, head.size()), head);
  // EXPECT_EQ does not stop the function, and substr throws when its start lies past the end, so a
  // text shorter than the head yields "" here.
  return s.size() >= head.size() ? s.substr(head.size()) : "";
}

class ZrWpl : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

TEST_F(ZrWpl, WholeFileByteForByte) {
  text_ptr text(zr_wpl_create_head(nullptr));
  ASSERT_TRUE(text);
  EXPECT_EQ(str(text.get()), k_head_unknown);
  // Ownership leaves the smart pointer while the calls may replace the string; reset(t) below
  // takes back the last pointer returned.
  upnp_string *t = text.release();
  t = zr_wpl_new_item(t);
  t = zr_wpl_add_item_param(t, "URL", "http://h/a.mp3", ZR_WPL_VALUETYPE_REF);
  // A null value still writes a line, with value="", whereas the empty and null names that follow
  // add nothing to the expected text.
  t = zr_wpl_add_item_param(t, "Bookmark", nullptr, ZR_WPL_VALUETYPE_DATA);
  t = zr_wpl_add_item_param(t, "", "ignored", ZR_WPL_VALUETYPE_DATA);
  t = zr_wpl_add_item_param(t, nullptr, "ignored", ZR_WPL_VALUETYPE_DATA);
  t = zr_wpl_close_item(t);
  t = zr_wpl_add_tail(t);
  text.reset(t);
  EXPECT_EQ(str(text.get()),
            std::string(k_head_unknown) +
                "   <media>\n"
                "      <param name=\"URL\" value=\"http://h/a.mp3\" valuetype=\"ref\" />\n"
                "      <param name=\"Bookmark\" value=\"\" valuetype=\"data\" />\n"
                "   </media>\n"
                "  </seq>\n </body>\n</smil>\n");
}

TEST_F(ZrWpl, TitleEscaped) {
  struct row {
    const char *title;
    const char *written;
    // Holds the row's own source line, so that SCOPED_TRACE names the failing row and not just the
    // shared loop.
    int line;
  } const rows[] = {
      {"Q1", "Q1", __LINE__},
      {"", "", __LINE__},
      {"a<b&c", "a&lt;b&amp;c", __LINE__},
      {"</title><x>", "&lt;/title&gt;&lt;x&gt;", __LINE__},
      {"\"q'", "&quot;q&apos;", __LINE__},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    text_ptr text(zr_wpl_create_head(r.title));
    ASSERT_TRUE(text);
    EXPECT_EQ(after_head(str(text.get()), r.written), "");
    // The escaped head still parses, and its title reads back as given.
    const std::string doc = str(text.get()).substr(std::strlen("<?wpl version=\"1.0\"?>\n")) +
                            "</seq></body></smil>";
    // The head leaves seq, body and smil open, so the parsed copy closes them, and it drops the
    // leading wpl line.
    tree_ptr tree(upnp_xml_parse(doc.c_str()));
    ASSERT_TRUE(tree);
    const char *title = upnp_xml_find_tag_value(tree.get(), "title");
    // An empty title may read back as null or as ""; both count as equal to the empty row.
    EXPECT_STREQ(title ? title : "", r.title);
  }
}

TEST_F(ZrWpl, ValueTypes) {
  struct row {
    int32_t type;
    const char *valuetype;
    int line;
  } const rows[] = {
      {1, "ref", __LINE__},    {2, "object", __LINE__}, {0, "data", __LINE__},
      {5, "data", __LINE__},   {-1, "data", __LINE__},  {3, "data", __LINE__},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    // Starts from a null text, so the call has to create the string itself. Only 1 and 2 have
    // names of their own; other numbers, -1 included, come out as "data".
    text_ptr text(zr_wpl_add_item_param(nullptr, "N", "v", r.type));
    EXPECT_EQ(str(text.get()),
              std::string("      <param name=\"N\" value=\"v\" valuetype=\"") + r.valuetype + "\" />\n");
  }
}

// Values from a tree: text escaped once, children serialised with their
// values escaped and then escaped as a whole, nothing for a missing or empty
// element.
TEST_F(ZrWpl, ValuesFromTree) {
  // Parsing removes one level of escaping. "A &amp; B" is held as "A & B", serialised as "A &amp;
  // B", then escaped as a whole to "A &amp;amp; B".
  tree_ptr tree(upnp_xml_parse(
      "<Object><URL>http://h/a?x=1&amp;y=&lt;2&gt;</URL><Empty></Empty>"
      "<MetaData><DIDL-Lite><item id=\"1\"><dc:title>A &amp; B</dc:title></item></DIDL-Lite>"
      "</MetaData></Object>"));
  ASSERT_TRUE(tree);
  struct row {
    const char *name;
    const char *line_written;
    int line;
  } const rows[] = {
      {"URL",
       "      <param name=\"URL\" value=\"http://h/a?x=1&amp;y=&lt;2&gt;\" valuetype=\"data\" />\n",
       __LINE__},
      {"MetaData",
       "      <param name=\"MetaData\" value=\"&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;&gt;"
       "&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;\" "
       "valuetype=\"data\" />\n",
       __LINE__},
      {"Empty", "", __LINE__},
      {"Missing", "", __LINE__},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    text_ptr text(zr_wpl_add_item_xml_param(upnp_string_create("", 16), r.name, tree.get(),
                                            ZR_WPL_VALUETYPE_DATA));
    // Compares the whole result, so Empty and Missing must add no line at all, unlike a null value
    // given to zr_wpl_add_item_param.
    EXPECT_EQ(str(text.get()), r.line_written);
  }
}

// What is written from a tree reads back unchanged after parsing: markup
// characters in a value and a whole DIDL-Lite document in another.
TEST_F(ZrWpl, RoundTrip) {
  // Written without whitespace between elements because the value read back is compared with this
  // string byte for byte.
  const char *didl = "<DIDL-Lite><item id=\"1\"><dc:title>A &amp; B</dc:title></item></DIDL-Lite>";
  const std::string object = std::string("<Object><URL>http://h/a?x=1&amp;y=&lt;2</URL>") +
                             "<Bookmark>a&lt;b&amp;c&gt;\"'</Bookmark><MetaData>" + didl +
                             "</MetaData></Object>";
  tree_ptr source(upnp_xml_parse(object.c_str()));
  ASSERT_TRUE(source);
  upnp_string *t = zr_wpl_create_head("Q<1>");
  t = zr_wpl_new_item(t);
  t = zr_wpl_add_item_xml_param(t, "MetaData", source.get(), ZR_WPL_VALUETYPE_DATA);
  t = zr_wpl_add_item_xml_param(t, "URL", source.get(), ZR_WPL_VALUETYPE_REF);
  t = zr_wpl_add_item_xml_param(t, "Bookmark", source.get(), ZR_WPL_VALUETYPE_DATA);
  t = zr_wpl_close_item(t);
  t = zr_wpl_add_tail(t);
  text_ptr text(t);
  const std::string written = str(text.get());
  const size_t start = written.find("<media>");
  const size_t end = written.find("</media>");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The 8 is the length of "</media>", so the cut includes the closing tag. Markup inside values
  // is escaped and cannot match either search.
  tree_ptr media(upnp_xml_parse(written.substr(start, end + 8 - start).c_str()));
  ASSERT_TRUE(media);
  EXPECT_STREQ(zr_wpl_get_item_param(media.get(), "URL"), "http://h/a?x=1&y=<2");
  EXPECT_STREQ(zr_wpl_get_item_param(media.get(), "Bookmark"), "a<b&c>\"'");
  // Reading the attribute undoes only the outer escaping, so the inner "&amp;" is still there, as
  // in didl.
  EXPECT_STREQ(zr_wpl_get_item_param(media.get(), "MetaData"), didl);
  EXPECT_EQ(zr_wpl_get_item_param(media.get(), "Missing"), nullptr);
}

TEST_F(ZrWpl, ReaderLookup) {
  // Covers a param without a name ahead of the match, a duplicate A where the first wins, a nested
  // B, a C without a value, and a D outside media that must not be found.
  tree_ptr media(upnp_xml_parse(
      "<media><param value=\"no name\"/><param name=\"A\" value=\"first\"/>"
      "<x><param name=\"B\" value=\"nested\"/></x><param name=\"A\" value=\"second\"/>"
      "<param name=\"C\"/></media><param name=\"D\" value=\"outside\"/>"));
  ASSERT_TRUE(media);
  struct row {
    const char *name;
    const char *value;
    int line;
  } const rows[] = {
      {"A", "first", __LINE__},   {"B", "nested", __LINE__}, {"C", nullptr, __LINE__},
      {"D", nullptr, __LINE__},   {"a", nullptr, __LINE__},  {nullptr, nullptr, __LINE__},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const char *value = zr_wpl_get_item_param(media.get(), r.name);
    // EXPECT_STREQ treats two null pointers as equal and null as different from "", so rows
    // expecting no value need no separate branch.
    EXPECT_STREQ(value, r.value);
  }
  EXPECT_EQ(zr_wpl_get_item_param(nullptr, "A"), nullptr);
}

}  // namespace
