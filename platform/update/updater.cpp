/*
 * Builds an updater from checked settings, asks the endpoint for an offer and installs one.
 * create() does the work that can fail on bad settings, so check() and download_and_install() can
 * rely on a parsed key, a parsed version and a finished URL. The two calls share no state beyond
 * these: the caller carries the offer from one to the other, and the install step checks it again.
 */
#include "platform/update/updater.h"

#include <sys/stat.h>

#include "platform/net/http_client.h"
#include "platform/update/install.h"

namespace nuvela::update {
namespace {

// Separates a server that answered with an error status from a request that got no usable answer.
Error server_error(const net::HttpError& e) {
  if (e.is_status()) return Error("Update server answered with status " + std::to_string(e.response.status));
  return Error("Update server unreachable: " + e.message);
}

}  // namespace

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoint.empty()) return Error("no update endpoint configured");
  if (config.endpoint.rfind("https://", 0) != 0) return Error("the update endpoint is not https");
  if (config.public_key.empty()) return Error("no update public key configured");
  Result<PublicKey> key = PublicKey::parse(config.public_key);
  if (!key) return key.take_error();
  Result<Version> current = Version::parse(config.current_version);
  if (!current) return current.take_error();
  // Must come before fill_endpoint(), which puts the architecture into the URL.
  if (config.arch.empty()) config.arch = machine_arch();
  // Built before the return, which moves `config` away.
  std::string url = fill_endpoint(config.endpoint, config.target, config.arch, config.current_version);
  return Updater(std::move(config), key.value(), std::move(current.value()), std::move(url));
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  net::ClientOptions options;
  options.ca_file = config_.ca_file;
  options.connect_timeout = config_.connect_timeout;
  options.total_timeout = config_.check_timeout;
  options.max_body_bytes = 1 << 20;  // a manifest is a few hundred bytes
  net::HttpResult reply = net::HttpClient(options).send({"GET", manifest_url_, {}, std::nullopt});
  if (!reply) return server_error(reply.error());
  const net::Response& r = reply.value();
  // The server's way of saying there is no update: success with an empty optional, not an error.
  if (r.status == 204) return std::optional<UpdateOffer>();
  if (r.status != 200) return Error("Unexpected reply from the update server (status " + std::to_string(r.status) + ")");
  Result<UpdateOffer> offer = parse_manifest(r.body);
  if (!offer) return offer.take_error();
  return newer_offer(std::move(offer.value()), current_);
}

Status Updater::download_and_install(const UpdateOffer& offer, const std::filesystem::path& program) const {
  // Everything that can be judged before the download is judged first.
  if (offer.url.rfind("https://", 0) != 0) return Error("Invalid update manifest: the download is not https");
  // Parsed before the download, so a malformed signature costs no traffic.
  Result<Signature> signature = Signature::parse(offer.signature);
  if (!signature) return signature.take_error();
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("The installed program was not found at " + program.string());

  // Staging beside the program matters for the last step, since a rename cannot cross file
  // systems.
  Result<StagingDir> staging = StagingDir::beside(program);
  if (!staging) return staging.take_error();
  const std::filesystem::path file = staging->path() / "nuvela";

  net::ClientOptions options;
  options.ca_file = config_.ca_file;
  options.connect_timeout = config_.connect_timeout;
  options.total_timeout = config_.download_timeout;
  options.max_body_bytes = config_.max_download_bytes;
  net::HttpResult reply = net::HttpClient(options).download({"GET", offer.url, {}, std::nullopt}, file);
  if (!reply) {
    // Going over the cap gets its own message; server_error() would report it as an unreachable
    // server.
    if (reply.error().kind == net::FailureKind::TooLarge) return Error("Update file too large");
    return Error("Update download failed: " + server_error(reply.error()).message());
  }
  // A reply the client accepts may still not be the file, for example a 204 with no body.
  if (reply.value().status != 200)
    return Error("Update download failed: unexpected status " + std::to_string(reply.value().status));

  // Reads the staged file from disk, so the check covers what was written there. It must stay
  // ahead of replace_program().
  if (Status verified = verify_file(file, signature.value(), key_, config_.max_download_bytes); !verified)
    return verified;
  return replace_program(file, program);
}

}  // namespace nuvela::update
