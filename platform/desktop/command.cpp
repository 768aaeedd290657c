/*
 * Settles a call once for all copies of its Reply, which share one flag and one deliver function.
 */
#include "platform/desktop/command.h"

namespace orvena::desktop {

Reply::Reply(Deliver deliver) : shared_(std::make_shared<Shared>()) { shared_->deliver = std::move(deliver); }

bool Reply::answer(bool ok, std::string text) const {
  // exchange returns the old flag, so of two racing callers just one sees false and goes on to
  // deliver.
  if (shared_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  shared_->deliver(ok, std::move(text));
  return true;
}

bool Reply::ok(std::string json_text) const { return answer(true, std::move(json_text)); }
bool Reply::error(std::string text) const { return answer(false, std::move(text)); }
bool Reply::answered() const { return shared_->answered.load(std::memory_order_acquire); }

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace orvena::desktop
