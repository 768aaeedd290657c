// Loading one audio-server plug-in bundle the way the audio server does: read
// its bundle description, load its executable, call the factory it lists for
// the audio-server plug-in type and ask the result for the driver interface.
//
//   auto plug_in = LoadedPlugIn::load(folder / "ORVENAMicrophone.driver");
//   if (!plug_in) return Error("Failed to load plug-in", plug_in.error());
//   AudioServerPlugInDriverRef driver = (*plug_in)->driver();
//   (*driver)->Initialize(driver, host);
#pragma once

#include <filesystem>
#include <memory>

#include "common/error.h"
#include "platform/audioserver/bundle_description.h"
#include "platform/audioserverplugin/audio_server_plugin.h"

namespace orvena::audioserver {

class LoadedPlugIn {
 public:
  // Holds one reference to the driver interface on success.
  static Expected<std::unique_ptr<LoadedPlugIn>> load(const std::filesystem::path& bundle);
  // Releases the reference and unloads the executable. The caller first makes
  // sure no call into the plug-in can still happen (I/O stopped, queued work
  // run).
  ~LoadedPlugIn();
  LoadedPlugIn(const LoadedPlugIn&) = delete;
  LoadedPlugIn& operator=(const LoadedPlugIn&) = delete;

  AudioServerPlugInDriverRef driver() const { return driver_; }
  const std::filesystem::path& bundle() const { return bundle_; }
  const BundleDescription& description() const { return description_; }

 private:
  LoadedPlugIn(std::filesystem::path bundle, BundleDescription description, void* library,
               AudioServerPlugInDriverRef driver);

  std::filesystem::path bundle_;
  BundleDescription description_;
  void* library_;
  AudioServerPlugInDriverRef driver_;
};

}  // namespace orvena::audioserver
