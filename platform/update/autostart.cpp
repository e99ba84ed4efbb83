/*
 * Turns start at login on and off through a desktop entry in the user's autostart settings. The
 * entry is built from the configuration folder and the path of the running program, both found
 * when the object is made. Enabling writes a complete new file each time, disabling deletes it,
 * and the query reads the file back, so the file is the only state and changes made by other
 * programs are seen. Failures come back as error values that mostly carry the path and the
 * system's text.
 */
#include "platform/update/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace nuvela::update {
namespace {

// Also drops a trailing carriage return, so a file with Windows line ends reads the same: "
// true\r" becomes "true".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

Error fs_error(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return Error(std::string(what) + " (" + path.string() + ") : " + ec.message());
}

}  // namespace

// A relative or empty value is passed over, so the entry never depends on the working directory.
// With XDG_CONFIG_HOME "conf" and HOME "/home/u" the result is /home/u/.config.
Result<std::filesystem::path> user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return Error("Dossier de configuration introuvable (HOME non défini)");
}

Result<std::filesystem::path> current_program() {
  std::error_code ec;
  // The kernel's link gives the absolute path of the running program, whatever name or working
  // directory it was started with.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("Cannot find the running program: " + ec.message());
  return p;
}

Result<AutostartEntry> AutostartEntry::for_current_user() {
  Result<std::filesystem::path> config = user_config_home();
  if (!config) return config.take_error();
  Result<std::filesystem::path> program = current_program();
  if (!program) return program.take_error();
  return AutostartEntry(std::move(config.value()), std::move(program.value()));
}

// Makes one quoted argument for an Exec line. The path /a b$c becomes "/a b\\$c": reading the
// value turns two backslashes into one, and the quoting rule then turns \$ into a plain $. Line
// breaks and null characters cannot be expressed in the line, so they are errors.
Result<std::string> desktop_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\n':
      case '\r':
      case '\0':
        return Error("Chemin du programme inutilisable pour le démarrage automatique");
      // Inside quotes these four take a backslash; the value's own escaping doubles that
      // backslash (and a literal backslash becomes four).
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      // A single percent sign starts a field code in an Exec line; doubled, it stands for itself.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<bool> AutostartEntry::is_enabled() const {
  const std::filesystem::path path = file();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // Tested before `ec`, because a missing file may set that too, and missing simply means off. The
  // status follows links, so a link to nothing also counts as off.
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return fs_error("Lecture du démarrage automatique impossible", path, ec);
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // turned away here.
  if (st.type() != std::filesystem::file_type::regular)
    return fs_error("Lecture du démarrage automatique impossible", path,
                    std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path);
  if (!in) return fs_error("Lecture du démarrage automatique impossible", path, std::error_code(errno, std::generic_category()));
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys count only inside this group; a Hidden=true under another heading, such as an
      // action's group, changes nothing.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    // Either key is enough to switch the entry off, and the first one found decides. An entry with
    // neither key is on.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // The loop ends the same way at the end of the file and on a read error; only bad() tells them
  // apart, so an unreadable file is not reported as on.
  if (in.bad()) return Error("Lecture du démarrage automatique impossible (" + path.string() + ")");
  return true;
}

Status AutostartEntry::enable() const {
  Result<std::string> exec = desktop_exec_argument(program_.string());
  if (!exec) return exec.take_error();
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=NUVELA\n"
                           "Comment=Micro virtuel sans bruit de fond\n"
                           "Exec=" + exec.value() + " " + std::string(kMinimizedFlag) + "\n"
                           "Icon=nuvela\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  const std::filesystem::path path = file();
  const std::filesystem::path dir = path.parent_path();
  const char* what = "Activation du démarrage automatique impossible";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fs_error(what, dir, ec);

  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  std::string tmp = (dir / ".nuvela.desktop.XXXXXX").string();
  // The random part comes last, so the temporary name does not end in ".desktop" and is not taken
  // for an entry of its own.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fs_error(what, dir, std::error_code(errno, std::generic_category()));
  // mkostemp creates the file readable by its owner alone; fchmod sets the usual mode whatever the
  // umask is. A short write counts as a failure.
  const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Saved before close, which may overwrite errno. When the write went well and only the close
  // failed, the error is reported as EIO.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(tmp.c_str());
    return fs_error(what, path, std::error_code(written ? EIO : write_errno, std::generic_category()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because the unlink that follows can change errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return fs_error(what, path, std::error_code(e, std::generic_category()));
  }
  return ok_status();
}

Status AutostartEntry::disable() const {
  const std::filesystem::path path = file();
  // An entry that is already gone counts as success, so disabling twice is fine. If the entry is a
  // link, the link goes and its target stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fs_error("Désactivation du démarrage automatique impossible", path,
                    std::error_code(errno, std::generic_category()));
  return ok_status();
}

}  // namespace nuvela::update
