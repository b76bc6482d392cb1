// The Ogg Vorbis and FLAC parser: hand-built FLAC metadata blocks (comments,
// STREAMINFO, pictures, damaged lengths), ID3 tags around FLAC, and files
// made by ffmpeg, checked against ffprobe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "scan_ogg_flac.h"
#include "scan_test_util.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::be24;
using scan_test::be32;
using scan_test::le32;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;
using scan_test::syncsafe;

namespace {

// The body is the bare payload. flac() derives the header from it, so a test that wants a wrong
// length has to patch the finished bytes.
struct Block {
  int type;
  std::string body;
};

// "fLaC", the blocks (the last one flagged) and some audio bytes.
std::string flac(const std::vector<Block> &blocks, const std::string &audio = std::string(256, '\x55')) {
  // Format: the magic, then for each block one type byte, a 24-bit big-endian body length and the
  // body. Passing an empty audio string makes the last block end exactly at the end of the file,
  // which the cut-short cases depend on.
  std::string s = "fLaC";
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Bit 7 of the type byte marks the last metadata block, so a final comment block (type 4)
    // starts with 0x84. An empty list writes no flag at all.
    int flag = i + 1 == blocks.size() ? 0x80 : 0;
    // The length field has 24 bits, so a body has to stay below 16 MiB for the header to be true.
    s += static_cast<char>(flag | blocks[i].type) + be24(static_cast<uint32_t>(blocks[i].body.size())) +
         blocks[i].body;
  }
  return s + audio;
}

// Packs a 20-bit sample rate and a 36-bit sample count into a 34-byte block of type 0; the other
// fields stay zero apart from channels and sample size. For 44100 (0xAC44), bytes 10 to 12 become
// 0x0A, 0xC4 and 0x42, the last holding the low four rate bits and the channel bits.
Block streaminfo(uint32_t rate, uint64_t samples) {
  std::string b(34, '\0');
  b[10] = static_cast<char>(rate >> 12);
  b[11] = static_cast<char>(rate >> 4);
  b[12] = static_cast<char>(((rate & 0x0F) << 4) | (1 << 1));  // 2 channels less one, in bits 3-1
  // The sample size field is five bits wide and its top bit is bit 0 of byte 12. It stays 0 here
  // because 15 fits in the four bits stored in this byte. The low half takes bits 32 to 35 of the
  // sample count.
  b[13] = static_cast<char>((15 << 4) | ((samples >> 32) & 0x0F));  // 16 bits less one, in bits 8-4
  // The low 32 bits of the count follow in big-endian order: 13230000 is 0x00C9DFB0, so bytes 14
  // to 17 are 00 C9 DF B0.
  for (int i = 0; i < 4; ++i) b[14 + i] = static_cast<char>(samples >> (24 - 8 * i));
  return {0, b};
}

// Lays out the vendor string, the number of comments and the comments, each string preceded by its
// length. These numbers are little-endian, unlike the big-endian lengths in the block header and
// in picture blocks.
std::string comment_body(const std::vector<std::string> &comments, const std::string &vendor = "test") {
  std::string b = le32(static_cast<uint32_t>(vendor.size())) + vendor + le32(static_cast<uint32_t>(comments.size()));
  for (const std::string &c : comments) b += le32(static_cast<uint32_t>(c.size())) + c;
  return b;
}

Block comments(const std::vector<std::string> &list) { return {4, comment_body(list)}; }

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0") + "JFIF body" + std::string("\xFF\xD9");

// Writes the FLAC picture fields in order: picture type, MIME type, description, width, height,
// depth, colour count and data. The data length sits in the four bytes directly before the data,
// and the data ends the body; the cut-off cover case finds the field by counting back from the
// end.
Block picture(const std::string &mime, const std::string &data, const std::string &description = "front") {
  return {6, be32(3) + be32(static_cast<uint32_t>(mime.size())) + mime + be32(static_cast<uint32_t>(description.size())) +
                 description + be32(64) + be32(64) + be32(24) + be32(0) + be32(static_cast<uint32_t>(data.size())) + data};
}

// ID3 pieces (version 3, Latin-1 text frames).
std::string id3v2(const std::vector<std::pair<std::string, std::string>> &frames) {
  std::string body;
  // The frame size counts the text plus one encoding byte. Of the three zero bytes, two are the
  // frame flags and the third is that encoding byte, 0 for Latin-1. Frame sizes in version 3 are
  // plain 32-bit numbers.
  for (const auto &[id, text] : frames) body += id + be32(static_cast<uint32_t>(text.size() + 1)) + std::string(3, '\0') + text;
  // The explicit length 6 keeps the zero bytes of the header, which a plain C string would end at.
  // The tag size, unlike the frame sizes, is syncsafe with seven bits per byte.
  return std::string("ID3\3\0\0", 6) + syncsafe(static_cast<uint32_t>(body.size())) + body;
}
// Builds the fixed 128-byte trailer: 3 for "TAG", three fields of 30, 4 for the year, 30 for the
// comment and 1 for the genre.
std::string id3v1(const std::string &title, const std::string &artist) {
  // A text must have at most 30 bytes; with a longer one the unsigned subtraction wraps and the
  // string constructor throws.
  auto field = [](const std::string &t) { return t + std::string(30 - t.size(), '\0'); };
  return "TAG" + field(title) + field(artist) + field("") + "2010" + field("") + std::string(1, '\xFF');
}

// Tests go through real files, since the parser takes a path. The object parse_bytes returns
// belongs to the caller, which puts it in an ObjectHolder.
class OggFlacTest : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  // Reusing a name replaces the earlier file, so after the call the file on disk still holds the
  // bytes of the current case and can be read back.
  db_object *parse_bytes(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return ogg_flac_create_object(path.c_str());
  }
};

// One row of the table. The line goes into the failure trace so that a failing row can be found,
// and just the listed properties are compared, so a row names what matters to it.
struct FlacCase {
  int line;
  std::string bytes;
  std::vector<std::pair<int, std::string>> expected;  // "-": absent
};

// Each row is written to f.flac, parsed and compared with its expected properties, then with the
// size, class and extension that are the same for all rows. Rows without a title expect "f", the
// file name without its extension.
TEST_F(OggFlacTest, ReadsFlacBlocks) {
  // 13230000 samples at 44100 per second are 300 seconds, the 0:05:00 seen in the rows below.
  const Block info = streaminfo(44100, 13230000);
  // The type 1 block between the comments and the picture is padding, which the parser has to step
  // over to reach the cover.
  const std::string jpeg_after = flac({info, comments({"TITLE=x"}), {1, std::string(10, '\0')}, picture("image/jpeg", kJpeg)});
  // The JPEG start marker is planted inside the PNG data, so a parser that searches for 0xFF 0xD8
  // instead of going by the picture's type would take it for a cover.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR\xFF\xD8 inside";
  // A comment block cut short by the end of the file: what it holds up to
  // there is kept.
  const std::string cut_body = le32(0) + le32(2) + le32(11) + "ARTIST=Kept" + le32(1000) + "ALBUM=cut";
  // Byte 4 is the type byte of STREAMINFO. Setting it to 0 clears the last-block flag so that the
  // comment block appended by hand is reached. The second comment claims 1000 bytes and has 9, so
  // adding the missing 991 makes the block length agree with the comment lengths: 36 bytes
  // present, 1027 declared.
  const std::string truncated_comments = flac({info}, "").replace(4, 1, std::string(1, '\0')) + "\x84" +
                                         be24(static_cast<uint32_t>(cut_body.size() + 991)) + cut_body;
  // A cover whose data length and block length run past the file: it ends
  // with the file.
  Block long_picture = picture("image/jpeg", kJpeg);
  // Overwrites the data length in front of the 15 image bytes with 5000.
  long_picture.body.replace(long_picture.body.size() - kJpeg.size() - 4, 4, be32(5000));
  std::string cut_picture = flac({info, comments({}), long_picture}, "");
  // With no audio after it, the picture body ends the file, so the three length bytes of its
  // header lie directly before the body's start as counted from the end.
  const size_t picture_header = cut_picture.size() - long_picture.body.size() - 3;
  cut_picture.replace(picture_header, 3, be24(static_cast<uint32_t>(long_picture.body.size() + 1000)));
  // Some values come from arithmetic. 162300 samples at 44100 are 3.68 seconds, hence 0:00:04.
  // Track 260 is expected as 4, its low eight bits. Of two ARTIST comments the later one, B, is
  // kept, and an empty title leaves the file name. Cutting at 60 bytes leaves 14 bytes of the
  // picture body (4 magic, 38 STREAMINFO, 4 header come first), which ends inside the MIME type.
  const FlacCase cases[] = {
      // STREAMINFO alone: the duration, no tags.
      {__LINE__, flac({info}),
       {{DB_PROP_DURATION, "0:05:00"}, {DB_PROP_DC_TITLE, "f"}, {DB_PROP_UPNP_ARTIST, "-"}, {DB_PROP_DLNA_PN, "-"},
        {DB_PROP_BITRATE, "-"}, {DB_PROP_NR_AUDIO_CHANNELS, "-"}, {DB_PROP_SAMPLE_FREQUENCY, "-"}}},
      {__LINE__, flac({streaminfo(96000, 28800000)}), {{DB_PROP_DURATION, "0:05:00"}}},
      // Rounded to whole seconds.
      {__LINE__, flac({streaminfo(44100, 44100 * 3 + 30000)}), {{DB_PROP_DURATION, "0:00:04"}}},
      {__LINE__,
       flac({info, comments({"TITLE=Song", "artist=A", "ALBUM=Disc", "GENRE=Jazz", "DATE=2004-05-06",
                             "TRACKNUMBER=7/12", "COMPOSER=Bach", "ARTIST=B", "ALBUM ARTIST=X"})}),
       {{DB_PROP_DC_TITLE, "Song"},
        {DB_PROP_UPNP_ARTIST, "B"},
        {DB_PROP_DC_CREATOR, "B"},
        {DB_PROP_UPNP_ALBUM, "Disc"},
        {DB_PROP_UPNP_GENRE, "Jazz"},
        {DB_PROP_DC_DATE, "2004-01-01"},
        {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "7"},
        {DB_PROP_UPNP_AUTHOR, "Bach"},
        {DB_PROP_UPNP_ALBUM_ARTIST, "X"},
        {DB_PROP_DURATION, "0:05:00"}}},
      {__LINE__, flac({info, comments({"ALBUMARTIST=Y", "tracknumber=260", "Title="})}),
       {{DB_PROP_UPNP_ALBUM_ARTIST, "Y"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "4"}, {DB_PROP_DC_TITLE, "f"}}},
      // A comment longer than 8192 bytes is skipped; the next is read.
      {__LINE__, flac({info, comments({"METADATA_BLOCK_PICTURE=" + std::string(9000, 'p'), "ARTIST=After"})}),
       {{DB_PROP_UPNP_ARTIST, "After"}}},
      // The comment count ends the comments, as does a length of 0.
      {__LINE__, flac({info, {4, le32(0) + le32(1) + le32(8) + "ARTIST=A" + le32(7) + "ALBUM=B"}}),
       {{DB_PROP_UPNP_ARTIST, "A"}, {DB_PROP_UPNP_ALBUM, "-"}}},
      {__LINE__, flac({info, {4, le32(0) + le32(3) + le32(0) + le32(7) + "ALBUM=B"}}), {{DB_PROP_UPNP_ALBUM, "-"}}},
      // JPEG pictures, after the comments or before them.
      {__LINE__, jpeg_after, {{DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(kJpeg.size())}}},
      {__LINE__, flac({info, picture("image/jpeg", kJpeg), comments({"ARTIST=A"})}),
       {{DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(kJpeg.size())}, {DB_PROP_UPNP_ARTIST, "A"}}},
      // A PNG is not served as the cover even when its bytes hold 0xFF 0xD8.
      {__LINE__, flac({info, comments({"ARTIST=A"}), picture("image/png", png)}),
       {{DB_PROP_QH_ALBUM_ART_OFFSET, "-"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "-"}}},
      {__LINE__, cut_picture, {{DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(kJpeg.size())}}},
      // Only the first picture counts.
      {__LINE__, flac({info, comments({}), picture("image/png", png), picture("image/jpeg", kJpeg)}),
       {{DB_PROP_QH_ALBUM_ART_OFFSET, "-"}}},
      // Damaged lengths are bounded by the file.
      {__LINE__, flac({info, {4, le32(0xFFFFFFFF) + le32(1)}}), {{DB_PROP_UPNP_ARTIST, "-"}, {DB_PROP_DURATION, "0:05:00"}}},
      {__LINE__, flac({info, {4, le32(0) + le32(0xFFFFFFFF) + le32(8) + "ARTIST=A" + le32(0xFFFFFFF0) + "x"}}),
       {{DB_PROP_UPNP_ARTIST, "A"}}},
      {__LINE__, truncated_comments, {{DB_PROP_UPNP_ARTIST, "Kept"}, {DB_PROP_UPNP_ALBUM, "-"}}},
      {__LINE__, "fLaC" + std::string("\x04\xFF\xFF\xFF", 4) + comment_body({"ARTIST=A"}), {{DB_PROP_UPNP_ARTIST, "A"}}},
      {__LINE__, flac({info, picture("image/jpeg", kJpeg)}).substr(0, 60), {{DB_PROP_QH_ALBUM_ART_OFFSET, "-"}}},
      // A STREAMINFO shorter than 18 bytes ends the parse.
      {__LINE__, flac({{0, std::string(17, '\0')}, comments({"ARTIST=A"})}),
       {{DB_PROP_DURATION, "-"}, {DB_PROP_UPNP_ARTIST, "-"}}},
      // A first block other than STREAMINFO is stepped over.
      {__LINE__, flac({{1, std::string(40, '\0')}, info, comments({"ARTIST=A"})}),
       {{DB_PROP_DURATION, "0:05:00"}, {DB_PROP_UPNP_ARTIST, "A"}}},
      // ID3v2 in front: the tag reader's values, no duration.
      {__LINE__, id3v2({{"TIT2", "Id3 Title"}, {"TPE1", "Id3 Artist"}, {"TLEN", "5000"}}) + flac({info, comments({"ARTIST=A"})}),
       {{DB_PROP_DC_TITLE, "Id3 Title"}, {DB_PROP_UPNP_ARTIST, "Id3 Artist"}, {DB_PROP_DURATION, "-"}}},
      // ID3v1 at the end replaces the comments; the duration stays.
      {__LINE__, flac({info, comments({"ARTIST=A", "ALBUM=B"})}) + id3v1("V1 Title", "V1 Artist"),
       {{DB_PROP_DC_TITLE, "V1 Title"}, {DB_PROP_UPNP_ARTIST, "V1 Artist"}, {DB_PROP_UPNP_ALBUM, "-"},
        {DB_PROP_DC_DATE, "2010-01-01"}, {DB_PROP_DURATION, "0:05:00"}}},
      // Neither Ogg nor FLAC: the file name, or an ID3v1 tag.
      {__LINE__, std::string(300, 'z'), {{DB_PROP_DC_TITLE, "f"}, {DB_PROP_DURATION, "-"}}},
      {__LINE__, std::string(300, 'z') + id3v1("Only V1", "X"), {{DB_PROP_DC_TITLE, "Only V1"}}},
      {__LINE__, "fL", {{DB_PROP_DC_TITLE, "f"}}},
  };
  for (const FlacCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse_bytes("f.flac", c.bytes));
    // This has to stop the test, because the checks below read properties from the object.
    ASSERT_NE(o.object, nullptr);
    for (const auto &[id, value] : c.expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
    // The stored size is that of the whole file, with any ID3 tags and the audio bytes.
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "flac");
    // Rather than listing offsets in the table, the check reads the file at the stored offset and
    // length and expects the JPEG itself. This also proves that the offset counts from the start
    // of the file, even when other blocks come first.
    if (prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH) != "-") {
      std::string path = dir_.file("f.flac");
      EXPECT_EQ(scan_test::read_bytes(path, std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str()),
                                      std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str())),
                kJpeg);
    }
  }
}

// The table above expects no cover for a PNG because its folder has no picture; here one is
// present. Offset 1 and length 1 are then a marker for the folder picture and not a position in
// the track.
TEST_F(OggFlacTest, PngCoverFallsBackToTheFolderPicture) {
  std::string folder = dir_.folder("album");
  scan_test::write_bytes(folder + "/Folder.jpg", kJpeg);
  std::string path = folder + "/track.flac";
  scan_test::write_bytes(path, flac({streaminfo(44100, 44100), comments({}), picture("image/png", "\x89PNG")}));
  ObjectHolder o(ogg_flac_create_object(path.c_str()));
  EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET), "1");
  EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH), "1");
  // The remaining checks cover bad paths: a null path gives 14 from the add function and no object
  // from the create function, while a path to a file that does not exist still gives an object
  // with its title but no size.
  EXPECT_EQ(db_add_ogg_flac(nullptr, 0, 'M'), 14);
  EXPECT_EQ(ogg_flac_create_object(nullptr), nullptr);
  ObjectHolder missing(ogg_flac_create_object(dir_.file("gone.ogg").c_str()));
  EXPECT_EQ(prop(missing.object, DB_PROP_DC_TITLE), "gone");
  EXPECT_EQ(prop(missing.object, DB_PROP_SIZE), "-");
}

// Parses one file that has a duration, tags and a cover, so that many different allocations take
// part, and moves the point of failure along with n from 0 to 39.
TEST_F(OggFlacTest, SurvivesAllocationFailures) {
  std::string path = dir_.file("oom.flac");
  scan_test::write_bytes(path, flac({streaminfo(44100, 441000), comments({"TITLE=T", "ARTIST=A", "DATE=1999"}),
                                     picture("image/jpeg", kJpeg)}));
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = ogg_flac_create_object(path.c_str());
    // Failure injection is set back before the release, so that it affects the parse alone. The
    // result is not checked, as the test asks for no particular outcome; whatever came back is
    // handed to the release.
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

// ---- the type of Ogg files ----

// One Ogg page of the stream serial holding packet, flagged as the stream's
// first page when first is set.
std::string ogg_page(uint32_t serial, bool first, const std::string &packet) {
  // Ogg stores a packet's length as a run of segment sizes: a full 255 means that more follows,
  // and a smaller value ends the packet. A packet of 300 bytes gives 255 and 45.
  std::string lacing;
  size_t left = packet.size();
  for (; left >= 255; left -= 255) lacing += '\xFF';
  // This last value is written even when it is 0. Without it a packet of exactly 255 bytes would
  // look as if it continued on the next page.
  lacing += static_cast<char>(left);
  // Flag value 2 marks the beginning of a stream. The granule position, page number and checksum
  // are all zero, so these pages suit a reader that does not verify checksums. The segment count
  // is a single byte, which limits a packet to 65024 bytes here.
  return "OggS" + std::string(1, '\0') + static_cast<char>(first ? 2 : 0) + std::string(8, '\0') + le32(serial) +
         le32(0) + le32(0) + static_cast<char>(lacing.size()) + lacing + packet;
}

// An Ogg file is typed as audio only when every stream it begins is audio:
// the first page of each stream names its codec.
TEST_F(OggFlacTest, OggFilesOfAudioOnlyAreTypedAsAudio) {
  // Stream serials tie the pages together: the data page below shares serial 1 with the audio
  // streams, while theora, skeleton and the added streams have serials of their own.
  const std::string vorbis = ogg_page(1, true, std::string("\x01vorbis", 7) + std::string(23, '\0'));
  const std::string theora = ogg_page(2, true, std::string("\x80theora", 7) + std::string(35, '\0'));
  // Its flag is clear, so it begins no stream and must not influence the type.
  const std::string data = ogg_page(1, false, std::string(300, 'd'));
  // The "\x7F" "FLAC" literal is split because F is a hex digit and would be taken into the
  // escape. The skeleton row without any audio stream expects no type, so a skeleton alone does
  // not count as audio. The cut row keeps 30 bytes: 28 of page header and segment table and the
  // first 2 of the packet, too few to name the codec.
  const struct {
    int line;
    std::string bytes;
    const char *mime;  // "-": none stored, the extension's type applies
  } cases[] = {
      {__LINE__, vorbis + data, "audio/ogg"},
      {__LINE__, ogg_page(1, true, "OpusHead" + std::string(11, '\1')) + data, "audio/ogg"},
      {__LINE__, ogg_page(1, true, std::string("\x7F" "FLAC", 5) + std::string(46, '\0')) + data, "audio/ogg"},
      // A skeleton stream only describes the others.
      {__LINE__, ogg_page(3, true, std::string("fishead\0", 8) + std::string(56, '\0')) + vorbis + data, "audio/ogg"},
      {__LINE__, ogg_page(3, true, std::string("fishead\0", 8) + std::string(56, '\0')) + data, "-"},
      // Video, text or a codec not known here beside the audio.
      {__LINE__, theora + vorbis + data, "-"},
      {__LINE__, vorbis + ogg_page(4, true, std::string("\x80kate\0\0\0", 8) + std::string(56, '\0')) + data, "-"},
      {__LINE__, vorbis + ogg_page(4, true, "unknown!") + data, "-"},
      // A first page cut short by the end of the file tells nothing.
      {__LINE__, vorbis.substr(0, 30), "-"},
      {__LINE__, flac({streaminfo(44100, 44100)}), "-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse_bytes("t.ogg", c.bytes));
    // A native FLAC stream under the .ogg name also expects "-", so the type follows from the Ogg
    // pages and not from the name.
    EXPECT_EQ(prop(o.object, DB_PROP_MIME_TYPE), c.mime);
  }
}

// ---- files made by ffmpeg ----

std::string stream_tags(const std::string &path) {
  std::string out;
  // Asks for stream tags and format tags together, because ffprobe reports the tags of an Ogg file
  // on the stream and those of a FLAC file on the container. The path is put in single quotes for
  // the shell and so must not contain one.
  scan_test::run("/usr/bin/ffprobe -v error -show_entries stream_tags:format_tags -of default=noprint_wrappers=1 '" +
                     path + "'",
                 &out);
  return out;
}

// Makes each file with ffmpeg, then compares the parser's duration and tags with what ffprobe
// reads from the same file, so that the expectations do not rest on the hand-built blocks alone.
TEST_F(OggFlacTest, AgreesWithFfprobe) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg") || !scan_test::tool_present("/usr/bin/ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed to make and check Ogg and FLAC files";
  // The title holds a two-byte UTF-8 character, which has to come through unchanged.
  const std::string tags =
      "-metadata title='Caf\xC3\xA9' -metadata artist=Band -metadata album=Disc -metadata genre=Jazz "
      "-metadata date=2004-05-06 -metadata track=3 -metadata composer=Bach -metadata album_artist=Various ";
  // A mime of "-" means that no type is stored, as for the .flac rows. The same codec inside an
  // Ogg container expects audio/ogg.
  struct ToolCase {
    int line;
    std::string name, arguments, duration, mime;
  } const cases[] = {
      {__LINE__, "five44.flac", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 300 -c:a flac", "0:05:00", "-"},
      {__LINE__, "five96.flac", "-f lavfi -i anullsrc=r=96000:cl=mono -t 300 -c:a flac", "0:05:00", "-"},
      {__LINE__, "tags.flac", "-f lavfi -i sine=duration=3 -c:a flac " + tags, "0:00:03", "-"},
      {__LINE__, "vorbis.ogg", "-f lavfi -i sine=duration=10:sample_rate=48000 -c:a libvorbis " + tags, "0:00:10",
       "audio/ogg"},
      {__LINE__, "flac.ogg", "-f lavfi -i sine=duration=7:sample_rate=22050 -c:a flac -f ogg", "0:00:07",
       "audio/ogg"},
  };
  for (const ToolCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file(c.name);
    ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y " + c.arguments + " '" + path + "'")) << c.name;
    auto probe = scan_test::ffprobe(path);
    ObjectHolder o(ogg_flac_create_object(path.c_str()));
    ASSERT_NE(o.object, nullptr);
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), c.duration);
    // The property holds whole seconds, so rounding can put it up to half a second away from
    // ffprobe's fractional value.
    EXPECT_NEAR(scan_test::duration_seconds(prop(o.object, DB_PROP_DURATION)), std::atof(probe["duration"].c_str()),
                0.5);
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_MIME_TYPE), c.mime);
    auto tag_values = scan_test::parse_key_values(stream_tags(path));
    // ffprobe names the tags as they were written, in either case.
    auto tag = [&](const char *lower, const char *upper) {
      if (tag_values.count(std::string("TAG:") + lower)) return tag_values[std::string("TAG:") + lower];
      return tag_values.count(std::string("TAG:") + upper) ? tag_values[std::string("TAG:") + upper] : "-";
    };
    // Rows made without metadata have no tags to compare; checking that no artist was invented is
    // enough for them.
    if (c.arguments.find("-metadata") == std::string::npos) {
      EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ARTIST), "-");
      continue;
    }
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), tag("title", "TITLE"));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ARTIST), tag("artist", "ARTIST"));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ALBUM), tag("album", "ALBUM"));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_GENRE), tag("genre", "GENRE"));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_AUTHOR), tag("composer", "COMPOSER"));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), tag("track", "TRACKNUMBER"));
    // The parser keeps the year alone, so 2004-05-06 is expected as 2004-01-01.
    EXPECT_EQ(prop(o.object, DB_PROP_DC_DATE), tag("date", "DATE").substr(0, 4) + "-01-01");
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ALBUM_ARTIST), "Various");
  }
}

// Embeds the same test image once as JPEG and once as PNG, each time with a folder picture beside
// the track. The JPEG has to win over the folder picture, and the PNG has to give way to it.
TEST_F(OggFlacTest, CoversFromFfmpeg) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed to make FLAC files with pictures";
  std::string jpeg = dir_.file("cover.jpg"), png = dir_.file("cover.png");
  for (const std::string &cover : {jpeg, png})
    ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=s=64x64 -frames:v 1 '" + cover + "'"));
  struct CoverCase {
    int line;
    std::string cover;
    bool embedded;
  } const cases[] = {{__LINE__, jpeg, true}, {__LINE__, png, false}};
  for (const CoverCase &c : cases) {
    SCOPED_TRACE(c.line);
    // Each case has its own folder, so the folder picture and the track of one cannot affect the
    // other.
    std::string folder = dir_.folder(c.embedded ? "jpeg" : "png");
    scan_test::write_bytes(folder + "/Folder.jpg", kJpeg);
    std::string path = folder + "/covered.flac";
    // Copying the video stream keeps ffmpeg from encoding the picture again, which is why the
    // embedded bytes can be compared with the cover file exactly.
    ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=2 -i '" + c.cover +
                               "' -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic "
                               "-metadata artist=Band '" + path + "'"));
    ObjectHolder o(ogg_flac_create_object(path.c_str()));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ARTIST), "Band");
    int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
    int64_t length = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
    if (c.embedded) {
      // The limit of 1 MiB is far above the size of a 64 by 64 JPEG, so the whole cover file is
      // read.
      EXPECT_EQ(scan_test::read_bytes(path, offset, length), scan_test::read_bytes(jpeg, 0, 1 << 20));
    } else {
      // The folder picture stands in.
      EXPECT_EQ(offset, 1);
      EXPECT_EQ(length, 1);
    }
  }
}

}  // namespace
