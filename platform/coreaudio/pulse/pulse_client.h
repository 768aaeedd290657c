// A connection to the desktop's sound server through libpulse (PulseAudio, or
// PipeWire's PulseAudio server): its own loop thread, the blocking requests
// the device layer needs, and the lock that stream callbacks run under.
//
//   auto client = pulse::Client::connect({.name = "ORVENA"});
//   if (!client) return Error("No sound server", client.error());
//   auto sources = (*client)->sources();
//   (void)(*client)->set_default_source("alsa_input.usb-mic");
//
// Every blocking request gives up after the settings' timeout, and at once
// when the connection ends: a server that hangs or goes away is an error,
// never a hang. Requests must not be made on the loop thread (callbacks).
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::coreaudio::pulse {

struct ClientSettings {
  // A server address as libpulse takes it ("unix:/run/user/1000/pulse/native");
  // empty: the desktop's own (PULSE_SERVER, client.conf, the user's socket).
  // A server is never spawned.
  std::string server;
  std::string name = "ORVENA";
  std::chrono::milliseconds timeout{3000};
  // Above 0: the loop thread, which runs the streams' callbacks, asks for
  // first-in-first-out scheduling at this priority (and goes on without it
  // when refused), so that the audio threads it feeds do not wait for it.
  int realtime_priority = 0;
  // The loop thread's name (at most 15 bytes are kept).
  std::string thread_name = "orvena-pulse";
};

struct ServerInfo {
  std::string default_source;
  std::string default_sink;
  // Drawn anew by each start of the server: the same cookie, the same
  // server, whose indices still name the same things.
  std::uint32_t cookie = 0;
  // What the server says it is: "pulseaudio" / "16.1", or
  // "PulseAudio (on PipeWire 0.3.65)" / "15.0.0".
  std::string name;
  std::string version;
};

// A source or a sink.
struct DeviceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;         // the server's identifier
  std::string description;  // what the desktop shows
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  bool monitor = false;       // a sink's monitor source
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // for a monitor: its sink's index
  std::string published;      // the device's "orvena.published" property, or ""
  std::string bus;            // "device.bus": "usb", "bluetooth", "pci" ...
  std::string form_factor;    // "device.form_factor": "internal", "headset" ...
  std::string device_class;   // "device.class": "sound", "abstract", "filter" ...
  std::string factory_name;   // PipeWire's "factory.name": "support.null-audio-sink" ...
};

struct ModuleInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string argument;
};

// A recording stream (a source output) and the source it records.
struct SourceOutputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
};

// Another program's (or this one's) connection to the server.
struct ClientInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string process_id;  // "application.process.id", or ""
  std::string owns;        // the "orvena.owns" property, or ""
};

class Client {
 public:
  static Expected<std::unique_ptr<Client>> connect(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Holds the loop's lock: the context and the streams may be used while it lives.
  class Lock {
   public:
    explicit Lock(const Client& client) : loop_(client.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  // The loop's event functions (timers), with the lock held.
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  const ClientSettings& settings() const { return settings_; }
  bool in_loop_thread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
  // False once the connection failed or the server went away.
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // Whether the server is PipeWire's PulseAudio server, as it said when the
  // connection was made.
  bool on_pipewire() const { return on_pipewire_; }

  // With the lock held, not on the loop thread: waits until `done()` is true,
  // the connection ends or the timeout passes. Callbacks that make done()
  // true call signal().
  Status wait_locked(const std::function<bool()>& done, std::string_view what);
  // Wakes wait_locked. Loop thread.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  Expected<ServerInfo> server_info();
  Expected<std::vector<DeviceInfo>> sources();
  Expected<std::vector<DeviceInfo>> sinks();
  Expected<std::vector<ModuleInfo>> modules();
  Expected<std::vector<ClientInfo>> clients();
  Expected<std::vector<SourceOutputInfo>> source_outputs();
  // This connection's index among the server's clients.
  std::uint32_t index() const;
  // Sets a property of this connection, which every client can read.
  Status set_property(const std::string& key, const std::string& value);
  Expected<std::uint32_t> load_module(const std::string& name, const std::string& arguments);
  Status unload_module(std::uint32_t index);
  Status set_default_source(const std::string& name);
  Status set_default_sink(const std::string& name);
  // Moves a recording stream onto another source.
  Status move_source_output(std::uint32_t index, std::uint32_t source);

  // Called on the loop thread, once, when an established connection ends.
  void set_disconnect_handler(std::function<void()> handler);

  // With the lock held: the context's last error as text.
  std::string last_error_locked() const;

 private:
  explicit Client(ClientSettings settings);
  Status wait_operation_locked(pa_operation* operation, std::string_view what);
  static void on_state(pa_context* context, void* self);

  ClientSettings settings_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> connected_{false};
  bool on_pipewire_ = false;  // set before connect() returns the client
  bool ended_ = false;  // loop thread
  std::function<void()> disconnect_handler_;
};

// Reads a device from either kind of info record (the fields they share).
DeviceInfo device_info(const pa_source_info& info);
DeviceInfo device_info(const pa_sink_info& info);

}  // namespace orvena::coreaudio::pulse
