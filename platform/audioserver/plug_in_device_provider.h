// The audio server's plug-ins as a device provider of the CoreAudio stand-in:
// installed beside the other providers, it loads the plug-in folder when the
// HAL attaches it, gives every plug-in object a global id from the HAL, answers
// the HAL's property calls through the audio server, and lets the HAL's I/O
// threads run the plug-in devices. Programs then find "ORVENA Output" and
// "ORVENA Microphone" like any other device.
//
//   auto plug_ins = std::make_shared<PlugInDeviceProvider>(AudioServerSettings{.plug_in_folder = folder});
//   coreaudio::install_providers({simulated, plug_ins});
//   ...
//   (void)plug_ins->restart();   // after installing a new driver bundle
#pragma once

#include <memory>

#include "platform/audioserver/audio_server.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::audioserver {

class PlugInDeviceProvider final : public coreaudio::DeviceProvider, private ObjectPublisher {
 public:
  // `settings.mode` and `settings.publisher` are set by the provider.
  explicit PlugInDeviceProvider(AudioServerSettings settings);
  ~PlugInDeviceProvider() override;

  // Restarts the audio server: the plug-ins' devices leave the device list
  // ('livn' changes, device list changes) and come back under new ids.
  Status restart();
  // Waits until configuration changes the plug-ins asked for have been made.
  void wait_for_control_work();
  // Null until attached; bundles that failed to load are in its load_errors().
  AudioServer* server() { return server_.get(); }

  // coreaudio::DeviceProvider
  void attach(coreaudio::ProviderHost& host) override;
  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* settable) override;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32* io_size, void* data) override;
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 size, const void* data) override;
  coreaudio::DeviceIo* device_io(AudioObjectID device) override;
  Expected<std::unique_ptr<coreaudio::DrivenClock>> drive_clock(AudioObjectID device) override;
  std::shared_ptr<coreaudio::DrivenOutput> driven_output(AudioObjectID device) override;

 private:
  // ObjectPublisher
  AudioObjectID publish(AudioClassID class_id) override;
  void withdraw(AudioObjectID object) override;
  void properties_changed(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) override;

  AudioServerSettings settings_;
  coreaudio::ProviderHost* host_ = nullptr;
  std::unique_ptr<AudioServer> server_;
};

}  // namespace orvena::audioserver
