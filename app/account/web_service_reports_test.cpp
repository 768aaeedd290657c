#include "app/account/web_service_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>

#include "app/account/testing/fake_service.h"
#include "common/log.h"

namespace orvena::app {
namespace {

using namespace app::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A call of the engine's summary with every value present.
CallQualityInfo full_quality() {
  CallQualityInfo info;
  engine::CallQuality& q = info.call_quality;
  q.mic_transport = "usb";
  q.noise_p50_db = -52.4f;
  q.noise_p95_db = -40.5f;
  q.snr_in_db = 12.34f;
  q.snr_out_db = 33.333f;
  q.speech_ratio = 0.12345f;
  q.clip_ratio = 0.00015f;
  q.cpu_pct = 1500.0f;
  q.mic_rate = 48000;
  info.calibration_scores = CalibrationScores{130, 70, 100};
  return info;
}

EngineMetrics metrics_at_stop() {
  EngineMetrics metrics;
  metrics.latency_us = 412;
  metrics.dropped_frames = 310;
  metrics.output_underruns = 9;
  metrics.drift_ppm = -20000.0f;
  return metrics;
}

// A whole report: every member, integers without a fraction, values rounded
// in 32-bit float and then widened, the clamps applied.
TEST(CallReport, EveryMemberWithItsRoundingAndClamp) {
  const CallStart start{.dropped_at_start = 10, .underruns_at_start = 4};
  const auto report = make_call_report(start, 60.0, metrics_at_stop(), true, full_quality());
  EXPECT_EQ(compact_json(report),
            R"({"duration_s":60.0,"avg_latency_us":412,"dropped_frames":300,"quality":95.0,"strength":null,)"
            R"("voice_lock":true,"app_version":"0.3.4","noise_p50_db":-52.0,"noise_p95_db":-41.0,)"
            R"("snr_in_db":12.300000190734863,"snr_out_db":33.29999923706055,"speech_ratio":0.12300000339746475,)"
            R"("clip_ratio":0.00019999999494757503,"cpu_pct":1000.0,"drift_ppm":-10000.0,"underruns":5,)"
            R"("mic_transport":"usb","mic_rate":48000,"calib_hw":100,"calib_env":70,"calib_speech":100})");
}

// One member at a time: to the nearest step with halves away from zero, in
// 32-bit float; a result that is not finite leaves the member out.
TEST(CallReport, RoundingCases) {
  const struct {
    const char* member;
    float value;
    std::optional<std::string> written;  // none: left out
  } cases[] = {
      {"noise_p50_db", -52.5f, "-53.0"},
      {"noise_p50_db", 52.5f, "53.0"},
      {"noise_p95_db", kNaN, std::nullopt},
      {"snr_in_db", 79.96f, "80.0"},
      {"snr_in_db", -19.95f, "-20.0"},
      {"snr_out_db", 4.25f, "4.300000190734863"},
      {"snr_out_db", kInfinity, std::nullopt},
      {"speech_ratio", 0.9995f, "0.999000072479248"},  // 0.9995 as a 32-bit float is just below the half
      {"clip_ratio", 0.0123456f, "0.012299999594688416"},
      {"cpu_pct", -5.0f, "0.0"},
      {"cpu_pct", kInfinity, "1000.0"},
      {"cpu_pct", 0.05f, "0.10000000149011612"},
      {"drift_ppm", 0.5f, "1.0"},
      {"drift_ppm", -0.5f, "-1.0"},
      {"drift_ppm", 20000.0f, "10000.0"},
      {"drift_ppm", kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.value));
    CallQualityInfo quality;
    EngineMetrics metrics;
    engine::CallQuality& q = quality.call_quality;
    const std::string member = c.member;
    if (member == "noise_p50_db") q.noise_p50_db = c.value;
    if (member == "noise_p95_db") q.noise_p95_db = c.value;
    if (member == "snr_in_db") q.snr_in_db = c.value;
    if (member == "snr_out_db") q.snr_out_db = c.value;
    if (member == "speech_ratio") q.speech_ratio = c.value;
    if (member == "clip_ratio") q.clip_ratio = c.value;
    if (member == "cpu_pct") q.cpu_pct = c.value;
    if (member == "drift_ppm") metrics.drift_ppm = c.value;
    const auto report = make_call_report(CallStart{}, 10.0, metrics, false, quality);
    const auto found = report.find(member);
    ASSERT_EQ(found != report.end(), c.written.has_value());
    if (c.written) {
      EXPECT_EQ(found->dump(), *c.written);
    }
  }
}

// Without the engine's summary (too few frames) only the members written
// always remain; counters that went down count as nothing lost.
TEST(CallReport, QualityAndTheMembersThatAreAlwaysThere) {
  const struct {
    double duration_s;
    std::uint64_t dropped_at_start, dropped_at_stop;
    const char* dropped;
    const char* quality;
  } cases[] = {
      {60.0, 0, 300, "300", "95.0"},
      {5.0, 900, 100, "0", "100.0"},     // lower at the stop than at the start
      {5.0, 0, 501, "501", "0.0"},       // more lost than the call carried
      {0.004, 0, 1, "1", "0.0"},         // under one frame: counted as one
      {7.5, 0, 75, "75", "90.0"},
  };
  for (const auto& c : cases) {
    EngineMetrics metrics;
    metrics.dropped_frames = c.dropped_at_stop;
    metrics.output_underruns = 2;
    CallQualityInfo quality;
    quality.call_quality.mic_transport = "";
    const auto report =
        make_call_report(CallStart{.dropped_at_start = c.dropped_at_start, .underruns_at_start = 5}, c.duration_s,
                         metrics, false, quality);
    EXPECT_EQ(compact_json(report), "{\"duration_s\":" + nlohmann::ordered_json(c.duration_s).dump() +
                                        R"(,"avg_latency_us":0,"dropped_frames":)" + c.dropped +
                                        R"(,"quality":)" + c.quality +
                                        R"(,"strength":null,"voice_lock":false,"app_version":"0.3.4",)"
                                        R"("drift_ppm":0.0,"underruns":0})");
  }
}

TEST(CallReport, DurationNeverNegative) {
  const auto start = Clock::time_point(10s);
  EXPECT_EQ(call_duration_s(start, start + 4900ms), 4.9);
  EXPECT_EQ(call_duration_s(start, start - 1s), 0.0);
}

// The reports' decisions, with a clock the test sets and a poster that runs
// each job at once, so every request has been made when the stop returns.
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() : reports_(fake_.service, [this](std::function<void()> job) { ++posted_; job(); }, [this] { return now_; }) {
    fake_.server->on("/api/calls", ScriptedReply{.status = 500, .body = "<html>down</html>"});
    fake_.server->on("/api/errors", ScriptedReply{.status = 201, .body = "{}"});
  }

  void start_call_at(Clock::time_point at) {
    std::lock_guard lock(fake_.account->call_start_mutex);
    fake_.account->call_start = CallStart{.dropped_at_start = 0, .underruns_at_start = 0, .started_at = at};
  }
  bool call_start_held() {
    std::lock_guard lock(fake_.account->call_start_mutex);
    return fake_.account->call_start.has_value();
  }
  void stop() { reports_.build_call_report(*fake_.account, metrics_at_stop(), false, full_quality()); }

  FakeService fake_;
  Clock::time_point now_ = Clock::time_point(1000s);
  int posted_ = 0;
  WebServiceReports reports_;
};

TEST_F(ReportsTest, ACallIsReportedFromFiveSecondsWhenSignedIn) {
  const struct {
    const char* name;
    bool signed_in;
    std::chrono::milliseconds length;
    bool reported;
  } cases[] = {
      {"4.9 s", true, 4900ms, false},
      {"5.0 s", true, 5000ms, true},
      {"an hour", true, 3600s, true},
      {"signed out", false, 60s, false},
  };
  const log::ScopedCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake_.account->stored_mutex);
      fake_.account->stored.reset();
    }
    if (c.signed_in) fake_.sign_in("t0k");
    const int posted_before = posted_;
    const std::size_t seen_before = fake_.server->requests().size();
    start_call_at(now_ - c.length);
    stop();
    EXPECT_FALSE(call_start_held()) << "a stop always takes the call's start";
    EXPECT_EQ(posted_ - posted_before, c.reported ? 1 : 0);
    const auto requests = fake_.server->requests();
    ASSERT_EQ(requests.size() - seen_before, c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/calls");
    EXPECT_EQ(request.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(request.body);
    EXPECT_EQ(body["duration_s"].get<double>(), std::chrono::duration<double>(c.length).count());
    EXPECT_EQ(body.size(), 21u);
  }
  // A second stop finds no start: nothing.
  fake_.sign_in("t0k");
  const int posted_before = posted_;
  stop();
  EXPECT_EQ(posted_, posted_before);
  // The service's refusals are dropped without a word.
  EXPECT_TRUE(logs.sink().entries().empty());
}

TEST_F(ReportsTest, AnErrorReportCarriesTheTokenOnlyWhenSignedIn) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("t0k")}) {
    SCOPED_TRACE(token.value_or("signed out"));
    reports_.post_error_report(token, start_engine_error_report("Micro virtuel non installé. Installez-le depuis ORVENA."));
    const auto request = fake_.server->requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/errors");
    EXPECT_EQ(request.body, R"({"app_version":"0.3.4","os":"linux","context":"start_engine",)"
                            R"("message":"Micro virtuel non installé. Installez-le depuis ORVENA."})");
    EXPECT_EQ(request.header("Authorization"), token ? std::optional<std::string>("Bearer " + *token) : std::nullopt);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.size(), token ? 4u : 3u);  // Host and Content-Length besides
  }
}

// In the program each report leaves on a thread of its own: the caller is
// back before the job has run. The job below can only finish after the
// caller's return; run in place, it would find the gate shut and say so.
TEST(WebServiceReports, PostsFromADetachedThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool caller_back = false;
  std::optional<bool> saw_caller_back;
  std::thread::id job_thread;
  WebServiceReports::post_on_detached_thread([&] {
    std::unique_lock lock(mutex);
    saw_caller_back = changed.wait_for(lock, 30s, [&] { return caller_back; });
    job_thread = std::this_thread::get_id();
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  caller_back = true;
  changed.notify_all();
  changed.wait_for(lock, 30s, [&] { return saw_caller_back.has_value(); });
  EXPECT_EQ(saw_caller_back, true);
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvena::app
