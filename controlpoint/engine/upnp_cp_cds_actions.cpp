/*
 * Offers the ContentDirectory actions of media servers, and one remote UI query, as plain function
 * calls. The functions check the index and the required arguments, build an argument table and
 * pass it to the SOAP layer, either for the raw answer or for named output values. Browse and
 * Search answers become XML trees, while creation answers are searched for the new id and the
 * DIDL-Lite embedded in them. Reading a property is a Browse of one object whose still escaped
 * answer is scanned, and renaming builds on that by sending the old and the new tag to
 * UpdateObject. Strings and trees handed out belong to the caller.
 */
#include "upnp_cp_cds_actions.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "upnp_client_util.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_cp_soap.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// Kept as plain XML because upnp_get_compatible_uis escapes it when it is sent. It is the profile
// upnp_get_compatible_ui_uri uses.
const char *const g_upnp_cp_device_profile =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
    "<deviceprofile xmlns=\"urn:schemas-upnp-org:remoteui:devprofile-1-0\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:schemas-upnp-org:remoteui:devprofile-1-0 DeviceProfile.xsd\">\r\n"
    "<protocol shortName=\"ZR-LCX\"/>\r\n"
    "</deviceprofile>";

namespace {

// These constants name the service and the action of each request. All address the
// ContentDirectory of a server except k_compatible_uis, which goes to a remote UI device.
const upnp_cp_soap_action k_browse = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "Browse", 0};
const upnp_cp_soap_action k_search = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "Search", 0};
const upnp_cp_soap_action k_update = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "UpdateObject", 0};
const upnp_cp_soap_action k_destroy = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "DestroyObject", 0};
const upnp_cp_soap_action k_create = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "CreateObject", 0};
const upnp_cp_soap_action k_reference = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "CreateReference", 0};
const upnp_cp_soap_action k_search_caps = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "GetSearchCapabilities",
                                           0};
const upnp_cp_soap_action k_sort_caps = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "GetSortCapabilities", 0};
const upnp_cp_soap_action k_update_id = {UPNP_CP_SERVICE_CDS, UPNP_CP_SERVICE_TYPE_CDS, "GetSystemUpdateID", 0};
const upnp_cp_soap_action k_compatible_uis = {UPNP_CP_SERVICE_RUIS, UPNP_CP_SERVICE_TYPE_RUIS, "GetCompatibleUIs",
                                              0};

// The DIDL-Lite of CreateObject, escaped once as a whole because it travels
// as the text of the Elements argument.
const char k_didl_head[] =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;%s&gt;&lt;item id=&quot;&quot; "
    "parentID=&quot;%s&quot; restricted=&quot;0&quot;%s&gt;&lt;dc:title&gt;%s&lt;/dc:title&gt;";
// Continues the text begun by k_didl_head and closes the item and DIDL-Lite elements opened there,
// so the two are used as a pair and in this order. The attribute placeholder follows a closing
// quote directly, so a non-empty attribute string has to bring its own leading space.
const char k_item_body[] =
    "&lt;upnp:class&gt;%s&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;%s&quot; "
    "dlna:resumeUpload=&quot;%d&quot;%s&gt;%s&lt;/res&gt;%s&lt;/item&gt;&lt;/DIDL-Lite&gt;";
// Fixed sample elements that the test variant puts between the title and the class. The text is
// passed as a value and never used as a format.
const char k_test_metadata[] =
    "&lt;dc:date&gt;2008-09-12T14:34:04&lt;/dc:date&gt;&lt;upnp:genre&gt;rock&lt;/upnp:genre&gt;"
    "&lt;arib:objectType&gt;ARIB_TB&lt;/arib:objectType&gt;&lt;upnp:channelName&gt;the x "
    "channel&lt;/upnp:channelName&gt;&lt;upnp:channelNr&gt;12345&lt;/upnp:channelNr&gt;";
// A macro so that it can follow the metadata in one format.
#define K_TEST_BODY                                                                    \
  "&lt;upnp:class&gt;%s&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;%s&quot; "       \
  "duration=&quot;00:00:10.000&quot; dlna:cleartextSize=&quot;%d&quot; "               \
  "dtcp:uploadInfo=&quot;C0000000&quot;%s&gt;%s&lt;/res&gt;%s&lt;/item&gt;&lt;/DIDL-Lite&gt;"

// Checks the range only, not whether the slot holds a valid device.
bool server_index_ok(int32_t index) { return index >= 0 && index < UPNP_CP_MAX_SERVERS; }
// Only the two defined flags pass; null or any other text is refused before a request is built.
bool valid_flag(const char *flag) {
  return flag && (strcmp(flag, UPNP_CP_BROWSE_METADATA) == 0 || strcmp(flag, UPNP_CP_BROWSE_CHILDREN) == 0);
}
// Lets optional arguments be null: they are sent or formatted as empty text, and no null pointer
// reaches a %s.
const char *text_or_empty(const char *text) { return text ? text : ""; }

// Browse and Search answers: the tree of the answer from its first markup
// after the first character, also for a fault.
int32_t answer_tree(int32_t rc, upnp_string *answer, upnp_xml_node **tree) {
  // Without an answer the error of the call is passed on, and the tree keeps the null its caller
  // stored.
  if (!answer) return rc;
  // The search begins at the second character, so for an answer that opens with an XML
  // declaration, parsing starts at the tag after it. The length test keeps data + 1 inside the
  // text.
  const char *markup = answer->length > 1 ? strchr(answer->data + 1, '<') : nullptr;
  // An answer without markup is a bad response, even when the call had already reported a
  // different error.
  if (!markup) {
    upnp_string_free(answer);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  // markup points into the answer, so the parse has to come before the free.
  upnp_xml_node *parsed = tree ? upnp_xml_parse(markup) : nullptr;
  upnp_string_free(answer);
  if (tree) {
    *tree = parsed;
    // A failed parse is reported only when the call itself succeeded; otherwise the earlier and
    // more specific error is kept.
    if (!parsed && rc == UPNP_CLIENT_OK) return UPNP_CLIENT_BAD_RESPONSE;
  }
  return rc;
}

// The text after the first open tag up to the next "<", unescaped; null
// when the tag is missing or memory runs out.
char *text_after(const char *answer, const char *open) {
  // open is the complete tag including its closing bracket, so an element written with attributes
  // is not found.
  const char *start = strstr(answer, open);
  if (!start) return nullptr;
  start += strlen(open);
  const char *end = strchr(start, '<');
  // Without a following tag, the rest of the answer is taken. The copy is needed because the
  // unescaping works in place.
  char *text = upnp_xml_strdup(start, static_cast<int32_t>(end ? end - start : strlen(start)));
  if (text) upnp_xml_unescape(text);
  return text;
}

// The tree of the DIDL-Lite between the first <Result> and </Result>.
upnp_xml_node *result_tree(const char *answer) {
  const char *start = strstr(answer, "<Result>");
  if (!start) return nullptr;
  start += strlen("<Result>");
  const char *end = strstr(start, "</Result>");
  // A result cut off before its closing tag is refused rather than parsed in part.
  if (!end) return nullptr;
  char *text = upnp_xml_strdup(start, static_cast<int32_t>(end - start));
  if (!text) return nullptr;
  // The DIDL-Lite travels as escaped text. Removing one level turns it into markup that can be
  // parsed, while its own text values keep their inner escaping for the parser.
  upnp_xml_unescape(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  upnp_mem_deleter{}(text);
  return tree;
}

// Sends a CreateObject with the escaped DIDL-Lite and reads the new id and
// the created object.
int32_t create(int32_t index, const char *container_id, const upnp_string *didl, upnp_xml_node **tree,
               char **object_id) {
  // The container id is plain text and is escaped here. The DIDL-Lite was escaped when it was
  // built, so a further pass would deliver it with one level too many.
  const upnp_cp_soap_argument arguments[] = {{"ContainerID", container_id, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"Elements", didl->data, UPNP_CP_SOAP_AS_GIVEN}};
  upnp_string *answer = nullptr;
  const int32_t rc = upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_create, arguments, std::size(arguments), &answer);
  if (rc != UPNP_CLIENT_OK) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_control_create_object: Server reported error %d", rc);
    // A failed call may still have delivered an answer, such as a fault, which is released here.
    upnp_string_free(answer);
    return rc;
  }
  int32_t result = UPNP_CLIENT_OK;
  // Both outputs are optional: with a null pointer, that part of the answer is not required to be
  // present.
  if (object_id) {
    *object_id = text_after(answer->data, "<ObjectID>");
    if (!*object_id) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_control_create_object: No ObjectID");
      result = UPNP_CLIENT_BAD_RESPONSE;
    }
  }
  // The tree is read only after the id was found or not asked for, so the first problem decides
  // the result.
  if (result == UPNP_CLIENT_OK && tree) {
    *tree = result_tree(answer->data);
    if (!*tree) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_control_create_object: No or invalid result");
      result = UPNP_CLIENT_BAD_RESPONSE;
    }
  }
  upnp_string_free(answer);
  // Hands out both results or neither: when the tree fails, the id read before it is freed and
  // reset. The server did accept the request in this case; only its answer could not be used.
  if (result != UPNP_CLIENT_OK && object_id) {
    upnp_mem_deleter{}(*object_id);
    *object_id = nullptr;
  }
  return result;
}

// The values of CreateObject's DIDL-Lite that are escaped twice: they are
// plain text inside escaped XML inside the envelope.
struct twice_escaped {
  // The four pointers are owned copies, and some may be null when ok is false.
  char *parent;
  char *title;
  char *upnp_class;
  char *protocol_info;
  // True only when all four copies exist. release has to be called in either case.
  bool ok;
};

// A title "A&B" becomes "A&amp;amp;B". The server's envelope parser turns that into "A&amp;B"
// inside the DIDL-Lite, and parsing the DIDL-Lite gives "A&B" again. With one level less, the
// inner document would contain a bare ampersand. All four are tried without an early exit, so that
// release can treat them alike.
twice_escaped escape_twice(const char *container_id, const char *title, const char *upnp_class,
                           const char *protocol_info) {
  twice_escaped e;
  e.parent = upnp_xml_escape_cond(container_id, true);
  e.title = upnp_xml_escape_cond(title, true);
  e.upnp_class = upnp_xml_escape_cond(upnp_class, true);
  e.protocol_info = upnp_xml_escape_cond(protocol_info, true);
  e.ok = e.parent && e.title && e.upnp_class && e.protocol_info;
  return e;
}

// Also runs after a partial failure, when some of the pointers are null. They are not reset, so it
// must be called once per set.
void release(twice_escaped *e) {
  upnp_mem_deleter{}(e->parent);
  upnp_mem_deleter{}(e->title);
  upnp_mem_deleter{}(e->upnp_class);
  upnp_mem_deleter{}(e->protocol_info);
}

// The outputs of a query without arguments.
int32_t capability(int32_t index, const upnp_cp_soap_action &action, const char *output, char **value) {
  // The index is checked before the output pointer, so when both are wrong the index error is
  // reported.
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  *value = nullptr;
  // The action takes no arguments; one output name and one slot are passed, hence the count of 1.
  int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_SERVER, &action, nullptr, 0, &output, value, 1);
  // A successful call that lacks the expected output is turned into an error, so OK always comes
  // with a value.
  if (rc == UPNP_CLIENT_OK && !*value) rc = UPNP_CLIENT_BAD_RESPONSE;
  return rc;
}

}  // namespace

// ---- Browse and Search ----

int32_t upnp_control_browse_xml(int32_t index, const char *object_id, const char *filter, int32_t start,
                                int32_t count, const char *sort_criteria, const char *browse_flag,
                                upnp_string **answer) noexcept {
  // Reset before any check, so that every error path leaves the caller with null instead of an old
  // pointer.
  if (answer) *answer = nullptr;
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The sort criteria may be null and are then sent empty; the object id and the filter must be
  // given.
  if (!object_id || !filter || !valid_flag(browse_flag)) return UPNP_CLIENT_INVALID_PARAMETER;
  // 16 bytes hold the longest 32-bit value, "-2147483648", with its 11 characters and the
  // terminator.
  char first[16], requested[16];
  snprintf(first, sizeof first, "%" PRId32, start);
  snprintf(requested, sizeof requested, "%" PRId32, count);
  // UPnP expects the arguments in the order the action declares them, so the rows must not be
  // rearranged.
  const upnp_cp_soap_argument arguments[] = {{"ObjectID", object_id, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"BrowseFlag", browse_flag, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"Filter", filter, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"StartingIndex", first, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"RequestedCount", requested, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"SortCriteria", text_or_empty(sort_criteria), UPNP_CP_SOAP_ESCAPE_ONCE}};
  return upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_browse, arguments, std::size(arguments), answer);
}

int32_t upnp_cp_browse(int32_t index, const char *object_id, const char *filter, int32_t start, int32_t count,
                       const char *sort_criteria, const char *browse_flag, upnp_xml_node **tree) noexcept {
  // Set to null first, because answer_tree does not touch the tree when no answer arrived.
  if (tree) *tree = nullptr;
  upnp_string *answer = nullptr;
  const int32_t rc =
      upnp_control_browse_xml(index, object_id, filter, start, count, sort_criteria, browse_flag, &answer);
  // answer_tree releases the answer on every path, so nothing is left to free here. With a null
  // tree it only checks that the answer contains markup.
  return answer_tree(rc, answer, tree);
}

int32_t upnp_cp_browse_metadata(int32_t index, const char *object_id, const char *filter,
                                upnp_xml_node **tree) noexcept {
  // Metadata describes the object itself, so the range is fixed to one entry from 0 and no sorting
  // is asked for.
  return upnp_cp_browse(index, object_id, filter, 0, 1, nullptr, UPNP_CP_BROWSE_METADATA, tree);
}

// The children of a container can be read in pages: start and count go to the server unchanged.
int32_t upnp_cp_browse_children(int32_t index, const char *object_id, const char *filter, int32_t start,
                                int32_t count, const char *sort_criteria, upnp_xml_node **tree) noexcept {
  return upnp_cp_browse(index, object_id, filter, start, count, sort_criteria, UPNP_CP_BROWSE_CHILDREN, tree);
}

int32_t upnp_control_search(int32_t index, const char *container_id, const char *filter, int32_t start,
                            int32_t count, const char *sort_criteria, const char *search_criteria,
                            upnp_xml_node **tree) noexcept {
  if (tree) *tree = nullptr;
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // Unlike in upnp_cp_browse, the tree is required here.
  if (!container_id || !filter || !search_criteria || !tree) return UPNP_CLIENT_INVALID_PARAMETER;
  char first[16], requested[16];
  snprintf(first, sizeof first, "%" PRId32, start);
  snprintf(requested, sizeof requested, "%" PRId32, count);
  // The search criteria are sent as given, so the caller has to escape them; every other argument
  // is escaped here.
  const upnp_cp_soap_argument arguments[] = {{"ContainerID", container_id, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"SearchCriteria", search_criteria, UPNP_CP_SOAP_AS_GIVEN},
                                             {"Filter", filter, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"StartingIndex", first, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"RequestedCount", requested, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"SortCriteria", text_or_empty(sort_criteria), UPNP_CP_SOAP_ESCAPE_ONCE}};
  upnp_string *answer = nullptr;
  const int32_t rc = upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_search, arguments, std::size(arguments), &answer);
  return answer_tree(rc, answer, tree);
}

// ---- Changes ----

int32_t upnp_control_update_object(int32_t index, const char *object_id, const char *current_tag_value,
                                   const char *new_tag_value) noexcept {
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!object_id || !current_tag_value || !new_tag_value) return UPNP_CLIENT_INVALID_PARAMETER;
  // The object id is plain text, but the two tag values go out as given and must already be
  // escaped XML fragments, as upnp_control_rename_object and upnp_control_set_rating build them. A
  // ContentDirectory compares the current value with what it has stored and refuses the update
  // when they differ.
  const upnp_cp_soap_argument arguments[] = {{"ObjectID", object_id, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"CurrentTagValue", current_tag_value, UPNP_CP_SOAP_AS_GIVEN},
                                             {"NewTagValue", new_tag_value, UPNP_CP_SOAP_AS_GIVEN}};
  // No answer is asked for: the action returns no values, so the result code says everything.
  return upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_update, arguments, std::size(arguments), nullptr);
}

int32_t upnp_control_destroy_object(int32_t index, const char *object_id) noexcept {
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!object_id) return UPNP_CLIENT_INVALID_PARAMETER;
  // A single argument needs no array; its address is passed with a count of 1.
  const upnp_cp_soap_argument argument = {"ObjectID", object_id, UPNP_CP_SOAP_ESCAPE_ONCE};
  return upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_destroy, &argument, 1, nullptr);
}

int32_t upnp_control_create_object(int32_t index, const char *container_id, const char *didl_attributes,
                                   const char *title, const char *upnp_class, const char *protocol_info,
                                   const char *elements, const char *item_attributes, const char *res_attributes,
                                   const char *res_text, int32_t resume, upnp_xml_node **tree,
                                   char **object_id) noexcept {
  // Both outputs are cleared before the checks, so they are null after any early return.
  if (tree) *tree = nullptr;
  if (object_id) *object_id = nullptr;
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // Only these four are required and escaped here. The attributes, the resource text and the extra
  // elements are inserted as they come, so the caller has to supply them escaped once, like the
  // text around them.
  if (!container_id || !title || !upnp_class || !protocol_info) return UPNP_CLIENT_INVALID_PARAMETER;
  // The container id is used in two forms: escaped twice as the parent inside the DIDL-Lite, and
  // plain for create, which sends it as an argument of its own.
  twice_escaped e = escape_twice(container_id, title, upnp_class, protocol_info);
  upnp_string *didl = nullptr;
  if (e.ok) {
    // A null first argument makes the formatting start a new string; the second call appends to
    // it.
    didl = upnp_string_sprintf(nullptr, k_didl_head, text_or_empty(didl_attributes), e.parent,
                               text_or_empty(item_attributes), e.title);
    // Any non-zero resume is sent as 1. The extra elements come after the resource and just before
    // the item is closed.
    upnp_string *whole = didl ? upnp_string_sprintf(didl, k_item_body, e.upnp_class, e.protocol_info,
                                                    resume ? 1 : 0, text_or_empty(res_attributes),
                                                    text_or_empty(res_text), text_or_empty(elements))
                              : nullptr;
    // After a failed append the head is still owned here and must be freed. Otherwise the returned
    // pointer replaces the old one, and both cases end in a single check of didl below.
    if (!whole) upnp_string_free(didl);
    didl = whole;
  }
  // The formatted text holds its own copies, so the escaped values can go before the result is
  // checked, on success and failure alike.
  release(&e);
  if (!didl) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t rc = create(index, container_id, didl, tree, object_id);
  upnp_string_free(didl);
  return rc;
}

// Works like upnp_control_create_object, but adds the fixed sample metadata and a fixed duration,
// and sends a clear-text size in place of the resume flag.
int32_t upnp_control_create_object_test(int32_t index, const char *container_id, const char *didl_attributes,
                                        const char *title, const char *upnp_class, const char *protocol_info,
                                        const char *elements, const char *item_attributes,
                                        const char *res_attributes, const char *res_text, int32_t cleartext_size,
                                        upnp_xml_node **tree, char **object_id) noexcept {
  if (tree) *tree = nullptr;
  if (object_id) *object_id = nullptr;
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!container_id || !title || !upnp_class || !protocol_info) return UPNP_CLIENT_INVALID_PARAMETER;
  twice_escaped e = escape_twice(container_id, title, upnp_class, protocol_info);
  upnp_string *didl = nullptr;
  if (e.ok) {
    didl = upnp_string_sprintf(nullptr, k_didl_head, text_or_empty(didl_attributes), e.parent,
                               text_or_empty(item_attributes), e.title);
    // The leading %s receives the sample metadata and joins the macro into one format at compile
    // time, so the order is metadata, class, resource, extra elements.
    upnp_string *whole = didl ? upnp_string_sprintf(didl, "%s" K_TEST_BODY, k_test_metadata, e.upnp_class,
                                                    e.protocol_info, static_cast<int>(cleartext_size),
                                                    text_or_empty(res_attributes), text_or_empty(res_text),
                                                    text_or_empty(elements))
                              : nullptr;
    // The head is still owned here when the append fails, as in upnp_control_create_object.
    if (!whole) upnp_string_free(didl);
    didl = whole;
  }
  release(&e);
  if (!didl) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t rc = create(index, container_id, didl, tree, object_id);
  upnp_string_free(didl);
  return rc;
}

int32_t upnp_control_create_item(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                                 const char *protocol_info, int32_t resume, upnp_xml_node **tree,
                                 char **object_id) noexcept {
  // The optional parts are null and become empty text, so the item is created with a title, a
  // class and a resource that carries protocol information but no address.
  return upnp_control_create_object(index, container_id, nullptr, title, upnp_class, protocol_info, nullptr, nullptr,
                                    nullptr, nullptr, resume, tree, object_id);
}

int32_t upnp_control_create_reference(int32_t index, const char *container_id, const char *object_id,
                                      char **new_id) noexcept {
  if (new_id) *new_id = nullptr;
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The new id is the only result of this action, so its pointer is required, whereas creating an
  // object accepts a null one.
  if (!container_id || !object_id || !new_id) return UPNP_CLIENT_INVALID_PARAMETER;
  const upnp_cp_soap_argument arguments[] = {{"ContainerID", container_id, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"ObjectID", object_id, UPNP_CP_SOAP_ESCAPE_ONCE}};
  upnp_string *answer = nullptr;
  const int32_t rc =
      upnp_cp_soap_invoke(index, UPNP_CP_SERVER, &k_reference, arguments, std::size(arguments), &answer);
  if (rc != UPNP_CLIENT_OK) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_control_create_reference: Server reported error %d", rc);
    upnp_string_free(answer);
    return rc;
  }
  *new_id = text_after(answer->data, "<NewID>");
  upnp_string_free(answer);
  // text_after gives null both for a missing tag and for failed memory; either one is reported as
  // a bad response.
  if (!*new_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_control_create_reference: No ObjectID");
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  return UPNP_CLIENT_OK;
}

// Reads the present title tag from the server and then asks it to replace that tag with a new one.
// This takes two requests, so a title changed in between makes the old tag outdated and the server
// can refuse the update.
int32_t upnp_control_rename_object(int32_t index, const char *object_id, const char *new_title) noexcept {
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // Only the title is checked here; a null object id is refused by the Browse that follows.
  if (!new_title || !*new_title) return UPNP_CLIENT_INVALID_PARAMETER;
  char *current = nullptr;
  // Asks for the whole tag, not just its content. It comes back still escaped as in the answer,
  // which is the form upnp_control_update_object sends on.
  const int32_t rc = upnp_cp_get_object_property(index, object_id, "dc:title", 1, &current);
  if (rc != UPNP_CLIENT_OK) {
    upnp_mem_deleter{}(current);
    return rc;
  }
  // The title is escaped twice and its tags once, as in CreateObject, because it is text inside
  // XML that itself travels as text.
  char *title = upnp_xml_escape_cond(new_title, true);
  upnp_string *tag = title ? upnp_string_sprintf(nullptr, "&lt;dc:title&gt;%s&lt;/dc:title&gt;", title) : nullptr;
  upnp_mem_deleter{}(title);
  if (!tag) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_cp_rename_object: Out of memory");
    upnp_mem_deleter{}(current);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // When the Browse succeeded but found no title, current is null and this call answers with the
  // parameter error without sending anything.
  const int32_t updated = upnp_control_update_object(index, object_id, current, tag->data);
  upnp_string_free(tag);
  upnp_mem_deleter{}(current);
  return updated;
}

// The caller supplies the old rating, and no Browse fetches it. It has to match the server's
// present value for the update to be accepted.
int32_t upnp_control_set_rating(int32_t index, const char *object_id, uint32_t old_rating,
                                uint32_t new_rating) noexcept {
  char current[UPNP_CP_RATING_TAG_SIZE];
  char next[UPNP_CP_RATING_TAG_SIZE];
  // The name fills both the opening and the closing tag. A rating of 4 gives
  // "&lt;qh:rating&gt;4&lt;/qh:rating&gt;", escaped once as UpdateObject's tag values need it.
  static const char k_format[] = "&lt;%s&gt;%" PRIu32 "&lt;/%s&gt;";
  snprintf(current, sizeof current, k_format, "qh:rating", old_rating, "qh:rating");
  snprintf(next, sizeof next, k_format, "qh:rating", new_rating, "qh:rating");
  return upnp_control_update_object(index, object_id, current, next);
}

// ---- Queries ----

int32_t upnp_cp_get_SearchCapabilities(int32_t index, char **capabilities) noexcept {
  // On success the caller receives an allocated text and has to free it.
  return capability(index, k_search_caps, "SearchCaps", capabilities);
}

int32_t upnp_cp_get_SortCapabilities(int32_t index, char **capabilities) noexcept {
  return capability(index, k_sort_caps, "SortCaps", capabilities);
}

int32_t upnp_cp_get_SystemUpdateID(int32_t index, uint32_t *id) noexcept {
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!id) return UPNP_CLIENT_INVALID_PARAMETER;
  *id = 0;
  const char *output = "Id";
  char *text = nullptr;
  int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_SERVER, &k_update_id, nullptr, 0, &output, &text, 1);
  // The first character must be a digit because strtoull would also accept leading blanks and
  // signs, and would turn "-1" into a huge number.
  if (rc == UPNP_CLIENT_OK && (!text || text[0] < '0' || text[0] > '9')) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) {
    // Parsed in 64 bits and then limited: "4294967296" becomes 4294967295 instead of wrapping to
    // 0. A value too large even for 64 bits comes back as the maximum and is limited the same way.
    const unsigned long long value = strtoull(text, nullptr, 10);
    *id = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  }
  // Reached on success and failure alike, so the text is freed on every path.
  upnp_mem_deleter{}(text);
  return rc;
}

// Works on the raw answer, where the DIDL-Lite is still escaped, and so compares with escaped
// brackets instead of parsing. For "&lt;dc:title&gt;Song&lt;/dc:title&gt;" it returns "Song", or
// the entire text when whole is set. The result keeps its escaping; null means not found,
// incomplete or out of memory.
char *upnp_cp_find_escaped_property(const char *answer, const char *property, int32_t whole) noexcept {
  // An empty name would match the very first escaped tag, so it is refused.
  if (!answer || !property || !*property) return nullptr;
  const size_t name_length = strlen(property);
  const char *open = nullptr;
  // The 4 is the length of the escaped opening bracket, which the search steps over to reach the
  // next tag.
  for (const char *p = strstr(answer, "&lt;"); p; p = strstr(p + 4, "&lt;")) {
    // Only the length of the name is compared, so attributes may follow it. Closing tags do not
    // match, since they have a slash at this place.
    if (strncmp(p + 4, property, name_length) == 0) {
      open = p;
      break;
    }
  }
  if (!open) return nullptr;
  // The first escaped closing bracket after the name ends the opening tag, so attributes are
  // skipped along with it.
  const char *content = strstr(open + 4 + name_length, "&gt;");
  if (!content) return nullptr;
  content += 4;
  upnp_string *closing = upnp_string_sprintf(nullptr, "&lt;/%s", property);
  if (!closing) return nullptr;
  // Searched from the content on, so a closing tag before the opening one is not considered.
  const char *close = strstr(content, closing->data);
  upnp_string_free(closing);
  if (!close) return nullptr;
  if (!whole) return upnp_xml_strdup(content, static_cast<int32_t>(close - content));
  const char *end = strstr(close, "&gt;");
  if (!end) return nullptr;
  // The + 4 takes in the final escaped bracket, so the copy is a complete element.
  return upnp_xml_strdup(open, static_cast<int32_t>(end + 4 - open));
}

int32_t upnp_cp_get_filtered_object_property(int32_t index, const char *object_id, const char *filter,
                                             const char *property, int32_t whole, char **value) noexcept {
  if (!server_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!value || !property || !*property) return UPNP_CLIENT_INVALID_PARAMETER;
  *value = nullptr;
  upnp_string *answer = nullptr;
  // Without a filter, the property itself is requested. A filter of its own lets the request name
  // something other than the tag that is searched for.
  const int32_t rc = upnp_control_browse_xml(index, object_id, filter ? filter : property, 0, 1, "",
                                             UPNP_CP_BROWSE_METADATA, &answer);
  // A missing property is not an error: the result is then OK with a null value, so callers have
  // to check both.
  if (rc == UPNP_CLIENT_OK && answer) *value = upnp_cp_find_escaped_property(answer->data, property, whole);
  upnp_string_free(answer);
  return rc;
}

int32_t upnp_cp_get_object_property(int32_t index, const char *object_id, const char *property, int32_t whole,
                                    char **value) noexcept {
  // The property serves as the filter too, so the server is asked for just this one beyond what it
  // always sends.
  return upnp_cp_get_filtered_object_property(index, object_id, property, property, whole, value);
}

int32_t has_playlist_capability(int32_t index) noexcept {
  if (!server_index_ok(index)) return -1;
  const upnp_cp_server &server = g_cp_servers[index];
  // -1 stands for unknown, for a slot without a valid device as well as for an index out of range.
  // Callers must not read it as a plain true value.
  return upnp_cp_state_is_valid(server.device.state) ? server.playlist : -1;
}

// ---- Remote UI ----

int32_t upnp_get_compatible_uis(int32_t index, const char *device_profile, const char *ui_filter,
                                char **listing) noexcept {
  if (listing) *listing = nullptr;
  // Remote UI devices have a table of their own, so the server index check does not apply here.
  if (index < 0 || index >= UPNP_CP_MAX_RUIS) return UPNP_CLIENT_INVALID_INDEX;
  if (!device_profile || !ui_filter || !listing) return UPNP_CLIENT_INVALID_PARAMETER;
  // The profile is plain XML and is escaped here. The filter is sent as given, so a filter with
  // markup characters must come escaped; the "*" used below needs none.
  const upnp_cp_soap_argument arguments[] = {{"InputDeviceProfile", device_profile, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"UIFilter", ui_filter, UPNP_CP_SOAP_AS_GIVEN}};
  const char *output = "UIListing";
  int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_RUIS, &k_compatible_uis, arguments, std::size(arguments),
                                           &output, listing, 1);
  // A success without a listing is turned into an error, so OK guarantees a text to the caller.
  if (rc == UPNP_CLIENT_OK && !*listing) rc = UPNP_CLIENT_BAD_RESPONSE;
  return rc;
}

int32_t upnp_get_compatible_ui_uri(int32_t index, char **uri) noexcept {
  if (uri) *uri = nullptr;
  if (!uri) return UPNP_CLIENT_INVALID_PARAMETER;
  char *listing = nullptr;
  // Uses the built-in profile and a filter that accepts every interface. On failure there is no
  // listing to free, so the error is passed straight on.
  int32_t rc = upnp_get_compatible_uis(index, g_upnp_cp_device_profile, "*", &listing);
  if (rc != UPNP_CLIENT_OK) return rc;
  upnp_xml_node *tree = upnp_xml_parse(listing);
  // Freed right after parsing, since only the tree is used from here on.
  upnp_mem_deleter{}(listing);
  // The address found still belongs to the tree, which is why it is copied before the tree is
  // released below.
  const char *address = tree ? upnp_xml_find_tag_value(tree, "uri") : nullptr;
  if (!address) {
    // Covers both a listing that could not be parsed and one without an address.
    rc = UPNP_CLIENT_BAD_RESPONSE;
  } else {
    *uri = upnp_strdup_impl(address);
    if (!*uri) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_xml_release(tree);
  return rc;
}
