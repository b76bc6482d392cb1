#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asf_test_support.h"
#include "dbx_timeseek.h"
#include "scan_asf.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using asf_test::audio_stream;
using asf_test::bytes;
using asf_test::cat;
using asf_test::content_description;
using asf_test::descriptor;
using asf_test::dword_attribute;
using asf_test::extended_content_description;
using asf_test::extended_stream_properties;
using asf_test::file_properties_fields;
using asf_test::guid;
using asf_test::HandBuiltFileTest;
using asf_test::header;
using asf_test::header_extension;
using asf_test::index_object;
using asf_test::k_encrypted;
using asf_test::k_seekable;
using asf_test::metadata_library_record;
using asf_test::object;
using asf_test::simple_index;
using asf_test::stream_bitrates;
using asf_test::stream_properties;
using asf_test::text_attribute;
using asf_test::u16;
using asf_test::u32;
using asf_test::u64;
using asf_test::utf16;
using asf_test::video_format;
using asf_test::video_stream;
using asf_test::wm_picture;
using asf_test::zeros;

// Everything asf_get_metadata2 hands out, texts as "<null>" when absent.
struct metadata {
  std::string title, artist, album, album_artist, genre, composer, date, duration, description;
  uint32_t track = 0, art_offset = 0, art_length = 0, channels = 0, sampling_rate = 0, audio_kbps = 0;
  uint32_t width = 0, height = 0, video_kbps = 0, rating = 0;
  int64_t size = 0;
  int32_t modification_time = 0, frame_rate = 0;
};

metadata read_metadata(const std::string &path) {
  metadata m;
  char *t[9] = {};
  asf_get_metadata2(path.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7], &m.track, &m.size,
                    &m.art_offset, &m.art_length, &m.modification_time, &m.channels, &m.sampling_rate,
                    &m.audio_kbps, &m.width, &m.height, &m.video_kbps, &m.rating, &t[8], &m.frame_rate);
  std::string *fields[9] = {&m.title, &m.artist,   &m.album,    &m.album_artist, &m.genre,
                            &m.composer, &m.date, &m.duration, &m.description};
  for (int i = 0; i < 9; ++i) *fields[i] = zm_test::take(t[i]);
  return m;
}

// A copy of the bytes in a block of exactly their size, so that a read one
// byte too far is caught by the address sanitizer.
struct exact_block {
  explicit exact_block(const bytes &data) : size(static_cast<uint32_t>(data.size())), data(new uint8_t[data.size()]) {
    memcpy(this->data.get(), data.data(), data.size());
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Walks a header held in memory; the texts of info are freed by the caller.
int walk(const bytes &file, asf_media_info *info) {
  exact_block block(file);
  uint32_t position = 0;
  memset(info, 0, sizeof *info);
  return asf_get_objects(block.data.get(), block.size, &position, info);
}

class AsfHeaderTest : public HandBuiltFileTest {};

struct reader_case {
  int line;
  char kind;  // 1, 2, 4, 8: integer width; 's': sized code
  uint32_t position;
  int size_code;
  int rc;
  uint64_t value;
  uint32_t new_position;
};

// Values are little-endian and a read that would pass the end changes
// nothing.
TEST(AsfReaders, ReadLittleEndianInsideTheBuffer) {
  const uint8_t buffer[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const reader_case cases[] = {
      {__LINE__, 1, 9, 0, 0, 10, 10},
      {__LINE__, 1, 10, 0, -1, 0, 10},
      {__LINE__, 2, 8, 0, 0, 0x0A09, 10},
      {__LINE__, 2, 9, 0, -1, 0, 9},
      {__LINE__, 4, 6, 0, 0, 0x0A090807, 10},
      {__LINE__, 4, 7, 0, -1, 0, 7},
      {__LINE__, 8, 2, 0, 0, 0x0A09080706050403ULL, 10},
      {__LINE__, 8, 3, 0, -1, 0, 3},
      {__LINE__, 8, 0xFFFFFFFC, 0, -1, 0, 0xFFFFFFFC},
      {__LINE__, 's', 4, 0, 0, 0, 4},
      {__LINE__, 's', 4, 1, 0, 5, 5},
      {__LINE__, 's', 4, 2, 0, 0x0605, 6},
      {__LINE__, 's', 4, 3, 0, 0x08070605, 8},
      {__LINE__, 's', 8, 3, -1, 0, 8},
      {__LINE__, 's', 4, 4, -1, 0, 4},
  };
  for (const reader_case &c : cases) {
    uint32_t position = c.position;
    uint64_t value = 0;
    int rc = -9;
    switch (c.kind) {
      case 1: {
        uint8_t v = 0;
        rc = asf_read_u8(buffer, 10, &position, &v);
        value = v;
        break;
      }
      case 2: {
        uint16_t v = 0;
        rc = asf_read_u16(buffer, 10, &position, &v);
        value = v;
        break;
      }
      case 4: {
        uint32_t v = 0;
        rc = asf_read_u32(buffer, 10, &position, &v);
        value = v;
        break;
      }
      case 8:
        rc = asf_read_u64(buffer, 10, &position, &value);
        break;
      case 's': {
        uint32_t v = 0;
        rc = asf_read_sized(buffer, 10, &position, c.size_code, &v);
        value = v;
        break;
      }
    }
    EXPECT_EQ(rc, c.rc) << "line " << c.line;
    EXPECT_EQ(value, c.value) << "line " << c.line;
    EXPECT_EQ(position, c.new_position) << "line " << c.line;
  }
}

TEST_F(AsfHeaderTest, CopyingReadersTerminateTextsAndRefuseToPassTheEnd) {
  const uint8_t buffer[6] = {'a', 0, 'b', 0, 'c', 0};
  uint32_t position = 2;
  uint8_t *text = nullptr;
  ASSERT_EQ(asf_read_utf16(buffer, 6, &position, 4, &text), 0);
  EXPECT_EQ(memcmp(text, "b\0c\0\0\0", 6), 0);
  EXPECT_EQ(position, 6u);
  upnp_free_impl(text);
  position = 2;
  EXPECT_EQ(asf_read_utf16(buffer, 6, &position, 6, &text), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(asf_read_block(buffer, 6, &position, 5, &text), -1);
  ASSERT_EQ(asf_read_block(buffer, 6, &position, 4, &text), 0);
  EXPECT_EQ(memcmp(text, "b\0c\0", 4), 0);
  upnp_free_impl(text);
}

// The tags of a file written the way Windows Media Player writes them, as
// the parse hands them out.
TEST_F(AsfHeaderTest, ContentDescriptionsStreamsAndDurationOfAWholeHeader) {
  std::string path = write_file(
      "full.wma",
      header({file_properties(k_seekable), audio_stream(1, 2, 44100, 16000),
              content_description("Title", "Artist", "Copyright", "About it"),
              extended_content_description({text_attribute("WM/AlbumTitle", "Album"),
                                            text_attribute("WM/Genre", "Jazz"),
                                            text_attribute("WM/AlbumGenre", "Not this"),
                                            text_attribute("WM/Composer", "Composer"),
                                            text_attribute("WM/AlbumArtist", "Band")})}));
  metadata m = read_metadata(path);
  EXPECT_EQ(m.title, "Title");
  EXPECT_EQ(m.artist, "Artist");
  EXPECT_EQ(m.description, "About it");
  EXPECT_EQ(m.album, "Album");
  EXPECT_EQ(m.genre, "Jazz");
  EXPECT_EQ(m.composer, "Composer");
  EXPECT_EQ(m.album_artist, "Band");
  // 231150000 units less a preroll of 3100 ms.
  EXPECT_EQ(m.duration, "0:00:20.015");
  EXPECT_EQ(m.channels, 2u);
  EXPECT_EQ(m.sampling_rate, 44100u);
  // 16000 bytes/s.
  EXPECT_EQ(m.audio_kbps, 128u);
  EXPECT_EQ(m.video_kbps, 0u);
  EXPECT_EQ(m.size, static_cast<int64_t>(zm_test::read_file(path).size()));
  EXPECT_NE(m.modification_time, 0);
}

struct attribute_case {
  int line;
  std::vector<descriptor> descriptors;
  std::string author;  // of the content description
  std::string artist, album_artist, date;
  uint32_t track, rating;
};

// Each attribute's rule: which wins, what replaces, how numbers and the
// year are read.
TEST_F(AsfHeaderTest, AttributeRules) {
  const attribute_case cases[] = {
      {__LINE__, {dword_attribute("WM/Track", 0)}, "", "<null>", "<null>", "<null>", 1, 0},
      {__LINE__,
       {dword_attribute("WM/Track", 0), text_attribute("WM/TrackNumber", "7")},
       "", "<null>", "<null>", "<null>", 7, 0},
      {__LINE__,
       {dword_attribute("WM/TrackNumber", 4), dword_attribute("WM/Track", 8)},
       "", "<null>", "<null>", "<null>", 4, 0},
      {__LINE__, {text_attribute("WM/Track", "6")}, "", "<null>", "<null>", "<null>", 7, 0},
      {__LINE__, {dword_attribute("WM/SharedUserRating", 99)}, "", "<null>", "<null>", "<null>", 0, 5},
      {__LINE__, {dword_attribute("WM/SharedUserRating", 1)}, "", "<null>", "<null>", "<null>", 0, 1},
      {__LINE__, {dword_attribute("WM/SharedUserRating", 50)}, "", "<null>", "<null>", "<null>", 0, 3},
      {__LINE__, {dword_attribute("WM/SharedUserRating", 51)}, "", "<null>", "<null>", "<null>", 0, 4},
      {__LINE__, {text_attribute("SDB/Rating", "60")}, "", "<null>", "<null>", "<null>", 0, 3},
      {__LINE__, {text_attribute("SDB/Rating", "-40")}, "", "<null>", "<null>", "<null>", 0, 0},
      {__LINE__,
       {dword_attribute("WM/SharedUserRating", 25), text_attribute("SDB/Rating", "100")},
       "", "<null>", "<null>", "<null>", 0, 2},
      {__LINE__, {text_attribute("WM/AlbumArtist", "Band")}, "", "Band", "Band", "<null>", 0, 0},
      {__LINE__, {text_attribute("WM/AlbumArtist", "Band")}, "Singer", "Singer", "Band", "<null>", 0, 0},
      {__LINE__, {text_attribute("WM/Year", "2004")}, "", "<null>", "<null>", "2004-01-01", 0, 0},
      // Taggers that write the whole date still give the year's first day.
      {__LINE__, {text_attribute("WM/Year", "2004-05-06")}, "", "<null>", "<null>", "2004-01-01", 0, 0},
      {__LINE__,
       {text_attribute("WM/OriginalReleaseYear", "1969"), text_attribute("WM/Year", "2004")},
       "", "<null>", "<null>", "1969-01-01", 0, 0},
      // Other value types are skipped: a BOOL, a QWORD and a WORD.
      {__LINE__,
       {{"WM/Track", 2, u32(1)}, {"WM/Track", 4, u64(1)}, {"WM/Track", 5, u16(1)}},
       "", "<null>", "<null>", "<null>", 0, 0},
      // A DWORD too short to be one is left alone.
      {__LINE__, {{"WM/Track", 3, u16(5)}}, "", "<null>", "<null>", "<null>", 0, 0},
  };
  for (const attribute_case &c : cases) {
    std::string path = write_file("attributes.wma", header({content_description("", c.author),
                                                            extended_content_description(c.descriptors)}));
    metadata m = read_metadata(path);
    EXPECT_EQ(m.artist, c.artist) << "line " << c.line;
    EXPECT_EQ(m.album_artist, c.album_artist) << "line " << c.line;
    EXPECT_EQ(m.date, c.date) << "line " << c.line;
    EXPECT_EQ(m.track, c.track) << "line " << c.line;
    EXPECT_EQ(m.rating, c.rating) << "line " << c.line;
  }
}

TEST_F(AsfHeaderTest, AnUnknownValueTypeEndsTheWalkKeepingWhatCameBefore) {
  bytes file = header({content_description("Title", ""),
                       extended_content_description({text_attribute("WM/AlbumTitle", "Album"),
                                                     {"WM/Genre", 6, zeros(16)},
                                                     text_attribute("WM/Composer", "Composer")}),
                       audio_stream(1, 2, 44100, 16000)});
  asf_media_info info;
  EXPECT_EQ(walk(file, &info), -1);
  EXPECT_STREQ(info.title, "Title");
  EXPECT_STREQ(info.album, "Album");
  EXPECT_EQ(info.composer, nullptr);
  EXPECT_EQ(info.audio_stream, 0);
  asf_media_info_clear(&info);

  metadata m = read_metadata(write_file("type6.wma", file));
  EXPECT_EQ(m.title, "Title");
  EXPECT_EQ(m.album, "Album");
  EXPECT_EQ(m.composer, "<null>");
}

struct picture_case {
  int line;
  bool in_metadata_library;
  uint32_t declared;  // data length the value claims
  bool found;
};

// The picture's place is the file offset of its bytes behind the head of
// the value; lengths that disagree give no picture.
TEST_F(AsfHeaderTest, EmbeddedPicture) {
  const bytes data = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 0xFF, 0xD9};
  const picture_case cases[] = {
      {__LINE__, false, 11, true},
      {__LINE__, false, 12, false},
      {__LINE__, false, 10, false},
      {__LINE__, true, 11, true},
      {__LINE__, true, 9, false},
  };
  for (const picture_case &c : cases) {
    bytes value = wm_picture(data, c.declared);
    bytes tags = c.in_metadata_library
                     ? header_extension({metadata_library_record("WM/Picture", value)})
                     : extended_content_description({text_attribute("WM/AlbumTitle", "A"),
                                                     {"WM/Picture", 1, value}});
    std::string path = write_file("picture.wma", header({file_properties(k_seekable), tags}));
    metadata m = read_metadata(path);
    if (!c.found) {
      EXPECT_EQ(m.art_offset, 0u) << "line " << c.line;
      EXPECT_EQ(m.art_length, 0u) << "line " << c.line;
      continue;
    }
    ASSERT_EQ(m.art_length, data.size()) << "line " << c.line;
    std::string file = zm_test::read_file(path);
    ASSERT_LE(m.art_offset + m.art_length, file.size()) << "line " << c.line;
    EXPECT_EQ(file.substr(m.art_offset, m.art_length), std::string(data.begin(), data.end())) << "line " << c.line;
  }
}

// A head whose texts run past the value, with the value at the very end of
// the buffer: nothing outside the value is read and there is no picture.
TEST_F(AsfHeaderTest, PictureHeadIsReadOnlyInsideItsValue) {
  bytes value = cat({bytes{3}, u32(0), utf16("image/jpeg", false)});
  exact_block block(value);
  asf_media_info info;
  memset(&info, 0, sizeof info);
  uint32_t position = 0;
  EXPECT_EQ(parse_wmpicture(block.data.get(), block.size, &position, &info, block.size), 0);
  EXPECT_EQ(info.art_offset, 0u);
  EXPECT_EQ(info.art_length, 0u);
  position = 1;
  EXPECT_EQ(parse_wmpicture(block.data.get(), block.size, &position, &info, block.size), -1);
}

TEST_F(AsfHeaderTest, VideoStreamsExtendedStreamPropertiesAndBitRates) {
  // Stream 1 audio without a byte rate of its own, stream 2 video; the
  // extended stream properties give the video's rate and frame time and
  // carry the stream's properties once more.
  bytes file = header({
      file_properties(k_seekable),
      audio_stream(1, 2, 48000, 0),
      video_stream(2, 640, 480),
      header_extension({extended_stream_properties({2, 1500000, 333667, video_stream(2, 320, 240)})}),
      stream_bitrates({{1, 96000}, {2, 2000000}}),
  });
  metadata m = read_metadata(write_file("video.wmv", file));
  EXPECT_EQ(m.audio_kbps, 96u);
  EXPECT_EQ(m.video_kbps, 1500u);
  EXPECT_EQ(m.frame_rate, 30);
  // The last video stream properties read set the picture size.
  EXPECT_EQ(m.width, 320u);
  EXPECT_EQ(m.height, 240u);

  // Without extended stream properties the bit rates of the bitrate
  // object count; stream 1's extended properties give the audio byte rate.
  bytes plain = header({audio_stream(1, 2, 48000, 0), video_stream(2, 640, 480),
                        stream_bitrates({{1, 96000}, {2, 2000000}})});
  m = read_metadata(write_file("plain.wmv", plain));
  EXPECT_EQ(m.audio_kbps, 96u);
  EXPECT_EQ(m.video_kbps, 2000u);
  EXPECT_EQ(m.frame_rate, 0);
  bytes stream1 = header({audio_stream(1, 2, 48000, 0),
                          header_extension({extended_stream_properties({1, 192000, 0, {}})})});
  m = read_metadata(write_file("stream1.wma", stream1));
  EXPECT_EQ(m.audio_kbps, 192u);

  // An extension marked otherwise is skipped whole.
  bytes other = header({audio_stream(1, 2, 48000, 0),
                        header_extension({extended_stream_properties({1, 192000, 0, {}})}, ASF_AUDIO_MEDIA)});
  m = read_metadata(write_file("other.wma", other));
  EXPECT_EQ(m.audio_kbps, 0u);
}

struct damaged_case {
  int line;
  bytes file;
  int rc;
};

// Damaged headers end the walk with -1 instead of reading outside their
// objects or going on for as many objects as the count claims.
TEST_F(AsfHeaderTest, DamagedHeadersEndTheWalk) {
  bytes huge_count = header({});
  huge_count[24] = huge_count[25] = huge_count[26] = huge_count[27] = 0xFF;
  bytes zero_size = huge_count;
  zero_size.insert(zero_size.begin() + 30, 24, 0);  // an object of size 0
  bytes text_past_object = header({content_description("Title", "")});
  text_past_object[30 + 24] = 0x40;  // title length 64 in a 34-byte body
  bytes nested_empty = header({header_extension({cat({guid(ASF_METADATA_LIBRARY_OBJECT), u64(24)})})});
  const damaged_case cases[] = {
      {__LINE__, header({file_properties(k_seekable)}), 0},
      {__LINE__, bytes(huge_count.begin(), huge_count.end() - 50), -1},
      {__LINE__, zero_size, -1},
      {__LINE__, text_past_object, -1},
      {__LINE__, nested_empty, -1},
      {__LINE__, bytes(29, 0), -1},
  };
  for (const damaged_case &c : cases) {
    asf_media_info info;
    EXPECT_EQ(walk(c.file, &info), c.rc) << "line " << c.line;
    asf_media_info_clear(&info);
  }
  uint32_t position = 0;
  EXPECT_EQ(asf_get_objects(nullptr, 0, &position, nullptr), -2);
}

struct block_case {
  int line;
  uint64_t header_size;  // written into the header object
  size_t file_size;
  bool read;
};

// The header block is read only when the header the file declares fits in
// the file; the 50 bytes of the data object are added in 64 bits.
TEST_F(AsfHeaderTest, HeaderBlockOfTheDeclaredSize) {
  const block_case cases[] = {
      {__LINE__, 100, 150, true},
      {__LINE__, 100, 149, false},
      {__LINE__, 151, 150, false},
      {__LINE__, 0x100000000ULL + 40, 150, false},
      {__LINE__, 0xFFFFFFE0ULL, 150, false},
      {__LINE__, 0xFFFFFFFFFFFFFFF0ULL, 150, false},
  };
  for (const block_case &c : cases) {
    bytes file = cat({guid(ASF_HEADER_OBJECT), u64(c.header_size), u32(0), bytes{1, 2}});
    file.resize(c.file_size);
    std::string path = write_file("block.asf", file);
    uint32_t length = 7;
    uint8_t *block = asf_read_header_block(path.c_str(), &length);
    EXPECT_EQ(block != nullptr, c.read) << "line " << c.line;
    EXPECT_EQ(length, c.read ? c.header_size + 50 : 0) << "line " << c.line;
    if (block) upnp_free_impl(block);
    metadata m = read_metadata(path);
    EXPECT_EQ(m.size, static_cast<int64_t>(c.file_size)) << "line " << c.line;
  }
}

TEST_F(AsfHeaderTest, AFileThatIsNotAsfGivesOnlySizeAndTime) {
  bytes wrong_reserved = header({content_description("Title", "")});
  wrong_reserved[29] = 3;
  for (const bytes &file : {wrong_reserved, bytes(200, 'x')}) {
    std::string path = write_file("not.asf", file);
    metadata m = read_metadata(path);
    EXPECT_EQ(m.title, "<null>");
    EXPECT_EQ(m.size, static_cast<int64_t>(file.size()));
    EXPECT_NE(m.modification_time, 0);
  }
  metadata missing = read_metadata(media_->file("missing.asf"));
  EXPECT_EQ(missing.size, 0);
}

TEST_F(AsfHeaderTest, ProtectionIsTheFirstStreamsEncryptedFlag) {
  struct {
    int line;
    bytes file;
    int is_protected;
  } cases[] = {
      {__LINE__, header({file_properties(k_seekable), audio_stream(1, 2, 44100, 16000, k_encrypted)}), 1},
      {__LINE__, header({audio_stream(1, 2, 44100, 16000), video_stream(2, 320, 240)}), 0},
      {__LINE__,
       header({audio_stream(1, 2, 44100, 16000), stream_properties(ASF_VIDEO_MEDIA, 2 | k_encrypted,
                                                                   video_format(320, 240))}),
       0},
      {__LINE__, header({file_properties(k_seekable)}), 0},
      {__LINE__, bytes(10, 0), 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(asf_is_protected(write_file("drm.wma", c.file).c_str()), c.is_protected) << "line " << c.line;
  EXPECT_EQ(asf_is_protected(media_->file("missing.wma").c_str()), 0);
}

// ---- Seek information ----

struct seek_point {
  uint32_t time;
  uint64_t packet;
  bool operator==(const seek_point &o) const { return time == o.time && packet == o.packet; }
};

std::ostream &operator<<(std::ostream &out, const seek_point &p) {
  return out << "{" << p.time << ", " << p.packet << "}";
}

struct seek_case {
  int line;
  file_properties_fields properties;
  uint32_t packets_written;
  bytes behind_data;  // objects after the data object
  int built;
  int isvbr;
  std::vector<seek_point> points;
};

// Packet geometry from the file properties, points from an index behind the
// data; the tables cover what is refused and what is still built.
TEST_F(AsfHeaderTest, SeekInformation) {
  const uint64_t second = 10000000;
  const file_properties_fields plain = {51000000, 0, 2, 10, 100};  // 5.1 s in 10 packets of 100 bytes
  file_properties_fields broadcast = plain;
  broadcast.flags = 3;
  file_properties_fields not_seekable = plain;
  not_seekable.flags = 0;
  file_properties_fields no_packets = plain;
  no_packets.packets = 0;
  file_properties_fields no_packet_length = plain;
  no_packet_length.packet_size = 0;
  file_properties_fields preroll = {81000000, 3100, 2, 10, 100};
  const seek_case cases[] = {
      {__LINE__, plain, 10, simple_index(second, {0, 2, 4, 6, 8}), 1, 1,
       {{0, 0}, {1000, 2}, {2000, 4}, {3000, 6}, {4000, 8}}},
      {__LINE__, plain, 10, {}, 1, 0, {}},
      {__LINE__, broadcast, 10, simple_index(second, {0, 2}), 0, 0, {}},
      {__LINE__, not_seekable, 10, simple_index(second, {0, 2}), 0, 0, {}},
      {__LINE__, no_packets, 0, simple_index(second, {0, 2}), 0, 0, {}},
      // Index times start at the presentation's start, the preroll before
      // the media's.
      {__LINE__, preroll, 10, simple_index(second, {0, 0, 0, 0, 1, 3, 5, 7}), 1, 1,
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {900, 1}, {1900, 3}, {2900, 5}, {3900, 7}}},
      // Another object comes first and is skipped.
      {__LINE__, plain, 10, cat({object(ASF_AUDIO_MEDIA, zeros(8)), simple_index(second, {0, 9})}), 1, 1,
       {{0, 0}, {1000, 9}}},
      {__LINE__, plain, 10, simple_index(second, {0, 11}), 1, 0, {}},
      {__LINE__, plain, 10, simple_index(second, {}), 1, 0, {}},
      // Index object: packets from byte offsets in the data.
      {__LINE__, plain, 10, index_object(500, 1, 1, 0, {0, 250, 500, 1000}), 1, 1,
       {{0, 0}, {500, 2}, {1000, 5}, {1500, 10}}},
      {__LINE__, plain, 10, index_object(500, 2, 1, 0, {0, 250}), 1, 0, {}},
      {__LINE__, plain, 10, index_object(500, 1, 2, 0, {0, 250}), 1, 0, {}},
      {__LINE__, plain, 10, index_object(500, 1, 1, 0, {0, 1100}), 1, 0, {}},
      // An index without entries leaves the seek to the packet geometry.
      {__LINE__, plain, 10, index_object(500, 1, 1, 0, {}), 1, 0, {}},
      // More entries claimed than the object holds.
      {__LINE__, plain, 10, index_object(500, 1, 1, 0, {0, 250}, 3), 1, 0, {}},
      {__LINE__, plain, 10, index_object(500, 1, 1, 0, {0, 250}, 0x40000001), 1, 0, {}},
      // Packets of no length cannot be counted from byte offsets.
      {__LINE__, no_packet_length, 10, index_object(500, 1, 1, 0, {0, 250}), 1, 0, {}},
      // An index object larger than the rest of the file is not read.
      {__LINE__, plain, 10, cat({guid(ASF_SIMPLE_INDEX_OBJECT), u64(0x7FFFFFF0), zeros(40)}), 1, 0, {}},
  };
  for (const seek_case &c : cases) {
    bytes file = cat({header({file_properties(c.properties), audio_stream(1, 2, 44100, 16000)}, c.packets_written,
                             c.properties.packet_size),
                      c.behind_data});
    std::string path = write_file("seek.wma", file);
    upnp_timeseek_info *info = nullptr;
    ASSERT_EQ(asf_get_seek_info(path.c_str(), &info), c.built) << "line " << c.line;
    if (!c.built) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    uint32_t header_length = static_cast<uint32_t>(file.size() - c.behind_data.size()) -
                             c.packets_written * c.properties.packet_size;
    EXPECT_EQ(info->headerlength, header_length) << "line " << c.line;
    EXPECT_EQ(info->packetlength, c.properties.packet_size) << "line " << c.line;
    EXPECT_EQ(info->packetcount, c.properties.packets) << "line " << c.line;
    EXPECT_EQ(info->packetduration,
              (c.properties.play_duration / 10000 - c.properties.preroll) / c.properties.packets)
        << "line " << c.line;
    EXPECT_EQ(info->isvbr, c.isvbr) << "line " << c.line;
    std::vector<seek_point> points;
    for (int32_t i = 0; i < info->point_count; ++i) points.push_back({info->points[i].timeoffset, info->points[i].packet});
    EXPECT_EQ(points, c.points) << "line " << c.line;
    upnp_timeseek_free(info);
  }
  upnp_timeseek_info *info = reinterpret_cast<upnp_timeseek_info *>(1);
  EXPECT_EQ(asf_get_seek_info(media_->file("missing.wma").c_str(), &info), 0);
  EXPECT_EQ(info, nullptr);
}

// The index parsers on bodies of exactly the object's size: counts that
// claim more than the body holds are refused without reading past it.
TEST_F(AsfHeaderTest, IndexParsersStayInsideTheBody) {
  upnp_timeseek_info info;
  memset(&info, 0, sizeof info);
  info.packetcount = 100;
  info.packetlength = 10;
  bytes simple = simple_index(10000000, {1, 2, 3});
  bytes simple_body(simple.begin() + 24, simple.end());
  simple_body[28] = 4;  // four entries claimed, three present
  exact_block s(simple_body);
  EXPECT_EQ(asf_parse_simple_index(s.data.get(), simple.size(), &info), 0);
  EXPECT_EQ(asf_parse_simple_index(s.data.get(), 55, &info), 0);
  bytes index = index_object(1000, 1, 1, 0, {10, 20}, 3);
  bytes index_body(index.begin() + 24, index.end());
  exact_block i(index_body);
  EXPECT_EQ(asf_parse_index(i.data.get(), index.size(), &info), 0);
  EXPECT_EQ(asf_parse_index(i.data.get(), 24 + 25, &info), 0);
  EXPECT_EQ(info.point_count, 0);
  EXPECT_EQ(info.points, nullptr);
}

TEST_F(AsfHeaderTest, NamedEntries) {
  int data = 0;
  asf_named_entry *list = nullptr;
  list = asf_named_entry_prepend(list, "one", 1, 10, nullptr, 0);
  ASSERT_NE(list, nullptr);
  list = asf_named_entry_prepend(list, "two", 2, 20, &data, 1);
  list = asf_named_entry_prepend(list, "one", 3, 30, nullptr, 0);
  asf_named_entry *one = asf_named_entry_find(list, "one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->value1, 3);
  asf_named_entry *two = asf_named_entry_find(list, "two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->value2, 20);
  EXPECT_EQ(two->data, &data);
  EXPECT_EQ(asf_named_entry_find(list, "three"), nullptr);
  EXPECT_EQ(asf_named_entry_find(list, nullptr), nullptr);
  upnp_mem_fail_after(0);
  EXPECT_EQ(asf_named_entry_prepend(list, "four", 4, 40, nullptr, 0), nullptr);
  upnp_mem_fail_after(-1);
  asf_named_entry_release(list);
  asf_named_entry_release(nullptr);
}

}  // namespace
