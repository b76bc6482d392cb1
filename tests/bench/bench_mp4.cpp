// Parse time and peak memory of the MP4 parser on a two-hour movie: tiny
// picture, low rates, so the file stays small on disk (about 8 MB) while
// its sample tables are as long as a real film's (180000 video and 310000
// audio samples, each with a size and a chunk offset). The movie is made
// by ffmpeg in a scratch folder of the build tree (or in ZM_BENCH_DIR) and
// removed at the end. Run it from a Release build.
//
// peak_kib is the growth of the peak resident set during one parse in a
// fresh child process (the peak is reset first): the largest box body the
// parser holds, its read buffer and the pages the parse touches.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "scan_mp4.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

std::string g_movie;
// Measured once before any parse of this process.
long g_peak_kib = -1;

void parse_once() {
  mp4_media_info info;
  memset(&info, 0, sizeof info);
  mp4_get_metadata(g_movie.c_str(), &info);
  benchmark::DoNotOptimize(info.total_kbps);
  mp4_media_info_release(&info);
}

// Peak growth of one parse in a fresh child: in this process the heap
// would already hold the freed bodies of earlier parses.
long peak_growth_kib() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    long before = zm_test::status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    parse_once();
    long growth = zm_test::status_kib("VmHWM") - before;
    ssize_t n = write(pipe_fds[1], &growth, sizeof growth);
    _exit(n == sizeof growth ? 0 : 1);
  }
  close(pipe_fds[1]);
  long growth = -1;
  if (child > 0) {
    if (read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    waitpid(child, nullptr, 0);
  }
  close(pipe_fds[0]);
  return growth;
}

void BM_Mp4TwoHourMovie(benchmark::State &state) {
  for (auto _ : state) parse_once();
  state.counters["peak_kib"] = static_cast<double>(g_peak_kib);
  mp4_media_info info;
  memset(&info, 0, sizeof info);
  mp4_get_metadata(g_movie.c_str(), &info);
  state.counters["frame_rate"] = info.frame_rate;
  state.counters["audio_kbps"] = info.audio_kbps;
  mp4_media_info_release(&info);
  FILE *file = fopen(g_movie.c_str(), "rb");
  if (file) {
    fseek(file, 0, SEEK_END);
    state.counters["file_kib"] = static_cast<double>(ftell(file) / 1024);
    fclose(file);
  }
}
BENCHMARK(BM_Mp4TwoHourMovie)->Unit(benchmark::kMillisecond);

bool make_movie(const std::string &path) {
  std::string command =
      "timeout 600 /usr/bin/ffmpeg -v error -y -f lavfi -i color=c=black:size=16x16:rate=25 "
      "-f lavfi -i anullsrc=r=44100:cl=mono -t 7200 -c:v mpeg4 -q:v 31 -c:a aac -b:a 8k -ac 1 '" +
      path + "'";
  int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (access("/usr/bin/ffmpeg", X_OK) != 0) {
    fprintf(stderr, "bench_mp4: /usr/bin/ffmpeg is missing (Debian package ffmpeg)\n");
    return 1;
  }
  upnp_mem_init();
  const char *base = getenv("ZM_BENCH_DIR");
  std::string scratch = std::string(base && *base ? base : ZM_BENCH_SCRATCH) + "/bench_mp4.XXXXXX";
  if (!mkdtemp(&scratch[0])) {
    perror("bench_mp4: scratch folder");
    return 1;
  }
  g_movie = scratch + "/two-hours.mp4";
  fprintf(stderr, "bench_mp4: making %s\n", g_movie.c_str());
  int rc = 0;
  if (make_movie(g_movie)) {
    g_peak_kib = peak_growth_kib();
    benchmark::RunSpecifiedBenchmarks();
  } else {
    fprintf(stderr, "bench_mp4: ffmpeg could not make the movie\n");
    rc = 1;
  }
  unlink(g_movie.c_str());
  rmdir(scratch.c_str());
  benchmark::Shutdown();
  return rc;
}
