#pragma once
// The process-wide logging facility: one subscriber writing one line per event to standard
// output (time stamp, level, target, message, fields), filtered by directives such as
// "info,nuvela_engine::pipeline=debug". Call sites cache their filter decision, so asking
// whether a level is enabled costs two relaxed atomic loads once the filter is installed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/core/error.h"

namespace nuvela::log {

// Larger is more verbose; a filter lets through every level up to its own.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// 0 turns a target off.
using LevelFilter = uint8_t;
constexpr LevelFilter kOff = 0;

struct Field {
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string>;
  template <typename T>
  Field(std::string_view k, T v) : key(k), value(to_value(std::move(v))) {}
  std::string_view key;
  Value value;

 private:
  template <typename T>
  static Value to_value(T v) {
    if constexpr (std::is_same_v<T, bool>) return v;
    else if constexpr (std::is_floating_point_v<T>) return double(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return int64_t(v);
    else if constexpr (std::is_integral_v<T>) return uint64_t(v);
    else return std::string(v);
  }
};

// Parsed filter directives. A directive is a level ("warn"), a target with a level
// ("murcore::inference=debug") or a bare target (all levels). A target matches itself and its
// "::" children; the longest matching target wins, else the bare level, else "error".
class Filter {
 public:
  // nullopt when any directive is invalid.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    LevelFilter level;
  };
  std::vector<Directive> directives_;
  std::optional<LevelFilter> default_;
};

// The filter from a NUVELA_LOG value: unset (nullptr), not UTF-8 or holding an invalid directive
// all give "info".
Filter filter_from_env_value(const char* value);
// Colour codes unless NO_COLOR is set to a non-empty value.
bool color_from_env_value(const char* no_color);

struct Subscriber {
  Filter filter = Filter::info();
  bool color = true;
  // Receives each finished line (with its newline). Default: standard output.
  std::function<void(std::string_view)> write;
};

// Installs the process-wide subscriber; fails with "Unable to install global subscriber" when
// one is installed already.
Status install(Subscriber subscriber);
// Installs the subscriber the program runs with: NUVELA_LOG and NO_COLOR, standard output.
Status install_from_env();
// Replaces or removes the subscriber (tests only).
void replace_for_tests(std::optional<Subscriber> subscriber);

// One cached decision per call site, refreshed when the subscriber changes.
class CallSite {
 public:
  constexpr CallSite(Level level, std::string_view target) : level_(level), target_(target) {}
  bool enabled() const;
  Level level() const { return level_; }
  std::string_view target() const { return target_; }

 private:
  Level level_;
  std::string_view target_;
  mutable std::atomic<uint64_t> cached_{0};  // generation << 1 | enabled
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Lines from real-time threads (the pipeline thread): formatted into a fixed buffer on the
// caller's stack and queued without a lock, an allocation or a system call; a writer thread
// prints them through the subscriber. When the queue is full the line is dropped and counted
// (dropped_realtime_lines). Text longer than the buffer is cut.
class RealtimeLine {
 public:
  static constexpr size_t kCapacity = 480;
  RealtimeLine(Level level, std::string_view target, std::string_view message);
  // More text for the message; only before the first field.
  RealtimeLine& message(std::string_view more);
  RealtimeLine& field(std::string_view key, int64_t value);
  RealtimeLine& field(std::string_view key, uint64_t value);
  RealtimeLine& field(std::string_view key, int value) { return field(key, int64_t(value)); }
  RealtimeLine& field(std::string_view key, double value);
  RealtimeLine& field(std::string_view key, bool value);
  // A text field, written in quotes like a string field of emit().
  RealtimeLine& field(std::string_view key, std::string_view text);
  RealtimeLine& field(std::string_view key, const char* text) { return field(key, std::string_view(text)); }
  // A quoted text field formatted in place: fixed("latency_ms", "{:.1f}", x) gives latency_ms="3.2".
  template <typename... Args>
  RealtimeLine& fixed(std::string_view key, fmt::format_string<Args...> format, Args&&... args) {
    char buf[64];
    const auto r = fmt::format_to_n(buf, sizeof buf, format, std::forward<Args>(args)...);
    return field(key, std::string_view(buf, std::min(r.size, sizeof buf)));
  }
  // Queues the line when its level passes the filter.
  void submit();

 private:
  void append(std::string_view s);
  void begin_field(std::string_view key);
  template <typename Number>
  RealtimeLine& number_field(std::string_view key, Number value);
  Level level_;
  std::string_view target_;
  bool enabled_;
  size_t message_end_ = 0;
  size_t used_ = 0;
  char text_[kCapacity];
};

// Prints every queued real-time line now, on the caller's thread (tests, shutdown).
void flush_realtime();
uint64_t dropped_realtime_lines();

// Formats one line the way the subscriber writes it (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

}  // namespace nuvela::log

// NV_LOG(Info, "nuvela_engine::pipeline", "pipeline stats", {"latency_ms", 3.2}, {"trims", 0})
// The message and fields are evaluated only when the event passes the filter.
#define NV_LOG(LEVEL, TARGET, MESSAGE, ...)                                                        \
  do {                                                                                             \
    static const ::nuvela::log::CallSite nv_log_site_(::nuvela::log::Level::LEVEL, TARGET);        \
    if (nv_log_site_.enabled())                                                                    \
      ::nuvela::log::emit(::nuvela::log::Level::LEVEL, TARGET, MESSAGE, {__VA_ARGS__});            \
  } while (0)
#define NV_ERROR(TARGET, MESSAGE, ...) NV_LOG(Error, TARGET, MESSAGE, ##__VA_ARGS__)
#define NV_WARN(TARGET, MESSAGE, ...) NV_LOG(Warn, TARGET, MESSAGE, ##__VA_ARGS__)
#define NV_INFO(TARGET, MESSAGE, ...) NV_LOG(Info, TARGET, MESSAGE, ##__VA_ARGS__)
#define NV_DEBUG(TARGET, MESSAGE, ...) NV_LOG(Debug, TARGET, MESSAGE, ##__VA_ARGS__)
#define NV_TRACE(TARGET, MESSAGE, ...) NV_LOG(Trace, TARGET, MESSAGE, ##__VA_ARGS__)

// From a real-time thread: NV_RT_LOG(Info, "nuvela_engine::metrics", "pipeline stats",
//   .field("trims", n).fixed("cpu", "{:.1f}%", cpu)) -- never waits on the log's lock.
#define NV_RT_LOG(LEVEL, TARGET, MESSAGE, FIELDS)                                                  \
  do {                                                                                             \
    static const ::nuvela::log::CallSite nv_log_site_(::nuvela::log::Level::LEVEL, TARGET);        \
    if (nv_log_site_.enabled())                                                                    \
      ::nuvela::log::RealtimeLine(::nuvela::log::Level::LEVEL, TARGET, MESSAGE) FIELDS.submit();   \
  } while (0)
