/*
 * Answers the XML commands addressed to a media server: browsing, searching, capability queries,
 * playlist edits and object edits. A handler opens an answer, takes the server index from the
 * command or the session, calls the engine and then either writes success, result elements and the
 * closing tag, or hands the engine's code to finish. Most go through with_server; the simple
 * listings and the rename do these steps themselves because they need other checks first. The
 * answer pointer can change with every addition, so helpers take it by reference and lambdas
 * return the last one. Texts the engine hands out are freed here on success and failure alike.
 */
#include "zr_lcx_server_cmds.h"

#include <cstdio>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_playlist.h"
#include "upnp_cp_res.h"
#include "upnp_cp_simple.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"

namespace {

// First buffers sized for the expected answers.
constexpr uint32_t k_simple_capacity = 2048;
// Browse passes a whole server response through, so it starts larger than the answers that hold
// one or two short elements.
constexpr uint32_t k_browse_capacity = 4096;
constexpr uint32_t k_small_capacity = 256;

// Gives an empty name instead of null, so put_close always has a text to hand on.
const char *name_of(const upnp_xml_node *command) { return command && command->name ? command->name : ""; }

// The lookup is wide, so an Index that follows the command in the document counts too. With a
// current server of 3, a missing or empty Index gives 3, "2" gives 2, "none" gives -1, and a text
// without digits such as "abc" gives 0, not the default.
int32_t server_of(const upnp_xml_node *command, const zr_lcx_session *session) {
  return zr_lcx_device_index(command, "Index", session->current_server, 1, -1);
}

// Takes success codes as well as failures: the commands without a result of their own pass
// whatever code the engine returned.
upnp_string *finish(upnp_string *answer, const upnp_xml_node *command, int32_t code, int32_t index) {
  return zr_lcx__finish(answer, command, code, index);
}

// The index is -1 because no device was resolved that the answer could name.
upnp_string *no_index(upnp_string *answer, const upnp_xml_node *command, const char *text) {
  return zr_lcx_xml_result(answer, command, text, UPNP_CLIENT_INVALID_INDEX, -1);
}

// Opens the answer of a command on the server named by Index (or the
// session's current one) and runs body(answer, server) with it.
template <typename Body>
upnp_string *with_server(const upnp_xml_node *command, const zr_lcx_session *session, Body body,
                         const char *name = nullptr, uint32_t capacity = k_small_capacity) {
  // The answer is opened before the index is resolved, so a missing index can still be reported in
  // it. The body gets the pointer by value and must return the one it ends up with, since adding
  // elements may replace it.
  upnp_string *answer = zr_lcx_xml_answer_open(command, name, capacity, 1);
  return zr_lcx__with_device(answer, command, server_of(command, session), body);
}

void put_success(upnp_string *&answer, int32_t index) { zr_lcx__put_success(answer, index); }

void put_close(upnp_string *&answer, const upnp_xml_node *command) { zr_lcx__put_close(answer, name_of(command)); }

// <name>text</name> with the text escaped once; nothing when it cannot be.
void put_escaped(upnp_string *&answer, const char *name, const char *text) {
  // A null text is written as an empty element. If escaping fails, the element is left out and the
  // answer goes on without it.
  char *escaped = upnp_xml_escape_cond(text ? text : "", false);
  if (!escaped) return;
  answer = zr_lcx_xml_add_element(answer, name, escaped);
  zr_lcx__free(escaped);
}

// The largest value, 4294967295, needs 10 digits and a terminator, which fits in the 16
// characters.
void put_unsigned(upnp_string *&answer, const char *name, uint32_t value) {
  char number[16];
  snprintf(number, sizeof number, "%u", static_cast<unsigned>(value));
  answer = zr_lcx_xml_add_element(answer, name, number);
}

// The longest value, -2147483648, takes 11 characters and a terminator.
void put_signed(upnp_string *&answer, const char *name, int32_t value) {
  char number[16];
  snprintf(number, sizeof number, "%d", static_cast<int>(value));
  answer = zr_lcx_xml_add_element(answer, name, number);
}

// A missing, empty or non-numeric element reads as 0, and values outside 32 bits are clamped:
// "3000000000" becomes 2147483647. Callers cannot tell a missing number from a given 0.
int32_t integer_of(const upnp_xml_node *command, const char *name) {
  return zr_lcx_as_integer(zr_lcx_wide_value(command, name));
}

// A value that the engine sends as it is given, inside an envelope that
// must stay well formed: the caller's text escaped once (null stays null).
struct envelope_text {
  // Owned by this object and freed with it, so the object must outlive the engine call that is
  // given the text.
  char *text;
  explicit envelope_text(const char *value) : text(value ? upnp_xml_escape_cond(value, false) : nullptr) {}
  ~envelope_text() { zr_lcx__free(text); }
  // A copy would hold the same pointer and free it a second time.
  envelope_text(const envelope_text &) = delete;
  envelope_text &operator=(const envelope_text &) = delete;
};

// The value of an element that may be present but empty: "" then, null
// only when the element is missing.
const char *present_value(const upnp_xml_node *element) {
  // Differs from zr_lcx_child_value, which returns null for an empty element as well as for a
  // missing one.
  if (!element) return nullptr;
  return element->value ? element->value : "";
}

// BrowseSimple and SearchSimple.
upnp_string *search_simple(const upnp_xml_node *command, zr_lcx_session *session, bool search) {
  // Works without with_server because it resolves two indexes under their own names. Only the
  // server is required; a renderer of -1 is passed on to the engine.
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, k_simple_capacity, 1);
  const int32_t renderer = zr_lcx_device_index(command, "RendererIndex", session->current_renderer, 1, -1);
  const int32_t server = zr_lcx_device_index(command, "ServerIndex", session->current_server, 1, -1);
  if (server < 0) return no_index(answer, command, ZR_LCX_TEXT_SERVER_MISSING);
  // Both stay -1 when the element is missing, empty or cannot be scanned, and the engine is called
  // with that pair.
  int32_t width = -1;
  int32_t height = -1;
  int32_t no_fallback = 0;
  const upnp_xml_node *resolution = zr_lcx_find_wide(command, "MaxTNResolution");
  if (resolution && resolution->value && resolution->value[0]) {
    // Scanned into temporaries, so a failed scan cannot leave only one of width and height
    // changed.
    int32_t w = 0;
    int32_t h = 0;
    if (upnp_cp_scan_resolution(resolution->value, &w, &h) == UPNP_CLIENT_OK) {
      width = w;
      height = h;
    }
    // Read even when the resolution could not be scanned, but not when the element has no text.
    // Only the exact value "none" turns the fallback off.
    const char *fallback = upnp_xml_find_attribute_value(resolution, "fallback");
    no_fallback = fallback && std::strcmp(fallback, "none") == 0 ? 1 : 0;
  }
  // These texts point into the command's tree and are not freed here. Apart from the sort
  // criteria, a missing one reaches the engine as null.
  const char *object_id = zr_lcx_wide_value(command, "ObjectID");
  const char *filter = zr_lcx_wide_value(command, "Filter");
  const int32_t start = integer_of(command, "StartIndex");
  const int32_t count = integer_of(command, "RequestCount");
  const char *thumbnail_info = zr_lcx_wide_value(command, "TNProtocolInfo");
  const char *sort = zr_lcx_wide_value(command, "SortCriteria");
  if (!sort) sort = "";
  upnp_string *listing = nullptr;
  int32_t rc;
  if (search) {
    // Lives until the end of this block, so the escaped text is still valid during the engine
    // call.
    const envelope_text criteria(zr_lcx_wide_value(command, "SearchCriteria"));
    upnp_log_info_impl(LOG_PLUGIN, "searchSimple: Invoking upnp_control_search_simple_xml");
    rc = upnp_control_search_simple_xml(server, renderer, object_id, filter, start, count, width, height, no_fallback,
                                        thumbnail_info, sort, criteria.text, 1, &listing);
    upnp_log_info_impl(LOG_PLUGIN, "searchSimple: upnp_control_search_simple_xml returned");
  } else {
    const char *flag = zr_lcx_wide_value(command, "BrowseFlag");
    upnp_log_info_impl(LOG_PLUGIN, "browseSimple: Invoking upnp_control_browse_simple_xml");
    rc = upnp_control_browse_simple_xml(server, renderer, object_id, filter, start, count, width, height, no_fallback,
                                        thumbnail_info, sort, flag, 1, &listing);
    upnp_log_info_impl(LOG_PLUGIN, "browseSimple: upnp_control_browse_simple_xml returned");
  }
  // Both indexes are written before the result is looked at, so success and failure answers carry
  // them alike; the calls below therefore pass -1 as their index.
  put_signed(answer, "ServerIndex", server);
  zr_lcx__put_index(answer, "RendererIndex", renderer);
  if (rc == UPNP_CLIENT_OK && listing && listing->data) {
    put_success(answer, -1);
    // The listing is the engine's own XML, written as it is.
    zr_lcx__put(answer, listing->data);
    put_close(answer, command);
  } else {
    answer = finish(answer, command, rc, -1);
  }
  upnp_string_free(listing);
  return answer;
}

// GetSortCapabilities and GetSearchCapabilities.
upnp_string *capabilities(const upnp_xml_node *command, zr_lcx_session *session, bool sort) {
  // The sort flag picks both the engine call and the element name, and the two must stay paired.
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    char *text = nullptr;
    const int32_t rc =
        sort ? upnp_cp_get_SortCapabilities(server, &text) : upnp_cp_get_SearchCapabilities(server, &text);
    if (rc == UPNP_CLIENT_OK) {
      put_success(answer, server);
      // A success with a null text still yields the element, only empty.
      put_escaped(answer, sort ? "SortCaps" : "SearchCaps", text);
      put_close(answer, command);
    } else {
      answer = finish(answer, command, rc, server);
    }
    zr_lcx__free(text);
    return answer;
  });
}

}  // namespace

// Reads BrowseFlag; a SearchCriteria element is ignored here.
upnp_string *zr_lcx_cmd_browse_simple(const upnp_xml_node *command, zr_lcx_session *session) {
  return search_simple(command, session, false);
}

// Reads SearchCriteria; a BrowseFlag element is ignored here.
upnp_string *zr_lcx_cmd_search_simple(const upnp_xml_node *command, zr_lcx_session *session) {
  return search_simple(command, session, true);
}

upnp_string *zr_lcx_cmd_browse(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    // Written ahead of the engine call, so every outcome carries it and both branches below pass
    // -1 as the index.
    put_signed(answer, "Index", server);
    const char *sort = zr_lcx_wide_value(command, "SortCriteria");
    upnp_string *response = nullptr;
    const int32_t rc = upnp_control_browse_xml(server, zr_lcx_wide_value(command, "ObjectID"),
                                               zr_lcx_wide_value(command, "Filter"), integer_of(command, "StartIndex"),
                                               integer_of(command, "RequestCount"), sort ? sort : "",
                                               zr_lcx_wide_value(command, "BrowseFlag"), &response);
    // A success without any answer text is no success: the pass-through
    // answers "Invalid response" for it.
    if (rc == UPNP_CLIENT_OK)
      answer = zr_lcx_xml_result_from_response(answer, command, response ? response->data : nullptr, "BrowseResponse",
                                               -1);
    else
      answer = finish(answer, command, rc, -1);
    upnp_string_free(response);
    return answer;
  }, "Browse", k_browse_capacity);
}

upnp_string *zr_lcx_cmd_get_system_update_id(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    uint32_t id = 0;
    const int32_t rc = upnp_cp_get_SystemUpdateID(server, &id);
    // Nothing has been allocated by this point, so the early return leaves nothing to free.
    if (rc != UPNP_CLIENT_OK) return finish(answer, command, rc, server);
    put_success(answer, server);
    put_unsigned(answer, "UpdateID", id);
    put_close(answer, command);
    return answer;
  });
}

upnp_string *zr_lcx_cmd_get_sort_capabilities(const upnp_xml_node *command, zr_lcx_session *session) {
  return capabilities(command, session, true);
}

upnp_string *zr_lcx_cmd_get_search_capabilities(const upnp_xml_node *command, zr_lcx_session *session) {
  return capabilities(command, session, false);
}

upnp_string *zr_lcx_cmd_create_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    char *playlist_id = nullptr;
    // Title and ParentID go to the engine as null when they are missing or empty; no check is made
    // here.
    int32_t rc = upnp_cp_create_playlist(server, zr_lcx_wide_value(command, "Title"),
                                         zr_lcx_wide_value(command, "ParentID"), nullptr, &playlist_id);
    // A server that names no playlist has not answered as it must.
    if (rc == UPNP_CLIENT_OK && !playlist_id) rc = UPNP_CLIENT_BAD_RESPONSE;
    if (rc == UPNP_CLIENT_OK) {
      put_success(answer, server);
      put_escaped(answer, "PlaylistID", playlist_id);
      put_close(answer, command);
    } else {
      answer = finish(answer, command, rc, server);
    }
    // Freed after both branches, since put_escaped works from its own escaped copy.
    zr_lcx__free(playlist_id);
    return answer;
  });
}

upnp_string *zr_lcx_cmd_add_to_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    char *new_id = nullptr;
    uint32_t position = 0;
    // A missing Position is sent as 0.
    int32_t rc = upnp_cp_add_to_playList(server, zr_lcx_wide_value(command, "PlaylistID"),
                                         zr_lcx_wide_value(command, "ItemID"), integer_of(command, "Position"), &new_id,
                                         &position);
    // Only the new id can be checked like this: position starts at 0, which looks the same as a
    // reported 0.
    if (rc == UPNP_CLIENT_OK && !new_id) rc = UPNP_CLIENT_BAD_RESPONSE;
    if (rc == UPNP_CLIENT_OK) {
      put_success(answer, server);
      put_escaped(answer, "NewID", new_id);
      put_unsigned(answer, "Position", position);
      put_close(answer, command);
    } else {
      answer = finish(answer, command, rc, server);
    }
    zr_lcx__free(new_id);
    return answer;
  });
}

upnp_string *zr_lcx_cmd_move_in_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    uint32_t position = 0;
    const int32_t rc = upnp_cp_move_playList_item(server, zr_lcx_wide_value(command, "ItemID"),
                                                  integer_of(command, "Position"), &position);
    // The position is a plain number, so unlike the playlist handlers above this one can return
    // early without freeing anything.
    if (rc != UPNP_CLIENT_OK) return finish(answer, command, rc, server);
    put_success(answer, server);
    put_unsigned(answer, "Position", position);
    put_close(answer, command);
    return answer;
  });
}

upnp_string *zr_lcx_cmd_remove_from_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    // There is no result to report, so finish builds the answer from the code for success and
    // failure alike.
    return finish(answer, command, upnp_cp_remove_from_playList(server, zr_lcx_wide_value(command, "ItemID")), server);
  });
}

// Checks the title before the server index, which with_server would not allow: a command lacking
// both is answered with the title error. An empty title counts as missing, because the wide lookup
// returns null for it.
upnp_string *zr_lcx_cmd_rename_object(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, k_small_capacity, 1);
  const int32_t server = server_of(command, session);
  const char *title = zr_lcx_wide_value(command, "Title");
  const char *object_id = zr_lcx_wide_value(command, "ObjectID");
  if (!title)
    return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_TITLE_MISSING, UPNP_CLIENT_INVALID_PARAMETER, server);
  if (server < 0) return no_index(answer, command, ZR_LCX_TEXT_NO_INDEX_NO_DEFAULT);
  int32_t rc = upnp_control_rename_object(server, object_id, title);
  char *read_back = nullptr;
  // The answer carries the title the server now holds, not the one that was asked for. A failed
  // read-back therefore gives a failure answer although the rename itself succeeded.
  if (rc == UPNP_CLIENT_OK) rc = upnp_cp_get_object_property(server, object_id, "dc:title", 0, &read_back);
  if (rc == UPNP_CLIENT_OK && !read_back) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) {
    // The title comes out of the escaped DIDL-Lite of the server's answer:
    // one unescape leaves it escaped once, as the answer carries it.
    upnp_xml_unescape(read_back);
    put_success(answer, server);
    // Added directly and not through put_escaped, which would escape it twice. A title "A & B" is
    // read back as "A &amp;amp; B", and the unescape leaves "A &amp; B", ready for the answer.
    answer = zr_lcx_xml_add_element(answer, "Title", read_back);
    put_close(answer, command);
  } else {
    answer = finish(answer, command, rc, server);
  }
  zr_lcx__free(read_back);
  return answer;
}

upnp_string *zr_lcx_cmd_delete_object(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    return finish(answer, command, upnp_control_destroy_object(server, zr_lcx_wide_value(command, "ObjectID")), server);
  });
}

upnp_string *zr_lcx_cmd_update_object(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server(command, session, [&](upnp_string *answer, int32_t server) {
    // Already names the server, so finish below gets -1 as the index.
    put_signed(answer, "Index", server);
    // An empty tag-value list is a valid value (a tag added or removed).
    const envelope_text old_value(present_value(zr_lcx_find_child(command, "OldValue")));
    // Both values are looked up only inside the command, so a later command's values are never
    // taken. With OldValue present but empty and NewValue filled, the engine gets "" and the
    // escaped new text; a missing element gives null instead.
    const envelope_text new_value(present_value(zr_lcx_find_child(command, "NewValue")));
    const int32_t rc =
        upnp_control_update_object(server, zr_lcx_wide_value(command, "ObjectID"), old_value.text, new_value.text);
    return finish(answer, command, rc, -1);
  });
}
