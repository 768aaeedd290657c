/*
 * Builds the three networks from their model bytes and runs them one frame per step.
 * build_nn_networks reads the sizes from the configuration, makes a plan per network through
 * load_network, refuses plans with delayed outputs and hands the rest to NnNetworks, whose
 * check_shapes must pass before the object is given out. At run time the encoder leaves its
 * outputs in its own run state and both decoders copy what they need from there, so run_encoder_rt
 * has to come before either decoder in a frame. The plan builders also accept a fixed number of
 * frames, and the model is then not pulsed.
 */
#include "deepfilter/nn_networks.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "common/log.h"
#include "deepfilter/df_config.h"
#include "nn/model.h"
#include "nn/plan.h"

namespace orvena::deepfilter {
namespace {

// Encoder outputs, in the order they are selected.
enum EncoderOutput : std::size_t { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr, kEncoderOutputs };

// Moves the cause into the new error, so the chain tells which network failed as well as why.
Error network_error(std::string_view network, Error cause) {
  return Error("Could not prepare " + std::string(network), std::move(cause));
}

std::string shape_text(const nn::Shape& shape) { return "[" + nn::to_string(shape) + "]"; }

std::int64_t dim(std::size_t value) { return static_cast<std::int64_t>(value); }

// Fails on the first output with a delay other than zero. With a delay, the values read after a
// step would belong to an earlier frame than the one just written to the inputs, and nothing in
// NnNetworks would notice.
Status check_no_delay(const nn::Plan& plan, std::string_view network) {
  for (std::size_t i = 0; i < plan.output_count(); ++i) {
    if (const std::int64_t delay = plan.output_delay(i); delay != 0) {
      return Error(std::string(network) + " output " + plan.output_name(i) + " streams with a delay of " +
                   std::to_string(delay) + " frames; the runner expects none");
    }
  }
  return {};
}

// The order of a list of these fixes the input numbers that NnNetworks uses later: in the ERB
// decoder's list emb is input 0 and e0 is input 4.
struct NetworkInput {
  std::string name;
  std::string label;  // as logged: the name padded to the column of the others
  nn::Shape shape;    // with kTime standing for the symbol S
};

// Stands for the model's symbol S in the shapes handed to `load_network`.
const nn::Dim kTime = nn::Dim::affine(1, 0);

// Loads `bytes`, declares the inputs along S (or along `frames` fixed
// steps), selects inputs and outputs (none listed: the graph's own),
// analyses and, without `frames`, pulses with one frame per step.
Expected<nn::TypedModel> load_network(std::span<const std::uint8_t> bytes, std::string_view network,
                                      std::string_view start_log, std::string_view input_log,
                                      std::vector<NetworkInput> inputs, const std::vector<std::string>& outputs,
                                      std::string_view init_log, std::optional<std::int64_t> frames) {
  auto model = nn::Model::load_bytes(bytes);
  if (!model) return network_error(network, std::move(model).error());
  ORVENA_DEBUG(kLogTarget, start_log);
  // With `frames` = 500 the number 500 goes wherever a shape says kTime; without it the model's
  // own symbol goes there and the axis stays open until the pulse at the end.
  const nn::Dim s = frames ? nn::Dim(*frames) : model->symbol("S");
  std::string log_text(input_log);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The shape is changed in place, so the log text and the model get the same one: {n, 1, kTime,
    // nb_erb} becomes {n, 1, 500, nb_erb} for 500 frames.
    for (nn::Dim& d : inputs[i].shape) {
      if (d == kTime) d = s;
    }
    // The shape is given by position, while select_inputs below goes by name, so the place of an
    // entry in `inputs` has to match the graph input of that name.
    if (auto status = model->set_input_fact(i, inputs[i].shape); !status) {
      return network_error(network, std::move(status).error());
    }
    log_text += "\n " + inputs[i].label + shape_text(inputs[i].shape);
    names.push_back(inputs[i].name);
  }
  ORVENA_DEBUG(kLogTarget, log_text);
  if (auto status = model->select_inputs(names); !status) return network_error(network, std::move(status).error());
  if (!outputs.empty()) {
    if (auto status = model->select_outputs(outputs); !status) return network_error(network, std::move(status).error());
  }
  auto typed = model->analyse();
  if (!typed) return network_error(network, std::move(typed).error());
  // A model of fixed length is finished after the analysis: no symbol is left for pulse() to cut
  // into steps.
  if (frames) {
    ORVENA_INFO(kLogTarget, init_log);
    return typed;
  }
  auto pulsed = typed->pulse(s);
  if (!pulsed) return network_error(network, std::move(pulsed).error());
  ORVENA_INFO(kLogTarget, init_log);
  return pulsed;
}

// Owns the plans and their run states and keeps the results of one encoder step for both decoders.
// The constructor checks nothing: check_shapes has to succeed before the first run call, because
// the run methods copy between buffers without looking at their sizes.
class NnNetworks final : public DfNetworks {
 public:
  // The states are made from the member plans, since the parameters have already been moved from
  // by then.
  NnNetworks(nn::Plan encoder, nn::Plan erb_decoder, nn::Plan df_decoder)
      : encoder_plan_(std::move(encoder)),
        erb_plan_(std::move(erb_decoder)),
        df_plan_(std::move(df_decoder)),
        encoder_(encoder_plan_.make_state()),
        erb_decoder_(erb_plan_.make_state()),
        df_decoder_(df_plan_.make_state()) {
    // Each network's last convolutions fetch the recurrent weights that the
    // next one (the encoder: the next hop's) reads first.
    encoder_.prefetch_for(erb_plan_);
    erb_decoder_.prefetch_for(df_plan_);
    df_decoder_.prefetch_for(encoder_plan_);
  }

  // The run states' buffer sizes must agree where values are handed on.
  Status check_shapes(const DfNetworkSpec& spec) {
    // Product of the sizes: [2, 1, 1, 32] gives 64, an empty shape gives 1. The number of values
    // is what counts here, because the copies between networks move flat buffers.
    const auto size_of = [](std::span<const std::int64_t> shape) {
      std::int64_t n = 1;
      for (std::int64_t d : shape) n *= d;
      return static_cast<std::size_t>(n);
    };
    // Has to come first: the lookups below use output numbers up to kLsnr without asking whether
    // they exist.
    if (encoder_plan_.output_count() != kEncoderOutputs) return Error("encoder must have seven outputs");
    // Covers the decoder indices used below and in the run methods: inputs 0 to 4 of the ERB
    // decoder, 0 and 1 of the DF decoder, and output 0 of both.
    if (erb_plan_.input_count() != 5 || df_plan_.input_count() != 2 || erb_plan_.output_count() < 1 ||
        df_plan_.output_count() < 1) {
      return Error("decoders do not have the expected inputs and outputs");
    }
    // Encoder output and ERB decoder input, paired as in the copies of run_erb_decoder_rt. A
    // change to one of the two lists needs the same change in the other.
    const std::pair<std::size_t, std::size_t> erb_links[] = {{kEmb, 0}, {kE3, 1}, {kE2, 2}, {kE1, 3}, {kE0, 4}};
    for (auto [from, to] : erb_links) {
      if (size_of(encoder_plan_.output_shape(from)) != size_of(erb_plan_.input_shape(to))) {
        return Error("encoder output " + encoder_plan_.output_name(from) + " does not fit ERB decoder input " +
                     erb_plan_.input_name(to));
      }
    }
    if (size_of(encoder_plan_.output_shape(kEmb)) != size_of(df_plan_.input_shape(0)) ||
        size_of(encoder_plan_.output_shape(kC0)) != size_of(df_plan_.input_shape(1))) {
      return Error("encoder outputs emb and c0 do not fit the DF decoder inputs");
    }
    // run_encoder_rt reads value 0 of this output without a check of its own.
    if (size_of(encoder_plan_.output_shape(kLsnr)) == 0) return Error("encoder output lsnr is empty");
    // For 1 channel, nb_erb = 32 and nb_df = 96, feat_erb must hold 32 values and feat_spec 192;
    // the 2 is the second axis declared in build_encoder_plan.
    if (size_of(encoder_plan_.input_shape(0)) != spec.channel_count * spec.nb_erb ||
        size_of(encoder_plan_.input_shape(1)) != spec.channel_count * 2 * spec.nb_df) {
      return Error("encoder inputs do not have one frame of feat_erb and feat_spec");
    }
    // With mask_reduction 0 each channel keeps its row, otherwise merge_channel_masks leaves one:
    // 2 channels and nb_erb = 32 make 64 gains or 32.
    const std::size_t mask_rows = spec.mask_reduction == 0 ? spec.channel_count : 1;
    if (size_of(erb_plan_.output_shape(0)) != mask_rows * spec.nb_erb) {
      return Error("ERB decoder mask does not have " + std::to_string(mask_rows) + " rows of " +
                   std::to_string(spec.nb_erb) + " gains");
    }
    // The last 2 counts the floats of a complex value: 1 channel, nb_df = 96 and df_order = 5 make
    // 960 floats, or 480 complex coefficients.
    if (size_of(df_plan_.output_shape(0)) != spec.channel_count * spec.nb_df * spec.df_order * 2) {
      return Error("DF decoder coefficients do not have the shape [" + std::to_string(spec.channel_count) + ", " +
                   std::to_string(spec.nb_df) + ", " + std::to_string(spec.df_order) + ", 2]");
    }
    return {};
  }

  // A view of the encoder's own input buffer: the caller writes the features straight into it
  // before run_encoder_rt.
  std::span<float> feat_erb_rt() noexcept override { return encoder_.input(0).values; }
  std::span<float> feat_spec_rt() noexcept override { return encoder_.input(1).values; }

  // Advances the encoder by one frame and returns the first lsnr value. The other outputs stay in
  // the run state, where the decoder methods fetch them.
  Expected<float> run_encoder_rt() noexcept override {
    encoder_.run_step_rt();
    return encoder_.output(kLsnr).values[0];
  }

  // The result is a view of the decoder's output buffer, not a copy, so it has to be used before
  // this decoder's next step.
  Expected<std::span<const float>> run_erb_decoder_rt() noexcept override {
    copy_output(kEmb, erb_decoder_, 0);
    copy_output(kE3, erb_decoder_, 1);
    copy_output(kE2, erb_decoder_, 2);
    copy_output(kE1, erb_decoder_, 3);
    copy_output(kE0, erb_decoder_, 4);
    erb_decoder_.run_step_rt();
    return erb_decoder_.output(0).values;
  }

  // Takes emb and c0 from the encoder and nothing from the ERB decoder, so it does not depend on
  // run_erb_decoder_rt having run in this frame.
  Expected<std::span<const float>> run_df_decoder_rt() noexcept override {
    copy_output(kEmb, df_decoder_, 0);
    copy_output(kC0, df_decoder_, 1);
    df_decoder_.run_step_rt();
    return df_decoder_.output(0).values;
  }

 private:
  // Writes the whole output to the start of the input without comparing sizes; check_shapes has
  // done that once, ahead of the real-time calls.
  void copy_output(std::size_t output, nn::RunState& to, std::size_t input) noexcept {
    const std::span<const float> from = encoder_.output(output).values;
    std::ranges::copy(from, to.input(input).values.begin());
  }

  // Members are initialised in the order declared here, so the plans must stay above the run
  // states made from them. On destruction the states go first, while their plans still exist.
  nn::Plan encoder_plan_;
  nn::Plan erb_plan_;
  nn::Plan df_plan_;
  nn::RunState encoder_;
  nn::RunState erb_decoder_;
  nn::RunState df_decoder_;
};

// The ERB decoder's channel merge: the mask as it is, its maximum over the
// channels, or their mean (sum times the constant 1/n).
Expected<std::string> merge_channel_masks(nn::TypedModel& decoder, std::uint8_t mask_reduction,
                                          std::size_t channels) {
  if (decoder.output_count() == 0) return Error("ERB decoder has no output");
  const std::string mask = decoder.output_name(0);
  // No node is added in this case. The caller selects the returned name as output, so the graph's
  // own mask has to be called "m".
  if (mask_reduction == 0) return std::string("m");
  if (mask_reduction == 1) {
    // Axis 0 is the channel axis, as in the declared inputs: gains of 0.2 and 0.6 for the same
    // band become 0.6.
    if (auto status = decoder.add_reduce("reduce_mask_max", nn::Reduction::Max, mask, {0}); !status) {
      return std::move(status).error();
    }
    return std::string("reduce_mask_max");
  }
  // Values other than 0 and 1 take the mean.
  if (auto status = decoder.add_reduce("reduce_mask_sum", nn::Reduction::Sum, mask, {0}); !status) {
    return std::move(status).error();
  }
  // For 2 channels the constant is 0.5: gains of 0.2 and 0.6 add up to 0.8 and leave as 0.4. Its
  // four axes of size 1 spread the one value over the whole sum.
  if (auto status = decoder.add_constant("ch", nn::Tensor::f32({1, 1, 1, 1}, {1.0f / static_cast<float>(channels)}));
      !status) {
    return std::move(status).error();
  }
  if (auto status = decoder.add_mul("reduce_mask_div_ch", "reduce_mask_sum", "ch"); !status) {
    return std::move(status).error();
  }
  return std::string("reduce_mask_div_ch");
}

}  // namespace

Expected<DfNetworkSpec> read_network_spec(const IniSection& config_df, const IniSection& config_deepfilternet,
                                          const DfRunSettings& settings) {
  // Values are given in the field order of DfNetworkSpec, so a field added there shifts them. The
  // four zeros are placeholders, each replaced below unless the function returns an error first.
  DfNetworkSpec spec{settings.channel_count, 0, 0, 0, 0, settings.mask_reduction};
  // The rows hold pointers into `spec`, so the loop fills its fields directly; the first value
  // that cannot be read ends the function with its error.
  for (auto [section, name, key, into] :
       {std::tuple{&config_df, "df", "nb_erb", &spec.nb_erb}, std::tuple{&config_df, "df", "nb_df", &spec.nb_df},
        std::tuple{&config_deepfilternet, "deepfilternet", "conv_ch", &spec.conv_ch}}) {
    auto value = read_unsigned(*section, name, key);
    if (!value) return std::move(value).error();
    *into = *value;
  }
  // df_order may stand in either section; "deepfilternet" is passed as the fallback for "df".
  auto df_order = read_unsigned_with_fallback(config_df, "df", config_deepfilternet, "deepfilternet", "df_order");
  if (!df_order) return std::move(df_order).error();
  spec.df_order = *df_order;
  return spec;
}

namespace {

struct NetworkDims {
  std::int64_t n, nb_erb, nb_df, emb, ch;
};

// emb is multiplied out before the division: conv_ch = 64 and nb_erb = 32 give 2048 / 4 = 512, the
// same number of values per frame as e3 with its 64 channels of 8 bands.
NetworkDims dims_of(const DfNetworkSpec& spec) {
  return {dim(spec.channel_count), dim(spec.nb_erb), dim(spec.nb_df), dim(spec.conv_ch * spec.nb_erb / 4),
          dim(spec.conv_ch)};
}

}  // namespace

Expected<nn::Plan> build_encoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                      std::optional<std::int64_t> frames) {
  const NetworkDims d = dims_of(spec);
  // The output names must keep the order of EncoderOutput, because NnNetworks addresses them by
  // number.
  auto encoder = load_network(params.enc, "encoder", "Start init encoder.", "Encoder input: ",
                              {{"feat_erb", "feat_erb  ", {d.n, 1, kTime, d.nb_erb}},
                               {"feat_spec", "feat_spec ", {d.n, 2, kTime, d.nb_df}}},
                              {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}, "Init encoder", frames);
  if (!encoder) return std::move(encoder).error();
  // Optimised after any pulse and with the outputs already chosen, so the work is done on the
  // graph that will run.
  if (auto status = encoder->optimise(); !status) return network_error("encoder", std::move(status).error());
  auto plan = encoder->plan();
  if (!plan) return network_error("encoder", std::move(plan).error());
  return plan;
}

Expected<nn::Plan> build_erb_decoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                          std::optional<std::int64_t> frames) {
  const NetworkDims d = dims_of(spec);
  // The last axis shrinks with depth: for nb_erb = 32, e0 has 32 bands, e1 has 16, and e2 and e3
  // have 8 each. No outputs are named, since the mask is then found as the graph's output 0.
  auto erb_decoder = load_network(params.erb_dec, "ERB decoder", "Start init ERB decoder.", "ERB decoder input: ",
                                  {{"emb", "emb ", {d.n, kTime, d.emb}},
                                   {"e3", "e3  ", {d.n, d.ch, kTime, d.nb_erb / 4}},
                                   {"e2", "e2  ", {d.n, d.ch, kTime, d.nb_erb / 4}},
                                   {"e1", "e1  ", {d.n, d.ch, kTime, d.nb_erb / 2}},
                                   {"e0", "e0  ", {d.n, d.ch, kTime, d.nb_erb}}},
                                  {}, "Init ERB decoder", frames);
  if (!erb_decoder) return std::move(erb_decoder).error();
  // The merge adds its nodes before the outputs are selected; the selection then leaves the merged
  // mask as the single output, which run_erb_decoder_rt reads as output 0.
  auto mask = merge_channel_masks(*erb_decoder, spec.mask_reduction, spec.channel_count);
  if (!mask) return network_error("ERB decoder", std::move(mask).error());
  if (auto status = erb_decoder->select_outputs({*mask}); !status) {
    return network_error("ERB decoder", std::move(status).error());
  }
  if (auto status = erb_decoder->optimise(); !status) return network_error("ERB decoder", std::move(status).error());
  auto plan = erb_decoder->plan();
  if (!plan) return network_error("ERB decoder", std::move(plan).error());
  return plan;
}

Expected<nn::Plan> build_df_decoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                         std::optional<std::int64_t> frames) {
  const NetworkDims d = dims_of(spec);
  // Selecting coefs alone makes it output 0, the one that run_df_decoder_rt returns.
  auto df_decoder = load_network(params.df_dec, "DF decoder", "Start init DF decoder.", "DF decoder input: ",
                                 {{"emb", "emb ", {d.n, kTime, d.emb}}, {"c0", "c0  ", {d.n, d.ch, kTime, d.nb_df}}},
                                 {"coefs"}, "Init DF decoder", frames);
  if (!df_decoder) return std::move(df_decoder).error();
  if (auto status = df_decoder->optimise(); !status) return network_error("DF decoder", std::move(status).error());
  auto plan = df_decoder->plan();
  if (!plan) return network_error("DF decoder", std::move(plan).error());
  return plan;
}

Expected<std::unique_ptr<DfNetworks>> build_nn_networks(const DfParams& params, const IniSection& config_df,
                                                        const IniSection& config_deepfilternet,
                                                        const DfRunSettings& settings) {
  auto spec = read_network_spec(config_df, config_deepfilternet, settings);
  if (!spec) return std::move(spec).error();
  // No frame count is given, so the plans are pulsed, as NnNetworks feeds one frame per step.
  auto encoder = build_encoder_plan(params, *spec, std::nullopt);
  if (!encoder) return std::move(encoder).error();
  auto erb_decoder = build_erb_decoder_plan(params, *spec, std::nullopt);
  if (!erb_decoder) return std::move(erb_decoder).error();
  auto df_decoder = build_df_decoder_plan(params, *spec, std::nullopt);
  if (!df_decoder) return std::move(df_decoder).error();
  // The table points at the plans held in this function, so the check has to run before
  // make_unique moves them out.
  for (auto [plan, name] : {std::pair{&*encoder, "encoder"}, std::pair{&*erb_decoder, "ERB decoder"},
                            std::pair{&*df_decoder, "DF decoder"}}) {
    if (auto status = check_no_delay(*plan, name); !status) return std::move(status).error();
  }
  auto networks = std::make_unique<NnNetworks>(std::move(*encoder), std::move(*erb_decoder), std::move(*df_decoder));
  // On a mismatch the unique_ptr frees the networks and only the error leaves the function.
  if (auto status = networks->check_shapes(*spec); !status) return std::move(status).error();
  return std::unique_ptr<DfNetworks>(std::move(networks));
}

// Hands over to the overload that takes a network builder, with build_nn_networks as that builder.
Expected<DfRunner> DfRunner::create(DfParams params, const DfRunSettings& settings) {
  return create(std::move(params), settings, build_nn_networks);
}

}  // namespace orvena::deepfilter
