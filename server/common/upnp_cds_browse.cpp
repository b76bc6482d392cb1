#include "upnp_cds_browse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_didl.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_render_cache.h"
#include "upnp_charset.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_error.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

#define CDS_ENVELOPE_HEAD                                                                        \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS       \
  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\"><s:Body>"
#define CDS_SERVICE_NS " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>"
#define CDS_DIDL_DC "&lt;DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
#define CDS_DIDL_DLNA " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""
#define CDS_DIDL_REST \
  " xmlns:qh=\"" UPNP_CDS_QH_NAMESPACE "\" xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"&gt;"

const char g_strCdsBrowseHead[] =
    CDS_ENVELOPE_HEAD "<u:BrowseResponse" CDS_SERVICE_NS CDS_DIDL_DC CDS_DIDL_DLNA CDS_DIDL_REST;
const char g_strCdsBrowseIdOnlyHead[] = CDS_ENVELOPE_HEAD "<u:BrowseResponse" CDS_SERVICE_NS CDS_DIDL_DC CDS_DIDL_REST;
// The letter listing renders the same elements as Browse, whose album art
// and resources may carry dlna: attributes, so it declares the prefix too.
const char g_strCdsBrowseByLetterHead[] =
    CDS_ENVELOPE_HEAD "<u:X_BrowseByLetterResponse" CDS_SERVICE_NS CDS_DIDL_DC CDS_DIDL_DLNA CDS_DIDL_REST;
const char g_strCdsBrowseTrailer[] =
    "&lt;/DIDL-Lite&gt;</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
    "<UpdateID>%d</UpdateID></u:BrowseResponse></s:Body></s:Envelope>\r\n";
const char g_strCdsBrowseByLetterTrailer[] =
    "&lt;/DIDL-Lite&gt;</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
    "<UpdateID>%d</UpdateID><StartingIndex>%d</StartingIndex></u:X_BrowseByLetterResponse></s:Body>"
    "</s:Envelope>\r\n";

namespace {

const char k_placeholder_item[] =
    "&lt;item id=\"0\" parentID=\"-1\" restricted=\"1\"&gt;&lt;dc:title&gt;%s&lt;/dc:title&gt;&lt;upnp:class&gt;"
    "object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;/item&gt;";

struct string_free {
  void operator()(upnp_string *s) const { upnp_string_free(s); }
};
struct object_free {
  void operator()(db_object *o) const { db_object_release(o); }
};
struct text_free {
  void operator()(char *t) const {
    if (t) upnp_free_impl(t);
  }
};
using string_ptr = std::unique_ptr<upnp_string, string_free>;
using object_ptr = std::unique_ptr<db_object, object_free>;
using text_ptr = std::unique_ptr<char, text_free>;

// The children of a listing, their ids read from the views a batch at a
// time: the views lock is then taken once per batch instead of once per
// child, which is what concurrent listings used to queue on. A child's
// object is read only when its element is not kept rendered.
class child_reader {
 public:
  child_reader(const char *view, const db_object *container) : view_(view), container_(container) {}

  // The id of the child at index (indexes come in order), read with up to
  // wanted - 1 following ones; null when it cannot be read.
  const views_child_ref *next(int32_t index, int32_t wanted) {
    if (at_ == count_) {
      size_t n = wanted < 1 ? 1 : std::min<size_t>(BATCH, static_cast<size_t>(wanted));
      count_ = views_read_child_refs(view_, container_, static_cast<uint32_t>(index), n, batch_);
      at_ = 0;
      if (count_ == 0) return nullptr;
    }
    return &batch_[at_++];
  }

  // The object of the child at index; null when it cannot be read (which
  // the views report).
  db_object *object(int32_t index) { return views_read_child(view_, container_, static_cast<uint32_t>(index)); }

 private:
  static constexpr size_t BATCH = 32;
  const char *view_;
  const db_object *container_;
  views_child_ref batch_[BATCH];
  size_t count_ = 0;
  size_t at_ = 0;
};

unsigned client_of(const HTTP_request *request) { return static_cast<unsigned>(request->client_id); }

// Appends a formatted trailer; false when memory ran out (the string stays
// the caller's).
bool append_trailer(string_ptr &answer, const char *format, int returned, int total, int update_id, int start) {
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer, format, returned, total, update_id, start);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  // GNOME's DIDL-Lite parser refuses an element with nothing inside: an
  // empty listing carries a line break.
  if (returned == 0) {
    uint32_t bare = answer->length;
    answer.reset(upnp_string_add(answer.release(), "\n", 1));
    if (!answer || answer->length != bare + 1) return false;
  }
  uint32_t before = answer->length;
  upnp_string *s = upnp_string_add(answer.release(), buffer, static_cast<size_t>(n));
  answer.reset(s);
  return s && s->length == before + static_cast<uint32_t>(n);
}

bool append_text(string_ptr &answer, const char *text, size_t n) {
  uint32_t before = answer->length;
  upnp_string *s = upnp_string_add(answer.release(), text, n);
  answer.reset(s);
  return s && s->length == before + n;
}

int send_whole(HTTP_request *request, const upnp_string *answer) {
  request->length = answer->length;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  if (HTTP_send(request, answer->data) != 0) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  return 0;
}

// The one-item answer of a client that may not see the catalogue.
int send_placeholder(HTTP_request *request, const char *key, const char *fallback, bool by_letter) {
  text_ptr translated(upnp_ini_file_translate(key));
  // The translator hands back the key itself when it has no text for it.
  bool found = translated && strcmp(translated.get(), key) != 0;
  text_ptr title(upnp_xml_escape(found ? translated.get() : fallback));
  string_ptr answer(upnp_string_create(by_letter ? g_strCdsBrowseByLetterHead : g_strCdsBrowseHead, 4096));
  if (!answer || !title) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  char item[1024];
  int n = snprintf(item, sizeof item, k_placeholder_item, title.get());
  if (n < 0 || static_cast<size_t>(n) >= sizeof item || !append_text(answer, item, static_cast<size_t>(n)))
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  // A placeholder listing starts where the client asked to start: the
  // beginning.
  bool ok = by_letter ? append_trailer(answer, g_strCdsBrowseByLetterTrailer, 1, 1, 0, 0)
                      : append_trailer(answer, g_strCdsBrowseTrailer, 1, 1, 0, 0);
  if (!ok) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  return send_whole(request, answer.get());
}

// The id asked for in the id scheme of the views; the persistent container
// that replaces the root for clients that expect a media-type root.
const char *resolve_id(HTTP_request *request, const char *object_id, const char *sort_criteria, bool root_rule) {
  unsigned client = client_of(request);
  const char *id = upnp_database_map_object_id(object_id, upnp_client_db_is_musicclient(client));
  if (!root_rule || !id || strcmp(id, "0") != 0 || !upnp_client_db_is_sonybravia(client)) return id;
  const char *name = nullptr;
  if (!sort_criteria || !*sort_criteria)
    name = "music";
  else if (sort_criteria[0] == '+')
    name = "picture";
  else if (sort_criteria[0] == '-')
    name = "video";
  if (!name) return id;
  const char *persistent = upnp_database_get_persistant_id(name);
  return persistent ? persistent : id;
}

}  // namespace

int upnp_cds_browse_common(HTTP_request *request, const char *object_id, const char *filter, int32_t starting_index,
                           int32_t requested_count, const char *sort_criteria,
                           const char *starting_letter) noexcept {
  if (!object_id) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  unsigned client = client_of(request);
  text_ptr view(upnp_client_db_default_view(client));
  if (view && strcmp(view.get(), "classified") == 0 && !strstr(request->header, "X-PARENTALLOCK:")) {
    view.reset(upnp_strdup_impl("advanceddefault"));
    if (!view) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  }
  if (!view || strcmp(view.get(), "classified") != 0) {
    if (!g_strClassifiedID || strcmp(g_strClassifiedID, object_id) == 0)
      return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  bool by_letter = starting_letter != nullptr;
  if (!upnp_client_db_access_allowed(request->peer_IP))
    return send_placeholder(request, "accessdenied", "access denied", by_letter);
  if (!upnp_database_is_content_shared())
    return send_placeholder(request, "nocontentshared", "no contents shared", by_letter);

  const char *id = resolve_id(request, object_id, sort_criteria, true);
  object_ptr container(id ? views_read_object(view.get(), id) : nullptr);
  if (!container) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  // An order that does not read is refused before anything is sent.
  views_sort_order order;
  if (sort_criteria && *sort_criteria && *sort_criteria != '*' &&
      !views_parse_sort_order(sort_criteria, true, &order))
    return upnp_send_error_text(request, UPNP_ERROR_BAD_SORT_CRITERIA, g_strBadSortCriteria);

  bool chunked = request->version == 11 && upnp_client_db_supports_chunked(client);
  const char *head = by_letter ? g_strCdsBrowseByLetterHead : g_strCdsBrowseHead;
  string_ptr answer(upnp_string_create(head, 4096));
  if (!answer) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  if (chunked) {
    if (HTTP_send_chunked_header(request->socket, HTTP_CONTENT_TYPE_XML) != 0 ||
        HTTP_send_chunked_part(request->socket, answer.get()) != 0)
      return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  }

  int32_t total = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  views_set_sort(container.get(), sort_criteria);

  int32_t start = starting_index < 0 ? 0 : starting_index;
  if (by_letter) {
    start = total;
    for (int32_t i = 0; i < total; ++i) {
      object_ptr child(views_read_child(view.get(), container.get(), static_cast<unsigned>(i)));
      if (!child) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
      const char *title = db_object_get_prop(child.get(), DB_PROP_DC_TITLE);
      if (!title || upnp_utf8_stricmp(title, starting_letter) >= 0) {
        start = i;
        break;
      }
    }
  }

  bool limited = !upnp_client_db_allow_unlimited_xml(client) && upnp_client_db_DLNA_version(client) >= 10;
  int32_t returned = 0;
  uint64_t bytes = 0;
  child_reader children(view.get(), container.get());
  cds_render_context rendering = upnp_cds_render_cache_context(request, filter);
  for (int32_t index = start; requested_count >= 0 && index < total; ++index) {
    int32_t wanted = total - index;
    if (requested_count > 0) wanted = std::min(wanted, requested_count - returned);
    const views_child_ref *ref = children.next(index, wanted);
    upnp_string *s = answer.release();
    uint32_t before = s->length;
    if (!ref || ref->is_container || !upnp_cds_render_cache_append(rendering, ref->id, &s)) {
      object_ptr child(s ? children.object(index) : nullptr);
      if (s && !child) {
        answer.reset(s);
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
                 "BROWSE:wrong childcount - less objects than expected! index %d childcount %d", index, total);
        break;
      }
      if (s) {
        s = upnp_database_coin_xml_object(s, child.get(), filter, request);
        if (s && !db_object_is_container(child.get()) && s->length > before)
          upnp_cds_render_cache_store(rendering, db_object_get_prop(child.get(), DB_PROP_ID), s->data + before,
                                      s->length - before);
      }
    }
    answer.reset(s);
    if (!s) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
    bytes = chunked ? bytes + (s->length - before) : s->length;
    ++returned;
    bool cut = limited && bytes > UPNP_CDS_BROWSE_LIMIT;
    if (chunked && HTTP_send_chunked_part(request->socket, s) != 0)
      return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    if (cut) break;
    if (requested_count > 0 && returned >= requested_count) break;
  }

  int32_t update_id = db_object_get_numprop(container.get(), DB_PROP_UPDATE_ID, 0);
  bool ok = by_letter ? append_trailer(answer, g_strCdsBrowseByLetterTrailer, returned, total, update_id, start)
                      : append_trailer(answer, g_strCdsBrowseTrailer, returned, total, update_id, 0);
  if (!ok) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  if (chunked) {
    if (HTTP_send_chunked_part(request->socket, answer.get()) != 0 || HTTP_send_chunked_end(request->socket) != 0)
      return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    return 0;
  }
  return send_whole(request, answer.get());
}

int upnp_cds_browse_metadata_common(HTTP_request *request, const char *object_id, const char *filter) noexcept {
  if (!object_id) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  unsigned record = views_id_to_record(object_id);
  if (record != 0 && !upnp_cds_can_browse_this_item_now(record)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "LOG_HTTP:Browse for object %s (db record %u) not allowed now. It is probably being removed.", object_id,
             record);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  unsigned client = client_of(request);
  text_ptr view(upnp_client_db_default_view(client));
  // The seen-client list decides for every path into the catalogue, this
  // one included.
  if (!upnp_client_db_access_allowed(request->peer_IP))
    return send_placeholder(request, "accessdenied", "access denied", false);
  const char *id = resolve_id(request, object_id, nullptr, false);
  object_ptr object(id ? views_read_object(view.get(), id) : nullptr);
  if (!object) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);

  if (strchr(id, 'R') && db_object_get_prop(object.get(), DB_PROP_UPNP_PLAYLIST)) {
    const char *parent_id = db_object_get_prop(object.get(), DB_PROP_PARENT_ID);
    object_ptr parent(parent_id ? views_read_object(view.get(), parent_id) : nullptr);
    int32_t playlist = db_object_get_numprop(parent.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
    if (playlist != 0) {
      int32_t position = db_object_get_playlisttrack(object.get(), playlist);
      object.reset(db_object_set_numprop(object.release(), DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, position + 1));
    }
  }

  bool id_only = filter && strcmp(filter, "@id") == 0;
  string_ptr answer(upnp_string_create(id_only ? g_strCdsBrowseIdOnlyHead : g_strCdsBrowseHead, 4096));
  if (!answer) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  answer.reset(upnp_database_coin_xml_object(answer.release(), object.get(), filter, request));
  if (!answer) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  int32_t update_id =
      db_object_is_container(object.get()) ? db_object_get_numprop(object.get(), DB_PROP_UPDATE_ID, 0) : 0;
  if (!append_trailer(answer, g_strCdsBrowseTrailer, 1, 1, update_id, 0))
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  return send_whole(request, answer.get());
}

int upnp_cds_browse_children(HTTP_request *request, const char *object_id, const char *filter,
                             int32_t starting_index, int32_t requested_count, const char *sort_criteria) noexcept {
  return upnp_cds_browse_common(request, object_id, filter, starting_index, requested_count, sort_criteria, nullptr);
}

int upnp_cds_browse_metadata(HTTP_request *request, const char *object_id, const char *filter, int32_t,
                             int32_t, const char *) noexcept {
  return upnp_cds_browse_metadata_common(request, object_id, filter);
}

int upnp_cds_x_browsebyletter_children(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *starting_letter, int32_t requested_count,
                                       const char *sort_criteria) noexcept {
  return upnp_cds_browse_common(request, object_id, filter, 0, requested_count, sort_criteria, starting_letter);
}

int upnp_cds_x_browsebyletter_metadata(HTTP_request *request, const char *object_id, const char *filter,
                                       const char *, int32_t, const char *) noexcept {
  return upnp_cds_browse_metadata_common(request, object_id, filter);
}
