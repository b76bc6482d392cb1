// Simple browse and search answers.

#include "upnp_cp_simple.h"

#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_res.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Turns a server's Browse or Search answer into a new response whose objects carry ready-made qh:
// elements. Control runs from the fetch of the sink list and the answer, through parsing the
// DIDL-Lite text in Result and enriching its objects one by one, to writing the response text.
// Enriching reads the res elements with the matching code of upnp_cp_res.h and may then remove
// them, so whatever is needed from them must be taken first. A failure on the way drops the whole
// answer, so the caller gets a complete text or none. Nothing is kept between calls.
bool is_res(const upnp_xml_node *node) { return node->name && strcmp(node->name, "res") == 0; }

bool append(upnp_string **s, const char *text) { return upnp_client_append_whole(s, text); }

// Appends the escaped text of a server's answer element.
bool append_escaped(upnp_string **s, const char *text) {
  // Missing text counts as success, so an answer without TotalMatches, for example, still yields
  // an empty element.
  if (!text || !*text) return true;
  char *escaped = upnp_xml_escape_cond(text, false);
  const bool ok = escaped && append(s, escaped);
  if (escaped) upnp_free_impl(escaped);
  return ok;
}

// Puts a new element name=value before the first child of object.
bool prepend(upnp_xml_node *object, const char *name, const char *value) {
  upnp_xml_node *node = upnp_xml_new_node(name, value);
  if (!node) return false;
  node->next = object->child;
  object->child = node;
  return true;
}

}  // namespace

// Picks the largest res inside the box, or else a small one outside it. With a box of 160x160,
// 160x120 beats 120x90; if just 640x480 and 320x240 are offered, the fallback is 320x240.
// Resources without a URL, a readable resolution or a protocolInfo are passed over. The result
// points into object.
const upnp_xml_node *upnp_cp_simple_thumbnail(const upnp_xml_node *object, int32_t max_width, int32_t max_height,
                                              int32_t no_fallback, const char *thumbnail_protocol_info) noexcept {
  if (!object || max_width <= 0 || max_height <= 0) return nullptr;
  const upnp_xml_node *best = nullptr, *fallback = nullptr;
  int32_t best_width = 0, best_height = 0, fallback_width = 0, fallback_height = 0;
  const bool with_list = thumbnail_protocol_info && *thumbnail_protocol_info;
  for (const upnp_xml_node *res = object->child; res; res = res->next) {
    if (!is_res(res) || !res->value || !*res->value) continue;
    int32_t width = 0, height = 0;
    if (upnp_cp_get_resolution(res, &width, &height) != 0 || width <= 0 || height <= 0) continue;
    const char *protocol_info = upnp_xml_find_attribute_value(res, "protocolInfo");
    if (!protocol_info || !*protocol_info) continue;
    // With null slots getMatch does not store the node, so casting away const changes nothing. The
    // id -1 matters for logging alone, and the 0 x 0 screen leaves the size limits to the test
    // below.
    if (with_list && !getMatch(-1, thumbnail_protocol_info, protocol_info, nullptr, 0, 0,
                               const_cast<upnp_xml_node *>(res), nullptr))
      continue;
    // Both sides must be at least as large as the current best, so 100x150 does not replace
    // 160x100. Of two equal sizes the later one wins.
    if (width <= max_width && width >= best_width && height <= max_height && height >= best_height) {
      best = res;
      best_width = width;
      best_height = height;
      // Nothing larger can fit the box, so the scan may end here.
      if (width == max_width && height == max_height) break;
    } else if (!no_fallback && (!fallback || (width <= fallback_width && height <= fallback_height))) {
      fallback = res;
      fallback_width = width;
      fallback_height = height;
    }
  }
  return best ? best : fallback;
}

// Judges support, finds the thumbnail and reads the duration while the res elements are still
// there, then removes them unless keep_res is set, then adds the new elements. When memory runs
// out the object may be left partly changed; upnp_cp_simple_answer discards the whole tree in that
// case.
int32_t upnp_cp_simple_enrich_object(upnp_xml_node *object, const upnp_cp_simple_options *options) noexcept {
  if (!object || !options) return UPNP_CLIENT_INVALID_PARAMETER;
  const bool with_sink = options->sink && *options->sink;
  // Without a sink list every object counts as supported. With one, an object that has no res,
  // such as a container, is marked "false".
  const bool supported = !with_sink || upnp_cp_get_best_res(options->renderer, options->sink, object, nullptr) == 0;
  const upnp_xml_node *thumbnail =
      upnp_cp_simple_thumbnail(object, options->max_thumbnail_width, options->max_thumbnail_height,
                               options->no_fallback, options->thumbnail_protocol_info);
  const char *duration = nullptr;
  // Takes the first non-empty duration of any res, not that of the one a renderer would play.
  for (const upnp_xml_node *res = object->child; res && !duration; res = res->next) {
    const char *value = is_res(res) ? upnp_xml_find_attribute_value(res, "duration") : nullptr;
    if (value && *value) duration = value;
  }
  // The values are copied before the res elements may go.
  char *duration_copy = duration ? upnp_strdup_impl(duration) : nullptr;
  char *thumbnail_copy = thumbnail && thumbnail->value ? upnp_strdup_impl(thumbnail->value) : nullptr;
  bool ok = (!duration || duration_copy) && (!thumbnail || !thumbnail->value || thumbnail_copy);
  if (!options->keep_res) {
    // link addresses the pointer that leads to the current node, so removing the first child needs
    // no special case. After a removal it stays in place and already leads to the next node.
    upnp_xml_node **link = &object->child;
    while (*link) {
      upnp_xml_node *node = *link;
      if (is_res(node)) {
        *link = node->next;
        // Cuts the node off from its siblings, which must stay in the object, before it is
        // released.
        node->next = nullptr;
        upnp_xml_release(node);
      } else {
        link = &node->next;
      }
    }
  }
  // Each prepend stands before "&& ok", so it runs even after an earlier failure. As each goes to
  // the front, the object ends up with qh:supported first, then qh:thumbnailURI, then qh:duration.
  if (duration_copy) ok = prepend(object, "qh:duration", duration_copy) && ok;
  if (thumbnail_copy) ok = prepend(object, "qh:thumbnailURI", thumbnail_copy) && ok;
  ok = prepend(object, "qh:supported", supported ? "true" : "false") && ok;
  if (duration_copy) upnp_free_impl(duration_copy);
  if (thumbnail_copy) upnp_free_impl(thumbnail_copy);
  return ok ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

int32_t upnp_cp_simple_answer(const upnp_xml_node *answer, int32_t search, const upnp_cp_simple_options *options,
                              upnp_string **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  // Without options the res elements are kept, objects count as supported, and the 0 x 0 box
  // switches thumbnails off.
  const upnp_cp_simple_options none = {-1, nullptr, 0, 0, 0, nullptr, 1};
  if (!options) options = &none;
  upnp_xml_node *didl = nullptr;
  bool ok = true;
  if (const char *result = upnp_xml_find_tag_value(answer, "Result")) {
    // Starts at the DIDL-Lite element and so skips a declaration in front of it. An answer without
    // this element is no error and gives an empty Result.
    if (const char *start = strstr(result, "<DIDL-Lite")) {
      didl = upnp_xml_parse(start);
      if (!didl) ok = false;
    }
  }
  upnp_string *listing = nullptr;
  if (didl) {
    for (upnp_xml_node *object = didl->child; object && ok; object = object->next)
      ok = upnp_cp_simple_enrich_object(object, options) == UPNP_CLIENT_OK;
    if (ok && didl->child) {
      // Starts at the first object, so the DIDL-Lite wrapper is left out. The listing goes into
      // Result as markup, while the three counts are escaped as text.
      listing = upnp_xml_tree_to_string_valid(didl->child, false, false);
      ok = listing != nullptr;
    }
  }
  upnp_xml_release(didl);
  const char *element = search ? "SearchResponse" : "BrowseResponse";
  upnp_string *s = upnp_string_create("<", listing ? listing->length + 256 : 256);
  // The chain stops at the first failed append. It also starts from ok, so nothing is written
  // after a failed parse or enrichment, and these too are reported as UPNP_CLIENT_OUT_OF_MEMORY.
  ok = ok && s && append(&s, element) && append(&s, "><Result>") && append(&s, listing ? listing->data : "") &&
       append(&s, "</Result><NumberReturned>") &&
       append_escaped(&s, upnp_xml_find_tag_value(answer, "NumberReturned")) &&
       append(&s, "</NumberReturned><TotalMatches>") &&
       append_escaped(&s, upnp_xml_find_tag_value(answer, "TotalMatches")) &&
       append(&s, "</TotalMatches><UpdateID>") && append_escaped(&s, upnp_xml_find_tag_value(answer, "UpdateID")) &&
       append(&s, "</UpdateID></") && append(&s, element) && append(&s, ">");
  upnp_string_free(listing);
  if (!ok) {
    upnp_string_free(s);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  *out = s;
  return UPNP_CLIENT_OK;
}

// ---- Browse and Search ----

int32_t upnp_control_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                int32_t start, int32_t count, int32_t max_thumbnail_width,
                                int32_t max_thumbnail_height, int32_t no_fallback,
                                const char *thumbnail_protocol_info, const char *sort_criteria,
                                const char *flag_or_criteria, int32_t keep_res, int32_t search,
                                upnp_string **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  char *sink = nullptr;
  // A renderer of -1 asks for no playability check. For another one the sink list is fetched
  // before the server is asked, so its failure ends the call without a browse.
  if (renderer != -1) {
    const int32_t rc = upnp_cp_get_sink_list(renderer, &sink);
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  // A caller's filter goes to the server unchanged. Thumbnails and durations can then be found if
  // it makes the server return res with the resolution, protocolInfo and duration attributes.
  const char *used_filter = filter && *filter ? filter : UPNP_CP_SIMPLE_DEFAULT_FILTER;
  upnp_xml_node *answer = nullptr;
  int32_t rc = search ? upnp_control_search(server, object_id, used_filter, start, count, sort_criteria,
                                            flag_or_criteria, &answer)
                      : upnp_cp_browse(server, object_id, used_filter, start, count, sort_criteria, flag_or_criteria,
                                       &answer);
  if (rc == UPNP_CLIENT_OK && !answer) rc = UPNP_CLIENT_NO_RESPONSE;
  if (rc == UPNP_CLIENT_OK) {
    // The options borrow the sink text, which therefore must not be freed until the answer is
    // written.
    const upnp_cp_simple_options options = {renderer,           sink,        max_thumbnail_width,
                                            max_thumbnail_height, no_fallback, thumbnail_protocol_info,
                                            keep_res};
    rc = upnp_cp_simple_answer(answer, search, &options, out);
  }
  upnp_xml_release(answer);
  if (sink) upnp_free_impl(sink);
  return rc;
}

int32_t upnp_control_browse_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                       int32_t start, int32_t count, int32_t max_thumbnail_width,
                                       int32_t max_thumbnail_height, int32_t no_fallback,
                                       const char *thumbnail_protocol_info, const char *sort_criteria,
                                       const char *browse_flag, int32_t keep_res, upnp_string **out) noexcept {
  // The 0 selects browsing, so browse_flag is passed on as the browse flag.
  return upnp_control_simple_xml(server, renderer, object_id, filter, start, count, max_thumbnail_width,
                                 max_thumbnail_height, no_fallback, thumbnail_protocol_info, sort_criteria,
                                 browse_flag, keep_res, 0, out);
}

int32_t upnp_control_search_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                       int32_t start, int32_t count, int32_t max_thumbnail_width,
                                       int32_t max_thumbnail_height, int32_t no_fallback,
                                       const char *thumbnail_protocol_info, const char *sort_criteria,
                                       const char *search_criteria, int32_t keep_res, upnp_string **out) noexcept {
  // The 1 selects searching, and the same argument position now carries the search criteria.
  return upnp_control_simple_xml(server, renderer, object_id, filter, start, count, max_thumbnail_width,
                                 max_thumbnail_height, no_fallback, thumbnail_protocol_info, sort_criteria,
                                 search_criteria, keep_res, 1, out);
}
