// Speech through the runner over the stored model, measured: the speech gain
// per network stage below and above the deep-filtered bins (4.8 kHz), SI-SDR
// and the deepest dips of clean speech, speech with a mains hum, speech in
// white and pink noise, and speech cut by a muted microphone. Speech is
// espeak-ng's, synthesised at run time. Prints figures; asserts nothing.
//
//   build/bench/deepfilter_speech_bench
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "deepfilter/df_runner.h"
#include "deepfilter/testing/signals.h"

namespace {

using namespace orvena;
using namespace orvena::deepfilter;

constexpr std::size_t kHop = 480;
constexpr std::size_t kLatency = 1440;
constexpr std::size_t kLatencyHops = kLatency / kHop;
constexpr std::size_t kDfBins = 96;  // the deep-filtered bins: 0 … 4.8 kHz

enum Stage { kZeroMask, kMaskOnly, kFull, kNone, kStages };
const char* const kStageNames[kStages] = {"zero mask", "mask only", "mask + deep filter", "none"};

Stage stage_of(float lsnr) {
  const DfRunSettings s;
  if (lsnr < s.min_lsnr_db) return kZeroMask;
  if (lsnr > s.max_lsnr_erb_db) return kNone;
  return lsnr > s.max_lsnr_df_db ? kMaskOnly : kFull;
}

struct Run {
  std::vector<float> output;  // aligned with the input: the runner's latency removed
  std::vector<float> lsnr;    // per call
};

Run run(std::span<const float> input, const DfRunSettings& settings = {}) {
  auto params = DfParams::default_params();
  auto runner = DfRunner::create(std::move(*params), settings);
  if (!runner) {
    std::fprintf(stderr, "runner: %s\n", runner.error().chain().c_str());
    std::exit(1);
  }
  const std::size_t hops = input.size() / kHop + kLatencyHops;
  std::vector<float> padded(input.begin(), input.end());
  padded.resize(hops * kHop, 0.0f);
  Run out;
  out.output.resize(padded.size());
  for (std::size_t h = 0; h < hops; ++h) {
    auto lsnr =
        runner->process(std::span(padded).subspan(h * kHop, kHop), std::span(out.output).subspan(h * kHop, kHop));
    out.lsnr.push_back(lsnr ? *lsnr : NAN);
  }
  out.output.erase(out.output.begin(), out.output.begin() + kLatency);
  out.output.resize(input.size());
  return out;
}

// Short-time spectra, one per hop, through the runner's own analysis.
std::vector<std::vector<Complex>> spectra(std::span<const float> x) {
  auto state = DFState::create(48000, 960, 480, 32, 2);
  std::vector<std::vector<Complex>> out;
  for (std::size_t at = 0; at + kHop <= x.size(); at += kHop) {
    out.emplace_back(481);
    state->analysis_rt(x.subspan(at, kHop), out.back());
  }
  return out;
}

// Speech gain by stage: the output's component along the clean speech,
// Σ Re(Y·S*) / Σ |S|², over the speech hops whose two frames (the output hop
// overlaps two) were both in that stage; below and above 4.8 kHz.
void print_stage_gains(const char* label, std::span<const float> clean, const Run& r) {
  const auto s = spectra(clean);
  const auto y = spectra(r.output);
  double peak = 0;
  for (const auto& frame : s) {
    double e = 0;
    for (const Complex& z : frame) e += std::norm(z);
    peak = std::max(peak, e);
  }
  double dot[kStages][2] = {}, energy[kStages][2] = {};
  int hops[kStages] = {};
  for (std::size_t h = 1; h < s.size(); ++h) {
    // Frame h of the aligned output was synthesised at call h + 2 (and its
    // predecessor at h + 1): that call's lsnr chose its stage.
    const std::size_t call = h + kLatencyHops - 1;
    if (call >= r.lsnr.size()) break;
    const Stage stage = stage_of(r.lsnr[call]);
    if (stage_of(r.lsnr[call - 1]) != stage) continue;
    double e = 0;
    for (const Complex& z : s[h]) e += std::norm(z);
    if (e < peak * 1e-4) continue;  // speech hops only: within 40 dB of the loudest
    ++hops[stage];
    for (std::size_t k = 0; k < 481; ++k) {
      const int band = k < kDfBins ? 0 : 1;
      dot[stage][band] += std::real(y[h][k] * std::conj(s[h][k]));
      energy[stage][band] += std::norm(s[h][k]);
    }
  }
  std::printf("%s\n", label);
  for (int st = 0; st < kStages; ++st) {
    if (hops[st] == 0) continue;
    const auto db = [&](int band) { return 10.0 * std::log10(std::fmax(dot[st][band], 1e-20) / energy[st][band]); };
    std::printf("  %-19s %4d hops: speech gain %+6.2f dB below 4.8 kHz, %+6.2f dB above\n", kStageNames[st], hops[st],
                db(0), db(1));
  }
}

std::vector<float> speech(const char* voice, const char* text) {
  auto s = testing::synthesise_speech(text, voice);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  // Half a second of silence around it; peak at 0.5.
  const float scale = 0.5f / *std::max_element(s->begin(), s->end());
  std::vector<float> out(24000, 0.0f);
  for (float x : *s) out.push_back(x * scale);
  out.resize(out.size() + 24000, 0.0f);
  return out;
}

// A microphone muted mid-word: speech (the first 1.5 s, cut where it is
// loud), 0.5 s of exact zeros, then faint white noise (-50 dBFS RMS). How
// much of the last 30 ms of speech comes out, and how loud the first three
// hops after the mute come out against their input.
void print_mute(std::span<const float> clean) {
  std::size_t cut = 72000;
  for (std::size_t at = 72000; at + 1440 <= clean.size(); at += kHop) {
    if (testing::rms(clean.subspan(at - 1440, 1440)) > 0.05) {
      cut = at;
      break;
    }
  }
  std::vector<float> input(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(cut));
  input.resize(cut + 24000, 0.0f);
  const std::vector<float> faint = testing::white_noise(48000, 7);
  for (float x : faint) input.push_back(0.00316f * x);
  const Run r = run(input);
  const std::span<const float> in(input), out(r.output);
  const double tail = testing::rms(out.subspan(cut - 1440, 1440)) / testing::rms(in.subspan(cut - 1440, 1440));
  const std::size_t resume = cut + 24000;
  std::printf("muted microphone: last 30 ms of speech out at %+.1f dB; the three hops played as the mute ends at",
              20.0 * std::log10(std::fmax(tail, 1e-12)));
  // In playing time: the output of the call that takes input hop `resume + h`.
  for (std::size_t h = 0; h < 3; ++h) {
    std::printf(" %.1fx", testing::rms(out.subspan(resume - kLatency + h * kHop, kHop)) /
                              testing::rms(in.subspan(resume + h * kHop, kHop)));
  }
  std::printf(" the input level\n");
}

}  // namespace

int main() {
  (void)log::install(std::make_shared<log::StdoutSink>(false), *log::Filter::parse("error"));
  struct Voice {
    const char* voice;
    const char* text;
  };
  const Voice voices[] = {
      {"en-us", "The quick brown fox jumps over the lazy dog. A clean microphone makes every call easier to follow."},
      {"en-gb+f3", "Please send the quarterly figures before Thursday, and remember to invite the whole team."},
      {"fr+m3", "Bonjour à tous, je vous entends très bien maintenant, merci pour votre patience."},
  };
  for (const Voice& v : voices) {
    const std::vector<float> clean = speech(v.voice, v.text);
    std::printf("== voice %s, %.1f s\n", v.voice, static_cast<double>(clean.size()) / 48000.0);

    const Run alone = run(clean);
    print_stage_gains("clean speech", clean, alone);
    std::printf("  SI-SDR %.2f dB; deepest 500 ms dip %.2f dB\n", testing::si_sdr(clean, alone.output),
                testing::deepest_dip_db(clean, alone.output));

    DfRunSettings mask_only;  // every hop with a mask in the mask-only stage
    mask_only.max_lsnr_erb_db = 1000.0f;
    mask_only.max_lsnr_df_db = -1000.0f;
    mask_only.min_lsnr_db = -1000.0f;
    print_stage_gains("clean speech, every hop forced into the mask-only stage", clean, run(clean, mask_only));
    DfRunSettings full;
    full.max_lsnr_erb_db = 1000.0f;
    full.max_lsnr_df_db = 1000.0f;
    full.min_lsnr_db = -1000.0f;
    print_stage_gains("clean speech, every hop forced into the full stage", clean, run(clean, full));

    const std::vector<float> hummed = testing::mix_at_snr(clean, testing::mains_hum(clean.size()), 10.0f);
    const Run hum_run = run(hummed);
    const double hum_in = testing::si_sdr(clean, hummed);
    const double hum_out = testing::si_sdr(clean, hum_run.output);
    std::printf("hum at 10 dB SNR: SI-SDR %.2f dB -> %.2f dB (%+.2f dB)\n", hum_in, hum_out, hum_out - hum_in);
    print_stage_gains("hum at 10 dB SNR", clean, hum_run);

    print_mute(clean);
    for (const char* kind : {"white", "pink"}) {
      for (float snr : {0.0f, 5.0f, 10.0f, 20.0f}) {
        const auto noise = std::string(kind) == "white" ? testing::white_noise(clean.size(), 21)
                                                        : testing::pink_noise(clean.size(), 22);
        const auto noisy = testing::mix_at_snr(clean, noise, snr);
        const Run r = run(noisy);
        const double in = testing::si_sdr(clean, noisy);
        const double out = testing::si_sdr(clean, r.output);
        // Noise alone: the half second before the speech.
        const double nin = testing::rms(std::span(noisy).subspan(4 * kHop, 24000 - 4 * kHop));
        const double nout = testing::rms(std::span(r.output).subspan(4 * kHop, 24000 - 4 * kHop));
        std::printf("%s noise at %2.0f dB SNR: SI-SDR %6.2f dB -> %6.2f dB (%+6.2f dB); noise alone %+7.2f dB\n", kind,
                    static_cast<double>(snr), in, out, out - in, 20.0 * std::log10(std::fmax(nout, 1e-12) / nin));
        if (snr >= 10.0f) {
          const std::string label = std::string(kind) + " noise at " + std::to_string(static_cast<int>(snr)) + " dB SNR";
          print_stage_gains(label.c_str(), clean, r);
        }
      }
    }
  }
  return 0;
}
