#include "mpeg_frag_scan.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

Mpeg2ScnCtx g_ctx;
// One scan at a time; the entry points call each other.
std::recursive_mutex g_lock;

const char kTraceName[] = "scan.log";
const char kDefaultTraceFolder[] = "/tmp";
const char kDiscontinuities[] = "The mpeg has discontinuities. Should generate an IFO file here. \n";

int64_t read_offset() { return g_ctx.bytes_read - g_ctx.in_buffer + g_ctx.position; }

bool at_end() { return read_offset() >= g_ctx.file_size; }

// Refills the buffer with the next bytes of the file; false at its end.
bool refill() {
  if (g_ctx.bytes_read >= g_ctx.file_size) return false;
  int32_t got = upnp_file_read_fully(g_ctx.file, g_ctx.buffer, MPEG_FRAG_BUFFER_SIZE);
  if (got <= 0) {
    // A failed read ends the scan as the end of the file does.
    g_ctx.bytes_read = g_ctx.file_size;
    g_ctx.in_buffer = 0;
    g_ctx.position = 0;
    return false;
  }
  g_ctx.bytes_read += got;
  g_ctx.in_buffer = static_cast<uint32_t>(got);
  g_ctx.position = 0;
  return true;
}

uint8_t read_byte() {
  if (g_ctx.position >= g_ctx.in_buffer && !refill()) return 0;
  return g_ctx.buffer[g_ctx.position++];
}

uint32_t read_be32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | read_byte();
  return value;
}

void skip(uint32_t n) {
  while (n > 0) {
    if (g_ctx.position >= g_ctx.in_buffer && !refill()) return;
    uint32_t here = g_ctx.in_buffer - g_ctx.position;
    uint32_t step = n < here ? n : here;
    g_ctx.position += step;
    n -= step;
  }
}

int64_t time_code_ms(const MpegTimeCode &tc) {
  return (static_cast<int64_t>(tc.hours) * 3600 + tc.minutes * 60 + tc.seconds) * 1000 + tc.pictures * 36;
}

void close_trace() {
  if (g_ctx.trace) upnp_file_close(g_ctx.trace);
  g_ctx.trace = nullptr;
}

// Scans and counts the fragments; the list is freed. -1 when the file
// could not be scanned.
int32_t count_fragments(const char *path) {
  MpegFrag *list = nullptr;
  if (!MpegScanFrags(path, &list)) return -1;
  int32_t count = 0;
  for (MpegFrag *f = list; f; f = f->next) ++count;
  MpegFreeFrags(list);
  return count;
}

}  // namespace

char *MpegTracePath() noexcept {
  const char *log = upnp_log_get_filename();
  const char *slash = log ? strrchr(log, '/') : nullptr;
  // Logging to standard output: the folder the log file has by default.
  const char *folder = slash ? log : kDefaultTraceFolder;
  size_t folder_length = slash ? static_cast<size_t>(slash - log) : strlen(kDefaultTraceFolder);
  size_t size = folder_length + 1 + sizeof kTraceName;
  char *path = static_cast<char *>(upnp_malloc_impl(size));
  if (!path) return nullptr;
  snprintf(path, size, "%.*s/%s", static_cast<int>(folder_length), folder, kTraceName);
  return path;
}

void MpegTrace(const char *format, ...) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (!format) return;
  if (!g_ctx.trace) {
    char *path = MpegTracePath();
    if (!path) return;
    g_ctx.trace = upnp_file_open_append(path);
    upnp_free_impl(path);
    if (!g_ctx.trace) return;
  }
  char line[MPEG_TRACE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (n < 0) return;
  int32_t length = n < MPEG_TRACE_LINE_SIZE ? n : MPEG_TRACE_LINE_SIZE - 1;
  upnp_file_seek(g_ctx.trace, 0, UPNP_SEEK_END);
  upnp_file_write(g_ctx.trace, line, length);
}

void MpegAddFrag(int64_t clock_jump, int64_t time_code_jump) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (g_ctx.head && g_ctx.previous_pack - g_ctx.fragment_start < 10) return;
  MpegFrag *frag = static_cast<MpegFrag *>(upnp_malloc_impl(sizeof(MpegFrag)));
  if (!frag) {
    MpegTrace("out of memory at MpegAddFrag\n");
    return;
  }
  frag->start = g_ctx.fragment_start != 0 ? g_ctx.fragment_start - 9 : 0;
  frag->start_tc = g_ctx.fragment_start_tc;
  frag->end = g_ctx.previous_pack;
  frag->end_tc = g_ctx.last_tc;
  frag->clock_jump = clock_jump;
  frag->time_code_jump = time_code_jump;
  frag->next = nullptr;
  if (g_ctx.tail) {
    g_ctx.tail->end -= 9;
    g_ctx.tail->next = frag;
  } else {
    g_ctx.head = frag;
  }
  g_ctx.tail = frag;
  g_ctx.fragment_start = g_ctx.previous_pack;
  g_ctx.fragment_start_tc = g_ctx.last_tc;
}

void MpegGetSCR() noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  uint8_t b[5];
  for (uint8_t &byte : b) byte = read_byte();
  if ((b[0] >> 6) != 1) return;  // not an MPEG-2 pack
  int64_t scr = static_cast<int64_t>((b[0] >> 3) & 7) << 30 | static_cast<int64_t>(b[0] & 3) << 28 |
                static_cast<int64_t>(b[1]) << 20 | static_cast<int64_t>(b[2] >> 3) << 15 |
                static_cast<int64_t>(b[2] & 3) << 13 | static_cast<int64_t>(b[3]) << 5 | (b[4] >> 3);
  int64_t position = read_offset();
  // Packs are expected every 2048 bytes. Once two are taken, a pack off
  // that grid is ignored; one the byte scan passed over (its start code
  // hidden behind a header of the video that it cuts) leaves the grid as
  // it was.
  if (g_ctx.previous_pack != 0 &&
      (position <= g_ctx.last_pack || (position - g_ctx.last_pack) % MPEG_FRAG_PACK_SIZE != 0))
    return;
  g_ctx.previous_pack = g_ctx.last_pack;
  g_ctx.last_pack = position;
  g_ctx.previous_scr = g_ctx.last_scr;
  g_ctx.last_scr = scr;
  int64_t jump = g_ctx.last_scr - g_ctx.previous_scr;
  if (g_ctx.previous_pack != 0 && position != 0 && (jump > MPEG_FRAG_SCR_JUMP || jump < -MPEG_FRAG_SCR_JUMP))
    MpegAddFrag(jump, 0);
}

void MpegGetTimeCode() noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  uint32_t word = read_be32();
  g_ctx.last_tc.hours = static_cast<uint8_t>((word >> 26) & 31);
  g_ctx.last_tc.minutes = static_cast<uint8_t>((word >> 20) & 63);
  g_ctx.last_tc.seconds = static_cast<uint8_t>((word >> 13) & 63);
  g_ctx.last_tc.pictures = static_cast<uint8_t>((word >> 7) & 63);
  if (read_be32() != 0x00000100) return;
  g_ctx.previous_gop = g_ctx.last_gop;
  g_ctx.last_gop = read_offset();
  g_ctx.previous_tc_ms = g_ctx.last_tc_ms;
  g_ctx.last_tc_ms = time_code_ms(g_ctx.last_tc);
  if (g_ctx.first_tc_pending) {
    g_ctx.first_tc_pending = 0;
    g_ctx.fragment_start_tc = g_ctx.last_tc;
  }
  int64_t jump = g_ctx.last_tc_ms - g_ctx.previous_tc_ms;
  if (g_ctx.previous_gop != 0 && g_ctx.last_gop != 0 &&
      (jump > MPEG_FRAG_TC_JUMP_MS || jump < -MPEG_FRAG_TC_JUMP_MS))
    MpegAddFrag(0, jump);
}

int32_t MpegScanFrags(const char *path, MpegFrag **list) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (list) *list = nullptr;
  if (!path || !list) return 0;
  upnp_file *trace = g_ctx.trace;
  memset(&g_ctx, 0, sizeof g_ctx);
  g_ctx.trace = trace;
  upnp_file_info st;
  if (upnp_file_stat(path, &st) != 0 || st.size == 0) return 0;
  g_ctx.file_size = st.size;
  g_ctx.buffer = static_cast<uint8_t *>(upnp_malloc_impl(MPEG_FRAG_BUFFER_SIZE));
  if (!g_ctx.buffer) return 0;
  g_ctx.file = upnp_file_open_read(path);
  if (!g_ctx.file) {
    upnp_free_impl(g_ctx.buffer);
    g_ctx.buffer = nullptr;
    return 0;
  }
  MpegTrace("scaning file - %s\n", path);
  g_ctx.first_tc_pending = 1;

  // The walk goes on to the last byte of the file, so that the bytes of
  // the last buffer are scanned too.
  // A picture start code's 00 may be the first byte of the next start
  // code (a pack header that cuts the picture's data): it is read again.
  bool zero_carried = false;
  while (!at_end()) {
    uint32_t window = 0;
    for (int i = zero_carried ? 1 : 0; i < 4; ++i) window = window << 8 | read_byte();
    zero_carried = false;
    while ((window & 0xFFFFFF00u) != 0x00000100u && !at_end()) window = window << 8 | read_byte();
    if ((window & 0xFFFFFF00u) != 0x00000100u) break;
    uint32_t code = window & 0xFF;
    if (code == 0xB3) {
      skip(10);
    } else if (code == 0xB8) {
      MpegGetTimeCode();
    } else if (code == 0xB9) {
      break;
    } else if (code == 0xBA) {
      MpegGetSCR();
    } else if (code == 0x00) {
      zero_carried = true;
    } else if (code >= 0xBB && code != 0xE0) {
      uint32_t length = static_cast<uint32_t>(read_byte()) << 8;
      length |= read_byte();
      skip(length);
    }
  }
  g_ctx.previous_pack = g_ctx.file_size;
  MpegAddFrag(0, 0);
  // Fewer than 10 bytes after the last cut make no fragment of their own:
  // the last fragment takes them, so the list still reaches the file's end.
  if (g_ctx.tail) g_ctx.tail->end = g_ctx.file_size;
  upnp_free_impl(g_ctx.buffer);
  g_ctx.buffer = nullptr;
  upnp_file_close(g_ctx.file);
  g_ctx.file = nullptr;
  *list = g_ctx.head;
  g_ctx.head = g_ctx.tail = nullptr;
  return 1;
}

int32_t MpegHasFragments(const char *path) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  int32_t count = count_fragments(path);
  MpegTrace("\n");
  close_trace();
  return count > 1 ? 1 : 0;
}

int32_t MpegCheckDiscontinuities(const char *path) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  int32_t count = count_fragments(path);
  if (count > 1) MpegTrace("%s", kDiscontinuities);
  MpegTrace("\n");
  close_trace();
  return count > 1 ? 1 : 0;
}

void MpegPrintFrags(const MpegFrag *list) noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  int64_t total = 0;
  for (const MpegFrag *f = list; f; f = f->next) {
    MpegTrace("%08llx..%08llx %02d.%02d.%02d:%02d - %02d.%02d.%02d:%02d %lld %lld\n",
              static_cast<long long>(f->start), static_cast<long long>(f->end), f->start_tc.hours,
              f->start_tc.minutes, f->start_tc.seconds, f->start_tc.pictures, f->end_tc.hours, f->end_tc.minutes,
              f->end_tc.seconds, f->end_tc.pictures, static_cast<long long>(f->clock_jump),
              static_cast<long long>(f->time_code_jump));
    int64_t span = time_code_ms(f->end_tc) - time_code_ms(f->start_tc);
    total += span < 0 ? -span : span;
  }
  MpegTrace("Total duration %lld.%03d sec\n", static_cast<long long>(total / 1000), static_cast<int>(total % 1000));
}

void MpegFreeFrags(MpegFrag *list) noexcept {
  while (list) {
    MpegFrag *next = list->next;
    upnp_free_impl(list);
    list = next;
  }
}
