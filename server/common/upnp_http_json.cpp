/*
 * Turns one container of the catalogue into JSON text, or into just its child count when the query
 * asks for that. The handler takes the container and the wanted range of children from the URL,
 * reads them in batches and writes each as a branch or leaf record. The records gather in a text
 * of their own, which is then wrapped with the container's title and count and sent whole. Appends
 * are not checked one by one; the failed mark of a text tells in the end.
 */
#include "upnp_http_json.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_http_rss.h"
#include "upnp_string.h"

namespace {

constexpr char k_feed[] = "/json/feed/";
constexpr size_t k_batch = 32;

const char *get(const db_object *object, int id) { return db_object_get_prop(object, id); }

// Appends ,"key":"value" (without the comma for the first member); a null
// value leaves the member out.
void add_member(feed_text *text, bool *first, const char *key, const char *value) {
  // Null and empty differ: an empty value still gives "key":"", while after a null one first stays
  // as it was, so the comma stays right.
  if (!value) return;
  feed_text_concat(text, *first ? "\"" : ",\"");
  *first = false;
  feed_text_concat(text, key);
  feed_text_concat(text, "\":\"");
  json_escape_string(text, value);
  feed_text_concat(text, "\"");
}

void add_item_record(feed_text *text, const HTTP_request *request, const db_object *item, uint32_t index) {
  feed_item_link link;
  feed_item_link_build(request, item, false, false, &link);
  char number[16], own[FEED_LINK_SIZE + 1], thumbnail[FEED_LINK_SIZE + FEED_ITEM_ID_SIZE + 16] = "";
  snprintf(number, sizeof number, "%u", index);
  snprintf(own, sizeof own, "/%s", link.path);
  // Stored album art wins over a scaled picture. With neither, thumbnail stays an empty text and
  // its member is still written, since add_member leaves out null values only.
  if (const char *offset = get(item, DB_PROP_QH_ALBUM_ART_OFFSET); offset && *offset) {
    snprintf(thumbnail, sizeof thumbnail, "/albumart/O%s.jpg", link.item_id);
  } else {
    char scaled[FEED_LINK_SIZE];
    feed_scaled_thumbnail(item, link.item_id, scaled, sizeof scaled);
    if (scaled[0]) snprintf(thumbnail, sizeof thumbnail, "/%s/O%s.jpg", scaled, link.item_id);
  }
  bool first = true;
  feed_text_concat(text, "{");
  add_member(text, &first, "index", number);
  add_member(text, &first, "nodeType", "leaf");
  add_member(text, &first, "objId", link.item_id);
  add_member(text, &first, "link", own);
  add_member(text, &first, "objType", feed_item_kind(item));
  add_member(text, &first, "mime", link.conversion_mime ? link.conversion_mime : link.mime);
  add_member(text, &first, "title", get(item, DB_PROP_DC_TITLE));
  add_member(text, &first, "thumbnail", thumbnail);
  if (!is_picture_item(item)) {
    // The stored duration only: the class fallback "0" would hide that the
    // scanner found none.
    const char *duration = db_object_prop_exists(item, DB_PROP_DURATION) ? get(item, DB_PROP_DURATION) : nullptr;
    add_member(text, &first, "duration", duration && *duration ? duration : "Unknown");
  }
  feed_text_concat(text, "}");
}

void add_container_record(feed_text *text, const db_object *container, uint32_t index) {
  char number[16];
  snprintf(number, sizeof number, "%u", index);
  bool first = true;
  feed_text_concat(text, "{");
  add_member(text, &first, "index", number);
  add_member(text, &first, "nodeType", "branch");
  add_member(text, &first, "objId", get(container, DB_PROP_ID));
  add_member(text, &first, "childCount", get(container, DB_PROP_CHILD_COUNT));
  add_member(text, &first, "title", get(container, DB_PROP_DC_TITLE));
  feed_text_concat(text, "}");
}

}  // namespace

void json_escape_string(feed_text *out, const char *value) noexcept {
  if (!out || !value) return;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
  size_t n = strlen(value);
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    size_t length = feed_utf8_char_length(p + i, n - i);
    if (length == 1 && b >= 32 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (length > 1) {
      i += length;
      continue;
    }
    feed_text_add(out, value + run, i - run);
    if (length == 1) {
      char escaped[8];
      if (b == '"' || b == '\\')
        snprintf(escaped, sizeof escaped, "\\%c", b);
      else
        snprintf(escaped, sizeof escaped, "\\u%04x", b);
      feed_text_concat(out, escaped);
    }
    ++i;
    run = i;
  }
  feed_text_add(out, value + run, n - run);
}

int process_http_json(HTTP_request *request) {
  if (!request) return 1;
  if (!strstr(request->URL, k_feed)) return HTTP_send_file_not_found(request);
  feed_query query;
  feed_parse_query(request->URL, &query);
  char name[FEED_LONG_ID_TEXT_SIZE];
  feed_copy_id_text(request->URL, k_feed, name, sizeof name);
  // The name in the URL is tried as a persistent name first, then taken as the object id itself;
  // an empty one means "0", the ContentDirectory root.
  const char *persistent = name[0] ? upnp_database_get_persistant_id(name) : nullptr;
  const char *id = persistent ? persistent : name[0] ? name : "0";
  db_object_ptr container(views_read_object(g_strTreeEnhancedView, id));
  if (!container) return HTTP_send_file_not_found(request);
  feed_base_url(request, FEED_BASE_STRICT);
  uint32_t total = static_cast<uint32_t>(db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0));

  feed_text text{};
  if (query.getnumitems) {
    feed_text_printf(&text, "{\"numItemsInFeed\":%u}", total);
  } else {
    uint32_t start = query.start > 0 ? static_cast<uint32_t>(query.start) : 0;
    uint32_t bound = total;
    // A count of 0 or less means up to the last child. The sum is taken in 64 bits so that it
    // cannot wrap: with 100 children, start 90 and count 20 give 110 and bound stays 100, while
    // count 5 gives 95.
    if (query.count > 0 && static_cast<uint64_t>(start) + static_cast<uint32_t>(query.count) < total)
      bound = start + static_cast<uint32_t>(query.count);
    feed_text records{};
    uint32_t written = 0;
    db_object *batch[k_batch];
    for (uint32_t index = start; index < bound && !records.failed;) {
      size_t want = bound - index < k_batch ? bound - index : k_batch;
      size_t got = views_read_children(g_strTreeEnhancedView, container.get(), index, want, batch);
      for (size_t i = 0; i < got; ++i) {
        if (written > 0) feed_text_concat(&records, ",\n");
        // The record's index counts from the start of the container, not of the page: with start
        // 40 the first record carries 40.
        if (db_object_is_container(batch[i]))
          add_container_record(&records, batch[i], index + static_cast<uint32_t>(i));
        else
          add_item_record(&records, request, batch[i], index + static_cast<uint32_t>(i));
        ++written;
        db_object_release(batch[i]);
      }
      // Fewer children than asked for ends the list, even if the stored child count promised more;
      // without this an empty read would leave index unchanged and repeat for good.
      if (got < want) break;
      index += static_cast<uint32_t>(got);
    }
    bool first = true;
    char count[16];
    snprintf(count, sizeof count, "%u", written);
    feed_text_concat(&text, "{");
    add_member(&text, &first, "containerTitle", get(container.get(), DB_PROP_DC_TITLE));
    add_member(&text, &first, "containerItemCount", count);
    feed_text_concat(&text, first ? "\"containerContents\":[\n" : ",\"containerContents\":[\n");
    if (records.s) feed_text_add(&text, records.s->data, records.s->length);
    feed_text_concat(&text, "\n]}");
    // Carries the mark over to the text that is sent; the list broken off there would otherwise
    // look complete.
    if (records.failed) text.failed = 1;
    feed_text_release(&records);
  }
  HTTP_set_no_cache(request);
  int rc = feed_send_text(request, FEED_CONTENT_TYPE_TEXT, &text);
  feed_text_release(&text);
  return rc;
}
