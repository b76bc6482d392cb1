#pragma once

// The control point's WPL playlist text: play queues are saved as and filled
// from SMIL-based WPL files. The writers build the text in a upnp_string,
// byte for byte as other WPL readers expect it; the reader looks up one
// parameter of a parsed <media> element. The media server keeps its own WPL
// code for playlist files it scans; the two share nothing on purpose.
//
// Every writer appends to the text it is handed (a null text starts a new
// one) and returns the text to go on with; when memory runs out the text
// comes back as the string helpers leave it. The caller owns the text and
// frees it with upnp_string_free.

#include <cstdint>

struct upnp_string;
struct upnp_xml_node;

// Value types of a parameter line; every other value is written as "data".
constexpr int32_t ZR_WPL_VALUETYPE_REF = 1;
constexpr int32_t ZR_WPL_VALUETYPE_OBJECT = 2;
constexpr int32_t ZR_WPL_VALUETYPE_DATA = 0;

// A new text holding the WPL head with title (escaped; "Unknown" when null),
// or null without memory.
[[nodiscard]] upnp_string *zr_wpl_create_head(const char *title) noexcept;

// Appends the line that opens a media item.
[[nodiscard]] upnp_string *zr_wpl_new_item(upnp_string *text) noexcept;

// Appends the line that closes a media item.
[[nodiscard]] upnp_string *zr_wpl_close_item(upnp_string *text) noexcept;

// Appends the tail that closes the sequence, the body and the document.
[[nodiscard]] upnp_string *zr_wpl_add_tail(upnp_string *text) noexcept;

// Appends one parameter line with name, value (written as given, so it must
// already be escaped; empty when null) and the valuetype for type; nothing
// for a null or empty name.
[[nodiscard]] upnp_string *zr_wpl_add_item_param(upnp_string *text, const char *name,
                                                 const char *value, int32_t type) noexcept;

// Appends a parameter whose value is taken from the first element called
// name at or below tree: its text, or else its children written out, escaped
// once. Nothing when there is no such element or it holds neither.
[[nodiscard]] upnp_string *zr_wpl_add_item_xml_param(upnp_string *text, const char *name,
                                                     const upnp_xml_node *tree,
                                                     int32_t type) noexcept;

// Returns the value (entities decoded, owned by the tree) of the first param
// element at or below the children of media whose name attribute is name;
// null when there is none or an argument is missing.
const char *zr_wpl_get_item_param(const upnp_xml_node *media, const char *name) noexcept;
