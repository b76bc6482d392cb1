#pragma once

// Hand-made MP4 movies for the RTP MP4 reader: an mdat with the samples of
// every track, then a moov with one trak per track in the order given.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mp4_test_boxes.h"

namespace mp4_movie {

using namespace mp4_test;

// The esds of a sample entry: ES, decoder configuration (object type,
// maximum and average bit rates) with the decoder-specific information,
// and the SL configuration.
inline std::string esds(uint32_t object, const std::string &config, uint32_t max_rate, uint32_t average_rate) {
  std::string decoder =
      descriptor(4, u8(object) + u8(0x15) + zeros(3) + be32(max_rate) + be32(average_rate) + descriptor(5, config));
  return full_box("esds", 0, 0, descriptor(3, be16(1) + u8(0) + decoder + descriptor(6, u8(2))));
}

// An MPEG-4 video configuration whose byte 4 is the profile and level.
inline std::string video_config(uint32_t profile) {
  return std::string("\x00\x00\x01\xb0", 4) + u8(profile) + std::string("\x00\x00\x01\xb5\x09", 5);
}

inline std::string mp4v_entry(uint32_t width, uint32_t height, uint32_t profile = 1, uint32_t max_rate = 400000) {
  return video_entry("mp4v", width, height, esds(0x20, video_config(profile), max_rate, max_rate / 2));
}

// AAC LC at 44.1 kHz in two channels unless told otherwise.
inline std::string mp4a_entry(uint32_t rate = 44100, const std::string &config = "\x12\x10",
                              uint32_t max_rate = 128000) {
  return audio_entry("mp4a", 2, rate, esds(0x40, config, max_rate, max_rate));
}

inline std::string stsc(const std::vector<std::vector<uint32_t>> &runs) {
  std::string body = be32(static_cast<uint32_t>(runs.size()));
  for (const auto &run : runs) body += be32(run[0]) + be32(run[1]) + be32(run[2]);
  return full_box("stsc", 0, 0, body);
}

struct Track {
  std::string handler;  // "vide" or "soun"
  std::string entry;    // the sample entry
  std::vector<uint32_t> sizes;
  std::vector<std::pair<uint32_t, uint32_t>> durations;  // stts runs
  uint32_t per_chunk = 1;
  // Replace a table box whole (empty: built from the fields above).
  std::string stsz, stco, stsc, stts;
};

// A track of count samples of one size and one duration.
inline Track track(const std::string &handler, const std::string &entry, uint32_t count, uint32_t size,
                   uint32_t duration) {
  Track t;
  t.handler = handler;
  t.entry = entry;
  t.sizes.assign(count, size);
  t.durations = {{count, duration}};
  return t;
}

// The byte at a file offset inside the mdat.
inline char sample_byte(size_t offset) { return static_cast<char>((offset * 131 + 7) % 251); }

// The whole file: ftyp, mdat (every track's samples one after the other,
// per_chunk to a chunk), moov. moov_prefix goes in front of the moov.
inline std::string movie(const std::vector<Track> &tracks, uint32_t timescale, uint32_t duration,
                         const std::string &moov_prefix = "") {
  const std::string head = ftyp("isom", {"isom", "mp41"});
  size_t data_size = 0;
  for (const Track &t : tracks)
    for (uint32_t size : t.sizes) data_size += size;
  const size_t data_at = head.size() + 8;
  std::string data;
  for (size_t i = 0; i < data_size; ++i) data.push_back(sample_byte(data_at + i));

  std::string traks;
  size_t at = data_at;
  uint32_t id = 1;
  for (const Track &t : tracks) {
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
      if (i % t.per_chunk == 0) offsets.push_back(static_cast<uint32_t>(at));
      at += t.sizes[i];
    }
    std::string tables = stsd(t.entry) + (t.stts.empty() ? stts(t.durations) : t.stts) +
                         (t.stsc.empty() ? stsc({{1, t.per_chunk, 1}}) : t.stsc) +
                         (t.stsz.empty() ? stsz(0, static_cast<uint32_t>(t.sizes.size()), t.sizes) : t.stsz) +
                         (t.stco.empty() ? stco(offsets) : t.stco);
    traks += trak(id++, t.handler, tables, 320, 240);
  }
  return head + box("mdat", data) + moov_prefix + box("moov", mvhd(timescale, duration) + traks);
}

}  // namespace mp4_movie
