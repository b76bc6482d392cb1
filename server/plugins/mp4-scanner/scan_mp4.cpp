/*
 * Walks the nested boxes of an MP4-family file and fills an mp4_media_info with container family,
 * duration, picture size, rates and text tags. mp4_get_metadata starts the walk.
 * mp4_atom_get_metadata reads each header, finds a reader by box type in g_MP4_Box_Types and calls
 * it, and container readers call the walk again for their children. The readers share one
 * mp4_parse_state, whose position must follow the file's own offset and stand at the next box when
 * a reader returns. Rates, the extension's say on the family and the profile come after the walk,
 * because they depend on what it gathered.
 */
#include "scan_mp4.h"

#include <cstring>
#include <ctime>
#include <iterator>

#include "scan_mp4_int.h"
#include "upnp_date.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

constexpr size_t k_date_buffer = 256;

// Brand families: the major brand of "ftyp" names the container family the
// profile decision keys on. Other brands (isom, qt, 3gp5) leave it open for
// the file extension to decide.
struct brand_row {
  // Written in lower case because mp4_parse_ftyp lowers the file's brand before comparing.
  const char *brand;
  // With "m4a" this lets the four-byte brand "m4a " match whatever its last byte is.
  bool prefix;  // compare the brand's first bytes only
  int32_t system;
};

const brand_row k_brands[] = {
    {"3gp4", false, MP4_SYSTEM_3GPP}, {"mp41", false, MP4_SYSTEM_MP4}, {"mp42", false, MP4_SYSTEM_MP4},
    {"m4a", true, MP4_SYSTEM_MP4},    {"avc1", false, MP4_SYSTEM_MP4}, {"3gp6", false, MP4_SYSTEM_3GPP},
    {"3gp7", false, MP4_SYSTEM_3GPP}, {"mmp4", false, MP4_SYSTEM_3GPP},
};

// Extensions that fix the container family whatever the brand says.
struct extension_row {
  const char *extension;
  int32_t system;
};

const extension_row k_extensions[] = {
    {"mp4", MP4_SYSTEM_MP4}, {"m4v", MP4_SYSTEM_MP4}, {"m4a", MP4_SYSTEM_MP4}, {"3gp", MP4_SYSTEM_3GPP}};


// Turns the byte and frame sums of the walk into rates, so it must run after it. A zero timescale
// or duration leaves the rate fields as they were, which also avoids dividing by zero.
void derive_rates(mp4_parse_state *state) {
  mp4_media_info *info = state->info;
  if (state->timescale == 0) return;
  double seconds = static_cast<double>(state->movie_duration) / static_cast<double>(state->timescale);
  if (seconds == 0) return;
  info->frame_rate = static_cast<double>(state->video_frames) / seconds;
  double ms = seconds * 1000.0;
  // Bits per millisecond equal kilobits per second: 5,000,000 bytes over 40 seconds are 40,000,000
  // bits / 40,000 ms = 1000 kbps.
  info->total_kbps = mp4__saturate_int32(static_cast<double>(info->file_size) * 8.0 / ms);
  info->video_kbps = mp4__saturate_int32(static_cast<double>(state->video_bytes) * 8.0 / ms);
  info->audio_kbps = mp4__saturate_int32(static_cast<double>(state->audio_bytes) * 8.0 / ms);
}

// Runs after the walk so that a listed extension overrides the family taken from the brand. With
// another extension, or none, the brand's choice stands.
void system_from_extension(mp4_media_info *info, const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return;
  for (const extension_row &row : k_extensions) {
    // Equal length plus a matching start makes this a whole-extension match: "mp4v" does not pass
    // for "mp4".
    if (strlen(dot + 1) == strlen(row.extension) && upnp_starts_with(dot + 1, row.extension)) {
      info->system = row.system;
      return;
    }
  }
}

// Reads a table saved before the track's handler was known, now that it is,
// then returns to where the walk stands. The saved offset is taken only
// when the box there still is of the expected type.
void reread_table(upnp_buffered_file *file, mp4_parse_state *state, int64_t at, const char *type,
                  mp4_box_reader reader) {
  // Offsets are those of a box's body, so a real one is at least 8; 0 means that no table was
  // saved for this track.
  if (at < 8) return;
  int64_t back = state->position;
  mp4_box_header header;
  // The count of 0 keeps state->position out of this read. Requiring a size of at least 8 rules
  // out the special sizes 0 and 1, so the body surely starts 8 bytes after the box does, at the
  // saved offset.
  if (upnp_file_seek_b(file, at - 8, UPNP_SEEK_SET) >= 0 && mp4_read_box_header(file, state, &header, 0) == 0 &&
      memcmp(header.type, type, 4) == 0 && header.size >= 8) {
    // The reader expects position to stand at the body, just as when the walk calls it. Its end is
    // the end of this one box, not that of a level.
    state->position = at;
    reader(file, &header, at - 8 + header.large_size, state);
  }
  // Runs even when the check above failed, so a caller's pointer into the old payload is no longer
  // valid after this call.
  mp4__drop_payload(state);
  mp4__seek(file, state, back);
}

// Compares four raw bytes, since a box type is not a terminated string in the file. The first
// fitting row wins, the closing empty row is never looked at, and null means an unknown type.
const mp4_box_type *find_box_type(const char *type) {
  for (size_t i = 0; i < MP4_BOX_TYPE_ROWS; ++i)
    if (memcmp(g_MP4_Box_Types[i].type, type, 4) == 0) return &g_MP4_Box_Types[i];
  return nullptr;
}

}  // namespace

// A reader gets the file just behind the box header and must leave it at the next box. The types
// beginning with \xA9 are split into two literals where the next letter is a hexadecimal digit (A,
// a, d), as it would otherwise be taken into the escape; "nam" and "gen" need no split.
// MP4_BOX_TYPE_ROWS has to change together with the number of rows.
const mp4_box_type g_MP4_Box_Types[MP4_BOX_TYPE_ROWS + 1] = {
    {"ftyp", mp4_parse_ftyp},
    {"mvhd", mp4_parse_mvhd},
    {"tkhd", mp4_parse_tkhd},
    {"mdhd", mp4_parse_mdhd},
    {"hdlr", mp4_parse_hdlr},
    {"vmhd", mp4_parse_smhd},
    {"smhd", mp4_parse_vmhd},
    {"stsd", mp4_parse_stsd},
    {"stts", mp4_parse_stts},
    {"stsz", mp4_parse_stsz},
    {"stco", mp4_parse_stco},
    {"moov", mp4_parse_container_box},
    {"trak", mp4_parse_container_box},
    {"edts", mp4_parse_container_box},
    {"mdia", mp4_parse_container_box},
    {"minf", mp4_parse_container_box},
    {"dinf", mp4_parse_container_box},
    {"stbl", mp4_parse_container_box},
    {"mvex", mp4_parse_container_box},
    {"moof", mp4_parse_container_box},
    {"traf", mp4_parse_container_box},
    {"mfra", mp4_parse_container_box},
    {"udta", mp4_parse_container_box},
    {"ilst", mp4_parse_container_box},
    {"meta", mp4_parse_meta},
    {"mdat", mp4_parse_mdat},
    {"mehd", mp4_parse_mehd},
    {"tfhd", mp4_parse_tfhd},
    {"trun", mp4_parse_trun},
    {"drm ", mp4_parse_drm},
    {"cprt", mp4_parse_cprt},
    {"titl", mp4_parse_titl},
    {"dscp", mp4_parse_dscp},
    {"auth", mp4_parse_auth},
    {"perf", mp4_parse_perf},
    {"yrrc", mp4_parse_yrrc},
    {"rate", mp4_parse_rate},
    {"\xA9nam", mp4_parse__nam},
    {"\xA9" "ART", mp4_parse__ART},
    {"\xA9" "alb", mp4_parse__alb},
    {"\xA9gen", mp4_parse__gen},
    {"\xA9" "day", mp4_parse__day},
    {"gnre", mp4_parse_gnre},
    {"covr", mp4_parse_covr},
    {"trkn", mp4_parse_trkn},
    {"cpil", mp4_parse_cpil},
    {"ipro", mp4_skip_to_next_box},
    {"sinf", mp4_skip_to_next_box},
    {"pdin", mp4_skip_to_next_box},
    {"tref", mp4_skip_to_next_box},
    {"elst", mp4_skip_to_next_box},
    {"hmhd", mp4_skip_to_next_box},
    {"nmhd", mp4_skip_to_next_box},
    {"dref", mp4_skip_to_next_box},
    {"url ", mp4_skip_to_next_box},
    {"urn ", mp4_skip_to_next_box},
    {"ctts", mp4_skip_to_next_box},
    {"stsc", mp4_skip_to_next_box},
    {"stz2", mp4_skip_to_next_box},
    {"co64", mp4_skip_to_next_box},
    {"stss", mp4_skip_to_next_box},
    {"stsh", mp4_skip_to_next_box},
    {"padb", mp4_skip_to_next_box},
    {"stdp", mp4_skip_to_next_box},
    {"sdtp", mp4_skip_to_next_box},
    {"sbgp", mp4_skip_to_next_box},
    {"subs", mp4_skip_to_next_box},
    {"trex", mp4_skip_to_next_box},
    {"ipmc", mp4_skip_to_next_box},
    {"mfhd", mp4_skip_to_next_box},
    {"tfra", mp4_skip_to_next_box},
    {"mfro", mp4_skip_to_next_box},
    {"free", mp4_skip_to_next_box},
    {"skip", mp4_skip_to_next_box},
    {"iloc", mp4_skip_to_next_box},
    {"frma", mp4_skip_to_next_box},
    {"imif", mp4_skip_to_next_box},
    {"schm", mp4_skip_to_next_box},
    {"schi", mp4_skip_to_next_box},
    {"iinf", mp4_skip_to_next_box},
    {"xml ", mp4_skip_to_next_box},
    {"bxml", mp4_skip_to_next_box},
    {"pitm", mp4_skip_to_next_box},
    {"sgpd", mp4_skip_to_next_box},
    {"iods", mp4_skip_to_next_box},
    {"esds", mp4_skip_to_next_box},
    {"mp4v", mp4_skip_to_next_box},
    {"mp4a", mp4_skip_to_next_box},
    {"mp4s", mp4_skip_to_next_box},
    {"wide", mp4_skip_to_next_box},
    {"", nullptr},
};

// ---- Frame helpers ----

void mp4__replace_text(char **field, char *text) noexcept {
  // The field takes over text, which must therefore come from the allocator that upnp_free_impl
  // serves. The old text is freed first, so text must not be the field's present value. Null just
  // clears the field.
  if (*field) upnp_free_impl(*field);
  *field = text;
}

// Moves the file and state->position together. The walk measures its levels by position alone, so
// a seek that bypassed this function would make it read headers from the wrong place.
void mp4__seek(upnp_buffered_file *file, mp4_parse_state *state, int64_t offset) noexcept {
  upnp_file_seek_b(file, offset, UPNP_SEEK_SET);
  state->position = offset;
}

// Putting position at end makes the loop condition in mp4_atom_get_metadata false, which is how a
// reader gives up the rest of its level.
void mp4__end_level(upnp_buffered_file *file, int64_t end, mp4_parse_state *state) noexcept {
  mp4__seek(file, state, end);
}

void mp4__drop_payload(mp4_parse_state *state) noexcept {
  if (state->payload) upnp_free_impl(state->payload);
  state->payload = nullptr;
  state->payload_size = 0;
}

// Loads the whole body into state->payload and returns true only if there is at least one byte, so
// callers may read payload[0] unchecked. On false there is no payload. The payload belongs to the
// state and lasts until the next mp4__read_body or mp4__drop_payload.
bool mp4__read_body(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  mp4__drop_payload(state);
  // A box with a 64-bit size is passed over, not loaded.
  if (header->size == 1) {
    mp4_skip_to_next_box(file, header, end, state);
    return false;
  }
  // Size 0 means that the box runs to the end, so nothing can follow it on this level.
  if (header->size == 0) {
    mp4__end_level(file, end, state);
    return false;
  }
  // Measured against what is left of the level, not the level's absolute
  // end: a box must not reach into its parent's next sibling.
  uint32_t body = header->size - 8;
  // The test for less than 8 is needed because the subtraction above wraps: a size of 5 would give
  // a body of 4294967293 bytes.
  if (header->size < 8 || static_cast<int64_t>(body) > end - state->position) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:MP4: No Memory to allocate ");
    mp4__end_level(file, end, state);
    return false;
  }
  // An empty box needs no seek: its header has been read, so position is already at the next box.
  if (body == 0) return false;
  state->payload = static_cast<uint8_t *>(upnp_malloc_impl(body));
  if (!state->payload) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:MP4: No Memory to allocate ");
    mp4__end_level(file, end, state);
    return false;
  }
  int32_t got = upnp_file_read_b(file, state->payload, static_cast<int32_t>(body));
  if (got < 0 || static_cast<uint32_t>(got) != body) {
    // The file ended inside the box: what was read is not used.
    mp4__drop_payload(state);
    // Position takes the place the file really reached instead of the box's announced end, so the
    // two stay in step.
    state->position = upnp_file_tell_b(file);
    return false;
  }
  state->payload_size = body;
  state->position += body;
  return true;
}

// ---- Walk ----

int32_t mp4_read_box_header(upnp_buffered_file *file, mp4_parse_state *state, mp4_box_header *header,
                            int32_t count) noexcept {
  // Room for the short header of 8 bytes and the 64-bit size that may follow it.
  uint8_t bytes[16];
  if (upnp_file_read_b(file, bytes, 8) != 8) return 14;
  header->size = mp4__be32(bytes);
  memcpy(header->type, bytes + 4, 4);
  header->type[4] = '\0';
  int64_t length = 8;
  // Size 1 announces that the real size follows the type as 64 bits. That size counts the whole
  // 16-byte header.
  if (header->size == 1) {
    if (upnp_file_read_b(file, bytes + 8, 8) != 8) return 14;
    header->large_size = static_cast<int64_t>(mp4__be64(bytes + 8));
    length = 16;
  } else if (header->size == 0) {
    // The box reaches to the end of the file, and the file size is merely an upper bound for it.
    // Readers test size for 0 before they calculate with large_size.
    header->large_size = state->info ? state->info->file_size : 0;
  } else {
    header->large_size = header->size;
  }
  // The walk passes 1 to have position follow the header just read; reread_table passes 0 and sets
  // position itself.
  if (count == 1) state->position += length;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: parsing mp4box: %s size: %lld Bytes ", header->type,
           static_cast<long long>(header->large_size));
  return 0;
}

// Reads boxes until position reaches end, calling itself indirectly through the container readers.
// The header argument is not used, so the outermost call can pass null.
void mp4_atom_get_metadata(upnp_buffered_file *file, const mp4_box_header *, int64_t end,
                           mp4_parse_state *state) noexcept {
  // Depth grows with each nested container, so this bounds the recursion whatever the file holds.
  // The level is skipped as a whole and its siblings are still read.
  if (state->depth >= MP4_MAX_DEPTH) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: boxes nested deeper than %d levels - level skipped",
             static_cast<int>(MP4_MAX_DEPTH));
    mp4__end_level(file, end, state);
    return;
  }
  ++state->depth;
  while (state->position < end) {
    // A header that does not fit into what is left would reach past the level.
    mp4_box_header header;
    if (end - state->position < 8 || mp4_read_box_header(file, state, &header, 1) != 0) {
      mp4__end_level(file, end, state);
      break;
    }
    // A size smaller than its own header would make the walk stand still
    // or go backwards.
    if ((header.size > 1 && header.size < 8) || (header.size == 1 && header.large_size < 16)) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: mp4box %s with size %u ends its level", header.type,
               static_cast<unsigned>(header.size));
      mp4__end_level(file, end, state);
      break;
    }
    const mp4_box_type *row = find_box_type(header.type);
    if (row) {
      row->reader(file, &header, end, state);
    } else {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: Unknown mp4box type %s - Ignore and continue.",
               header.type);
      mp4_skip_to_next_box(file, &header, end, state);
    }
    // Readers can leave their payload behind; it is freed here before the next box.
    mp4__drop_payload(state);
  }
  --state->depth;
}

void mp4scan_trace(const char *, ...) noexcept {}

// ---- Containers and skipped boxes ----

void mp4_skip_to_next_box(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                          mp4_parse_state *state) noexcept {
  if (header->size == 0) {
    mp4__end_level(file, end, state);
    return;
  }
  // Position is already behind the header, so only the body is left to skip: a box of 100 bytes
  // with an 8-byte header leaves 92. A body that reaches past the level ends the level instead.
  int64_t rest = header->large_size - mp4__header_length(header);
  if (rest < 0 || rest > end - state->position) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:MP4: No Memory to allocate ");
    mp4__end_level(file, end, state);
    return;
  }
  mp4__seek(file, state, state->position + rest);
}

void mp4_parse_container_box(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                             mp4_parse_state *state) noexcept {
  int64_t length = mp4__header_length(header);
  // A new "mdia" begins the media of another track. Without the reset, its sample tables would be
  // read under the previous track's handler, or that track's saved offsets would be read again.
  if (memcmp(header->type, "mdia", 4) == 0) {
    state->handler[0] = '\0';
    state->stsd_at = 0;
    state->stts_at = 0;
    state->stsz_at = 0;
  }
  // Keeps the start of the first "moof", header included, unless an offset has already been set.
  if (memcmp(header->type, "moof", 4) == 0 && state->first_audio_offset == 0)
    state->first_audio_offset = state->position - length;
  // Children never reach past the level that holds the container.
  int64_t child_end = end;
  // For a 200-byte container starting at offset 100, position is 108 and the children end at 108 +
  // 200 - 8 = 300. A container of size 0, or one claiming more than its level holds, is limited to
  // the level's end.
  if (header->size != 0 && header->large_size - length <= end - state->position)
    child_end = state->position + header->large_size - length;
  mp4_atom_get_metadata(file, header, child_end, state);
  // Whatever the children's readers did, the parent's walk goes on exactly behind this container.
  if (state->position != child_end) mp4__seek(file, state, child_end);
}

void mp4_parse_meta(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  // Neither special size has its children read: mp4__read_body ends the level for 0 and skips the
  // box for 1.
  if (header->size == 0 || header->size == 1) {
    mp4__read_body(file, header, end, state);
    return;
  }
  int64_t child_end = end;
  if (header->large_size - 8 <= end - state->position) child_end = state->position + header->large_size - 8;
  // Version and flags come first; a body without them has no children.
  if (child_end - state->position >= 4) {
    mp4__seek(file, state, state->position + 4);
    mp4_atom_get_metadata(file, header, child_end, state);
  }
  if (state->position != child_end) mp4__seek(file, state, child_end);
}

// ---- Movie and track headers ----

void mp4_parse_ftyp(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  // The body holds the major brand in bytes 0 to 3, a version in 4 to 7 and the compatible brands
  // from 8 on.
  if (!mp4__read_body(file, header, end, state) || state->payload_size < 4) return;
  const uint8_t *body = state->payload;
  for (int i = 0; i < 4; ++i) state->major_brand[i] = static_cast<char>(upnp_tolower(body[i]));
  state->major_brand[4] = '\0';
  // A file may hold more than one "ftyp"; the list of the earlier one is freed before it is
  // replaced.
  if (state->compatible_brands) upnp_free_impl(state->compatible_brands);
  state->compatible_brands = nullptr;
  state->compatible_brands_size = 0;
  if (state->payload_size > 8) {
    // A 24-byte body leaves 16 bytes, which are four brands of four characters. The extra byte
    // allocated below is for the terminator and is not counted in compatible_brands_size.
    uint32_t count = state->payload_size - 8;
    state->compatible_brands = static_cast<char *>(upnp_malloc_impl(count + 1));
    if (state->compatible_brands) {
      for (uint32_t i = 0; i < count; ++i)
        state->compatible_brands[i] = static_cast<char>(upnp_tolower(body[8 + i]));
      state->compatible_brands[count] = '\0';
      state->compatible_brands_size = count;
    }
  }
  // If no row fits, system keeps its value and system_from_extension may still set it.
  for (const brand_row &row : k_brands) {
    size_t n = row.prefix ? strlen(row.brand) : 4;
    if (memcmp(state->major_brand, row.brand, n) == 0) {
      state->info->system = row.system;
      break;
    }
  }
}

void mp4_parse_mvhd(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  const uint8_t *body = state->payload;
  uint32_t size = state->payload_size;
  uint32_t version = body[0];
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: Version Number is :%x ", version);
  uint32_t creation;
  if (version == 1) {
    // Version 1 widens the two times and the duration to 64 bits, which moves the timescale to 20
    // and the end of the duration to 32. In version 0 these are 12 and 20.
    if (size < 32) return;
    creation = mp4__be32(body + 8);  // low half of the 64-bit field at 4
    state->timescale = mp4__be32(body + 20);
    state->movie_duration = static_cast<int64_t>(mp4__be64(body + 24));
  } else {
    if (size < 20) return;
    creation = mp4__be32(body + 4);
    state->timescale = mp4__be32(body + 12);
    state->movie_duration = mp4__be32(body + 16);
  }
  mp4_media_info *info = state->info;
  // MP4 times count from 1904, Unix times from 1970. The test keeps the unsigned subtraction from
  // wrapping and leaves the date alone when the field is 0, meaning unset.
  if (creation > MP4_EPOCH_OFFSET) {
    time_t seconds = static_cast<time_t>(creation - MP4_EPOCH_OFFSET);
    char text[k_date_buffer];
    upnp_time_convertToLocaltime(&seconds, text, sizeof text);
    mp4__replace_text(&info->date, upnp_strdup_impl(text));
  }
  // A duration of 0 is "not known" (a fragmented file whose fragments are
  // still to come), not a movie of no length.
  if (state->timescale != 0 && state->movie_duration != 0) {
    // Unsigned: a crafted 64-bit duration must wrap, not overflow.
    uint64_t units = static_cast<uint64_t>(state->movie_duration) + 500u;
    // At a timescale of 1000, a duration of 125600 becomes 126100 / 1000 = 126 whole seconds,
    // passed on as 126000 milliseconds.
    uint64_t seconds = units / static_cast<uint64_t>(state->timescale);
    mp4__replace_text(&info->duration, upnp_duration_to_string(seconds * 1000u));
  }
}

void mp4_parse_tkhd(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  const uint8_t *body = state->payload;
  uint32_t size = state->payload_size;
  bool v1 = body[0] == 1;
  // Version 1 stores both times and the duration in 64 bits, so the track number lies 8 bytes
  // later and the width 12 bytes later.
  uint32_t id_at = v1 ? 20 : 12;
  uint32_t width_at = v1 ? 88 : 76;
  if (size >= id_at + 4) state->track_id = mp4__be32(body + id_at);
  // Width and height are 16.16 fixed-point numbers of four bytes each. Only their whole parts are
  // read, so the body need only reach the first two bytes of the height, which is width_at + 6.
  if (size < width_at + 6) return;
  int32_t width = mp4__be16(body + width_at);
  int32_t height = mp4__be16(body + width_at + 4);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: Size: %dx%d ", width, height);
  // Tracks without a picture carry zeros here and must not wipe out the size found in a video
  // track.
  if (width != 0 && height != 0) {
    state->info->width = width;
    state->info->height = height;
  }
}

void mp4_parse_mehd(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  const uint8_t *body = state->payload;
  uint64_t fragment_duration;
  if (body[0] == 1) {
    if (state->payload_size < 12) return;
    fragment_duration = mp4__be64(body + 4);
  } else {
    if (state->payload_size < 8) return;
    fragment_duration = mp4__be32(body + 4);
  }
  // The duration is counted in the timescale of "mvhd", so this box is of use only after that one
  // has been read.
  if (state->timescale == 0) return;
  uint64_t timescale = static_cast<uint64_t>(state->timescale);
  uint64_t seconds = (fragment_duration + 500u) / timescale;
  // Fills in only what "mvhd" left unknown, so that derive_rates has a duration to divide by. At a
  // timescale of 1000, a value of 90700 gives 91200 / 1000 = 91 seconds, stored as 91000 units.
  if (state->movie_duration == 0) state->movie_duration = static_cast<int64_t>(timescale * seconds);
  if (seconds != 0) mp4__replace_text(&state->info->duration, upnp_duration_to_string(seconds * 1000u));
}

void mp4_parse_hdlr(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  // Twelve bytes cover version and flags, the component type at 4 and the handler type at 8.
  if (!mp4__read_body(file, header, end, state) || state->payload_size < 12) return;
  const uint8_t *body = state->payload;
  // QuickTime files carry a second "hdlr" in "minf" for the data handler
  // ("dhlr", subtype "alis" or "url "): it says how the media is stored,
  // not what it is, and must not hide the track's media handler from the
  // sample tables that follow it.
  if (memcmp(body + 4, "dhlr", 4) == 0) return;
  memcpy(state->handler, body + 8, 4);
  state->handler[4] = '\0';
  mp4_media_info *info = state->info;
  bool video = memcmp(state->handler, "vide", 4) == 0;
  bool sound = memcmp(state->handler, "soun", 4) == 0;
  if (video) info->has_video = 1;
  if (sound) {
    info->has_audio = 1;
    // The number comes from the "tkhd" read last, which is expected ahead of "mdia" in its track.
    state->audio_track_id = state->track_id;
  }
  if (!video && !sound) return;
  // The body is no longer needed; the readers below replace the payload.
  int64_t stsd_at = state->stsd_at, stts_at = state->stts_at, stsz_at = state->stsz_at;
  reread_table(file, state, stsd_at, "stsd", mp4_parse_stsd);
  reread_table(file, state, stts_at, "stts", mp4_parse_stts);
  reread_table(file, state, stsz_at, "stsz", mp4_parse_stsz);
}

// ---- Entry ----

void mp4_media_info_release(mp4_media_info *info) noexcept {
  // Frees the listed texts and sets their fields to null, so a second call does no harm. The
  // structure itself and its path are left to the caller.
  if (!info) return;
  char **texts[] = {&info->title,       &info->artist, &info->album,    &info->genre,       &info->author,
                    &info->description, &info->date,   &info->duration, &info->album_artist};
  for (char **text : texts) mp4__replace_text(text, nullptr);
}

// The caller must pass info with its text fields null or holding owned texts, because readers free
// the old value when they replace one. Texts set here stay with info until mp4_media_info_release.
// There is no result code: a failed stat leaves info untouched, and a failed open leaves only
// path, time and size set.
void mp4_get_metadata(const char *path, mp4_media_info *info) noexcept {
  if (!path || !info) return;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: scanning %s ", path);
  mp4_parse_state state;
  // The zeros are meaningful: position 0 is the start of the file, depth 0 the outermost level,
  // and null pointers mean there is nothing to free yet.
  memset(&state, 0, sizeof state);
  state.info = info;
  upnp_file_info stat;
  if (upnp_file_stat(path, &stat) != 0) return;
  info->path = path;
  info->modification_time = stat.modification_time;
  info->file_size = stat.size;
  upnp_buffered_file *file = upnp_file_open_read_b(path, MP4_READ_BUFFER_SIZE);
  if (!file) return;
  // The whole file is the outermost level, so its size serves as that level's end.
  mp4_atom_get_metadata(file, nullptr, info->file_size, &state);
  derive_rates(&state);
  system_from_extension(info, path);
  // Gets the open file as well as the state, so it has to run before the file is closed and the
  // state's buffers are freed.
  mp4_enhance_aac(&state, file);
  mp4_map_profile(info);
  mp4__drop_payload(&state);
  if (state.compatible_brands) upnp_free_impl(state.compatible_brands);
  upnp_file_close_b(file);
}
