// Test support: calls to the dispatcher as the page makes them, waited for
// when the command runs as a task.
//
//   Caller caller(dispatcher);
//   Answer answer = caller.call(app, "get_metrics");   // answer.ok, answer.text
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "common/json.h"
#include "platform/desktop/command.h"

namespace orvena::app::testing {

// One call and its answer, waited for when the command runs as a task.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string text;
};

class Caller {
 public:
  explicit Caller(const Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // Returns false when the dispatcher did not handle the call.
  bool call(const std::shared_ptr<desktop::AppHandle>& app, std::string name, Json args, Answer& answer) {
    desktop::Reply reply([this, &answer](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      answer = {true, ok, std::move(text)};
      changed_.notify_all();
    });
    if (!dispatcher_.handle(app, desktop::Call{std::move(name), std::move(args), reply})) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answer.answered; });
    return true;
  }

  Answer call(const std::shared_ptr<desktop::AppHandle>& app, std::string name, Json args = Json::object()) {
    Answer answer;
    EXPECT_TRUE(call(app, std::move(name), std::move(args), answer));
    return answer;
  }

 private:
  const Dispatcher& dispatcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace orvena::app::testing
