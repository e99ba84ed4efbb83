/*
 * Holds the parts of the device layer that do not depend on a backend: lookups by sample format,
 * arithmetic on the stream clock, and the selection of devices by direction, which asks each
 * device for its configuration and so works with any Host. The process-wide host is shared state
 * behind one mutex. It is handed out as a shared_ptr, so a caller's copy stays valid after a test
 * replaces the host.
 */
#include "platform/audio/device.h"

#include <time.h>

#include <array>
#include <mutex>

#include "platform/audio/pulse_host.h"

namespace nuvela::audio {

std::string_view sample_format_name(SampleFormat format) {
  // Indexed by the enumerator's value, so the entries here and in kSizes must follow the order of
  // SampleFormat.
  static constexpr std::array<std::string_view, 10> kNames = {"I8",  "I16", "I32", "I64", "U8",
                                                              "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<size_t>(format)];
}

size_t sample_format_size(SampleFormat format) {
  static constexpr std::array<size_t, 10> kSizes = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  return kSizes[static_cast<size_t>(format)];
}

std::optional<uint64_t> nanos_between(StreamInstant from, StreamInstant to) {
  if (to < from) return std::nullopt;
  // to >= from, so the borrow below keeps secs non-negative.
  int64_t secs = to.secs - from.secs;
  int64_t nanos = int64_t(to.nanos) - int64_t(from.nanos);
  // From {1 s, 900000000} to {3 s, 100000000} gives 2 s and -800000000 ns, which becomes 1 s and
  // 200000000 ns.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  constexpr uint64_t kMax = UINT64_MAX;
  // Tested by division before multiplying, because the unsigned product would wrap silently.
  if (uint64_t(secs) > (kMax - uint64_t(nanos)) / 1'000'000'000ull) return std::nullopt;
  return uint64_t(secs) * 1'000'000'000ull + uint64_t(nanos);
}

StreamInstant stream_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

std::string StreamError::text() const {
  if (kind == Kind::DeviceNotAvailable) return "device not available";
  return "A backend-specific error has occurred: " + description;
}

namespace {
Result<std::vector<Device>> devices_with_config(Host& host, bool input) {
  Result<std::vector<Device>> all = host.devices();
  if (!all) return all;
  std::vector<Device> kept;
  for (Device& d : all.value()) {
    bool has = input ? d.default_input_config().ok() : d.default_output_config().ok();
    if (has) kept.push_back(std::move(d));
  }
  return kept;
}

std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;
}  // namespace

Result<std::vector<Device>> Host::input_devices() { return devices_with_config(*this, true); }
Result<std::vector<Device>> Host::output_devices() { return devices_with_config(*this, false); }

std::shared_ptr<Host> default_host() {
  std::lock_guard lock(g_host_mutex);
  // Also runs after a reset to nullptr, so the next caller gets a fresh PulseHost.
  if (!g_host) g_host = std::make_shared<PulseHost>();
  return g_host;
}

void replace_host_for_tests(std::shared_ptr<Host> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

}  // namespace nuvela::audio
