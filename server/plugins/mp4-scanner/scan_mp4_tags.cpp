// Tags and cover art of the MP4 parser: the iTunes-style item list
// ("moov/udta/meta/ilst", one atom per item, the value in a "data" box),
// QuickTime's texts straight in "udta" (length, language, text) and the
// 3GPP user-data boxes ("udta" children with a language code).

#include <cstdio>
#include <cstring>
#include <memory>

#include "scan_mp3.h"
#include "scan_mp4.h"
#include "scan_mp4_int.h"
#include "upnp_charset.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

// Item-list atoms: the contained "data" box's size, type, type indicator
// and locale come first, the value follows.
constexpr uint32_t k_item_value_at = 16;
// 3GPP text boxes: version and flags, the packed language, then the text.
constexpr uint32_t k_3gpp_text_at = 6;
// The cover's first bytes that are checked: JPEG start of image, an APP0
// marker, its length, and the "JFIF" identifier with its terminating 0.
constexpr uint32_t k_cover_probe = 12;

// QuickTime's own user-data texts ("moov/udta/\xA9nam" of a .mov): a 16-bit
// length, a 16-bit language code, then the text, without a "data" box.
constexpr uint32_t k_quicktime_text_at = 4;

// True when the body holds the item list's "data" box rather than
// QuickTime's length and language.
bool holds_data_box(const mp4_parse_state *state) {
  if (state->payload_size < k_item_value_at || memcmp(state->payload + 4, "data", 4) != 0) return false;
  uint32_t size = mp4__be32(state->payload);
  return size >= k_item_value_at && size <= state->payload_size;
}

// The value of a text atom in either form as a new text (it ends at its
// first 0 byte, as text values do); null when the body holds no value.
char *item_text(const mp4_parse_state *state) {
  uint32_t at = k_item_value_at, n = 0;
  if (holds_data_box(state)) {
    n = state->payload_size - k_item_value_at;
  } else if (state->payload_size > k_quicktime_text_at) {
    at = k_quicktime_text_at;
    n = mp4__be16(state->payload);
    if (n > state->payload_size - at) n = state->payload_size - at;
  }
  if (n == 0) return nullptr;
  char *text = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
  if (!text) return nullptr;
  memcpy(text, state->payload + at, n);
  text[n] = '\0';
  return text;
}

// Reads an item-list text atom into *field; keep_first leaves a field that
// already holds text alone.
void read_item_text(upnp_buffered_file *file, const mp4_box_header *header, int64_t end, mp4_parse_state *state,
                    char **field, bool keep_first) {
  if (!mp4__read_body(file, header, end, state)) return;
  if (keep_first && *field && **field) return;
  char *text = item_text(state);
  if (text) mp4__replace_text(field, text);
}

void read_3gpp_text(upnp_buffered_file *file, const mp4_box_header *header, int64_t end, mp4_parse_state *state,
                    char **field) {
  if (!mp4__read_body(file, header, end, state) || state->payload_size < 8) return;
  mp4_3gpp_text(state->payload + k_3gpp_text_at, state->payload_size - k_3gpp_text_at, field);
}

// Ratings stored as percentages map onto five stars.
uint32_t stars_of(int32_t value, uint32_t current) {
  if (value >= 1 && value <= 5) return static_cast<uint32_t>(value);
  if (value < 11 || value > 100) return current;
  if (value > 90) return 5;
  if (value > 70) return 4;
  if (value > 50) return 3;
  if (value > 30) return 2;
  return 1;
}

}  // namespace

void mp4_parse__nam(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  // A title from the 3GPP "titl" box, or an earlier "©nam", is kept.
  read_item_text(file, header, end, state, &state->info->title, true);
}

void mp4_parse__ART(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_item_text(file, header, end, state, &state->info->artist, false);
}

void mp4_parse__alb(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_item_text(file, header, end, state, &state->info->album, false);
}

void mp4_parse__gen(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_item_text(file, header, end, state, &state->info->genre, false);
}

void mp4_parse__day(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_item_text(file, header, end, state, &state->info->date, false);
  // Taggers mostly write the year alone; the catalogue keeps whole dates,
  // so a year stands for its first day, as in the other parsers.
  const char *date = state->info->date;
  if (!date || strnlen(date, 10) >= 10) return;
  for (int i = 0; i < 4; ++i)
    if (date[i] < '0' || date[i] > '9') return;
  char text[16];
  snprintf(text, sizeof text, "%.4s-01-01", date);
  char *year = upnp_strdup_impl(text);
  if (year) mp4__replace_text(&state->info->date, year);
}

void mp4_parse_gnre(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  // The value is a 16-bit ID3v1 genre number plus one, not text. A "gnre"
  // without a "data" box is the 3GPP text form, whose bytes are no number.
  if (state->payload_size < k_item_value_at + 2 || memcmp(state->payload + 4, "data", 4) != 0) return;
  uint32_t number = mp4__be16(state->payload + k_item_value_at);
  if (number == 0 || number > static_cast<uint32_t>(ID3_GENRE_COUNT)) return;
  char *text = upnp_strdup_impl(g_GenreList[number - 1]);
  if (text) mp4__replace_text(&state->info->genre, text);
}

void mp4_parse_trkn(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state) || state->payload_size < k_item_value_at + 4) return;
  state->info->track_number = mp4__be32(state->payload + k_item_value_at);
}

void mp4_parse_cpil(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state) || state->payload_size < k_item_value_at + 1) return;
  state->info->compilation = state->payload[k_item_value_at];
}

void mp4_parse_rate(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  std::unique_ptr<char, upnp_mem_deleter> text(item_text(state));
  if (!text) return;
  int32_t value = upnp_string_to_int(text.get(), nullptr);
  state->info->rating = stars_of(value, state->info->rating);
}

void mp4_parse_titl(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_3gpp_text(file, header, end, state, &state->info->title);
}

void mp4_parse_auth(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_3gpp_text(file, header, end, state, &state->info->author);
}

void mp4_parse_dscp(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_3gpp_text(file, header, end, state, &state->info->description);
}

void mp4_parse_perf(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  read_3gpp_text(file, header, end, state, &state->info->artist);
}

void mp4_parse_cprt(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  // The copyright notice takes the description's place.
  read_3gpp_text(file, header, end, state, &state->info->description);
}

void mp4_parse_yrrc(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  // 3GPP writes the year right behind version and flags (a body of 6
  // bytes); an 8-byte body carries it behind a language code.
  uint32_t year_at;
  if (state->payload_size == 6) {
    year_at = 4;
  } else if (state->payload_size == 8) {
    year_at = 6;
  } else {
    return;
  }
  char text[16];
  snprintf(text, sizeof text, "%04d-01-01", static_cast<int>(mp4__be16(state->payload + year_at)));
  char *date = upnp_strdup_impl(text);
  if (date) mp4__replace_text(&state->info->date, date);
}

void mp4_parse_covr(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (header->size == 0 || header->size == 1) {
    mp4__read_body(file, header, end, state);
    return;
  }
  int64_t body = static_cast<int64_t>(header->size) - 8;
  if (body > end - state->position) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:MP4: No Memory to allocate ");
    mp4__end_level(file, end, state);
    return;
  }
  // The picture is the value of the "data" box: from behind its header to
  // the end of "covr". The atoms after "covr" are read as usual; the
  // picture does not run on into them.
  int64_t offset = state->position + k_item_value_at;
  int64_t length = body - k_item_value_at;
  mp4__seek(file, state, state->position + body);
  mp4_media_info *info = state->info;
  // Album-art delivery serves these bytes straight from the file: they are
  // kept only when they lie inside it.
  if (length <= 0 || offset + length > info->file_size || offset + length > static_cast<int64_t>(UINT32_MAX)) {
    info->art_offset = 0;
    info->art_length = 0;
    return;
  }
  info->art_offset = static_cast<uint32_t>(offset);
  info->art_length = static_cast<uint32_t>(length);
  mp4_parse_scan_cover(file, &info->art_length, &info->art_offset);
}

void mp4_parse_scan_cover(upnp_buffered_file *file, uint32_t *art_length, uint32_t *art_offset) noexcept {
  static const uint8_t jpeg_app0[] = {0xFF, 0xD8, 0xFF, 0xE0};
  int64_t back = upnp_file_tell_b(file);
  uint8_t head[k_cover_probe];
  bool jfif = upnp_file_seek_b(file, *art_offset, UPNP_SEEK_SET) >= 0 &&
              upnp_file_read_b(file, head, k_cover_probe) == static_cast<int32_t>(k_cover_probe) &&
              memcmp(head, jpeg_app0, 4) == 0 && memcmp(head + 6, "JFIF", 5) == 0;
  if (!jfif) {
    *art_offset = 0;
    *art_length = 0;
  }
  upnp_file_seek_b(file, back, UPNP_SEEK_SET);
}

void mp4_3gpp_text(const uint8_t *bytes, uint32_t length, char **field) noexcept {
  mp4__replace_text(field, nullptr);
  if (!bytes || length == 0) return;
  char *text;
  bool utf16 = length >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
  if (utf16) {
    // The byte-order mark says how to read the units; a mark of FE FF
    // means big-endian, whatever the host.
    text = upnp_string_utf16_bytes_to_utf8(bytes, length, 1);
  } else {
    text = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(length) + 2));
    if (text) {
      memcpy(text, bytes, length);
      text[length] = '\0';
      text[length + 1] = '\0';
      for (char *c = text; *c; ++c)
        if (static_cast<uint8_t>(*c) < 32) *c = '.';
    }
  }
  if (text && !*text) {
    upnp_free_impl(text);
    text = nullptr;
  }
  *field = text;
}
