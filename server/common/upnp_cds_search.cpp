#include "upnp_cds_search.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_didl.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_object_cache.h"
#include "upnp_database_playlists.h"
#include "upnp_date.h"
#include "upnp_error.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The Search heads are the Browse heads with the other response element.
std::string search_head(const char *browse_head) {
  std::string head = browse_head;
  static const char k_browse[] = "u:BrowseResponse";
  size_t at = head.find(k_browse);
  if (at != std::string::npos) head.replace(at, sizeof k_browse - 1, "u:SearchResponse");
  return head;
}
const std::string k_search_head = search_head(g_strCdsBrowseHead);
const std::string k_search_id_only_head = search_head(g_strCdsBrowseIdOnlyHead);

}  // namespace

const char *const g_strCdsSearchHead = k_search_head.c_str();
const char *const g_strCdsSearchIdOnlyHead = k_search_id_only_head.c_str();
const char g_strCdsSearchTrailer[] =
    "&lt;/DIDL-Lite&gt;</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
    "<UpdateID>%d</UpdateID></u:SearchResponse></s:Body></s:Envelope>\r\n";
const char g_strCdsSearchCaps[] =
    "res@resolution,res@size,res@duration,dc:title,dc:creator,upnp:actor,upnp:artist,upnp:genre,upnp:album,"
    "dc:date,upnp:class,@id,@refID,@protocolInfo,upnp:author,dc:description,qh:avKeywords";

namespace {

// ---- Evaluator ----

enum value_kind { KIND_TEXT, KIND_NUMBER, KIND_DATE, KIND_DURATION };

struct eval_property {
  const char *name;
  int16_t property;  // 0: the constant
  value_kind kind;
  const char *constant;
};

// What each criteria name compares; some names stand for another property
// or a constant, as the clients that send them expect.
const eval_property k_eval_properties[] = {
    {"dc:title", DB_PROP_DC_TITLE, KIND_TEXT, nullptr},
    {"dc:creator", DB_PROP_UPNP_ARTIST, KIND_TEXT, nullptr},
    {"dc:description", DB_PROP_DC_DESCRIPTION, KIND_TEXT, nullptr},
    {"qh:avKeywords", DB_PROP_QH_AV_KEYWORDS, KIND_TEXT, nullptr},
    {"upnp:artist", DB_PROP_UPNP_ARTIST, KIND_TEXT, nullptr},
    {"upnp:author@role", 0, KIND_TEXT, "Composer"},
    {"upnp:author", DB_PROP_UPNP_AUTHOR, KIND_TEXT, nullptr},
    {"upnp:album", DB_PROP_UPNP_ALBUM, KIND_TEXT, nullptr},
    {"upnp:genre", DB_PROP_UPNP_GENRE, KIND_TEXT, nullptr},
    {"dc:date", DB_PROP_DC_DATE, KIND_DATE, nullptr},
    {"upnp:class", DB_PROP_UPNP_CLASS, KIND_TEXT, nullptr},
    {"upnp:originalTrackNumber", DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, KIND_NUMBER, nullptr},
    {"@id", DB_PROP_ID, KIND_TEXT, nullptr},
    {"id", DB_PROP_ID, KIND_TEXT, nullptr},
    {"@parentID", DB_PROP_PARENT_ID, KIND_TEXT, nullptr},
    {"parentID", DB_PROP_PARENT_ID, KIND_TEXT, nullptr},
    {"@protocolInfo", 0, KIND_TEXT, "http-get:*:application/octet-stream:*"},
    {"protocolInfo", 0, KIND_TEXT, "http-get:*:application/octet-stream:*"},
    {"@refID", DB_PROP_REF_ID, KIND_TEXT, nullptr},
    {"refID", DB_PROP_REF_ID, KIND_TEXT, nullptr},
    {"res@protection", DB_PROP_PROTECTION, KIND_TEXT, nullptr},
    {"res@resolution", DB_PROP_RESOLUTION, KIND_TEXT, nullptr},
    {"res@size", DB_PROP_SIZE, KIND_NUMBER, nullptr},
    {"res@duration", DB_PROP_DURATION, KIND_DURATION, nullptr},
    {"upnp:actor", DB_PROP_UPNP_ACTOR, KIND_TEXT, nullptr},
};

// Only this much of a value takes part in a comparison.
constexpr size_t k_max_value = 1024;
constexpr size_t k_max_date = 24;

bool relational(dbx_criteria_op op) { return op <= DBX_OP_GT; }

template <typename T>
bool order_holds(dbx_criteria_op op, T a, T b) {
  switch (op) {
    case DBX_OP_EQ:
      return a == b;
    case DBX_OP_NE:
      return a != b;
    case DBX_OP_LE:
      return a <= b;
    case DBX_OP_LT:
      return a < b;
    case DBX_OP_GE:
      return a >= b;
    case DBX_OP_GT:
      return a > b;
    default:
      return false;
  }
}

bool contains_ci(const char *text, const char *needle) { return !*needle || upnp_istrstr(text, needle) != nullptr; }

bool has_keyword(const char *list, const char *value) {
  char separator = db_object_property_get_enum_separator(DB_PROP_QH_AV_KEYWORDS);
  if (!separator) separator = ',';
  size_t n = strlen(value);
  for (const char *p = list;;) {
    const char *end = strchr(p, separator);
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncasecmp(p, value, n) == 0) return true;
    if (!end) return false;
    p = end + 1;
  }
}

bool compare_text(dbx_criteria_op op, const char *p, const char *v) {
  switch (op) {
    case DBX_OP_CONTAINS:
      if (v[0] == '^') return upnp_starts_with(p, v + 1) || !v[1];
      return contains_ci(p, v);
    case DBX_OP_DOES_NOT_CONTAIN:
      return !contains_ci(p, v);
    case DBX_OP_DERIVED_FROM:
      return strstr(p, v) != nullptr;
    case DBX_OP_STARTS_WITH:
      return upnp_starts_with(p, v) || !*v;
    case DBX_OP_HAS:
      return has_keyword(p, v);
    default:
      return order_holds(op, strcasecmp(p, v), 0);
  }
}

bool compare_value(const eval_property &row, dbx_criteria_op op, const char *p, const char *v) {
  switch (row.kind) {
    case KIND_TEXT:
      return compare_text(op, p, v);
    case KIND_NUMBER:
      return relational(op) && order_holds(op, strtoll(p, nullptr, 10), strtoll(v, nullptr, 10));
    case KIND_DURATION:
      return relational(op) &&
             order_holds(op, upnp_convert_duration_to_long(std::string(p, strnlen(p, k_max_date)).c_str()),
                         upnp_convert_duration_to_long(std::string(v, strnlen(v, k_max_date)).c_str()));
    case KIND_DATE: {
      if (!relational(op)) return false;
      // A day alone compares with the day part of a date and time.
      size_t n = std::min(strnlen(p, k_max_date), strnlen(v, k_max_date));
      std::string a(p, n), b(v, n);
      return order_holds(op, static_cast<int64_t>(upnp_convert_date_time_to_long(a.c_str())),
                         static_cast<int64_t>(upnp_convert_date_time_to_long(b.c_str())));
    }
  }
  return false;
}

bool match_compare(const db_object *object, const dbx_criteria_node &node) {
  if (node.slot < 0) return false;
  const eval_property &row = k_eval_properties[node.slot];
  std::string adjusted;
  const char *p = row.property ? db_object_get_prop(object, row.property) : row.constant;
  if (p && row.property == DB_PROP_REF_ID && p[0] == 'I') p = nullptr;
  if (p && row.property == DB_PROP_DC_DATE && strlen(p) > 19) {
    adjusted.assign(p, 19);
    p = adjusted.c_str();
  }
  if (p && row.property == DB_PROP_UPNP_CLASS && strstr(p, ".online")) {
    adjusted = db_object_shown_class(p);
    p = adjusted.c_str();
  }
  const char *v = node.value.c_str();
  if (node.op == DBX_OP_EXISTS) return (node.value == "true") == (p != nullptr);
  if (!p) {
    // Clients ask for "Unknown" where the server shows that word for an
    // empty tag.
    if (node.value != "Unknown") return false;
    p = "Unknown";
  }
  return compare_value(row, node.op, p, v);
}

// ---- Walk ----

std::atomic<int32_t> g_budget_ms{UPNP_CDS_SEARCH_BUDGET_S * 1000};

struct search_state {
  HTTP_request *request;
  const char *view;
  const dbx_criteria_node *tree;
  const char *criteria;
  const char *filter;
  int32_t starting_index;
  int32_t requested_count;
  bool chunked;
  bool limited;  // the 200000-byte cut applies
  bool descend;
  bool sorting;  // matches are gathered, ordered and answered afterwards
  upnp_string_ptr answer;
  int32_t returned = 0;
  int32_t matches = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point start;
  bool stop = false;
  // The answer reached the size cut: the walk goes on only to count the
  // matches, so that TotalMatches tells a client how far it can page.
  bool full = false;
  int error = 0;  // a UPnP error code that ends the search
  // The items met so far, by the record number of the item itself (of a
  // reference's refID): the views show one item in many containers, and a
  // search over several of them answers and counts it once, where it is
  // met first. Record numbers are dense row ids, so a bit per record is
  // small and cheaper to test than a set; the set holds the rare record
  // past the bits' bound.
  std::vector<bool> items_met;
  std::unordered_set<uint32_t> far_items_met;
  // Sorting keeps, per match, only its id and the properties the order
  // reads; the page is read again by id when it is answered.
  std::vector<int16_t> kept_properties;
  struct kept_match {
    db_object_ptr object;
    bool playlist_track;  // its track number is its place in a playlist
  };
  std::vector<kept_match> gathered;
};

// The properties an order reads: those its terms name, and the id, class,
// title and track number that every comparison and the answer need.
std::vector<int16_t> sort_properties(const views_sort_order &order) {
  std::vector<int16_t> kept = {DB_PROP_ID, DB_PROP_UPNP_CLASS, DB_PROP_DC_TITLE, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER};
  for (uint32_t i = 0; i < order.count; ++i) {
    int id = order.terms[i].property;
    if (id != 0 && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(static_cast<int16_t>(id));
  }
  return kept;
}

// A small copy of a match with the properties the order reads, as the
// getter gives them; null without memory.
db_object *sort_copy(const db_object *object, const std::vector<int16_t> &kept) {
  db_object *copy = nullptr;
  for (int16_t id : kept) {
    const char *value = db_object_get_prop(object, id);
    if (!value) continue;
    char *owned = upnp_strdup_impl(value);
    if (!owned) {
      db_object_release(copy);
      return nullptr;
    }
    copy = db_object_add_prop(copy, id, owned, 0);
  }
  return copy;
}

bool out_of_time(const search_state &s) {
  return std::chrono::steady_clock::now() - s.start >= std::chrono::milliseconds(g_budget_ms.load());
}

// Records below this bound are marked in a bit list (512 KiB at most).
constexpr uint32_t k_record_bits = 1u << 22;

// True the first time the walk meets an item (under any of its ids);
// containers are met once anyway.
bool first_meeting(search_state &s, const db_object *object) {
  if (db_object_is_container(object)) return true;
  const char *ref = db_object_get_prop(object, DB_PROP_REF_ID);
  uint32_t record = getRecord(ref && *ref ? ref : db_object_get_prop(object, DB_PROP_ID));
  if (record == 0) return true;
  if (record >= k_record_bits) return s.far_items_met.insert(record).second;
  if (record >= s.items_met.size())
    s.items_met.resize(std::min<size_t>(static_cast<size_t>(record) + record / 2 + 64, k_record_bits));
  if (s.items_met[record]) return false;
  s.items_met[record] = true;
  return true;
}

// Answers one object when it lies in the requested page. Returns false
// when the search is to end.
bool answer_object(search_state &s, db_object *object, int32_t position) {
  bool in_page = !s.full && (s.starting_index <= 0 || position >= s.starting_index) &&
                 (s.requested_count <= 0 || s.returned < s.requested_count);
  if (!in_page) return true;
  uint32_t before = s.answer->length;
  upnp_string *text = upnp_database_coin_xml_object(s.answer.release(), object, s.filter, s.request);
  s.answer.reset(text);
  if (!text) {
    s.error = UPNP_ERROR_INTERNAL;
    return false;
  }
  s.bytes = s.chunked ? s.bytes + (text->length - before) : text->length;
  ++s.returned;
  if (s.chunked && HTTP_send_chunked_part(s.request->socket, text) != 0) {
    s.error = UPNP_ERROR_ACTION_FAILED;
    return false;
  }
  if (s.limited && s.bytes > UPNP_CDS_BROWSE_LIMIT) s.full = true;
  return true;
}

void perform_search_on_container(search_state &s, const db_object *container, int depth) {
  UPNP_LOG(
      LOG_DB, LOG_LEVEL_DEBUG,
      "LOG_DB: perform_search(): In: strViewname: %s, strSearchCriteria: %.200s, strFilter: %s, nStartingIndex: %d, "
      "nRequestedCount: %d",
      s.view ? s.view : "", s.criteria, s.filter ? s.filter : "", s.starting_index, s.requested_count);
  int32_t playlist = db_object_get_numprop(container, DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
  int32_t count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
  for (int32_t index = 0; index < count && !s.stop; ++index) {
    if (out_of_time(s)) {
      s.stop = true;
      break;
    }
    db_object_ptr child(views_read_child(s.view, container, static_cast<uint32_t>(index)));
    if (!child) break;
    if (playlist != 0) {
      int32_t position = db_object_get_playlisttrack(child.get(), playlist);
      child.reset(db_object_set_numprop(child.release(), DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, position + 1));
      if (!child) break;
    }
    const db_object *current = child.get();
    if (upnp_cds_criteria_match(current, *s.tree) && first_meeting(s, current)) {
      int32_t position = s.matches++;
      if (s.sorting) {
        db_object_ptr copy(sort_copy(current, s.kept_properties));
        if (!copy) {
          s.error = UPNP_ERROR_ACTION_FAILED;
          s.stop = true;
          break;
        }
        s.gathered.push_back({std::move(copy), playlist != 0});
      } else if (!answer_object(s, child.get(), position)) {
        s.stop = true;
        break;
      }
    }
    // The view tree is a few levels deep; the bound only guards a tree
    // that would link back into itself.
    if (s.descend && depth < 64 && db_object_is_container(current)) perform_search_on_container(s, current, depth + 1);
  }
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB: perform_search_on_container(): Out");
}

// ---- Answer pieces ----

bool append_text(upnp_string_ptr &answer, const char *text, size_t n) {
  uint32_t before = answer->length;
  upnp_string *s = upnp_string_add(answer.release(), text, n);
  answer.reset(s);
  return s && s->length == before + n;
}

bool append_trailer(upnp_string_ptr &answer, int32_t returned, int32_t total) {
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer, g_strCdsSearchTrailer, returned, total, 0);
  // GNOME's DIDL-Lite parser refuses an element with nothing inside.
  if (returned == 0 && !append_text(answer, "\n", 1)) return false;
  return n > 0 && static_cast<size_t>(n) < sizeof buffer && append_text(answer, buffer, static_cast<size_t>(n));
}

int send_whole(HTTP_request *request, const upnp_string *answer) {
  request->length = answer->length;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  if (HTTP_send(request, answer->data) != 0) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  return 0;
}

int send_access_denied(HTTP_request *request) {
  static const char k_item[] =
      "&lt;item id=\"0\" parentID=\"-1\" restricted=\"1\"&gt;&lt;dc:title&gt;%s&lt;/dc:title&gt;&lt;upnp:class&gt;"
      "object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;/item&gt;";
  upnp_text_ptr translated(upnp_ini_file_translate("accessdenied"));
  bool found = translated && strcmp(translated.get(), "accessdenied") != 0;
  upnp_text_ptr title(upnp_xml_escape(found ? translated.get() : "access denied"));
  upnp_string_ptr answer(upnp_string_create(g_strCdsSearchHead, 1024));
  if (!answer || !title) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  char item[1024];
  int n = snprintf(item, sizeof item, k_item, title.get());
  if (n < 0 || static_cast<size_t>(n) >= sizeof item || !append_text(answer, item, static_cast<size_t>(n)) ||
      !append_trailer(answer, 1, 1))
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  return send_whole(request, answer.get());
}

// Cuts the first occurrence of clause, found without regard to case, out
// of text. True when it was there.
bool cut_clause(char *text, const char *clause) {
  char *at = upnp_istrstr(text, clause);
  if (!at) return false;
  size_t n = strlen(clause);
  memmove(at, at + n, strlen(at + n) + 1);
  return true;
}

struct start_row {
  const char *needle;
  const char *name;
  bool flat;  // the container lists every match itself: no descent
};

const start_row k_start_rows[] = {
    {"audioItem", "music/all", false},
    {"imageItem", "picture/all", false},
    {"videoItem", "video/all", false},
    {"object.container.playlistContainer", "music/playlists", true},
    {"object.container.genre.movieGenre", "video/genre", true},
    {"object.container.album.videoAlbum", "video/albums", true},
    {"object.container.album.musicAlbum", "music/albums", true},
    {"object.container.person.musicArtist", "music/artists", true},
    {"object.container.genre.musicGenre", "music/genre", true},
};
const start_row k_philips_rows[] = {
    {"upnp:album contains", "music/albums", true},
    {"upnp:artist contains", "music/artistalbum", true},
};

// The container a search from the top starts in: the last row whose text
// the criteria holds decides.
const char *start_container(const char *mapped, const char *criteria, unsigned client, bool *descend) {
  if (strlen(mapped) >= 4) return mapped;
  const char *name = nullptr;
  auto apply = [&](const start_row &row) {
    if (!strstr(criteria, row.needle)) return;
    name = row.name;
    if (row.flat) *descend = false;
  };
  for (const start_row &row : k_start_rows) apply(row);
  if (upnp_client_db_philips_search(client))
    for (const start_row &row : k_philips_rows) apply(row);
  if (!name) return mapped;
  const char *id = upnp_database_map_object_id(name, 0);
  return id ? id : mapped;
}

int send_capability(HTTP_request *request, const char *element, const char *value, const char *end) {
  std::string text =
      std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS
                  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\"><s:Body><u:") +
      element + "Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
  const char *tag = strcmp(element, "GetSearchCapabilities") == 0 ? "SearchCaps" : "SortCaps";
  text +=
      std::string("<") + tag + ">" + value + "</" + tag + "></u:" + element + "Response></s:Body></s:Envelope>" + end;
  request->length = static_cast<int64_t>(text.size());
  request->content_type = HTTP_CONTENT_TYPE_XML;
  return HTTP_send(request, text.c_str());
}

}  // namespace

// ---- Evaluator ----

int upnp_cds_criteria_prepare(dbx_criteria_node *tree) noexcept {
  if (!tree) return -1;
  int rc = 0;
  dbx_criteria_each_compare(*tree, [&](dbx_criteria_node &node) {
    node.slot = -1;
    for (size_t i = 0; i < std::size(k_eval_properties); ++i)
      if (node.property == k_eval_properties[i].name) {
        node.slot = static_cast<int32_t>(i);
        break;
      }
    if (node.slot < 0) rc = -1;
    if (node.value.size() > k_max_value) node.value.resize(k_max_value);
  });
  return rc;
}

int upnp_cds_criteria_match(const db_object *object, const dbx_criteria_node &tree) noexcept {
  switch (tree.kind) {
    case DBX_CRITERIA_ALL:
      return 1;
    case DBX_CRITERIA_COMPARE:
      return match_compare(object, tree) ? 1 : 0;
    case DBX_CRITERIA_AND:
      for (const dbx_criteria_node &child : tree.children)
        if (!upnp_cds_criteria_match(object, child)) return 0;
      return 1;
    case DBX_CRITERIA_OR:
      for (const dbx_criteria_node &child : tree.children)
        if (upnp_cds_criteria_match(object, child)) return 1;
      return 0;
  }
  return 0;
}

int item_meets_search_criteria(const db_object *object, const char *criteria) noexcept {
  if (!object || !criteria || !*criteria) return 0;
  try {
    dbx_criteria_node tree;
    int rc = dbx_criteria_parse(criteria, &tree);
    if (rc == 8) return -2;
    if (rc != 0 || upnp_cds_criteria_prepare(&tree) != 0) return -1;
    return upnp_cds_criteria_match(object, tree);
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

namespace {

// The view a search reads: a client whose view is the classified one sees
// it only with the parental-lock header. Gives the fault to answer, or 0.
int search_view(HTTP_request *request, unsigned client, const char *container_id, upnp_text_ptr *view) {
  view->reset(upnp_client_db_default_view(client));
  if (*view && strcmp(view->get(), "classified") == 0 && !strstr(request->header, "X-PARENTALLOCK:")) {
    view->reset(upnp_strdup_impl("advanceddefault"));
    if (!*view) return UPNP_ERROR_INTERNAL;
  }
  if (!*view || strcmp(view->get(), "classified") != 0) {
    if (!g_strClassifiedID || strcmp(g_strClassifiedID, container_id) == 0) return UPNP_ERROR_INVALID_ACTION;
  }
  return 0;
}

// Sorts what the walk gathered and answers the page asked for, each object
// read again from the view.
void answer_sorted(search_state &s, const views_sort_order &order) {
  std::stable_sort(s.gathered.begin(), s.gathered.end(),
                   [&](const search_state::kept_match &a, const search_state::kept_match &b) {
                     return upnp_database_compare_order(a.object.get(), b.object.get(), &order, 1) < 0;
                   });
  for (size_t i = 0; i < s.gathered.size(); ++i) {
    if (s.starting_index > 0 && static_cast<int32_t>(i) < s.starting_index) continue;
    const db_object *kept = s.gathered[i].object.get();
    db_object_ptr object(views_read_object(s.view, db_object_get_prop(kept, DB_PROP_ID)));
    // An object removed since the walk is left out.
    if (!object) continue;
    // A playlist gives its entries their position as track number.
    const char *track = db_object_get_prop(kept, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER);
    if (track && s.gathered[i].playlist_track)
      object.reset(db_object_set_numprop(object.release(), DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, atoi(track)));
    if (!object) {
      s.error = UPNP_ERROR_INTERNAL;
      return;
    }
    if (!answer_object(s, object.get(), static_cast<int32_t>(i))) return;
    if (s.full || (s.requested_count > 0 && s.returned >= s.requested_count)) return;
  }
}

// Ends the answer with its counts and sends it, whole or as the last chunks.
int send_search_answer(search_state &s) {
  HTTP_request *request = s.request;
  if (!append_trailer(s.answer, s.returned, s.matches)) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  if (s.chunked) {
    if (HTTP_send_chunked_part(request->socket, s.answer.get()) != 0 || HTTP_send_chunked_end(request->socket) != 0)
      return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    return 0;
  }
  return send_whole(request, s.answer.get());
}

}  // namespace

// ---- Actions ----

int upnp_cds_search(HTTP_request *request, const char *container_id, char *search_criteria, const char *filter,
                    int32_t starting_index, int32_t requested_count, const char *sort_criteria) noexcept {
  if (!request) return 1;
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG,
           "LOG_DB: upnp_cds_search(): strContainerID: %s, strSearchCriteria: %.200s, strFilter: %s, nStartingIndex: "
           "%d, nRequestedCount: %d",
           container_id ? container_id : "(null)", search_criteria ? search_criteria : "(null)",
           filter ? filter : "(null)", starting_index, requested_count);
  if (!container_id) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  if (!search_criteria) return upnp_send_error(request, UPNP_ERROR_INVALID_SEARCH_CRITERIA);
  unsigned client = static_cast<unsigned>(request->client_id);

  upnp_text_ptr view;
  if (int refused = search_view(request, client, container_id, &view)) return upnp_send_error(request, refused);
  if (!upnp_client_db_access_allowed(request->peer_IP)) return send_access_denied(request);

  // The XML reader has decoded the argument's entities already; decoding
  // them a second time would make "&amp;lt;" search for "<".
  // Clauses the walk has no use for: every object of the views has its
  // resource, and references are answered like the items they point at.
  for (const char *clause :
       {"and @refID exists true", "and @refID exists false", "and res exists true", "and res exists false"})
    cut_clause(search_criteria, clause);
  bool descend = !cut_clause(search_criteria, "and qh:recursion prohibited true");

  try {
    // The whole criteria is read and checked before anything is sent, so
    // that a criteria that does not read gets its fault, never a part of
    // an answer.
    dbx_criteria_node tree;
    int rc = dbx_criteria_parse(search_criteria, &tree);
    if (rc == 8) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    if (rc != 0 || upnp_cds_criteria_prepare(&tree) != 0)
      return upnp_send_error(request, UPNP_ERROR_INVALID_SEARCH_CRITERIA);
    // The order is read once, here, and every comparison of the sort uses
    // what was read: reading the text per comparison made a long criteria
    // cost seconds of processor time per request.
    const bool sorting = sort_criteria && *sort_criteria && *sort_criteria != '*';
    views_sort_order order{};
    if (sorting && !views_parse_sort_order(sort_criteria, true, &order))
      return upnp_send_error_text(request, UPNP_ERROR_BAD_SORT_CRITERIA, g_strBadSortCriteria);

    search_state s{};
    s.request = request;
    s.view = view.get();
    s.tree = &tree;
    s.criteria = search_criteria;
    s.filter = filter;
    s.starting_index = starting_index;
    s.requested_count = requested_count;
    s.chunked = request->version == 11 && upnp_client_db_supports_chunked(client);
    s.limited = !upnp_client_db_allow_unlimited_xml(client) && upnp_client_db_DLNA_version(client) >= 10;
    s.descend = descend;
    s.sorting = sorting;
    if (s.sorting) s.kept_properties = sort_properties(order);

    const char *mapped = upnp_database_map_object_id(container_id, 0);
    const char *start_id = mapped ? start_container(mapped, search_criteria, client, &s.descend) : nullptr;
    db_object_ptr container(start_id ? views_read_object(s.view, start_id) : nullptr);
    if (!container) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_CONTAINER);

    bool id_only = filter && strcmp(filter, "@id") == 0;
    s.answer.reset(upnp_string_create(id_only ? g_strCdsSearchIdOnlyHead : g_strCdsSearchHead, 1024));
    if (!s.answer) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
    if (s.chunked && HTTP_send_chunked_header(request->socket, HTTP_CONTENT_TYPE_XML) != 0)
      return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);

    s.start = std::chrono::steady_clock::now();
    if (container) perform_search_on_container(s, container.get(), 0);
    if (s.error) return upnp_send_error(request, s.error);

    if (s.sorting) {
      answer_sorted(s, order);
      if (s.error) return upnp_send_error(request, s.error);
    }
    return send_search_answer(s);
  } catch (const std::bad_alloc &) {
    return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  }
}

int upnp_cds_get_search_capabilities(HTTP_request *request) noexcept {
  if (!request) return 1;
  unsigned client = static_cast<unsigned>(request->client_id);
  try {
    return send_capability(request, "GetSearchCapabilities",
                           upnp_client_db_give_roku_search(client) ? "*" : g_strCdsSearchCaps, "\r\n");
  } catch (const std::bad_alloc &) {
    return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  }
}

int upnp_cds_get_sort_capabilities(HTTP_request *request) noexcept {
  if (!request) return 1;
  upnp_text_ptr sortable(db_get_sortable_properties());
  try {
    return send_capability(request, "GetSortCapabilities", sortable && *sortable ? sortable.get() : "*", "");
  } catch (const std::bad_alloc &) {
    return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  }
}

db_object *upnp_database_find_child(const char *parent_id, const char *value, int property, const char *view) noexcept {
  if (!parent_id || !value || !view) return nullptr;
  const char *id = upnp_database_map_object_id(parent_id, 0);
  db_object_ptr container(id ? views_read_object(view, id) : nullptr);
  if (!container) return nullptr;
  int32_t count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  for (int32_t i = 0; i < count; ++i) {
    db_object_ptr child(views_read_child(view, container.get(), static_cast<uint32_t>(i)));
    if (!child) break;
    const char *v = db_object_get_prop(child.get(), property);
    if (v && strcasecmp(v, value) == 0) return child.release();
  }
  return nullptr;
}

void upnp_cds_search_set_budget_ms(int32_t milliseconds) noexcept {
  g_budget_ms.store(milliseconds >= 0 ? milliseconds : UPNP_CDS_SEARCH_BUDGET_S * 1000);
}
