/*
 * Reports a message in two places, then ends the process without returning to the caller.
 */
#include "murcore/src/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/log.h"

namespace murcore {

void fatal(std::string_view message) {
  NV_ERROR("murcore::inference", std::string(message));
  // A string_view need not end in a zero byte, so its length bounds the print.
  std::fprintf(stderr, "murcore: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace murcore
