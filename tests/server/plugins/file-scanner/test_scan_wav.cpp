// The WAV and PCM parser: the head and tail readers on 512-byte buffers,
// titles taken apart from file names, the raw PCM layouts, and files made
// by sox and ffmpeg, checked against soxi and ffprobe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "scan_test_util.h"
#include "scan_wav.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::le16;
using scan_test::le32;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;
using zm_test::take;

namespace {

std::string chunk(const std::string &id, const std::string &data) {
  std::string c = id + le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() % 2) c += '\0';
  return c;
}

std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string &extension = "") {
  uint32_t block = channels * bits / 8;
  std::string body = le16(tag) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
  if (tag >= 2) body += le16(static_cast<uint32_t>(extension.size())) + extension;
  return chunk("fmt ", body);
}

// A data chunk header claiming size bytes, without the bytes.
std::string data_header(uint32_t size) { return "data" + le32(size); }

std::string riff(const std::string &chunks) { return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

// Exactly 512 bytes on the heap, so that a read past them is caught.
std::vector<uint8_t> block512(const std::string &bytes, bool at_end = false) {
  std::string b = bytes.substr(0, 512);
  std::string pad(512 - b.size(), '\0');
  b = at_end ? pad + b : b + pad;
  return std::vector<uint8_t>(b.begin(), b.end());
}

class WavTest : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  db_object *parse_bytes(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return wav_create_object(path.c_str());
  }
};

// ---- head ----

struct HeadCase {
  int line;
  std::string bytes;
  int32_t rc;
  uint32_t seconds;
  std::string duration;
  int32_t header_length, format, channels, rate, byte_rate, bits;
};

class WavEncoding : public zm_test::MemCheckedTest {};

TEST_F(WavEncoding, ReadsTheFirst512Bytes) {
  const std::string pcm = fmt(1, 2, 44100, 16);
  const std::string junk = chunk("JUNK", std::string(448, 'j'));  // "data" at 492
  const std::string cases_extensible = std::string(22, 'x');
  const HeadCase cases[] = {
      {__LINE__, riff(pcm + data_header(17640000)), 0, 100, "0:01:40", 44, 1, 2, 44100, 176400, 16},
      {__LINE__, riff(pcm + data_header(793800000)), 0, 4500, "1:15:00", 44, 1, 2, 44100, 176400, 16},
      // "fact" gives the length; the data size then does not.
      {__LINE__, riff(fmt(3, 1, 48000, 32, "") + chunk("fact", le32(480000)) + data_header(1000)), 0, 10,
       "0:00:10", 58, 3, 1, 48000, 192000, 32},
      // An extensible format: the walk steps through its extension and
      // finds "fact" behind it.
      {__LINE__, riff(fmt(0xFFFE, 2, 44100, 16, cases_extensible) + chunk("fact", le32(441000)) + data_header(4)),
       0, 10, "0:00:10", 80, 0xFFFE, 2, 44100, 176400, 16},
      // An extension larger than 100 bytes ends the walk; nothing of it is kept.
      {__LINE__, riff(fmt(2, 2, 44100, 4, std::string(120, 'e')) + data_header(176400)), 0, 0, "-", 0, 0, 0, 0, 0, 0},
      // A LIST between "fmt " and "data" (as ffmpeg writes tags) is stepped over.
      {__LINE__, riff(pcm + chunk("LIST", "INFOINAM" + le32(4) + "abc") + data_header(176400)), 0, 1, "0:00:01",
       68, 1, 2, 44100, 176400, 16},
      // "data" beyond byte 492: no duration, no header length.
      {__LINE__, riff(pcm + junk + data_header(176400)), 0, 0, "-", 0, 1, 2, 44100, 176400, 16},
      // "fmt " within the last 26 bytes is absent, as is a displaced "fact".
      {__LINE__, riff(chunk("JUNK", std::string(468, 'j')) + "fmt " + le32(16) + le16(1) + le16(2)), 0, 0, "-", 0,
       0, 0, 0, 0, 0},
      {__LINE__,
       riff(fmt(0xFFFE, 2, 44100, 16, std::string(100, 'x')) + chunk("JUNK", std::string(356, 'j')) + "fact" +
            le32(4) + le32(441000)),
       0, 0, "-", 0, 0xFFFE, 2, 44100, 176400, 16},
      {__LINE__, riff(data_header(100)), 0, 0, "-", 20, 0, 0, 0, 0, 0},  // no format: no byte rate
      {__LINE__, "RIFX" + le32(4) + "WAVE" + pcm, 3, 0, "-", 0, 0, 0, 0, 0, 0},
      {__LINE__, "RIFF" + le32(4) + "AVI " + pcm, 3, 0, "-", 0, 0, 0, 0, 0, 0},
  };
  for (const HeadCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<uint8_t> head = block512(c.bytes);
    int32_t header_length = -1, format = -1, channels = -1, rate = -1, byte_rate = -1, bits = -1;
    uint32_t seconds = 99;
    char *duration = nullptr;
    EXPECT_EQ(wav_get_encoding(head.data(), 512, &header_length, &format, &seconds, &duration, &channels, &rate,
                               &byte_rate, &bits),
              c.rc);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(duration ? take(duration) : "-", c.duration);
    EXPECT_EQ(header_length, c.header_length);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(byte_rate, c.byte_rate);
    EXPECT_EQ(bits, c.bits);
    // Every output may be left out.
    EXPECT_EQ(wav_get_encoding(head.data(), 512, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              c.rc);
  }
  std::vector<uint8_t> short_head = block512(riff(pcm + data_header(4)));
  EXPECT_EQ(wav_get_encoding(short_head.data(), 511, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            1);
  EXPECT_EQ(wav_get_encoding(nullptr, 512, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// ---- tail ----

std::string info(const std::string &subchunks) { return chunk("LIST", "INFO" + subchunks); }
std::string disp(const std::string &text, uint32_t type = 1) { return chunk("DISP", le32(type) + text); }

struct TailCase {
  int line;
  std::string bytes;  // placed at the end of the 512 bytes
  std::string title, artist, album, genre, date;
  int32_t track;
};

class WavTags : public zm_test::MemCheckedTest {};

TEST_F(WavTags, ReadsTheLast512Bytes) {
  const std::string all = info(chunk("INAM", "Song") + chunk("IART", "Band") + chunk("IPRD", "Record") +
                               chunk("IGNR", "Jazz") + chunk("ICRD", "2004-05-06") + chunk("itrk", "7/12"));
  const TailCase cases[] = {
      {__LINE__, all, "Song", "Band", "Record", "Jazz", "2004-05-06", 7},
      // Odd sizes are followed by a pad byte.
      {__LINE__, info(chunk("INAM", "Odd") + chunk("IART", "Who")), "Odd", "Who", "-", "-", "-", 0},
      // Texts of 127 bytes or more are stored empty.
      {__LINE__, info(chunk("INAM", std::string(200, 'n')) + chunk("IART", "A")), "", "A", "-", "-", "-", 0},
      {__LINE__, info(chunk("INAM", std::string(126, 'n'))), std::string(126, 'n'), "-", "-", "-", "-", 0},
      // DISP before LIST: INAM replaces it; after LIST: the INAM title
      // becomes the album.
      {__LINE__, disp("Shown") + info(chunk("INAM", "Named")), "Named", "-", "-", "-", "-", 0},
      {__LINE__, info(chunk("INAM", "Named") + chunk("IPRD", "Lost")) + disp("Shown"), "Shown", "-", "Named", "-",
       "-", 0},
      {__LINE__, disp("Other", 8), "-", "-", "-", "-", "-", 0},
      {__LINE__, chunk("DISP", "\1\0"), "-", "-", "-", "-", "-", 0},
      // A LIST of another kind is passed over.
      {__LINE__, chunk("LIST", "adtllabl" + le32(4) + "xyz") + info(chunk("IART", "After")), "-", "After", "-", "-",
       "-", 0},
      // Latin-1 bytes become UTF-8.
      {__LINE__, info(chunk("IART", "Bj\xF6rk")), "-", "Bj\xC3\xB6rk", "-", "-", "-", 0},
      // Sizes that run past the buffer: copies stop at its end.
      {__LINE__, "LIST" + le32(400) + "INFO" + "INAM" + le32(100) + "cut" + '\0', "cut", "-", "-", "-", "-", 0},
      {__LINE__, "DISP" + le32(300) + le32(1) + "end" + '\0', "end", "-", "-", "-", "-", 0},
      {__LINE__, "LIST" + le32(0xFFFFFFF0) + "INFO" + "INAM" + le32(0xFFFFFFF0) + "x" + '\0', "", "-", "-", "-", "-", 0},
  };
  for (const TailCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<uint8_t> tail = block512(c.bytes, true);
    char *title = nullptr, *artist = nullptr, *album = nullptr, *genre = nullptr, *date = nullptr;
    int32_t track = -1;
    ASSERT_EQ(wav_get_tags(tail.data(), 512, &title, &artist, &album, &genre, &date, &track), 0);
    auto text = [](char *t) { return t ? take(t) : std::string("-"); };
    EXPECT_EQ(text(title), c.title);
    EXPECT_EQ(text(artist), c.artist);
    EXPECT_EQ(text(album), c.album);
    EXPECT_EQ(text(genre), c.genre);
    EXPECT_EQ(text(date), c.date);
    EXPECT_EQ(track, c.track);
    EXPECT_EQ(wav_get_tags(tail.data(), 512, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  }
  EXPECT_EQ(wav_get_tags(nullptr, 512, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// ---- files ----

struct NameCase {
  int line;
  std::string name;
  std::string tail;  // tags at the end of the file
  std::vector<std::pair<int, std::string>> expected;
};

TEST_F(WavTest, TitlesFromFileNamesAndTags) {
  const std::string head = riff(fmt(1, 2, 44100, 16) + data_header(176400)) + std::string(1024, '\0');
  const NameCase cases[] = {
      {__LINE__, "Rock_Artist_Album_03_Song.wav", "",
       {{DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_UPNP_ARTIST, "Artist"}, {DB_PROP_DC_CREATOR, "Artist"},
        {DB_PROP_UPNP_ALBUM, "Album"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "3"}, {DB_PROP_DC_TITLE, "Song"}}},
      {__LINE__, "05_Intro.wav", "", {{DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "5"}, {DB_PROP_DC_TITLE, "Intro"}}},
      {__LINE__, "My_Song.wav", "", {{DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "-"}, {DB_PROP_DC_TITLE, "Song"}}},
      {__LINE__, "Album_02_Name.wav", "", {{DB_PROP_UPNP_ALBUM, "Album"}, {DB_PROP_DC_TITLE, "Name"}}},
      {__LINE__, "Plain.wav", "", {{DB_PROP_DC_TITLE, "Plain"}, {DB_PROP_UPNP_ARTIST, "-"}}},
      // After the fourth '_' the rest stays in the title.
      {__LINE__, "G_A_B_1_x_y.wav", "", {{DB_PROP_UPNP_GENRE, "G"}, {DB_PROP_DC_TITLE, "x_y"}}},
      // Tags win over the name, except the track; empty tags count as absent.
      {__LINE__, "Rock_Artist_Album_03_Song.wav",
       info(chunk("INAM", "Tagged") + chunk("IART", "") + chunk("IPRD", "Disc") + chunk("itrk", "9")),
       {{DB_PROP_DC_TITLE, "Tagged"}, {DB_PROP_UPNP_ARTIST, "Artist"}, {DB_PROP_UPNP_ALBUM, "Disc"},
        {DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "3"}}},
      {__LINE__, "Plain.wav", info(chunk("INAM", std::string(200, 'x')) + chunk("ICRD", "2004-05-06")),
       {{DB_PROP_DC_TITLE, "Plain"}, {DB_PROP_DC_DATE, "2004-05-06"}}},
      {__LINE__, "Plain.wav", info(chunk("itrk", "9")), {{DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "9"}}},
      // Test content named O-LPCM keeps its whole name as the title.
      {__LINE__, "O-LPCM_44_2.wav", "", {{DB_PROP_DC_TITLE, "O-LPCM_44_2"}, {DB_PROP_UPNP_ALBUM, "-"}}},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse_bytes(c.name, head + c.tail));
    ASSERT_NE(o.object, nullptr);
    for (const auto &[id, value] : c.expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "0:00:01");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_WAV_HEADER_SIZE), "44");
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "wav");
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
  }
}

struct PcmCase {
  int line;
  std::string folder, name;
  bool stored;
  std::string rate, channels;
};

TEST_F(WavTest, RawPcmLayoutsAndRefusedFiles) {
  const std::string raw(4096, '\x10');
  const PcmCase cases[] = {
      {__LINE__, "", "test-1.pcm", true, "44100", "1"},
      {__LINE__, "", "test-2.pcm", true, "44100", "2"},
      {__LINE__, "", "test-3.pcm", true, "48000", "1"},
      {__LINE__, "", "test-4.pcm", true, "48000", "2"},
      {__LINE__, "channels_2", "tone.lpcm", true, "44100", "2"},
      {__LINE__, "channels_1", "tone.pcm", true, "44100", "1"},
      {__LINE__, "", "song.pcm", false, "", ""},
      {__LINE__, "", "test-1.PCM", true, "-", "-"},  // not the raw layout extension: file facts only
      {__LINE__, "", "song.lpcm", false, "", ""},
  };
  for (const PcmCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::string folder = c.folder.empty() ? dir_.path() : dir_.folder(c.folder);
    std::string path = folder + "/" + c.name;
    scan_test::write_bytes(path, raw);
    ObjectHolder o(wav_create_object(path.c_str()));
    if (!c.stored) {
      EXPECT_EQ(o.object, nullptr);
      continue;
    }
    ASSERT_NE(o.object, nullptr);
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), c.rate);
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), c.channels);
    bool layout = c.rate != "-";
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), layout ? "LPCM" : "-");
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), layout ? "0:01:00" : "-");
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), "4096");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_WAV_HEADER_SIZE), "-");
  }

  // A broken ".wav" is refused; in capitals, or under another extension,
  // it still becomes an item with what the name and file system give.
  ObjectHolder broken(parse_bytes("broken.wav", "RIFF" + std::string(1000, 'z')));
  EXPECT_EQ(broken.object, nullptr);
  ObjectHolder tiny(parse_bytes("tiny.wav", riff(fmt(1, 2, 44100, 16) + data_header(4))));
  EXPECT_EQ(tiny.object, nullptr);
  ObjectHolder upper(parse_bytes("Loud.WAV", std::string(1000, 'z')));
  ASSERT_NE(upper.object, nullptr);
  EXPECT_EQ(prop(upper.object, DB_PROP_DC_TITLE), "Loud");
  EXPECT_EQ(db_add_wav(dir_.file("broken.wav").c_str(), 0, 'M'), 14);
  EXPECT_EQ(db_add_wav(nullptr, 0, 'M'), 14);
}

TEST_F(WavTest, SurvivesAllocationFailures) {
  std::string path = dir_.file("Rock_A_B_1_oom.wav");
  scan_test::write_bytes(path, riff(fmt(1, 2, 44100, 16) + data_header(176400)) + std::string(600, '\0') +
                                   info(chunk("INAM", "T") + chunk("ICRD", "2001-01-01")));
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = wav_create_object(path.c_str());
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

TEST_F(WavTest, AgreesWithSoxiAndFfprobe) {
  if (!scan_test::tool_present("/usr/bin/sox") || !scan_test::tool_present("/usr/bin/soxi") ||
      !scan_test::tool_present("/usr/bin/ffmpeg") || !scan_test::tool_present("/usr/bin/ffprobe"))
    GTEST_SKIP() << "sox and ffmpeg (Debian packages sox, ffmpeg) are needed to make and check WAV files";
  // 100 s of 16-bit stereo: the canonical 44-byte header.
  std::string canonical = dir_.file("canonical.wav");
  ASSERT_TRUE(scan_test::run("/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + canonical + "' synth 100 sine 440"));
  ObjectHolder o(wav_create_object(canonical.c_str()));
  auto info_canonical = scan_test::soxi(canonical);
  EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "0:01:40");
  EXPECT_NEAR(scan_test::duration_seconds(prop(o.object, DB_PROP_DURATION)), std::atof(info_canonical["D"].c_str()),
              0.001);
  EXPECT_EQ(prop(o.object, DB_PROP_QH_WAV_HEADER_SIZE), "44");
  EXPECT_EQ(prop(o.object, DB_PROP_BITRATE), "1411200");
  EXPECT_EQ(prop(o.object, DB_PROP_BITS_PER_SAMPLE), info_canonical["b"]);
  EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), info_canonical["c"]);
  EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), info_canonical["r"]);

  // 75 minutes: a header from sox, the samples as a hole in a sparse file.
  std::string long_wav = dir_.file("long.wav");
  ASSERT_TRUE(scan_test::run("/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + long_wav + "' synth 1 sine 440"));
  const uint32_t data_size = 176400u * 4500u;
  std::string header = scan_test::read_bytes(long_wav, 0, 44);
  header.replace(4, 4, le32(data_size + 36));
  header.replace(40, 4, le32(data_size));
  scan_test::write_bytes(long_wav, header);
  ASSERT_EQ(truncate(long_wav.c_str(), 44 + static_cast<off_t>(data_size)), 0);
  ObjectHolder long_object(wav_create_object(long_wav.c_str()));
  EXPECT_EQ(prop(long_object.object, DB_PROP_DURATION), "1:15:00");
  EXPECT_NEAR(scan_test::duration_seconds(prop(long_object.object, DB_PROP_DURATION)),
              std::atof(scan_test::ffprobe(long_wav)["duration"].c_str()), 0.001);

  // ffmpeg writes its tags in a LIST before the data: the head walk steps
  // over it, and the chunk walk finds it for the tags.
  std::string tagged = dir_.file("Tagged_Name.wav");
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=3:sample_rate=48000 -ac 1 "
                             "-c:a pcm_s16le -metadata title=Hidden -metadata artist='Wav Artist' -metadata "
                             "album='Wav Album' -metadata genre=Blues '" + tagged + "'"));
  ASSERT_EQ(scan_test::read_bytes(tagged, 36, 4), "LIST");
  auto probe = scan_test::ffprobe(tagged);
  ASSERT_EQ(probe["TAG:title"], "Hidden");
  ObjectHolder t(wav_create_object(tagged.c_str()));
  EXPECT_EQ(prop(t.object, DB_PROP_DC_TITLE), "Hidden");
  EXPECT_EQ(prop(t.object, DB_PROP_UPNP_ARTIST), probe["TAG:artist"]);
  EXPECT_EQ(prop(t.object, DB_PROP_UPNP_ALBUM), probe["TAG:album"]);
  EXPECT_EQ(prop(t.object, DB_PROP_UPNP_GENRE), probe["TAG:genre"]);
  EXPECT_EQ(prop(t.object, DB_PROP_DURATION), "0:00:03");
  EXPECT_EQ(prop(t.object, DB_PROP_SAMPLE_FREQUENCY), probe["sample_rate"]);
  EXPECT_EQ(prop(t.object, DB_PROP_NR_AUDIO_CHANNELS), probe["channels"]);
  EXPECT_EQ(prop(t.object, DB_PROP_BITRATE), probe["bit_rate"]);
  EXPECT_EQ(prop(t.object, DB_PROP_BITS_PER_SAMPLE), "16");
  EXPECT_EQ(prop(t.object, DB_PROP_QH_WAV_HEADER_SIZE),
            std::to_string(scan_test::read_bytes(tagged, 0, 512).find("data") + 8));

  // MPEG audio through the same entry: the file name and file system only.
  std::string mp2 = dir_.file("a.mp2");
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a mp2 '" + mp2 + "'"));
  ObjectHolder m(wav_create_object(mp2.c_str()));
  ASSERT_NE(m.object, nullptr);
  EXPECT_EQ(prop(m.object, DB_PROP_DC_TITLE), "a");
  EXPECT_NE(prop(m.object, DB_PROP_SIZE), "-");
  EXPECT_NE(prop(m.object, DB_PROP_QH_MODIFICATION_TIME), "-");
  for (int id : {DB_PROP_DURATION, DB_PROP_BITRATE, DB_PROP_NR_AUDIO_CHANNELS, DB_PROP_SAMPLE_FREQUENCY,
                 DB_PROP_DLNA_PN, DB_PROP_QH_WAV_HEADER_SIZE, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER})
    EXPECT_EQ(prop(m.object, id), "-") << "property " << id;
  EXPECT_EQ(prop(m.object, DB_PROP_QH_EXTENSION), "mp2");
}

}  // namespace
