// The standard reason phrase of an HTTP status code, for messages that name a
// status the way people read it ("404 Not Found"). Servers may send another
// phrase, and HTTP/2 sends none, so the program never reads theirs.
//
//   std::string text = status_text(404);   // "404 Not Found"
#pragma once

#include <string>
#include <string_view>

namespace orvena::http {

// "" for a code without a registered phrase.
std::string_view reason_phrase(int status);
// The code, then a blank and the phrase when there is one.
std::string status_text(int status);

}  // namespace orvena::http
