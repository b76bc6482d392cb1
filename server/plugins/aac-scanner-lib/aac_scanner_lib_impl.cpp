/*
 * Answers three questions about an AAC stream, its kind, sampling rate and channel count, from its
 * header and first frame. The public entries all end in aac_decode_config_impl, which checks the
 * arguments, runs GetAacAudioInfo and maps its findings to the caller's codes. GetAacAudioInfo
 * reads the input as an AudioSpecificConfig first and as ADTS only when that is refused, then lets
 * parse_first_frame look for SBR that the header did not settle. Probes share nothing but the
 * trace hook, which is an atomic pointer.
 */
#include "aac_scanner_lib_impl.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "aac_dec.h"
#include "aac_dec_ics.h"
#include "aac_sbr.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"

namespace {

constexpr const char SOURCE_PATH[] = "server/plugins/aac-scanner-lib/aac_scanner_lib_impl.cpp";
constexpr const char INVALID_ARGUMENT[] = "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d";
constexpr int32_t ADTS_LOCK_THRESHOLD = 3;
// Fewer bytes than this after an AudioSpecificConfig cannot be a frame.
constexpr uint32_t MIN_FRAME_BYTES = 4;

std::atomic<aac_trace_hook> g_trace_hook{nullptr};

__attribute__((format(printf, 1, 2))) void trace(const char *format, ...) {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread swaps the hook in between.
  aac_trace_hook hook = g_trace_hook.load(std::memory_order_acquire);
  if (!hook) return;
  va_list args;
  va_start(args, format);
  hook(format, args);
  va_end(args);
}

struct object_type_name {
  int32_t value;
  const char *name;
};

const object_type_name OBJECT_TYPE_NAMES[] = {
    {MP4AUDIO_NULL, "MP4AUDIO_NULL"},
    {MP4AUDIO_AAC_MAIN, "MP4AUDIO_AAC_MAIN"},
    {MP4AUDIO_AAC_LC, "MP4AUDIO_AAC_LC"},
    {MP4AUDIO_AAC_SSR, "MP4AUDIO_AAC_SSR"},
    {MP4AUDIO_LTP, "MP4AUDIO_LTP"},
    {MP4AUDIO_SBR, "MP4AUDIO_SBR"},
    {MP4AUDIO_AAC_SCALABLE, "MP4AUDIO_AAC_SCALABLE"},
    {MP4AUDIO_TWINVQ, "MP4AUDIO_TWINVQ"},
    {MP4AUDIO_CELP, "MP4AUDIO_CELP"},
    {MP4AUDIO_HVXC, "MP4AUDIO_HVXC"},
    {MP4AUDIO_TTSI, "MP4AUDIO_TTSI"},
    {MP4AUDIO_ER_AAC_LC, "MP4AUDIO_ER_AAC_LC"},
    {MP4AUDIO_ER_AAC_LTP, "MP4AUDIO_ER_AAC_LTP"},
    {MP4AUDIO_ER_AAC_SCALABLE, "MP4AUDIO_ER_AAC_SCALABLE"},
    {MP4AUDIO_ER_TWINVQ, "MP4AUDIO_ER_TWINVQ"},
    {MP4AUDIO_ER_BSAC, "MP4AUDIO_ER_BSAC"},
    {MP4AUDIO_ER_AAC_LD, "MP4AUDIO_ER_AAC_LD"},
    {MP4AUDIO_ER_CELP, "MP4AUDIO_ER_CELP"},
    {MP4AUDIO_ER_HVXC, "MP4AUDIO_ER_HVXC"},
    {MP4AUDIO_ER_HILN, "MP4AUDIO_ER_HILN"},
    {MP4AUDIO_PARAMETRIC, "MP4AUDIO_PARAMETRIC"},
    {MP4AUDIO_PS, "MP4AUDIO_PS\n"},
};

// An unlisted value gives "?" rather than null, so the result can go straight to a %s.
const char *object_type_text(int32_t value) {
  for (const object_type_name &entry : OBJECT_TYPE_NAMES)
    if (entry.value == value) return entry.name;
  return "?";
}

// Indexed by stream_type, so the order of the rows must follow its values 0, 1 and 2.
const char *const STREAM_TYPE_TEXTS[] = {
    "aac_decode_config_impl - Stream Type = AAC\n",
    "aac_decode_config_impl - Stream Type = AACPLUS\n",
    "aac_decode_config_impl - Stream Type = ENH_AACPLUS\n",
};

// What the probe found, in the callers' terms; first match wins.
struct kind_row {
  int32_t stream_type;
  int32_t object_type;
  int32_t stream_kind;
};

// Both the stream type and the object type must match. Stream type 0 with MP4AUDIO_AAC_MAIN, for
// example, has no row and ends up as DEFAULT_KIND.
const kind_row KIND_MAP[] = {
    {0, MP4AUDIO_AAC_LC, 1},
    {0, MP4AUDIO_LTP, 5},
    {1, MP4AUDIO_SBR, 2},
    {2, MP4AUDIO_PS, 3},
};
constexpr int32_t DEFAULT_KIND = 1;

struct status_text {
  int32_t status;
  const char *text;
};

// A status without a row here, such as 1 or -1, keeps the general message chosen in
// aac_decode_config_impl.
const status_text FAILURE_TEXTS[] = {
    {10, "aac_decode_config_impl - The aac frame is invalid or corrupted\n"},
    {20, "aac_decode_config_impl - The aac frame is incomplete\n"},
    {30, "aac_decode_config_impl - Intent to parse adts failed as it did raw format\n"},
};

void log_invalid_argument(const char *expression, int line) {
  upnp_log_message(LOG_LEVEL_DEBUG, LOG_SCAN, INVALID_ARGUMENT, expression, SOURCE_PATH, "aac_decode_config_impl", line);
}

// Parses the first raw data block up to END, as far as the SBR payload of
// its fill element. Returns the status of the element loop; *channel_seen
// tells whether an SCE or CPE was decoded.
int32_t parse_first_frame(aac_dec_state *state, bool *channel_seen) {
  aac_bits *bits = &state->bits;
  aac_sbr_elements *elements = &state->sbr_elements;
  // The caller judges the frame by these two counts: count at zero means no SBR payload, and a
  // count that differs from core_count means a corrupt one.
  elements->count = 0;
  elements->core_count = 0;
  int32_t status = 0;
  bool stop = false;
  do {
    int32_t id = static_cast<int32_t>(aac_bits_read(bits, 3));
    // With no id left to read, the end id sends the switch to its default branch, so no element is
    // decoded from missing bits.
    if (aac_bits_overrun(bits)) {
      status = 20;
      id = AAC_ID_END;
    }
    switch (id) {
      case AAC_ID_SCE:
      case AAC_ID_CPE:
        // The probe parses one channel element; a second one is a layout it
        // does not report.
        if (*channel_seen) {
          status = -1;
          break;
        }
        status = aac_ics_channel_element(id, bits, state);
        *channel_seen = true;
        // Recorded while no SBR element has been counted yet, because the fill element carrying
        // the SBR data follows its channel element and is handed this same record.
        if (elements->count == 0) elements->element.element_id = id;
        ++elements->core_count;
        break;
      case AAC_ID_CCE:
      case AAC_ID_LFE:
        // Stops with status 0, so whatever was found before this element still counts.
        stop = true;
        break;
      case AAC_ID_DSE:
        status = aac_ics_dse(state->dse, bits);
        break;
      case AAC_ID_PCE: {
        // The result is dropped; parsing it moves the reader on to the next element.
        aac_prog_config pce;
        status = aac_dec_prog_config(state, &pce);
        break;
      }
      case AAC_ID_FIL:
        // No status comes from this step; the caller learns of an SBR payload from
        // elements->count.
        aac_ics_fill(elements, bits);
        break;
      default:
        stop = true;
        break;
    }
    // Tested after every element, so running out of input replaces the element's own answer with
    // 30 and ends the loop.
    if (aac_bits_overrun(bits)) status = 30;
  } while (!stop && status == 0);
  return status;
}

}  // namespace

// The release store pairs with the acquire load in trace(), so a thread that sees the hook also
// sees what was written before it was installed.
void aac_scanner_set_trace_hook(aac_trace_hook hook) noexcept { g_trace_hook.store(hook, std::memory_order_release); }

// info is input as well as output: sbr_enable must be set before the call. config must hold
// first_frame_size bytes, because the reader covers that many, while config_size bounds the
// header. The header values are filled in first and then corrected by what the first frame shows,
// so on a non-zero status info may be partly filled.
int32_t GetAacAudioInfo(const uint8_t *config, int32_t config_size, int32_t reserved, int32_t first_frame_size,
                        aac_audio_info *info) noexcept {
  (void)reserved;
  // The two working records come from the general heap: the state block is
  // large and lives only for this call.
  std::unique_ptr<aac_dec_io, upnp_c_free_deleter> io(static_cast<aac_dec_io *>(std::calloc(1, sizeof(aac_dec_io))));
  if (!io) return 1;
  io->input = config;
  io->input_max = first_frame_size;
  io->sbr_enable = info->sbr_enable;
  // Uninitialised memory: nothing in it may be read until prepare() has run aac_dec_init.
  std::unique_ptr<aac_dec_state, upnp_c_free_deleter> owned(static_cast<aac_dec_state *>(std::malloc(aac_dec_state_size())));
  if (!owned) return -1;
  aac_dec_state *state = owned.get();
  aac_bits *bits = &state->bits;
  // Used once per header format. The reader and the flags are set after aac_dec_init so that
  // initialisation cannot undo them.
  auto prepare = [&]() {
    if (aac_dec_init(io.get(), state) != 0) return false;
    aac_bits_init(bits, config, static_cast<uint32_t>(first_frame_size));
    state->sbr_enable = info->sbr_enable;
    state->multichannel = 1;
    return true;
  };
  if (!prepare()) return -1;
  aac_mc_info *mc = &state->mc;
  uint32_t config_bits = static_cast<uint32_t>(config_size) * 8u;

  if (aac_dec_audio_specific_config(state) == 0) {
    aac_bits_byte_align(bits);
    // The configuration claims more bits than the caller supplied.
    if (bits->position > config_bits) return 1;
    // A tail too short for a frame is skipped. With 5 bytes of input and a 2-byte configuration,
    // 24 bits remain, fewer than 32, so the position moves to bit 40.
    if (config_bits - bits->position < MIN_FRAME_BYTES * 8u) bits->position = config_bits;
  } else {
    // A refused configuration may have left SBR, PS or channel flags behind;
    // the ADTS parse starts from a fresh state at position 0.
    if (!prepare()) return -1;
    int32_t rc = aac_dec_adts_header(state, &state->adts_pattern, &state->adts_lock, ADTS_LOCK_THRESHOLD);
    if (rc != 0) return rc;
    if (bits->position > config_bits) return 1;
  }

  info->sampling_rate = aac_sampling_rate(state->prog.sampling_frequency_index);
  info->channels = mc->nch;
  info->object_type = mc->object_type;
  info->stream_type = 0;
  if (mc->sbr_present && state->sbr_enable == 1) {
    if (mc->ps_present) {
      info->stream_type = 2;
      info->object_type = MP4AUDIO_PS;
      // A mono core with nch 1 is reported as 2 channels.
      info->channels += 1;
    } else {
      info->stream_type = 1;
      info->object_type = MP4AUDIO_SBR;
    }
  }
  // PS signalled in the header leaves nothing more to find. Signalled SBR alone goes on, because
  // its payload may still hold a PS extension.
  if (info->stream_type == 2 || state->sbr_enable != 1) return 0;

  bool channel_seen = false;
  int32_t status = parse_first_frame(state, &channel_seen);
  aac_bits_byte_align(bits);
  // Takes precedence over the status of the element loop.
  if (bits->position > static_cast<uint32_t>(first_frame_size) * 8u) return 10;
  // Without a channel element there is no evidence against the header, so its values stand.
  if (!channel_seen) {
    io->used_bytes = static_cast<int32_t>(bits->position >> 3);
    io->remainder_bits = static_cast<int32_t>(bits->position & 7u);
    ++state->frame_count;
    return status;
  }
  // The frame overrules a header that promised SBR. A rate that already included the doubling is
  // halved, for example 48000 to 24000. object_type stays as the header set it; MP4AUDIO_SBR with
  // stream type 0 has no row in KIND_MAP and so becomes the default kind 1.
  if (state->sbr_elements.count == 0) {
    mc->sbr_present = 0;
    info->stream_type = 0;
    if (mc->upsampling_factor == 2) info->sampling_rate /= 2;
    return status;
  }
  mc->sbr_present = 1;
  info->stream_type = 1;
  info->object_type = MP4AUDIO_SBR;
  // Each channel element must have brought its own SBR payload.
  if (state->sbr_elements.count != state->sbr_elements.core_count) return 10;
  // Must come before aac_sbr_read_data, which works on the same sbr_dec and sbr_ch.
  aac_sbr_open(aac_sampling_rate(mc->sampling_index), &state->sbr_dec, state->sbr_ch, mc->downsampled_sbr);
  if (aac_sbr_read_data(state->sbr_ch, &state->sbr_dec, &state->sbr_elements, &state->ps) != 0) return 10;
  // A header that signalled PS has already returned above, so the extra channel is added only
  // once.
  if (state->ps.present) {
    mc->ps_present = 1;
    info->channels += 1;
    info->stream_type = 2;
    info->object_type = MP4AUDIO_PS;
  }
  return status;
}

// params is written only on success; after any error it keeps what the caller put there.
int32_t aac_decode_config_impl(const uint8_t *config, int32_t config_size, int32_t reserved,
                               int32_t first_frame_size, aac_config_params *params) noexcept {
  (void)reserved;
  if (!config) {
    log_invalid_argument("pConfigHeader != NULL", __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (config_size <= 0) {
    log_invalid_argument("nConfigHeaderSize > 0", __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (first_frame_size <= 0) {
    log_invalid_argument("nFirstAACFrameSize > 0", __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (!params) {
    log_invalid_argument("pParams != NULL", __LINE__);
    return UPNP_E_BAD_PARAM;
  }

  aac_audio_info info;
  std::memset(&info, 0, sizeof info);
  info.sbr_enable = 1;
  int32_t status = GetAacAudioInfo(config, config_size, 0, first_frame_size, &info);
  if (status != 0) {
    const char *text = "aac_decode_config_impl - There was an error parsing the configuration\n";
    for (const status_text &row : FAILURE_TEXTS)
      if (row.status == status) text = row.text;
    trace("%s", text);
    return UPNP_E_FAILED;
  }

  trace("aac_decode_config_impl - Sampling rate = %d\n", info.sampling_rate);
  trace("aac_decode_config_impl - Number of Channels = %d\n", info.channels);
  if (info.stream_type >= 0 && info.stream_type < static_cast<int32_t>(std::size(STREAM_TYPE_TEXTS)))
    trace("%s", STREAM_TYPE_TEXTS[info.stream_type]);
  else
    trace("aac_decode_config_impl - Stream Type = unknown!\n");
  trace("Object Type = %s\n", object_type_text(info.object_type));

  // No row of KIND_MAP holds kind 0, so 0 can mean that nothing matched.
  int32_t kind = 0;
  for (const kind_row &row : KIND_MAP) {
    if (row.stream_type == info.stream_type && row.object_type == info.object_type) {
      kind = row.stream_kind;
      break;
    }
  }
  if (!kind) {
    trace("aac_decode_config_impl - using default mapping\n");
    kind = DEFAULT_KIND;
  }
  params->stream_kind = kind;
  params->sampling_rate = info.sampling_rate;
  params->channels = info.channels;
  return UPNP_OK;
}

// The header and the first frame lie in one buffer, so the same size bounds both.
int32_t aac_decode_config(const uint8_t *buffer, int32_t size, aac_config_params *params) noexcept {
  return aac_decode_config_impl(buffer, size, 0, size, params);
}

// The bit reader runs straight from the configuration into the frame, which is why the two are
// joined into one block.
int32_t mp4_decode_config(const uint8_t *config, int32_t config_size, const uint8_t *frame, int32_t frame_size,
                          aac_config_params *params) noexcept {
  // These arguments fail the shared checks, which log them and return UPNP_E_BAD_PARAM before
  // anything is read.
  if (!config || config_size <= 0) return aac_decode_config_impl(config, config_size, 0, config_size, params);
  // A null frame is accepted when its size is 0; the configuration is then probed alone.
  if (frame_size < 0 || (!frame && frame_size > 0)) {
    log_invalid_argument("pFrame != NULL && nFrameSize >= 0", __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  // Both sizes are positive 32-bit numbers; their sum must be one as well.
  if (frame_size > INT32_MAX - config_size) {
    log_invalid_argument("nConfigHeaderSize + nFrameSize <= INT32_MAX", __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  int32_t total = config_size + frame_size;
  std::unique_ptr<uint8_t, upnp_mem_deleter> joined(static_cast<uint8_t *>(upnp_malloc_impl(static_cast<size_t>(total))));
  if (!joined) return UPNP_E_NO_MEMORY;
  std::memcpy(joined.get(), config, static_cast<size_t>(config_size));
  if (frame_size > 0) std::memcpy(joined.get() + config_size, frame, static_cast<size_t>(frame_size));
  // The total serves as both sizes: a 2-byte configuration with a 300-byte frame is probed as 302
  // bytes.
  return aac_decode_config_impl(joined.get(), total, 0, total, params);
}
