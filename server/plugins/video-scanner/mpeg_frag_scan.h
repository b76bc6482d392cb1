#pragma once

#include <cstdint>

struct upnp_file;

// Cuts an MPEG-2 program stream of 2048-byte packs (a DVD title set file or
// a recording in that layout) into fragments wherever the system clock
// reference or the group-of-pictures time code jumps, so that a caller can
// tell whether a recording was edited together from pieces. The work is
// traced to "scan.log" in the folder of the log file ("/tmp", the log's
// default folder, when the log goes to standard output). One scan runs at
// a time.

// Bytes of the scanner's read buffer.
constexpr int32_t MPEG_FRAG_BUFFER_SIZE = 131072;
// Clock references further apart than this (90 kHz ticks) between two packs
// cut the stream; so do time codes further apart than MPEG_FRAG_TC_JUMP_MS.
constexpr int64_t MPEG_FRAG_SCR_JUMP = 43885;
constexpr int64_t MPEG_FRAG_TC_JUMP_MS = 2000;
// Bytes of a DVD pack; packs elsewhere are ignored.
constexpr int64_t MPEG_FRAG_PACK_SIZE = 2048;
// Bytes of a formatted trace line, its NUL included.
constexpr int32_t MPEG_TRACE_LINE_SIZE = 1024;

// A time code of a group-of-pictures header.
struct MpegTimeCode {
  uint8_t hours, minutes, seconds, pictures;
};

// One fragment; the list belongs to the caller of MpegScanFrags, who frees
// it with MpegFreeFrags.
struct MpegFrag {
  int64_t start;           // file offset of the fragment's first pack
  MpegTimeCode start_tc;
  int64_t end;             // file offset where the next fragment begins
  MpegTimeCode end_tc;
  int64_t clock_jump;      // 90 kHz ticks of the jump that ended it, 0 for none
  int64_t time_code_jump;  // ms of the time-code jump that ended it, 0 for none
  MpegFrag *next;
};
static_assert(sizeof(MpegFrag) == 56, "the list node of the fragment list");

// The scanner's process-wide context, zeroed at the start of each scan.
struct Mpeg2ScnCtx {
  upnp_file *file;
  int64_t file_size;
  int64_t bytes_read;  // file offset of the end of the data in the buffer
  uint8_t *buffer;
  uint32_t in_buffer;
  uint32_t position;  // in the buffer
  int64_t previous_scr, last_scr;
  int64_t previous_pack, last_pack;  // 9 bytes into the last two packs taken
  int64_t previous_tc_ms, last_tc_ms;
  int64_t previous_gop, last_gop;  // just after the last two GOP headers taken
  MpegFrag *head, *tail;
  MpegTimeCode fragment_start_tc;
  int64_t fragment_start;
  MpegTimeCode last_tc;  // of the last GOP header read
  int32_t first_tc_pending;
  upnp_file *trace;
};

// Scans the file; on success stores the fragment list in *list and returns
// 1; returns 0 with *list null when the file cannot be examined or opened,
// is empty, or the buffer cannot be allocated.
int32_t MpegScanFrags(const char *path, MpegFrag **list) noexcept;

// 1 when the file has more than one fragment, else 0. Writes an empty line
// to the trace and closes it.
int32_t MpegHasFragments(const char *path) noexcept;

// As MpegHasFragments; for more than one fragment the trace also gets "The
// mpeg has discontinuities. Should generate an IFO file here. \n".
int32_t MpegCheckDiscontinuities(const char *path) noexcept;

// Writes one trace line per fragment and the total of their time-code
// spans.
void MpegPrintFrags(const MpegFrag *list) noexcept;

// Frees every node of the list.
void MpegFreeFrags(MpegFrag *list) noexcept;

// Writes one formatted line (cut to 1023 characters) to the trace, opening
// it when needed; nothing when it cannot be opened.
void MpegTrace(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Closes the open fragment at the previous pack position and opens the next
// one there; the jumps are recorded with the closed fragment.
void MpegAddFrag(int64_t clock_jump, int64_t time_code_jump) noexcept;

// Read the pack header after a pack start code, and the group-of-pictures
// header after its start code, at the scan's read position.
void MpegGetSCR() noexcept;
void MpegGetTimeCode() noexcept;

// The path of the trace file (a new text the caller frees).
[[nodiscard]] char *MpegTracePath() noexcept;
