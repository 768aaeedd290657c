/*
 * Turns the JSON description of the simulated devices into a checked configuration, or into an
 * error that says which device and member is wrong. Loading reads the file and passes its text to
 * the parser, which checks the top level and then each device in turn, with helpers for its rates,
 * source and sink. One bad value refuses the whole set. Some members are read in a fixed order,
 * because the limits of later ones depend on earlier ones. Members no function asks for are
 * ignored.
 */
#include "platform/coreaudio/sim/sim_config.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/json.h"

namespace orvena::coreaudio::sim {
namespace {

// What a device file may ask for. Every buffer the simulator sizes from these
// numbers stays small, and no device thread runs a cycle of zero frames or a
// clock that stands still or runs backwards.
constexpr UInt32 kMaxChannels = 64;
constexpr UInt32 kMaxBufferFrames = 16384;
constexpr double kMaxDriftPpm = 10000.0;  // 1 %
// Half the highest simulated rate, so 192000 Hz. The limit does not depend on the rate of the
// device at hand.
constexpr double kMaxToneFrequency = kMaxSimulatedRate / 2;
constexpr double kMaxSinkSeconds = 3600.0;
// A memory sink keeps seconds × rate × channels samples: at most 256 MB.
constexpr std::uint64_t kMaxMemorySinkSamples = std::uint64_t{1} << 26;

// The members of one JSON object, each checked as it is read; errors start
// with the member's name ("sink.seconds: ...").
class Members {
 public:
  // Keeps a reference to the object, which must therefore outlive this reader. The prefix ends in
  // a dot for nested objects and is empty at the top level and for a device.
  Members(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  bool has(const char* name) const { return object_.contains(name); }
  const Json& at(const char* name) const { return object_.at(name); }
  std::string field(const char* name) const { return prefix_ + name; }

  // Appends the offending value, as in "sink.seconds: must be a number from 0 to 3600, got 5000".
  // It looks the member up to do so, so the member has to be present.
  Error error(const char* name, const std::string& what) const {
    return Error(field(name) + ": " + what + ", got " + object_.at(name).dump());
  }

  // A finite number from `min` to `max`.
  Expected<double> number(const char* name, double fallback, double min, double max) const {
    // The fallback is returned without a range check, here and in whole(). A caller whose limits
    // can vary has to check its default itself, as device() does for buffer_frames.
    if (!has(name)) return fallback;
    const Json& value = at(name);
    // Asks whether the value is inside the range and negates that, so a value that is not a number
    // fails as well. The type test comes first because get<double>() is meant for numbers.
    if (!value.is_number() || !(value.get<double>() >= min && value.get<double>() <= max)) {
      return error(name, "must be a number from " + text(min) + " to " + text(max));
    }
    return value.get<double>();
  }

  // A whole number from `min` to `max` (1 and 1.0 alike; 1.5, -1 and 1e30 not).
  Expected<UInt32> whole(const char* name, UInt32 fallback, UInt32 min, UInt32 max) const {
    if (!has(name)) return fallback;
    auto value = whole_value(at(name), min, max);
    // whole_value() knows no member name, so its message is wrapped here with the name and the
    // value.
    if (!value) return error(name, value.error().message());
    return value;
  }

  Expected<bool> flag(const char* name, bool fallback) const {
    if (!has(name)) return fallback;
    if (!at(name).is_boolean()) return error(name, "must be true or false");
    return at(name).get<bool>();
  }

  Expected<std::string> string(const char* name, std::string fallback) const {
    if (!has(name)) return fallback;
    if (!at(name).is_string()) return error(name, "must be a string");
    return at(name).get<std::string>();
  }

  // Static and without a name, so it also serves the elements of an array such as
  // buffer_frame_range.
  static Expected<UInt32> whole_value(const Json& value, UInt32 min, UInt32 max) {
    const std::string range = "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!value.is_number()) return Error(range);
    // A double holds every UInt32 exactly, so reading the value this way loses nothing for numbers
    // that pass.
    const double number = value.get<double>();
    // The range test also protects the cast below: converting 1e30 to UInt32 would be undefined
    // behaviour.
    if (!(number >= min && number <= max) || number != std::floor(number)) return Error(range);
    return static_cast<UInt32>(number);
  }

  // Stream output drops trailing zeros: 384000 prints as "384000", where std::to_string would
  // print "384000.000000".
  static std::string text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

 private:
  const Json& object_;
  std::string prefix_;
};

// Counts bytes, so a short code needs its padding: "usb " passes and "usb" does not.
Expected<UInt32> four_char_code(const std::string& text) {
  if (text.size() != 4) return Error("transport: must be four characters, got '" + text + "'");
  UInt32 code = 0;
  // The first character ends up in the highest byte: "bltn" becomes 0x626C746E. The cast to
  // unsigned char keeps a byte of 0x80 or more from being sign-extended over the characters before
  // it.
  for (char c : text) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

Expected<DeviceFormat> device_format(const std::string& text) {
  if (text == "F32") return DeviceFormat::kF32;
  if (text == "I16") return DeviceFormat::kI16;
  if (text == "I24") return DeviceFormat::kI24;
  if (text == "I32") return DeviceFormat::kI32;
  return Error("format: unknown format '" + text + "' (F32, I16, I24 or I32)");
}

// Every member is checked whatever the type is, so a level of 2 is refused even for a wav source.
// A fed source cannot be asked for in a file; it has to be set in code.
Expected<SourceConfig> source(const Json& json) {
  if (!json.is_object()) return Error("source: must be an object, got " + json.dump());
  const Members m(json, "source.");
  SourceConfig config;
  auto type = m.string("type", "voice");
  if (!type) return type.error();
  if (*type == "voice") config.kind = SourceKind::kVoice;
  else if (*type == "tone") config.kind = SourceKind::kTone;
  else if (*type == "noise") config.kind = SourceKind::kNoise;
  else if (*type == "silence") config.kind = SourceKind::kSilence;
  else if (*type == "wav") config.kind = SourceKind::kWav;
  else return Error("source.type: unknown source type '" + *type + "'");
  auto path = m.string("path", "");
  auto frequency = m.number("frequency", config.frequency, 0.0, kMaxToneFrequency);
  auto level = m.number("level", config.level, 0.0, 1.0);
  if (!path) return path.error();
  if (!frequency) return frequency.error();
  if (!level) return level.error();
  config.path = *path;
  config.frequency = *frequency;
  config.level = *level;
  if (config.kind == SourceKind::kWav && config.path.empty()) return Error("source.path: a wav source needs a path");
  return config;
}

// The rate and the output channel count are needed to limit a memory sink, so the caller must have
// read both already.
Expected<SinkConfig> sink(const Json& json, double sample_rate, UInt32 channels) {
  if (!json.is_object()) return Error("sink: must be an object, got " + json.dump());
  const Members m(json, "sink.");
  SinkConfig config;
  auto type = m.string("type", "discard");
  if (!type) return type.error();
  if (*type == "discard") config.kind = SinkKind::kDiscard;
  else if (*type == "memory") config.kind = SinkKind::kMemory;
  else if (*type == "wav") config.kind = SinkKind::kWav;
  else return Error("sink.type: unknown sink type '" + *type + "'");
  auto path = m.string("path", "");
  auto seconds = m.number("seconds", config.seconds, 0.0, kMaxSinkSeconds);
  if (!path) return path.error();
  if (!seconds) return seconds.error();
  config.path = *path;
  config.seconds = *seconds;
  if (config.kind == SinkKind::kWav && config.path.empty()) return Error("sink.path: a wav sink needs a path");
  // Computed in double, so the product cannot wrap. At 48000 Hz on 2 channels, 600 seconds are
  // 57600000 samples and pass, while 700 seconds are 67200000 and exceed 2^26 = 67108864. A wav
  // sink has no such limit, since its samples go to disk.
  if (config.kind == SinkKind::kMemory &&
      config.seconds * sample_rate * channels > static_cast<double>(kMaxMemorySinkSamples)) {
    return m.error("seconds", "keeps more than " + std::to_string(kMaxMemorySinkSamples) + " samples at " +
                                  Members::text(sample_rate) + " Hz on " + std::to_string(channels) + " channels");
  }
  return config;
}

// "rates": single rates and [minimum, maximum] ranges, each within the
// simulated range.
Expected<std::vector<AudioValueRange>> rates(const Json& json) {
  const std::string range =
      "must hold rates from " + Members::text(kMinSimulatedRate) + " to " + Members::text(kMaxSimulatedRate) +
      " Hz or [minimum, maximum] ranges of them";
  if (!json.is_array()) return Error("rates: " + range + ", got " + json.dump());
  // The number test guards the conversions after it, so a string or an array simply counts as no
  // rate.
  const auto rate = [](const Json& value) {
    return value.is_number() && value.get<double>() >= kMinSimulatedRate && value.get<double>() <= kMaxSimulatedRate;
  };
  std::vector<AudioValueRange> out;
  for (const Json& entry : json) {
    if (rate(entry)) {
      // A single rate becomes a range with equal ends, so the device needs to compare ranges
      // alone: 48000 is stored as {48000, 48000}.
      out.push_back({entry.get<double>(), entry.get<double>()});
    } else if (entry.is_array() && entry.size() == 2 && rate(entry[0]) && rate(entry[1]) &&
               entry[0].get<double>() <= entry[1].get<double>()) {
      out.push_back({entry[0].get<double>(), entry[1].get<double>()});
    } else {
      return Error("rates: " + range + ", got " + entry.dump());
    }
  }
  return out;
}

Expected<SimulatedDeviceConfig> device(const Json& json) {
  if (!json.is_object()) return Error("a device must be an object, got " + json.dump());
  if (!json.contains("name") || !json["name"].is_string()) return Error("name: a device needs a name");
  SimulatedDeviceConfig config;
  config.name = json["name"].get<std::string>();
  const Members m(json, "");

  // Both counts default to 0, so a device has to give at least one of them; the check below
  // refuses a device with neither.
  auto input_channels = m.whole("input_channels", 0, 0, kMaxChannels);
  if (!input_channels) return input_channels.error();
  auto output_channels = m.whole("output_channels", 0, 0, kMaxChannels);
  if (!output_channels) return output_channels.error();
  config.input_channels = *input_channels;
  config.output_channels = *output_channels;
  if (config.input_channels == 0 && config.output_channels == 0) {
    return Error("input_channels, output_channels: the device has no channels");
  }
  // Read before the sink, whose sample limit is computed from it.
  auto sample_rate = m.number("sample_rate", config.sample_rate, kMinSimulatedRate, kMaxSimulatedRate);
  if (!sample_rate) return sample_rate.error();
  config.sample_rate = *sample_rate;
  if (m.has("rates")) {
    auto available = rates(m.at("rates"));
    if (!available) return available.error();
    config.available_rates = std::move(*available);
  }
  auto format_name = m.string("format", "F32");
  if (!format_name) return format_name.error();
  auto format = device_format(*format_name);
  if (!format) return format.error();
  config.format = *format;

  if (m.has("buffer_frame_range")) {
    const Json& range = m.at("buffer_frame_range");
    // The placeholder errors here and on the next step just mark failure; the message the user
    // sees is built below.
    auto low = range.is_array() && range.size() == 2 ? Members::whole_value(range[0], 1, kMaxBufferFrames)
                                                     : Expected<UInt32>(Error("not a pair"));
    // The minimum serves as the lower limit of the maximum, which refuses a reversed pair: in
    // [512, 256], 256 fails against 512. The second element is not touched when the first one
    // failed.
    auto high = low ? Members::whole_value(range[1], *low, kMaxBufferFrames) : Expected<UInt32>(Error("no minimum"));
    if (!low || !high) {
      return m.error("buffer_frame_range", "must be [minimum, maximum] whole numbers from 1 to " +
                                               std::to_string(kMaxBufferFrames) + ", minimum first");
    }
    config.min_buffer_frames = *low;
    config.max_buffer_frames = *high;
  }
  // A range that leaves out the default buffer size would otherwise let that default through,
  // because whole() does not check its fallback. The user is asked to give a size.
  if (!m.has("buffer_frames") &&
      (config.buffer_frames < config.min_buffer_frames || config.buffer_frames > config.max_buffer_frames)) {
    return Error("buffer_frames: the default of " + std::to_string(config.buffer_frames) +
                 " lies outside buffer_frame_range; give one inside it");
  }
  auto buffer_frames =
      m.whole("buffer_frames", config.buffer_frames, config.min_buffer_frames, config.max_buffer_frames);
  if (!buffer_frames) return buffer_frames.error();
  config.buffer_frames = *buffer_frames;

  auto transport_code = m.string("transport", "bltn");
  // The default goes through the same conversion as a given code, so the two cannot differ in
  // form.
  if (!transport_code) return transport_code.error();
  auto transport = four_char_code(*transport_code);
  if (!transport) return transport.error();
  config.transport = *transport;
  auto default_input = m.flag("default_input", false);
  auto default_output = m.flag("default_output", false);
  auto drift_ppm = m.number("drift_ppm", 0.0, -kMaxDriftPpm, kMaxDriftPpm);
  if (!default_input) return default_input.error();
  if (!default_output) return default_output.error();
  if (!drift_ppm) return drift_ppm.error();
  config.default_input = *default_input;
  config.default_output = *default_output;
  config.drift_ppm = *drift_ppm;
  // Checked even for a device without input channels, although no source is then built from it.
  if (m.has("source")) {
    auto parsed = source(m.at("source"));
    if (!parsed) return parsed.error();
    config.source = *parsed;
  }
  if (m.has("sink")) {
    // Relies on the rate and output channels stored above.
    auto parsed = sink(m.at("sink"), config.sample_rate, config.output_channels);
    if (!parsed) return parsed.error();
    config.sink = *parsed;
  }
  return config;
}

}  // namespace

Expected<SimulatedSystemConfig> parse_sim_config(std::string_view json_text) {
  auto json = parse_json(json_text, "simulated devices");
  if (!json) return json.error();
  if (!json->is_object()) return Error("Invalid simulated devices", Error("the file must hold a JSON object"));
  const Members top(*json, "");
  SimulatedSystemConfig config;
  auto loopback = top.flag("loopback", false);
  if (!loopback) return Error("Invalid simulated devices", loopback.error());
  config.loopback = *loopback;
  // A file without devices is valid and leaves the list empty; the loop-back pair can still be
  // asked for.
  if (!top.has("devices")) return config;
  const Json& devices = top.at("devices");
  if (!devices.is_array()) return Error("Invalid simulated devices", top.error("devices", "must be an array"));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto parsed = device(devices[i]);
    if (!parsed) {
      // The entry that failed may not be an object, or its name not a string, so the name is added
      // just when it can be read. The index counts from 0: a bad second device gives "Invalid
      // simulated device 1 'Speakers'".
      const Json& name = devices[i].is_object() ? devices[i].value("name", Json()) : Json();
      const std::string which = name.is_string() ? " '" + name.get<std::string>() + "'" : "";
      return Error("Invalid simulated device " + std::to_string(i) + which, parsed.error());
    }
    config.devices.push_back(std::move(*parsed));
  }
  return config;
}

Expected<SimulatedSystemConfig> load_sim_config(const std::string& path) {
  std::ifstream file(path);
  if (!file) return Error("Cannot read simulated devices file " + path);
  std::ostringstream text;
  text << file.rdbuf();
  // The parser gets a view of a temporary string, which lives until the call returns.
  return parse_sim_config(text.str());
}

}  // namespace orvena::coreaudio::sim
