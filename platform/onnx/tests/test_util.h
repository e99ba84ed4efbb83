/*
 * Reads files and serialized tensors into memory and compares tensors by value. A tensor that
 * cannot be decoded fails the running test and comes back empty, so the caller goes on. The
 * comparison reports in text, where an empty string means a match.
 */
#pragma once
// Helpers for the engine's tests: reading fixture files and comparing tensors.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/onnx/model.h"

namespace nuvela::onnx::test {

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

inline Tensor read_tensor(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  auto t = tensor_from_proto_bytes(bytes);
  EXPECT_TRUE(t.ok()) << p << ": " << (t.ok() ? "" : t.error().message());
  return t.ok() ? std::move(t.value()) : Tensor();
}

// Largest absolute difference, or a message when type or shape differ.
inline std::string compare(const Tensor& got, const Tensor& want, double tol, double* max_diff = nullptr) {
  // Equal shapes are checked first because the loop below uses one index for both tensors.
  if (got.dtype() != want.dtype() || !(got.shape() == want.shape()))
    return "got " + got.describe() + ", want " + want.describe();
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    double a = got.dtype() == DType::F32 ? got.f32()[i] : double(got.i64()[i]);
    double b = want.dtype() == DType::F32 ? want.f32()[i] : double(want.i64()[i]);
    if (std::isnan(b) && std::isnan(a)) continue;
    // The difference is relative for wanted values above 1 and absolute below: 201 for 200 gives
    // 0.005, and 0.02 for 0.01 gives 0.01.
    double d = std::abs(a - b) / std::max(1.0, std::abs(b));
    if (!(d <= worst)) worst = d;
  }
  if (max_diff) *max_diff = worst;
  if (!(worst <= tol)) return "max relative difference " + std::to_string(worst);
  return "";
}

}  // namespace nuvela::onnx::test
