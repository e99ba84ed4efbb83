#pragma once
// Typed access to a call's arguments, by their camelCase key. A missing key or a value of the
// wrong JSON type is an error that names the key and the command.
#include <optional>
#include <string>
#include <string_view>

#include "app/src/json.h"
#include "platform/core/error.h"

namespace nuvela::app {

class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  // A JSON string, or null; a missing key counts as null.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Any JSON number, integer or not, taken as a 32-bit float.
  Result<float> number(std::string_view key) const;
  // Any JSON number as a double, for a caller that bounds it before narrowing it.
  Result<double> number_f64(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view what) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace nuvela::app
