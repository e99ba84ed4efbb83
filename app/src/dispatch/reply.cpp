/*
 * Turns a command's result into a Reply and encodes success and failure through the same shell
 * envelope.
 */
#include "app/src/dispatch/reply.h"

#include "platform/shell/envelope.h"

namespace nuvela::app {

Reply Reply::from(Result<Json> result) {
  if (result.ok()) return success(std::move(result).value());
  return failure(result.error().message());
}

std::string encode_reply(const Reply& reply) { return shell::encode_envelope(reply.ok, reply.value); }

}  // namespace nuvela::app
