// The three DeepFilterNet networks as the frame processing drives them: one
// time step per call, each keeping its own streaming history. The encoder's
// inputs are written in place; each decoder reads the encoder outputs of the
// latest step. The runtime-backed implementation is nn_networks.h; tests of
// the frame processing put a scripted one in its place.
#pragma once

#include <span>

#include "common/error.h"

namespace orvena::deepfilter {

class DfNetworks {
 public:
  virtual ~DfNetworks() = default;

  // Encoder inputs of the next step: feat_erb [channels, 1, 1, nb_erb] and
  // feat_spec [channels, 2, 1, nb_df] (real parts, then imaginary parts).
  virtual std::span<float> feat_erb_rt() noexcept = 0;
  virtual std::span<float> feat_spec_rt() noexcept = 0;

  // One encoder step; returns its local SNR estimate (dB).
  virtual Expected<float> run_encoder_rt() noexcept = 0;
  // One ERB decoder step on the latest encoder outputs: the gains
  // [rows, 1, 1, nb_erb], valid until the decoder runs again.
  virtual Expected<std::span<const float>> run_erb_decoder_rt() noexcept = 0;
  // One deep-filter decoder step on the latest encoder outputs: the
  // coefficients [channels, 1, nb_df, df_order × 2], valid until it runs again.
  virtual Expected<std::span<const float>> run_df_decoder_rt() noexcept = 0;
};

}  // namespace orvena::deepfilter
