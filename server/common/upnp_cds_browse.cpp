#include "upnp_cds_browse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_didl.h"
#include "upnp_cds_render_cache.h"
#include "upnp_cds_sessions.h"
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

unsigned client_of(const HTTP_request *request) { return static_cast<unsigned>(request->client_id); }

// Appends a formatted trailer; false when memory ran out (the string stays
// the caller's).
bool append_trailer(upnp_string_ptr &answer, const char *format, int returned, int total, int update_id, int start) {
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

bool append_text(upnp_string_ptr &answer, const char *text, size_t n) {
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
  upnp_text_ptr translated(upnp_ini_file_translate(key));
  // The translator hands back the key itself when it has no text for it.
  bool found = translated && strcmp(translated.get(), key) != 0;
  upnp_text_ptr title(upnp_xml_escape(found ? translated.get() : fallback));
  upnp_string_ptr answer(upnp_string_create(by_letter ? g_strCdsBrowseByLetterHead : g_strCdsBrowseHead, 4096));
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

// A whole answer that grows past this many bytes goes out chunked from
// there on (HTTP/1.1 only), in pieces of about this size: a client without
// a length limit that lists a container of 100,000 items is answered with
// bounded memory. Smaller answers keep their length header.
constexpr uint32_t k_stream_after = 256 * 1024;

// Where the text of a listing goes. Whole: built in one string and sent
// with its length. Chunked (the client's profile asks for it): the head
// first, then every object as its own chunk. Streamed: a whole answer that
// grew too long, sent chunked from then on. Once a header has gone out no
// fault can be sent any more: a failure then closes the connection.
class answer_writer {
 public:
  answer_writer(HTTP_request *request, bool chunked) : request_(request), chunked_(chunked) {}

  // Starts the answer with its head; 0 or the fault to send.
  int open(const char *head) {
    text_.reset(upnp_string_create(head, 4096));
    if (!text_) return UPNP_ERROR_INTERNAL;
    if (!chunked_) return 0;
    if (HTTP_send_chunked_header(request_->socket, HTTP_CONTENT_TYPE_XML) != 0) return UPNP_ERROR_ACTION_FAILED;
    header_sent_ = true;
    return HTTP_send_chunked_part(request_->socket, text_.get()) != 0 ? UPNP_ERROR_ACTION_FAILED : 0;
  }

  // The text being built, for appending to (it may move or be lost; put
  // it back with keep).
  upnp_string *take() { return text_.release(); }
  void keep(upnp_string *text) { text_.reset(text); }

  // After one object was appended (the text was before bytes long then):
  // the bytes the listing counts against the DLNA limit, which are the
  // whole answer so far, or the objects alone in chunked mode.
  uint64_t counted(uint32_t before) {
    if (chunked_) return objects_ += text_->length - before;
    return sent_ + text_->length;
  }

  // Sends what is due after an object; 0 or the fault.
  int flush() {
    if (chunked_) return send_part();
    if (!streaming_) {
      if (text_->length <= k_stream_after || request_->version != 11) return 0;
      if (HTTP_send_chunked_header(request_->socket, HTTP_CONTENT_TYPE_XML) != 0) return UPNP_ERROR_ACTION_FAILED;
      header_sent_ = streaming_ = true;
      // The header said the connection closes after this answer.
      request_->close = 1;
    }
    return text_->length > k_stream_after ? send_part() : 0;
  }

  // Appends the trailer; false when memory ran out.
  bool end(const char *format, int returned, int total, int update_id, int start) {
    return append_trailer(text_, format, returned, total, update_id, start);
  }

  // Sends the rest; 0 after a complete answer.
  int finish() {
    if (!chunked_ && !streaming_) return send_whole(request_, text_.get());
    if (send_part() != 0 || HTTP_send_chunked_end(request_->socket) != 0)
      return fail(UPNP_ERROR_ACTION_FAILED);
    return 0;
  }

  // Answers a failure: the fault while nothing was sent, else a closed
  // connection (a fault inside a 200 body would read as part of the
  // listing).
  int fail(int code) {
    if (!header_sent_) return upnp_send_error(request_, code);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "BROWSE:listing failed after its header went out (%d); closing", code);
    request_->close = 1;
    return 1;
  }

 private:
  int send_part() {
    sent_ += text_->length;
    return HTTP_send_chunked_part(request_->socket, text_.get()) != 0 ? UPNP_ERROR_ACTION_FAILED : 0;
  }

  HTTP_request *request_;
  bool chunked_;
  bool streaming_ = false;
  bool header_sent_ = false;
  uint64_t sent_ = 0;
  uint64_t objects_ = 0;
  upnp_string_ptr text_;
};

// What a children listing needs, settled before anything is sent.
struct listing_plan {
  upnp_text_ptr view;
  db_object_ptr container;
  bool by_letter = false;
  bool chunked = false;
  bool limited = false;  // cut past UPNP_CDS_BROWSE_LIMIT bytes
  int32_t total = 0;     // the container's childCount
  int32_t start = 0;
};

// The view a client lists in: its own, but "classified" only with the
// parental-lock header; 0 or the fault. Outside "classified" the
// classified container is refused, and everything until it is known.
int choose_view(const HTTP_request *request, const char *object_id, upnp_text_ptr *view) {
  view->reset(upnp_client_db_default_view(client_of(request)));
  if (*view && strcmp(view->get(), "classified") == 0 && !strstr(request->header, "X-PARENTALLOCK:")) {
    view->reset(upnp_strdup_impl("advanceddefault"));
    if (!*view) return UPNP_ERROR_INTERNAL;
  }
  if (!*view || strcmp(view->get(), "classified") != 0) {
    if (!g_strClassifiedID || strcmp(g_strClassifiedID, object_id) == 0) return UPNP_ERROR_INVALID_ACTION;
  }
  return 0;
}

// The container asked for and a check of the order asked; 0 or the fault.
int open_container(HTTP_request *request, const char *view, const char *object_id, const char *sort_criteria,
                   db_object_ptr *container) {
  const char *id = resolve_id(request, object_id, sort_criteria, true);
  container->reset(id ? views_read_object(view, id) : nullptr);
  if (!*container) return UPNP_ERROR_NO_SUCH_OBJECT;
  views_sort_order order;
  if (sort_criteria && *sort_criteria && *sort_criteria != '*' &&
      !views_parse_sort_order(sort_criteria, true, &order))
    return UPNP_ERROR_BAD_SORT_CRITERIA;
  return 0;
}

int send_fault(HTTP_request *request, int code) {
  if (code == UPNP_ERROR_BAD_SORT_CRITERIA) return upnp_send_error_text(request, code, g_strBadSortCriteria);
  return upnp_send_error(request, code);
}

// Appends the element of the child at index (kept rendered, or rendered
// now); *missing when there is no such child. False when memory ran out.
bool append_child(child_reader &children, cds_render_context rendering, HTTP_request *request, const char *filter,
                  int32_t index, int32_t wanted, answer_writer &answer, bool *missing) {
  const views_child_ref *ref = children.next(index, wanted);
  upnp_string *s = answer.take();
  if (ref && !ref->is_container && upnp_cds_render_cache_append(rendering, ref->id, &s)) {
    answer.keep(s);
    return s != nullptr;
  }
  if (!s) return false;
  db_object_ptr child(children.object(index));
  if (!child) {
    answer.keep(s);
    *missing = true;
    return true;
  }
  uint32_t before = s->length;
  s = upnp_database_coin_xml_object(s, child.get(), filter, request);
  if (s && !db_object_is_container(child.get()) && s->length > before)
    upnp_cds_render_cache_store(rendering, db_object_get_prop(child.get(), DB_PROP_ID), s->data + before,
                                s->length - before);
  answer.keep(s);
  return s != nullptr;
}

// Lists the children from plan.start; 0 or the fault. *returned counts
// the elements sent or kept.
int list_children(HTTP_request *request, const listing_plan &plan, const char *filter, int32_t requested_count,
                  answer_writer &answer, int32_t *returned) {
  child_reader children(plan.view.get(), plan.container.get());
  cds_render_context rendering = upnp_cds_render_cache_context(request, filter);
  for (int32_t index = plan.start; requested_count >= 0 && index < plan.total; ++index) {
    int32_t wanted = plan.total - index;
    if (requested_count > 0) wanted = std::min(wanted, requested_count - *returned);
    upnp_string *s = answer.take();
    uint32_t before = s->length;
    answer.keep(s);
    bool missing = false;
    if (!append_child(children, rendering, request, filter, index, wanted, answer, &missing))
      return UPNP_ERROR_INTERNAL;
    if (missing) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
               "BROWSE:wrong childcount - less objects than expected! index %d childcount %d", index, plan.total);
      break;
    }
    uint64_t bytes = answer.counted(before);
    ++*returned;
    if (int fault = answer.flush()) return fault;
    if (plan.limited && bytes > UPNP_CDS_BROWSE_LIMIT) break;
    if (requested_count > 0 && *returned >= requested_count) break;
  }
  return 0;
}

}  // namespace

int upnp_cds_browse_common(HTTP_request *request, const char *object_id, const char *filter, int32_t starting_index,
                           int32_t requested_count, const char *sort_criteria,
                           const char *starting_letter) noexcept {
  if (!object_id) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  listing_plan plan;
  if (int fault = choose_view(request, object_id, &plan.view)) return send_fault(request, fault);
  plan.by_letter = starting_letter != nullptr;
  if (!upnp_client_db_access_allowed(request->peer_IP))
    return send_placeholder(request, "accessdenied", "access denied", plan.by_letter);
  if (!upnp_database_is_content_shared())
    return send_placeholder(request, "nocontentshared", "no contents shared", plan.by_letter);
  if (int fault = open_container(request, plan.view.get(), object_id, sort_criteria, &plan.container))
    return send_fault(request, fault);

  unsigned client = client_of(request);
  plan.chunked = request->version == 11 && upnp_client_db_supports_chunked(client);
  plan.limited = !upnp_client_db_allow_unlimited_xml(client) && upnp_client_db_DLNA_version(client) >= 10;
  answer_writer answer(request, plan.chunked);
  if (int fault = answer.open(plan.by_letter ? g_strCdsBrowseByLetterHead : g_strCdsBrowseHead))
    return answer.fail(fault);

  plan.total = db_object_get_numprop(plan.container.get(), DB_PROP_CHILD_COUNT, 0);
  views_set_sort(plan.container.get(), sort_criteria);
  plan.start = starting_index < 0 ? 0 : starting_index;
  if (plan.by_letter) {
    plan.start = views_find_child_by_title(plan.view.get(), plan.container.get(), plan.total, starting_letter);
    if (plan.start < 0) return answer.fail(UPNP_ERROR_NO_SUCH_OBJECT);
  }

  int32_t returned = 0;
  if (int fault = list_children(request, plan, filter, requested_count, answer, &returned))
    return answer.fail(fault);

  int32_t update_id = db_object_get_numprop(plan.container.get(), DB_PROP_UPDATE_ID, 0);
  bool ok = plan.by_letter
                ? answer.end(g_strCdsBrowseByLetterTrailer, returned, plan.total, update_id, plan.start)
                : answer.end(g_strCdsBrowseTrailer, returned, plan.total, update_id, 0);
  if (!ok) return answer.fail(UPNP_ERROR_INTERNAL);
  return answer.finish();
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
  upnp_text_ptr view(upnp_client_db_default_view(client));
  // The seen-client list decides for every path into the catalogue, this
  // one included.
  if (!upnp_client_db_access_allowed(request->peer_IP))
    return send_placeholder(request, "accessdenied", "access denied", false);
  const char *id = resolve_id(request, object_id, nullptr, false);
  db_object_ptr object(id ? views_read_object(view.get(), id) : nullptr);
  if (!object) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);

  if (strchr(id, 'R') && db_object_get_prop(object.get(), DB_PROP_UPNP_PLAYLIST)) {
    const char *parent_id = db_object_get_prop(object.get(), DB_PROP_PARENT_ID);
    db_object_ptr parent(parent_id ? views_read_object(view.get(), parent_id) : nullptr);
    int32_t playlist = db_object_get_numprop(parent.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
    if (playlist != 0) {
      int32_t position = db_object_get_playlisttrack(object.get(), playlist);
      object.reset(db_object_set_numprop(object.release(), DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, position + 1));
    }
  }

  bool id_only = filter && strcmp(filter, "@id") == 0;
  upnp_string_ptr answer(upnp_string_create(id_only ? g_strCdsBrowseIdOnlyHead : g_strCdsBrowseHead, 4096));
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
