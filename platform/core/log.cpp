#include "platform/core/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace nuvela::log {
namespace {

struct Installed {
  Subscriber subscriber;
  std::mutex write_lock;  // one line at a time
};

std::atomic<std::shared_ptr<Installed>> g_installed;
// Bumped on every change of subscriber; call sites compare it with their cached generation.
std::atomic<uint64_t> g_generation{1};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (size_t i = 0; i < std::size(names); ++i)
    if (iequals(s, names[i]) || (s.size() == 1 && s[0] == char('0' + i))) return LevelFilter(i);
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

void append_value(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          for (char c : x) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') { out += "\\n"; continue; }
            out += c;
          }
          out += '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

void write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(piece)) {
          f.default_ = *lvl;
        } else if (valid_target(piece)) {
          f.directives_.push_back({std::string(piece), LevelFilter(Level::Trace)});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto lvl = parse_level(trim(piece.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_ = LevelFilter(Level::Info);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  LevelFilter limit = best ? best->level : default_.value_or(LevelFilter(Level::Error));
  return uint8_t(level) <= limit;
}

Filter filter_from_env_value(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return Filter::info();
  auto parsed = Filter::parse(value);
  return parsed ? *parsed : Filter::info();
}

bool color_from_env_value(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

Status install(Subscriber subscriber) {
  if (!subscriber.write) subscriber.write = write_stdout;
  auto next = std::make_shared<Installed>();
  next->subscriber = std::move(subscriber);
  std::shared_ptr<Installed> expected;
  if (!g_installed.compare_exchange_strong(expected, next)) return Error("Unable to install global subscriber");
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

Status install_from_env() {
  Subscriber s;
  s.filter = filter_from_env_value(std::getenv("NUVELA_LOG"));
  s.color = color_from_env_value(std::getenv("NO_COLOR"));
  return install(std::move(s));
}

void replace_for_tests(std::optional<Subscriber> subscriber) {
  std::shared_ptr<Installed> next;
  if (subscriber) {
    next = std::make_shared<Installed>();
    next->subscriber = std::move(*subscriber);
    if (!next->subscriber.write) next->subscriber.write = write_stdout;
  }
  g_installed.store(next);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  auto inst = g_installed.load();
  return inst && inst->subscriber.filter.enabled(level, target);
}

bool CallSite::enabled() const {
  uint64_t gen = g_generation.load(std::memory_order_acquire);
  uint64_t cached = cached_.load(std::memory_order_relaxed);
  if ((cached >> 1) == gen) return (cached & 1) != 0;
  bool on = log::enabled(level_, target_);
  cached_.store((gen << 1) | (on ? 1 : 0), std::memory_order_relaxed);
  return on;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string out;
  out.reserve(128);
  auto t = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  auto stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)), us);
  if (color) {
    fmt::format_to(std::back_inserter(out), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp,
                   level_color(level), level_name(level), target, message);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: {}", stamp, level_name(level), target, message);
  }
  for (const auto& f : fields) {
    out += ' ';
    if (color) out += "\x1b[3m";
    out += f.key;
    if (color) out += "\x1b[0m\x1b[2m";
    out += '=';
    if (color) out += "\x1b[0m";
    append_value(out, f.value);
  }
  out += '\n';
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto inst = g_installed.load();
  if (!inst || !inst->subscriber.filter.enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields, inst->subscriber.color);
  std::lock_guard lock(inst->write_lock);
  inst->subscriber.write(line);
}

}  // namespace nuvela::log
