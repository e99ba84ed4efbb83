#pragma once
// The updater: asks the update endpoint whether a newer version exists, and installs an offered
// update: download (HTTPS only, size-capped) into a private folder beside the program, signature
// check against the compiled-in key, then one rename over the program. Nothing is moved or run
// before the signature has been checked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/update/manifest.h"
#include "platform/update/minisign.h"
#include "platform/update/version.h"

namespace nuvela::update {

// Largest update file accepted.
inline constexpr uint64_t kMaxUpdateBytes = uint64_t(512) << 20;

struct UpdaterConfig {
  std::string endpoint;         // https URL with {{target}}, {{arch}} and {{current_version}}
  std::string public_key;       // base64 of the minisign public-key file
  std::string current_version;  // the running version
  std::string target = "linux";
  std::string arch;     // empty: this machine's
  std::string ca_file;  // empty: the system's certificate authorities
  uint64_t max_download_bytes = kMaxUpdateBytes;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds check_timeout{15000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
};

class Updater {
 public:
  // Fails when the configuration cannot work: no endpoint, not https, an unusable key or version.
  static Result<Updater> create(UpdaterConfig config);

  // One request to the endpoint: the offer when it is strictly newer than the running version.
  Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer's file, checks its signature and renames it over `program`. On failure
  // nothing has changed.
  Status download_and_install(const UpdateOffer& offer, const std::filesystem::path& program) const;

  const std::string& manifest_url() const { return manifest_url_; }

 private:
  Updater(UpdaterConfig config, PublicKey key, Version current, std::string manifest_url)
      : config_(std::move(config)), key_(key), current_(std::move(current)), manifest_url_(std::move(manifest_url)) {}

  UpdaterConfig config_;
  PublicKey key_;
  Version current_;
  std::string manifest_url_;
};

}  // namespace nuvela::update
