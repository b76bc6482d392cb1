#pragma once

// The control point's actions towards media servers (ContentDirectory) and
// remote-UI servers (GetCompatibleUIs): browsing and searching, creating
// items and references, updating, renaming and destroying objects, reading
// one property of an object, capabilities and the system update id. Each
// goes through invokeSoapAction with the conventions of upnp_cp_soap.h: a
// server index of 30 or more gives 1 before anything else, the codes of the
// invocation pass through, text outputs are heap copies (upnp_free_impl)
// owned by the caller.
//
// Plain values (object and container ids, filters, sort criteria, flags)
// are escaped for the envelope; the texts that are XML already stay as the
// caller gives them: CurrentTagValue and NewTagValue, SearchCriteria,
// UIFilter, and the extra attributes, elements and res text of CreateObject.
// Title, class and protocolInfo land inside CreateObject's escaped
// DIDL-Lite and are escaped twice, as is the new title of a rename.

#include <cstddef>
#include <cstdint>

struct upnp_string;
struct upnp_xml_node;

#define UPNP_CP_BROWSE_METADATA "BrowseMetadata"
#define UPNP_CP_BROWSE_CHILDREN "BrowseDirectChildren"

// Room of the tag values of a rating change (terminating NUL included).
constexpr size_t UPNP_CP_RATING_TAG_SIZE = 128;

// ---- Browse and Search ----

// Browse with the whole answer handed out through the optional answer
// (upnp_string_free), also with a non-zero code. 2 without object id,
// filter or a flag of the two names; a null sort criteria is sent empty.
int32_t upnp_control_browse_xml(int32_t index, const char *object_id, const char *filter, int32_t start,
                                int32_t count, const char *sort_criteria, const char *browse_flag,
                                upnp_string **answer) noexcept;

// Browse with the answer parsed into a tree (the whole SOAP answer; the
// caller takes Result, NumberReturned, TotalMatches and UpdateID from it and
// releases it with upnp_xml_release). With a non-zero code the tree is the
// fault's. 7 for an answer without markup.
int32_t upnp_cp_browse(int32_t index, const char *object_id, const char *filter, int32_t start, int32_t count,
                       const char *sort_criteria, const char *browse_flag, upnp_xml_node **tree) noexcept;

// upnp_cp_browse of one object's metadata (start 0, count 1) and of a
// container's children.
int32_t upnp_cp_browse_metadata(int32_t index, const char *object_id, const char *filter,
                                upnp_xml_node **tree) noexcept;
int32_t upnp_cp_browse_children(int32_t index, const char *object_id, const char *filter, int32_t start,
                                int32_t count, const char *sort_criteria, upnp_xml_node **tree) noexcept;

// Search with the answer parsed as for upnp_cp_browse; the criteria are sent
// as given (escaped by the caller). 2 without container id, filter,
// criteria or tree.
int32_t upnp_control_search(int32_t index, const char *container_id, const char *filter, int32_t start,
                            int32_t count, const char *sort_criteria, const char *search_criteria,
                            upnp_xml_node **tree) noexcept;

// ---- Changes ----

// UpdateObject with escaped tag values as given; 2 when a text is missing.
int32_t upnp_control_update_object(int32_t index, const char *object_id, const char *current_tag_value,
                                   const char *new_tag_value) noexcept;

// DestroyObject; 2 without object id.
int32_t upnp_control_destroy_object(int32_t index, const char *object_id) noexcept;

// CreateObject of one item with one res element. Container id, title, class
// and protocolInfo are required (2); the extras (DIDL-Lite attributes,
// elements after the res, item attributes, res attributes, res text) may be
// null. object_id receives the new id, tree the created object's DIDL-Lite
// (upnp_xml_release); both are null first and null again on failure. 7 when
// the answer lacks either that was asked for.
int32_t upnp_control_create_object(int32_t index, const char *container_id, const char *didl_attributes,
                                   const char *title, const char *upnp_class, const char *protocol_info,
                                   const char *elements, const char *item_attributes, const char *res_attributes,
                                   const char *res_text, int32_t resume, upnp_xml_node **tree,
                                   char **object_id) noexcept;

// The CreateObject of a protected test upload: fixed test metadata and a
// res carrying the clear-text size.
int32_t upnp_control_create_object_test(int32_t index, const char *container_id, const char *didl_attributes,
                                        const char *title, const char *upnp_class, const char *protocol_info,
                                        const char *elements, const char *item_attributes,
                                        const char *res_attributes, const char *res_text, int32_t cleartext_size,
                                        upnp_xml_node **tree, char **object_id) noexcept;

// upnp_control_create_object without extras.
int32_t upnp_control_create_item(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                                 const char *protocol_info, int32_t resume, upnp_xml_node **tree,
                                 char **object_id) noexcept;

// CreateReference; new_id receives NewID. 2 when an argument or the
// out-parameter is missing, 7 when NewID is missing.
int32_t upnp_control_create_reference(int32_t index, const char *container_id, const char *object_id,
                                      char **new_id) noexcept;

// Renames through UpdateObject: the object's dc:title element is read and
// replaced. 2 for an empty title or an object without dc:title, 8 without
// memory.
int32_t upnp_control_rename_object(int32_t index, const char *object_id, const char *new_title) noexcept;

// UpdateObject of qh:rating from the old to the new number.
int32_t upnp_control_set_rating(int32_t index, const char *object_id, uint32_t old_rating,
                                uint32_t new_rating) noexcept;

// ---- Queries ----

// SearchCaps and SortCaps; 2 without out-parameter, 7 when missing.
int32_t upnp_cp_get_SearchCapabilities(int32_t index, char **capabilities) noexcept;
int32_t upnp_cp_get_SortCapabilities(int32_t index, char **capabilities) noexcept;

// Id as an unsigned number; *id is 0 first and on every failure. 2 without
// it, 7 when the answer cannot be parsed, Id is missing or does not begin
// with a decimal digit.
int32_t upnp_cp_get_SystemUpdateID(int32_t index, uint32_t *id) noexcept;

// One property of one object from a BrowseMetadata with filter (the
// property name when null): the escaped text between the property's tags,
// or with whole set the whole escaped element. The browse code is returned;
// a property that is not there leaves *value null with 0. 2 without value
// or property name.
int32_t upnp_cp_get_filtered_object_property(int32_t index, const char *object_id, const char *filter,
                                             const char *property, int32_t whole, char **value) noexcept;
int32_t upnp_cp_get_object_property(int32_t index, const char *object_id, const char *property, int32_t whole,
                                    char **value) noexcept;

// The property of a Browse answer text as upnp_cp_get_filtered_object_property
// takes it: a new copy, or null when it is not there.
[[nodiscard]] char *upnp_cp_find_escaped_property(const char *answer, const char *property, int32_t whole) noexcept;

// The server's playlist-capability flag while the slot is valid, else -1.
// Reads the record without the lock.
int32_t has_playlist_capability(int32_t index) noexcept;

// ---- Remote UI ----

// The device profile sent by upnp_get_compatible_ui_uri.
extern const char *const g_upnp_cp_device_profile;

// GetCompatibleUIs of a remote-UI server: the profile is escaped, the filter
// sent as given; listing receives UIListing. 2 when a text or the
// out-parameter is missing, 7 when UIListing is missing.
int32_t upnp_get_compatible_uis(int32_t index, const char *device_profile, const char *ui_filter,
                                char **listing) noexcept;

// The address of the first remote UI (GetCompatibleUIs with the built-in
// profile and filter "*"): 7 when the listing or its uri is missing, 8 when
// the copy fails.
int32_t upnp_get_compatible_ui_uri(int32_t index, char **uri) noexcept;
