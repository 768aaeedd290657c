// The DeepFilterNet3 model in memory: the configuration and the three ONNX
// networks, decoded from a gzip-compressed tar archive. `DfParams::default_params`
// decodes the archive stored in the program; a fresh one is made for every
// runner, which consumes it.
//
//   auto params = DfParams::from_bytes(archive_bytes);
//   if (!params) return params.error();
//   auto runner = DfRunner::create(std::move(*params), settings);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "deepfilter/ini_document.h"

namespace orvena::deepfilter {

// Log target of the DeepFilterNet runner and its model loading.
inline constexpr std::string_view kLogTarget = "orvena_deepfilter";

struct DfParams {
  IniDocument model_config;         // "config.ini"; empty when the archive has none
  std::vector<std::uint8_t> enc;      // "enc.onnx"
  std::vector<std::uint8_t> erb_dec;  // "erb_dec.onnx"
  std::vector<std::uint8_t> df_dec;   // "df_dec.onnx"

  // Members are matched on the last component of their path; any other member
  // is skipped with a warning. No member is required here: the runner checks.
  static Expected<DfParams> from_bytes(std::span<const std::uint8_t> archive);

  // The stored archive. It is part of the program, so it always decodes; a
  // failure is a broken build and comes back as "Could not load model config".
  static Expected<DfParams> default_params();
};

}  // namespace orvena::deepfilter
