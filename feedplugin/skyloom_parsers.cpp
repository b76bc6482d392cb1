/*
 * Turns one XML page of a feed into import items. A type name leads through a table to its page
 * parser, which finds the page's list element, runs an item parser over the children and adds the
 * counts to the feed. An item parser fills a fresh metadata record in one pass over the element's
 * children and only remembers where the resource list is; the stream or picture is chosen after
 * that pass, so it does not matter where the list stands in the item. The record is then checked,
 * given its class, stored, and freed on return. The feed's running counts carry over from page to
 * page and decide whether a page without items yields an error item.
 */
#include "skyloom_parsers.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "http_response.h"
#include "skyloom_import.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

const char g_strOnlinePhotoClass[] = "object.item.imageItem.online.photo";
const char g_strOnlineMusicClass[] = "object.item.audioItem.online.musicTrack";
const char g_strOnlineMovieClass[] = "object.item.videoItem.online.movie";

namespace {

const char k_http_prefix[] = "http://";
const char k_flash_mime[] = "application/x-shockwave-flash";
const char k_flash_replacement[] = "video/mp4";
const char k_flash_profile[] = "AVC_TS_BL_CIF15_AAC";

// The feed id as the log shows it: escaped, "unknown" without a feed.
std::string logged_id(const feed_params *feed) {
  return skyloom_log_text(feed && feed->feed_id ? feed->feed_id : "unknown");
}
// The comparison is exact and case-sensitive. A node without a name matches nothing, but node
// itself must not be null.
bool named(const upnp_xml_node *node, const char *name) { return node->name && strcmp(node->name, name) == 0; }

// The metadata record of one item, freed when the parse of the item ends.
struct metadata_holder {
  // May be null, so each user tests m before filling it. The holder owns the record alone: copying
  // it would free the record twice, so it stays a local variable.
  feed_metadata *m = skyloom_new_metadata();
  ~metadata_holder() { upnp_free_metadata(m); }
};

// Takes over a text of the accounting allocator as the field's value.
void take_text(char **field, char *text) {
  // The old text is freed first, so a repeated element replaces the earlier value instead of
  // leaking it. A null text leaves the field empty.
  if (*field) upnp_free_impl(*field);
  *field = text;
}

// The first child of node named name, or null.
const upnp_xml_node *first_child(const upnp_xml_node *node, const char *name) {
  // A null node simply has no children here, so the result of one lookup can be passed to the next
  // without a test.
  for (const upnp_xml_node *c = node ? node->child : nullptr; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// The text of the first child named one of the names that has text.
const char *first_text(const upnp_xml_node *node, const char *name, const char *other = nullptr) {
  // Elements without text are passed over: an empty "streamUrl" followed by a filled one gives the
  // second. When two names are given, document order decides between them, not the order of the
  // arguments.
  for (const upnp_xml_node *c = node ? node->child : nullptr; c; c = c->next)
    if ((named(c, name) || (other && named(c, other))) && c->value && *c->value) return c->value;
  return nullptr;
}

// The leading decimal number of text, 0 when there is none; large values
// are held at a bound that keeps areas in 64 bits.
int64_t decimal(const char *text) {
  int64_t value = 0;
  // The bound is tested before a digit is added, so the result has at most ten digits:
  // "12345678901" stops at 1234567890. Reading ends at the first character that is not a digit, so
  // "640px" gives 640, while a leading blank or sign gives 0.
  for (const char *p = text; p && *p >= '0' && *p <= '9'; ++p)
    if (value < 1000000000) value = value * 10 + (*p - '0');
  return value;
}

// The stream URL of a resource: its first "streamUrl" child with text.
const char *stream_url_of(const upnp_xml_node *resource) { return first_text(resource, "streamUrl"); }

bool is_http(const char *url) { return url && strncmp(url, k_http_prefix, sizeof k_http_prefix - 1) == 0; }

// The MIME type the table gives the text after the URL's last '.', or null.
const char *mime_of_url(const char *url) {
  // The search covers the whole URL and the text runs to its end, so anything after the extension,
  // such as a query, is part of what is looked up.
  const char *dot = url ? strrchr(url, '.') : nullptr;
  return dot ? HTTP_get_mime_type(nullptr, dot + 1) : nullptr;
}

bool in_media_class(const char *mime, char letter) {
  // A missing type belongs to no class. This lets the callers pass on the result of a failed
  // lookup directly.
  if (!mime) return false;
  static const struct {
    char letter;
    const char *prefix;
  } k_classes[] = {{'P', "image/"}, {'M', "audio/"}, {'V', "video/"}};
  // A known letter is judged by its own prefix alone: 'V' accepts "video/mp4" and refuses
  // "audio/mpeg".
  for (const auto &c : k_classes)
    if (c.letter == letter) return strncmp(mime, c.prefix, strlen(c.prefix)) == 0;
  // A letter outside the table sets no particular class, so an image, audio or video type will do.
  for (const auto &c : k_classes)
    if (strncmp(mime, c.prefix, strlen(c.prefix)) == 0) return true;
  return false;
}

// Joins the texts found by pick over the children of list; null when the
// list has no children.
template <typename Pick>
char *join_children(const upnp_xml_node *list, const char *separator, Pick pick) {
  // No children means no value at all (null), which differs from children without text: those
  // still give a string, if only an empty one.
  if (!list || !list->child) return nullptr;
  std::string joined;
  bool first = true;
  for (const upnp_xml_node *c = list->child; c; c = c->next) {
    // A flag is used rather than a test for an empty string, because a first entry without text
    // must still be followed by a separator: an empty entry and "b" give ",b".
    if (!first) joined += separator;
    first = false;
    pick(c, &joined);
  }
  // The copy comes from the accounting allocator, as take_text and upnp_free_impl expect; the
  // caller owns it.
  return upnp_strdup_impl(joined.c_str());
}

char *join_genres(const upnp_xml_node *list) {
  return join_children(list, ",", [](const upnp_xml_node *genre, std::string *out) {
    // A genre without a name adds an empty one; "isApproved" has no effect.
    const upnp_xml_node *name = first_child(genre, "genreName");
    // The separator is added by join_children whatever happens here, so the genres "Rock", one
    // without a name, and "Jazz" give "Rock,,Jazz".
    if (name && name->value) *out += name->value;
  });
}

void log_mandatory_missing(const feed_params *feed, const feed_metadata *m) {
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
           "LOG_PLUGIN:%s:%s:\n Mandatory data missing, skipping object:\ntitle: %s\nurl: %s\nmime-type: %s\n",
           g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(m->title).c_str(),
           skyloom_log_text(m->stream_url).c_str(), skyloom_log_text(m->mime_type).c_str());
}

void log_no_resource_list(const feed_params *feed, const feed_metadata *m) {
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n No resource list found, skipping object (title=%s)",
           g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(m->title).c_str());
}

// Writes the item with its class; 1 when written.
int store_with_class(feed_metadata *m, const char *upnp_class, const feed_params *feed, upnp_file *file) {
  skyloom_set_text(&m->upnp_class, upnp_class);
  // The store call reports success as 0. It is turned into 1 here because parse_list adds up the
  // results of the item parsers as its count of imported items.
  return store_object_meta_data(m, feed, file) == 0 ? 1 : 0;
}

// Writes a station or video item from its image and resource lists; 0 when it
// has no resource list or lacks its title, stream or type.
int store_stream_item(const upnp_xml_node *images, const upnp_xml_node *resources, feed_metadata *m,
                      const feed_params *feed, const char *default_mime, char kind, const char *upnp_class,
                      upnp_file *file) {
  // Runs after the item's own fields were read, so a picture from the image list replaces the
  // thumbnail URL given by "albumArtUrl".
  if (images) parse_image_list_node(images, m);
  if (!resources) {
    log_no_resource_list(feed, m);
    return 0;
  }
  // The result can be ignored: when no resource fits, the record is left as it was, its stream URL
  // is still null, and the test below drops the item.
  parse_av_resource_node(feed, resources, m, "stream", default_mime, kind);
  if (!m->title || !m->stream_url || !m->mime_type) {
    log_mandatory_missing(feed, m);
    return 0;
  }
  return store_with_class(m, upnp_class, feed, file);
}

// The item lists of the page parsers.
struct page_kind {
  // Looked up among the direct children of the page's root, both when parsing and when
  // skyloom_is_feed_page recognises a page.
  const char *list_name;
  const char *item_name;        // null: every child is an item
  const char *other_item_name;  // a second accepted item name, or null
  const char *missing_message;
  const char *empty_message;
  // Must return 1 for a written item and 0 otherwise, since parse_list sums the results.
  int (*parse_item)(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;
  // Track and audio clip feeds judge a missing or empty list by the feed's
  // totals rather than the page's.
  bool by_feed_totals;
};

const page_kind k_photo_page = {"photoList", nullptr, nullptr, "no photo list in returned feed", "photo list empty",
                                parse_photo_node, false};
const page_kind k_station_page = {"stationList", nullptr, nullptr, "no station list in returned feed",
                                  "station list empty", parse_station_node, false};
const page_kind k_video_page = {"videoList", nullptr, nullptr, "no video list in returned feed", "video list empty",
                                parse_video_node, false};
const page_kind k_track_page = {"trackList", "track", nullptr, "no track list in returned feed", "track list empty",
                                parse_track, true};
// Children named "track" and children named "audioClip" both count as clips; others in the list
// are passed over.
const page_kind k_clip_page = {"audioClipList", "track", "audioClip", "no audio clip list in returned feed",
                               "audio clip list empty", parse_clip, true};

// Parses the items of a list element and adds the page counts to the feed.
int parse_list(const page_kind &kind, const upnp_xml_node *list, feed_params *feed, upnp_file *file) {
  int32_t received = 0, imported = 0;
  for (const upnp_xml_node *item = list ? list->child : nullptr; item; item = item->next) {
    // Without an item name every child is an item. With one, foreign children are skipped before
    // the count, so they do not appear as received.
    if (kind.item_name && !named(item, kind.item_name) && !(kind.other_item_name && named(item, kind.other_item_name)))
      continue;
    // Counted before parsing, so the difference between received and imported is the number of
    // items that were rejected or could not be stored.
    ++received;
    imported += kind.parse_item(item, feed, file);
  }
  // The page counts are overwritten and the totals grow. After a page with 50 items received and
  // 48 imported and one with 30 and 30, page_received is 30, received is 80 and imported is 78.
  feed->page_received = received;
  feed->page_imported = imported;
  feed->received += received;
  feed->imported += imported;
  return imported;
}

int parse_page(const page_kind &kind, feed_params *feed, const upnp_xml_node *tree, upnp_file *file) {
  if (!feed) return 0;
  // Has to be read before parse_list, which adds this page's items to the total. It tells whether
  // earlier pages delivered anything.
  int32_t received_before = feed->received;
  const upnp_xml_node *list = first_child(tree, kind.list_name);
  int imported = parse_list(kind, list, feed, file);
  // The two rules differ when a first page has items but none is imported. Five rejected photos
  // give the "empty" error item, because nothing was imported; five rejected tracks give none,
  // because the feed did receive items. In both cases a later page stays silent once an earlier
  // one has received something.
  if (!kind.by_feed_totals) {
    if (imported == 0 && received_before == 0)
      create_error_object(list ? kind.empty_message : kind.missing_message, list ? nullptr : tree, feed, file);
  } else if (!list) {
    if (received_before == 0) create_error_object(kind.missing_message, tree, feed, file);
  } else if (imported == 0 && feed->received == 0) {
    create_error_object(kind.empty_message, nullptr, feed, file);
  }
  return imported;
}

// The fields of a track or an audio clip; clips also keep "title".
int parse_track_or_clip(const upnp_xml_node *item, feed_params *feed, upnp_file *file, bool clip) {
  metadata_holder h;
  feed_metadata *m = h.m;
  if (!m) return 0;
  const upnp_xml_node *images = nullptr, *resources = nullptr;
  for (const upnp_xml_node *c = item ? item->child : nullptr; c; c = c->next) {
    // A clip's "title" goes to its own field and does not stand in for "trackName", which alone
    // fills the title tested below. For image and resource lists, the last one in the item is
    // used.
    if (named(c, "albumName")) skyloom_set_text(&m->album, c->value);
    else if (named(c, "albumArtUrl")) skyloom_set_text(&m->thumbnail_url, c->value);
    else if (named(c, "albumArtResolution")) skyloom_set_text(&m->thumbnail_resolution, c->value);
    else if (named(c, "trackNumber") || named(c, "trackNum")) skyloom_set_text(&m->track_number, c->value);
    else if (named(c, "trackName")) skyloom_set_text(&m->title, c->value);
    else if (named(c, "title") && clip) skyloom_set_text(&m->clip_title, c->value);
    else if (named(c, "artistName")) skyloom_set_text(&m->artist, c->value);
    else if (named(c, "imageFileList") || named(c, "itemImageList")) images = c;
    else if (named(c, "resourceList")) resources = c;
  }
  // Done after the loop so that the list's picture wins over "albumArtUrl" whichever element comes
  // first.
  if (images) parse_image_list_node(images, m);
  // This applies to clips as well: the allowance made below for incomplete clips covers only those
  // that have a resource list.
  if (!resources) return 0;
  parse_av_resource_node(feed, resources, m, "stream", "audio/mpeg", 'M');
  // The MIME type needs no test for a track: once a resource is chosen, upnp_check_mime_type has
  // filled a missing type from the URL or the "audio/mpeg" default.
  bool complete = m->title && m->stream_url;
  if (!complete) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
             "LOG_PLUGIN:%s:%s:\n missing data! The minimum data needed is: album title(%s), stream url(%s) and  "
             "track title(%s)",
             g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(m->album).c_str(),
             skyloom_log_text(m->stream_url).c_str(), skyloom_log_text(m->title).c_str());
    // An audio clip is kept without them.
    if (!clip) return 0;
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_DEBUG, "LOG_PLUGIN:%s:%s:\n adding meta data: title=%s, album=%s, fullurl=%s",
           g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(m->title).c_str(),
           skyloom_log_text(m->album).c_str(), skyloom_log_text(m->stream_url).c_str());
  return store_with_class(m, g_strOnlineMusicClass, feed, file);
}

// The item types: each one's page parser and the list element its pages
// hold.
struct type_row {
  const char *name;
  skyloom_page_parser parser;
  const page_kind *page;
};

const type_row *type_of(const char *item_type_name) {
  // A new item type needs a row here, and its page kind must be the one its parser uses; otherwise
  // a page would be recognised by one list element and parsed by another. The rows are static, so
  // the returned pointer stays valid.
  static const type_row k_types[] = {
      {"photo", parse_photo_nodes, &k_photo_page},
      {"video", parse_video_nodes, &k_video_page},
      {"track", parse_track_nodes, &k_track_page},
      {"station", parse_station_nodes, &k_station_page},
      {"audioclip", parse_clip_nodes, &k_clip_page},
  };
  // Names are compared exactly, so "Photo" is unknown, and a null name matches no row.
  for (const auto &row : k_types)
    if (item_type_name && strcmp(item_type_name, row.name) == 0) return &row;
  return nullptr;
}

}  // namespace

skyloom_page_parser skyloom_parser_for_type(const char *item_type_name) noexcept {
  const type_row *row = type_of(item_type_name);
  return row ? row->parser : nullptr;
}

bool skyloom_is_feed_page(const char *item_type_name, const upnp_xml_node *tree) noexcept {
  const type_row *row = type_of(item_type_name);
  // A list element without items still makes a feed page; it is left to parse_page to report that
  // it is empty.
  return row && tree && first_child(tree, row->page->list_name) && !upnp_xml_find_tag(tree, "error_msg");
}

// ---- pages ----

int parse_photo_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept {
  return parse_page(k_photo_page, feed, tree, file);
}

int parse_station_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept {
  return parse_page(k_station_page, feed, tree, file);
}

int parse_track_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept {
  return parse_page(k_track_page, feed, tree, file);
}

int parse_clip_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept {
  return parse_page(k_clip_page, feed, tree, file);
}

int parse_video_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept {
  return parse_page(k_video_page, feed, tree, file);
}

int parse_clip_list_node(const upnp_xml_node *list, feed_params *feed, upnp_file *file) noexcept {
  // Counts like a clip page but never creates an error item, since the checks for a missing or
  // empty list are in parse_page. A null list sets the page counts to 0 and leaves the totals
  // alone.
  return feed ? parse_list(k_clip_page, list, feed, file) : 0;
}

// ---- items ----

int parse_photo_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept {
  metadata_holder h;
  feed_metadata *m = h.m;
  if (!m) return 0;
  const upnp_xml_node *resources = nullptr;
  for (const upnp_xml_node *c = item ? item->child : nullptr; c; c = c->next) {
    if (named(c, "title")) skyloom_set_text(&m->title, c->value);
    else if (named(c, "author")) parse_photo_author(c, m);
    else if (named(c, "photoAlbumList")) take_text(&m->album, parse_photo_set_list(c));
    else if (named(c, "mediaDate") || named(c, "posted")) skyloom_set_text(&m->date, c->value);
    else if (named(c, "description")) skyloom_set_text(&m->description, c->value);
    else if (named(c, "tagList"))
      take_text(&m->keywords, join_children(c, ",", [](const upnp_xml_node *tag, std::string *out) {
                  // A tag without text still takes its place between the commas: "a", an empty tag
                  // and "b" give "a,,b".
                  if (tag->value) *out += tag->value;
                }));
    else if (named(c, "rating")) skyloom_set_text(&m->rating, c->value);
    else if (named(c, "resourceList")) resources = c;
  }
  // A photo is not dropped for want of a title. Station, video and track items get no such
  // substitute and are rejected without one.
  if (!m->title) skyloom_set_text(&m->title, "unknown");
  if (!resources) {
    log_no_resource_list(feed, m);
    return 0;
  }
  // Null means that some resource had no type; the photo is dropped here without a log entry.
  if (!parse_photo_resource_list(resources, m)) return 0;
  // Photos do not pass through upnp_check_mime_type, so the type must be stated by the chosen
  // resource itself; no default is filled in.
  if (!m->title || !m->stream_url || !m->mime_type || !m->resolution) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
             "LOG_PLUGIN:%s:%s:\n Mandatory data missing, skipping object:\ntitle: %s\nurl: %s\nmime-type: "
             "%s\nresolution: %s\n",
             g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(m->title).c_str(),
             skyloom_log_text(m->stream_url).c_str(), skyloom_log_text(m->mime_type).c_str(),
             skyloom_log_text(m->resolution).c_str());
    return 0;
  }
  return store_with_class(m, g_strOnlinePhotoClass, feed, file);
}

int parse_station_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept {
  metadata_holder h;
  feed_metadata *m = h.m;
  if (!m) return 0;
  // Stations are stored with the same class as tracks; of the item parsers here, only this one
  // sets the mark.
  m->stream = 1;
  const upnp_xml_node *images = nullptr, *resources = nullptr;
  for (const upnp_xml_node *c = item ? item->child : nullptr; c; c = c->next) {
    if (named(c, "stationName")) skyloom_set_text(&m->title, c->value);
    else if (named(c, "description")) skyloom_set_text(&m->description, c->value);
    else if (named(c, "genreList")) take_text(&m->genre, parse_station_genre_list(c));
    else if (named(c, "albumArtUrl")) skyloom_set_text(&m->thumbnail_url, c->value);
    else if (named(c, "albumArtResolution")) skyloom_set_text(&m->thumbnail_resolution, c->value);
    else if (named(c, "id")) skyloom_set_text(&m->service_item_id, c->value);
    // The track list of a station is the feed itself, whatever the element says.
    else if (named(c, "tracks")) skyloom_set_text(&m->metadata_url, feed ? feed->url : nullptr);
    else if (named(c, "imageFileList") || named(c, "itemImageList")) images = c;
    else if (named(c, "resourceList")) resources = c;
  }
  return store_stream_item(images, resources, m, feed, "audio/mpeg", 'M', g_strOnlineMusicClass, file);
}

int parse_track(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept {
  return parse_track_or_clip(item, feed, file, false);
}

int parse_clip(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept {
  return parse_track_or_clip(item, feed, file, true);
}

int parse_video_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept {
  metadata_holder h;
  feed_metadata *m = h.m;
  if (!m) return 0;
  const upnp_xml_node *images = nullptr, *resources = nullptr;
  for (const upnp_xml_node *c = item ? item->child : nullptr; c; c = c->next) {
    if (named(c, "videoName")) skyloom_set_text(&m->title, c->value);
    else if (named(c, "description")) skyloom_set_text(&m->description, c->value);
    else if (named(c, "albumName")) skyloom_set_text(&m->album, c->value);
    else if (named(c, "artistName")) skyloom_set_text(&m->artist, c->value);
    else if (named(c, "genreList")) take_text(&m->genre, parse_video_genre_list(c));
    else if (named(c, "albumArtUrl") || named(c, "albumArt")) skyloom_set_text(&m->thumbnail_url, c->value);
    else if (named(c, "albumArtResolution")) skyloom_set_text(&m->thumbnail_resolution, c->value);
    else if (named(c, "imageFileList") || named(c, "itemImageList")) images = c;
    else if (named(c, "resourceList")) resources = c;
  }
  // Flash streams are covered too: their type is rewritten to MP4 while the resource is being
  // taken, before the item is checked and stored.
  return store_stream_item(images, resources, m, feed, "video/mpeg", 'V', g_strOnlineMovieClass, file);
}

// ---- pieces ----

feed_metadata *parse_photo_resource_list(const upnp_xml_node *list, feed_metadata *metadata) noexcept {
  if (!metadata) return nullptr;
  // Compared without regard to case, so "large" counts as "Large". Resources of other types are
  // ignored.
  static const char *const k_counted[] = {"photo", "Large", "Medium", "Small", "download"};
  int64_t picture_width = 0, picture_height = 0, thumbnail_area = 0;
  for (const upnp_xml_node *r = list ? list->child : nullptr; r; r = r->next) {
    const char *type = get_resource_type(r);
    // One untyped resource rejects the whole list, even if a picture was already taken from an
    // earlier one. The record may then be partly filled, so the caller must not store it.
    if (!type) return nullptr;
    bool counted = false;
    for (const char *name : k_counted) counted = counted || strcasecmp(type, name) == 0;
    if (!counted) continue;
    // Reset for each resource, so that a missing child cannot pick up the value of the resource
    // before it.
    const char *size = nullptr, *mime = nullptr, *url = nullptr;
    int64_t width = 0, height = 0;
    for (const upnp_xml_node *c = r->child; c; c = c->next) {
      if (named(c, "size")) size = c->value;
      else if (named(c, "mimeType")) mime = c->value;
      else if (named(c, "streamUrl")) url = c->value;
      else if (named(c, "dimension")) {
        width = decimal(upnp_xml_find_tag_value(c->child, "width"));
        height = decimal(upnp_xml_find_tag_value(c->child, "height"));
      }
    }
    char resolution[48];
    snprintf(resolution, sizeof resolution, "%ldx%ld", static_cast<long>(width), static_cast<long>(height));
    // Both sides must be at least as large, not just the area: after 800x600, a 600x800 picture is
    // refused because 600 is less than 800. The first counted resource passes even without
    // dimensions, as "0x0", and of two equal ones the later wins.
    if (width >= picture_width && height >= picture_height) {
      picture_width = width;
      picture_height = height;
      skyloom_set_text(&metadata->stream_url, url);
      skyloom_set_text(&metadata->mime_type, mime);
      skyloom_set_text(&metadata->photo_size, size);
      skyloom_set_text(&metadata->resolution, resolution);
    }
    // The largest area within the side limit wins: 75x75 (5625) gives way to 160x120 (19200),
    // while 640x480 is out. The side tests must come before the product, which they hold to at
    // most 25600. An area of 0 never qualifies, and of equal areas the first stays. One resource
    // can serve as both picture and thumbnail.
    if (width <= SKYLOOM_THUMBNAIL_MAX_SIDE && height <= SKYLOOM_THUMBNAIL_MAX_SIDE &&
        width * height > thumbnail_area) {
      thumbnail_area = width * height;
      skyloom_set_text(&metadata->thumbnail_url, url);
      skyloom_set_text(&metadata->thumbnail_resolution, resolution);
    }
  }
  return metadata;
}

void parse_photo_author(const upnp_xml_node *author, feed_metadata *metadata) noexcept {
  if (!author || !metadata) return;
  // The element's own text is the starting value; a "userName" child, if there is one, replaces
  // it.
  skyloom_set_text(&metadata->author, author->value);
  for (const upnp_xml_node *c = author->child; c; c = c->next) {
    if (named(c, "userName")) skyloom_set_text(&metadata->author, c->value);
    else if (named(c, "relationship")) skyloom_set_text(&metadata->relationship, c->value);
  }
}

char *parse_photo_set_list(const upnp_xml_node *list) noexcept {
  std::string titles;
  bool any = false;
  for (const upnp_xml_node *album = list ? list->child : nullptr; album; album = album->next) {
    for (const upnp_xml_node *c = album->child; c; c = c->next) {
      if (!named(c, "title")) continue;
      // The flag records that a title element was seen, not that it had text, so an empty title
      // still takes a line of its own. Titles "A" and "B" in two albums give "A", a line feed and
      // "B".
      if (any) titles += '\n';
      any = true;
      if (c->value) titles += c->value;
    }
  }
  return any ? upnp_strdup_impl(titles.c_str()) : nullptr;
}

char *parse_station_genre_list(const upnp_xml_node *list) noexcept { return join_genres(list); }

char *parse_video_genre_list(const upnp_xml_node *list) noexcept { return join_genres(list); }

int parse_image_list_node(const upnp_xml_node *list, feed_metadata *metadata) noexcept {
  if (!list || !metadata) return 0;
  // Only the first "imageFile" is considered. Its "medium" picture is preferred and "small" is the
  // fallback. The thumbnail resolution is not touched.
  const upnp_xml_node *image = upnp_xml_find_tag(list, "imageFile");
  if (!image) return 0;
  const upnp_xml_node *picked = upnp_xml_find_tag(image, "medium");
  if (!picked) picked = upnp_xml_find_tag(image, "small");
  if (!picked) return 0;
  skyloom_set_text(&metadata->thumbnail_url, picked->value);
  return 1;
}

int parse_av_resource_node(const feed_params *feed, const upnp_xml_node *list, feed_metadata *metadata,
                           const char *preferred_type, const char *default_mime, char letter) noexcept {
  if (!metadata) return 0;
  const upnp_xml_node *chosen = nullptr;
  const upnp_xml_node *first = list ? list->child : nullptr;
  // First pass: the type must match exactly, case included, and the URL must be plain http. The
  // MIME type is not looked at, so a preferred resource wins even when its type is of another
  // class. A null preferred type skips the pass.
  for (const upnp_xml_node *r = first; preferred_type && r && !chosen; r = r->next) {
    const char *type = get_resource_type(r);
    if (type && strcmp(type, preferred_type) == 0 && is_http(stream_url_of(r))) chosen = r;
  }
  // Second pass: a stated MIME type of the right class. It covers the whole list before URLs are
  // judged, so a later resource with a fitting type beats an earlier one that has only a fitting
  // extension.
  for (const upnp_xml_node *r = first; r && !chosen; r = r->next)
    if (is_http(stream_url_of(r)) && resource_uses_valid_mime_type(r, letter)) chosen = r;
  // Last resort: the class is inferred from the end of the URL. As in the passes above, the first
  // match ends the search.
  for (const upnp_xml_node *r = first; r && !chosen; r = r->next)
    if (is_http(stream_url_of(r)) && uri_indicates_valid_mime_type(r, letter)) chosen = r;
  // Nothing in the record has been changed at this point, so callers can tell the failure by a
  // stream URL that is still null.
  if (!chosen) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO,
             "LOG_PLUGIN:%s:%s:\n No valid resource element found for item:\nid=%s \ntitle: %s\n", g_strServiceName,
             logged_id(feed).c_str(), skyloom_log_text(metadata->service_item_id).c_str(),
             skyloom_log_text(metadata->title).c_str());
    return 0;
  }
  char *feed_metadata::*const k_taken[] = {&feed_metadata::bitrate,   &feed_metadata::duration,
                                           &feed_metadata::date,      &feed_metadata::mime_type,
                                           &feed_metadata::stream_url, &feed_metadata::web_link};
  // Cleared before the copy so that the fields describe the chosen resource alone. One without a
  // "bitRate" leaves the bit rate empty, and one without a type leaves that null for
  // upnp_check_mime_type to complete.
  for (char *feed_metadata::*field : k_taken) skyloom_set_text(&(metadata->*field), nullptr);
  for (const upnp_xml_node *c = chosen->child; c; c = c->next) {
    if (named(c, "bitRate")) skyloom_set_text(&metadata->bitrate, c->value);
    else if (named(c, "duration")) skyloom_set_text(&metadata->duration, c->value);
    else if (named(c, "mediaDate")) skyloom_set_text(&metadata->date, c->value);
    else if (named(c, "mimeType") || named(c, "format")) skyloom_set_text(&metadata->mime_type, c->value);
    else if (named(c, "streamUrl")) skyloom_set_text(&metadata->stream_url, c->value);
    else if (named(c, "webLink")) skyloom_set_text(&metadata->web_link, c->value);
  }
  // Has to follow the copy, as it needs the resource's stream URL and must see whether a type was
  // stated.
  upnp_check_mime_type(metadata, default_mime);
  return 1;
}

const char *get_resource_type(const upnp_xml_node *resource) noexcept {
  // Only the first "resourceType" counts: if it is empty the result is null, even when a later one
  // has text. For a photo that null rejects the whole item.
  const upnp_xml_node *type = first_child(resource, "resourceType");
  return type && type->value && *type->value ? type->value : nullptr;
}

int resource_uses_valid_mime_type(const upnp_xml_node *resource, char letter) noexcept {
  // Either element name may carry the type; the first of them with text is judged.
  return in_media_class(first_text(resource, "mimeType", "format"), letter) ? 1 : 0;
}

int uri_indicates_valid_mime_type(const upnp_xml_node *resource, char letter) noexcept {
  return in_media_class(mime_of_url(stream_url_of(resource)), letter) ? 1 : 0;
}

void upnp_check_mime_type(feed_metadata *metadata, const char *default_mime) noexcept {
  if (!metadata) return;
  // A stated type is kept. Otherwise the URL's extension is tried, and "application/octet-stream"
  // counts as no answer because it says nothing about the medium, so the default is used instead.
  if (!metadata->mime_type) {
    const char *type = mime_of_url(metadata->stream_url);
    if (type && *type && strcmp(type, "application/octet-stream") != 0)
      skyloom_set_text(&metadata->mime_type, type);
    else
      skyloom_set_text(&metadata->mime_type, default_mime);
  }
  // Comes after the completion so that a flash type derived from the URL or the default is
  // replaced as well. Type and profile are set together because the profile describes the
  // replacement type.
  if (metadata->mime_type && strcmp(metadata->mime_type, k_flash_mime) == 0) {
    skyloom_set_text(&metadata->mime_type, k_flash_replacement);
    skyloom_set_text(&metadata->dlna_profile, k_flash_profile);
  }
}

void create_error_object(const char *message, const upnp_xml_node *tree, const feed_params *feed,
                         upnp_file *file) noexcept {
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: error while importing feed data %s",
           g_strServiceName, logged_id(feed).c_str(), skyloom_log_text(message).c_str());
  // The log entry above is written in every mode; the item that shows the error among the imported
  // ones is only made from debug level 1 upwards.
  if (g_DebugMode < 1) return;
  metadata_holder h;
  if (!h.m) return;
  std::string title = message ? message : "";
  // With an error text of "bad key", the title becomes "no track list in returned feed: bad key".
  // Callers pass a tree only when the list is missing, so an empty list gives the bare message.
  const char *service_error = tree ? upnp_xml_find_tag_value(tree, "error_msg") : nullptr;
  if (service_error) {
    title += std::string(": ") + service_error;
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:Skyloom error message: %s", g_strServiceName,
             logged_id(feed).c_str(), skyloom_log_text(service_error).c_str());
  }
  const upnp_xml_node *debug = tree ? upnp_xml_find_tag(tree, "debug") : nullptr;
  if (debug) {
    // The debug element is printed to the log only and does not become part of the title. The
    // printed text is owned here and freed below.
    upnp_string *printed = upnp_xml_tree_to_string(debug, true, true);
    if (printed && printed->data) {
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:Skyloom debug message: %s", g_strServiceName,
               logged_id(feed).c_str(), skyloom_log_text(printed->data).c_str());
    }
    upnp_string_free(printed);
  }
  skyloom_set_text(&h.m->title, title.c_str());
  // The result is dropped on purpose of the counts: an error item is not added to the feed's
  // received or imported numbers.
  store_object_meta_data(h.m, feed, file);
}
