// Feeds arbitrary bytes to the ADTS header search and, when a header is
// accepted, walks the raw data block after it with the element parsers, the
// way the configuration probe reads the first frame of an AAC file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aac_dec.h"
#include "aac_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private copy of exactly size bytes, so that any read past the input is
  // an address error.
  std::vector<uint8_t> input(data, data + size);
  aac_test::State state;
  state.read(input);
  uint32_t pattern = 0;
  int32_t lock = 0;
  if (aac_dec_adts_header(state.get(), &pattern, &lock, 3) != 0) return 0;
  (void)aac_test::walk_raw_data_block(state.get());
  if (state->bits.avail_bytes != size) __builtin_trap();
  return 0;
}
