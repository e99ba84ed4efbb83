// The key store over libsecret: one password item, found by its attributes, in the default
// collection of the user's Secret Service.
#include <libsecret/secret.h>

#include "platform/keyring/key_store.h"

namespace nuvela::keyring {
namespace {

// Items are found by the schema's name and attributes, so changing either would leave keys already
// stored out of reach.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.nuvela.desktop.AccountKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kPurpose = "account-token";

// Takes ownership of the error and frees it, after copying its message. A null error gives
// "unknown error".
Error from_gerror(GError* error, const char* what) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return Error(what, Error(text));
}

class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> load() override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    // A null result means both "failed" and "no such item"; the error tells them apart. It is
    // checked first because the caller answers "no key yet" by making a new one.
    if (error) return from_gerror(error, "Secret Service lookup failed");
    if (!found) return std::optional<std::string>();
    std::string key(found);
    // Memory from a lookup goes back through libsecret's own function, which also clears it.
    secret_password_free(found);
    return std::optional<std::string>(std::move(key));
  }

  Status store(const std::string& key) override {
    GError* error = nullptr;
    // Storing under the same attributes replaces the earlier item. The final nullptr ends the
    // attribute list.
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "NUVELA account key",
                                                 key.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) return from_gerror(error, "Secret Service store failed");
    if (!stored) return Error("Secret Service store failed");
    return ok_status();
  }
};

}  // namespace

std::shared_ptr<KeyStore> secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

}  // namespace nuvela::keyring
