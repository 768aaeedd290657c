// Byte-string helpers for names that come from outside (archive member paths,
// configuration text), which need not be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orvena::deepfilter::detail {

bool is_valid_utf8(std::string_view bytes);

// The text in debug form: in double quotes; quotes, backslashes and control
// characters escaped (\" \\ \n \r \t \0 \u{7f}); each byte that is not part
// of valid UTF-8 as \xNN. "tmp/ü\xff" shows as "tmp/ü\xFF" (with the quotes).
std::string debug_form(std::string_view bytes);

}  // namespace orvena::deepfilter::detail
