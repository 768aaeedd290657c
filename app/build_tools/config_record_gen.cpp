// Build step: turns app/orvena.conf.json into a C++ source defining
// app_config_record(), so the program carries its configuration compiled
// in. Unknown members are refused, so a typo fails the build instead of
// being ignored. The first PNG among the bundle's icons (paths relative to
// the configuration file) goes in decoded, as the windows' default icon: a
// missing or damaged file fails the build.
//
//   config_record_gen orvena.conf.json app_config_record.cpp
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

void only(const Json& object, std::set<std::string> allowed, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) throw std::runtime_error("unknown member " + where + "." + key);
  }
}

std::string literal(const std::string& text) {
  std::string out = Json(text).dump(-1, ' ', false);
  if (out.find("\\u") != std::string::npos) throw std::runtime_error("control character in " + out);
  return out;
}

std::string strings(const Json& list) {
  std::string out = "{";
  for (const Json& item : list) out += literal(item.get<std::string>()) + ", ";
  return out + "}";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// The first PNG of the bundle's icons as a desktop::Rgba initialiser; "{}"
// when there is none.
std::string window_icon(const Json& icons, const std::filesystem::path& folder) {
  for (const Json& icon : icons) {
    const std::string name = icon.get<std::string>();
    if (!name.ends_with(".png")) continue;
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the icon " + name);
    const std::vector<unsigned char> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<std::uint8_t> rgba;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) != 0) {
      image.format = PNG_FORMAT_RGBA;
      rgba.resize(PNG_IMAGE_SIZE(image));
      png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr);
    }
    if (PNG_IMAGE_FAILED(image)) {
      const std::string message = image.message;
      png_image_free(&image);
      throw std::runtime_error("the icon " + name + " is not a valid PNG: " + message);
    }
    std::ostringstream out;
    out << "{.width = " << image.width << ", .height = " << image.height << ", .pixels = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) out << (i % 24 == 0 ? "\n          " : "") << int(rgba[i]) << ",";
    out << "}}";
    return out.str();
  }
  return "{}";
}

std::string window(const Json& w) {
  only(w, {"label", "url", "create", "visible", "title", "width", "height", "minWidth", "minHeight", "maxWidth",
           "maxHeight", "resizable", "decorations", "zoomHotkeysEnabled", "dragDropEnabled"},
       "window");
  std::ostringstream out;
  out << "{.label = " << literal(w.at("label")) << ", .url = " << literal(w.at("url"))
      << ", .create = " << boolean(w.value("create", true)) << ", .visible = " << boolean(w.value("visible", true))
      << ", .title = " << literal(w.at("title")) << ", .width = " << w.at("width").get<int>()
      << ", .height = " << w.at("height").get<int>() << ", .min_width = " << w.value("minWidth", 0)
      << ", .min_height = " << w.value("minHeight", 0) << ", .max_width = " << w.value("maxWidth", 0)
      << ", .max_height = " << w.value("maxHeight", 0) << ", .resizable = " << boolean(w.value("resizable", true))
      << ", .decorations = " << boolean(w.value("decorations", true))
      << ", .zoom_hotkeys = " << boolean(w.value("zoomHotkeysEnabled", false))
      << ", .drag_drop = " << boolean(w.value("dragDropEnabled", true)) << "}";
  return out.str();
}

std::string generate(const Json& config, const std::filesystem::path& folder) {
  only(config, {"productName", "version", "identifier", "mainBinaryName", "app", "build", "bundle", "plugins",
                "capabilities"},
       "");
  const Json& app = config.at("app");
  only(app, {"windows", "security"}, "app");
  const Json& capability = config.at("capabilities").at(0);
  if (config.at("capabilities").size() != 1) throw std::runtime_error("exactly one capability is supported");
  only(capability, {"identifier", "windows", "local", "permissions"}, "capabilities[0]");

  std::ostringstream out;
  out << "// Generated from app/orvena.conf.json by config_record_gen. Do not edit.\n"
      << "#include \"app/app_config.h\"\n\nnamespace orvena::app {\n\n"
      << "const AppConfigRecord& app_config_record() {\n  static const AppConfigRecord record{\n"
      << "      .product_name = " << literal(config.at("productName")) << ",\n"
      << "      .version = " << literal(config.at("version")) << ",\n"
      << "      .identifier = " << literal(config.at("identifier")) << ",\n"
      << "      .main_binary_name = " << literal(config.at("mainBinaryName")) << ",\n"
      << "      .windows = {";
  for (const Json& w : app.at("windows")) out << window(w) << ", ";
  out << "},\n      .csp = {";
  for (const Json& directive : app.at("security").at("csp")) {
    out << "{" << literal(directive.at(0)) << ", " << literal(directive.at(1)) << "}, ";
  }
  out << "},\n      .asset_keys = " << strings(config.at("build").at("assets")) << ",\n"
      << "      .bundle_icons = " << strings(config.at("bundle").at("icon")) << ",\n"
      << "      .window_icon = " << window_icon(config.at("bundle").at("icon"), folder) << ",\n"
      << "      .minimum_system_version = " << literal(config.at("bundle").at("minimumSystemVersion")) << ",\n"
      << "      .updater_endpoints = " << strings(config.at("plugins").at("updater").at("endpoints")) << ",\n"
      << "      .updater_pubkey = " << literal(config.at("plugins").at("updater").at("pubkey")) << ",\n"
      << "      .permission_windows = " << strings(capability.at("windows")) << ",\n"
      << "      .permission_local_only = " << boolean(capability.at("local")) << ",\n"
      << "      .permissions = " << strings(capability.at("permissions")) << ",\n"
      << "  };\n  return record;\n}\n\n}  // namespace orvena::app\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: config_record_gen CONFIG.json OUT.cpp\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const std::string source = generate(Json::parse(in), std::filesystem::path(argv[1]).parent_path());
    std::ofstream(argv[2], std::ios::binary) << source;
  } catch (const std::exception& e) {
    std::cerr << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
