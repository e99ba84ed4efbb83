#pragma once
// Test support: release-signing key pairs and signatures made with the minisign tool in a
// temporary folder, as a release would be signed. Header-only; throws std::runtime_error when
// the tool fails.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace nuvela::update::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (size_t left = bytes.size() - i) {
    uint32_t v = uint8_t(bytes[i]) << 16 | (left == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += left == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A key pair in `dir` (no password), made by the signing tool.
class SigningKey {
 public:
  SigningKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    std::filesystem::create_directories(dir);
    run("minisign -G -f -W -p " + quote(pub_) + " -s " + quote(sec_));
  }
  // The configured form: base64 of the public-key file.
  std::string public_key_setting() const { return base64(read_file(pub_)); }
  std::string public_key_file_text() const { return read_file(pub_); }

  // The .minisig text for `file`; prehashed unless `legacy`.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "NUVELA release") const {
    const std::filesystem::path sig = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec_) + " -x " + quote(sig) + " -t " +
        quote(trusted_comment) + " -m " + quote(file));
    std::string text = read_file(sig);
    std::filesystem::remove(sig);
    return text;
  }

 private:
  std::filesystem::path pub_;
  std::filesystem::path sec_;
};

// A folder removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvela-update-test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The two key pairs the tests sign with, in a folder of their own: `ours`, the key the program is
// configured with, and `theirs`, a stranger's.
struct ReleaseKeys {
  TempDir dir;
  SigningKey ours{dir.path(), "ours"};
  SigningKey theirs{dir.path(), "theirs"};

  // Writes `bytes` as a release file in the keys' folder and returns its signature by `key`.
  std::string sign_release(const std::string& bytes, const SigningKey& key) const {
    const std::filesystem::path file = dir / "release";
    write_file(file, bytes);
    return key.sign(file);
  }
};

}  // namespace nuvela::update::testing
