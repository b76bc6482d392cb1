/*
 * Answers three ContentDirectory actions: reading the system update id, editing one property of an
 * object, and adding an item to a user generated playlist. The two that change the catalogue pass
 * the same gate first, then check their arguments, and only then call into the database. Every
 * refusal leaves through upnp_send_error with a UPnP code, while a success builds its SOAP text
 * and goes out through upnp_cds_send_answer. Ids given by the client are mapped before they are
 * looked up in the client's default view.
 */
#include "upnp_cds_misc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_sessions.h"
#include "upnp_cds_update.h"
#include "upnp_charset.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

// The global upload switch is tested first, so with it off the client list is not asked at all.
// The client is judged by its peer address, not by client_id. A null request counts as not
// allowed.
int upnp_cds_changes_allowed(const HTTP_request *request) noexcept {
  if (!request) return 0;
  if (upnp_ini_file_getInt(UPNP_INI_UPLOADENABLED) == 0) return 0;
  return upnp_client_db_access_allowed(request->peer_IP) ? 1 : 0;
}

// ---- Answers and the small actions ----

#define CDS_SOAP_HEAD                                                                    \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS \
  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">"
#define CDS_SERVICE_TYPE "urn:schemas-upnp-org:service:ContentDirectory:1"

int upnp_cds_send_answer(HTTP_request *request, const char *text, size_t length) noexcept {
  if (!request) return 1;
  UPNP_ASSERT(text != nullptr);
  // Length and body must agree: a null text is sent as an empty body, so its length is forced to 0
  // whatever the caller passed.
  request->length = text ? static_cast<int64_t>(length) : 0;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  return HTTP_send(request, text ? text : "");
}

// Both action and inner are copied in as they are, without XML escaping, so inner has to be
// finished markup. The action name is used for the opening and the closing element, which keeps
// the two matching; a null inner gives an empty response element.
int upnp_cds_send_response(HTTP_request *request, const char *action, const char *inner) noexcept {
  std::string answer = CDS_SOAP_HEAD "<s:Body><u:";
  answer += action;
  answer += "Response xmlns:u=\"" CDS_SERVICE_TYPE "\">";
  answer += inner ? inner : "";
  answer += "</u:";
  answer += action;
  answer += "Response></s:Body></s:Envelope>\r\n";
  return upnp_cds_send_answer(request, answer.data(), answer.size());
}

int upnp_cds_get_system_update_id(HTTP_request *request) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  std::string inner = "<Id>" + std::to_string(upnp_eventing_get_system_update_id()) + "</Id>";
  return upnp_cds_send_response(request, "GetSystemUpdateID", inner.c_str());
}

namespace {

// The element name and text of a tag value, parsed as an XML fragment.
struct tag_fragment {
  // Owns the parsed nodes. Names and values taken from the tree point into it, so the fragment
  // must outlive their use. The text beside it is kept for the character check made after parsing.
  upnp_xml_ptr tree;
  std::string decoded;
};

// The SOAP parser has already decoded the argument once, so a client's
// tag value arrives as the fragment itself ("<dc:title>R&amp;B
// &lt;live&gt;</dc:title>"), and the parser of the fragment decodes its
// text. Decoding it once more first would turn such a title into markup
// ("<dc:title>R&B <live></dc:title>"), so that a current title holding "<"
// never matched and a new one was cut. Only a value that holds no element
// at all, as sent by clients that escape the fragment a second time, is
// decoded again before it is parsed.
void parse_fragment(const char *value, tag_fragment &out) {
  // A missing argument leaves both members empty, which later reads as "no element given" rather
  // than as an error here.
  if (!value) return;
  out.decoded = value;
  if (out.decoded.find('<') == std::string::npos) {
    // For example "&lt;dc:title&gt;Live&lt;/dc:title&gt;" holds no "<" and becomes
    // "<dc:title>Live</dc:title>". The decoding works in place and shortens the text, so the
    // string is then cut back to its new terminator.
    upnp_xml_unescape(&out.decoded[0]);
    out.decoded.resize(strlen(out.decoded.c_str()));
  }
  if (!out.decoded.empty()) out.tree.reset(upnp_xml_parse(out.decoded.c_str()));
}

// Null when nothing was parsed or the element has no name, which lets the caller fall back to the
// other fragment.
const char *fragment_name(const tag_fragment &f) {
  return f.tree && f.tree->name && *f.tree->name ? f.tree->name : nullptr;
}

}  // namespace

int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *body) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  const char *object_id = upnp_xml_find_tag_value(body, "ObjectID");
  tag_fragment current, next;
  parse_fragment(upnp_xml_find_tag_value(body, "CurrentTagValue"), current);
  parse_fragment(upnp_xml_find_tag_value(body, "NewTagValue"), next);
  // The current value names the property. The new value names it only when the client sent no
  // current element, as when a property is added; with neither there is nothing to change.
  const char *name = fragment_name(current);
  if (!name) name = fragment_name(next);
  if (!name) return upnp_send_error(request, UPNP_ERROR_BAD_METADATA);
  // A value that is not well-formed UTF-8, or holds characters XML cannot
  // carry, would make every later Browse of the object and its containers
  // unreadable.
  if (!upnp_utf8_is_xml_text(next.decoded.c_str())) return upnp_send_error(request, UPNP_ERROR_BAD_METADATA);
  std::string property = name;
  // Both values are looked up under the one chosen name, so a new fragment with a different
  // element yields null, not a rename. Null means no such element and "" means an empty one:
  // current "<dc:title>A</dc:title>" with new "<dc:title/>" gives old "A" and new "".
  const upnp_xml_node *old_node = current.tree ? upnp_xml_find_tag(current.tree.get(), property.c_str()) : nullptr;
  const upnp_xml_node *new_node = next.tree ? upnp_xml_find_tag(next.tree.get(), property.c_str()) : nullptr;
  // An element without text (<dc:title/>) names an empty value: the
  // property is to be deleted.
  const char *old_value = old_node ? (old_node->value ? old_node->value : "") : nullptr;
  const char *new_value = new_node ? (new_node->value ? new_node->value : "") : nullptr;
  // The same for what a character reference in the fragment decodes to.
  if (new_value && !upnp_utf8_is_xml_text(new_value)) return upnp_send_error(request, UPNP_ERROR_BAD_METADATA);
  // A nonzero result is itself the UPnP error code sent to the client.
  int rc = db_update_object(object_id, property.c_str(), old_value, new_value, request->client_id);
  if (rc != 0) return upnp_send_error(request, rc);
  static const char k_answer[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS
      "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">\r\n<s:Body>\r\n<u:UpdateObjectResponse xmlns:u=\"" CDS_SERVICE_TYPE
      "\" />\r\n</s:Body>\r\n</s:Envelope>";
  // The array size counts the terminating zero, which must not be sent.
  return upnp_cds_send_answer(request, k_answer, sizeof k_answer - 1);
}

// Works in three stages: the container must be a user generated playlist, the item must exist in
// the same view, and then the item's record is added and an id for the new entry is composed.
int upnp_cds_createreference(HTTP_request *request, const char *container_id, const char *object_id) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  if (!container_id || !*container_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: no container id specified");
    // An absent container id and an empty one get different faults: invalid action for the first,
    // bad metadata for the second.
    return upnp_send_error(request, container_id ? UPNP_ERROR_BAD_METADATA : UPNP_ERROR_INVALID_ACTION);
  }
  if (!object_id || !*object_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: no object id specified");
    return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:createreference: creating new reference for object \"%s\" below container \"%s\"", object_id,
           container_id);
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  const char *mapped = upnp_database_map_object_id(container_id, 0);
  // Copied because mapped is reassigned for the item below, while this key is still needed as the
  // fallback prefix of the new id.
  std::string container_key = mapped ? mapped : "";
  db_object_ptr container(mapped ? views_read_object(view.get(), container_key.c_str()) : nullptr);
  if (!container) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: container with id=%s not found", container_id);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  const char *cls = db_object_get_prop(container.get(), DB_PROP_UPNP_CLASS);
  if (!cls) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: error reading upnp class of container with id=%s",
             container_id);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  }
  // The class must match exactly, so a class derived from playlistContainer is refused as well.
  if (strcmp(cls, "object.container.playlistContainer") != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:createreference: creating references is only allowed in playlist containers, the class of "
             "container \"%s\" is \"%s\"",
             container_id, cls);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  // The default of 0 makes a playlist without this property count as not user generated.
  if (db_object_get_numprop(container.get(), DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) != 1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:createreference: creating references is only allowed in user generated playlist containers, "
             "container %s is not user generated",
             container_id);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  mapped = upnp_database_map_object_id(object_id, 0);
  std::string item_key = mapped ? mapped : "";
  db_object_ptr item(mapped ? views_read_object(view.get(), item_key.c_str()) : nullptr);
  if (!item) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: referenced object with id=%s not found", object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  uint32_t record = 0;
  // The record number follows the first "I" of the key, or the first "R" when it has no "I", as in
  // a reference: a key ending in "I345" gives record 345.
  size_t mark = item_key.find('I');
  if (mark == std::string::npos) mark = item_key.find('R');
  // Taken from the container as read before the addition, so it is the zero-based position of the
  // entry about to be appended.
  int32_t count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  if (mark != std::string::npos) {
    record = static_cast<uint32_t>(strtoul(item_key.c_str() + mark + 1, nullptr, 10));
    int32_t playlist = db_object_get_numprop(container.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
    upnp_database_playlist_add_file(playlist, static_cast<int32_t>(record), nullptr);
    // Saving comes after the addition so that it covers the new entry.
    upnp_playlist_save_user_generated(playlist);
  }
  const char *own_id = db_object_get_prop(container.get(), DB_PROP_ID);
  char new_id[256];
  // Container id, then "P" and the position, then "R" and the record: with 12 children before the
  // call and record 345, the id ends in "P12R345".
  snprintf(new_id, sizeof new_id, "%sP%uR%u", own_id ? own_id : container_key.c_str(), static_cast<unsigned>(count),
           record);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:CreateReference: created reference id for object %s below container %s is %s",
           object_id, container_id, new_id);
  std::string inner = std::string("<NewID>") + new_id + "</NewID>";
  return upnp_cds_send_response(request, "CreateReference", inner.c_str());
}
