// The error and call reports as the web service receives them: POST
// "/api/errors" and "/api/calls", each from a new detached thread that owns
// its token and body; nothing waits for it, and its outcome (a failure, any
// status, any reply) is dropped without a log. A report that cannot be
// posted is lost: nothing is stored or retried.
//
// A call is reported at its stop only when it had a start, the user is signed
// in and it lasted 5 s or more; the stop always empties the CallStart.
//
//   WebServiceReports reports(release_web_service());
//   start_engine(state, account, reports);   // a failed start posts an error report
//   stop_engine(shell, state, account, reports);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/account/reports.h"
#include "app/account/web_service.h"

namespace orvena::app {

// The body of "/api/calls": the call's length, losses and quality, and the
// engine's summary of it (members of that summary only when present).
// Values rounded to a step are rounded in 32-bit float (halves away from
// zero) and then written as 64-bit numbers; one that is not finite is left
// out. Calibration scores are capped at 100.
nlohmann::ordered_json make_call_report(const CallStart& start, double duration_s, const EngineMetrics& metrics,
                                        bool voice_lock, const CallQualityInfo& quality);

// `value` to the nearest multiple of `step`, in 32-bit float.
float round_to_step(float value, float step);

// Seconds from the start to `now` with their fraction; 0 when `now` lies
// before the start.
double call_duration_s(std::chrono::steady_clock::time_point started_at, std::chrono::steady_clock::time_point now);

inline constexpr double kShortestReportedCallS = 5.0;

// One request each, outcome dropped; run on the posting thread.
void post_error_report(const WebService& service, const std::optional<std::string>& token, const ErrorReport& report);
void post_call_report(const WebService& service, const std::string& token, const nlohmann::ordered_json& report);

class WebServiceReports final : public Reports {
 public:
  // Runs `job` on a thread of its own and returns at once.
  using Poster = std::function<void(std::function<void()> job)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit WebServiceReports(WebService service, Poster poster = post_on_detached_thread,
                             Clock now = std::chrono::steady_clock::now);

  void post_error_report(std::optional<std::string> token, ErrorReport report) override;
  void build_call_report(AccountState& account, const EngineMetrics& metrics, bool voice_lock,
                         CallQualityInfo quality) override;

  // A new detached thread; when none can be made the report is dropped.
  static void post_on_detached_thread(std::function<void()> job);

 private:
  WebService service_;
  Poster poster_;
  Clock now_;
};

}  // namespace orvena::app
