/*
 * Turns an AIFF or AIFF-C file into a music-track object. db_add_aiff zero-fills a record, has
 * aiff_get_metadata fill it, moves texts into the object through aiff_create_object, frees what
 * stayed behind and hands the object over. The walk keeps its own 64-bit position, which points at
 * a chunk's id; the COMM and text readers seek from it and advance it only on success. A failed
 * reader ends the walk, but values stored earlier stay in the record.
 */
#include "scan_aiff.h"

#include <climits>
#include <initializer_list>
#include <cstring>
#include <memory>

#include "db_object.h"
#include "scan_audio_int.h"
#include "scan_picture_int.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// A COMM chunk needs channels (2), frames (4), bits (2) and the 80-bit rate.
constexpr uint32_t kCommMin = 18;
// Bytes of a COMM chunk read at most: AIFF-C adds the compression type and
// its name (a Pascal string), which are not used.
constexpr uint32_t kCommReadMax = 512;

uint32_t be32(const uint8_t *p) {
  // Each shifted byte is widened to unsigned first: promoted to int, a top byte of 0x80 or more
  // would not fit after the shift by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void log_read_error(const char *function, int64_t expected, int32_t got) {
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: %s: read error, expected %d, got %d", function,
           static_cast<int>(expected), static_cast<int>(got));
}

// Succeeds only when the file lands exactly on position; a seek that ends elsewhere counts as a
// failure.
bool seek_to(upnp_file *file, int64_t position) {
  return upnp_file_seek(file, position, UPNP_SEEK_SET) == position;
}

// The sampling rate of an 80-bit extended float: the top 32 bits of the
// mantissa shifted right by k bits, rounded half up. Only the exponent's
// low byte is used; for the usual rates (exponent 0x400A to 0x401D) this is
// the exact value.
uint32_t extended_rate(const uint8_t *ext) {
  uint64_t mantissa = be32(ext + 2);
  // For 44100 Hz the exponent is 0x400E and the mantissa starts with 0xAC440000: k is 29 - 14 + 1
  // = 16, and the shift gives 0xAC44 = 44100. The byte cast wraps, so k lies between 1 and 256 and
  // k - 1 below is never negative.
  uint32_t k = static_cast<uint8_t>(29 - ext[1]) + 1u;
  // At k = 32 only the rounding bit is left; a larger k gives 0, which aiff_get_comm_chunk treats
  // as an unknown rate.
  if (k > 32) return 0;
  uint64_t rate = (mantissa >> k) + ((mantissa >> (k - 1)) & 1u);
  // With k = 1, rounding up can reach 0x80000000, which the record's signed field cannot hold.
  return rate > INT32_MAX ? 0 : static_cast<uint32_t>(rate);
}

// Frees the old text first, so of two chunks with the same id the later one wins without a leak.
// The field must therefore hold null or an owned block, never an uninitialised pointer.
void replace_text(char **field, char *text) {
  if (*field) upnp_free_impl(*field);
  *field = text;
}

}  // namespace

void aiff_metadata_release(aiff_metadata *record) noexcept {
  if (!record) return;
  for (char **text : {&record->name, &record->duration, &record->annotation, &record->author, &record->copyright})
    replace_text(text, nullptr);
}

int32_t aiff_get_chunk_size(upnp_file *file, uint32_t *size) noexcept {
  uint8_t bytes[4];
  int32_t got = upnp_file_read_fully(file, bytes, 4);
  if (got != 4) {
    log_read_error("aiff_get_chunk_size", 4, got);
    return 0;
  }
  *size = be32(bytes);
  return 1;
}

int32_t aiff_get_chunk_id(upnp_file *file, char *id) noexcept {
  int32_t got = upnp_file_read_fully(file, id, 4);
  if (got != 4) {
    log_read_error("aiff_get_chunk_id", 4, got);
    return 0;
  }
  id[4] = '\0';
  return 1;
}

// Reads at the current file position, so it has to be the first read after opening. It leaves
// *form_size alone on failure.
int32_t aiff_get_form_chunk(upnp_file *file, int64_t *form_size) noexcept {
  uint8_t header[12];
  int32_t got = upnp_file_read_fully(file, header, 12);
  if (got != 12) {
    log_read_error("aiff_get_form_chunk", 12, got);
    return 0;
  }
  if (memcmp(header, "FORM", 4) != 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_form_chunk: not AIFF file (%c%c%c%c)", header[0],
             header[1], header[2], header[3]);
    return 0;
  }
  if (memcmp(header + 8, "AIFF", 4) != 0 && memcmp(header + 8, "AIFC", 4) != 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_metadata: not AIFF file (%c%c%c%c)", header[8],
             header[9], header[10], header[11]);
    return 0;
  }
  // Unsigned: a form of 2 GiB or more is a long recording, not a damaged
  // file, and its chunks must still be found.
  *form_size = be32(header + 4);
  return 1;
}

int32_t aiff_get_text(upnp_file *file, char **text_out, int64_t *position) noexcept {
  uint32_t size = 0;
  // *position points at the id, so 4 bytes further is the size field; the text follows directly
  // after it.
  if (!seek_to(file, *position + 4) || !aiff_get_chunk_size(file, &size)) return 0;
  // A text larger than the file is damage; it is not read, which also keeps
  // size + 1 from wrapping around on a 32-bit size_t (and a single read
  // within what a read call can count).
  if (size > file->size || size > static_cast<uint32_t>(INT32_MAX)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_text: chunk larger than the file (%u)", size);
    return 0;
  }
  char *text = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(size) + 1));
  if (!text) return 0;
  int32_t got = upnp_file_read_fully(file, text, static_cast<int32_t>(size));
  if (got != static_cast<int32_t>(size)) {
    log_read_error("aiff_get_chunk_size", size, got);
    upnp_free_impl(text);
    return 0;
  }
  // Control characters and bytes above 0x7F become spaces, one for one, so the text keeps its
  // length and holds plain ASCII. An embedded NUL is replaced too and cannot cut the text short.
  for (uint32_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7F) text[i] = ' ';
  }
  text[size] = '\0';
  replace_text(text_out, text);
  *position += static_cast<int64_t>(size) + (size & 1u) + 8;
  return 1;
}

int32_t aiff_get_comm_chunk(upnp_file *file, aiff_metadata *record, int64_t *position) noexcept {
  uint32_t size = 0;
  if (!seek_to(file, *position + 4) || !aiff_get_chunk_size(file, &size)) return 0;
  if (size < kCommMin) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_comm_chunk: COMM chunk too small (%d)",
             static_cast<int>(size));
    return 0;
  }
  uint8_t data[kCommReadMax];
  // The read is capped at the buffer, while the position below still moves by the chunk's full
  // size.
  int32_t wanted = static_cast<int32_t>(size < kCommReadMax ? size : kCommReadMax);
  int32_t got = upnp_file_read_fully(file, data, wanted);
  if (got != wanted) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_comm_chunk: read error, expected %d, got %d", wanted,
             got);
    return 0;
  }
  int32_t channels = (data[0] << 8) | data[1];
  uint32_t frames = be32(data + 2);
  int32_t bits = (data[6] << 8) | data[7];
  uint32_t rate = extended_rate(data + 8);
  record->channels = channels;
  record->sampling_rate = static_cast<int32_t>(rate);
  // Two channels of 16 bits at 44100 Hz give 1411200. The largest product, 65535 * 65535 *
  // INT32_MAX, still fits 64 bits; a result too large for the record's field is stored as 0.
  int64_t bitrate = static_cast<int64_t>(channels) * bits * rate;
  record->bitrate = bitrate > INT32_MAX ? 0 : static_cast<int32_t>(bitrate);
  // The length is computed in milliseconds: 441000 frames at 44100 Hz give 10000. The 64-bit
  // product matters, since 32 bits would overflow after about 97 seconds at that rate. A zero rate
  // would divide by zero, so it leaves the duration unset.
  if (rate != 0) replace_text(&record->duration, upnp_duration_to_string(uint64_t{frames} * 1000 / rate));
  *position += static_cast<int64_t>(size) + 8;
  return 1;
}

void aiff_get_metadata(const char *path, aiff_metadata *record) noexcept {
  if (!path || !record) return;
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_metadata: no such file %s", path);
    return;
  }
  if (info.size <= 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_metadata: file %s length =0", path);
    return;
  }
  // Size and time are stored before the file is opened, so a file with a bad header still gets
  // them.
  record->modification_time = info.modification_time;
  record->file_size = info.size;
  scan_audio__file file(upnp_file_open_read(path));
  if (!file) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: aiff_get_metadata: can't open file %s", path);
    return;
  }
  int64_t form_size = 0;
  if (!aiff_get_form_chunk(file.get(), &form_size)) return;

  // Positions grow by at least 8 bytes a chunk (sizes are unsigned and
  // summed in 64 bits), so the walk ends at the form or file size.
  int64_t position = 12;
  // Both bounds are needed: the form size comes from the file itself and may claim more than is
  // there.
  while (position < form_size && position < info.size) {
    char id[5];
    if (!seek_to(file.get(), position) || !aiff_get_chunk_id(file.get(), id)) break;
    int32_t ok = 1;
    if (strcmp(id, "FVER") == 0) {
      // FVER is taken as a fixed 8-byte header plus 4 bytes of data, so its size field is not
      // read.
      position += 12;
    } else if (strcmp(id, "COMM") == 0) {
      ok = aiff_get_comm_chunk(file.get(), record, &position);
    } else if (strcmp(id, "NAME") == 0) {
      ok = aiff_get_text(file.get(), &record->name, &position);
    } else if (strcmp(id, "AUTH") == 0) {
      ok = aiff_get_text(file.get(), &record->author, &position);
    } else if (strcmp(id, "(c) ") == 0) {
      ok = aiff_get_text(file.get(), &record->copyright, &position);
    } else if (strcmp(id, "ANNO") == 0) {
      ok = aiff_get_text(file.get(), &record->annotation, &position);
    } else {
      // The file stands right behind the id here, so the size can be read without a seek. Data is
      // skipped and odd sizes are padded to even: a size of 1001 moves the position by 1010.
      uint32_t size = 0;
      ok = aiff_get_chunk_size(file.get(), &size);
      position += static_cast<int64_t>(size) + 8 + (size & 1u);
    }
    if (!ok) break;
  }
}

db_object *aiff_create_object(const char *path, aiff_metadata *record) noexcept {
  if (!path || !record) return nullptr;
  bool in_compilation = db_dir_IsCompilationFolder(path) != 0;
  // The title comes from the file name, not from the NAME chunk, whose text stays in the record
  // for aiff_metadata_release.
  db_object *object = scan_audio__add_text(nullptr, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  object = scan_audio__add_text(object, DB_PROP_DURATION, record->duration);
  object = scan_audio__add_text(object, DB_PROP_DC_DESCRIPTION, record->annotation);
  object = scan_audio__add_text(object, DB_PROP_DC_CREATOR, record->copyright);
  object = scan_audio__add_text(object, DB_PROP_UPNP_AUTHOR, record->author);
  // The object owns these four texts now; without the reset, the later release would free them a
  // second time.
  record->duration = record->annotation = record->copyright = record->author = nullptr;
  object = scan_picture__add_number(object, DB_PROP_SIZE, record->file_size);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, record->modification_time);
  object = scan_picture__add_number(object, DB_PROP_BITRATE, record->bitrate);
  object = scan_picture__add_number(object, DB_PROP_NR_AUDIO_CHANNELS, record->channels);
  object = scan_picture__add_number(object, DB_PROP_SAMPLE_FREQUENCY, record->sampling_rate);
  // No artist is passed, so this adds just the "Various" artist and the compilation mark.
  if (in_compilation) object = scan_audio__add_artist(object, nullptr, true);
  return scan_audio__add_tail(object, path);
}

int32_t db_add_aiff(const char *path, int32_t location, char) noexcept {
  if (!path) return UPNP_E_FAILED;
  uint64_t start = getSystemTime();
  aiff_metadata record;
  // The zero fill is required, because replace_text frees any non-null pointer it finds in a
  // field.
  memset(&record, 0, sizeof record);
  aiff_get_metadata(path, &record);
  db_object *object = aiff_create_object(path, &record);
  aiff_metadata_release(&record);
  return scan_picture__hand_over(object, path, location, start);
}
