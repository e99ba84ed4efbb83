/*
 * Flattens an error and its linked causes into one string, without recursion.
 */
#include "platform/core/error.h"

namespace nuvela {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace nuvela
