// What the engine commands hand to the web service's reports: an error
// report when "start_engine" fails, and at each "stop_engine" the call that
// just ended (the metrics snapshot, the call quality, the Voice Lock flag and
// the account state, whose CallStart the report takes). `WebServiceReports`
// (web_service_reports.h) posts them in the background; tests hand the
// commands a `RecordingReports` (testing/recording_reports.h) instead.
//
//   reports.post_error_report(account_token(account), start_engine_error_report("Failed to start input stream"));
//   reports.build_call_report(account, metrics, /*voice_lock=*/false, quality);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/account/account_state.h"
#include "common/json.h"
#include "engine/quality.h"

namespace orvena::app {

// Body of an error report, members in this order.
struct ErrorReport {
  std::string app_version;
  std::string os;       // the platform the program runs on: "linux" here
  std::string context;  // the failing operation
  std::string message;  // its error text, as the page showed it
};

// The report of a failed "start_engine" with the engine's error text.
// ORVENA_APP_VERSION is the project's version, set by the build.
inline ErrorReport start_engine_error_report(std::string message) {
  return ErrorReport{ORVENA_APP_VERSION, "linux", "start_engine", std::move(message)};
}

inline RecordJson to_json(const ErrorReport& report) {
  RecordJson json = RecordJson::object();
  json["app_version"] = report.app_version;
  json["os"] = report.os;
  json["context"] = report.context;
  json["message"] = report.message;
  return json;
}

// The engine's lock-free metrics read one by one: what "get_metrics" answers
// and what a stop hands to the call report. Counters run from the engine's
// creation; the two rates are 0 while it is stopped.
struct EngineMetrics {
  float input_level_rms = 0;
  float output_level_rms = 0;
  std::uint64_t latency_us = 0;  // processing time of the last frame, not the estimated latency
  float cpu_percent = 0;
  std::uint64_t dropped_frames = 0;
  float estimated_latency_ms = 0;
  std::uint64_t output_underruns = 0;
  std::uint64_t input_overruns = 0;
  std::uint64_t latency_trims = 0;
  float drift_ppm = 0;
  std::uint32_t input_sample_rate = 0;
  std::uint32_t output_sample_rate = 0;
};

// Scores of the last calibration, when it was made on the call's microphone.
struct CalibrationScores {
  std::uint32_t hardware_score = 0;
  std::uint32_t environment_score = 0;
  std::uint32_t speech_score = 0;
};

struct CallQualityInfo {
  engine::CallQuality call_quality;
  std::optional<CalibrationScores> calibration_scores;
};

class Reports {
 public:
  virtual ~Reports() = default;
  // Posts the report on a thread of its own and returns at once; the token
  // goes only into the Authorization header. Nothing waits for the outcome.
  virtual void post_error_report(std::optional<std::string> token, ErrorReport report) = 0;
  // Called after the engine mutex is released. Takes the CallStart out of
  // the account state (a stop always empties it), decides whether the call
  // is reported and posts it in the background.
  virtual void build_call_report(AccountState& account, const EngineMetrics& metrics, bool voice_lock,
                                 CallQualityInfo quality) = 0;
};

}  // namespace orvena::app
