#pragma once

#include <cstdint>

// The AIFF parser: walks the chunks of an AIFF or AIFF-C file (a big-endian
// "FORM" container) without buffering, chunk by chunk, and takes the audio
// parameters from the COMM chunk and a few texts from the text chunks.

struct db_object;
struct upnp_file;

// What aiff_get_metadata finds; zero-filled by the caller. The texts are
// blocks of the accounting allocator owned by the caller
// (aiff_metadata_release frees them).
struct aiff_metadata {
  int64_t modification_time;  // seconds
  int64_t file_size;
  int32_t channels;
  int32_t bitrate;        // bits per second
  int32_t sampling_rate;  // Hz
  char *name;             // "NAME"; read, not catalogued
  char *duration;         // "H:MM:SS" or "H:MM:SS.mmm"
  char *annotation;       // "ANNO"
  char *author;           // "AUTH"
  char *copyright;        // "(c) "
};

// ---- Parser entry ----

// Reads the file, builds its music-track object (an unreadable file still
// gets an item titled after its name) and hands it to
// db_createobject_add_to_db, whose result it returns; 14 for a null path.
// filter is ignored.
int32_t db_add_aiff(const char *path, int32_t location, char filter) noexcept;

// The object db_add_aiff hands over, built from a record; the record's
// texts are taken over. Null for a null path or record.
[[nodiscard]] db_object *aiff_create_object(const char *path, aiff_metadata *record) noexcept;

// Frees the record's texts and sets them to null; null does nothing.
void aiff_metadata_release(aiff_metadata *record) noexcept;

// ---- Readers ----

// Fills the record from the file at path (Failures are logged; what was
// read before a failure stays.)
void aiff_get_metadata(const char *path, aiff_metadata *record) noexcept;

// Reads and checks the 12-byte header; 1 and the form size on success,
// else 0.
int32_t aiff_get_form_chunk(upnp_file *file, int64_t *form_size) noexcept;

// Read the chunk that starts at *position (its id already read) into the
// record or *text_out (replacing an earlier text) and move *position past
// it; 1 on success, 0 on failure.
int32_t aiff_get_comm_chunk(upnp_file *file, aiff_metadata *record, int64_t *position) noexcept;
int32_t aiff_get_text(upnp_file *file, char **text_out, int64_t *position) noexcept;

// Read a 4-byte big-endian size, or a 4-byte id into id (5 bytes, NUL
// terminated), at the file's position; 1 on success, else 0 (logged).
int32_t aiff_get_chunk_size(upnp_file *file, uint32_t *size) noexcept;
int32_t aiff_get_chunk_id(upnp_file *file, char *id) noexcept;
