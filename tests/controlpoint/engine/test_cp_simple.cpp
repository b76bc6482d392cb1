// Simple browse and search answers built from a server's answer: the
// thumbnail that fits the application's box, the fallback, qh:supported
// with and without a renderer, qh:duration, the res elements kept or
// dropped, and an answer document that parses.

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "upnp_cp_simple.h"

namespace {

// A null resolution leaves the attribute out altogether, so a row can test an element without a
// size. The URL goes in unescaped and must already be valid XML text. The default protocolInfo
// spares the rows that test only sizes from naming one.
std::string res(const char *resolution, const std::string &url,
                const char *protocol_info = "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN") {
  std::string text = "<res protocolInfo=\"" + std::string(protocol_info) + "\"";
  if (resolution) text += " resolution=\"" + std::string(resolution) + "\"";
  return text + ">" + url + "</res>";
}

// One row of the table. The order of the resources is the document order, and it matters: it
// decides between elements of equal size.
struct ThumbnailCase {
  int line;
  std::vector<std::string> resources;
  // The box, and whether an image that does not fit may stand in. With 640x480 and 1024x768
  // against 160x160, no_fallback 0 gives the 640x480 one and 1 gives none.
  int32_t max_width, max_height, no_fallback;
  const char *list;
  const char *chosen;  // URL, "" for none
};

// The largest image inside the box wins in either order: of 120x90, 160x120 and 640x480 against
// 160x160 it is 160x120. If none fits, the smallest is the fallback. Between equal sizes below the
// box, the later one is taken.
TEST(CpSimple, ThumbnailThatFitsTheBox) {
  upnp_mem_init();
  const ThumbnailCase cases[] = {
      {__LINE__, {res("120x90", "a/120"), res("160x120", "a/160"), res("640x480", "a/640")}, 160, 160, 0, nullptr,
       "a/160"},
      {__LINE__, {res("640x480", "a/640"), res("160x120", "a/160"), res("120x90", "a/120")}, 160, 160, 0, nullptr,
       "a/160"},
      {__LINE__, {res("640x480", "a/640"), res("1024x768", "a/1024")}, 160, 160, 0, nullptr, "a/640"},
      {__LINE__, {res("1024x768", "a/1024"), res("640x480", "a/640")}, 160, 160, 0, nullptr, "a/640"},
      {__LINE__, {res("640x480", "a/640"), res("1024x768", "a/1024")}, 160, 160, 1, nullptr, ""},
      // Exactly the box ends the search: a later equal one is not taken.
      {__LINE__, {res("160x160", "a/exact"), res("160x160", "a/later")}, 160, 160, 0, nullptr, "a/exact"},
      {__LINE__, {res("150x150", "a/first"), res("150x150", "a/later")}, 160, 160, 0, nullptr, "a/later"},
      // Not candidates: no URL, no resolution, no protocolInfo, refused by
      // the list.
      {__LINE__, {res("120x90", ""), res(nullptr, "a/none"), res("0x90", "a/zero")}, 160, 160, 0, nullptr, ""},
      {__LINE__, {res("120x90", "a/png", "http-get:*:image/png:*"), res("100x75", "a/jpeg")}, 160, 160, 0,
       "http-get:*:image/jpeg:*", "a/jpeg"},
      {__LINE__, {res("120x90", "a/png", "http-get:*:image/png:*")}, 160, 160, 0, "http-get:*:image/jpeg:*", ""},
      // No box, no search.
      {__LINE__, {res("120x90", "a/120")}, 0, 160, 0, nullptr, ""},
      {__LINE__, {res("120x90", "a/120")}, 160, 0, 0, nullptr, ""},
  };
  for (const ThumbnailCase &c : cases) {
    // Puts the row's line into the message of a failed check; without it the rows would all report
    // the same place in the loop.
    SCOPED_TRACE(c.line);
    std::string text = "<item>";
    for (const std::string &r : c.resources) text += r;
    text += "</item>";
    upnp_xml_node *item = upnp_xml_parse(text.c_str());
    // The chosen node is read before the item is released and is not released itself, because it
    // is part of the item's tree.
    const upnp_xml_node *chosen = upnp_cp_simple_thumbnail(item, c.max_width, c.max_height, c.no_fallback, c.list);
    // A missing node and a node without text both count as the empty string, so a row that expects
    // none accepts either.
    EXPECT_STREQ(chosen && chosen->value ? chosen->value : "", c.chosen);
    upnp_xml_release(item);
  }
}

// A SOAP Browse answer with the DIDL-Lite escaped in Result, as servers
// send it, parsed as the engine hands it on.
upnp_xml_node *parsed_browse_answer(const std::string &objects, const char *number = "2", const char *total = "10") {
  // The listing needs a single root element, because it is parsed as a document of its own once it
  // has been taken out of Result.
  std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">" + objects + "</DIDL-Lite>";
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  std::string text = std::string("<s:Envelope><s:Body><u:BrowseResponse><Result>") + escaped +
                     "</Result><NumberReturned>" + number + "</NumberReturned><TotalMatches>" + total +
                     "</TotalMatches><UpdateID>7</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";
  // The escaped copy can go here because text already holds its characters. The returned tree
  // belongs to the caller, who releases it.
  upnp_free_impl(escaped);
  return upnp_xml_parse(text.c_str());
}

// The container has no res, so a sink list can match nothing in it. The item has an empty duration
// before a filled one, and an image whose URL holds an escaped ampersand, to show that neither is
// lost or doubled on the way through.
const char k_objects[] =
    "<container id=\"1$2\" parentID=\"1\" childCount=\"3\"><dc:title>Rock &amp; Roll</dc:title>"
    "<upnp:class>object.container.album.musicAlbum</upnp:class></container>"
    "<item id=\"7\" parentID=\"1$2\"><dc:title>Song</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" duration=\"\">http://192.168.1.5:9000/disk/7.mp3</res>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" duration=\"0:03:10.000\">http://192.168.1.5:9000/disk/7b.mp3</res>"
    "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" resolution=\"160x120\">http://192.168.1.5:9000/art/7.jpg?a=1&amp;b=2</res>"
    "</item>";

TEST(CpSimple, AnswerWithRendererMarksWhatItPlays) {
  upnp_mem_init();
  upnp_xml_node *answer = parsed_browse_answer(k_objects);
  // The sink list accepts audio only, and the box is as wide as the item's 160x120 image. The last
  // field is 1 and the res elements stay; the next test passes 0 and they go.
  upnp_cp_simple_options options = {-1, "http-get:*:audio/mpeg:*", 160, 160, 0, nullptr, 1};
  upnp_string *out = nullptr;
  // The second argument names the root of the document: 0 gives BrowseResponse, 1 gives
  // SearchResponse.
  ASSERT_EQ(upnp_cp_simple_answer(answer, 0, &options, &out), 0);
  upnp_xml_release(answer);
  ASSERT_NE(out, nullptr);
  const std::string text = out->data;
  // The order of attributes is the serialiser's; the new elements come
  // first among the children.
  EXPECT_EQ(text.rfind("<BrowseResponse><Result><container ", 0), 0u) << text;
  // The pattern starts at the end of the start tag, so it pins the new element to first place
  // without depending on the order of the attributes.
  EXPECT_NE(text.find("\"><qh:supported>false</qh:supported><dc:title>Rock &amp; Roll</dc:title>"), std::string::npos)
      << text;
  // The first res matches the sink, which is enough for true. Its duration is empty, so the value
  // comes from the second res.
  EXPECT_NE(text.find("\"><qh:supported>true</qh:supported><qh:thumbnailURI>"
                      "http://192.168.1.5:9000/art/7.jpg?a=1&amp;b=2</qh:thumbnailURI>"
                      "<qh:duration>0:03:10.000</qh:duration><dc:title>Song</dc:title>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("</Result><NumberReturned>2</NumberReturned><TotalMatches>10</TotalMatches>"
                      "<UpdateID>7</UpdateID></BrowseResponse>"),
            std::string::npos);
  // The document parses and keeps the res elements.
  upnp_xml_node *tree = upnp_xml_parse(out->data);
  ASSERT_NE(tree, nullptr);
  int32_t count = 0;
  // The array is freed on its own, while the nodes in it stay part of the tree and go with it.
  upnp_xml_node **all = upnp_xml_find_all_nodes(tree, "res", nullptr, &count);
  EXPECT_EQ(count, 3);
  upnp_free_impl(all);
  // Parsing takes off one level of escaping, so the application gets the URL with a plain
  // ampersand. An ampersand escaped twice would show up here.
  EXPECT_STREQ(upnp_xml_find_tag_value(tree, "qh:thumbnailURI"), "http://192.168.1.5:9000/art/7.jpg?a=1&b=2");
  upnp_xml_release(tree);
  upnp_string_free(out);
}

// Without a sink nothing is marked false, not even the container that has no res.
TEST(CpSimple, AnswerWithoutRendererAndWithoutRes) {
  upnp_mem_init();
  upnp_xml_node *answer = parsed_browse_answer(k_objects);
  // A box of 0 by 0 switches the thumbnail off. The duration is still expected although the res
  // elements it is read from are dropped, so it must be taken whether or not they are kept.
  upnp_cp_simple_options options = {-1, nullptr, 0, 0, 0, nullptr, 0};
  upnp_string *out = nullptr;
  ASSERT_EQ(upnp_cp_simple_answer(answer, 1, &options, &out), 0);
  upnp_xml_release(answer);
  const std::string text = out->data;
  EXPECT_EQ(text.rfind("<SearchResponse><Result>", 0), 0u);
  EXPECT_EQ(text.find("false"), std::string::npos);
  // The search is case-sensitive, so the Result element does not match it.
  EXPECT_EQ(text.find("<res"), std::string::npos);
  EXPECT_EQ(text.find("qh:thumbnailURI"), std::string::npos);
  EXPECT_NE(text.find("\"><qh:supported>true</qh:supported><qh:duration>0:03:10.000"
                      "</qh:duration><dc:title>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("</SearchResponse>"), std::string::npos);
  upnp_string_free(out);
  // An empty sink list counts as none.
  answer = parsed_browse_answer(k_objects);
  options.sink = "";
  ASSERT_EQ(upnp_cp_simple_answer(answer, 0, &options, &out), 0);
  EXPECT_EQ(std::string(out->data).find("false"), std::string::npos);
  upnp_string_free(out);
  upnp_xml_release(answer);
}

// Result is missing, is text that is no document, or holds a listing without objects. Each gives
// success and an empty Result, and a counter the server left out becomes an empty element, not 0.
TEST(CpSimple, AnswersWithoutAListing) {
  upnp_mem_init();
  const struct {
    int line;
    const char *answer;
    const char *document;
  } cases[] = {
      {__LINE__, "<u:BrowseResponse><NumberReturned>0</NumberReturned><TotalMatches>0</TotalMatches></u:BrowseResponse>",
       "<BrowseResponse><Result></Result><NumberReturned>0</NumberReturned><TotalMatches>0</TotalMatches><UpdateID>"
       "</UpdateID></BrowseResponse>"},
      {__LINE__, "<u:BrowseResponse><Result>no listing</Result><NumberReturned>1&lt;</NumberReturned></u:BrowseResponse>",
       "<BrowseResponse><Result></Result><NumberReturned>1&lt;</NumberReturned><TotalMatches></TotalMatches><UpdateID>"
       "</UpdateID></BrowseResponse>"},
      {__LINE__, "<u:BrowseResponse><Result>&lt;DIDL-Lite/&gt;</Result></u:BrowseResponse>",
       "<BrowseResponse><Result></Result><NumberReturned></NumberReturned><TotalMatches></TotalMatches><UpdateID>"
       "</UpdateID></BrowseResponse>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_xml_node *answer = upnp_xml_parse(c.answer);
    upnp_string *out = nullptr;
    // Null options are accepted, so the call needs no settings from the application.
    EXPECT_EQ(upnp_cp_simple_answer(answer, 0, nullptr, &out), 0);
    EXPECT_STREQ(out ? out->data : "", c.document);
    upnp_string_free(out);
    upnp_xml_release(answer);
  }
  EXPECT_EQ(upnp_cp_simple_answer(nullptr, 0, nullptr, nullptr), 2);
}

// Makes the call fail at a later allocation in each round until it gets through, so the error
// paths on the way are walked one by one.
TEST(CpSimple, OutOfMemoryGives8AndNoAnswer) {
  upnp_mem_init();
  upnp_cp_simple_options options = {-1, "http-get:*:audio/mpeg:*", 160, 160, 0, nullptr, 0};
  int32_t failures = 0;
  for (int32_t n = 0; n < 200; ++n) {
    upnp_xml_node *answer = parsed_browse_answer(k_objects);
    upnp_string *out = nullptr;
    // Armed only after the answer is parsed and switched off right after the call, so that
    // building the input and the checks cannot be what fails.
    upnp_mem_fail_after(n);
    const int32_t rc = upnp_cp_simple_answer(answer, 0, &options, &out);
    upnp_mem_fail_after(-1);
    EXPECT_TRUE(rc == 0 || rc == 8) << rc;
    if (rc == 8) {
      // A failed call must not hand out a half-built document.
      EXPECT_EQ(out, nullptr);
      ++failures;
    } else {
      EXPECT_NE(out, nullptr);
    }
    upnp_string_free(out);
    upnp_xml_release(answer);
    // The first success means that n allocations were enough, and higher values would only repeat
    // it. The 200 is just an upper bound for the loop.
    if (rc == 0) break;
  }
  // Without a single failure the loop would have ended at n = 0 and shown nothing about running
  // out of memory.
  EXPECT_GT(failures, 0);
}

}  // namespace
