#pragma once
// One call from the page and its one answer: a JSON value, or an error text that becomes the
// rejection of the page's call.
#include <functional>
#include <string>

#include "app/src/json.h"
#include "platform/core/error.h"

namespace nuvela::app {

struct Reply {
  bool ok = true;
  Json value;  // the reply on success, the error text (a JSON string) on failure

  static Reply success(Json value) { return Reply{true, std::move(value)}; }
  static Reply failure(std::string text) { return Reply{false, Json(std::move(text))}; }
  // A body's result: its value, or its outermost error message alone.
  static Reply from(Result<Json> result);
};

using Resolver = std::function<void(Reply)>;

struct Call {
  std::string name;
  Json args;  // the page's argument object; anything else counts as no arguments
  Resolver resolve;
};

// The envelope in which a reply travels to the page: {"ok":true,"value":...} or
// {"ok":false,"error":"text"}.
std::string encode_reply(const Reply& reply);

}  // namespace nuvela::app
