/*
 * Picks the per-user data folder from an environment lookup passed in as a function, for which the
 * short overload supplies getenv, and creates a folder chain one component at a time.
 */
#include "platform/shell/app_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nuvela::shell {
namespace {

bool absolute(const char* v) { return v && v[0] == '/'; }

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env) {
  if (const char* xdg = env("XDG_DATA_HOME"); absolute(xdg))
    return std::filesystem::path(xdg) / std::string(identifier);
  if (const char* home = env("HOME"); absolute(home))
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
  return Error("no app config dir");
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  return resolve_app_data_dir(identifier, [](const char* name) { return std::getenv(name); });
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    // mkdir makes one level only, so parents come first: /a/b/ yields /a, then /a/b, and the empty
    // last part is skipped. EEXIST is also returned for a plain file, which is why the whole path
    // is checked afterwards.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Error("Cannot create folder " + partial.string(), Error(std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Error("Not a folder: " + dir.string());
  return {};
}

}  // namespace nuvela::shell
