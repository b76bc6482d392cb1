#pragma once

// Shared between the XML module's files and its tests: the writers produce
// their bytes through a small sink so that the same code can fill the
// growable string of the string module, a private buffer, or anything else.

#include <cstddef>
#include <cstdint>

#include "upnp_xml.h"

// How the tree writer treats attribute and element values.
enum upnp_xml__mode : int32_t {
  UPNP_XML__AS_STORED = 0,  // written exactly as held in the tree
  UPNP_XML__VALID = 1,      // escaped once
  UPNP_XML__COMPLIANT = 2,  // escaped once, then held to the value limits of clients
};

// Receives the output of the writers. append returns false when the bytes
// could not be stored; the writer then stops and reports failure.
struct upnp_xml__sink {
  bool (*append)(void *context, const char *bytes, size_t count) noexcept;
  void *context;
};

// A growable text on the accounting allocator; data is always
// NUL-terminated once initialised. Owned by whoever declared it.
struct upnp_xml__buffer {
  char *data;
  uint32_t length;
  uint32_t capacity;
};

// Allocates capacity bytes (at least 1) holding an empty text; false when
// memory runs out (the buffer is then empty and needs no release).
[[nodiscard]] bool upnp_xml__buffer_init(upnp_xml__buffer *buffer, uint32_t capacity) noexcept;

// Frees the text; the buffer may be initialised again afterwards.
void upnp_xml__buffer_release(upnp_xml__buffer *buffer) noexcept;

// Appends count bytes by doubling growth; false when memory runs out (the
// text is then unchanged).
bool upnp_xml__buffer_append(void *buffer, const char *bytes, size_t count) noexcept;

// A sink that appends to buffer.
upnp_xml__sink upnp_xml__buffer_sink(upnp_xml__buffer *buffer) noexcept;

// Writes text escaped by the entity table (double: escaped twice; with
// numeric_apostrophe the apostrophe as a numeric reference). NULL text
// writes nothing. Returns false when the sink failed.
bool upnp_xml__escape_to(const upnp_xml__sink &sink, const char *text, bool double_escape,
                         bool numeric_apostrophe) noexcept;

// Writes an already escaped value as the value limits for name allow.
// Returns false when the sink failed.
bool upnp_xml__write_compliant_value(const upnp_xml__sink &sink, const char *name,
                                     const char *value) noexcept;

// Writes node (and its following siblings unless only_this_node) in the
// given mode; pretty adds line feeds and 4 blanks of indent per level.
// Returns false when the sink or a temporary allocation failed.
bool upnp_xml__write_tree(const upnp_xml__sink &sink, const upnp_xml_node *node, upnp_xml__mode mode,
                          bool pretty, bool only_this_node) noexcept;
