/*
 * Every getter goes through find, turns a null result into a "missing" error or an empty optional,
 * and checks the JSON type before reading. Nothing is converted between types: the string "1" is
 * refused where a number is expected.
 */
#include "app/src/dispatch/args.h"

namespace nuvela::app {

const Json* Args::find(std::string_view key) const {
  // A null or an array ends here, so required arguments are then reported missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error Args::invalid(std::string_view key, std::string_view what) const {
  return Error("invalid argument `" + std::string(key) + "` of command `" + std::string(command_) + "`: " +
               std::string(what));
}

Result<bool> Args::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "missing");
  if (!v->is_boolean()) return invalid(key, "expected a boolean");
  return v->get<bool>();
}

Result<std::string> Args::string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "missing");
  if (!v->is_string()) return invalid(key, "expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, "expected a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<float> Args::number(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "missing");
  if (!v->is_number()) return invalid(key, "expected a number");
  // Narrowing rounds: 16777217 arrives as 16777216, which number_f64 would keep exact.
  return float(v->get<double>());
}

Result<double> Args::number_f64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "missing");
  if (!v->is_number()) return invalid(key, "expected a number");
  return v->get<double>();
}

}  // namespace nuvela::app
