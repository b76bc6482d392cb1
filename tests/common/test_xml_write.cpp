/*
 * Checks the functions that turn trees and values back into text, both through a sink writing to a
 * memory buffer and through the upnp_string forms built for callers. The helpers written,
 * tree_text and compliant run one writer and hand back its output as a std::string, with a marker
 * text for failure, so expectations are plain comparisons. The same tree is written as stored,
 * with escaping, and in the compliant mode that also holds values to limits by element or
 * attribute name. Further tests refuse allocations part-way and accept either a reported failure
 * or the complete text.
 */
#include <gtest/gtest.h>

#include <string>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "upnp_xml_int.h"
#include "zm_test_mem.h"

namespace {

// Runs one writer into a private buffer and returns what it wrote, or
// "<failed>".
template <typename Write>
std::string written(Write write) {
  upnp_xml__buffer buffer;
  // The small starting size makes longer outputs pass through the growing of the buffer as well.
  if (!upnp_xml__buffer_init(&buffer, 16)) return "<no memory>";
  bool ok = write(upnp_xml__buffer_sink(&buffer));
  // A failed writer may have left part of its text in the buffer; the marker replaces it, so cut
  // output is never compared by mistake. The copy is made before the buffer is released.
  std::string text = ok ? std::string(buffer.data, buffer.length) : "<failed>";
  upnp_xml__buffer_release(&buffer);
  return text;
}

std::string tree_text(const upnp_xml_node *node, upnp_xml__mode mode, bool pretty, bool only_this_node) {
  return written([&](const upnp_xml__sink &sink) {
    return upnp_xml__write_tree(sink, node, mode, pretty, only_this_node);
  });
}

std::string compliant(const char *name, const std::string &value) {
  return written([&](const upnp_xml__sink &sink) {
    return upnp_xml__write_compliant_value(sink, name, value.c_str());
  });
}

class XmlWriteTest : public zm_test::MemCheckedTest {};

TEST_F(XmlWriteTest, WritesTreesInTheThreeModes) {
  upnp_xml_node *root = upnp_xml_parse(
      "<r><item id=\"a&amp;b\" z=\"1\"><title>Tom &amp; Jerry</title><empty></empty><self/></item>"
      "<item id=\"2\"/></r>");
  ASSERT_NE(root, nullptr);
  const upnp_xml_node *item = root->child;

  // Attributes come out in list order, which for parsed elements is the
  // reverse of the document; empty elements keep both tags.
  EXPECT_EQ(tree_text(root, UPNP_XML__AS_STORED, false, false),
            "<r><item z=\"1\" id=\"a&b\"><title>Tom & Jerry</title><empty></empty><self></self></item>"
            "<item id=\"2\"></item></r>");
  // Parsing has turned &amp; into a bare ampersand, so this mode has to escape it again, while the
  // stored form above shows it as it is in memory.
  EXPECT_EQ(tree_text(root, UPNP_XML__VALID, false, false),
            "<r><item z=\"1\" id=\"a&amp;b\"><title>Tom &amp; Jerry</title><empty></empty><self></self>"
            "</item><item id=\"2\"></item></r>");
  // The last argument keeps the writer to this node and its children; with false, the next case
  // also gets the sibling item.
  EXPECT_EQ(tree_text(item, UPNP_XML__AS_STORED, false, true),
            "<item z=\"1\" id=\"a&b\"><title>Tom & Jerry</title><empty></empty><self></self></item>");
  EXPECT_EQ(tree_text(item, UPNP_XML__AS_STORED, false, false),
            "<item z=\"1\" id=\"a&b\"><title>Tom & Jerry</title><empty></empty><self></self></item>"
            "<item id=\"2\"></item>");
  // Each level is indented by four blanks. An element without children stays on one line, since
  // added blanks would become part of its value, and no line break follows the last tag.
  EXPECT_EQ(tree_text(root, UPNP_XML__VALID, true, false),
            "<r>\n"
            "    <item z=\"1\" id=\"a&amp;b\">\n"
            "        <title>Tom &amp; Jerry</title>\n"
            "        <empty></empty>\n"
            "        <self></self>\n"
            "    </item>\n"
            "    <item id=\"2\"></item>\n"
            "</r>");
  EXPECT_EQ(tree_text(nullptr, UPNP_XML__AS_STORED, false, false), "<failed>");
  upnp_xml_release(root);
}

TEST_F(XmlWriteTest, CompliantModeHoldsValuesToTheirLimits) {
  upnp_xml_node *item = upnp_xml_new_node("item", nullptr);
  upnp_xml_node *title = upnp_xml_new_node("dc:title", (std::string(300, 'a') + "&").c_str());
  upnp_xml_node *res = upnp_xml_new_node("res", "http://h/x");
  // Built with the module's own allocation calls, because upnp_xml_release frees the attribute and
  // its texts along with the node.
  res->attributes = static_cast<upnp_xml_attribute *>(upnp_calloc_impl(1, sizeof(upnp_xml_attribute)));
  res->attributes->name = upnp_strdup_impl("duration");
  res->attributes->value = upnp_strdup_impl("0:03:25.500");
  upnp_xml_add_as_subnode(item, title);
  upnp_xml_add_as_subnode(item, res);
  upnp_xml_add_as_subnode(item, upnp_xml_new_node("dc:date", "2009/01/01"));
  // The title is cut to 253 characters and three dots, 256 together. The date is not in the
  // accepted form, so its value is left out but the element remains.
  EXPECT_EQ(tree_text(item, UPNP_XML__COMPLIANT, false, true),
            "<item><dc:title>" + std::string(253, 'a') + "...</dc:title>"
            "<res duration=\"00:03:25\">http://h/x</res><dc:date></dc:date></item>");
  upnp_xml_release(item);
}

struct limit_case {
  int line;
  const char *name;
  // Given in the form it has in the output, with entities already written, so &amp; counts as five
  // characters towards a limit.
  std::string value;
  std::string expected;
};

TEST_F(XmlWriteTest, ValueLimitsTable) {
  const std::string a300(300, 'a');
  // Titles may have 256 bytes, so 300 become 253 and "...", whereas upnp:class is cut at 256
  // without dots. An entity must fit whole: behind 247 letters &quot; ends at 253 and stays,
  // behind 248 it would end at 254 and goes. Values for upnp:channelNr and unknown names are
  // dropped when too long, not cut. A duration of two fields is read as hours and minutes, and
  // protocolInfo loses those parameters that are not a name with a usable value.
  const limit_case cases[] = {
      {__LINE__, "dc:title", a300, std::string(253, 'a') + "..."},
      {__LINE__, "dc:title", std::string(256, 'a'), std::string(256, 'a')},
      {__LINE__, "upnp:album", a300, std::string(253, 'a') + "..."},
      {__LINE__, "upnp:genre", a300, std::string(253, 'a') + "..."},
      {__LINE__, "dc:creator", a300, std::string(253, 'a') + "..."},
      {__LINE__, "upnp:class", a300, std::string(256, 'a')},
      {__LINE__, "upnp:channelNr", std::string(12, '1'), ""},
      {__LINE__, "upnp:channelNr", std::string(11, '1'), std::string(11, '1')},
      {__LINE__, "unknown", std::string(257, 'u'), ""},
      {__LINE__, "unknown", std::string(256, 'u'), std::string(256, 'u')},
      {__LINE__, "dc:description", std::string(1025, 'd'), std::string(1021, 'd') + "..."},
      {__LINE__, "dc:description", std::string(1024, 'd'), std::string(1024, 'd')},
      {__LINE__, "", a300, a300},
      {__LINE__, nullptr, a300, a300},
      {__LINE__, "restricted", "false", "0"},
      {__LINE__, "restricted", "0", "0"},
      {__LINE__, "restricted", "true", "1"},
      {__LINE__, "restricted", "1", "1"},
      {__LINE__, "restricted", "False", "1"},
      {__LINE__, "duration", "0:03:25.500", "00:03:25"},
      {__LINE__, "duration", "1:02", "01:02:00"},
      {__LINE__, "duration", "123:00:00", "123:00:00"},
      {__LINE__, "duration", "99999999999:00:00", "596:31:23"},
      {__LINE__, "dc:date", "2009/01/01", ""},
      {__LINE__, "dc:date", "2009-01-31T10:00:00", "2009-01-31T10:00:00"},
      {__LINE__, "dc:date", "2009-13-01", ""},
      {__LINE__, "dc:date", "2009-1-31", ""},
      {__LINE__, "dc:date", "20090-01-01", ""},
      {__LINE__, "protocolInfo", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;bad;DLNA.ORG_OP=01",
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
      {__LINE__, "protocolInfo", "http-get:*:audio/mpeg:bad;DLNA.ORG_OP=01;x=a b",
       "http-get:*:audio/mpeg:DLNA.ORG_OP=01"},
      {__LINE__, "protocolInfo", "http-get:*:audio/mpeg:*", "http-get:*:audio/mpeg:*"},
      {__LINE__, "protocolInfo", "http-get:*:audio/mpeg", "http-get:*:audio/mpeg"},
      {__LINE__, "protocolInfo", "http-get:*:audio/mpeg:", "http-get:*:audio/mpeg:"},
      // A cut never splits an entity or a UTF-8 character: either would
      // make the whole response unreadable for a strict client.
      {__LINE__, "dc:title", std::string(250, 'a') + "&amp;" + std::string(50, 'b'),
       std::string(250, 'a') + "..."},
      {__LINE__, "dc:title", std::string(248, 'a') + "&quot;" + std::string(50, 'b'),
       std::string(248, 'a') + "..."},
      {__LINE__, "dc:title", std::string(247, 'a') + "&quot;" + std::string(50, 'b'),
       std::string(247, 'a') + "&quot;..."},
      {__LINE__, "dc:title", std::string(252, 'a') + "\xC3\xA9" + std::string(50, 'b'),
       std::string(252, 'a') + "..."},
      {__LINE__, "upnp:class", std::string(254, 'a') + "\xE2\x82\xAC" + "x", std::string(254, 'a')},
  };
  for (const auto &c : cases) EXPECT_EQ(compliant(c.name, c.value), c.expected) << "line " << c.line;
}

// The string form appends the held-to-limit value behind what the string
// already holds, and makes the string when there is none.
TEST_F(XmlWriteTest, CompliantValueIsAppendedToTheString) {
  const struct {
    int line;
    const char *before;  // null: no string yet
    const char *name;
    std::string value;
    std::string expected;
  } cases[] = {
      {__LINE__, "<dc:title>", "dc:title", std::string(300, 't'), "<dc:title>" + std::string(253, 't') + "..."},
      {__LINE__, "d=", "duration", "1:02", "d=01:02:00"},
      {__LINE__, "r=", "restricted", "false", "r=0"},
      {__LINE__, "x", "dc:date", "2009/01/01", "x"},
      {__LINE__, nullptr, "upnp:class", "object.item", "object.item"},
  };
  for (const auto &c : cases) {
    upnp_string *out = c.before ? upnp_string_create(c.before, 4) : nullptr;
    // The result replaces the pointer, since the string may have been made only now. A refused
    // value, like the date with slashes, adds nothing but still counts as success.
    out = upnp_xml_write_compliant_value(out, c.name, c.value.c_str());
    ASSERT_NE(out, nullptr) << "line " << c.line;
    EXPECT_EQ(std::string(out->data, out->length), c.expected) << "line " << c.line;
    upnp_string_free(out);
  }
}

TEST_F(XmlWriteTest, WriterFailuresAreReported) {
  upnp_xml_node *root = upnp_xml_parse("<r><a x=\"1\">v</a><b>w</b></r>");
  ASSERT_NE(root, nullptr);
  for (int32_t n = 0; n < 6; ++n) {
    upnp_xml__buffer buffer;
    // The buffer is made before failure is armed, so n counts only the allocations of the writer.
    ASSERT_TRUE(upnp_xml__buffer_init(&buffer, 1));
    upnp_mem_fail_after(n);
    bool ok = upnp_xml__write_tree(upnp_xml__buffer_sink(&buffer), root, UPNP_XML__COMPLIANT, true, false);
    upnp_mem_fail_after(-1);
    if (ok) {
      EXPECT_EQ(std::string(buffer.data), tree_text(root, UPNP_XML__COMPLIANT, true, false));
    }
    // One byte cannot hold the text, so the writer must grow the buffer at once and the very first
    // refusal has to be reported.
    if (n == 0) {
      EXPECT_FALSE(ok);
    }
    upnp_xml__buffer_release(&buffer);
  }
  upnp_xml_release(root);
}

TEST_F(XmlWriteTest, EscapeIntoSinkWithNumericApostrophe) {
  // The numeric choice changes only the apostrophe, from &apos; to &#39;. Escaped twice, the
  // ampersand of that reference is escaped in turn and gives &amp;#39;.
  auto escape = [](const char *text, bool twice, bool numeric) {
    return written([&](const upnp_xml__sink &sink) { return upnp_xml__escape_to(sink, text, twice, numeric); });
  };
  EXPECT_EQ(escape("it's", false, false), "it&apos;s");
  EXPECT_EQ(escape("it's", false, true), "it&#39;s");
  EXPECT_EQ(escape("it's", true, true), "it&amp;#39;s");
  // A null text writes nothing and is not a failure, otherwise the marker would come back.
  EXPECT_EQ(escape(nullptr, false, false), "");
}

// The upnp_string forms carry the same text as the sink writers and give
// null, not a cut text, when memory runs out part-way.
TEST_F(XmlWriteTest, StringFormsMatchTheSinkWriters) {
  upnp_xml_node *root = upnp_xml_parse("<r a=\"x&amp;y\"><t>1 &lt; 2</t><u/></r>");
  ASSERT_NE(root, nullptr);
  // Pairs each string function with the mode its text must equal. The tree holds both an ampersand
  // and a '<', so the stored and the escaped form differ.
  const struct {
    int line;
    upnp_string *(*write)(const upnp_xml_node *, bool, bool);
    upnp_xml__mode mode;
  } cases[] = {
      {__LINE__, upnp_xml_tree_to_string, UPNP_XML__AS_STORED},
      {__LINE__, upnp_xml_tree_to_string_valid, UPNP_XML__VALID},
      {__LINE__, upnp_xml_tree_to_compliant_string, UPNP_XML__COMPLIANT},
  };
  for (const auto &c : cases) {
    upnp_string *s = c.write(root, true, false);
    ASSERT_NE(s, nullptr) << c.line;
    EXPECT_EQ(std::string(s->data, s->length), tree_text(root, c.mode, true, false)) << c.line;
    upnp_string_free(s);
    // For each early point of failure the result is either null or the entire text; anything
    // between the two fails the comparison.
    for (int n = 0; n < 4; ++n) {
      upnp_mem_fail_after(n);
      upnp_string *partial = c.write(root, true, false);
      upnp_mem_fail_after(-1);
      if (partial) {
        EXPECT_EQ(std::string(partial->data, partial->length), tree_text(root, c.mode, true, false));
        upnp_string_free(partial);
      }
    }
  }
  EXPECT_EQ(upnp_xml_node_to_string(nullptr, false), nullptr);

  upnp_string *out = upnp_string_create("old", 8);
  // The earlier content "old" is replaced, not added to. The string is passed by address, so out
  // is read again afterwards.
  upnp_xml_escape_cond_externout("a'b&c", &out, false, true);
  EXPECT_EQ(std::string(out->data, out->length), "a&#39;b&amp;c");
  upnp_string_free(out);
  upnp_xml_release(root);
}

}  // namespace
