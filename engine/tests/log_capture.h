#pragma once
// Collects the log lines written while it lives (uncoloured), for tests that check log events.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.h"

namespace nuvela::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::Subscriber s;
    s.filter = *log::Filter::parse(filter);
    s.color = false;
    s.write = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::replace_for_tests(std::move(s));
  }
  ~LogCapture() {
    log::flush_realtime();
    log::replace_for_tests(std::nullopt);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    log::flush_realtime();  // lines of real-time threads are written by the log's writer
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(std::string_view needle) const { return matching(needle).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nuvela::test
