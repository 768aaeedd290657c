// The three networks for a whole take known in advance (offline processing
// of a recording): instead of three network steps per hop, a first run of
// the frame processing records what the encoder reads, the networks then run
// once over all recorded steps as fixed-shape plans (one matrix product over
// all frames where the graph allows), and later runs of the frame processing
// replay the results step by step. The replay gives what the pulsed networks
// give for the same hops (to float rounding): the encoder's inputs do not
// depend on the networks' outputs, and each decoder's history is made of the
// steps it ran on, which the encoder's lsnr decides.
//
//   auto take = TakeNetworks::create(DfParams::default_params().value(), settings);
//   auto recorder = DfRunner::create(params, settings, take->recorder());  // run every hop through it
//   take->finish();                                   // the networks, once over the take
//   auto replay = DfRunner::create(params, settings, take->replayer());     // as live, without networks
#pragma once

#include <memory>

#include "common/error.h"
#include "deepfilter/df_runner.h"

namespace orvena::deepfilter {

class TakeNetworks {
 public:
  // `settings` must be those of the runners built with recorder() and
  // replayer(): its lsnr thresholds decide which steps the decoders take.
  static std::shared_ptr<TakeNetworks> create(DfParams params, const DfRunSettings& settings);

  // Networks that record the encoder's inputs and answer an lsnr above every
  // threshold (so no decoder runs). At most one recording runner per take.
  DfNetworkBuilder recorder();
  // Runs the three networks over the recorded steps. An error leaves the take
  // without results (replayers then fail).
  Status finish();
  // Networks that give the results of finish() step by step, from the first.
  DfNetworkBuilder replayer();

  struct Impl;

 private:
  explicit TakeNetworks(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvena::deepfilter
