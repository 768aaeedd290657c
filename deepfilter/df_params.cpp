/*
 * Decodes a gzip-compressed tar archive into a DfParams in one forward pass. Each member is
 * matched by the last part of its path, then read into a network buffer, parsed as the
 * configuration or skipped with a warning. The first failure ends the pass and discards what was
 * read so far. Failures are wrapped in a message naming the step, except a failed network read,
 * which is returned bare.
 */
#include "deepfilter/df_params.h"

#include <array>
#include <string>

#include "common/log.h"
#include "deepfilter/detail/gzip_reader.h"
#include "deepfilter/detail/tar_reader.h"
#include "deepfilter/detail/text.h"
#include "embedded/embedded_df_model_archive.h"

namespace orvena::deepfilter {
namespace {

// "models/enc.onnx" gives "enc.onnx" and "models/" gives "models". The result views the caller's
// path, so it lives no longer than that path.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Replaces `config` only after the read, the UTF-8 check and the parse have all succeeded, so a
// later config.ini displaces an earlier one whole instead of merging with it.
Status load_config(detail::TarReader& tar, IniDocument& config) {
  std::vector<std::uint8_t> bytes;
  if (auto status = tar.read_content(bytes); !status) {
    return Error("Could not load config from tar file.", std::move(status).error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!detail::is_valid_utf8(text)) {
    return Error("Could not load config from tar file.", Error("stream did not contain valid UTF-8"));
  }
  auto parsed = IniDocument::parse(text);
  if (!parsed) return Error("Could not load config from tar file.", std::move(parsed).error());
  config = std::move(*parsed);
  return {};
}

}  // namespace

Expected<DfParams> DfParams::from_bytes(std::span<const std::uint8_t> archive) {
  // Input that is not gzip can pass this step and fail at the first `next()` instead, as the tests
  // expect.
  auto gzip = detail::GzipReader::open(archive);
  if (!gzip) return Error("Could not extract models from tar file.", std::move(gzip).error());
  detail::TarReader tar(std::move(*gzip));

  DfParams params;
  // Points into `params`, which must stay in place until the loop ends.
  const std::array<std::pair<std::string_view, std::vector<std::uint8_t>*>, 3> networks{{
      {"enc.onnx", &params.enc}, {"erb_dec.onnx", &params.erb_dec}, {"df_dec.onnx", &params.df_dec}}};
  while (true) {
    auto member = tar.next();
    if (!member) return Error("Could not open model tar entry.", std::move(member).error());
    // An empty optional marks the end of the archive, not an error.
    if (!*member) break;
    const std::string_view name = last_component((*member)->path);

    std::vector<std::uint8_t>* network = nullptr;
    for (const auto& [network_name, buffer] : networks) {
      if (name == network_name) network = buffer;
    }
    if (network != nullptr) {
      // Appends to the buffer, so a repeated network member makes it longer.
      if (auto status = tar.read_content(*network); !status) return std::move(status).error();
    } else if (name == "config.ini") {
      if (auto status = load_config(tar, params.model_config); !status) return std::move(status).error();
    } else {
      ORVENA_WARN(kLogTarget, "Found non-matching item in model tar file: " + detail::debug_form((*member)->path));
    }
  }
  return params;
}

Expected<DfParams> DfParams::default_params() {
  ORVENA_DEBUG(kLogTarget, "Loading model DeepFilterNet3_onnx.tar.gz");
  auto params = from_bytes(::embedded_df_model_archive());
  if (!params) return Error("Could not load model config", std::move(params).error());
  return params;
}

}  // namespace orvena::deepfilter
