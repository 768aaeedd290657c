// The virtual microphone driver as a bundle on disk: the copy the program
// carries among its resources, and the version a bundle declares in its
// Contents/Info.plist (found by a plain text search, never by parsing the
// property list, so that a damaged file gives no version instead of an error).
//
//   std::optional<std::filesystem::path> carried = resource_driver_path(resource_dir);
//   std::optional<std::string> version = read_bundle_version(plug_in_folder / kDriverBundleName);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvena::app::driver {

inline constexpr std::string_view kDriverBundleName = "ORVENAMicrophone.driver";
// Below the resource directory (the folder that holds the program).
inline constexpr std::string_view kResourceDriverPath = "resources/ORVENAMicrophone.driver";
// Inside a bundle: it must exist for the resource copy to count.
inline constexpr std::string_view kDriverExecutable = "Contents/MacOS/ORVENAMicrophone";
inline constexpr std::string_view kVersionFile = "Contents/Info.plist";

// The carried copy, when the resource folder is known and the copy's plug-in
// executable exists.
std::optional<std::filesystem::path> resource_driver_path(const std::optional<std::filesystem::path>& resource_dir);

// The text of the first <string> after <key>CFBundleVersion</key>, without
// the Unicode white space around it; none when the file cannot be read, is
// not UTF-8, or lacks a marker.
std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle);
// The same search over the text of an Info.plist.
std::optional<std::string> bundle_version_in(std::string_view info_plist);

// `text` without leading and trailing Unicode white space (the White_Space
// property). `text` is valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace orvena::app::driver
