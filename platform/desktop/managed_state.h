// Values the application holds for the whole process, registered once each
// under the parameter name by which commands fetch them ("state",
// "cancelState", "account", …). Registration may happen after start-up (the
// setup hook adds the account); lookups are safe from any thread.
//
//   states.manage("cancelState", std::make_shared<CancelState>());
//   auto cancel = states.get<CancelState>("cancelState");   // nullptr when absent
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvena::desktop {

class ManagedState {
 public:
  // False, and nothing replaced, when the name is taken already.
  template <class T>
  bool manage(std::string name, std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::move(name), std::any(std::move(value))).second;
  }

  // The value registered under `name` as a T, or nullptr when there is none
  // or it has another type.
  template <class T>
  std::shared_ptr<T> get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(name);
    if (it == values_.end()) return nullptr;
    const auto* value = std::any_cast<std::shared_ptr<T>>(&it->second);
    return value != nullptr ? *value : nullptr;
  }

  bool contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return values_.find(name) != values_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace orvena::desktop
