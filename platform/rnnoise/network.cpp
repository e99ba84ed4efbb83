/*
 * Runs a small recurrent network that turns one frame's features into band gains and a voice
 * probability. A dense layer feeds three GRU layers in turn, and the later two also see the raw
 * features again. All matrix products go through affine(), which picks a vector or portable
 * routine once per process. The GRU states persist between calls, so a network serves one stream
 * and must get its frames in order.
 */
#include "platform/rnnoise/network.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nuvela::rnnoise {
namespace {

// For a very negative x the exponential overflows to infinity and the result is 0, not NaN.
float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// out = W x + b, W [outputs][inputs]: each row's products summed in eight lanes (which the
// compiler turns into vector code), the lanes added pairwise, then the tail.
__attribute__((always_inline)) inline void affine_body(const float* w, const float* b, size_t outputs, const float* x,
                                                       size_t inputs, float* out) {
  for (size_t o = 0; o < outputs; ++o) {
    const float* row = w + o * inputs;
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= inputs; i += 8)
      for (size_t j = 0; j < 8; ++j) lanes[j] += row[i + j] * x[i + j];
    // With 42 inputs, 40 go through the lanes and the last two through the tail loop. Changing the
    // order of additions changes the rounding of the result.
    float acc = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; i < inputs; ++i) acc += row[i] * x[i];
    out[o] = b[o] + acc;
  }
}

void affine_portable(const float* w, const float* b, size_t outputs, const float* x, size_t inputs, float* out) {
  affine_body(w, b, outputs, x, inputs, out);
}

#if defined(__x86_64__)
// The inlined body is compiled again here with AVX2 and FMA allowed. Running it on a processor
// without them would fault, so it is reached through pick_affine().
__attribute__((target("avx2,fma"))) void affine_avx2(const float* w, const float* b, size_t outputs, const float* x,
                                                     size_t inputs, float* out) {
  affine_body(w, b, outputs, x, inputs, out);
}
#endif

using AffineFn = void (*)(const float*, const float*, size_t, const float*, size_t, float*);

AffineFn pick_affine() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return affine_avx2;
#endif
  return affine_portable;
}

// The number of outputs is the length of the bias, which lets gru_step() compute three gates'
// worth of rows in one call.
void affine(std::span<const float> w, std::span<const float> b, const float* x, size_t inputs, float* out) {
  static const AffineFn chosen = pick_affine();
  chosen(w.data(), b.data(), b.size(), x, inputs, out);
}

// Both gate buffers need room for 3 * h values, laid out as reset, update, candidate. The
// recurrent products are taken from the old state before the loop starts, so the state can be
// overwritten in place.
void gru_step(const GruLayer& layer, const float* x, size_t inputs, std::span<float> state,
              float* gate_in, float* gate_rec) {
  const size_t h = state.size();
  affine(layer.input_weights, layer.input_bias, x, inputs, gate_in);
  affine(layer.recurrent_weights, layer.recurrent_bias, state.data(), h, gate_rec);
  for (size_t i = 0; i < h; ++i) {
    const float reset = sigmoid(gate_in[i] + gate_rec[i]);
    const float update = sigmoid(gate_in[h + i] + gate_rec[h + i]);
    // The reset gate scales the recurrent product after the matrix and its bias are applied, not
    // the state going in, so the weights must be trained with that form of GRU.
    const float candidate = std::tanh(gate_in[2 * h + i] + reset * gate_rec[2 * h + i]);
    // An update near 1 keeps the old state: with update 0.9, state 0.5 and candidate -0.5 the new
    // state is 0.4.
    state[i] = (1.f - update) * candidate + update * state[i];
  }
}

// Aborts in release builds too, because affine() works on raw pointers and would read past the end
// of a table that is too short.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "noise suppressor weights: %s has the wrong size\n", what);
  std::abort();
}

void check_dense(const DenseLayer& d, size_t inputs, size_t outputs, const char* what) {
  require(d.weights.size() == inputs * outputs && d.bias.size() == outputs, what);
}

void check_gru(const GruLayer& g, size_t inputs, size_t hidden, const char* what) {
  require(g.input_weights.size() == 3 * hidden * inputs &&
              g.recurrent_weights.size() == 3 * hidden * hidden &&
              g.input_bias.size() == 3 * hidden && g.recurrent_bias.size() == 3 * hidden,
          what);
}

}  // namespace

GainNetwork::GainNetwork(const NetworkWeights& weights) : w_(weights) {
  check_dense(w_.input_dense, kFeatures, kInputDenseSize, "input dense");
  check_gru(w_.voice_gru, kInputDenseSize, kVoiceGruSize, "voice GRU");
  check_dense(w_.voice_output, kVoiceGruSize, 1, "voice output");
  check_gru(w_.noise_gru, kNoiseGruInputs, kNoiseGruSize, "noise GRU");
  check_gru(w_.denoise_gru, kDenoiseGruInputs, kDenoiseGruSize, "denoise GRU");
  check_dense(w_.gain_output, kDenoiseGruSize, kBands, "gain output");
}

float GainNetwork::estimate(std::span<const float, kFeatures> features, std::span<float, kBands> gains) {
  affine(w_.input_dense.weights, w_.input_dense.bias, features.data(), kFeatures, dense_out_.data());
  for (auto& v : dense_out_) v = std::tanh(v);

  gru_step(w_.voice_gru, dense_out_.data(), kInputDenseSize, voice_state_, gate_in_.data(),
           gate_rec_.data());
  float voice = 0.f;
  affine(w_.voice_output.weights, w_.voice_output.bias, voice_state_.data(), kVoiceGruSize, &voice);
  voice = sigmoid(voice);

  // The order of the joined parts must match the columns of the trained input weights. Here it is
  // dense output, voice state, features.
  float* c = concat_.data();
  c = std::copy(dense_out_.begin(), dense_out_.end(), c);
  c = std::copy(voice_state_.begin(), voice_state_.end(), c);
  std::copy(features.begin(), features.end(), c);
  gru_step(w_.noise_gru, concat_.data(), kNoiseGruInputs, noise_state_, gate_in_.data(),
           gate_rec_.data());

  // The same buffer is refilled for the last GRU, now with voice state, noise state and features;
  // the dense output is left out.
  c = concat_.data();
  c = std::copy(voice_state_.begin(), voice_state_.end(), c);
  c = std::copy(noise_state_.begin(), noise_state_.end(), c);
  std::copy(features.begin(), features.end(), c);
  gru_step(w_.denoise_gru, concat_.data(), kDenoiseGruInputs, denoise_state_, gate_in_.data(),
           gate_rec_.data());

  affine(w_.gain_output.weights, w_.gain_output.bias, denoise_state_.data(), kDenoiseGruSize,
         gains.data());
  for (auto& g : gains) g = sigmoid(g);
  return voice;
}

}  // namespace nuvela::rnnoise
