#include "platform/coreaudio/sim/sim_config.h"

#include <fstream>
#include <sstream>

#include "common/json.h"

namespace orvena::coreaudio::sim {
namespace {

Expected<UInt32> four_char_code(const std::string& text) {
  if (text.size() != 4) return Error("transport must be four characters: '" + text + "'");
  UInt32 code = 0;
  for (char c : text) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

Expected<DeviceFormat> device_format(const std::string& text) {
  if (text == "F32") return DeviceFormat::kF32;
  if (text == "I16") return DeviceFormat::kI16;
  if (text == "I24") return DeviceFormat::kI24;
  if (text == "I32") return DeviceFormat::kI32;
  return Error("unknown format '" + text + "' (F32, I16, I24 or I32)");
}

Expected<SourceConfig> source(const Json& json) {
  SourceConfig config;
  const std::string type = json.value("type", std::string("voice"));
  if (type == "voice") config.kind = SourceKind::kVoice;
  else if (type == "tone") config.kind = SourceKind::kTone;
  else if (type == "noise") config.kind = SourceKind::kNoise;
  else if (type == "silence") config.kind = SourceKind::kSilence;
  else if (type == "wav") config.kind = SourceKind::kWav;
  else return Error("unknown source type '" + type + "'");
  config.path = json.value("path", std::string());
  config.frequency = json.value("frequency", config.frequency);
  config.level = json.value("level", config.level);
  if (config.kind == SourceKind::kWav && config.path.empty()) return Error("a wav source needs a path");
  return config;
}

Expected<SinkConfig> sink(const Json& json) {
  SinkConfig config;
  const std::string type = json.value("type", std::string("discard"));
  if (type == "discard") config.kind = SinkKind::kDiscard;
  else if (type == "memory") config.kind = SinkKind::kMemory;
  else if (type == "wav") config.kind = SinkKind::kWav;
  else return Error("unknown sink type '" + type + "'");
  config.path = json.value("path", std::string());
  config.seconds = json.value("seconds", config.seconds);
  if (config.kind == SinkKind::kWav && config.path.empty()) return Error("a wav sink needs a path");
  return config;
}

Expected<SimulatedDeviceConfig> device(const Json& json) {
  SimulatedDeviceConfig config;
  if (!json.contains("name") || !json["name"].is_string()) return Error("a device needs a name");
  config.name = json["name"].get<std::string>();
  config.input_channels = json.value("input_channels", config.input_channels);
  config.output_channels = json.value("output_channels", config.output_channels);
  if (config.input_channels == 0 && config.output_channels == 0) return Error("device '" + config.name + "' has no channels");
  config.sample_rate = json.value("sample_rate", config.sample_rate);
  if (json.contains("rates")) {
    for (const Json& rate : json["rates"]) {
      if (rate.is_array() && rate.size() == 2) {
        config.available_rates.push_back({rate[0].get<double>(), rate[1].get<double>()});
      } else {
        config.available_rates.push_back({rate.get<double>(), rate.get<double>()});
      }
    }
  }
  auto format = device_format(json.value("format", std::string("F32")));
  if (!format) return format.error();
  config.format = *format;
  config.buffer_frames = json.value("buffer_frames", config.buffer_frames);
  if (json.contains("buffer_frame_range")) {
    config.min_buffer_frames = json["buffer_frame_range"].at(0).get<UInt32>();
    config.max_buffer_frames = json["buffer_frame_range"].at(1).get<UInt32>();
  }
  if (config.buffer_frames < config.min_buffer_frames || config.buffer_frames > config.max_buffer_frames) {
    return Error("device '" + config.name + "' has a buffer size outside its range");
  }
  auto transport = four_char_code(json.value("transport", std::string("bltn")));
  if (!transport) return transport.error();
  config.transport = *transport;
  config.default_input = json.value("default_input", false);
  config.default_output = json.value("default_output", false);
  config.drift_ppm = json.value("drift_ppm", 0.0);
  if (json.contains("source")) {
    auto parsed = source(json["source"]);
    if (!parsed) return parsed.error();
    config.source = *parsed;
  }
  if (json.contains("sink")) {
    auto parsed = sink(json["sink"]);
    if (!parsed) return parsed.error();
    config.sink = *parsed;
  }
  return config;
}

}  // namespace

Expected<SimulatedSystemConfig> parse_sim_config(std::string_view json_text) {
  auto json = parse_json(json_text, "simulated devices");
  if (!json) return json.error();
  try {
    SimulatedSystemConfig config;
    config.loopback = json->value("loopback", false);
    if (json->contains("devices")) {
      for (const Json& entry : (*json)["devices"]) {
        auto parsed = device(entry);
        if (!parsed) return Error("Invalid simulated device", parsed.error());
        config.devices.push_back(std::move(*parsed));
      }
    }
    return config;
  } catch (const Json::exception& e) {
    return Error("Invalid simulated devices", Error(e.what()));
  }
}

Expected<SimulatedSystemConfig> load_sim_config(const std::string& path) {
  std::ifstream file(path);
  if (!file) return Error("Cannot read simulated devices file " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return parse_sim_config(text.str());
}

}  // namespace orvena::coreaudio::sim
