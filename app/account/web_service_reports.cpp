/*
 * Turns what the engine counted during a call into one JSON body and hands it, or an error report,
 * to the poster as a self-contained job. A stop first takes the CallStart out of the account, then
 * checks the token and the length, and only then builds the body. Each job holds its own copy of
 * the service, token and report and no pointer to this object or the account, so it may run after
 * both are gone.
 */
#include "app/account/web_service_reports.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/account/account.h"

namespace orvena::app {
namespace {

using ReportJson = nlohmann::ordered_json;

// The finite check comes after the rounding, so it also catches a division by a small step that
// overflows. JSON has no NaN or infinity, and the library would write null in their place.
void set_rounded(ReportJson& report, const char* member, float value, float step) {
  const float rounded = round_to_step(value, step);
  if (std::isfinite(rounded)) report[member] = static_cast<double>(rounded);
}

void set_rounded(ReportJson& report, const char* member, const std::optional<float>& value, float step) {
  if (value) set_rounded(report, member, *value, step);
}

// Unsigned subtraction would wrap when a counter restarted during the call: 310 against 10 gives
// 300, but 100 against 900 gives 0.
std::uint64_t counted_since(std::uint64_t now, std::uint64_t at_start) { return now > at_start ? now - at_start : 0; }

}  // namespace

// `step` must not be 0. Multiplying back can miss the exact decimal: 123 steps of 0.001f widen to
// 0.12300000339746475.
float round_to_step(float value, float step) { return std::round(value / step) * step; }

double call_duration_s(std::chrono::steady_clock::time_point started_at, std::chrono::steady_clock::time_point now) {
  if (now < started_at) return 0.0;
  return std::chrono::duration<double>(now - started_at).count();
}

ReportJson make_call_report(const CallStart& start, double duration_s, const EngineMetrics& metrics, bool voice_lock,
                            const CallQualityInfo& quality) {
  const engine::CallQuality& call = quality.call_quality;
  const std::uint64_t dropped = counted_since(metrics.dropped_frames, start.dropped_at_start);
  // 100 frames a second: the share of the call's frames that were not lost.
  const double frames = std::max(100.0 * duration_s, 1.0);
  // A call of 60 s has 6000 frames, so 300 dropped give 95. The floor of 1 frame keeps a
  // zero-length call from dividing by zero, and the clamp holds 501 lost of 500 at 0 instead of
  // -0.2.
  const double score = std::clamp(100.0 * (1.0 - static_cast<double>(dropped) / frames), 0.0, 100.0);

  // An ordered object keeps insertion order, so moving an assignment below changes the text of the
  // body.
  ReportJson report = ReportJson::object();
  report["duration_s"] = duration_s;
  report["avg_latency_us"] = metrics.latency_us;
  report["dropped_frames"] = dropped;
  report["quality"] = score;
  report["strength"] = nullptr;
  report["voice_lock"] = voice_lock;
  report["app_version"] = ORVENA_APP_VERSION;
  set_rounded(report, "noise_p50_db", call.noise_p50_db, 1.0f);
  set_rounded(report, "noise_p95_db", call.noise_p95_db, 1.0f);
  set_rounded(report, "snr_in_db", call.snr_in_db, 0.1f);
  set_rounded(report, "snr_out_db", call.snr_out_db, 0.1f);
  set_rounded(report, "speech_ratio", call.speech_ratio, 0.001f);
  set_rounded(report, "clip_ratio", call.clip_ratio, 0.0001f);
  // Clamping before rounding turns infinity into 1000, where set_rounded alone would drop it. The
  // same holds for the drift below; a NaN there passes the clamp and is left out.
  if (call.cpu_pct) set_rounded(report, "cpu_pct", std::clamp(*call.cpu_pct, 0.0f, 1000.0f), 0.1f);
  set_rounded(report, "drift_ppm", std::clamp(metrics.drift_ppm, -10000.0f, 10000.0f), 1.0f);
  report["underruns"] = counted_since(metrics.output_underruns, start.underruns_at_start);
  if (!call.mic_transport.empty()) report["mic_transport"] = call.mic_transport;
  if (call.mic_rate != 0) report["mic_rate"] = call.mic_rate;
  if (const auto& scores = quality.calibration_scores) {
    report["calib_hw"] = std::min<std::uint32_t>(scores->hardware_score, 100);
    report["calib_env"] = std::min<std::uint32_t>(scores->environment_score, 100);
    report["calib_speech"] = std::min<std::uint32_t>(scores->speech_score, 100);
  }
  return report;
}

void post_error_report(const WebService& service, const std::optional<std::string>& token, const ErrorReport& report) {
  (void)call_service(service, "POST", "/api/errors", token, compact_json(to_json(report)));
}

void post_call_report(const WebService& service, const std::string& token, const ReportJson& report) {
  (void)call_service(service, "POST", "/api/calls", token, compact_json(report));
}

WebServiceReports::WebServiceReports(WebService service, Poster poster, Clock now)
    : service_(std::move(service)), poster_(std::move(poster)), now_(std::move(now)) {}

void WebServiceReports::post_error_report(std::optional<std::string> token, ErrorReport report) {
  poster_([service = service_, token = std::move(token), report = std::move(report)] {
    // The qualifier is needed: inside the class the plain name finds the member function, not the
    // free one.
    app::post_error_report(service, token, report);
  });
}

void WebServiceReports::build_call_report(AccountState& account, const EngineMetrics& metrics, bool voice_lock,
                                          CallQualityInfo quality) {
  std::optional<CallStart> start;
  {
    std::lock_guard lock(account.call_start_mutex);
    // The exchange empties the start before any check below can return, so a second stop, or one
    // after a call too short to report, finds nothing to report again. The lock covers only this
    // step.
    start = std::exchange(account.call_start, std::nullopt);
  }
  if (!start) return;
  std::optional<std::string> token = account_token(account);
  if (!token) return;
  const double duration_s = call_duration_s(start->started_at, now_());
  // The comparison is strict: 4.9 s is dropped and exactly 5.0 s is reported.
  if (duration_s < kShortestReportedCallS) return;
  // The captures are evaluated here, on the caller's thread, so `metrics` and `quality` need not
  // outlive this call.
  poster_([service = service_, token = std::move(*token),
           report = make_call_report(*start, duration_s, metrics, voice_lock, quality)] {
    post_call_report(service, token, report);
  });
}

void WebServiceReports::post_on_detached_thread(std::function<void()> job) {
  try {
    // An exception that escapes `job` on the new thread would end the program; the catch below
    // covers only a failure to start the thread.
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread to post from: the report is lost, which nothing depends on.
  }
}

}  // namespace orvena::app
