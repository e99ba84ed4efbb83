/*
 * Filters, formats and writes log lines for the one installed subscriber, by two paths. Ordinary
 * calls format in the caller's thread and write under the subscriber's lock. Real-time lines are
 * built in a fixed buffer, copied into a bounded queue and formatted later by a polling thread, so
 * the submitting thread neither takes that lock nor waits for output. Both paths reach the
 * subscriber through a shared pointer in a global atomic. A generation counter, raised after that
 * pointer changes, makes call sites drop their cached filter answers.
 */
#include "platform/core/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace nuvela::log {
namespace {

// Held by shared pointer, so a thread that has loaded it can finish its line on the old
// subscriber, lock included, while another one is put in place.
struct Installed {
  Subscriber subscriber;
  std::mutex write_lock;  // one line at a time
};

std::atomic<std::shared_ptr<Installed>> g_installed;

void drain_realtime();
void start_realtime_writer();
// Bumped on every change of subscriber; call sites compare it with their cached generation.
std::atomic<uint64_t> g_generation{1};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds the case of the first argument only, so b must already be lower case, as the level names
// are.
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
  // The index in the table is also the numeric level, so "3", "info" and "INFO" all give 3.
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

// A directive covers its own target and those nested below it: "audio" matches "audio" and
// "audio::mix" but not "audiomix".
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

// Strings are quoted and escaped so that a line break inside a value cannot split the log line;
// other types are printed bare.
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
  // Flushed after every line, so output does not sit in the buffer when stdout is a pipe or a
  // file.
  std::fflush(stdout);
}

}  // namespace

// Takes a comma-separated list such as "warn,audio=debug": a bare level sets the default, and a
// later one replaces it. Empty pieces are skipped, but one malformed piece rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // Level names are tried first, so a bare "debug" is never a target. A bare target such as
        // "audio" lets everything through for it, up to Trace.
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
  // The longest matching directive wins, and of two equally long ones the later. It replaces the
  // default even when it is stricter: with "debug,audio=off" the target "audio::mix" stays silent.
  for (const auto& d : directives_)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  LevelFilter limit = best ? best->level : default_.value_or(LevelFilter(Level::Error));
  return uint8_t(level) <= limit;
}

// An unset, badly encoded or malformed value falls back to the info filter as a whole, never to
// the part that did parse.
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
  // The exchange succeeds only while no subscriber is set, so of several concurrent installs
  // exactly one wins and the others get the error.
  if (!g_installed.compare_exchange_strong(expected, next)) return Error("Unable to install global subscriber");
  // Raised after the pointer is stored. In the other order a call site could cache the old
  // subscriber's answer under the new generation and keep it.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  start_realtime_writer();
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
  drain_realtime();  // lines queued for the old subscriber go to it
  // A null pointer removes the subscriber; real-time lines drained while there is none are
  // discarded.
  g_installed.store(next);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  if (next) start_realtime_writer();
}

bool enabled(Level level, std::string_view target) {
  auto inst = g_installed.load();
  return inst && inst->subscriber.filter.enabled(level, target);
}

bool CallSite::enabled() const {
  uint64_t gen = g_generation.load(std::memory_order_acquire);
  uint64_t cached = cached_.load(std::memory_order_relaxed);
  // The cache word holds the generation shifted left by one, with the answer in the lowest bit:
  // generation 2 and enabled is stored as 5. Relaxed order is enough because both parts travel in
  // one word.
  if ((cached >> 1) == gen) return (cached & 1) != 0;
  bool on = log::enabled(level_, target_);
  // Stored under the generation read before the filter was asked. If the subscriber changed in
  // between, the next call sees a mismatch and asks again.
  cached_.store((gen << 1) | (on ? 1 : 0), std::memory_order_relaxed);
  return on;
}

namespace {

// The line's head: time stamp, level, target and message.
std::string format_head(Level level, std::string_view target, std::string_view message, bool color,
                        std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(128);
  // Only the part below one second, since the calendar part of the stamp is formatted from whole
  // seconds.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  auto stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)), us);
  if (color) {
    fmt::format_to(std::back_inserter(out), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp,
                   level_color(level), level_name(level), target, message);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: {}", stamp, level_name(level), target, message);
  }
  return out;
}

void append_key(std::string& out, std::string_view key, bool color) {
  out += ' ';
  if (color) out += "\x1b[3m";
  out += key;
  if (color) out += "\x1b[0m\x1b[2m";
  out += '=';
  if (color) out += "\x1b[0m";
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string out = format_head(level, target, message, color, std::chrono::system_clock::now());
  for (const auto& f : fields) {
    append_key(out, f.key, color);
    append_value(out, f.value);
  }
  out += '\n';
  return out;
}

// ---- the real-time path ------------------------------------------------------------------
//
// A bounded queue of fixed records (one sequence number per slot, so that producers on several
// pipeline threads and the one writer never wait for each other) and a writer thread that
// polls it. Field keys and values travel as "key\x1fvalue\x1e" after the message.

namespace {

constexpr char kKeyEnd = '\x1f';
constexpr char kFieldEnd = '\x1e';
constexpr size_t kTargetCapacity = 64;
constexpr size_t kSlots = 64;

// Plain arrays with lengths, so copying a record into or out of a slot allocates nothing. The
// message is the first message_length bytes of text, and the encoded fields fill the rest up to
// length.
struct RealtimeRecord {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  uint16_t target_length = 0, message_length = 0, length = 0;
  char target[kTargetCapacity];
  char text[RealtimeLine::kCapacity];
};

struct Slot {
  std::atomic<uint64_t> sequence;
  RealtimeRecord record;
};

// Positions count up without wrapping to the slot count, and a slot's sequence tells who may use
// it next. Position 70 uses slot 6: a producer may fill it at sequence 70 and leaves 71, the
// reader takes it at 71 and leaves 134, which is the producer's position one lap later.
class RealtimeQueue {
 public:
  RealtimeQueue() {
    for (size_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
  bool push(const RealtimeRecord& r) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % kSlots];
      const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      if (seq == pos) {
        // Claims the position before the record is written, so two producers never fill the same
        // slot. On failure pos is reloaded with the current tail and the loop tries again.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.record = r;
          // The release store pairs with the acquire load in pop(), so the reader sees the whole
          // record once it sees the new sequence.
          slot.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (seq < pos) {
        // The slot still holds an unread record of the previous lap: with 64 unread from the
        // start, position 64 finds sequence 1 in slot 0.
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  bool pop(RealtimeRecord& r) {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % kSlots];
      const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      if (seq == pos + 1) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          r = slot.record;
          slot.sequence.store(pos + kSlots, std::memory_order_release);
          return true;
        }
      } else if (seq < pos + 1) {
        // Also the result when a producer has claimed the position but not yet published it; a
        // later drain picks that record up.
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  std::array<Slot, kSlots> slots_;
  // Kept on separate cache lines, so producers moving the tail do not slow down the reader moving
  // the head.
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
};

RealtimeQueue g_realtime;
std::atomic<uint64_t> g_realtime_dropped{0};

void write_record(const RealtimeRecord& r) {
  auto inst = g_installed.load();
  if (!inst) return;
  const bool color = inst->subscriber.color;
  const std::string_view text(r.text, r.length);
  std::string line = format_head(r.level, std::string_view(r.target, r.target_length),
                                 text.substr(0, r.message_length), color, r.time);
  std::string_view rest = text.substr(r.message_length);
  while (!rest.empty()) {
    const size_t key_end = rest.find(kKeyEnd);
    // A line cut at capacity may end inside a key, which is dropped, or inside a value, which is
    // printed as far as it goes.
    if (key_end == std::string_view::npos) break;
    const size_t field_end = rest.find(kFieldEnd, key_end);
    append_key(line, rest.substr(0, key_end), color);
    line += rest.substr(key_end + 1, field_end == std::string_view::npos ? std::string_view::npos : field_end - key_end - 1);
    if (field_end == std::string_view::npos) break;
    rest.remove_prefix(field_end + 1);
  }
  line += '\n';
  std::lock_guard lock(inst->write_lock);
  inst->subscriber.write(line);
}

void drain_realtime() {
  static std::mutex drain_lock;  // one drainer at a time keeps lines in order
  std::lock_guard lock(drain_lock);
  RealtimeRecord r;
  while (g_realtime.pop(r)) write_record(r);
}

// Started with the first subscriber, never from a real-time thread; runs until the process
// ends and prints what is left at exit.
void start_realtime_writer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        // Polling spares producers any wake-up call; a queued line waits about 20 ms at most
        // before the next drain begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drain_realtime();
      }
    }).detach();
    std::atexit([] { drain_realtime(); });
  });
}

}  // namespace

RealtimeLine::RealtimeLine(Level level, std::string_view target, std::string_view message)
    : level_(level), target_(target) {
  auto inst = g_installed.load();
  enabled_ = inst && inst->subscriber.filter.enabled(level, target);
  if (!enabled_) return;
  append(message);
  message_end_ = used_;
}

RealtimeLine& RealtimeLine::message(std::string_view more) {
  // The message can grow only until the first field is added, because the fields follow it
  // directly in the same buffer. Later text is ignored.
  if (enabled_ && used_ == message_end_) {
    append(more);
    message_end_ = used_;
  }
  return *this;
}

void RealtimeLine::append(std::string_view s) {
  // Whatever does not fit is cut off silently, so used_ never exceeds the capacity.
  const size_t n = std::min(s.size(), kCapacity - used_);
  std::memcpy(text_ + used_, s.data(), n);
  used_ += n;
}

void RealtimeLine::begin_field(std::string_view key) {
  append(key);
  append(std::string_view(&kKeyEnd, 1));
}

// Numbers are formatted into a buffer on the stack: nothing is allocated on the real-time thread.
template <typename Number>
RealtimeLine& RealtimeLine::number_field(std::string_view key, Number value) {
  if (!enabled_) return *this;
  char buf[32];
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}", value);
  begin_field(key);
  // format_to_n reports the length the full text would have had, so it is limited to what the
  // buffer holds.
  append(std::string_view(buf, std::min(r.size, sizeof buf)));
  append(std::string_view(&kFieldEnd, 1));
  return *this;
}

RealtimeLine& RealtimeLine::field(std::string_view key, int64_t value) { return number_field(key, value); }
RealtimeLine& RealtimeLine::field(std::string_view key, uint64_t value) { return number_field(key, value); }
RealtimeLine& RealtimeLine::field(std::string_view key, double value) { return number_field(key, value); }

RealtimeLine& RealtimeLine::field(std::string_view key, bool value) {
  if (!enabled_) return *this;
  begin_field(key);
  append(value ? "true" : "false");
  append(std::string_view(&kFieldEnd, 1));
  return *this;
}

RealtimeLine& RealtimeLine::field(std::string_view key, std::string_view text) {
  if (!enabled_) return *this;
  begin_field(key);
  append("\"");
  for (char c : text) {
    if (c == '"' || c == '\\') append("\\");
    if (c == '\n') {
      append("\\n");
      continue;
    }
    // Characters are appended one by one so that escapes can go between them; write_record() then
    // prints the value unchanged.
    append(std::string_view(&c, 1));
  }
  append("\"");
  append(std::string_view(&kFieldEnd, 1));
  return *this;
}

void RealtimeLine::submit() {
  if (!enabled_) return;
  RealtimeRecord r;
  r.level = level_;
  // Stamped at submission, not when written, so a real-time line may appear below an ordinary line
  // with a later stamp.
  r.time = std::chrono::system_clock::now();
  r.target_length = uint16_t(std::min(target_.size(), kTargetCapacity));
  std::memcpy(r.target, target_.data(), r.target_length);
  r.message_length = uint16_t(message_end_);
  r.length = uint16_t(used_);
  std::memcpy(r.text, text_, used_);
  // A full queue loses the new line and counts it; the calling thread never waits for room.
  if (!g_realtime.push(r)) g_realtime_dropped.fetch_add(1, std::memory_order_relaxed);
}

void flush_realtime() { drain_realtime(); }
uint64_t dropped_realtime_lines() { return g_realtime_dropped.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto inst = g_installed.load();
  if (!inst || !inst->subscriber.filter.enabled(level, target)) return;
  // Formatted before the lock is taken, so other threads are held up only for the write itself.
  std::string line = format_line(level, target, message, fields, inst->subscriber.color);
  std::lock_guard lock(inst->write_lock);
  inst->subscriber.write(line);
}

}  // namespace nuvela::log
