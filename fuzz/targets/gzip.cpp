// gzip decompression of untrusted bytes: the whole stream, trailer included.
#include <array>

#include "fuzz/harness.h"
#include "murcore/src/inference/gzip_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = murcore::GzipReader::open(nuvela::fuzz::bytes(data, size));
  if (!reader) return 0;
  std::array<uint8_t, 4096> out;
  uint64_t total = 0;
  for (;;) {
    auto got = reader->read(out);
    // A failed read and a read of 0 bytes both leave the loop, so finish() also runs after a
    // damaged stream, not just after a complete one.
    if (!got || *got == 0) break;
    total += *got;
    // Checked after each chunk, so an overrun is caught early.
    NV_FUZZ_CHECK(total <= murcore::GzipReader::kMaxInflated, "gzip stream inflated past its cap");
  }
  (void)reader->finish();
  return 0;
}
