// The tar reader over untrusted (uncompressed) bytes: the input is wrapped in a gzip stream
// here, so that the fuzzer works on the tar structure itself.
#include <zlib.h>

#include <vector>

#include "fuzz/harness.h"
#include "murcore/src/inference/gzip_reader.h"
#include "murcore/src/inference/tar_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

namespace {
std::vector<uint8_t> gzip_stored(const uint8_t* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, uLong(size)) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> gz = gzip_stored(data, size);
  auto gzip = murcore::GzipReader::open(gz);
  if (!gzip) return 0;
  murcore::TarReader tar(*gzip);
  std::vector<uint8_t> contents;
  for (int members = 0; members < 64; ++members) {
    auto next = tar.next();
    if (!next || !*next) break;
    contents.clear();
    if (!tar.read_contents(contents)) break;
    NV_FUZZ_CHECK(contents.size() <= (*next)->size, "member contents longer than the header says");
  }
  return 0;
}
