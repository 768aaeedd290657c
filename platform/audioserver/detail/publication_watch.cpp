/*
 * Keeps an eye on one published sink and source over a connection of its own, and reports once
 * when they go. start() subscribes to the server's events, then find_pair() learns the indices
 * those events are compared with. From then on, on_event runs on the loop thread and either
 * reports a loss or asks the server for details of a stream, which arrive in on_source_output or
 * on_sink_input. The recorder map built there is shared with callers of recorders() under mutex_.
 * At a loss the owner takes that list and hands it to bring_back() of the next watch.
 */
#include "platform/audioserver/detail/publication_watch.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "platform/audioserver/sound_server_microphone.h"

namespace orvena::audioserver::detail {
namespace {

namespace pulse = coreaudio::pulse;

constexpr const char* kTarget = "orvena::audioserver";
// How long before the source's end a recorder that left it still counts as
// moved away by the server rather than by its user.
constexpr std::chrono::seconds kMovedWithTheSource{1};

bool is(pa_subscription_event_type_t type, pa_subscription_event_type_t facility,
        pa_subscription_event_type_t kind) {
  // The event packs facility and kind into one number, and both have a zero value (a sink, a new
  // object), so each part is masked out and compared whole instead of testing bits. A removed sink
  // input is 0x22: 0x2 under the facility mask, 0x20 under the type mask.
  return (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == facility && (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == kind;
}

void forget(pa_operation* operation) {
  // libpulse returns null when a request could not be issued, and unref must not be given null.
  // Dropping the reference does not cancel the request: its callback still runs.
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

const char* const kFeedStreamProperty = "orvena.feed";

PublicationWatch::PublicationWatch(std::unique_ptr<pulse::Client> client, const PublishedPair& pair,
                                   std::function<void(PublicationLoss)> lost)
    : client_(std::move(client)), pair_(pair), lost_(std::move(lost)) {}

Expected<std::unique_ptr<PublicationWatch>> PublicationWatch::start(pulse::ClientSettings settings,
                                                                    const PublishedPair& pair,
                                                                    std::function<void(PublicationLoss)> lost) {
  auto client = pulse::Client::connect(std::move(settings));
  if (!client) return Error("Cannot watch the published microphone", std::move(client).error());
  std::unique_ptr<PublicationWatch> watch(new PublicationWatch(std::move(*client), pair, std::move(lost)));
  // The handler and the event callback hold the bare pointer, which stays valid as the unique_ptr
  // is handed on; the destructor unhooks both.
  watch->client_->set_disconnect_handler([w = watch.get()] { w->tell_lost(PublicationLoss::kConnection); });
  {
    // Subscribed before anything is looked at: nothing that happens from
    // here on goes unseen; the events wait for the lock.
    pulse::Client::Lock lock(*watch->client_);
    pa_context* context = watch->client_->context();
    pa_context_set_subscribe_callback(context, &PublicationWatch::on_event, watch.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    forget(pa_context_subscribe(context, mask, nullptr, nullptr));
  }
  // On failure the watch is destroyed here, which also unhooks the callbacks set above.
  if (Status found = watch->find_pair(); !found) return std::move(found).error();
  return watch;
}

PublicationWatch::~PublicationWatch() {
  client_->set_disconnect_handler(nullptr);
  pulse::Client::Lock lock(*client_);
  pa_context_set_subscribe_callback(client_->context(), nullptr, nullptr);
}

// The pair's sink and source, the recorders already on the source (a pair
// an earlier run left, which calls kept recording), and what plays into the
// sink that is not the feed.
Status PublicationWatch::find_pair() {
  // These queries wait for their answers, so they run before the lock below is taken.
  auto server = client_->server_info();
  if (!server) return Error("Cannot read the sound server's information", std::move(server).error());
  cookie_ = server->cookie;
  auto sinks = client_->sinks();
  if (!sinks) return Error("Cannot list the sound server's sinks", std::move(sinks).error());
  auto sources = client_->sources();
  if (!sources) return Error("Cannot list the sound server's sources", std::move(sources).error());
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  for (const pulse::DeviceInfo& info : *sinks) {
    if (info.name == SoundServerMicrophone::kFeedSinkName) sink = info.index;
  }
  for (const pulse::DeviceInfo& info : *sources) {
    if (info.name == SoundServerMicrophone::kSourceName) source = info.index;
  }
  if (sink == PA_INVALID_INDEX || source == PA_INVALID_INDEX) {
    return Error("The published microphone left the sound server as it was made");
  }
  {
    // The loop thread reads both indices in its callbacks, so they are set under the client's
    // lock, and before the two listings whose callbacks compare against them.
    pulse::Client::Lock lock(*client_);
    sink_ = sink;
    source_ = source;
    pa_context* context = client_->context();
    // Streams that existed before the subscription cause no event of their own, so they are listed
    // once, through the same callbacks that later events use.
    forget(pa_context_get_source_output_info_list(context, &PublicationWatch::on_source_output, this));
    forget(pa_context_get_sink_input_info_list(context, &PublicationWatch::on_sink_input, this));
  }
  return {};
}

void PublicationWatch::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                void* data) {
  auto& self = *static_cast<PublicationWatch*>(data);
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  // Indices are counted separately for each kind of object: sink 5 and module 5 can both exist, so
  // an index only means something together with its facility. One unload can bring several of
  // these events; tell_lost passes on the first.
  if (removed && ((is(type, PA_SUBSCRIPTION_EVENT_SINK, PA_SUBSCRIPTION_EVENT_REMOVE) && index == self.sink_) ||
                  (is(type, PA_SUBSCRIPTION_EVENT_SOURCE, PA_SUBSCRIPTION_EVENT_REMOVE) && index == self.source_) ||
                  (is(type, PA_SUBSCRIPTION_EVENT_MODULE, PA_SUBSCRIPTION_EVENT_REMOVE) &&
                   (index == self.pair_.sink_module || index == self.pair_.source_module)))) {
    self.tell_lost(PublicationLoss::kRemoved);
    return;
  }
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    if (removed) {
      std::lock_guard lock(self.mutex_);
      // A stream that has ended cannot be moved back, so it is forgotten, unlike one that merely
      // went to another source.
      self.recorders_.erase(index);
      return;
    }
    // An event carries only an index. New and changed streams both come here, so a move between
    // sources is noticed as well as a new recorder.
    forget(pa_context_get_source_output_info(context, index, &PublicationWatch::on_source_output, data));
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && !removed) {
    forget(pa_context_get_sink_input_info(context, index, &PublicationWatch::on_sink_input, data));
  }
}

void PublicationWatch::on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  // A nonzero eol marks the end of a list or a failed query, such as for a stream already gone;
  // there is no info to read then.
  if (eol != 0 || info == nullptr) return;
  auto& self = *static_cast<PublicationWatch*>(data);
  std::lock_guard lock(self.mutex_);
  const bool on_source = info->source == self.source_;
  auto found = self.recorders_.find(info->index);
  if (found == self.recorders_.end()) {
    // Only streams seen on the source are remembered; one first seen elsewhere is nobody's to
    // bring back.
    if (on_source) self.recorders_[info->index] = Recorder{.on_source = true};
    return;
  }
  Recorder& recorder = found->second;
  // Stamped only on the step away from the source. If a recorder leaves at 10.0 s and changes its
  // volume at 10.8 s, left stays 10.0, so the later event does not lengthen its grace period.
  if (recorder.on_source && !on_source) recorder.left = std::chrono::steady_clock::now();
  recorder.on_source = on_source;
}

void PublicationWatch::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto& self = *static_cast<PublicationWatch*>(data);
  // The feed is recognised by its connection or by its property; either is enough to leave the
  // stream alone.
  if (info->sink != self.sink_ || info->client == self.pair_.feed_client ||
      pa_proplist_gets(info->proplist, kFeedStreamProperty) != nullptr) {
    return;
  }
  self.send_away(info->index);
}

// Loop thread: a stream of another program plays into the feed sink, which
// would mix it into the microphone.
void PublicationWatch::send_away(std::uint32_t sink_input) {
  struct Request {
    PublicationWatch* watch;
    std::uint32_t sink_input;
  };
  // The answer comes after this function has returned, so the request lives on the heap and the
  // callback takes ownership of it.
  auto* request = new Request{this, sink_input};
  forget(pa_context_get_server_info(
      client_->context(),
      [](pa_context* context, const pa_server_info* info, void* data) {
        std::unique_ptr<Request> owned(static_cast<Request*>(data));
        // The server's info is valid only during the callback. An empty name stands for a failed
        // query or no default sink, and leads to ending the stream below.
        const std::string target = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
        if (!target.empty() && target != SoundServerMicrophone::kFeedSinkName) {
          ORVENA_INFO(kTarget, "Another program played into the virtual microphone's feed: moved to the default output",
                      log::field("stream", owned->sink_input), log::field("sink", target));
          forget(pa_context_move_sink_input_by_name(context, owned->sink_input, target.c_str(), nullptr, nullptr));
          return;
        }
        ORVENA_WARN(kTarget, "Another program played into the virtual microphone's feed, with no other output: ended",
                    log::field("stream", owned->sink_input));
        forget(pa_context_kill_sink_input(context, owned->sink_input, nullptr, nullptr));
      },
      request));
}

void PublicationWatch::tell_lost(PublicationLoss loss) {
  // Only the loop thread gets here, so a plain flag is enough to keep later events and a following
  // disconnect from reporting again.
  if (std::exchange(told_, true)) return;
  lost_(loss);
}

// Answers from what was remembered, without asking the server, so it still works once the
// connection has gone.
std::vector<std::uint32_t> PublicationWatch::recorders() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> indices;
  std::lock_guard lock(mutex_);
  for (const auto& [index, recorder] : recorders_) {
    // A recorder that left 0.4 s ago is included, one that left 1.5 s ago is not. left is read
    // only when on_source is false, and by then it has been stamped.
    if (recorder.on_source || now - recorder.left <= kMovedWithTheSource) indices.push_back(index);
  }
  return indices;
}

// Fails only when the streams cannot be listed. A single stream that refuses to move is logged and
// skipped, so the others still get their turn.
Status PublicationWatch::bring_back(const std::vector<std::uint32_t>& recorders) {
  if (recorders.empty()) return {};
  auto outputs = client_->source_outputs();
  if (!outputs) return Error("Cannot list the recorders", std::move(outputs).error());
  std::size_t moved = 0;
  for (const pulse::SourceOutputInfo& output : *outputs) {
    // Going through the server's present list drops recorders that have ended since, and those
    // already on the source need no move.
    if (output.source == source_ || std::find(recorders.begin(), recorders.end(), output.index) == recorders.end()) {
      continue;
    }
    if (Status back = client_->move_source_output(output.index, source_); !back) {
      ORVENA_WARN(kTarget, "A recorder of the virtual microphone stays where the server moved it",
                  log::field("stream", output.index), log::field("error", back.error().chain()));
      continue;
    }
    ++moved;
  }
  if (moved > 0) ORVENA_INFO(kTarget, "Recorders brought back to the virtual microphone", log::field("count", moved));
  return {};
}

}  // namespace orvena::audioserver::detail
