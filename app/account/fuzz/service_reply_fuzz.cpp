// libFuzzer target: any bytes as the body of a web service reply. A body
// reads as one JSON value or not at all, the same whether the members' order
// is kept or not, and a letter after a body that reads makes it unreadable.
// The invitation data (members in order) writes as JSON that reads back the
// same; a sign-in reply gives an account only with a token that can go into
// a header as it is, and that account survives account.json; an error
// reply's text is its own "error" string or the fixed text.
// Seeds: app/account/fuzz/corpus/service_reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/account/account.h"
#include "app/account/account_file.h"
#include "common/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::app;
  using orvena::Json;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = parse_reply<Json>(body);
  const auto ordered = parse_reply<nlohmann::ordered_json>(body);
  ORVENA_FUZZ_CHECK(reply.has_value() == ordered.has_value());

  const std::string error_text = account_error_text(orvena::http::Response{.status = 400, .body = std::string(body)});
  if (!reply) {
    ORVENA_FUZZ_CHECK(error_text == kServerErrorText);
    return 0;
  }
  ORVENA_FUZZ_CHECK(!parse_reply<Json>(std::string(body) + "x"));

  const auto written = parse_reply<nlohmann::ordered_json>(compact_json(*ordered));
  ORVENA_FUZZ_CHECK(written && *written == *ordered);

  const auto error = reply->is_object() ? reply->find("error") : reply->end();
  if (error != reply->end() && error->is_string()) {
    ORVENA_FUZZ_CHECK(error_text == error->get<std::string>());
  } else {
    ORVENA_FUZZ_CHECK(error_text == kServerErrorText);
  }

  const auto account = signed_in_account(*reply, "typed@example.org");
  if (!account) return 0;
  ORVENA_FUZZ_CHECK(is_valid_token(account->token) && reply->at("token") == account->token);
  const auto stored = parse_stored_account(stored_account_json(*account));
  ORVENA_FUZZ_CHECK(stored && stored->token == account->token && stored->email == account->email);
  return 0;
}
