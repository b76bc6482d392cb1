// The AAC configuration probe: the size of the decoder state block each call
// allocates, and the time of one probe on what the scanner hands it (the
// first 6288 bytes of an ADTS file, or an MP4 track's configuration with its
// first access unit). The streams are made with ffmpeg under the build tree;
// without ffmpeg the probe benchmarks report an error and do not run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "aac_scanner_lib_impl.h"
#include "aac_test_support.h"
#include "upnp_mem.h"

namespace {

constexpr size_t PARSER_BUFFER = 6288;

std::vector<uint8_t> lc_stream() {
  std::string path = aac_test::ffmpeg_media("stereo44k_lc.aac", aac_test::test_signal(44100, 2),
                                            {"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
  return path.empty() ? std::vector<uint8_t>() : aac_test::read_bytes(path);
}

std::vector<uint8_t> he_v2_stream() {
  std::string path = aac_test::ffmpeg_media("mono24k_core.aac", aac_test::test_signal(24000, 1),
                                            {"-ac", "1", "-c:a", "aac", "-b:a", "32k", "-aac_pns", "0", "-aac_is",
                                             "0", "-f", "adts"});
  if (path.empty()) return {};
  aac_test::SbrVector v;
  v.ps = true;
  return aac_test::add_sbr(aac_test::read_bytes(path), v);
}

void BM_StateBlock(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(aac_dec_state_size());
  state.counters["state_bytes"] = static_cast<double>(aac_dec_state_size());
}
BENCHMARK(BM_StateBlock);

void probe_adts(benchmark::State &state, const std::vector<uint8_t> &stream, int32_t kind) {
  if (stream.empty()) {
    state.SkipWithError("ffmpeg is missing");
    return;
  }
  std::vector<uint8_t> buffer(stream.begin(), stream.begin() + std::min(PARSER_BUFFER, stream.size()));
  for (auto _ : state) {
    aac_config_params params = {0, 0, 0};
    if (aac_decode_config(buffer.data(), static_cast<int32_t>(buffer.size()), &params) != 0 ||
        params.stream_kind != kind) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
  state.counters["state_bytes"] = static_cast<double>(aac_dec_state_size());
}

void BM_ProbeAdtsLc(benchmark::State &state) { probe_adts(state, lc_stream(), 1); }
BENCHMARK(BM_ProbeAdtsLc)->Unit(benchmark::kMicrosecond);

void BM_ProbeAdtsHeAacV2(benchmark::State &state) { probe_adts(state, he_v2_stream(), 3); }
BENCHMARK(BM_ProbeAdtsHeAacV2)->Unit(benchmark::kMicrosecond);

void BM_ProbeMp4HeAacV2(benchmark::State &state) {
  std::vector<uint8_t> stream = he_v2_stream();
  if (stream.empty()) {
    state.SkipWithError("ffmpeg is missing");
    return;
  }
  upnp_mem_init();
  std::vector<aac_test::AdtsFrame> frames = aac_test::split_adts(stream);
  std::vector<uint8_t> raw(stream.begin() + 7, stream.begin() + frames[0].length);
  const uint8_t config[2] = {0x13, 0x08};  // AAC LC, 24000 Hz, mono: SBR and PS found in the frame
  for (auto _ : state) {
    aac_config_params params = {0, 0, 0};
    if (mp4_decode_config(config, 2, raw.data(), static_cast<int32_t>(raw.size()), &params) != 0 ||
        params.stream_kind != 3) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
}
BENCHMARK(BM_ProbeMp4HeAacV2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
