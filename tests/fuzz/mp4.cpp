// Feeds arbitrary bytes to the MP4 parser as a whole file (the parser reads
// files, not buffers) and checks the record it gives back (the file size,
// embedded art only inside the file, a rating of at most 5), then builds
// the catalogue item from it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "db_object.h"
#include "scan_mp4.h"
#include "upnp_mem.h"

namespace {

// One file per fuzzing process, rewritten for every input.
std::string make_file() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz_mp4.XXXXXX.mp4";
  std::string buffer = pattern;
  int fd = mkstemps(&buffer[0], 4);
  if (fd < 0) abort();
  close(fd);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = [] {
    upnp_mem_init();
    std::string made = make_file();
    atexit([] { unlink(path.c_str()); });
    return made;
  }();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);

  mp4_media_info info;
  memset(&info, 0, sizeof info);
  mp4_get_metadata(path.c_str(), &info);
  if (info.file_size != static_cast<int64_t>(size)) __builtin_trap();
  if (info.art_length != 0 &&
      (info.art_offset == 0 || static_cast<uint64_t>(info.art_offset) + info.art_length > size))
    __builtin_trap();
  if (info.rating > 5) __builtin_trap();
  const char *texts[] = {info.title, info.artist, info.album, info.genre, info.author,
                         info.description, info.date, info.duration};
  for (const char *text : texts)
    if (text) (void)strlen(text);
  // The item built from the record takes its texts over.
  db_object *object = mp4_create_object(path.c_str(), &info);
  if (!object || !db_object_get_prop(object, DB_PROP_DC_TITLE)) __builtin_trap();
  db_object_release(object);
  mp4_media_info_release(&info);
  return 0;
}
