#include "upnp_http_wii.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_charset.h"
#include "upnp_http_rss.h"
#include "upnp_log.h"

namespace {

constexpr char k_view[] = "advanceddefault";
constexpr char k_feed[] = "/wii/feed";
constexpr size_t k_batch = 32;

const char *get(const db_object *object, int id) { return db_object_get_prop(object, id); }

// Appends one record formatted into a buffer of the largest record size, so
// that a longer one is cut there (keeping its line end).
void add_record(feed_text *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add_record(feed_text *text, const char *format, ...) {
  char record[WII_RECORD_SIZE];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(record, sizeof record, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n);
  if (length >= sizeof record) {
    // A cut record still ends its line, or it would run into the next,
    // and it ends on a whole UTF-8 character.
    size_t keep = sizeof record - 2;
    while (keep > 0 && (static_cast<unsigned char>(record[keep]) & 0xC0) == 0x80) --keep;
    record[keep] = '\n';
    length = keep + 1;
  }
  feed_text_add(text, record, length);
}

void add_item_record(feed_text *text, const HTTP_request *request, const db_object *item, uint32_t position) {
  feed_item_link link;
  feed_item_link_build(request, item, true, false, &link);
  const char *mime = link.conversion_mime ? link.conversion_mime : link.mime;
  char thumbnail[FEED_LINK_SIZE + FEED_ITEM_ID_SIZE + 16] = "";
  char scaled[FEED_LINK_SIZE];
  if (const char *offset = get(item, DB_PROP_QH_ALBUM_ART_OFFSET); offset && *offset) {
    snprintf(thumbnail, sizeof thumbnail, "/albumart/O%s.jpg", link.item_id);
  } else {
    feed_scaled_thumbnail(item, link.item_id, scaled, sizeof scaled);
    if (scaled[0]) snprintf(thumbnail, sizeof thumbnail, "%s/O%s.jpg", scaled, link.item_id);
  }
  char kind_mime[256], duration[256], path[FEED_LINK_SIZE], title[WII_RECORD_SIZE], item_id[FEED_ITEM_ID_SIZE];
  wii_copy_field(mime ? mime : "", kind_mime, sizeof kind_mime);
  wii_copy_field(get(item, DB_PROP_DURATION), duration, sizeof duration);
  wii_copy_field(link.path, path, sizeof path);
  wii_copy_field(get(item, DB_PROP_DC_TITLE), title, sizeof title);
  wii_copy_field(link.item_id, item_id, sizeof item_id);
  char own_thumbnail[sizeof thumbnail];
  wii_copy_field(thumbnail, own_thumbnail, sizeof own_thumbnail);
  add_record(text, "L|%s|%s|%s|/%s|%s|%s|%u|%s|\n", feed_item_kind(item), kind_mime, duration, path, item_id, title,
             position, own_thumbnail);
}

void add_container_record(feed_text *text, const db_object *container, uint32_t position) {
  char id[FEED_LONG_ID_TEXT_SIZE], title[WII_RECORD_SIZE];
  wii_copy_field(get(container, DB_PROP_ID), id, sizeof id);
  wii_copy_field(get(container, DB_PROP_DC_TITLE), title, sizeof title);
  add_record(text, "B||||%s/%s|%s|%s|%u||\n", k_feed, id, id, title, position);
}

}  // namespace

void wii_copy_field(const char *field, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!field) return;
  // The records go out as UTF-8, as every other feed: a name read from the
  // disk in Latin-1 is converted as the others convert it.
  upnp_text_ptr converted(upnp_strdup_to_utf8(field));
  const char *text = converted ? converted.get() : field;
  size_t n = 0;
  const char *p = text;
  while (*p && n + 1 < size) {
    // A control character (C0, DEL, C1, a line separator) would end or
    // garble the record on the console, so it goes out as a blank, as the
    // line ends do; the field separator goes out as '_'.
    int32_t length = upnp_utf8_char_length(p);
    if (length > 0 && upnp_utf8_is_control(p, length)) {
      out[n++] = ' ';
      p += length;
      continue;
    }
    out[n++] = *p == '|' ? '_' : *p;
    ++p;
  }
  // A cut field ends on a whole character.
  if ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
    while (n > 0 && (static_cast<unsigned char>(out[n - 1]) & 0xC0) == 0x80) --n;
    if (n > 0) --n;  // the lead byte of the cut character
  }
  out[n] = '\0';
}

int process_http_wii(HTTP_request *request) {
  if (!request) return 1;
  if (!strstr(request->URL, k_feed)) return HTTP_send_file_not_found(request);
  feed_query query;
  feed_parse_query(request->URL, &query);
  char name[FEED_ID_TEXT_SIZE];
  char id[FEED_LONG_ID_TEXT_SIZE] = "0";
  feed_copy_id_text(request->URL, "/wii/feed/", name, sizeof name);
  if (name[0]) {
    const char *persistent = upnp_database_get_persistant_id(name);
    if (persistent) {
      snprintf(id, sizeof id, "%s", persistent);
    } else {
      feed_copy_id_text(request->URL, "/wii/feed/", id, sizeof id);
      feed_strip_extension(id);
    }
  }
  db_object_ptr container(views_read_object(k_view, id));
  if (!container) return HTTP_send_file_not_found(request);
  feed_base_url(request, FEED_BASE_STRICT);

  uint32_t total = static_cast<uint32_t>(db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0));
  feed_text text{};
  if (query.getnumitems) {
    feed_text_printf(&text, "%u", total);
  } else {
    uint32_t index = query.start > 1 ? static_cast<uint32_t>(query.start - 1) : 0;
    int32_t written = 0;
    bool done = false;
    db_object *batch[k_batch];
    while (!done && index < total && !text.failed) {
      size_t want = total - index < k_batch ? total - index : k_batch;
      size_t got = views_read_children(k_view, container.get(), index, want, batch);
      for (size_t i = 0; i < got; ++i) {
        if (!done) {
          uint32_t position = index + static_cast<uint32_t>(i) + 1;
          if (db_object_is_container(batch[i]))
            add_container_record(&text, batch[i], position);
          else
            add_item_record(&text, request, batch[i], position);
          ++written;
          if (query.count > 0 && written >= query.count) done = true;
        }
        db_object_release(batch[i]);
      }
      if (got < want) break;
      index += static_cast<uint32_t>(got);
    }
  }
  HTTP_add_header(request,
                  "Expires: 0\r\nPragma: no-cache\r\nCache-Control: max-age=0,private,no-store,no-cache,must-revalidate\r\n");
  int rc = feed_send_text(request, FEED_CONTENT_TYPE_TEXT, &text);
  feed_text_release(&text);
  return rc;
}
