// Feeds arbitrary bytes to the MPEG transport stream walk (written to a file,
// which the walk reads and refills from) and to each elementary-stream
// header reader. Every read must stay inside the data, every search and
// resynchronisation must end, and the record must stay plausible.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpeg_bit_reader.h"
#include "mpeg_clock.h"
#include "mpeg_es_headers.h"
#include "mpeg_test_support.h"
#include "mpeg_ts_walk.h"
#include "scan_mpeg.h"
#include "upnp_mem.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

using Copy = zm_mpeg_test::ReaderOverCopy;

void read_headers(const uint8_t *data, size_t size) {
  mpeg_stream_info info{};
  {
    Copy c(data, size);
    mpeg_parse_sequence_header(&c.reader, &info);
  }
  {
    Copy c(data, size);
    h264_parse_sps(&c.reader, &info, static_cast<int32_t>(size));
  }
  for (int32_t id : {MPEG_SUBSTREAM_AC3, MPEG_SUBSTREAM_DTS, MPEG_SUBSTREAM_LPCM}) {
    Copy c(data, size);
    mpeg_parse_private_audio(&c.reader, &info, id, size > 1 ? data[1] : 0);
  }
  {
    Copy c(data, size);
    while (!mpeg_bits_at_end(&c.reader)) {
      mpeg_parse_audio_header(&info, mpeg_bits_peek(&c.reader, 32));
      h264_read_se(&c.reader);
    }
  }
  for (int32_t version : {MPEG_PES_MPEG1, MPEG_PES_MPEG2}) {
    Copy c(data, size);
    int32_t count = 100;
    mpeg_skip_pes_header(&c.reader, &count, version);
    if (count < 0) __builtin_trap();
    while (mpeg_next_start_code(&c.reader) != MPEG_NO_START_CODE && !mpeg_bits_at_end(&c.reader))
      mpeg_bits_read(&c.reader, 8);
    mpeg_find_start_code(&c.reader, MPEG_PACK_START_CODE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zmfuzz.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) abort();
    g_dir = dir.data();
    g_path = g_dir + "/stream.ts";
    atexit(remove_scratch);
    return true;
  }();
  (void)ready;

  read_headers(data, size);

  // An odd first byte repeats the input past several buffers, so that the
  // refills, the resynchronisation across them and the read of the last
  // packets run too.
  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  size_t written = 0;
  do {
    written += fwrite(data, 1, size, file);
  } while (size > 0 && (data[0] & 1) && written < 3 * MPEG_BUFFER_SIZE);
  fclose(file);

  mpeg_stream_info info{};
  int64_t duration = 0;
  if (!zm_mpeg_test::walk_ts_file(g_path, &info, &duration)) return 0;
  if (info.kind < MPEG_KIND_NONE || info.kind > MPEG_KIND_TS_PROGRAMS) __builtin_trap();
  if (info.video_streams < 0 || info.video_streams > TS_MAX_STREAMS) __builtin_trap();
  if (info.audio_streams < 0 || info.audio_streams > TS_MAX_STREAMS) __builtin_trap();
  if (duration < 0) __builtin_trap();
  return 0;
}
