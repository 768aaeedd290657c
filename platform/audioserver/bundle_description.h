// The bundle description of a plug-in bundle (Contents/Info.plist, an XML
// property list): what the audio server needs to find the plug-in's factory.
//
//   auto description = read_bundle_description(bundle / "Contents/Info.plist");
//   if (!description) return Error("Failed to read plug-in bundle", description.error());
//   auto factory = description->factory_function_for_type(kAudioServerPlugInTypeUUIDText);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvena::audioserver {

struct BundleDescription {
  std::string executable;  // CFBundleExecutable
  std::string version;     // CFBundleVersion, empty when absent
  // CFPlugInFactories: factory UUID text -> exported function name.
  std::vector<std::pair<std::string, std::string>> factories;
  // CFPlugInTypes: plug-in type UUID text -> factory UUID texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> types;

  // The function name of the first factory listed for `type_uuid` that has
  // one. UUIDs compare by value, so letter case does not matter.
  std::optional<std::string> factory_function_for_type(const std::string& type_uuid) const;
};

Expected<BundleDescription> read_bundle_description(const std::filesystem::path& info_plist);
// The same from the property list's text; `name` stands for it in errors.
Expected<BundleDescription> parse_bundle_description(std::string_view xml, const std::string& name);

}  // namespace orvena::audioserver
