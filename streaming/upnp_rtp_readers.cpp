/*
 * Turns WAV and MP3 files into RTP payloads behind two function tables of the same shape. The
 * getsdp functions open the file on their own, check it and write the media part of a session
 * description, while open makes a handle that read, rewind and close then work on. A read delivers
 * one payload together with its send time in milliseconds and its RTP timestamp. Both stamps are
 * computed from a running count in the handle (samples for WAV, frames for MP3), so that count and
 * the file position must move together, also in a rewind. Nothing here takes a lock, so calls on
 * one handle must not overlap.
 */
#include "upnp_rtp_readers.h"

#include <cstdio>
#include <cstring>

#include "upnp_mem.h"

// Entries 0 and 15 (free format and the invalid index) hold 0, which mp3ParseHeader rejects.
const int32_t gBitRateArray[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
const int32_t gBitRateArrayv2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// The reserved index 3 holds 0 in all three frequency tables; mp3ParseHeader tests for it before
// it divides by the frequency.
const int32_t gFrequencyArray[4] = {44100, 48000, 32000, 0};
const int32_t gFrequencyArrayv2[4] = {22050, 24000, 16000, 0};
const int32_t gFrequencyArrayv2_5[4] = {11025, 12000, 8000, 0};

const rtp_reader rtp_wav_reader = {wavopen, wavread, wavclose, wavgetsdp, wavrewind};
const rtp_reader rtp_mp3_reader = {mp3open, mp3read, mp3close, mp3getsdp, mp3rewind};

namespace {

// wavParseHeader insists on the data chunk id at byte 36, so the samples start right behind the
// 44-byte header.
constexpr int64_t k_wav_data_start = 44;
// Bytes of an ID3v2 head looked at, and of the MP3 buffer that the first
// frame search leaves unsearched (room for the second header).
constexpr int32_t k_id3_probe = 1024;
constexpr int32_t k_search_margin = 1000;
constexpr int32_t k_id3v1_size = 128;

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct wav_format {
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t byte_rate;
  uint16_t block_align;
  uint16_t bits;
  uint32_t data_size;
};

wav_format wav_format_of(const uint8_t *header) {
  return wav_format{le16(header + 22), le32(header + 24), le32(header + 28),
                    le16(header + 32), le16(header + 34), le32(header + 40)};
}

// Payload bytes per packet: 20 ms of audio, capped, in whole samples.
int32_t wav_payload_size(const wav_format &format) {
  // For 16-bit stereo at 44100 Hz, 176400 / 50 = 3528 is capped to 1400, which is 350 whole
  // samples of 4 bytes. With 12-byte samples the cap is cut further, to 1392.
  uint32_t size = format.byte_rate / 50;
  if (size > static_cast<uint32_t>(RTP_WAV_MAX_PAYLOAD)) size = RTP_WAV_MAX_PAYLOAD;
  size -= size % format.block_align;
  // Reached when one sample over all channels is larger than the size so far; a payload of 0 bytes
  // would never advance.
  if (size == 0) size = format.block_align;
  return static_cast<int32_t>(size);
}

// Opens path and checks its header; the file, or null.
upnp_file *wav_open_checked(const char *path, uint8_t header[44]) {
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return nullptr;
  // Reading the header leaves the file at byte 44, so the first wavread starts at the PCM data
  // without a seek.
  if (upnp_file_read_fully(file, header, 44) != 44 || !wavParseHeader(header)) {
    upnp_file_close(file);
    return nullptr;
  }
  return file;
}

// End offset of the PCM data: the data chunk's size when the file holds
// it, else the end of the file (a header written before the size was known).
int64_t wav_data_end(const rtp_wav_file *wav) {
  // Added in 64 bits: a data size of 0xFFFFFFFF cannot wrap and simply falls back to the file
  // size.
  int64_t end = k_wav_data_start + wav_format_of(wav->header).data_size;
  return end <= wav->file->size ? end : wav->file->size;
}

int32_t samples_per_frame(const rtp_mp3_file *mp3) { return mp3->mpeg2 ? 576 : 1152; }

// Reads up to n bytes into buffer without passing the end of the audio.
int32_t mp3_read_audio(rtp_mp3_file *mp3, uint8_t *buffer, int32_t n) {
  // Measured against audio_end and not the file size, which keeps a trailing ID3v1 tag out of the
  // stream.
  int64_t left = mp3->audio_end - mp3->file->position;
  if (left <= 0) return 0;
  if (n > left) n = static_cast<int32_t>(left);
  return upnp_file_read_fully(mp3->file, buffer, n);
}

// Starts the buffer afresh at a file offset.
bool mp3_restart_at(rtp_mp3_file *mp3, int64_t offset) {
  if (upnp_file_seek(mp3->file, offset, UPNP_SEEK_SET) < 0) return false;
  // mp3FillBuffer adds read_position to buffer_start and keeps unread bytes, so all three fields
  // are reset first; otherwise the new offset would be wrong and old bytes would precede the new
  // ones.
  mp3->buffer_start = offset;
  mp3->read_position = 0;
  mp3->fill_length = 0;
  return mp3FillBuffer(mp3) != 0;
}

}  // namespace

// ---- WAV ----

int32_t wavParseHeader(const uint8_t header[44]) noexcept {
  const char *reason = nullptr;
  if (memcmp(header, "RIFF", 4) != 0)
    reason = "File does not contain a RIFF Header!";
  else if (memcmp(header + 8, "WAVE", 4) != 0)
    reason = "File does not contain a WAVE Header!";
  else if (memcmp(header + 12, "fmt ", 4) != 0)
    reason = "Could not find the fmt chunk in the WAV header!";
  else if (le16(header + 20) != 1)
    reason = "WAV file contains non PCM data!";
  else if (memcmp(header + 36, "data", 4) != 0)
    reason = "Could not find the data chunk in the WAV header!";
  else if (le32(header + 40) == 0)
    reason = "WAV file contains NO PCM data!";
  else {
    // Every later computation divides by these.
    wav_format format = wav_format_of(header);
    if (format.channels == 0 || format.sample_rate == 0 || format.block_align == 0)
      reason = "WAV file contains non PCM data!";
  }
  if (reason) {
    printf("%s\n", reason);
    return 0;
  }
  return 1;
}

void *wavopen(const char *path, int32_t) noexcept {
  // The zeroed record is the start state: no samples delivered, no last payload, and a marker of 0
  // for the first packet.
  auto *wav = static_cast<rtp_wav_file *>(upnp_calloc_impl(1, sizeof(rtp_wav_file)));
  if (!wav) return nullptr;
  wav->file = wav_open_checked(path, wav->header);
  if (!wav->file) {
    upnp_free_impl(wav);
    return nullptr;
  }
  wav->payload_size = wav_payload_size(wav_format_of(wav->header));
  return wav;
}

int32_t wavread(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept {
  auto *wav = static_cast<rtp_wav_file *>(handle);
  *marker = wav->marker;
  // The first read reports marker 0 and later ones report 1, even if the first delivered nothing.
  wav->marker = 1;
  const wav_format format = wav_format_of(wav->header);
  // Whole samples only: a sample split over two packets would shift every
  // later one in the receiver.
  if (capacity >= format.block_align) capacity -= capacity % format.block_align;
  // Stops at the end of the data chunk, so that chunks stored behind it are not sent as sound.
  int64_t left = wav_data_end(wav) - wav->file->position;
  if (left < capacity) capacity = left > 0 ? static_cast<int32_t>(left) : 0;
  if (capacity <= 0) return 0;
  int32_t n = upnp_file_read_fully(wav->file, destination, capacity);
  if (n <= 0) return n;
  // WAV stores 16-bit samples low byte first, while L16 is sent high byte first. 8-bit samples go
  // out unchanged.
  if (format.bits == 16) {
    for (int32_t i = 0; i + 1 < n; i += 2) {
      uint8_t low = destination[i];
      destination[i] = destination[i + 1];
      destination[i + 1] = low;
    }
  }
  *timestamp = static_cast<uint32_t>(wav->samples_delivered);
  *send_time = static_cast<uint32_t>(static_cast<int64_t>(wav->samples_delivered) * 1000 / format.sample_rate);
  // Counted only after the stamps are taken, so they describe the first sample of this payload.
  // 1400 bytes of 16-bit stereo add 350; at 44100 Hz the next packet then has timestamp 350 and
  // send time 7 ms.
  wav->samples_delivered += n / format.block_align;
  wav->last_read = n;
  return n;
}

void wavclose(void *handle) noexcept {
  auto *wav = static_cast<rtp_wav_file *>(handle);
  if (!wav) return;
  upnp_file_close(wav->file);
  upnp_free_impl(wav);
}

int32_t wavgetsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept {
  uint8_t header[44];
  upnp_file *file = wav_open_checked(path, header);
  if (!file) return 0;
  upnp_file_close(file);
  const wav_format format = wav_format_of(header);
  // 96 is a dynamic payload type explained by the rtpmap line. Types 10 and 11 are the static ones
  // for L16 at 44100 Hz, stereo and mono; other channel counts at that rate are refused.
  int32_t type = 96;
  if (format.bits == 16 && format.sample_rate == 44100) {
    if (format.channels == 2)
      type = 10;
    else if (format.channels == 1)
      type = 11;
    else
      type = -1;
  }
  // Only 8- and 16-bit samples have an RTP payload format here.
  if (type < 0 || (format.bits != 8 && format.bits != 16)) {
    printf("wav get sdp: unsuported file type\n");
    return 0;
  }
  *payload_type = type;
  *payload_size = wav_payload_size(format);
  // 16-bit stereo at 44100 Hz gives 4 * 44100 * 8 / 1024 = 1378.
  int64_t kbits = static_cast<int64_t>(format.block_align) * format.sample_rate * 8 / 1024;
  int written = snprintf(
      buffer, static_cast<size_t>(size), "b=AS:%ld\r\nm=audio 0 RTP/AVP %d\r\na=control:*\r\na=rtpmap:%d %s/%lu/%d\r\n",
      static_cast<long>(kbits), static_cast<int>(type), static_cast<int>(type), format.bits == 16 ? "L16" : "L8",
      static_cast<unsigned long>(format.sample_rate), static_cast<int>(format.channels));
  // snprintf returns the length the full text needs, so a result of size or more means it was cut.
  // The payload type and size are already set by then.
  return written > 0 && written < size ? 1 : 0;
}

void wavrewind(void *handle, int32_t packets) noexcept {
  auto *wav = static_cast<rtp_wav_file *>(handle);
  if (!wav || packets <= 0) return;
  const wav_format format = wav_format_of(wav->header);
  // Before the first read there is no last payload, so the planned size stands in for it.
  int64_t packet = wav->last_read > 0 ? wav->last_read : wav->payload_size;
  int64_t bytes = packet * packets;
  int64_t played = wav->file->position - k_wav_data_start;
  // Limits the step to what was played, so the seek cannot land inside the header. Three packets
  // of 1400 bytes go back 4200 bytes, or 1050 samples of 4 bytes.
  if (bytes > played) bytes = played;
  bytes -= bytes % format.block_align;
  // The sample count is left alone when the seek fails, so it still matches the file position.
  if (upnp_file_seek(wav->file, -bytes, UPNP_SEEK_CUR) < 0) return;
  wav->samples_delivered -= static_cast<int32_t>(bytes / format.block_align);
}

// ---- MP3 ----

int32_t mp3ParseHeader(rtp_mp3_file *mp3, const uint8_t header[4], int32_t *bit_rate, int32_t *sample_rate,
                       int32_t *frame_length) noexcept {
  // The mask keeps the sync bits and the two layer bits and ignores version and checksum bits:
  // 0xFB & 0xE6 is 0xE2, the sync with Layer III.
  if (header[0] != 0xFF || (header[1] & 0xE6) != 0xE2) return 0;
  int version = (header[1] >> 3) & 3;
  const int32_t *rates = version == 3 ? gBitRateArray : gBitRateArrayv2;
  const int32_t *frequencies = version == 3 ? gFrequencyArray : version == 2 ? gFrequencyArrayv2 : gFrequencyArrayv2_5;
  int32_t rate = rates[header[2] >> 4];
  int32_t frequency = frequencies[(header[2] >> 2) & 3];
  if (rate == 0 || frequency == 0) return 0;
  // Only a valid header changes the flag, and a null record allows a header to be tested without
  // touching it.
  if (mp3) mp3->mpeg2 = version != 3;
  // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with the padding bit. The lower versions hold
  // half the samples per frame, hence half the length: 64 kbit/s at 22050 Hz gives 208.
  int32_t length = rate * 144000 / frequency;
  if (version != 3) length /= 2;
  *bit_rate = rate;
  *sample_rate = frequency;
  *frame_length = length + ((header[2] >> 1) & 1);
  return 1;
}

int32_t mp3FillBuffer(rtp_mp3_file *mp3) noexcept {
  int32_t rest = mp3->fill_length - mp3->read_position;
  if (rest < 0) rest = 0;
  if (rest > 0) memmove(mp3->buffer, mp3->buffer + mp3->read_position, static_cast<size_t>(rest));
  // Keeps buffer_start + read_position equal to the file offset of the next unread byte, which the
  // rewind history depends on. With 6800 of 7000 bytes used, 200 move to the front, the start
  // advances by 6800 and up to 6800 new bytes follow.
  mp3->buffer_start += mp3->read_position;
  mp3->read_position = 0;
  mp3->fill_length = rest;
  int32_t n = mp3_read_audio(mp3, mp3->buffer + rest, RTP_MP3_BUFFER_SIZE - rest);
  if (n <= 0) {
    // At the end of the audio the unread rest is dropped too, so a cut-off last frame is not
    // delivered.
    mp3->fill_length = 0;
    return 0;
  }
  mp3->fill_length = rest + n;
  return 1;
}

void *mp3open(const char *path, int32_t) noexcept {
  auto *mp3 = static_cast<rtp_mp3_file *>(upnp_calloc_impl(1, sizeof(rtp_mp3_file)));
  if (!mp3) return nullptr;
  mp3->file = upnp_file_open_read(path);
  if (!mp3->file) {
    upnp_free_impl(mp3);
    return nullptr;
  }
  const int64_t size = mp3->file->size;
  mp3->audio_end = size;
  uint8_t probe[k_id3_probe];
  // An ID3v1 tag is the last 128 bytes of a file and begins with "TAG".
  if (size >= k_id3v1_size && upnp_file_seek(mp3->file, size - k_id3v1_size, UPNP_SEEK_SET) >= 0 &&
      upnp_file_read_fully(mp3->file, probe, 3) == 3 && memcmp(probe, "TAG", 3) == 0)
    mp3->audio_end = size - k_id3v1_size;

  int32_t n = upnp_file_seek(mp3->file, 0, UPNP_SEEK_SET) < 0 ? 0 : upnp_file_read_fully(mp3->file, probe, k_id3_probe);
  mp3->audio_start = 0;
  if (n >= 10 && memcmp(probe, "ID3", 3) == 0) {
    // The tag size has seven bits per byte: 0, 0, 2, 1 means 2 * 128 + 1 = 257. It leaves out the
    // tag's own 10-byte head, so the audio would start at 267.
    int64_t tag = static_cast<int64_t>(probe[6] & 0x7F) << 21 | (probe[7] & 0x7F) << 14 | (probe[8] & 0x7F) << 7 |
                  (probe[9] & 0x7F);
    if ((probe[3] == 3 && (probe[4] & 0xBF) == 0 && probe[5] == 0) || probe[3] == 2) mp3->audio_start = tag + 10;
  }

  // The first frame is the first header followed by a second one at the
  // distance the first announces, with the same sample rate.
  bool found = false;
  if (mp3->audio_start < mp3->audio_end && upnp_file_seek(mp3->file, mp3->audio_start, UPNP_SEEK_SET) >= 0) {
    int32_t got = mp3_read_audio(mp3, mp3->buffer, RTP_MP3_BUFFER_SIZE);
    // A full buffer of 7000 bytes tries offsets 0 to 5999; with 1000 bytes of audio or fewer
    // nothing is tried and the open fails.
    for (int32_t i = 0; i < got - k_search_margin && !found; ++i) {
      int32_t rate, frequency, length, rate2, frequency2, length2;
      if (mp3->buffer[i] != 0xFF || !mp3ParseHeader(mp3, mp3->buffer + i, &rate, &frequency, &length)) continue;
      // The second header must lie wholly inside the bytes read.
      if (i + length + 4 > got) continue;
      if (!mp3ParseHeader(nullptr, mp3->buffer + i + length, &rate2, &frequency2, &length2)) continue;
      if (frequency2 != frequency) continue;
      mp3ParseHeader(mp3, mp3->buffer + i, &rate, &frequency, &length);
      mp3->bit_rate = rate;
      mp3->sample_rate = frequency;
      mp3->audio_start += i;
      found = true;
    }
  }
  // The search has moved the file position past the first frame, so reading starts again there.
  if (!found || !mp3_restart_at(mp3, mp3->audio_start)) {
    mp3close(mp3);
    return nullptr;
  }
  return mp3;
}

int32_t mp3read(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept {
  auto *mp3 = static_cast<rtp_mp3_file *>(handle);
  *marker = mp3->marker;
  mp3->marker = 1;
  int32_t rate = 0, frequency = 0, length = 0;
  // Every turn takes a byte or refills from further on in the file, so the
  // loop ends with the audio.
  for (;;) {
    if (mp3->read_position >= mp3->fill_length) {
      if (!mp3FillBuffer(mp3)) return 0;
      continue;
    }
    if (mp3->fill_length - mp3->read_position > 3) {
      if (!mp3ParseHeader(mp3, mp3->buffer + mp3->read_position, &rate, &frequency, &length)) {
        // Not a frame header: moves on one byte at a time until one fits, which steps over damaged
        // or foreign data.
        ++mp3->read_position;
        continue;
      }
      if (mp3->read_position + length <= mp3->fill_length) break;
    }
    // Reached with fewer than four bytes left or with a frame that runs past the buffer. If no
    // more audio follows, the result is -1, unlike the 0 for audio that ends on a frame boundary.
    if (!mp3FillBuffer(mp3)) return -1;
  }
  // The frame is not consumed, so another call with the same capacity fails on it again.
  if (length > capacity) return -1;
  memcpy(destination, mp3->buffer + mp3->read_position, static_cast<size_t>(length));
  // Frame 100 of MPEG-1 audio at 44100 Hz starts at 100 * 1152 * 1000 / 44100 = 2612 ms. MPEG
  // audio over RTP uses a 90 kHz clock, so its timestamp is 2612 * 90 = 235080.
  int64_t ms = static_cast<int64_t>(mp3->frame_counter) * samples_per_frame(mp3) * 1000 / frequency;
  *send_time = static_cast<uint32_t>(ms);
  *timestamp = static_cast<uint32_t>(ms * 90);
  // Recorded before read_position moves on, so that the entry points at this frame's header.
  mp3->history[mp3->history_next] = rtp_mp3_history_entry{mp3->buffer_start + mp3->read_position, mp3->frame_counter};
  mp3->history_next = (mp3->history_next + 1) % RTP_MP3_HISTORY_SIZE;
  if (mp3->history_count < RTP_MP3_HISTORY_SIZE) ++mp3->history_count;
  mp3->read_position += length;
  mp3->frame_counter += 1;
  return length;
}

void mp3close(void *handle) noexcept {
  auto *mp3 = static_cast<rtp_mp3_file *>(handle);
  if (!mp3) return;
  upnp_file_close(mp3->file);
  upnp_free_impl(mp3);
}

int32_t mp3getsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept {
  // Goes through mp3open, so a file is described only if a first frame was found in it.
  auto *mp3 = static_cast<rtp_mp3_file *>(mp3open(path, 0));
  if (!mp3) return 0;
  int written = snprintf(buffer, static_cast<size_t>(size), "b=AS:%d\r\nm=audio 0 RTP/AVP 14\r\na=control:*\r\n",
                         static_cast<int>(mp3->bit_rate));
  *payload_type = 14;
  *payload_size = RTP_MP3_MAX_PAYLOAD;
  mp3close(mp3);
  return written > 0 && written < size ? 1 : 0;
}

// Every packet carries one frame, so going back n packets is going back n
// frames. The history reaches 300 frames back; an older frame is out of
// reach and the oldest remembered one is taken instead.
void mp3rewind(void *handle, int32_t packets) noexcept {
  auto *mp3 = static_cast<rtp_mp3_file *>(handle);
  if (!mp3 || packets <= 0 || mp3->history_count == 0) return;
  if (packets > mp3->history_count) packets = mp3->history_count;
  // The history is a ring, and the size is added because % keeps a negative sign: with
  // history_next 5, going back 10 gives 295.
  int32_t index = (mp3->history_next - packets + RTP_MP3_HISTORY_SIZE) % RTP_MP3_HISTORY_SIZE;
  const rtp_mp3_history_entry entry = mp3->history[index];
  // The entries from here on are given up, since mp3read records those frames again when it
  // delivers them a second time.
  mp3->history_next = index;
  mp3->history_count -= packets;
  mp3->frame_counter = entry.frame;
  mp3_restart_at(mp3, entry.offset);
}
