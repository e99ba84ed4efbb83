// The model archive (gzip-compressed tar with three networks and config.ini) as untrusted bytes.
#include "fuzz/harness.h"
#include "murcore/src/inference/gzip_reader.h"
#include "murcore/src/inference/model_params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto params = murcore::MurlaneModelParams::from_archive(nuvela::fuzz::bytes(data, size));
  if (!params) return 0;
  // The members come out of one inflated stream, so it is their sum, not each size alone, that has
  // to stay within the cap. The configuration text is left out of the sum.
  const size_t total = params->encoder_bytes.size() + params->erb_decoder_bytes.size() + params->df_decoder_bytes.size();
  NV_FUZZ_CHECK(total <= murcore::GzipReader::kMaxInflated, "archive members larger than the cap");
  return 0;
}
