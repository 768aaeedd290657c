/*
 * Joins an error's message with those of its causes, outermost first.
 */
#include "common/error.h"

namespace orvena {

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

}  // namespace orvena
