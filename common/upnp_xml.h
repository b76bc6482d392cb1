#pragma once

// The one small XML reader and writer of the system. The reader is lenient
// on purpose: control points send SOAP and DIDL-Lite that a strict parser
// would refuse, so it keeps what it can read, skips what it does not
// understand and never fails on irregular markup. Namespace prefixes are
// not interpreted; "s:Envelope" is simply a name.

#include <cstddef>
#include <cstdint>

struct upnp_string;

// Deepest element nesting the parser follows. Real documents stay within a
// dozen levels; anything deeper is refused so that hostile input cannot
// exhaust the stack of a connection thread (128 KiB).
constexpr int32_t UPNP_XML_MAX_DEPTH = 256;

// Most elements and attributes, together, that one document may hold. Each
// costs some 50 to 100 bytes of tree for as little as four bytes of text,
// so without a bound a body of a few MB becomes hundreds of MB of tree.
// SOAP requests, descriptions and DIDL-Lite hold a few hundred at most;
// this leaves room for long feeds and playlists.
constexpr int32_t UPNP_XML_MAX_ITEMS = 65536;

// Initial capacity of the buffers the escaper and the writers build in.
constexpr uint32_t UPNP_XML_OUTPUT_CAPACITY = 1024;

// One attribute; name and value are owned, the value is stored unescaped.
struct upnp_xml_attribute {
  char *name;
  char *value;
  upnp_xml_attribute *next;
};

// One element. Name, value, attributes, children and following siblings are
// owned by the node and released with upnp_xml_release. The parser leaves
// the value NULL for elements with children and for self-closed elements.
struct upnp_xml_node {
  char *name;
  char *value;
  upnp_xml_attribute *attributes;
  upnp_xml_node *next;
  upnp_xml_node *child;
  // Index, from the start of the text this element was parsed from, of the
  // '>' that closes it (or how far the reader got when the text ended).
  int32_t consumed;
};

// Returns the tree of the first element of text, or NULL when text holds no
// element start with a complete name, when the nesting is deeper than
// UPNP_XML_MAX_DEPTH, when it holds more than UPNP_XML_MAX_ITEMS elements
// and attributes or when the root cannot be allocated. The caller owns
// the tree and releases it with upnp_xml_release.
[[nodiscard]] upnp_xml_node *upnp_xml_parse(const char *text) noexcept;

// Whether text is one whole document: a single element whose start and end
// tags all pair up, its markup closed, with nothing but blanks, comments,
// processing instructions and a document type declaration around it; and,
// for a non-null root, the element is named root. The parser above keeps
// what it can of a document cut short; this tells such a document apart
// from a whole one (the server's own descriptions are checked with it).
bool upnp_xml_is_document(const char *text, const char *root) noexcept;

// Returns a new node holding copies of name and value (value may be NULL),
// or NULL for a NULL name or lack of memory.
[[nodiscard]] upnp_xml_node *upnp_xml_new_node(const char *name, const char *value) noexcept;

// Appends node, and the siblings it carries, behind the last child of
// parent, which takes ownership; nothing for a NULL parent.
void upnp_xml_add_as_subnode(upnp_xml_node *parent, upnp_xml_node *node) noexcept;

// Appends a deep copy of node and its following siblings to the children of
// parent; nothing when either is NULL or the copy fails.
void upnp_xml_add_copy_as_subnode(upnp_xml_node *parent, const upnp_xml_node *node) noexcept;

// Frees node, its attributes, its subtree and all its following siblings;
// NULL is ignored. Works without recursion, so any depth is safe.
void upnp_xml_release(upnp_xml_node *node) noexcept;

// Frees attribute and every item after it; NULL is ignored.
void upnp_xml_release_attributes(upnp_xml_attribute *attribute) noexcept;

// Returns a deep copy of node, its subtree and its following siblings, or
// NULL (nothing half-copied is left behind). The caller owns the copy.
[[nodiscard]] upnp_xml_node *upnp_xml_copy_tree(const upnp_xml_node *node) noexcept;

// Returns a deep copy of node and its subtree without its siblings, or NULL.
[[nodiscard]] upnp_xml_node *upnp_xml_copy_node(const upnp_xml_node *node) noexcept;

// Returns a deep copy of an attribute list in the same order, or NULL.
[[nodiscard]] upnp_xml_attribute *upnp_xml_copy_attributes(const upnp_xml_attribute *attribute) noexcept;

// Returns a new attribute with copies of name and value (a null value stays
// null) and no next one; NULL for a null name or when memory runs out, and
// then nothing is left allocated. Free it with upnp_xml_release_attributes.
[[nodiscard]] upnp_xml_attribute *upnp_xml_new_attribute(const char *name, const char *value) noexcept;

// Returns the first element named exactly name in pre-order over node, its
// descendants, its following siblings and theirs; NULL when there is none.
// The result points into the tree.
upnp_xml_node *upnp_xml_find_tag(const upnp_xml_node *node, const char *name) noexcept;

// The same search started at the next sibling of node, so that repeated
// elements can be stepped through.
upnp_xml_node *upnp_xml_find_next_tag(const upnp_xml_node *node, const char *name) noexcept;

// Appends every element upnp_xml_find_tag would visit with that name to the
// array (NULL to start a new one; it holds *count entries) and raises
// *count by one per match. Returns the array, which the caller frees with
// upnp_free_impl (the nodes stay in the tree); when it cannot grow, it is
// returned unchanged.
[[nodiscard]] upnp_xml_node **upnp_xml_find_all_nodes(const upnp_xml_node *node, const char *name,
                                                      upnp_xml_node **array, int32_t *count) noexcept;

// Returns the first attribute of the list named exactly name (a NULL name
// gives the first item), or NULL.
upnp_xml_attribute *upnp_xml_find_attribute(const upnp_xml_attribute *attribute,
                                            const char *name) noexcept;

// Returns the value of the attribute name of node (owned by the tree), or
// NULL for a NULL node, no attributes or no match.
const char *upnp_xml_find_attribute_value(const upnp_xml_node *node, const char *name) noexcept;

// Returns the value of the element upnp_xml_find_tag finds (owned by the
// tree), or NULL when it is missing or has no value.
const char *upnp_xml_find_tag_value(const upnp_xml_node *node, const char *name) noexcept;

// Returns the leading decimal number of that value, 0 when missing; values
// beyond the 32-bit range are clamped.
int32_t upnp_xml_find_tag_value_int(const upnp_xml_node *node, const char *name) noexcept;

// Decodes the predefined entities and numeric references of 1 to 255 in
// place; everything else, a malformed or out-of-range reference included,
// stays as it is.
void upnp_xml_unescape(char *text) noexcept;

// Returns a new escaped text (double: escaped twice, for XML carried as text
// inside XML), a new empty text for an empty one, NULL for NULL text or lack
// of memory. Free with upnp_free_impl.
[[nodiscard]] char *upnp_xml_escape_cond(const char *text, bool double_escape) noexcept;

// upnp_xml_escape_cond with the double flag set.
[[nodiscard]] char *upnp_xml_escape(const char *text) noexcept;

// Empties *out and writes the escaped text into it; with numeric_apostrophe
// the apostrophe becomes "&#39;". Nothing when *out is NULL; only the
// emptying for a NULL text.
void upnp_xml_escape_cond_externout(const char *text, upnp_string **out, bool double_escape,
                                    bool numeric_apostrophe) noexcept;

// Appends value to out as the value limits of clients allow for an element
// or attribute called name, and returns the string to go on with.
upnp_string *upnp_xml_write_compliant_value(upnp_string *out, const char *name,
                                            const char *value) noexcept;

// Returns a new string with the tree written as stored (no escaping), or
// NULL for a NULL node or lack of memory. Pretty adds line feeds and an
// indent of 4 blanks per level; only_this_node leaves out the siblings.
[[nodiscard]] upnp_string *upnp_xml_tree_to_string(const upnp_xml_node *node, bool pretty,
                                                   bool only_this_node) noexcept;

// The same with every attribute and element value escaped.
[[nodiscard]] upnp_string *upnp_xml_tree_to_string_valid(const upnp_xml_node *node, bool pretty,
                                                         bool only_this_node) noexcept;

// The same with values escaped and held to the value limits of clients.
[[nodiscard]] upnp_string *upnp_xml_tree_to_compliant_string(const upnp_xml_node *node, bool pretty,
                                                             bool only_this_node) noexcept;

// upnp_xml_tree_to_string with the siblings written too.
[[nodiscard]] upnp_string *upnp_xml_node_to_string(const upnp_xml_node *node, bool pretty) noexcept;

// Returns a new copy of the first n bytes of text (fewer when text ends
// first) without trailing control characters (1 to 31), or NULL for NULL
// text, negative n or lack of memory.
[[nodiscard]] char *upnp_xml_strdup(const char *text, int32_t n) noexcept;

// Returns the index just behind the '<' of the next element or end tag,
// passing over declarations, processing instructions, comments, CDATA
// sections and quoted text; -1 when there is none.
int32_t upnp_xml_find_tag_start(const char *text) noexcept;

// Returns the index of the first character of set that stands outside
// single or double quotes, the length of text when none does, 0 for NULL.
int32_t upnp_xml_find_unquoted(const char *text, const char *set) noexcept;

// Returns a new copy of the attribute value written in the first n bytes of
// text: what lies between the first quote and the next same quote, else the
// whole span, without trailing control characters and not yet unescaped.
// NULL for NULL text, negative n or lack of memory.
[[nodiscard]] char *upnp_xml_get_quoted_value(const char *text, int32_t n) noexcept;
