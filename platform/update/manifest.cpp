/*
 * Builds the address to ask for an update and turns the reply into an offer. parse_manifest checks
 * the shape of the JSON but leaves the version as plain text. newer_offer then parses that text
 * and drops an offer that is not ahead of the running version, so a caller needs both, in that
 * order.
 */
#include "platform/update/manifest.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace nuvela::update {
namespace {

Error invalid(std::string_view why) { return Error("Invalid update manifest: " + std::string(why)); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

Result<UpdateOffer> parse_manifest(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return invalid("not a JSON object");
  // Gives a pointer into `j`, or null when the key is missing or not a string; a numeric version
  // therefore reads as no version.
  const auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  UpdateOffer offer;
  const std::string* version = text("version");
  const std::string* url = text("url");
  const std::string* signature = text("signature");
  if (!version) return invalid("no version");
  if (!url) return invalid("no url");
  if (!signature || signature->empty()) return invalid("no signature");
  if (url->rfind("https://", 0) != 0) return invalid("the download is not https");
  offer.version = *version;
  offer.url = *url;
  offer.signature = *signature;
  if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("notes are not text");
    if (!it->get_ref<const std::string&>().empty()) offer.notes = it->get<std::string>();
  }
  return offer;
}

Result<std::optional<UpdateOffer>> newer_offer(UpdateOffer offer, const Version& current) {
  Result<Version> offered = Version::parse(offer.version);
  if (!offered) return invalid(offered.error().message());
  // An equal version also gives an empty optional, which is a success; an unreadable version is
  // the error above.
  if (!(offered.value() > current)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

std::string fill_endpoint(std::string_view pattern, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string s(pattern);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  replace_all(s, "{{current_version}}", current_version);
  return s;
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace nuvela::update
