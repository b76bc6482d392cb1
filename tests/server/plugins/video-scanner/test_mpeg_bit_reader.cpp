// The MPEG bit reader: reads across words and past the end, start-code
// searches, skips, packet-header skips, and refills from a file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg_bit_reader.h"
#include "mpeg_test_support.h"
#include "scan_mpeg.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::Bytes;
using Buffer = zm_mpeg_test::ReaderOverCopy;

// One run of reads over data: widths[i] is the size in bits of read i and values[i] the number it
// must give, so both lists have the same length. The line leads from a failure back to its table
// row.
struct ReadCase {
  int line;
  const char *name;
  Bytes data;
  std::vector<int> widths;
  std::vector<uint32_t> values;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// In across_words the 28-bit read ends inside the fourth byte, so the 12-bit read joins the
// left-over nibble 8 with 9A to 0x89A. In read_across_the_end_is_zero two bytes, 07 08, are left
// when 32 bits are asked for: that read gives 0, not 0x07080000, and so does the next.
const ReadCase kReadCases[] = {
    {__LINE__, "within_a_word", {0xA5, 0x0F, 0x12, 0x34}, {4, 4, 8, 16}, {0xA, 0x5, 0x0F, 0x1234}},
    {__LINE__, "across_words", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {28, 12, 8}, {0x1234567, 0x89A, 0xBC}},
    {__LINE__, "whole_words", {1, 2, 3, 4, 5, 6, 7, 8}, {32, 32}, {0x01020304, 0x05060708}},
    {__LINE__, "single_bits", {0xA0}, {1, 1, 1, 1}, {1, 0, 1, 0}},
    // The word holding the last byte is zero-filled; the stale bytes behind
    // it never show, and reads past the end give zeros.
    {__LINE__, "short_data_reads_zeros", {0xAB, 0xCD, 0xEF, 0x01, 0x23},
     {8, 8, 8, 8, 8, 8, 16, 32}, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0, 0, 0}},
    {__LINE__, "read_across_the_end_is_zero", {1, 2, 3, 4, 5, 6, 7, 8}, {16, 32, 32, 8},
     {0x0102, 0x03040506, 0, 0}},
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsMostSignificantBitFirst) {
  const ReadCase &c = GetParam();
  Buffer b(c.data);
  std::vector<uint32_t> values;
  for (int width : c.widths) {
    // The peek goes first and must leave the position alone: if it moved, the read after it would
    // return later bits and the two would differ.
    uint32_t peeked = mpeg_bits_peek(&b.reader, width);
    values.push_back(mpeg_bits_read(&b.reader, width));
    EXPECT_EQ(peeked, values.back()) << "peek and read of " << width << " bits";
  }
  EXPECT_EQ(values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

struct StartCodeCase {
  int line;
  const char *name;
  Bytes data;
  int lead_bits;  // read before the search
  uint32_t code;  // 0: mpeg_next_start_code, else mpeg_find_start_code for it
  uint32_t result;
  int32_t offset;  // after the search
};

void PrintTo(const StartCodeCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// At the end of the data the offset is a whole number of 4-byte words: six zero bytes end at 8,
// the ten bytes of find_absent at 12. next_not_at_position gives 0 and stays at 0, while
// next_zeros_then_other has used up four zeros and the 0x12 and stands at 5. find_further_on
// passes the E0 code and stops behind BA: 1 + 4 + 4 = 9.
const StartCodeCase kStartCodeCases[] = {
    {__LINE__, "next_at_position", {0, 0, 1, 0xB3, 9}, 0, 0, 0x1B3, 4},
    {__LINE__, "next_after_zero_stuffing", {0, 0, 0, 0, 0, 0, 1, 0xE0, 9}, 0, 0, 0x1E0, 8},
    {__LINE__, "next_not_at_position", {0x12, 0, 0, 1, 0xB3}, 0, 0, 0, 0},
    {__LINE__, "next_zeros_then_other", {0, 0, 0, 0, 0x12, 0, 0, 1, 0xB3}, 0, 0, MPEG_NO_START_CODE, 5},
    {__LINE__, "next_zeros_to_the_end", {0, 0, 0, 0, 0, 0}, 0, 0, MPEG_NO_START_CODE, 8},
    {__LINE__, "next_aligns_first", {0xF0, 0, 0, 1, 0xBA}, 4, 0, 0x1BA, 5},
    {__LINE__, "find_at_position", {0, 0, 1, 0xBA, 7}, 0, 0x1BA, 0x1BA, 4},
    {__LINE__, "find_further_on", {7, 0, 0, 1, 0xE0, 0, 0, 1, 0xBA, 3}, 0, 0x1BA, 0x1BA, 9},
    {__LINE__, "find_absent", {7, 0, 0, 1, 0xE0, 0, 0, 1, 0xBB, 3}, 0, 0x1BA, 0, 12},
};

class StartCodeTest : public ::testing::TestWithParam<StartCodeCase> {};

TEST_P(StartCodeTest, StopsAfterTheCodeOrAtTheEnd) {
  const StartCodeCase &c = GetParam();
  Buffer b(c.data);
  // With four bits of F0 read, the search starts inside a byte; it has to drop the other four to
  // find the code in bytes 1 to 4.
  if (c.lead_bits) mpeg_bits_read(&b.reader, c.lead_bits);
  uint32_t result = c.code ? mpeg_find_start_code(&b.reader, c.code) : mpeg_next_start_code(&b.reader);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(mpeg_bits_buffer_offset(&b.reader), c.offset);
}

INSTANTIATE_TEST_SUITE_P(StartCodes, StartCodeTest, ::testing::ValuesIn(kStartCodeCases),
                         [](const ::testing::TestParamInfo<StartCodeCase> &i) { return std::string(i.param.name); });

struct PesCase {
  int line;
  const char *name;
  Bytes data;
  int32_t version;
  int32_t count;
  int32_t offset;  // after the skip
  int32_t count_after;
};

void PrintTo(const PesCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// The MPEG-2 header is three fixed bytes, the third announcing 5 more: 8 in all, and 100 - 8 = 92.
// The MPEG-1 rows add up stuffing, a two-byte buffer field and stamps of five bytes each, so 2 + 5
// = 7 and 5 + 5 = 10. When count is smaller than the header, the position still moves past the
// header but count keeps its value, 7 or 4.
const PesCase kPesCases[] = {
    {__LINE__, "mpeg2", {0x80, 0x80, 0x05, 1, 2, 3, 4, 5, 0xAA}, MPEG_PES_MPEG2, 100, 8, 92},
    {__LINE__, "mpeg2_count_too_small", {0x80, 0x80, 0x05, 1, 2, 3, 4, 5, 0xAA}, MPEG_PES_MPEG2, 7, 8, 7},
    {__LINE__, "mpeg1_stuffing_no_stamps", {0xFF, 0xFF, 0x0F, 0xAA}, MPEG_PES_MPEG1, 100, 3, 97},
    {__LINE__, "mpeg1_std_buffer_and_pts", {0x40, 0x20, 0x21, 0, 1, 0, 1, 0xAA}, MPEG_PES_MPEG1, 100, 7, 93},
    {__LINE__, "mpeg1_pts_and_dts", {0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1, 0xAA}, MPEG_PES_MPEG1, 100, 10, 90},
    {__LINE__, "mpeg1_count_too_small", {0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1, 0xAA}, MPEG_PES_MPEG1, 4, 10, 4},
};

class PesTest : public ::testing::TestWithParam<PesCase> {};

TEST_P(PesTest, SkipsTheHeaderAndCountsIt) {
  const PesCase &c = GetParam();
  Buffer b(c.data);
  int32_t count = c.count;
  mpeg_skip_pes_header(&b.reader, &count, c.version);
  EXPECT_EQ(mpeg_bits_buffer_offset(&b.reader), c.offset);
  EXPECT_EQ(count, c.count_after);
  // Each row has 0xAA right behind the header, so this read also shows that the skip ended on a
  // byte boundary.
  EXPECT_EQ(mpeg_bits_read(&b.reader, 8), 0xAAu);
}

INSTANTIATE_TEST_SUITE_P(PacketHeaders, PesTest, ::testing::ValuesIn(kPesCases),
                         [](const ::testing::TestParamInfo<PesCase> &i) { return std::string(i.param.name); });

TEST(SkipTest, WithinTheBufferAndPastItsEnd) {
  Buffer b({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  mpeg_bits_read(&b.reader, 12);  // a partly read byte is dropped first
  // The position is first rounded up to byte 2, so a skip of 3 ends at byte 5, which holds the
  // value 6.
  EXPECT_EQ(mpeg_skip_bytes(&b.reader, 3, 0), 0);
  EXPECT_EQ(mpeg_bits_read(&b.reader, 8), 6u);
  EXPECT_EQ(mpeg_skip_bytes(&b.reader, -1, 0), -1);
  // Without a file a skip past the data fails, but it leaves the reader at the end, where reads
  // give zeros.
  EXPECT_EQ(mpeg_skip_bytes(&b.reader, 1000, 0), -1);
  EXPECT_TRUE(mpeg_bits_at_end(&b.reader));
  EXPECT_EQ(mpeg_bits_read(&b.reader, 32), 0u);
  EXPECT_EQ(mpeg_skip_bytes(&b.reader, 10, 1), -1) << "no file to seek in";
}

// A reader over a file: the shared buffer is refilled as the reads, searches
// and skips pass its end, and the last short read shows no stale bytes.
class FileReaderTest : public ::testing::Test {
 protected:
  // Neighbouring bytes of the pattern differ by 31 modulo 256, so two zeros in a row occur only in
  // the planted code and a search for it cannot stop elsewhere.
  void SetUp() override {
    upnp_mem_init();
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 31 + 7);
    // A pack start code across the first refill.
    const uint8_t code[] = {0, 0, 1, 0xBA};
    std::copy(code, code + 4, data_.begin() + 65534);
    zm_test::write_file(path_, std::string(data_.begin(), data_.end()));
    file_ = upnp_file_open_read(path_.c_str());
    ASSERT_NE(file_, nullptr);
    // Filled before the read, so that a byte the file did not supply shows up as 0xEE.
    memset(mpeg_buffer(), 0xEE, MPEG_BUFFER_SIZE);
    int32_t got = upnp_file_read_fully(file_, mpeg_buffer(), MPEG_BUFFER_SIZE);
    // The reader gets the file only when the first read filled the buffer; after a short read
    // there is nothing left to refill from.
    mpeg_bits_init(&reader_, mpeg_buffer(), got, got == MPEG_BUFFER_SIZE ? file_ : nullptr, 0);
  }
  void TearDown() override { upnp_file_close(file_); }

  // Declared before path_, whose initializer calls dir_.file(); members are initialized in the
  // order of their declaration.
  zm_mpeg_test::MediaDir dir_{"mpeg-bit-reader"};
  std::string path_ = dir_.file("data.bin");
  // 150001 is one more than a multiple of 4, so the last word of the file holds a single real
  // byte.
  Bytes data_ = Bytes(150001);
  upnp_file *file_ = nullptr;
  // Built before SetUp runs and destroyed after TearDown, so the shared buffer stays locked for
  // the whole test.
  mpeg_buffer_guard guard_;
  mpeg_bit_reader reader_;
};

TEST_F(FileReaderTest, ReadsAcrossRefills) {
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 65530, 0), 0);
  for (int64_t at = 65530; at < 65546; ++at) {
    EXPECT_EQ(mpeg_bits_file_offset(&reader_), at);
    EXPECT_EQ(mpeg_bits_read(&reader_, 8), data_[at]) << "offset " << at;
  }
}

TEST_F(FileReaderTest, FindsAStartCodeAcrossARefill) {
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 60000, 0), 0);
  EXPECT_EQ(mpeg_find_start_code(&reader_, MPEG_PACK_START_CODE), MPEG_PACK_START_CODE);
  EXPECT_EQ(mpeg_bits_file_offset(&reader_), 65538);
}

TEST_F(FileReaderTest, SkipsPastTheBufferAndFromTheEnd) {
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 70000, 0), 0);
  EXPECT_EQ(mpeg_bits_file_offset(&reader_), 70000);
  EXPECT_EQ(mpeg_bits_read(&reader_, 8), data_[70000]);
  // A last argument of 1 counts back from the end of the file: 150001 - 120000 = 30001, which lies
  // before the current position of 70001.
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 120000, 1), 0);
  EXPECT_EQ(mpeg_bits_file_offset(&reader_), 30001);
  EXPECT_EQ(mpeg_bits_read(&reader_, 8), data_[30001]);
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 1000, 1), 0);
  EXPECT_EQ(mpeg_bits_file_offset(&reader_), 149001);
  EXPECT_EQ(mpeg_bits_read(&reader_, 8), data_[149001]);
}

TEST_F(FileReaderTest, LastShortReadShowsNoStaleBytes) {
  ASSERT_EQ(mpeg_skip_bytes(&reader_, 150000, 0), 0);
  EXPECT_EQ(mpeg_bits_read(&reader_, 8), data_[150000]);
  // These 24 bits complete the word of the last byte; they must be zeros, not what an earlier fill
  // left there.
  EXPECT_EQ(mpeg_bits_read(&reader_, 24), 0u);
  EXPECT_TRUE(mpeg_bits_at_end(&reader_));
  EXPECT_EQ(mpeg_skip_bytes(&reader_, 1, 0), -1);
}

}  // namespace
