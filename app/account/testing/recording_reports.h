// Test support: reports kept in memory instead of being sent, so tests of
// the engine commands and the supervisor see what a start or a stop handed
// over.
//
//   RecordingReports reports;
//   start_engine(state, account, reports);
//   reports.errors().back().report.message   // the start's error text
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account/reports.h"

namespace orvena::app {

class RecordingReports final : public Reports {
 public:
  struct PostedError {
    std::optional<std::string> token;
    ErrorReport report;
  };
  struct EndedCall {
    std::optional<CallStart> call_start;  // what the stop took out of the account state
    EngineMetrics metrics;
    bool voice_lock = false;
    CallQualityInfo quality;
  };

  void post_error_report(std::optional<std::string> token, ErrorReport report) override {
    std::lock_guard lock(mutex_);
    errors_.push_back({std::move(token), std::move(report)});
  }

  void build_call_report(AccountState& account, const EngineMetrics& metrics, bool voice_lock,
                         CallQualityInfo quality) override {
    std::optional<CallStart> call_start;
    {
      std::lock_guard lock(account.call_start_mutex);
      call_start = std::exchange(account.call_start, std::nullopt);
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({call_start, metrics, voice_lock, std::move(quality)});
  }

  std::vector<PostedError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<EndedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PostedError> errors_;
  std::vector<EndedCall> calls_;
};

}  // namespace orvena::app
