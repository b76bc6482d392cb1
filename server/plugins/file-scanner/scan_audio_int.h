#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "upnp_fileio.h"

// Helpers shared by the audio parsers of the scanner (AAC, AMR, AIFF,
// Ogg/FLAC, WAV): every music track ends with the same properties, and the
// artist rule of compilation folders is the same for all of them.

struct db_object;

// An open file that closes itself.
struct scan_audio__file_closer {
  void operator()(upnp_file *file) const { upnp_file_close(file); }
};
using scan_audio__file = std::unique_ptr<upnp_file, scan_audio__file_closer>;

// Clears the output variables that are given (texts to null, numbers to
// 0); true when one of them is missing.
bool scan_audio__clear_outputs(std::initializer_list<char **> texts,
                               std::initializer_list<int32_t *> numbers) noexcept;

// Adds value (a text of the accounting allocator, taken over) as property id
// when it is not null; returns the new head.
[[nodiscard]] db_object *scan_audio__add_text(db_object *object, int id, char *value) noexcept;

// Adds the artist: dc:creator gets a copy of it; in a compilation folder the
// upnp:artist is "Various" and qh:compilation 1 (the artist is freed),
// otherwise the artist itself. artist is taken over and may be null.
[[nodiscard]] db_object *scan_audio__add_artist(db_object *object, char *artist, bool in_compilation) noexcept;

// Adds what every music track ends with: class musicTrack, res (a copy of
// path), protocol "d" and the extension.
[[nodiscard]] db_object *scan_audio__add_tail(db_object *object, const char *path) noexcept;

// Adds the embedded picture's offset and length when both are non-zero,
// otherwise the folder picture of path, if there is one.
[[nodiscard]] db_object *scan_audio__add_art(db_object *object, const char *path, int64_t offset,
                                             int64_t length) noexcept;
