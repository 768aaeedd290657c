// How the published microphone's feed takes up the engine's audio again once
// the server's side of it is empty: at the client's start, or after the
// engine or the server fell behind.
//
//   const FeedResume resume = feed_resume(held + fifo + ready, prime, cycle, gap_behind);
//   if (resume.wait) return;          // the server plays silence meanwhile
//   drop_oldest(resume.drop);         // then write the rest
#pragma once

#include <cstdint>

namespace orvena::audioserver::detail {

struct FeedResume {
  bool wait = false;       // nothing goes to the server yet
  std::uint64_t drop = 0;  // the oldest audio that goes unheard
};

// `have`: what the server holds, the feed's fifo and the engine's ready audio
// (frames); `prime`: the level the engine keeps, as it should be now between
// two of its pushes (0 until it says); `cycle`: the driver's cycle;
// `gap_behind`: whether the server has had none of this client's audio yet,
// or the feed filled in silence for want of it since. The first audio waits
// for the whole cushion, and so does a restart after the engine itself ran
// out, so that it does not trickle from one gap into the next. Audio the
// engine has ready goes at once otherwise: waiting for the rest would make a
// gap of what was only a close call. Beyond the cushion (a burst after a
// stall, the late stretch of a gap) the oldest goes, so that a gap does not
// leave its length behind as delay.
constexpr FeedResume feed_resume(std::uint64_t have, std::uint64_t prime, std::uint64_t cycle,
                                 bool gap_behind) noexcept {
  if (prime == 0) return {.wait = true};
  if (have < prime) return {.wait = gap_behind || have < cycle};
  return {.drop = have - prime};
}

}  // namespace orvena::audioserver::detail
