/*
 * Answers the requests of the web media browser: it reads skin, page and picture page out of the
 * URL, then writes an HTML page, sends a style sheet or script, or stores a posted file.
 * process_http_webbrowse picks among these. A page is collected whole in a feed_text before it
 * goes out, so a failed append ends in no page rather than half a page. The page pieces share one
 * unwritten contract: the tool bar leaves its div open, and the piece that follows closes it. Link
 * formats and read_request belong together, since the id in a link decides which piece is shown
 * next.
 */
#include "upnp_http_webbrowse.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_client_db.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_friendly_name.h"
#include "upnp_http_cgi.h"
#include "upnp_http_rss.h"
#include "upnp_http_upload.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_rpc.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

// The meta tag in add_head names the same charset; change both together.
const char *const WEBBROWSE_CONTENT_TYPE = "text/html; charset=utf-8";

namespace {

// The view client_view falls back on when the client has none of its own or has the "classified"
// one.
constexpr char k_default_view[] = "advanceddefault";
// Holds an HTML entity, so it is written as markup; add would turn its '&' into visible text.
constexpr char k_copyright[] = "Copyright &copy; 2010 ZavrelMedia. All rights reserved.";
// Children fetched in one read of a listing, and the size of the pointer array
// webbrowse_build_page keeps on its stack.
constexpr size_t k_batch = 32;

// What a request asks for, read from its URL before anything is written.
struct webbrowse_request {
  std::string skin;      // "webbrowse", "webbrowse-psp", "webbrowse-js", ...
  // The characters '-' and 'X' and the prefix "upload" choose the kind of page in send_page, so an
  // id's form decides its handling.
  std::string page_id;   // "0", an object id, "upload...", "<id>-<n>", "<id>X<id>"
  bool psp;              // the client is the handheld console
  // Set when the skin's name contains "-js".
  bool script;           // the skin's play links call the script
  int32_t picture_page;  // page of a listing's pictures ("?page=", from 1)
};

// Folds an empty property into null, so callers need a single test for "not there" and can pass
// the result on as text that has at least one character.
const char *prop(const db_object *object, int id) {
  const char *value = db_object_get_prop(object, id);
  return value && *value ? value : nullptr;
}

// The id every media link of an item uses: refID, else id; empty for none.
std::string item_id(const db_object *item) {
  const char *ref = prop(item, DB_PROP_REF_ID);
  const char *id = ref ? ref : prop(item, DB_PROP_ID);
  return id ? id : "";
}

// Decides the first part of a media URL: items whose protocol is exactly "h" are linked under
// httpproxy, others under disk.
bool is_online(const db_object *object) {
  const char *protocol = prop(object, DB_PROP_PROTOCOL);
  return protocol && strcmp(protocol, "h") == 0;
}

// Keeps a URL from ending in a bare dot when the catalogue has no extension.
std::string extension_or_bin(const db_object *object) {
  const char *extension = prop(object, DB_PROP_QH_EXTENSION);
  return extension ? extension : "bin";
}

// Ignores case, so "JPG" counts too. A missing extension gives false, which scaled_extension
// relies on.
bool is_jpeg(const db_object *object) {
  const char *extension = prop(object, DB_PROP_QH_EXTENSION);
  return extension && (strcasecmp(extension, "jpg") == 0 || strcasecmp(extension, "jpeg") == 0);
}

// The MIME type a picture's file has, which picks the converter that scales
// it: the catalogue's, else the one of its extension; null for neither.
const char *source_mime(const db_object *object) {
  if (const char *mime = prop(object, DB_PROP_MIME_TYPE)) return mime;
  const char *extension = prop(object, DB_PROP_QH_EXTENSION);
  return extension ? HTTP_get_mime_type(nullptr, extension) : nullptr;
}

// The extension of a scaled copy's URL: the converters write JPEG, so a
// picture of another type is named ".jpg"; a JPEG keeps its own spelling.
std::string scaled_extension(const db_object *object) {
  // is_jpeg is true only when the property is there, so the string is not built from a null
  // pointer here.
  return is_jpeg(object) ? prop(object, DB_PROP_QH_EXTENSION) : "jpg";
}

// Reads "640x480" as 640 and 480: strtol stops at the 'x', and the second number starts behind it.
// "640" alone gives 640 and 0, and null gives 0 and 0; callers take 0 as unknown.
void parse_size(const char *text, int32_t *width, int32_t *height) {
  *width = *height = 0;
  if (!text) return;
  *width = static_cast<int32_t>(strtol(text, nullptr, 10));
  const char *x = strchr(text, 'x');
  if (x) *height = static_cast<int32_t>(strtol(x + 1, nullptr, 10));
}

// Appends text escaped for HTML element text and attributes (the
// apostrophe as "&#39;", which every HTML version knows).
void add(feed_text *page, const std::string &text) {
  if (text.empty()) return;
  upnp_string *escaped = upnp_string_create("", static_cast<uint32_t>(text.size() + 16));
  upnp_xml_escape_cond_externout(text.c_str(), &escaped, false, true);
  // A failed escape marks the whole page as failed. send_page looks at that flag once at the end,
  // which is why the many callers need no check of their own.
  if (!escaped) {
    page->failed = 1;
    return;
  }
  feed_text_add(page, escaped->data, escaped->length);
  upnp_string_free(escaped);
}
// Appends markup as it stands. Values that come from the URL, the catalogue or the client belong
// in add instead.
void raw(feed_text *page, const char *text) { feed_text_concat(page, text); }

// Appends a URL as the argument of the script's Play('...') inside a
// double-quoted attribute: anything that could end the script string is
// written as a \xHH escape, then the whole is escaped for the attribute.
// The browser percent-decodes a javascript: link before it runs it, so '%'
// is escaped too: a "%27" of the URL would otherwise end the string.
void add_script_url(feed_text *page, const std::string &url) {
  std::string escaped;
  // The character is taken as unsigned because with a signed char the bytes of UTF-8 text would be
  // negative and pass the test for control characters below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '%' ||
        c == 0x7f) {
      // Room for a backslash, 'x', two hex digits and the end mark. The title "it's" would come
      // out as it\x27s, and a "%27" as \x2527, which the browser's percent-decoding leaves alone.
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      escaped += hex;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  add(page, escaped);
}

// A title as it goes into a link path: percent-encoded, so that no quote,
// slash or markup of it reaches the URL.
std::string link_title(const char *title) {
  // The encoder's result is owned here and freed on return. No title, or no result, gives an empty
  // name, so the link then ends like "/O12/.mp3".
  upnp_text_ptr encoded(upnp_string_to_encoded_url(title ? title : "", 1));
  return encoded ? encoded.get() : "";
}

// The view through which all catalogue reads of a page go, so that listing, slideshow and single
// picture show the client the same tree.
std::string client_view(const HTTP_request *request) {
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  if (!view || strcmp(view.get(), "classified") == 0) return k_default_view;
  return view.get();
}

// Gives a URL without a leading slash; callers put base_URL in front, which therefore has to end
// in one. Without a scaled thumbnail the browser gets the picture's own file.
std::string thumbnail_of(const db_object *picture) {
  upnp_text_ptr url(webbrowse_thumbnail_url(picture));
  if (url) return url.get();
  return "disk/photo/O" + item_id(picture) + "." + extension_or_bin(picture);
}

// The URL of a picture shown whole: scaled into the skin's box when a
// converter can, else the file itself.
std::string picture_url(const db_object *picture, const std::string &skin) {
  int32_t width = 0, height = 0;
  // A skin without an img.picture rule leaves both sizes 0. webbrowse_scaled_picture_url then
  // returns null, and the file itself is linked below.
  webbrowse_css_picture_size(skin.c_str(), &width, &height);
  upnp_text_ptr scaled(webbrowse_scaled_picture_url(picture, width, height));
  if (scaled) return scaled.get();
  return std::string(is_online(picture) ? "httpproxy" : "disk") + "/photo/O" + item_id(picture) + "." +
         extension_or_bin(picture);
}

// ---- request ----

webbrowse_request read_request(const HTTP_request *request) {
  // Takes the URL apart without changing it. The skin comes first, then the query is cut off, and
  // only then is the page id looked for, so that "?page=2" does not become part of an id.
  webbrowse_request r;
  const char *url = request->URL;
  const char *skin = strstr(url, "webbrowse");
  if (skin) {
    // The skin runs to the next slash: "/webbrowse-psp/O0$1" gives "webbrowse-psp". Its length is
    // bounded because the name goes into many links of the page.
    size_t n = strcspn(skin, "/");
    r.skin.assign(skin, n > WEBBROWSE_SKIN_MAX ? WEBBROWSE_SKIN_MAX : n);
  } else {
    r.skin = "webbrowse";
  }
  r.script = r.skin.find("-js") != std::string::npos;
  r.psp = upnp_client_db_is_psp(static_cast<unsigned>(request->client_id)) != 0;
  // A listing of many pictures is shown page by page ("?page=n"); no
  // object id holds a '?'.
  std::string path = url;
  r.picture_page = 1;
  size_t query = path.find('?');
  if (query != std::string::npos) {
    size_t at = path.find("page=", query);
    if (at != std::string::npos) {
      // Text that is no number reads as 0 and becomes page 1; the upper bound keeps the value
      // within int32_t before the cast.
      long n = strtol(path.c_str() + at + 5, nullptr, 10);
      r.picture_page = n < 1 ? 1 : n > WEBBROWSE_PICTURE_PAGE_MAX ? WEBBROWSE_PICTURE_PAGE_MAX : static_cast<int32_t>(n);
    }
    path.resize(query);
  }
  size_t o = path.find("/O");
  if (o != std::string::npos) {
    // Skips the two characters "/O": "/webbrowse/O0$3-4" gives the page id "0$3-4", which
    // send_page takes for a slideshow.
    r.page_id = path.substr(o + 2, WEBBROWSE_PAGE_ID_MAX);
  } else if (path.compare(0, 11, "/webbrowse/") == 0) {
    // A word instead of an id, such as "/webbrowse/music", is looked up as a persistent name; 11
    // is the length of "/webbrowse/". An unknown word leads to the root page "0".
    const char *id = upnp_database_get_persistant_id(path.c_str() + 11);
    r.page_id = id ? id : "0";
  } else {
    r.page_id = "0";
  }
  return r;
}

// ---- page pieces ----

void add_head(feed_text *page, const webbrowse_request &r) {
  // Opens html and body; send_page writes the closing tags after the page piece.
  raw(page,
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"
      "<html><head><title>ZavrelMedia server media browser</title>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">"
      "<link rel=\"StyleSheet\" href=\"/");
  // For the skin "webbrowse-psp" the link is "/webbrowse-psp/webbrowse-psp.css". The resource
  // behind it is named after the skin, and webbrowse_css_picture_size reads the same one to learn
  // the picture box.
  add(page, r.skin);
  raw(page, "/");
  add(page, r.skin);
  raw(page, ".css\" type=\"text/css\" media=\"screen\">");
  if (r.script) {
    raw(page, "<script type=\"text/javascript\" src=\"");
    // This address is relative, so the browser may put another folder in front of it. That does no
    // harm, as process_http_webbrowse looks up a script by the last path component alone.
    add(page, r.skin);
    raw(page, "/webbrowse-js.js\"></script>");
  }
  raw(page, "</head><body>");
}

// The button of one tool: <a id class href><img class src></a>.
void add_button(feed_text *page, const char *name, const char *image_class, const std::string &href,
                const std::string &skin, const char *image) {
  // The name and the image class go into the markup unescaped, so they have to be literals of this
  // code; href and skin pass through add.
  feed_text_printf(page, "<a id=\"button-%s\" class=\"button-%s\" href=\"", name, name);
  add(page, href);
  feed_text_printf(page, "\"><img class=\"%s\" src=\"/images/", image_class);
  add(page, skin);
  feed_text_printf(page, "-%s.gif\" alt=\"\"></a>", image);
}

// Opens the "toplevel" div and leaves it open, so that the slideshow can add its previous and next
// buttons to the bar. Whatever page piece follows must write the closing tag, also on its early
// returns.
void add_toolbar(feed_text *page, const webbrowse_request &r) {
  raw(page, "<div class=\"toplevel\">");
  add_button(page, "home", "button-home", "/" + r.skin, r.skin, "home");
  if (!r.psp) add_button(page, "upload", "button-upload", "/" + r.skin + "/Oupload", r.skin, "upload");
  // '$' separates the levels of an object id, so an id without one has no parent to go back to.
  if (r.page_id.find('$') != std::string::npos) {
    std::string parent = r.page_id.substr(0, 127);
    // The page of one picture goes back to its listing, other pages one level up: "0$1$5X0$9"
    // gives "0$1$5", and "0$1$5" gives "0$1". The 'X' is tried first because the picture's id
    // behind it may hold a '$' as well.
    size_t x = parent.find('X');
    size_t cut = x != std::string::npos ? x : parent.rfind('$');
    if (cut != std::string::npos) parent.resize(cut);
    add_button(page, "back", "button-back", "/" + r.skin + "/O" + parent, r.skin, "back");
  }
  if (!r.psp) add_button(page, "config", "button-upload", "/config", r.skin, "settings");
}

// The media link of a music or video item: a play icon and the title.
void add_media_item(feed_text *page, const HTTP_request *request, const webbrowse_request &r, const db_object *item) {
  // What is not music is linked as video, so callers must pass one of these two kinds;
  // webbrowse_build_page checks that before the call.
  const char *kind = is_music_item(item) ? "music" : "video";
  std::string extension;
  // The file's own extension is preferred, then one that fits its MIME type, and "bin" as the last
  // resort.
  if (const char *own = prop(item, DB_PROP_QH_EXTENSION)) {
    extension = own;
  } else {
    const char *mime = prop(item, DB_PROP_MIME_TYPE);
    const char *by_mime = mime ? HTTP_get_extension_by_mime_type(mime) : nullptr;
    extension = by_mime ? by_mime : "bin";
  }
  const char *title = prop(item, DB_PROP_DC_TITLE);
  // For a local song with id 12 the result is base_URL followed by "disk/music/O12/Title.mp3". The
  // id comes before the title, and the title is encoded so that it stays a single path component.
  std::string url = std::string(request->base_URL) + (is_online(item) ? "httpproxy/skyloom" : "disk") + "/" + kind +
                    "/O" + item_id(item) + "/" + link_title(title) + "." + extension;
  raw(page, "<div class=\"linkitem\">");
  // Two rounds write two links to the same URL: the first around the play icon, the second around
  // the title.
  for (int text_link = 0; text_link < 2; ++text_link) {
    if (r.script) {
      raw(page, "<a class=\"play\" href=\"javascript:Play('");
      add_script_url(page, url);
      raw(page, "')\" >");
    } else {
      raw(page, "<a class=\"play\" href=\"");
      add(page, url);
      raw(page, "\">");
    }
    if (text_link) {
      add(page, title ? title : "");
    } else {
      raw(page, "<img class=\"play\" src=\"/images/");
      add(page, r.skin);
      raw(page, "-play.gif\" alt=\"\">");
    }
    raw(page, "</a>");
  }
  raw(page, "</div>");
}

// Links a small picture to "<container>X<item>", the page id add_single_picture takes apart again.
// The item part is item_id, and the comparison there uses the same function.
void add_picture_thumb(feed_text *page, const HTTP_request *request, const webbrowse_request &r,
                       const std::string &container_id, const db_object *item) {
  std::string thumbnail;
  const char *size = prop(item, DB_PROP_RESOLUTION);
  if (is_online(item)) {
    if (prop(item, DB_PROP_THUMBNAIL)) {
      thumbnail = "httpproxy/skyloom/thumbnail/O" + item_id(item) + "." + extension_or_bin(item);
      // The shape of the frame should follow the image that is shown, so the thumbnail's own size
      // replaces that of the picture when it is known.
      if (const char *thumb_size = prop(item, DB_PROP_THUMBNAIL_RESOLUTION)) size = thumb_size;
    }
  } else {
    thumbnail = thumbnail_of(item);
  }
  int32_t width = 0, height = 0;
  parse_size(size, &width, &height);
  // Without a usable size the frame is the wide one. "600x800" gives "thumbv", while "800x800"
  // still gives "thumbh".
  bool landscape = !size || !strchr(size, 'x') || width >= height;
  raw(page, "<a href=\"");
  add(page, std::string(request->base_URL) + r.skin + "/O" + container_id + "X" + item_id(item));
  feed_text_printf(page, "\"><img class=\"%s\" src=\"", landscape ? "thumbh" : "thumbv");
  add(page, std::string(request->base_URL) + thumbnail);
  raw(page, "\" alt=\"\"></a>");
}

// A child container of a listing; false when the root page leaves it out.
bool add_container(feed_text *page, const HTTP_request *request, const webbrowse_request &r,
                   const std::string &page_id, const db_object *container) {
  const char *id = prop(container, DB_PROP_ID);
  std::string own = id ? id : "";
  const char *nodes = upnp_ini_file_getString(UPNP_INI_WEBNODES);
  // Holds for the listing of "0" itself. The setting is a set of letters: with "MP" the video node
  // is left out, and an empty setting leaves out nothing.
  if (page_id == "0" && nodes && *nodes) {
    static const struct {
      const char *name;
      char letter;
    } k_nodes[] = {{"music", 'M'}, {"picture", 'P'}, {"video", 'V'}};
    for (const auto &node : k_nodes) {
      const char *persistent = upnp_database_get_persistant_id(node.name);
      // Returns before anything is appended, so a hidden node leaves no markup and the caller does
      // not count it.
      if (persistent && own == persistent && !strchr(nodes, node.letter)) return false;
    }
  }
  const char *link_class = "playcontainer";
  raw(page, "<div class=\"linkitem\">");
  if (r.skin == "webbrowse-psp") {
    link_class = "rsscontainer";
    // A feed is offered when the container has children that are not containers: 12 children of
    // which 4 are containers leave 8. With 12 of 12 the "norss" image is shown without a link.
    int32_t items = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0) -
                    db_object_get_numprop(container, DB_PROP_QH_CHILD_COUNT_CONTAINER, 0);
    if (items < 1) {
      raw(page, "<img src=\"/images/norss.gif\" width=\"34\" height=\"11\" alt=\"norss\" />");
    } else {
      raw(page, "<a class=\"rsslink\" href=\"");
      add(page, std::string(request->base_URL) + "rss/feed/" + own + ".rss");
      raw(page, "\"><img class=\"rsslink\" src=\"/images/rss.gif\" width=\"34\" height=\"11\" alt=\"rss\" /></a>");
    }
  } else {
    raw(page, "<img class=\"play\" src=\"/images/");
    add(page, r.skin);
    raw(page, "-play.gif\" alt=\"\">");
    const char *cls = prop(container, DB_PROP_UPNP_CLASS);
    // Containers of a picture class get a second icon, whose page id ends in "-1": the slideshow
    // from the first picture on.
    if (cls && strstr(cls, "image")) {
      raw(page, "<a class=\"play\" href=\"");
      add(page, std::string(request->base_URL) + r.skin + "/O" + own + "-1");
      raw(page, "\"><img class=\"play\" src=\"/images/");
      add(page, r.skin);
      raw(page, "-play.gif\" alt=\"\"></a>");
    }
  }
  feed_text_printf(page, "<a class=\"%s\" href=\"", link_class);
  add(page, std::string(request->base_URL) + r.skin + "/O" + own);
  raw(page, "\">");
  const char *title = prop(container, DB_PROP_DC_TITLE);
  std::string shown = title ? title : "";
  if (shown.size() > 255) shown.resize(255);
  add(page, shown);
  raw(page, "</a></div>");
  return true;
}

// The line under a listing whose pictures are shown per_page at a time:
// which of them this page shows, and links to the pages before and after.
void add_pager(feed_text *page, const HTTP_request *request, const webbrowse_request &r, const std::string &page_id,
               int32_t per_page, int64_t pictures) {
  // Rounds up: 45 pictures at 20 a page give (45 + 19) / 20 = 3 pages. per_page must be above 0,
  // which the caller checks first.
  const int64_t pages = (pictures + per_page - 1) / per_page;
  const int64_t shown = r.picture_page;
  // The id and the text go out as markup, because the text holds entities such as "&laquo;"; the
  // address is escaped.
  auto link = [&](const char *id, int64_t number, const char *text) {
    feed_text_printf(page, "<a id=\"%s\" class=\"pager\" href=\"", id);
    add(page, std::string(request->base_URL) + r.skin + "/O" + page_id + "?page=" + std::to_string(number));
    raw(page, "\">");
    raw(page, text);
    raw(page, "</a>");
  };
  raw(page, "<div class=\"pager\">");
  // A page past the last one leads back to the last one.
  if (shown > 1) link("pictures-previous", shown > pages ? pages : shown - 1, "&laquo; previous");
  // Page 3 of 45 pictures at 20 a page starts at (3 - 1) * 20 + 1 = 41 and would end at 60, so the
  // end is cut to 45.
  const int64_t first = (shown - 1) * per_page + 1;
  const int64_t last = first + per_page - 1 < pictures ? first + per_page - 1 : pictures;
  if (shown <= pages)
    feed_text_printf(page, " <span class=\"pager\">Pictures %lld to %lld of %lld</span> ",
                     static_cast<long long>(first), static_cast<long long>(last), static_cast<long long>(pictures));
  else
    feed_text_printf(page, " <span class=\"pager\">No more pictures: %lld in all</span> ",
                     static_cast<long long>(pictures));
  // The last page, and a page past it, get no link onward.
  if (shown < pages) link("pictures-next", shown + 1, "next &raquo;");
  raw(page, "</div>");
}

// The n-th picture (from 1) of a container and its neighbours.
void add_slideshow(feed_text *page, const HTTP_request *request, const webbrowse_request &r,
                   const std::string &view) {
  // "0$3-4" is split into the container "0$3" and the number 4. A number that is missing or below
  // 1 counts as 1.
  size_t dash = r.page_id.find('-');
  std::string container_id = r.page_id.substr(0, dash);
  long n = strtol(r.page_id.c_str() + dash + 1, nullptr, 10);
  if (n < 1) n = 1;
  // Without a picture to show, the tool bar is closed and nothing follows.
  db_object_ptr container(views_read_object(view.c_str(), container_id.c_str()));
  if (!container || !db_object_is_container(container.get())) return raw(page, "</div>");
  const long count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  // Reads one child and keeps it only if it is a picture. Null stands both for another kind of
  // child and for one that could not be read, so the loops below simply pass over it.
  auto picture_at = [&](long index) {
    db_object_ptr child(views_read_child(view.c_str(), container.get(), static_cast<uint32_t>(index)));
    return child && is_picture_item(child.get()) ? std::move(child) : db_object_ptr();
  };
  // Page numbers count from 1, child indexes from 0.
  long index = n - 1;
  if (index >= count) return raw(page, "</div>");
  db_object_ptr shown;
  // The number counts all children, not just pictures. When it falls on something else, the next
  // picture behind it is shown, and if there is none the page stays empty.
  for (; index < count && !(shown = picture_at(index)); ++index) {
  }
  if (!shown) return raw(page, "</div>");
  // Walks back to the nearest picture. With pictures at indexes 0 and 3, the page "-4" shows index
  // 3 and its previous button leads to "-1", the index turned back into a page number.
  for (long back = index - 1; back >= 0; --back) {
    db_object_ptr previous = picture_at(back);
    if (!previous) continue;
    raw(page, "<a class=\"button-prev\" href=\"");
    add(page, "/" + r.skin + "/O" + container_id + "-" + std::to_string(back + 1));
    raw(page, "\"><img class=\"button-prev\" src=\"/images/");
    add(page, r.skin);
    raw(page, "-prev.gif\" alt=\"\"></a><img class=\"thumb-prev\" src=\"");
    add(page, request->base_URL + thumbnail_of(previous.get()));
    raw(page, "\" alt=\"\">");
    break;
  }
  // The same search forwards. Here the thumbnail comes before the button, the mirror image of the
  // other side.
  for (long ahead = index + 1; ahead < count; ++ahead) {
    db_object_ptr next = picture_at(ahead);
    if (!next) continue;
    raw(page, "<img class=\"thumb-next\" src=\"");
    add(page, request->base_URL + thumbnail_of(next.get()));
    raw(page, "\" alt=\"\"><a class=\"button-next\" href=\"");
    add(page, "/" + r.skin + "/O" + container_id + "-" + std::to_string(ahead + 1));
    raw(page, "\"><img class=\"button-next\" src=\"/images/");
    add(page, r.skin);
    raw(page, "-next.gif\" alt=\"\"></a>");
    break;
  }
  // The buttons above were still written into the tool bar, which is closed here.
  raw(page, "</div><hr><div class=\"pictureframe\"><img class=\"picture\" src=\"");
  add(page, request->base_URL + picture_url(shown.get(), r.skin));
  raw(page, "\" alt=\"\"></div>");
}

// One picture of a container at full page size.
void add_single_picture(feed_text *page, const HTTP_request *request, const webbrowse_request &r,
                        const std::string &view) {
  // Closes the tool bar before anything can fail, so the early return below needs no markup of its
  // own.
  raw(page, "</div>");
  size_t x = r.page_id.find('X');
  // send_page comes here only for an id that holds an 'X', so x is a valid position and the
  // picture's id starts right behind it.
  std::string container_id = r.page_id.substr(0, x < 126 ? x : 126);
  std::string picture_id = r.page_id.substr(x + 1);
  db_object_ptr container(views_read_object(view.c_str(), container_id.c_str()));
  if (!container || !db_object_is_container(container.get())) return;
  const int32_t count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  raw(page, "<div id=\"title\" class=\"title\">");
  const char *title = prop(container.get(), DB_PROP_DC_TITLE);
  add(page, title ? title : "");
  // The number in brackets is that of all children of the container, whatever their kind.
  feed_text_printf(page, " [%d]</div><div class=\"browser-body\"><div class=\"thumbs\">", count);
  for (int32_t i = 0; i < count; ++i) {
    db_object_ptr child(views_read_child(view.c_str(), container.get(), static_cast<uint32_t>(i)));
    // A child that cannot be read ends the search, and the page then shows the title without a
    // picture.
    if (!child) break;
    if (!is_picture_item(child.get())) continue;
    std::string id = item_id(child.get());
    // Compares ids as add_picture_thumb writes them into its links. An id that ends in 'X' names
    // no picture, and the first one of the container is shown.
    if (!id.empty() && !picture_id.empty() && id != picture_id) continue;
    std::string url;
    // Pictures of online items go through the proxy as they are; the others may be scaled to the
    // skin's box.
    if (is_online(child.get()))
      url = "httpproxy/skyloom/photo/O" + id + "." + extension_or_bin(child.get());
    else
      url = picture_url(child.get(), r.skin);
    raw(page, "<img class=\"picture\" src=\"");
    add(page, request->base_URL + url);
    raw(page, "\" alt=\"\">");
    break;
  }
  raw(page, "</div></div>");
}

// The "Oupload" link of the tool bar leads here. The form posts to a URL below the skin's folder,
// from which process_http_webbrowse later learns the skin for the result page.
void add_upload_form(feed_text *page, const webbrowse_request &r) {
  // Both captions are owned here and freed on return; a caption that is not found leaves its place
  // empty.
  upnp_text_ptr select(upnp_ini_file_translate("pleaseselectfile"));
  upnp_text_ptr send(upnp_ini_file_translate("send"));
  raw(page, "</div><hr><div class=\"browser-body\"><form action=\"");
  add(page, r.skin);
  raw(page, "/upload\" enctype=\"multipart/form-data\" method=\"post\"><p>");
  add(page, select ? select.get() : "");
  raw(page, "<br><input type=\"file\" name=\"datafile\" size=\"20\"></p><div><input type=\"submit\" value=\"");
  add(page, send ? send.get() : "");
  raw(page, "\"></div></form></div>");
}

// What an upload came to: the file's name and that it was stored, or why
// not, with the ways back to the form and to the listing.
void add_upload_outcome(feed_text *page, const webbrowse_request &r, const upload_outcome &outcome) {
  const bool stored = outcome.result == UPLOAD_STORED;
  raw(page, "</div><hr><div class=\"browser-body\"><div id=\"title\" class=\"title\">");
  raw(page, stored ? "Upload done" : "Upload failed");
  feed_text_printf(page, "</div><p id=\"upload-%s\" class=\"upload-result\">", stored ? "done" : "failed");
  if (!outcome.file_name.empty()) {
    raw(page, stored ? "Uploaded " : "Not uploaded: ");
    // The name was chosen by the client, so it is escaped like other foreign text.
    add(page, outcome.file_name);
    raw(page, ". ");
  }
  // A result outside the table would read past its end; it is shown as "not received" instead.
  const int32_t index = outcome.result >= 0 && outcome.result < UPLOAD_RESULT_COUNT ? outcome.result : UPLOAD_NOT_RECEIVED;
  // After a success with a known name the sentence above already says everything. The text of the
  // table is added for failures and for a stored file without a name.
  if (!stored || outcome.file_name.empty()) raw(page, g_upload_result_texts[index]);
  raw(page, "</p><p><a id=\"upload-again\" href=\"/");
  add(page, r.skin);
  raw(page, "/Oupload\">");
  raw(page, stored ? "Upload another file" : "Try again");
  raw(page, "</a> | <a id=\"upload-back\" href=\"/");
  add(page, r.skin);
  raw(page, "\">Back to the media browser</a></p></div>");
}

int send_page(HTTP_request *request, const webbrowse_request &r, const upload_outcome *outcome = nullptr) {
  feed_text page{};
  add_head(&page, r);
  add_toolbar(&page, r);
  const std::string view = client_view(request);
  // The order of these tests matters: an outcome goes before the page id, "upload" before the
  // marks inside an id, and '-' before 'X'. An id that holds both marks is shown as a slideshow.
  if (outcome) {
    add_upload_outcome(&page, r, *outcome);
  } else if (r.page_id.compare(0, 6, "upload") == 0) {
    add_upload_form(&page, r);
  } else if (r.page_id.find('-') != std::string::npos) {
    add_slideshow(&page, request, r, view);
  } else if (r.page_id.find('X') != std::string::npos) {
    add_single_picture(&page, request, r, view);
  } else {
    feed_text_printf(&page, "<div id=\"copyright\" class=\"copyright\">%s</div></div><hr>", k_copyright);
    // The return value can be ignored, because a failure is also kept in page.failed, which is
    // tested below.
    webbrowse_build_page(request, &page, r.page_id.c_str(), r.skin.c_str());
  }
  raw(&page, "</body></html>");
  // A page with a gap is not sent; the caller gets 1.
  if (page.failed) {
    feed_text_release(&page);
    return 1;
  }
  HTTP_set_no_cache(request);
  // A refused upload is answered with status 400 but still with the full page, so the type and
  // length are set for HTML before the error call.
  if (outcome && outcome->result != UPLOAD_STORED) {
    request->content_type = WEBBROWSE_CONTENT_TYPE;
    request->length = page.s ? page.s->length : 0;
    // The call reads the text of the page, so the result is kept until the page has been released.
    int rc = HTTP_send_error_message(request, 400, page.s ? page.s->data : "");
    feed_text_release(&page);
    return rc;
  }
  int rc = feed_send_text(request, WEBBROWSE_CONTENT_TYPE, &page);
  feed_text_release(&page);
  return rc;
}

// Saves the POST body into a temporary file of the cache folder, bounded as
// uploads are, and stores the upload; what came of it.
upload_outcome receive_upload(HTTP_request *request, bool *no_file) {
  // This starting value is also the answer when the body is announced as too large or does not
  // arrive whole.
  upload_outcome outcome{UPLOAD_NOT_RECEIVED, std::string()};
  upnp_text_ptr temporary(cache_create_tmpfile("bin"));
  *no_file = !temporary;
  if (!temporary) return outcome;
  std::string folder = temporary.get();
  // "/cache/a.bin" gives the folder "/cache", which is made if needed before the body is written
  // there. A path without a slash gives an empty name, and no folder is made.
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  if (!folder.empty()) upnp_ini_file_make_folder(folder.c_str());
  int64_t most = webbrowse_upload_body_limit();
  int64_t announced = HTTP_parse_header_size(request->header);
  // An announced size above the limit is refused before any of the body is read. The same limit
  // goes to HTTP_receive_file, so it does not rest on the announcement alone.
  if (announced > most) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: %lld bytes announced, at most %lld taken",
             static_cast<long long>(announced), static_cast<long long>(most));
  } else if (HTTP_receive_file(request->socket, request->header, temporary.get(), most) == 1) {
    outcome = webbrowse_http_upload_outcome(temporary.get(), request);
  }
  // The saved body is needed only during this call and is removed whether the upload was stored,
  // refused or cut short.
  upnp_file_unlink(temporary.get());
  return outcome;
}

}  // namespace

bool webbrowse_build_page(HTTP_request *request, feed_text *page, const char *object_id, const char *skin) noexcept {
  if (!request || !page || !object_id || !skin) return false;
  webbrowse_request r = read_request(request);
  // The caller's skin replaces the one in the URL; the picture page and the script flag still come
  // from the URL.
  r.skin = skin;
  const std::string view = client_view(request);
  std::string page_id = object_id;
  // The classified container is not listed here: the page stays as it was. The same holds as long
  // as its id is not known.
  if (!g_strClassifiedID || page_id == g_strClassifiedID) return !page->failed;
  if (page_id == "0") {
    db_object_ptr first(views_read_child(view.c_str(), nullptr, 0));
    const char *first_id = first ? prop(first.get(), DB_PROP_ID) : nullptr;
    // When the root's first child has this property, that child is listed in place of the root.
    // From here on its id stands in the picture and pager links, its title heads the page, and the
    // filter for the root's nodes no longer applies.
    if (first_id && db_object_prop_exists(first.get(), 9)) page_id = first_id;
  }
  db_object_ptr container(views_read_object(view.c_str(), page_id.c_str()));
  if (!container || !db_object_is_container(container.get())) return !page->failed;
  const uint32_t count = static_cast<uint32_t>(db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0));

  // The listing is collected apart from the page because the title line in front of it shows the
  // number of entries, which is known only after the walk.
  feed_text body{};
  raw(&body, "<div class=\"browser-body\">");
  if (const char *art = prop(container.get(), DB_PROP_UPNP_ALBUM_ART_URI)) {
    db_object_ptr first(views_read_child(view.c_str(), container.get(), 0));
    // Album art is left out when the first child is a picture; such a container shows its
    // thumbnails instead.
    if (first && !is_picture_item(first.get())) {
      raw(&body, "<img class=\"albumart\" src=\"");
      add(&body, std::string(request->base_URL) + "albumart/O" + art + ".jpg");
      raw(&body, "\" alt=\"\">");
    }
  }
  // Pictures shown on this page: all, or webpicturenum of them from the
  // page the URL names on.
  const int32_t per_page = upnp_ini_file_getInt(UPNP_INI_WEBPICTURENUM);
  // Widened to 64 bits before the multiplication, as a high page number times a large page size
  // may not fit into 32. Page 3 at 20 a page starts at position 40.
  const int64_t first_shown = per_page > 0 ? static_cast<int64_t>(r.picture_page - 1) * per_page : 0;
  int64_t pictures = 0;
  int32_t entries = 0;
  bool thumbs = false;
  db_object *batch[k_batch];
  for (uint32_t index = 0; index < count && !body.failed;) {
    // Asks for what is left, at most a full batch: 70 children are read as 32, 32 and 6.
    size_t want = count - index < k_batch ? count - index : k_batch;
    size_t got = views_read_children(view.c_str(), container.get(), index, want, batch);
    for (size_t i = 0; i < got; ++i) {
      // Takes ownership at once, so the object is freed on each of the continue paths below.
      db_object_ptr child(batch[i]);
      if (db_object_is_container(child.get())) {
        if (add_container(&body, request, r, page_id, child.get())) ++entries;
        continue;
      }
      // An item without an id cannot be linked, so it is neither shown nor counted.
      if (item_id(child.get()).empty()) continue;
      ++entries;
      if (is_music_item(child.get()) || is_video_item(child.get())) {
        add_media_item(&body, request, r, child.get());
      } else if (is_picture_item(child.get())) {
        // Pictures of other pages are counted too, because the pager needs the total; the walk
        // therefore goes on to the end of the listing. With 20 a page, page 3 shows the positions
        // 40 to 59.
        const int64_t position = pictures++;
        if (per_page > 0 && (position < first_shown || position >= first_shown + per_page)) continue;
        // The div is opened with the first picture shown, so a listing without pictures has no
        // empty one.
        if (!thumbs) raw(&body, "<div class=\"thumbs\">");
        thumbs = true;
        add_picture_thumb(&body, request, r, page_id, child.get());
      }
    }
    // Fewer children than asked for means the container has no more, whatever its count says. This
    // also ends the loop when nothing is returned and index would stand still.
    if (got < want) break;
    index += static_cast<uint32_t>(got);
  }
  if (thumbs) raw(&body, "</div>");
  // A single full page needs no pager, but a later page does even if all pictures would fit on
  // one: it is the way back from a page past the end.
  if (per_page > 0 && pictures > 0 && (pictures > per_page || r.picture_page > 1)) add_pager(&body, request, r, page_id, per_page, pictures);
  raw(&body, "</div>");

  std::string title;
  // The root has the server's friendly name as its title, other containers their own.
  if (page_id == "0") {
    char name[1024] = "";
    mediaserver_get_friendly_name_text(name, sizeof name, sizeof name);
    title = name;
  } else if (const char *own = prop(container.get(), DB_PROP_DC_TITLE)) {
    title = own;
  }
  raw(page, "<div id=\"title\" class=\"title\">");
  add(page, title);
  feed_text_printf(page, " [%d]</div>", entries);
  if (body.s) feed_text_add(page, body.s->data, body.s->length);
  // The listing has its own failure flag, which must be carried over before the body is released.
  if (body.failed) page->failed = 1;
  feed_text_release(&body);
  return !page->failed;
}

// Returns an allocated string the caller has to free, or null when the object is no picture or no
// conversion URL can be built.
char *webbrowse_thumbnail_url(const db_object *object) noexcept {
  const char *mime = object ? source_mime(object) : nullptr;
  if (!mime || strncmp(mime, "image/", 6) != 0) return nullptr;
  std::string id = item_id(object);
  std::string url;
  // An item with album art of its own is shown by that, without a conversion of the picture.
  if (prop(object, DB_PROP_QH_ALBUM_ART_OFFSET)) {
    url = "albumart/O" + id + ".jpg";
  } else {
    // Any picture type a converter takes is scaled: a browser would
    // otherwise load the whole original for a thumbnail.
    char conversion[512];
    http_cgi_build_url(id.c_str(), 0, 0, 0, 0, 0, 0, mime, 0, "image/jpeg", nullptr, WEBBROWSE_THUMB_WIDTH,
                       WEBBROWSE_THUMB_HEIGHT, conversion, sizeof conversion);
    // An empty URL means that there is no conversion for this type; thumbnail_of then links the
    // file itself.
    if (!conversion[0]) return nullptr;
    url = std::string(conversion) + "/O" + id + ".jpg";
  }
  return upnp_strdup_impl(url.c_str());
}

char *webbrowse_scaled_picture_url(const db_object *object, int32_t width, int32_t height) noexcept {
  const char *mime = object ? source_mime(object) : nullptr;
  // A box with neither width nor height means "not scaled". One of the two is enough, as the other
  // follows from the picture's shape.
  if (!mime || strncmp(mime, "image/", 6) != 0 || (width == 0 && height == 0)) return nullptr;
  int32_t source_width = 0, source_height = 0;
  parse_size(prop(object, DB_PROP_RESOLUTION), &source_width, &source_height);
  // A height of 600 for a picture of 4000x3000 gives the width 4000 * 600 / 3000 = 800. When the
  // picture's size is unknown the side stays 0, which also keeps the division from having a zero
  // below it.
  if (width == 0 && source_height != 0)
    width = static_cast<int32_t>(static_cast<float>(source_width) * static_cast<float>(height) /
                                 static_cast<float>(source_height));
  if (height == 0 && source_width != 0)
    height = static_cast<int32_t>(static_cast<float>(source_height) * static_cast<float>(width) /
                                  static_cast<float>(source_width));
  int32_t art_width = 0, art_height = 0;
  parse_size(prop(object, DB_PROP_QH_ALBUM_ART_RESOLUTION), &art_width, &art_height);
  const char *offset = prop(object, DB_PROP_QH_ALBUM_ART_OFFSET);
  const char *length = prop(object, DB_PROP_QH_ALBUM_ART_LENGTH);
  std::string id = item_id(object);
  char conversion[512];
  // Passes on the picture's size and the place and size of its album art, with 0 for whatever the
  // catalogue does not hold.
  http_cgi_build_url(id.c_str(), source_width, source_height, art_width, art_height,
                     offset ? strtoll(offset, nullptr, 10) : 0, length ? strtoll(length, nullptr, 10) : 0,
                     mime, 0, "image/jpeg", nullptr, width, height, conversion, sizeof conversion);
  if (!conversion[0]) return nullptr;
  const char *ref = prop(object, DB_PROP_REF_ID);
  std::string url = std::string(conversion) + "/O" + (ref ? ref : id) + "." + scaled_extension(object);
  return upnp_strdup_impl(url.c_str());
}

void webbrowse_css_picture_size(const char *skin, int32_t *width, int32_t *height) noexcept {
  // Set first, so that each early return leaves 0 and 0, which callers read as "no box".
  if (width) *width = 0;
  if (height) *height = 0;
  if (!skin || !width || !height) return;
  uint32_t size = 0;
  char *buffer = nullptr;
  if (!upnp_resource_get((std::string(skin) + ".css").c_str(), &size, &buffer)) return;
  // The copy gets the size along with the buffer, so it does not depend on an end mark, and the
  // buffer can be freed at once.
  std::string sheet(buffer, size);
  upnp_free_impl(buffer);
  // The searches below are for lower-case text, so the sheet may be written in any case. tolower
  // needs the cast, as a negative value is undefined for it.
  for (char &c : sheet) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t rule = sheet.find("img.picture");
  if (rule == std::string::npos) return;
  size_t end = sheet.find('}', rule);
  // Looks from the rule to its closing brace, so a later rule's size is not taken. In "img.picture
  // { width: 640px; height: 480px }" strtol skips the space and stops at "px", giving 640 and 480.
  auto value = [&](const char *name) -> int32_t {
    size_t at = sheet.find(name, rule);
    if (at == std::string::npos || (end != std::string::npos && at > end)) return 0;
    return static_cast<int32_t>(strtol(sheet.c_str() + at + strlen(name), nullptr, 10));
  };
  *width = value("width:");
  *height = value("height:");
}

namespace {

// Sends a resource of the configuration pages and the media browser; a
// page is checked to be whole. A name the URL chose that is no regular file
// is a mistyped address; anything else that cannot be sent is a broken
// installation, which a 404 would hide from the owner. A stranger may ask
// for it as often as he likes: the owner reads of it once.
int send_resource(HTTP_request *request, const char *name, const char *extension, bool named_by_server) {
  if (!request) return 1;
  const char *type = HTTP_get_mime_type(request, extension ? extension : "");
  // For a page the reader is told which document type to expect, so a file cut short is not sent
  // as if it were complete.
  const bool page = extension && (strcasecmp(extension, "htm") == 0 || strcasecmp(extension, "html") == 0);
  uint32_t size = 0;
  char *buffer = nullptr;
  int32_t outcome = name ? upnp_resource_get_document(name, page ? "html" : nullptr, &size, &buffer)
                         : static_cast<int32_t>(UPNP_RESOURCE_MISSING);
  // A file that is not there is a 404 if the URL named it, but for a name from the server's own
  // code it goes on to the 500 below.
  if (outcome == UPNP_RESOURCE_MISSING || (outcome == UPNP_RESOURCE_NO_FILE && !named_by_server))
    return HTTP_send_file_not_found(request);
  if (outcome != UPNP_RESOURCE_READ) {
    // The log line is written only when this fault of this file is new, so repeated requests do
    // not fill the log.
    if (upnp_resource_fault_is_new(name, outcome))
      upnp_log_announce(nullptr, "[Error] - LOG_HTTP:can not read web page file %s of the resources folder (%s)",
                        name, g_upnp_resource_outcome_texts[outcome]);
    return HTTP_send_error_code(request, 500);
  }
  request->content_type = type;
  request->length = size;
  // The buffer must live until the send has ended; it is freed here afterwards.
  int rc = HTTP_send(request, buffer);
  upnp_free_impl(buffer);
  return rc;
}

}  // namespace

// For names taken from a URL: one that does not exist is answered as not found.
int webbrowse_send_resource(HTTP_request *request, const char *name, const char *extension) noexcept {
  return send_resource(request, name, extension, false);
}

// For names written in the server's code: a file that does not exist is answered with 500 and
// reported in the log.
int webbrowse_send_page_template(HTTP_request *request, const char *name) noexcept {
  return send_resource(request, name, "html", true);
}

int process_http_webbrowse(HTTP_request *request) {
  if (!request) return 1;
  if (request->method == HTTP_METHOD_POST) {
    // Any page the owner opens could otherwise store files here with a
    // script's form post. Refused from the head, before a byte of the body
    // is read or a temporary file is made.
    if (rpc_request_sent_for_other_site(request)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:webbrowse upload from %s refused: sent for a page of another site",
               request->peer_IP);
      return rpc_refuse(request, "refused: uploads are not taken from pages of other sites");
    }
    bool no_file = false;
    upload_outcome outcome = receive_upload(request, &no_file);
    // Without a temporary file the body is still unread on the connection, which therefore cannot
    // be used for another request.
    if (no_file) {
      request->close = 1;
      request->content_type = "text/plain";
      return HTTP_send_error_message(request, 500, "Out of memory");
    }
    // The page shown afterwards is in the skin of the form's folder.
    if (char *slash = strrchr(request->URL, '/')) *slash = '\0';
    // What is left of a refused body must not be read as a request.
    if (outcome.result != UPLOAD_STORED) request->close = 1;
    // Reads the request only after the last path component was cut off: "/webbrowse-psp/upload"
    // has become "/webbrowse-psp", so the skin is right and "upload" is not looked up as a page.
    return send_page(request, read_request(request), &outcome);
  }
  webbrowse_request r = read_request(request);
  // Sends the handheld to its own skin. The new URL holds "-psp", so the redirect happens once and
  // style sheets below that folder are served normally.
  if (r.psp && !strstr(request->URL, "-psp")) return upnp_http_redirect(request, "/webbrowse-psp");
  if (strstr(request->URL, ".css") || strstr(request->URL, ".js") || strstr(request->URL, ".swf")) {
    const char *slash = strrchr(request->URL, '/');
    // The resource is looked up by the last path component alone; the folders in front of it do
    // not count. This is what lets the skin's folder stand in the URL.
    const char *name = slash ? slash + 1 : request->URL;
    std::string extension = HTTP_get_extension(name);
    return webbrowse_send_resource(request, name, extension.c_str());
  }
  return send_page(request, r);
}
