/*
 * Converts calibration reports to JSON and back. Writing goes through one set of to_json
 * templates, instantiated either for the sorted event value or for the ordered file value that is
 * then dumped as text. Reading first parses strictly, then a single Reader walks the records:
 * members() turns a record into an array of pointers, and the typed reads consume them by index.
 * Failures do not stop the walk; the Reader keeps the first one, and the finished report is
 * returned only if there was none.
 */
#include "engine/calibration/report_json.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace orvena::engine::calibration {
namespace {

// calibration.json's value type: members kept in insertion (declaration)
// order, numbers kept as floats so they print in their shortest form.
using FileJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                      std::int64_t, std::uint64_t, float>;

// Every float of a report is written through here, so both layouts treat non-finite values alike.
template <class J>
J number(float value) {
  // JSON has no NaN or infinity. Both become null, which f32() reads back as NaN, and that is
  // written as null again, so the text stays stable over a round trip.
  if (!std::isfinite(value)) return J(nullptr);
  if constexpr (std::is_same_v<J, Json>) {
    // Widening to double is exact, so 0.1f becomes 0.100000001490116… in this layout, while the
    // float kept in the other branch prints as 0.1.
    return J(static_cast<double>(value));
  } else {
    return J(value);
  }
}

// One builder for both layouts: a sorted Json gets its members alphabetically,
// a FileJson in the order they are set here.
template <class J>
J to_json(const PipelineConfig& config) {
  J j = J::object();
  j["denoise_strength"] = std::string(strength_name(config.denoise_strength));
  j["agc_target_rms"] = number<J>(config.agc_target_rms);
  j["agc_max_gain"] = number<J>(config.agc_max_gain);
  j["highpass_cutoff"] = number<J>(config.highpass_cutoff);
  j["limiter_threshold"] = number<J>(config.limiter_threshold);
  return j;
}

template <class J>
J to_json(const SignalResult& signal) {
  J j = J::object();
  j["rms_db"] = number<J>(signal.rms_db);
  j["peak_db"] = number<J>(signal.peak_db);
  j["lufs_approx"] = number<J>(signal.lufs_approx);
  j["noise_floor_db"] = number<J>(signal.noise_floor_db);
  j["snr_db"] = number<J>(signal.snr_db);
  j["dynamic_range_db"] = number<J>(signal.dynamic_range_db);
  j["clipping_count"] = signal.clipping_count;
  j["clipping_pct"] = number<J>(signal.clipping_pct);
  j["headroom_db"] = number<J>(signal.headroom_db);
  return j;
}

template <class J>
J to_json(const EnvironmentResult& environment) {
  J j = J::object();
  j["background_noise_db"] = number<J>(environment.background_noise_db);
  j["reverb_ms"] = number<J>(environment.reverb_ms);
  j["distance"] = std::string(distance_name(environment.distance));
  return j;
}

template <class J>
J to_json(const SpeechResult& speech) {
  J j = J::object();
  j["speaking_level_db"] = number<J>(speech.speaking_level_db);
  j["speaking_consistency_db"] = number<J>(speech.speaking_consistency_db);
  j["voice_energy_db"] = number<J>(speech.voice_energy_db);
  j["spectrum_low"] = number<J>(speech.spectrum_low);
  j["spectrum_mid"] = number<J>(speech.spectrum_mid);
  j["spectrum_high"] = number<J>(speech.spectrum_high);
  j["fundamental_freq_hz"] = number<J>(speech.fundamental_freq_hz);
  return j;
}

template <class J>
J to_json(const CalibrationReport& report) {
  J j = J::object();
  j["device_name"] = report.device_name;
  j["date"] = report.date;
  j["score"] = report.score;
  j["hardware_score"] = report.hardware_score;
  j["environment_score"] = report.environment_score;
  j["speech_score"] = report.speech_score;
  j["recommendations"] = report.recommendations;
  // The nested records are built with the same J, so the whole tree has one member order and one
  // number type.
  j["pipeline_config"] = to_json<J>(report.pipeline_config);
  j["signal"] = to_json<J>(report.signal);
  j["environment"] = to_json<J>(report.environment);
  j["speech"] = to_json<J>(report.speech);
  return j;
}

// A device name from the platform is not guaranteed to be valid UTF-8; the
// writer replaces bad bytes instead of throwing.
std::string dump(const FileJson& j, int indent) {
  return j.dump(indent, ' ', false, FileJson::error_handler_t::replace);
}

// Halfway between the largest float and 2^128: every smaller magnitude rounds
// to a finite float (3.4028235e38, the shortest text of the largest, included).
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// Reads one record at a time, keeping the first problem met; later reads
// after a failure return defaults and change nothing.
class Reader {
 public:
  // The record's members in declaration order, from an object (any order,
  // unknown names skipped) or from an array holding exactly these values.
  template <std::size_t N>
  std::array<const Json*, N> members(const Json& value, const std::array<std::string_view, N>& names,
                                     std::string_view record) {
    // The pointers refer into `value`, which must outlive them. On any failure the returned array
    // is all null, even if some members had been found, and the typed reads turn a null pointer
    // into a default without reporting again.
    std::array<const Json*, N> found{};
    if (value.is_array()) {
      // The array form carries no names, so position alone decides the meaning, and a missing or
      // extra value would shift or hide others.
      if (value.size() != N) return fail_members<N>(std::string(record) + ": wrong number of values");
      for (std::size_t i = 0; i < N; ++i) found[i] = &value[i];
      return found;
    }
    if (!value.is_object()) return fail_members<N>(std::string(record) + ": not an object");
    for (std::size_t i = 0; i < N; ++i) {
      const auto it = value.find(names[i]);
      if (it == value.end()) {
        return fail_members<N>(std::string(record) + ": missing member " + std::string(names[i]));
      }
      found[i] = &*it;
    }
    return found;
  }

  // Any JSON number within the single-precision range, rounded to it; null
  // is NaN. A number beyond it has no float to stand for (the conversion is
  // undefined, and infinity would be written back as null).
  float f32(const Json* value) {
    // A null pointer means that the enclosing record already failed; this differs from a JSON
    // null, which is a value and reads as NaN.
    if (!value) return 0.0f;
    if (value->is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (!value->is_number()) return fail_value(0.0f, "expected a number");
    const double number = value->get<double>();
    // The limit itself is refused because a tie rounds to even, which here is 2^128 and so
    // infinity. Writing the test as a negated `<` refuses a NaN too.
    if (!(std::fabs(number) < kFloatOverflow)) return fail_value(0.0f, "number beyond single precision");
    return static_cast<float>(number);
  }

  std::uint64_t unsigned_integer(const Json* value, std::uint64_t max) {
    if (!value) return 0;
    // Numbers written with a fraction or exponent are floats to the parser, so 3.0 is refused
    // here, as is an integer too large for 64 bits.
    if (!value->is_number_integer()) return fail_value<std::uint64_t>(0, "expected an integer");
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) {
      return fail_value<std::uint64_t>(0, "expected a non-negative integer");
    }
    // The parser stores integers without a minus sign as unsigned, so a signed value that gets
    // this far can only be -0, which reads as 0.
    const auto n = value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
    if (n > max) return fail_value<std::uint64_t>(0, "integer out of range");
    return n;
  }

  std::uint32_t u32(const Json* value) {
    // The range is checked before the cast: 4294967296 is refused instead of being cut down to 0.
    return static_cast<std::uint32_t>(unsigned_integer(value, std::numeric_limits<std::uint32_t>::max()));
  }

  std::string text(const Json* value) {
    if (!value) return {};
    if (!value->is_string()) return fail_value(std::string(), "expected a string");
    return value->get<std::string>();
  }

  // An enumeration value: its name as a string, or an object holding the
  // name as its single member with null as value.
  template <std::size_t N>
  std::size_t variant(const Json* value, const std::array<std::string_view, N>& names) {
    // The result is an index into `names`, which callers cast to the enumeration. Both "High" and
    // {"High": null} give 2 with the strength names. A failure gives 0, a valid enumerator, so
    // only `error` tells the two apart.
    if (!value) return 0;
    std::string name;
    if (value->is_string()) {
      name = value->get<std::string>();
    } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
      name = value->begin().key();
    } else {
      return fail_value<std::size_t>(0, "expected an enumeration name");
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return fail_value<std::size_t>(0, "unknown enumeration name " + name);
  }

  void fail(std::string message) {
    // Keeps the first message. Reading may go on after a failure, and members that were found are
    // still read, but later problems do not replace the one recorded here.
    if (!error) error.emplace(std::move(message));
  }

  // Has to be checked once all reads are done; the values returned by the reads do not show that
  // one failed.
  std::optional<Error> error;

 private:
  template <std::size_t N>
  std::array<const Json*, N> fail_members(std::string message) {
    fail(std::move(message));
    return {};
  }
  template <class T>
  T fail_value(T fallback, std::string message) {
    fail(std::move(message));
    return fallback;
  }
};

// The position of a name must equal the value of its enumerator in both tables: writing indexes
// them by the enumerator, and reading casts the found index back.
constexpr std::array<std::string_view, 4> kStrengthNames = {"Low", "Medium", "High", "Auto"};
constexpr std::array<std::string_view, 3> kDistanceNames = {"Close", "Medium", "Far"};

PipelineConfig read_config(Reader& in, const Json* value) {
  PipelineConfig config;
  // Null when the report's own members could not be collected; the error is already recorded, so
  // defaults are enough. The other record readers do the same.
  if (!value) return config;
  // The order of these names defines both the indexes into `m` below and the order expected of the
  // array form, so a new member needs all of them changed together.
  const auto m = in.members(*value, std::array<std::string_view, 5>{"denoise_strength", "agc_target_rms",
      "agc_max_gain", "highpass_cutoff", "limiter_threshold"}, "pipeline_config");
  config.denoise_strength = static_cast<Strength>(in.variant(m[0], kStrengthNames));
  config.agc_target_rms = in.f32(m[1]);
  config.agc_max_gain = in.f32(m[2]);
  config.highpass_cutoff = in.f32(m[3]);
  config.limiter_threshold = in.f32(m[4]);
  return config;
}

SignalResult read_signal(Reader& in, const Json* value) {
  SignalResult signal;
  if (!value) return signal;
  const auto m = in.members(*value, std::array<std::string_view, 9>{"rms_db", "peak_db", "lufs_approx",
      "noise_floor_db", "snr_db", "dynamic_range_db", "clipping_count", "clipping_pct", "headroom_db"},
      "signal");
  signal.rms_db = in.f32(m[0]);
  signal.peak_db = in.f32(m[1]);
  signal.lufs_approx = in.f32(m[2]);
  signal.noise_floor_db = in.f32(m[3]);
  signal.snr_db = in.f32(m[4]);
  signal.dynamic_range_db = in.f32(m[5]);
  // A count may use the full 64 bits, so the limit excludes nothing that the parser can deliver as
  // an unsigned integer.
  signal.clipping_count = in.unsigned_integer(m[6], std::numeric_limits<std::uint64_t>::max());
  signal.clipping_pct = in.f32(m[7]);
  signal.headroom_db = in.f32(m[8]);
  return signal;
}

EnvironmentResult read_environment(Reader& in, const Json* value) {
  EnvironmentResult environment;
  if (!value) return environment;
  const auto m = in.members(*value, std::array<std::string_view, 3>{"background_noise_db", "reverb_ms",
      "distance"}, "environment");
  environment.background_noise_db = in.f32(m[0]);
  environment.reverb_ms = in.f32(m[1]);
  environment.distance = static_cast<Distance>(in.variant(m[2], kDistanceNames));
  return environment;
}

SpeechResult read_speech(Reader& in, const Json* value) {
  SpeechResult speech;
  if (!value) return speech;
  const auto m = in.members(*value, std::array<std::string_view, 7>{"speaking_level_db",
      "speaking_consistency_db", "voice_energy_db", "spectrum_low", "spectrum_mid", "spectrum_high",
      "fundamental_freq_hz"}, "speech");
  speech.speaking_level_db = in.f32(m[0]);
  speech.speaking_consistency_db = in.f32(m[1]);
  speech.voice_energy_db = in.f32(m[2]);
  speech.spectrum_low = in.f32(m[3]);
  speech.spectrum_mid = in.f32(m[4]);
  speech.spectrum_high = in.f32(m[5]);
  speech.fundamental_freq_hz = in.f32(m[6]);
  return speech;
}

std::vector<std::string> read_texts(Reader& in, const Json* value) {
  std::vector<std::string> texts;
  if (!value) return texts;
  if (!value->is_array()) {
    in.fail("recommendations: expected an array");
    return texts;
  }
  // An item that is not a string is recorded as an error and adds an empty text; the caller then
  // drops the whole report.
  for (const Json& item : *value) texts.push_back(in.text(&item));
  return texts;
}

// Parses JSON, refusing objects that name a member twice (the parser itself
// would keep the last one silently), a leading byte-order mark (not JSON
// whitespace) and a NUL byte.
Expected<Json> parse_strict(std::string_view text) {
  // Has to come before the parse, since the library's own lexer skips a byte-order mark without
  // complaint.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("byte-order mark before the JSON value");
  // The reader takes a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) return Error("NUL byte in the JSON text");
  // One set of names per object still open, innermost last. The same name in a nested or sibling
  // object is fine: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  const auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::key:
        // A key event comes only inside an open object, so back() exists. Repeats are caught at
        // every depth, also within members the report would skip as unknown.
        if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      default: break;
    }
    // Returning true keeps the value; false would make the parser leave it out of the result.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up only as a discarded value. It is tested before
  // `repeated`, so broken text is reported as such even if a name had already been repeated.
  if (value.is_discarded()) return Error("not valid JSON");
  if (repeated) return Error("a member appears twice");
  return value;
}

}  // namespace

std::string_view strength_name(Strength strength) {
  const auto index = static_cast<std::size_t>(strength);
  // A value outside the table is written as "Auto" instead of reading past the end;
  // distance_name() falls back to "Far" in the same way.
  return index < kStrengthNames.size() ? kStrengthNames[index] : kStrengthNames[3];
}

std::string_view distance_name(Distance distance) {
  const auto index = static_cast<std::size_t>(distance);
  return index < kDistanceNames.size() ? kDistanceNames[index] : kDistanceNames[2];
}

// Hands out the value tree with floats widened to double; turning it into text is left to the
// caller.
Json report_to_event_json(const CalibrationReport& report) { return to_json<Json>(report); }

std::string report_to_pretty_json(const CalibrationReport& report) {
  return dump(to_json<FileJson>(report), 2);
}

std::string report_to_compact_json(const CalibrationReport& report) {
  return dump(to_json<FileJson>(report), -1);
}

Expected<CalibrationReport> parse_calibration_report(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return Error("invalid calibration report", std::move(value).error());

  Reader in;
  // The report's own shape is checked before any value, so a missing "speech" is reported ahead of
  // a badly typed "score". `m` points into `value`, which therefore has to stay alive until the
  // last read.
  const auto m = in.members(*value, std::array<std::string_view, 11>{"device_name", "date", "score",
      "hardware_score", "environment_score", "speech_score", "recommendations", "pipeline_config",
      "signal", "environment", "speech"}, "report");
  CalibrationReport report;
  report.device_name = in.text(m[0]);
  report.date = in.text(m[1]);
  report.score = in.u32(m[2]);
  report.hardware_score = in.u32(m[3]);
  report.environment_score = in.u32(m[4]);
  report.speech_score = in.u32(m[5]);
  report.recommendations = read_texts(in, m[6]);
  report.pipeline_config = read_config(in, m[7]);
  report.signal = read_signal(in, m[8]);
  report.environment = read_environment(in, m[9]);
  report.speech = read_speech(in, m[10]);
  // The only check after the walk. Up to here the report may hold a mix of read values and
  // defaults, and on an error it is discarded as a whole.
  if (in.error) return Error("invalid calibration report", *in.error);
  return report;
}

}  // namespace orvena::engine::calibration
