/*
 * Parses INI text one line at a time into sections of key and value strings, and looks values up
 * by exact name. parse_ini sends header lines to section_index and the text right of the '=' to
 * parse_value, which deals with quotes, escapes and trailing comments. The first syntax error ends
 * the parse, so a caller gets a whole document or none. Lookups return views and pointers into the
 * document, which must outlive them unchanged.
 */
#include "murcore/src/inference/ini.h"

#include <string>

namespace murcore {

using nuvela::Error;
using nuvela::Result;

namespace {

// '\n' is absent because parse_ini has already split on it; '\r' is here so that CRLF line ends
// are trimmed away.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_comment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == ';' || rest.front() == '#';
}

// The character an escape stands for; other escapes keep their backslash.
std::optional<char> unescape(char c) {
  switch (c) {
    case '\\': case '"': case '\'': case ';': case '#': case '=': case ':': return c;
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '0': return '\0';
    default: return std::nullopt;
  }
}

// An unknown escape keeps both characters: \d stays \d, while \t becomes a tab, so a path like
// C:\temp needs its backslash doubled.
void append_escape(std::string& out, char c) {
  if (auto plain = unescape(c)) {
    out += *plain;
  } else {
    out += '\\';
    out += c;
  }
}

Result<std::string> parse_value(std::string_view raw, size_t line) {
  const std::string where = "line " + std::to_string(line) + ": ";
  raw = trim(raw);
  std::string value;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    size_t i = 1;
    for (; i < raw.size() && raw[i] != quote; ++i) {
      // The pair is consumed together, so an escaped quote does not close the value.
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        append_escape(value, raw[++i]);
      } else {
        value += raw[i];
      }
    }
    // Must come before the substr below: with i at the end, i + 1 lies past the text and substr
    // would throw.
    if (i >= raw.size()) return Error(where + "unterminated quoted value");
    if (!starts_comment(raw.substr(i + 1))) return Error(where + "text after quoted value");
    return value;
  }
  // Unquoted: an unescaped ';' or '#' starts a comment.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == ';' || raw[i] == '#') break;
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      append_escape(value, raw[++i]);
    } else {
      value += raw[i];
    }
  }
  // Trimmed after unescaping: "48000 ; rate" gives "48000". Blanks at the edges survive only
  // inside quotes.
  return std::string(trim(value));
}

// Gives an index, not a pointer, because a later push_back may move the sections.
size_t section_index(IniDocument& doc, std::string_view name) {
  for (size_t i = 0; i < doc.sections.size(); ++i)
    if (doc.sections[i].name == name) return i;
  doc.sections.push_back(IniSection{std::string(name), {}});
  return doc.sections.size() - 1;
}

}  // namespace

std::optional<std::string_view> IniSection::get(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->first == key) return std::string_view(it->second);
  return std::nullopt;
}

const IniSection* IniDocument::section(std::string_view name) const {
  for (const IniSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

Result<IniDocument> parse_ini(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniDocument doc;
  std::optional<size_t> current;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // On a last line without '\n', end is npos and just the remaining text may be removed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";

    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return Error(where + "section header without ']'");
      if (!starts_comment(line.substr(close + 1))) return Error(where + "text after section header");
      current = section_index(doc, trim(line.substr(1, close - 1)));
      continue;
    }

    // The first '=' splits, so "a = b=c" has the value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Error(where + "expected 'key = value'");
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) return Error(where + "entry without a key");
    auto value = parse_value(line.substr(equals + 1), line_number);
    if (!value) return value.take_error();
    // Created on demand, so a text of comments alone still gives an empty document.
    if (!current) current = section_index(doc, "");
    doc.sections[*current].entries.emplace_back(std::string(key), std::move(*value));
  }
  return doc;
}

}  // namespace murcore
