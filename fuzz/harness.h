#pragma once
// What every harness shares: the libFuzzer entry points and a check that stops the run with a
// message when an invariant breaks (a finding, like a sanitizer report).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace nuvela::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

#define NV_FUZZ_CHECK(cond, what) \
  do {                            \
    if (!(cond)) ::nuvela::fuzz::finding(what); \
  } while (0)

// Log lines are of no use while fuzzing and cost time; errors still show.
inline void quiet_logs() {
  log::Subscriber s;
  s.filter = *log::Filter::parse("error");
  s.color = false;
  s.write = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  log::replace_for_tests(std::move(s));
}

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

}  // namespace nuvela::fuzz
