// libFuzzer target: any text as the model's "config.ini", read by the runner's
// set-up over scripted networks of the sizes it gives, then a few hops through
// every stage (zero mask, full, ERB only, none, silence) with one and two
// channels. A configuration is refused at set-up or runs within its buffers.
// Seeds: deepfilter/fuzz/corpus/model_config.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "deepfilter/df_runner.h"
#include "deepfilter/testing/scripted_networks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::deepfilter;
  auto doc = IniDocument::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  for (const std::size_t channels : {1, 2}) {
    DfParams params;
    params.model_config = *doc;
    DfRunSettings settings;
    settings.channel_count = channels;
    settings.mask_reduction = channels == 2 ? 0 : 2;
    settings.postfilter_enabled = 1;
    testing::ScriptedNetworks* networks = nullptr;
    auto runner = DfRunner::create(std::move(params), settings, testing::scripted_network_builder(networks));
    if (!runner) return 0;
    const std::size_t samples = channels * runner->hop_size();
    std::vector<float> noisy(samples);
    std::vector<float> enhanced(samples);
    std::uint32_t state = 1;
    for (const float lsnr : {-20.0f, 5.0f, 25.0f, 40.0f, 5.0f}) {
      for (float& x : noisy) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
      }
      networks->lsnr = lsnr;
      (void)runner->process(noisy, enhanced);
    }
    runner->set_atten_lim(12.0f);
    std::fill(noisy.begin(), noisy.end(), 0.0f);
    (void)runner->process(noisy, enhanced);
  }
  return 0;
}
