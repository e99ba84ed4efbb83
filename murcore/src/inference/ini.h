#pragma once
// INI documents: "[section]" lines and "key = value" entries, comments starting with ';' or
// '#', values optionally in double or single quotes, backslash escapes in values. Names are
// compared exactly as written. Entries before the first section belong to the section "".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace murcore {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // in file order

  // The value of the key; when a key is repeated, the last one counts.
  std::optional<std::string_view> get(std::string_view key) const;
};

struct IniDocument {
  std::vector<IniSection> sections;  // in file order; a repeated header continues its section

  const IniSection* section(std::string_view name) const;
  bool empty() const { return sections.empty(); }
};

// Fails with "line N: ..." on a syntax error.
nuvela::Result<IniDocument> parse_ini(std::string_view text);

}  // namespace murcore
