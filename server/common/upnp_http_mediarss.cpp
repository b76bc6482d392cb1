/*
 * Answers requests below "/mediarss" with a Media RSS channel of all music, photos or videos, an
 * index of these channels, or a small gallery page that links to them. The entry point picks a row
 * of the page table by the text in the URL, sets the request's base URL and passes the row on. A
 * channel is built from batches of children into an answer sink, which sends chunks once enough
 * has gathered, or the whole text at the end. The index and gallery pages are short and go out
 * whole. The item writers outside the namespace rely on the base URL being set already.
 */
#include "upnp_http_mediarss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_date.h"
#include "upnp_friendly_name.h"
#include "upnp_http_cgi.h"
#include "upnp_http_rss.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

constexpr size_t k_batch = 32;
// A channel over a large library goes out in chunks of about this size
// while it is built, so that the answer never lies whole in memory.
constexpr uint32_t k_chunk = 64 * 1024;

const char *get(const db_object *object, int id) { return db_object_get_prop(object, id); }
bool has_text(const char *value) { return value && *value; }

// The first three values index the medium names in add_content, so their order must match "audio",
// "image", "video".
enum page_kind { CHANNEL_MUSIC, CHANNEL_PHOTOS, CHANNEL_VIDEOS, GALLERY_PHOTOS, GALLERY_VIDEOS, INDEX };

// Two of the fields change their meaning with the kind: a gallery row holds paths below the base
// URL in both title and container.
struct page_row {
  const char *url_text;
  page_kind kind;
  const char *title;      // channel title; media browser listing of a gallery
  const char *container;  // persistent container of a channel; channel path of a gallery
};

// Tested in this order: the first row whose text the URL contains answers.
const page_row k_pages[] = {
    {"/mediarss/music/all", CHANNEL_MUSIC, "All Music", "music/all"},
    {"/mediarss/photos/all", CHANNEL_PHOTOS, "All Photos", "picture/all"},
    {"/mediarss/videos/all", CHANNEL_VIDEOS, "All Videos", "video/all"},
    {"/mediarss/photos/cooliris", GALLERY_PHOTOS, "webbrowse/picture/all", "mediarss/photos/all"},
    {"/mediarss/videos/cooliris", GALLERY_VIDEOS, "webbrowse/video/all", "mediarss/videos/all"},
    {"/mediarss", INDEX, nullptr, nullptr},
};

constexpr char k_rss_open[] = "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\">\r\n";

// Characters of the friendly name a channel names, and the room they take
// as UTF-8.
constexpr size_t k_name_characters = 63;
// A UTF-8 character takes at most four bytes: 4 * 63 + 1 for the terminator makes 253.
constexpr size_t k_name_size = 4 * k_name_characters + 1;

// The friendly name as plain text, cut to 63 characters: it is escaped
// once, where it is written.
void friendly_name(char *out, size_t size) { mediaserver_get_friendly_name_text(out, size, k_name_characters); }

// Whole seconds of a duration text: a clock text "H:MM:SS.fff" or a plain
// number of seconds (online items carry that of their feed).
int duration_seconds(const char *text) {
  if (!has_text(text)) return 0;
  // The converter's result is in milliseconds: "0:03:25.500" gives 205500 and so 205 seconds.
  if (strchr(text, ':')) return upnp_convert_duration_to_long(text) / 1000;
  long seconds = strtol(text, nullptr, 10);
  // strtol stops at the first character that is no digit, so "215.7" gives 215. Zero, negative and
  // unreadable texts give 0, which callers take as unknown. On overflow strtol returns the largest
  // long, which the strict upper bound also turns into 0, even where long has 32 bits.
  return seconds > 0 && seconds < INT32_MAX ? static_cast<int>(seconds) : 0;
}

// Appends name="escaped value" with a leading blank; nothing for a missing
// value.
void add_attribute(feed_text *text, const char *name, const char *value) {
  // Only null leaves the attribute out; an empty value is written as name="".
  if (!value) return;
  feed_text_printf(text, " %s=\"", name);
  feed_text_xml(text, value);
  feed_text_concat(text, "\"");
}

// Where the answer goes: whole at the end, or in chunks of about k_chunk
// while it is built (HTTP/1.1 GET).
struct answer_sink {
  // The sink borrows the request but owns the text, which sink_finish releases on every path.
  HTTP_request *request;
  feed_text text;
  bool chunked;
  // Once set, the status line is out of reach: a later failure can only show as a cut connection,
  // not as another answer.
  bool header_sent;
  // The first send result that is not 0; it stops further sending and ends the loop over the
  // children.
  int rc;
};

// Called after each batch, so a chunk can exceed k_chunk by up to one batch of items. Does nothing
// for an answer that goes whole, after a failed send or after a failed append.
void sink_flush(answer_sink *sink, bool last) {
  if (!sink->chunked || sink->rc != 0 || sink->text.failed) return;
  if (!last && (!sink->text.s || sink->text.s->length < k_chunk)) return;
  if (!sink->header_sent) {
    if (last) return;  // small enough to go whole
    sink->request->chunked = 1;
    sink->request->length = 0;
    sink->request->content_type = FEED_CONTENT_TYPE_XML;
    // Set before the send is tried, so that sink_finish does not start a second answer when the
    // send fails.
    sink->header_sent = true;
    sink->rc = HTTP_send_header(sink->request, 200);
    // The header call may have answered with another status, which the 200 body must not follow; a
    // result other than 0 keeps the chunks back and ends the building.
    if (sink->request->sent_status != 200) sink->rc = sink->rc ? sink->rc : 1;
  }
  if (sink->rc == 0 && sink->text.s) sink->rc = HTTP_send_chunked_part(sink->request->socket, sink->text.s);
  // The closing chunk tells the client that the body is complete, so it is sent only when every
  // part before it went out.
  if (last && sink->rc == 0) sink->rc = HTTP_send_chunked_end(sink->request->socket);
}

int sink_finish(answer_sink *sink) {
  if (sink->header_sent) {
    // A failure after the header leaves nothing but to end the connection.
    if (!sink->text.failed) sink_flush(sink, true);
    int rc = sink->text.failed ? 1 : sink->rc;
    feed_text_release(&sink->text);
    return rc;
  }
  // Nothing was sent yet, but a text with gaps is not passed on; the result 1 reports the failure.
  if (sink->text.failed) {
    feed_text_release(&sink->text);
    return 1;
  }
  int rc = feed_send_text(sink->request, FEED_CONTENT_TYPE_XML, &sink->text);
  feed_text_release(&sink->text);
  return rc;
}

// kind must be one of the three channel kinds, as it indexes k_medium; media_rss_feed sends
// gallery and index rows elsewhere.
void add_content(feed_text *text, const HTTP_request *request, const db_object *item, page_kind kind) {
  static const char *const k_medium[] = {"audio", "image", "video"};
  char *own = nullptr;
  mrss_item_url(request, item, &own);
  feed_text_printf(text, "\t\t<media:content medium=\"%s\" isDefault=\"true\" expression=\"full\"", k_medium[kind]);
  add_attribute(text, "url", own ? own : "");
  if (own) upnp_free_impl(own);
  add_attribute(text, "fileSize", get(item, DB_PROP_SIZE));
  const char *mime = get(item, DB_PROP_MIME_TYPE);
  if (!has_text(mime)) mime = HTTP_get_mime_type(request, get(item, DB_PROP_QH_EXTENSION));
  add_attribute(text, "type", mime);
  if (kind == CHANNEL_MUSIC) {
    // A stored 320000 is written as 320; anything below 1000 comes to 0 and leaves the attribute
    // out.
    int32_t kbits = db_object_get_numprop(item, DB_PROP_BITRATE, 0) / 1000;
    if (kbits != 0) feed_text_printf(text, " bitrate=\"%d\"", kbits);
    double khz = db_object_get_numprop(item, DB_PROP_SAMPLE_FREQUENCY, 0) / 1000.0;
    // One decimal is kept: 44100 is written as 44.1. A missing frequency counts as 0 and writes
    // nothing.
    if (khz > 1.0) feed_text_printf(text, " samplingrate=\"%3.1f\"", khz);
    add_attribute(text, "channels", get(item, DB_PROP_NR_AUDIO_CHANNELS));
  }
  if (kind != CHANNEL_PHOTOS) {
    int seconds = duration_seconds(get(item, DB_PROP_DURATION));
    if (seconds != 0) feed_text_printf(text, " duration=\"%d\"", seconds);
  }
  int32_t width = 0, height = 0;
  if (kind != CHANNEL_MUSIC && feed_dimensions(get(item, DB_PROP_RESOLUTION), &width, &height))
    feed_text_printf(text, " height=\"%d\" width=\"%d\"", height, width);
  feed_text_concat(text, " />\r\n");
}

// Leaves the rss and channel elements open; send_channel closes them after the items. The paths
// are put straight behind the base URL, which therefore has to end with a slash.
void add_channel_head(feed_text *text, const HTTP_request *request, const char *title) {
  char name[k_name_size];
  friendly_name(name, sizeof name);
  feed_text_concat(text, k_rss_open);
  feed_text_concat(text, "<channel>\r\n\t<title>");
  feed_text_xml(text, title);
  feed_text_concat(text, "</title>\r\n\t<link>");
  feed_text_xml(text, request->base_URL);
  feed_text_concat(text, "webbrowse</link>\r\n\t<description>Content of ");
  feed_text_xml(text, name);
  feed_text_concat(text, "</description>\r\n");
}

int send_channel(HTTP_request *request, const page_row &row) {
  HTTP_set_no_cache(request);
  // HTTP/1.0 has no chunked coding, and a HEAD request gets no body to cut into chunks; for both
  // the text is built whole and sent by sink_finish.
  answer_sink sink{request, {}, request->version >= 11 && request->method != HTTP_METHOD_HEAD, false, 0};
  add_channel_head(&sink.text, request, row.title);
  const char *id = upnp_database_get_persistant_id(row.container);
  // A container that cannot be found is no error: total becomes 0 and the client gets a valid
  // channel without items.
  db_object_ptr container(id ? views_read_object(g_strTreeEnhancedView, id) : nullptr);
  uint32_t total =
      container ? static_cast<uint32_t>(db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0)) : 0;
  db_object *batch[k_batch];
  for (uint32_t index = 0; index < total && sink.rc == 0 && !sink.text.failed;) {
    // The last batch asks only for what is left: 70 children are read as 32, 32 and 6.
    size_t want = total - index < k_batch ? total - index : k_batch;
    size_t got = views_read_children(g_strTreeEnhancedView, container.get(), index, want, batch);
    for (size_t i = 0; i < got; ++i) {
      feed_text *text = &sink.text;
      feed_text_concat(text, "\t<item>\r\n");
      mrss_item_head(text, request, batch[i]);
      char *own = nullptr;
      mrss_item_url(request, batch[i], &own);
      feed_text_concat(text, "\t\t<link>");
      feed_text_xml(text, own);
      feed_text_concat(text, "</link>\r\n");
      if (own) upnp_free_impl(own);
      add_content(text, request, batch[i], row.kind);
      mrss_alternate_content(text, request, batch[i]);
      feed_text_concat(text, "\t</item>\r\n");
      // Each child read is released here, also when an append has failed, since the outer loop
      // looks at the failure only between batches.
      db_object_release(batch[i]);
    }
    sink_flush(&sink, false);
    // Without this stop, a child count larger than the children really there would repeat an empty
    // read for good.
    if (got < want) break;
    index += static_cast<uint32_t>(got);
  }
  feed_text_concat(&sink.text, "</channel>\r\n</rss>\r\n");
  return sink_finish(&sink);
}

int send_index(HTTP_request *request) {
  char name[k_name_size];
  friendly_name(name, sizeof name);
  feed_text text{};
  feed_text_concat(&text, k_rss_open);
  feed_text_concat(&text, "<channel>\r\n <title>");
  feed_text_xml(&text, name);
  feed_text_concat(&text, "</title>\r\n <link>");
  feed_text_xml(&text, request->base_URL);
  feed_text_concat(&text, "webbrowse</link>\r\n <description>Content of ");
  feed_text_xml(&text, name);
  feed_text_concat(&text, "</description>\r\n");
  // Each path must contain the url_text of its channel's row in k_pages, or the link would end at
  // the index again.
  static const char *const k_items[][2] = {
      {"All music", "mediarss/music/all"}, {"All photos", "mediarss/photos/all"}, {"All videos", "mediarss/videos/all"}};
  for (const auto &item : k_items) {
    feed_text_printf(&text, " <item>\r\n  <title>%s</title>\r\n  <link>", item[0]);
    feed_text_xml(&text, request->base_URL);
    feed_text_printf(&text, "%s</link>\r\n </item>\r\n", item[1]);
  }
  feed_text_concat(&text, "</channel>\r\n</rss>\r\n");
  HTTP_set_no_cache(request);
  if (text.failed) {
    feed_text_release(&text);
    return 1;
  }
  int rc = feed_send_text(request, FEED_CONTENT_TYPE_XML, &text);
  feed_text_release(&text);
  return rc;
}

// The gallery pages once started an outside gallery plugin by a script of
// its maker loaded over plain http; in the server's own origin such a
// script could call every page and command of the server. They now name
// the channel (readers find it through the alternate link) and the media
// browser's listing, and load nothing from elsewhere.
int send_gallery(HTTP_request *request, const char *channel, const char *listing) {
  // Only the base URL is escaped; channel and listing are constants from k_pages and need none.
  feed_text text{};
  feed_text_concat(&text,
                   "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>Gallery</title>\r\n"
                   "<link rel=\"alternate\" href=\"");
  feed_text_xml(&text, request->base_URL);
  feed_text_concat(&text, channel);
  feed_text_concat(&text,
                   "\" type=\"application/rss+xml\" id=\"gallery\">\r\n"
                   "</head>\r\n"
                   "<body>\r\n"
                   "<div style=\"background-color: #e0e0e0; margin: 1in; padding: 2em; text-align: center;\">\r\n"
                   "<p>The gallery plugin is no longer offered.</p>\r\n<p><a href=\"");
  feed_text_xml(&text, request->base_URL);
  feed_text_concat(&text, channel);
  feed_text_concat(&text, "\">The Media RSS feed</a> | <a href=\"");
  feed_text_xml(&text, request->base_URL);
  feed_text_concat(&text, listing);
  feed_text_concat(&text,
                   "\">The media browser</a></p>\r\n"
                   "</div>\r\n"
                   "</body>\r\n"
                   "</html>\r\n");
  HTTP_set_no_cache(request);
  if (text.failed) {
    feed_text_release(&text);
    return 1;
  }
  int rc = feed_send_text(request, HTTP_CONTENT_TYPE_HTML, &text);
  feed_text_release(&text);
  return rc;
}

}  // namespace

// On success *url is a new text that the caller frees with upnp_free_impl; it is null without a
// request, an item or memory.
void mrss_item_url(const HTTP_request *request, const db_object *item, char **url) noexcept {
  if (!url) return;
  *url = nullptr;
  if (!request || !item) return;
  feed_item_link link;
  feed_item_link_build(request, item, false, false, &link);
  size_t n = strlen(request->base_URL) + strlen(link.path) + 1;
  char *text = static_cast<char *>(upnp_malloc_impl(n));
  if (text) snprintf(text, n, "%s%s", request->base_URL, link.path);
  *url = text;
}

void mrss_item_head(feed_text *text, const HTTP_request *request, const db_object *item) noexcept {
  const char *title = get(item, DB_PROP_DC_TITLE);
  if (title) {
    feed_text_concat(text, "\t\t<title>");
    feed_text_xml(text, title);
    feed_text_concat(text, "</title>\r\n\t\t<media:title type=\"plain\">");
    feed_text_xml(text, title);
    feed_text_concat(text, "</media:title>\r\n");
  }
  // A reference takes the id of the item it points to, its own id comes second, and the fixed text
  // keeps the thumbnail address well formed when both are missing.
  const char *id = get(item, DB_PROP_REF_ID);
  if (!has_text(id)) id = get(item, DB_PROP_ID);
  if (!has_text(id)) id = "_BAD_REF_ID";
  int32_t width = 0, height = 0;
  char scaled[FEED_LINK_SIZE] = "";
  bool art = has_text(get(item, DB_PROP_QH_ALBUM_ART_OFFSET));
  if (art) {
    feed_dimensions(get(item, DB_PROP_QH_ALBUM_ART_RESOLUTION), &width, &height);
  } else if (is_picture_item(item)) {
    const char *mime = get(item, DB_PROP_MIME_TYPE);
    if (!has_text(mime)) mime = HTTP_get_mime_type(request, get(item, DB_PROP_QH_EXTENSION));
    const char *bytes = get(item, DB_PROP_SIZE);
    int64_t length = bytes ? upnp_ascii_to_long_long(bytes) : 0;
    // The source sizes are passed as 0, for not given. If no conversion applies, scaled stays
    // empty and the item gets no thumbnail.
    http_cgi_build_url(id, 0, 0, 0, 0, 0, length > 0 ? length : 0, mime ? mime : "image/jpeg", 0, "image/jpeg",
                       "JPEG_TN", FEED_THUMBNAIL_SIDE, FEED_THUMBNAIL_SIDE, scaled, sizeof scaled);
    if (scaled[0]) width = height = FEED_THUMBNAIL_SIDE;
  }
  // The address is the base URL, then "albumart" or the conversion path, then "/O", the id and
  // ".jpg".
  if (art || scaled[0]) {
    feed_text_concat(text, "\t\t<media:thumbnail url=\"");
    feed_text_xml(text, request->base_URL);
    if (art) {
      feed_text_concat(text, "albumart");
    } else {
      feed_text_xml(text, scaled);
    }
    feed_text_concat(text, "/O");
    feed_text_xml(text, id);
    feed_text_concat(text, ".jpg\"");
    // Art whose stored resolution cannot be read leaves both at 0, and the size is then left out
    // rather than written as 0.
    if (width != 0 && height != 0) feed_text_printf(text, " width=\"%d\" height=\"%d\"", width, height);
    feed_text_concat(text, " />\r\n");
  }
  if (const char *keywords = get(item, DB_PROP_QH_AV_KEYWORDS)) {
    feed_text_concat(text, "\t\t<media:keywords>");
    feed_text_xml(text, keywords);
    feed_text_concat(text, "</media:keywords>\r\n");
  }
}

void mrss_alternate_content(feed_text *text, const HTTP_request *request, const db_object *item) noexcept {
  feed_item_link link;
  feed_item_link_build(request, item, false, false, &link);
  // An item without a conversion gets no second content element; the original from add_content
  // stands alone.
  if (!link.conversion[0] || !link.conversion_mime) return;
  // Any extension other than mp3 and jpg counts as video, so a converter to another audio or
  // picture type needs its own case here.
  const char *medium = strcmp(link.conversion_extension, "mp3") == 0   ? "audio"
                       : strcmp(link.conversion_extension, "jpg") == 0 ? "image"
                                                                        : "video";
  feed_text_printf(text, "\t\t<media:content medium=\"%s\" isDefault=\"false\" expression=\"full\" url=\"", medium);
  feed_text_xml(text, request->base_URL);
  feed_text_xml(text, link.conversion);
  feed_text_concat(text, "/O");
  feed_text_xml(text, link.item_id);
  feed_text_printf(text, ".%s\" type=\"%s\"", link.conversion_extension, link.conversion_mime);
  if (strcmp(link.conversion_extension, "jpg") == 0) {
    const char *w = strstr(link.conversion, "/W");
    const char *h = strstr(link.conversion, "/H");
    // The box is read back from the path: "/W640/H480" gives 640 and 480, as atoi stops at the
    // next slash. A missing part gives 0.
    int32_t width = w ? atoi(w + 2) : 0, height = h ? atoi(h + 2) : 0;
    // The scaler never enlarges: a picture smaller than the box keeps its size.
    feed_scaled_size(item, width, height, &width, &height);
    feed_text_printf(text, " width=\"%d\" height=\"%d\"", static_cast<int>(width), static_cast<int>(height));
  }
  feed_text_concat(text, " />\r\n");
}

int media_rss_feed(HTTP_request *request) {
  if (!request) return 1;
  const page_row *row = nullptr;
  // "/mediarss" is part of every other row's text, so its row has to stay last; placed earlier it
  // would take the requests of the rows behind it.
  for (const page_row &candidate : k_pages)
    if (strstr(request->URL, candidate.url_text)) {
      row = &candidate;
      break;
    }
  if (!row) return HTTP_send_file_not_found(request);
  // Comes before the switch because every page writes request->base_URL into its links.
  feed_base_url(request, FEED_BASE_LOOSE);
  switch (row->kind) {
    case GALLERY_PHOTOS:
    case GALLERY_VIDEOS:
      // For gallery rows container is the channel path and title the listing path, hence this
      // order of arguments.
      return send_gallery(request, row->container, row->title);
    case INDEX:
      return send_index(request);
    default:
      return send_channel(request, *row);
  }
}
