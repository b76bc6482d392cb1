// Parse time and bytes read of the transport stream walk over a stream of
// about 1 GB, and of cataloguing a DVD-style program stream of about 2 GB: the walk reads the start until it knows the video and audio,
// then only the last packets, so both figures must stay small whatever the
// file size. The stream is made with ffmpeg (a 10 s clip at 50 Mbit/s,
// looped without re-encoding) in a scratch folder beside this program, or
// in ZM_BENCH_DIR, and removed at the end. Run it from a Release build.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mpeg_test_support.h"
#include "db_object.h"
#include "scan_mpeg.h"
#include "scan_video.h"
#include "upnp_mem.h"

namespace {

std::string stream_dir();

std::string scratch_dir() {
  const char *dir = getenv("ZM_BENCH_DIR");
  if (dir && *dir) return std::string(dir) + "/mpeg-bench." + std::to_string(getpid());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string base = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  return base.substr(0, base.rfind('/')) + "/mpeg-bench." + std::to_string(getpid());
}

// Bytes this process has read through system calls so far.
int64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// One scratch folder for every stream of a run.
std::string stream_dir() {
  static const std::string dir = scratch_dir();
  return dir;
}

struct Stream {
  std::string dir, path;
  int64_t size = 0;
  bool made = false;
};

bool g_stream_wanted = false;

Stream &stream() {
  g_stream_wanted = true;
  static Stream s = [] {
    Stream made;
    made.dir = stream_dir();
    made.path = made.dir + "/big.ts";
    std::string clip = made.dir + "/clip.ts";
    using zm_mpeg_test::run_program;
    if (run_program({"mkdir", "-p", made.dir}) != 0) return made;
    if (run_program({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                     "testsrc=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                     "sine=sample_rate=48000:duration=10", "-c:v", "mpeg2video", "-b:v", "50M",
                     "-minrate", "50M", "-maxrate", "50M", "-bufsize", "20M", "-c:a", "mp2", "-b:a",
                     "192k", "-ac", "2", "-f", "mpegts", clip},
                    "", 600) != 0)
      return made;
    struct stat st;
    if (stat(clip.c_str(), &st) != 0 || st.st_size <= 0) return made;
    int loops = static_cast<int>((int64_t(1) << 30) / st.st_size);
    if (run_program({"ffmpeg", "-nostdin", "-y", "-v", "error", "-stream_loop", std::to_string(loops), "-i",
                     clip, "-c", "copy", "-f", "mpegts", made.path},
                    "", 1200) != 0)
      return made;
    unlink(clip.c_str());
    if (stat(made.path.c_str(), &st) != 0) return made;
    made.size = st.st_size;
    made.made = true;
    return made;
  }();
  return s;
}

// Drops the stream's pages from the page cache, so that the next walk reads
// from the disk as the scanner meets a new file.
void evict(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Argument 1: each walk starts with the file out of the page cache.
void BM_TransportStreamWalk(benchmark::State &state) {
  upnp_mem_init();
  Stream &s = stream();
  if (!s.made) {
    state.SkipWithError("ffmpeg could not make the 1 GB stream");
    return;
  }
  int64_t read = 0, duration = 0;
  mpeg_stream_info info{};
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      evict(s.path);
      state.ResumeTiming();
    }
    info = mpeg_stream_info{};
    int64_t before = bytes_read_so_far();
    if (!zm_mpeg_test::walk_ts_file(s.path, &info, &duration)) {
      state.SkipWithError("the stream could not be opened");
      return;
    }
    read = bytes_read_so_far() - before;
  }
  state.counters["file_bytes"] = static_cast<double>(s.size);
  state.counters["bytes_read"] = static_cast<double>(read);
  state.counters["duration_ms"] = static_cast<double>(duration);
  state.counters["video_codec"] = info.video_codec;
  state.counters["audio_codec"] = info.audio_codec;
}
BENCHMARK(BM_TransportStreamWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A DVD-style program stream of about 2 GB (ZM_BENCH_PS_BYTES overrides the
// size), made from a 10 s clip looped without re-encoding.
Stream &program_stream() {
  g_stream_wanted = true;
  static Stream s = [] {
    Stream made;
    made.dir = stream_dir();
    made.path = made.dir + "/big.vob";
    std::string clip = made.dir + "/clip.vob";
    using zm_mpeg_test::run_program;
    if (run_program({"mkdir", "-p", made.dir}) != 0) return made;
    if (run_program({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                     "testsrc=size=720x576:rate=25:duration=10", "-f", "lavfi", "-i",
                     "sine=sample_rate=48000:duration=10", "-target", "pal-dvd", "-aspect", "16:9", clip},
                    "", 600) != 0)
      return made;
    struct stat st;
    if (stat(clip.c_str(), &st) != 0 || st.st_size <= 0) return made;
    const char *wanted = getenv("ZM_BENCH_PS_BYTES");
    int64_t bytes = wanted && *wanted ? atoll(wanted) : int64_t(2) << 30;
    int loops = static_cast<int>(bytes / st.st_size);
    if (run_program({"ffmpeg", "-nostdin", "-y", "-v", "error", "-stream_loop", std::to_string(loops), "-i",
                     clip, "-c", "copy", "-f", "dvd", made.path},
                    "", 1800) != 0)
      return made;
    unlink(clip.c_str());
    if (stat(made.path.c_str(), &st) != 0) return made;
    made.size = st.st_size;
    made.made = true;
    return made;
  }();
  return s;
}

// The whole video entry on the program stream: the timed parse, the
// profile, the item. Argument 1: the file starts out of the page cache.
void BM_ProgramStreamCatalogue(benchmark::State &state) {
  upnp_mem_init();
  Stream &s = program_stream();
  if (!s.made) {
    state.SkipWithError("ffmpeg could not make the program stream");
    return;
  }
  int64_t read = 0;
  std::string profile, duration;
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      evict(s.path);
      state.ResumeTiming();
    }
    int64_t before = bytes_read_so_far();
    db_object *object = nullptr;
    video_build_object(s.path.c_str(), &object);
    read = bytes_read_so_far() - before;
    if (!object) {
      state.SkipWithError("no item was made");
      return;
    }
    profile = db_object_prop_exists(object, DB_PROP_DLNA_PN) ? db_object_get_prop(object, DB_PROP_DLNA_PN) : "";
    duration = db_object_prop_exists(object, DB_PROP_DURATION) ? db_object_get_prop(object, DB_PROP_DURATION) : "";
    db_object_release(object);
  }
  state.counters["file_bytes"] = static_cast<double>(s.size);
  state.counters["bytes_read"] = static_cast<double>(read);
  state.SetLabel(profile + " " + duration);
}
BENCHMARK(BM_ProgramStreamCatalogue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only a run that made the stream has a folder to remove.
  if (g_stream_wanted) zm_mpeg_test::run_program({"rm", "-rf", stream_dir()});
  return 0;
}
