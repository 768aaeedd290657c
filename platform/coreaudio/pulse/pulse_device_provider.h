// The desktop sound server's devices as a device provider of the HAL: its
// sources are input devices and its sinks output devices, named by their
// descriptions (what the desktop shows), with their channels and rate.
//
//   auto pulse = PulseDeviceProvider::connect({});   // an error when no server is reachable
//   if (pulse) coreaudio::install_providers({*pulse, plug_ins});
//
// What the server says reaches the HAL as the simulated devices' changes do:
// a device that appears joins the device list; one that goes away reports
// 'livn' and leaves it; the server's default source and sink are the HAL's
// default input and output. A client that sets the HAL's default input or
// output sets the server's default source or sink: for one of these devices,
// or for another provider's device that the program published into the
// server under the same name ("ORVENA Microphone", see
// audioserver/sound_server_microphone.h).
//
// A client that sets the HAL's default input to "ORVENA Microphone" while
// the program's own publication is not in the server (not yet, not any
// more, or only another program's) is refused: the server's default would
// not be it.
//
// The HAL's device list starts with the server's default source and sink as
// they were at connection; the others follow in the server's order, and a
// device that appears later joins at the end.
//
// A null sink's monitor is the desktop's virtual cable: what programs play
// into the sink can be recorded there. It is an input device named
// "<sink description> (câble virtuel)" (with ", <sink name>" before the
// bracket when another null sink's monitor has that name already), a name
// the engine counts as virtual. A null sink is what PulseAudio marks as
// "abstract", or what PipeWire made with its null sink factory and left
// without a class. Not listed: other monitors (the sound of speakers, no
// microphone) and the devices the program published itself (the
// "orvena.published" property), whose originals the HAL already lists.
//
// When the server goes away every device goes with it, and the streams stop
// delivering; the provider then tries to connect again every second, and
// when the server is back (at the same address) its devices join the HAL
// anew, under new ids, as devices plugged in do.
//
// Threads: the server's events are handled on the client's loop thread;
// property calls are answered from a table under a mutex, never waiting for
// the server.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/pulse/pulse_client.h"
#include "platform/coreaudio/pulse/pulse_device_io.h"
#include "platform/coreaudio/pulse/reconnector.h"

namespace orvena::coreaudio::pulse {

class PulseDeviceProvider final : public DeviceProvider {
 public:
  // Fails (after the settings' timeout at most) when no server is reachable.
  static Expected<std::shared_ptr<PulseDeviceProvider>> connect(ClientSettings settings);
  ~PulseDeviceProvider() override;

  bool connected() const;
  // Makes the HAL's defaults the server's again. A default that is a device
  // the program published stands for another provider's device, which the
  // HAL lists only once that provider is installed: call this after
  // install_providers().
  void follow_server_defaults();
  // What every stream so far lost or made up.
  AudioDeviceIOSlips slips() const;
  // The server's name of the source the program itself publishes now, or
  // "" while there is none: only that one stands for the driver's device.
  void set_own_published_source(std::string name);

  // DeviceProvider
  void attach(ProviderHost& host) override;
  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* settable) override;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32* io_size, void* data) override;
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 size, const void* data) override;
  DeviceIo* device_io(AudioObjectID device) override;
  OSStatus default_device_requested(AudioObjectPropertyScope scope, AudioObjectID device) override;

 private:
  struct Device;
  explicit PulseDeviceProvider(std::unique_ptr<Client> client);

  // Loop thread.
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void on_server(pa_context* context, const pa_server_info* info, void* self);
  void request_device_lists();
  void upsert(const DeviceInfo& info, bool input);
  void remove(bool input, std::uint32_t index);
  void follow_server_default(bool input, const std::string& name);
  void lose_everything();
  void initial_reply_done();
  // Subscribes to the server's events and lists its devices (waits for them).
  void subscribe_and_list();
  // The reconnecting thread: a new connection takes the place of the old one.
  Reconnector::Attempt reconnect();
  // Frees the devices that went away once the HAL is done with their I/O,
  // and the connections no device uses any more. Not on a loop thread.
  void free_retired();
  Client& client() const;

  std::shared_ptr<Device> find_locked(AudioObjectID object) const;
  std::optional<std::string> hal_name_locked(const Device& device) const;
  void publish_locked(Device& device);
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
               bool size_only);

  const ClientSettings settings_;
  ProviderHost* host_ = nullptr;
  std::unique_ptr<Reconnector> reconnector_;
  // Under the client's lock (the current client's).
  bool shutting_down_ = false;
  bool lists_requested_ = false;
  int initial_replies_pending_ = 0;
  std::string default_source_;
  std::string default_sink_;

  mutable std::mutex mutex_;  // the connection and the tables below
  std::unique_ptr<Client> client_;
  // Connections the server ended: the streams of retired devices were made on them.
  std::vector<std::unique_ptr<Client>> ended_clients_;
  std::vector<std::shared_ptr<Device>> devices_;
  // Devices that went away: the HAL may still run their I/O until their units stop.
  std::vector<std::shared_ptr<Device>> retired_;
  std::string own_published_source_;
};

// Whether a sink is a null sink, by what each server reports of one.
bool is_null_sink(const DeviceInfo& info);
// The transport a sound-server device reports, from its bus, form factor and class.
UInt32 transport_of(const DeviceInfo& info);

}  // namespace orvena::coreaudio::pulse
