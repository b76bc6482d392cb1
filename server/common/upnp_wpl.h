#pragma once

// The writer of normalised WPL playlist files: the playlist readers and the
// user playlists write every playlist in this one form, which the import
// reads back. Texts are XML-escaped, so a title or path with '&', '<' or a
// quotation mark stays one value.

#include <cstdint>

struct upnp_file;

// Writes the head: the generator, the network-feed and user-generated
// flags, the original file name ("Unknown" for null), the Type meta when
// type is given, and the title ("Unknown" for null). True when every byte
// was written; a file that is not open is logged and gives false.
bool upnp_wpl_write_head(upnp_file *file, const char *type, const char *title, const char *orig_filename,
                         bool network_feed, bool user_generated) noexcept;

// Writes one track line with the path or URL.
bool upnp_wpl_write_item(upnp_file *file, const char *src) noexcept;

// Writes the tail that closes the sequence and the document.
bool upnp_wpl_write_tail(upnp_file *file) noexcept;
