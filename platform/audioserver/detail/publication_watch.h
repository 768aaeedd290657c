// What the desktop does to one publication of "ORVENA Microphone" while it
// lasts, seen from a connection of its own (ordinary priority: none of this
// is the feed's real-time work):
//   - the feed sink, the source or either module removed (a user unloading
//     every null sink, say): the publication is lost, as when the server goes;
//   - the recorders of the source (a call): those the server moves to
//     another source when the source goes are remembered, and brought back
//     onto the next publication;
//   - another program's stream played into the feed sink (a call's output
//     sent there by mistake would loop into the microphone): moved to the
//     server's default sink, or ended where that is the feed sink itself.
//
//   auto watch = PublicationWatch::start(settings, pair, [](PublicationLoss loss) { ... });
//   ...
//   std::vector<std::uint32_t> calls = (*watch)->recorders();   // at the loss
//   (void)(*next_watch)->bring_back(calls);                     // once published again
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::audioserver::detail {

enum class PublicationLoss {
  kConnection,  // the server went away (or ended the connection)
  kRemoved,     // the server is there, the pair or its feed is not
};

// A property of the feed's own stream into the sink.
extern const char* const kFeedStreamProperty;

struct PublishedPair {
  std::uint32_t sink_module = PA_INVALID_INDEX;
  std::uint32_t source_module = PA_INVALID_INDEX;
  // The feed's own connection: its stream is the one the sink is for.
  std::uint32_t feed_client = PA_INVALID_INDEX;
};

class PublicationWatch {
 public:
  // `lost` runs on the watch's loop thread, once at most.
  static Expected<std::unique_ptr<PublicationWatch>> start(coreaudio::pulse::ClientSettings settings,
                                                           const PublishedPair& pair,
                                                           std::function<void(PublicationLoss)> lost);
  ~PublicationWatch();
  PublicationWatch(const PublicationWatch&) = delete;
  PublicationWatch& operator=(const PublicationWatch&) = delete;

  bool connected() const { return client_->connected(); }
  // Which start of the server this is (see pulse::ServerInfo::cookie).
  std::uint32_t server_cookie() const { return cookie_; }
  // The recording streams that were on the source when it went: those on it
  // now, and those that left it in the last moment (the server moving them
  // away as the source goes comes before the news of the source itself).
  std::vector<std::uint32_t> recorders() const;
  // Moves those of `recorders` that are on another source now onto this
  // publication's source. Not on the loop thread; only for recorders seen
  // by a watch of the same start of the server.
  Status bring_back(const std::vector<std::uint32_t>& recorders);

 private:
  struct Recorder {
    bool on_source = false;
    std::chrono::steady_clock::time_point left{};
  };

  PublicationWatch(std::unique_ptr<coreaudio::pulse::Client> client, const PublishedPair& pair,
                   std::function<void(PublicationLoss)> lost);
  Status find_pair();
  // Loop thread.
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void on_source_output(pa_context* context, const pa_source_output_info* info, int eol, void* self);
  static void on_sink_input(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
  void send_away(std::uint32_t sink_input);
  void tell_lost(PublicationLoss loss);

  std::unique_ptr<coreaudio::pulse::Client> client_;
  const PublishedPair pair_;
  const std::function<void(PublicationLoss)> lost_;
  std::uint32_t sink_ = PA_INVALID_INDEX;
  std::uint32_t source_ = PA_INVALID_INDEX;
  std::uint32_t cookie_ = 0;
  bool told_ = false;  // loop thread
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Recorder> recorders_;  // under mutex_
};

}  // namespace orvena::audioserver::detail
