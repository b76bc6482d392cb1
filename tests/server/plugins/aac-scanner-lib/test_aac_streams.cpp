// Walks ADTS streams made by ffmpeg frame by frame with the element parsers:
// every raw data block must end with END in the frame's last byte. A wrong
// codeword in any codebook, band table or syntax step shifts the bits and
// breaks this for some frame.

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "aac_test_support.h"

namespace {

// Test cases print as their source line.
using aac_test::operator<<;

// Coding tools a stream is expected to show in some frame.
enum Tool : unsigned {
  SHORT = 1,    // eight short windows
  NOISE = 2,    // noise substitution bands
  STEREO = 4,   // intensity bands and an M/S mask
  TNS = 8,
  PCE = 16,     // a program config element
};

struct StreamCase {
  int line;
  const char *name;
  int rate;
  int channels;
  const char *bitrate;
  unsigned tools;
  std::vector<std::string> options;
  const char *source;  // lavfi source, null for the test signal
};

struct WalkResult {
  int frames = 0;
  int short_frames = 0;
  int failed_frame = -1;
  int32_t failure = 0;
  int32_t end_byte = 0;
  int32_t frame_length = 0;
  int32_t header_status = 0;
  uint32_t codebooks = 0;  // bit per codebook seen in any band
  int tns_frames = 0;
  int ms_frames = 0;
  int pce_frames = 0;
};

// Notes which coding tools a frame used, so that each stream shows it
// reached what it was made for.
void note_tools(aac_dec_state *state, WalkResult *result) {
  bool tns = false;
  for (int c = 0; c < state->mc.nch && c < 2; ++c) {
    const aac_channel &ch = state->ch[c];
    const aac_frame_info *fi = aac_dec_window_info(state, ch.window_sequence);
    for (int b = 0; b < ch.num_groups * fi->sfb_per_win; ++b) result->codebooks |= 1u << ch.cb_map[b];
    tns = tns || ch.tns.filters > 0;
  }
  result->tns_frames += tns;
  result->ms_frames += state->mc.nch == 2 && state->ms_mask_present != 0;
  result->pce_frames += state->first_program_tag != -1;
}

// Sets the channels up from the first header, then parses every frame's raw
// data block from its own bytes only.
WalkResult walk_stream(const std::vector<uint8_t> &data, int32_t object_type_override = 0) {
  WalkResult result;
  aac_test::State state;
  state.read(data);
  uint32_t pattern = 0;
  int32_t lock = 0;
  result.header_status = aac_dec_adts_header(state.get(), &pattern, &lock, 3);
  if (result.header_status != 0 && !object_type_override) return result;
  if (object_type_override) {
    // Streams the header parser refuses (AAC Main) are set up by hand to
    // see what the element parsers make of them.
    int32_t index = (data[2] >> 2) & 15;
    int32_t channels = ((data[2] & 1) << 2) | (data[3] >> 6);
    state->prog.sampling_frequency_index = index;
    aac_dec_set_mc_info(state.get(), object_type_override, index, 0, channels - 1);
  }
  for (const aac_test::AdtsFrame &frame : aac_test::split_adts(data)) {
    aac_bits_init(&state->bits, data.data() + frame.offset, frame.length);
    aac_bits_skip(&state->bits, frame.protection_absent ? 56 : 72);
    state->sbr_elements.count = 0;
    int32_t rc = aac_test::walk_raw_data_block(state.get());
    uint32_t end = state->bits.position;
    if (state->ch[0].window_sequence == AAC_EIGHT_SHORT_SEQUENCE) ++result.short_frames;
    if (rc != 0 || (end + 7) / 8 != frame.length) {
      result.failed_frame = result.frames;
      result.failure = rc;
      result.end_byte = static_cast<int32_t>((end + 7) / 8);
      result.frame_length = static_cast<int32_t>(frame.length);
      return result;
    }
    note_tools(state.get(), &result);
    ++result.frames;
    ++state->frame_count;
  }
  return result;
}

class StreamWalk : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamWalk, EveryRawDataBlockEndsInItsFramesLastByte) {
  const StreamCase &c = GetParam();
  std::vector<std::string> options = {"-ac", std::to_string(c.channels), "-c:a", "aac", "-b:a", c.bitrate};
  options.insert(options.end(), c.options.begin(), c.options.end());
  options.insert(options.end(), {"-f", "adts"});
  std::string source = c.source ? c.source : aac_test::test_signal(c.rate, c.channels);
  std::string path = aac_test::ffmpeg_media(c.name, source, options);
  if (path.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make " << c.name;
  std::vector<uint8_t> data = aac_test::read_bytes(path);
  WalkResult result = walk_stream(data);
  ASSERT_EQ(result.header_status, 0) << "line " << c.line;
  EXPECT_EQ(result.failed_frame, -1) << "line " << c.line << ": frame " << result.failed_frame << " answered "
                                     << result.failure << ", ended in byte " << result.end_byte << " of "
                                     << result.frame_length;
  EXPECT_EQ(static_cast<size_t>(result.frames), aac_test::split_adts(data).size()) << "line " << c.line;
  EXPECT_GT(result.frames, 10) << "line " << c.line;
  unsigned seen = 0;
  if (result.short_frames) seen |= SHORT;
  if (result.codebooks & (1u << 13)) seen |= NOISE;
  if (result.codebooks & (3u << 14) && result.ms_frames) seen |= STEREO;
  if (result.tns_frames) seen |= TNS;
  if (result.pce_frames) seen |= PCE;
  EXPECT_EQ(seen & c.tools, c.tools) << "line " << c.line << ": tools seen " << seen;
}

const StreamCase STREAMS[] = {
    {__LINE__, "mono8k.aac", 8000, 1, "32k", SHORT, {}, nullptr},
    {__LINE__, "mono16k.aac", 16000, 1, "48k", SHORT | NOISE, {"-aac_pns", "1", "-aac_tns", "1"}, nullptr},
    {__LINE__, "stereo16k.aac", 16000, 2, "32k", SHORT | TNS, {}, nullptr},
    {__LINE__, "mono24k.aac", 24000, 1, "64k", SHORT | NOISE | TNS, {"-aac_tns", "1"}, nullptr},
    {__LINE__, "stereo24k_is.aac", 24000, 2, "64k", SHORT | STEREO, {"-aac_is", "1", "-aac_pns", "1"}, nullptr},
    {__LINE__, "mono44k.aac", 44100, 1, "96k", SHORT | NOISE, {"-aac_pns", "1"}, nullptr},
    {__LINE__, "stereo44k_all.aac", 44100, 2, "128k", SHORT | NOISE | STEREO | TNS,
     {"-aac_is", "1", "-aac_pns", "1", "-aac_tns", "1", "-aac_ms", "1"}, nullptr},
    {__LINE__, "stereo44k_fast.aac", 44100, 2, "64k", SHORT | STEREO, {"-aac_coder", "fast", "-aac_pns", "1"},
     nullptr},
    {__LINE__, "stereo48k_320.aac", 48000, 2, "320k", SHORT | TNS, {"-aac_ms", "1", "-aac_tns", "1"}, nullptr},
    {__LINE__, "mono48k_256.aac", 48000, 1, "256k", SHORT, {}, nullptr},
    {__LINE__, "stereo48k_ltp.aac", 48000, 2, "128k", SHORT,
     {"-profile:a", "aac_ltp", "-aac_ltp", "1", "-strict", "-2"}, nullptr},
    // ffmpeg's LTP search rarely keeps a predictor; the object type and its
    // predictor flag are what these two streams exercise.
    {__LINE__, "mono24k_ltp.aac", 24000, 1, "48k", SHORT,
     {"-profile:a", "aac_ltp", "-aac_ltp", "1", "-strict", "-2"}, nullptr},
    {__LINE__, "stereo44k_pce.aac", 44100, 2, "96k", PCE, {"-aac_pce", "1"}, nullptr},
};

std::string stream_name(const ::testing::TestParamInfo<StreamCase> &info) {
  std::string name = info.param.name;
  return name.substr(0, name.find('.'));
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, StreamWalk, ::testing::ValuesIn(STREAMS), stream_name);

TEST(StreamWalkMain, PredictionFramesAreRefused) {
  std::string path = aac_test::ffmpeg_media(
      "stereo44k_main.aac", aac_test::test_signal(44100, 2),
      {"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-profile:a", "aac_main", "-aac_pred", "1", "-f", "adts"});
  if (path.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make an AAC Main stream";
  std::vector<uint8_t> data = aac_test::read_bytes(path);
  aac_test::State state;
  state.read(data);
  uint32_t pattern = 0;
  int32_t lock = 0;
  EXPECT_EQ(aac_dec_adts_header(state.get(), &pattern, &lock, 3), 1) << "the Main profile is unusable";
  WalkResult result = walk_stream(data, MP4AUDIO_AAC_MAIN);
  EXPECT_NE(result.failed_frame, -1) << "some frame carries predictor data";
  EXPECT_EQ(result.failure, 1);
}

}  // namespace
