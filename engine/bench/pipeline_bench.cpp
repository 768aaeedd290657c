// The engine running for real on simulated devices: per-frame processing time
// of the pipeline thread and the end-to-end delay microphone → output device,
// with the default buffer sizes (512 frames), for a stub denoiser (the chain
// alone) and for the program's own denoiser. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace {

using namespace orvena;
using namespace std::chrono_literals;

engine::DenoiserFactories stub_denoisers() {
  auto make = [] { return std::unique_ptr<engine::DenoiseEngine>(std::make_unique<engine::testing::DelayDenoiser>(480, 1.0f, true)); };
  return {[make]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return make(); }, make};
}

void run(const char* label, engine::DenoiserFactories denoisers) {
  coreaudio::sim::SimulatedSystemConfig config = coreaudio::sim::builtin_config();
  coreaudio::sim::install_simulated_system(config);
  engine::EngineSettings settings;
  settings.strength = 2;
  engine::Engine engine(settings, std::move(denoisers));
  if (auto started = engine.start(); !started) {
    std::printf("%s: %s\n", label, started.error().chain().c_str());
    return;
  }
  std::this_thread::sleep_for(1s);  // start-up, priming, first latency estimate
  std::vector<std::uint64_t> process_us;
  for (int i = 0; i < 400; ++i) {
    process_us.push_back(engine.metrics->process_us.load());
    std::this_thread::sleep_for(10ms);
  }
  std::sort(process_us.begin(), process_us.end());
  std::printf("%-28s process per 10 ms frame: median %llu us, p95 %llu us; estimated end-to-end delay %.1f ms\n",
              label, static_cast<unsigned long long>(process_us[process_us.size() / 2]),
              static_cast<unsigned long long>(process_us[process_us.size() * 95 / 100]),
              static_cast<double>(engine.metrics->latency_us.load()) / 1000.0);
}

}  // namespace

int main() {
  coreaudio::HostClock::instance().use_real_time();
  run("stub denoiser (chain only)", stub_denoisers());
  run("program's denoiser", engine::default_denoiser_factories());
  return 0;
}
