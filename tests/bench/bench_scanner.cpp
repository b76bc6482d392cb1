// Files per second of the MP3 and JPEG parser entries over 1,000 files each
// from a warm page cache: the tagged song and the camera-like picture are
// made once with ffmpeg, ImageMagick and exiftool, copied 1,000 times into a
// folder under the build tree, read once, then parsed in every iteration.
// The hand-over to the catalogue is the stand-in that drops the object, so
// the figure is the parser's own cost.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan_jpeg.h"
#include "scan_mp3.h"
#include "upnp_mem.h"

namespace {

constexpr int kFiles = 1000;

bool run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct MediaSet {
  std::string dir;
  std::vector<std::string> mp3, jpeg;
  std::string error;

  MediaSet() {
    upnp_mem_init();
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0 ||
        access("/usr/bin/exiftool", X_OK) != 0) {
      error = "ffmpeg, /usr/bin/convert and exiftool are needed to make the media";
      return;
    }
    dir = std::string(ZM_BINARY_DIR) + "/bench-media-scanner";
    run("rm -rf '" + dir + "'");
    mkdir(dir.c_str(), 0777);
    std::string song = dir + "/song.mp3", cover = dir + "/cover.jpg", photo = dir + "/photo.jpg";
    bool ok = run("/usr/bin/convert -size 300x300 plasma:fractal '" + cover + "'") &&
              run("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=5 -i '" + cover +
                  "' -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy -id3v2_version 3 -metadata title=Song "
                  "-metadata artist=Artist -metadata album=Album -metadata genre=Rock -metadata track=1/9 "
                  "-metadata date=2020 '" + song + "'") &&
              run("/usr/bin/convert -size 1024x768 gradient:blue-yellow '" + photo + "'") &&
              run("/usr/bin/exiftool -q -overwrite_original -Orientation#=6 '-DateTimeOriginal=2021:07:01 10:11:12' "
                  "-Model=Bench '-ThumbnailImage<=" + cover + "' -XMP-dc:Title=Photo '" + photo + "'");
    if (!ok) {
      error = "making the media failed";
      return;
    }
    for (int i = 0; i < kFiles && ok; ++i) {
      char name[64];
      snprintf(name, sizeof name, "/s%04d.mp3", i);
      mp3.push_back(dir + name);
      snprintf(name, sizeof name, "/p%04d.jpg", i);
      jpeg.push_back(dir + name);
    }
    ok = run("cd '" + dir + "' && for i in $(seq -f %04g 0 999); do cp song.mp3 s$i.mp3; cp photo.jpg p$i.jpg; done");
    if (!ok) error = "copying the media failed";
  }
  ~MediaSet() {
    if (!dir.empty()) run("rm -rf '" + dir + "'");
  }
};

MediaSet &media() {
  static MediaSet set;
  return set;
}

void parse_all(benchmark::State &state, const std::vector<std::string> &files,
               int32_t (*entry)(const char *, int32_t, char)) {
  if (!media().error.empty()) {
    state.SkipWithError(media().error.c_str());
    return;
  }
  for (const std::string &f : files) entry(f.c_str(), 0, 'A');  // warms the page cache
  for (auto _ : state) {
    for (const std::string &f : files) benchmark::DoNotOptimize(entry(f.c_str(), 0, 'A'));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files.size()),
                                                 benchmark::Counter::kIsRate);
}

void BM_ParseMp3Files(benchmark::State &state) { parse_all(state, media().mp3, db_add_mp3); }
void BM_ParseJpegFiles(benchmark::State &state) { parse_all(state, media().jpeg, db_add_jpg); }

BENCHMARK(BM_ParseMp3Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJpegFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
