// One call of the page: a command name, its argument object, and the reply
// that answers it. A reply is answered once: the first answer wins, later
// ones are ignored (and reported as such), and it may be answered from any
// thread — the bridge carries the answer back to the page on the GTK thread.
//
//   bool handled = handler(Call{"get_metrics", Json::object(), reply});
//   reply.ok("null");        // JSON text
//   reply.error("Invalid strength");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

namespace orvena::desktop {

class Reply {
 public:
  // `deliver(ok, text)`: ok with JSON text, or an error text.
  using Deliver = std::function<void(bool ok, std::string text)>;
  explicit Reply(Deliver deliver);

  // Each returns false when the call was answered already.
  bool ok(std::string json_text) const;
  bool error(std::string text) const;
  bool answered() const;

 private:
  struct Shared {
    std::atomic<bool> answered{false};
    Deliver deliver;
  };
  bool answer(bool ok, std::string text) const;
  std::shared_ptr<Shared> shared_;
};

struct Call {
  std::string command;
  Json args;  // an object; `{}` when the page passed none
  Reply reply;
};

// Answers the call (now or later) and returns true, or returns false without
// answering for a command it does not know.
using CommandHandler = std::function<bool(const Call&)>;

// The bridge's own text for a call nobody handled.
std::string unknown_command_text(std::string_view command);

}  // namespace orvena::desktop
