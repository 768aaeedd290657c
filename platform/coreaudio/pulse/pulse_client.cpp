/*
 * Turns libpulse's asynchronous requests into blocking calls. A request takes the loop's lock,
 * starts an operation that points at a record on its own stack, and waits; waiting gives up the
 * lock, so the loop thread can run the callback that fills the record and signals. Connecting
 * builds the loop, then the context, then starts the thread, and the destructor takes the context
 * down before the loop. Beside the requests, the context's state callback records when the
 * connection ends, which cuts short a wait in progress.
 */
#include "platform/coreaudio/pulse/pulse_client.h"

#include <pulse/rtclock.h>

#include <cassert>
#include <utility>

#include "common/thread.h"

namespace orvena::coreaudio::pulse {
namespace {

// A missing list, a missing key and a value that is not text come back as the same empty string,
// so callers cannot tell them apart.
std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties == nullptr ? nullptr : pa_proplist_gets(properties, key);
  return value == nullptr ? std::string() : std::string(value);
}

// The records of one list request, filled on the loop thread.
template <class Record>
struct Listing {
  Client* client;
  std::vector<Record> records{};
  bool done = false;
};

// libpulse calls back once for each entry with eol at 0, then a last time with eol set and no
// entry. The entry belongs to libpulse and lives only for the call, so convert must copy what it
// keeps.
template <class Info, class Record>
void collect(const Info* info, int eol, Listing<Record>& listing, Record (*convert)(const Info&)) {
  if (eol != 0) {
    listing.done = true;
    // The waiter cannot run yet: the loop thread holds the lock until its dispatch is over, and by
    // then libpulse has marked the operation as finished.
    listing.client->signal();
    return;
  }
  if (info != nullptr) listing.records.push_back(convert(*info));
}

// A std::string must not be built from a null pointer, and a module loaded without arguments may
// carry one.
ModuleInfo module_info(const pa_module_info& info) {
  return {info.index, info.name != nullptr ? info.name : "", info.argument != nullptr ? info.argument : ""};
}

ClientInfo client_info(const pa_client_info& info) {
  return {.index = info.index,
          .process_id = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
          .owns = property(info.proplist, "orvena.owns")};
}

SourceOutputInfo source_output_info(const pa_source_output_info& info) { return {info.index, info.source}; }

// The answer to a request that returns no list. It sits on the requester's stack, so a callback
// may touch it only while the operation is still running.
struct Outcome {
  Client* client;
  bool done = false;
  bool success = false;
  std::uint32_t index = PA_INVALID_INDEX;
};

// A refusal arrives here as 0 while the operation itself still ends normally, which is why callers
// check the wait's status first and then success.
void on_success(pa_context*, int success, void* data) {
  auto& outcome = *static_cast<Outcome*>(data);
  outcome.success = success != 0;
  outcome.done = true;
  outcome.client->signal();
}

// Loading a module has no separate success flag: a refusal is reported as the invalid index.
void on_index(pa_context*, std::uint32_t index, void* data) {
  auto& outcome = *static_cast<Outcome*>(data);
  outcome.index = index;
  outcome.success = index != PA_INVALID_INDEX;
  outcome.done = true;
  outcome.client->signal();
}

}  // namespace

// A source that belongs to no sink carries the invalid index in monitor_of_sink; one that monitors
// sink 3 carries 3, and so gets monitor = true.
DeviceInfo device_info(const pa_source_info& info) {
  return {.index = info.index,
          .name = info.name != nullptr ? info.name : "",
          .description = info.description != nullptr ? info.description : "",
          .channels = info.sample_spec.channels,
          .rate = info.sample_spec.rate,
          .monitor = info.monitor_of_sink != PA_INVALID_INDEX,
          .monitor_of_sink = info.monitor_of_sink,
          .published = property(info.proplist, "orvena.published"),
          .bus = property(info.proplist, PA_PROP_DEVICE_BUS),
          .form_factor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR),
          .device_class = property(info.proplist, PA_PROP_DEVICE_CLASS),
          .factory_name = property(info.proplist, "factory.name")};
}

// Leaves monitor_of_sink at its default, the invalid index, since a sink monitors nothing.
DeviceInfo device_info(const pa_sink_info& info) {
  return {.index = info.index,
          .name = info.name != nullptr ? info.name : "",
          .description = info.description != nullptr ? info.description : "",
          .channels = info.sample_spec.channels,
          .rate = info.sample_spec.rate,
          .monitor = false,
          .published = property(info.proplist, "orvena.published"),
          .bus = property(info.proplist, PA_PROP_DEVICE_BUS),
          .form_factor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR),
          .device_class = property(info.proplist, PA_PROP_DEVICE_CLASS),
          .factory_name = property(info.proplist, "factory.name")};
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

// May block for up to the timeout twice, once for the connection and once for the server's
// description. An early return destroys the half-built client, so the destructor has to cope with
// a null loop or context.
Expected<std::unique_ptr<Client>> Client::connect(ClientSettings settings) {
  std::unique_ptr<Client> client(new Client(std::move(settings)));
  client->loop_ = pa_threaded_mainloop_new();
  if (client->loop_ == nullptr) return Error("Cannot create the sound server client's loop");
  pa_threaded_mainloop_set_name(client->loop_, client->settings_.thread_name.c_str());

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client->settings_.name.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.orvena.desktop");
  client->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(client->loop_),
                                                  client->settings_.name.c_str(), properties);
  // The context has made its own copy of the list.
  pa_proplist_free(properties);
  if (client->context_ == nullptr) return Error("Cannot create the sound server client");
  // Set before connecting so that no change of state is missed. The loop's thread does not run
  // yet, so the context can be used without the lock up to the start below.
  pa_context_set_state_callback(client->context_, &Client::on_state, client.get());

  // A null address, unlike an empty one, makes libpulse look up the default server itself.
  const char* server = client->settings_.server.empty() ? nullptr : client->settings_.server.c_str();
  if (pa_context_connect(client->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Error("Cannot reach the sound server: " + std::string(pa_strerror(pa_context_errno(client->context_))));
  }
  if (pa_threaded_mainloop_start(client->loop_) < 0) return Error("Cannot start the sound server client's loop");

  {
    // The loop thread runs from here on, so the context's state must be looked at under the lock.
    // If the server answered before this point, the wait returns at once.
    Lock lock(*client);
    Client& c = *client;
    const Status ready = c.wait_locked([&c] { return c.connected(); }, "connecting to the sound server");
    if (!ready) return Error("Cannot reach the sound server", ready.error());
  }
  // Must come after the block above: server_info takes the lock itself, and waiting with the lock
  // held twice would keep the loop thread out.
  auto info = client->server_info();
  if (!info) return Error("Cannot reach the sound server", info.error());
  // "PulseAudio (on PipeWire 0.3.65)" matches; plain "pulseaudio" does not.
  client->on_pipewire_ = info->name.find("on PipeWire") != std::string::npos;
  return client;
}

Client::~Client() {
  if (loop_ == nullptr) return;
  assert(!in_loop_thread() && "a client cannot end itself from its own callbacks");
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      // Cleared first, because disconnecting changes the state to terminated and would otherwise
      // run the disconnect handler for an end the owner asked for.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  // Stopping joins the loop thread, which needs the lock to finish, so the lock is released before
  // this. The context is already gone, as it relies on the loop's event functions.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Once the loop runs, this is called with its lock held, which is what lets ended_ be a plain bool
// that waiting threads read.
void Client::on_state(pa_context* context, void* data) {
  auto& self = *static_cast<Client*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      // Asked for here because this callback runs on the loop thread, the one meant to have the
      // priority. A refusal is ignored.
      if (self.settings_.realtime_priority > 0) (void)request_realtime_priority(self.settings_.realtime_priority);
      self.connected_.store(true, std::memory_order_release);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      // The exchange lets the handler run once, and only for a connection that had been ready; a
      // failure before that is reported by connect() instead.
      const bool was_connected = self.connected_.exchange(false, std::memory_order_acq_rel);
      self.ended_ = true;
      // Runs on the loop thread, so the handler must not make blocking requests or destroy the
      // client.
      if (was_connected && self.disconnect_handler_) self.disconnect_handler_();
      break;
    }
    default:
      break;
  }
  self.signal();
}

// The loop thread calls the handler under the same lock, so once this returns to another thread
// the old handler is no longer running. A handler set after the connection has ended is not called
// for that end.
void Client::set_disconnect_handler(std::function<void()> handler) {
  Lock lock(*this);
  disconnect_handler_ = std::move(handler);
}

std::string Client::last_error_locked() const { return pa_strerror(pa_context_errno(context_)); }

// libpulse's wait has no time limit of its own, so a timer on the loop wakes it. A signal may be
// meant for something else, such as a change of state, so the conditions are tested again after
// each wake.
Status Client::wait_locked(const std::function<bool()>& done, std::string_view what) {
  assert(!in_loop_thread() && "the loop thread cannot wait for itself");
  struct Alarm {
    Client* client;
    bool rang = false;
  } alarm{this};
  // Both terms are in microseconds: a timeout of 3000 ms adds 3,000,000 to the loop's monotonic
  // clock.
  const pa_usec_t deadline =
      pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::microseconds(settings_.timeout).count());
  pa_time_event* event = pa_context_rttime_new(
      context_, deadline,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto& a = *static_cast<Alarm*>(data);
        a.rang = true;
        a.client->signal();
      },
      &alarm);
  while (!done() && !ended_ && !alarm.rang) pa_threaded_mainloop_wait(loop_);
  // The timer points at alarm on this stack, so it has to be gone before the function returns.
  if (event != nullptr) api()->time_free(event);
  // Tested before the other two, so an answer that arrives together with the alarm or the end of
  // the connection still counts.
  if (done()) return {};
  if (ended_) return Error("Sound server connection lost while " + std::string(what) + ": " + last_error_locked());
  return Error("The sound server did not answer in time while " + std::string(what));
}

// Takes over the caller's reference to the operation and releases it. A null operation means
// libpulse could not even send the request, and the context's last error says why.
Status Client::wait_operation_locked(pa_operation* operation, std::string_view what) {
  if (operation == nullptr) return Error("Sound server request refused while " + std::string(what) + ": " +
                                         last_error_locked());
  Status status =
      wait_locked([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, what);
  // Read once, before any cancelling, so that a timeout is still seen as running below and keeps
  // its own error text.
  const pa_operation_state_t state = pa_operation_get_state(operation);
  // A request that timed out may still be answered later: its callback must
  // not reach the caller's record, which is about to go away.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  // When the connection ends, libpulse cancels its pending operations. The wait then sees an
  // operation that no longer runs and reports success, though no answer came.
  if (status && state == PA_OPERATION_CANCELLED) {
    return Error("Sound server connection lost while " + std::string(what));
  }
  return status;
}

Expected<ServerInfo> Client::server_info() {
  struct Request {
    Client* client;
    ServerInfo info;
  } request{this, {}};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto& r = *static_cast<Request*>(data);
        if (info != nullptr) {
          r.info.default_source = info->default_source_name != nullptr ? info->default_source_name : "";
          r.info.default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
          r.info.cookie = info->cookie;
          r.info.name = info->server_name != nullptr ? info->server_name : "";
          r.info.version = info->server_version != nullptr ? info->server_version : "";
        }
        r.client->signal();
      },
      &request);
  if (Status status = wait_operation_locked(operation, "reading the server's defaults"); !status) {
    return std::move(status).error();
  }
  return request.info;
}

// The list includes the monitor sources of sinks; DeviceInfo::monitor tells them apart.
Expected<std::vector<DeviceInfo>> Client::sources() {
  Listing<DeviceInfo> listing{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        // device_info is overloaded, and the explicit template arguments pick the version for
        // sources. The lambda captures nothing because libpulse takes a plain function pointer, so
        // the listing travels through data.
        collect<pa_source_info, DeviceInfo>(info, eol, *static_cast<Listing<DeviceInfo>*>(data), &device_info);
      },
      &listing);
  if (Status status = wait_operation_locked(operation, "listing sources"); !status) return std::move(status).error();
  // Without the move the records would be copied, since a member of a local is not moved
  // implicitly on return.
  return std::move(listing.records);
}

Expected<std::vector<DeviceInfo>> Client::sinks() {
  Listing<DeviceInfo> listing{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        collect<pa_sink_info, DeviceInfo>(info, eol, *static_cast<Listing<DeviceInfo>*>(data), &device_info);
      },
      &listing);
  if (Status status = wait_operation_locked(operation, "listing sinks"); !status) return std::move(status).error();
  return std::move(listing.records);
}

Expected<std::vector<ModuleInfo>> Client::modules() {
  Listing<ModuleInfo> listing{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_module_info_list(
      context_,
      [](pa_context*, const pa_module_info* info, int eol, void* data) {
        collect<pa_module_info, ModuleInfo>(info, eol, *static_cast<Listing<ModuleInfo>*>(data), &module_info);
      },
      &listing);
  if (Status status = wait_operation_locked(operation, "listing modules"); !status) return std::move(status).error();
  return std::move(listing.records);
}

Expected<std::vector<ClientInfo>> Client::clients() {
  Listing<ClientInfo> listing{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_client_info_list(
      context_,
      [](pa_context*, const pa_client_info* info, int eol, void* data) {
        collect<pa_client_info, ClientInfo>(info, eol, *static_cast<Listing<ClientInfo>*>(data), &client_info);
      },
      &listing);
  if (Status status = wait_operation_locked(operation, "listing clients"); !status) return std::move(status).error();
  return std::move(listing.records);
}

Expected<std::vector<SourceOutputInfo>> Client::source_outputs() {
  Listing<SourceOutputInfo> listing{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_source_output_info_list(
      context_,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        collect<pa_source_output_info, SourceOutputInfo>(info, eol, *static_cast<Listing<SourceOutputInfo>*>(data),
                                                         &source_output_info);
      },
      &listing);
  if (Status status = wait_operation_locked(operation, "listing recording streams"); !status) {
    return std::move(status).error();
  }
  return std::move(listing.records);
}

// Needs no round trip and so no wait: the context has known its index since the connection was
// made.
std::uint32_t Client::index() const {
  Lock lock(*this);
  return pa_context_get_index(context_);
}

// The replace mode overwrites this one key and leaves the connection's other properties as they
// are.
Status Client::set_property(const std::string& key, const std::string& value) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, key.c_str(), value.c_str());
  pa_operation* operation = pa_context_proplist_update(context_, PA_UPDATE_REPLACE, properties, &on_success, &outcome);
  pa_proplist_free(properties);
  if (Status status = wait_operation_locked(operation, "setting a client property"); !status) return status;
  if (!outcome.success) return Error("The sound server refused the client property " + key);
  return {};
}

// The index returned is what unload_module takes. Giving up after the timeout cancels only the
// callback, not the request: the server may still load the module, and the caller then has no
// index for it.
Expected<std::uint32_t> Client::load_module(const std::string& name, const std::string& arguments) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_load_module(context_, name.c_str(), arguments.c_str(), &on_index, &outcome);
  if (Status status = wait_operation_locked(operation, "loading " + name); !status) return std::move(status).error();
  // The lock is still held here, as reading the context's last error requires.
  if (!outcome.success) return Error("The sound server refused to load " + name + ": " + last_error_locked());
  return outcome.index;
}

Status Client::unload_module(std::uint32_t index) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_unload_module(context_, index, &on_success, &outcome);
  if (Status status = wait_operation_locked(operation, "unloading a module"); !status) return status;
  if (!outcome.success) return Error("The sound server refused to unload module " + std::to_string(index));
  return {};
}

// Expects the server's identifier, as in DeviceInfo::name, not the description shown to users.
Status Client::set_default_source(const std::string& name) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_set_default_source(context_, name.c_str(), &on_success, &outcome);
  if (Status status = wait_operation_locked(operation, "setting the default source"); !status) return status;
  if (!outcome.success) return Error("The sound server refused " + name + " as its default source");
  return {};
}

Status Client::set_default_sink(const std::string& name) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_set_default_sink(context_, name.c_str(), &on_success, &outcome);
  if (Status status = wait_operation_locked(operation, "setting the default sink"); !status) return status;
  if (!outcome.success) return Error("The sound server refused " + name + " as its default sink");
  return {};
}

// The two numbers count different things but share a type, so swapping them compiles: (12, 3)
// moves recording stream 12 onto source 3.
Status Client::move_source_output(std::uint32_t index, std::uint32_t source) {
  Outcome outcome{this};
  Lock lock(*this);
  pa_operation* operation = pa_context_move_source_output_by_index(context_, index, source, &on_success, &outcome);
  if (Status status = wait_operation_locked(operation, "moving a recording stream"); !status) return status;
  if (!outcome.success) return Error("The sound server refused to move recording stream " + std::to_string(index));
  return {};
}

}  // namespace orvena::coreaudio::pulse
