#pragma once
// The update manifest the service answers at the update endpoint: 204 (no content) when the
// running version is the newest, else 200 with a JSON object
//   {"version": "0.3.4", "notes": "..." or null, "url": "https://...", "signature": "<.minisig text>"}
// An offer counts only when its version is strictly newer than the running one.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/update/version.h"

namespace nuvela::update {

struct UpdateOffer {
  std::string version;               // as the manifest gives it
  std::optional<std::string> notes;  // release notes; none when absent, null or empty
  std::string url;                   // https only
  std::string signature;             // the minisign signature file's text
};

// The offer in a 200 reply's body. "Invalid update manifest: ..." when the body is not such an
// object or the URL is not https.
Result<UpdateOffer> parse_manifest(std::string_view body);

// The offer when it is strictly newer than `current`, else none.
Result<std::optional<UpdateOffer>> newer_offer(UpdateOffer offer, const Version& current);

// The endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_endpoint(std::string_view pattern, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// This machine's processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

}  // namespace nuvela::update
