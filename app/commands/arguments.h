// The argument object of a call, decoded before a command's body runs: each
// declared argument taken from its camelCase key and checked against its
// type. A missing required argument or one of another JSON type fails the
// call with the bridge's own text naming the command and the key.
//
//   static constexpr ArgSpec kArgs[] = {{"deviceName", ArgType::String}};
//   auto args = decode_arguments("test_record", call.args, kArgs);
//   if (!args) return reply.error(args.error().message());
//   std::string device = args->string("deviceName");
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace orvena::app {

enum class ArgType {
  String,
  Bool,
  Number,          // integers and fractions alike
  OptionalString,  // a string, null, or absent
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgType type;
};

class Arguments {
 public:
  // The decoded value of a declared argument; asking for an undeclared one
  // or as another type is a bug.
  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;

 private:
  friend Expected<Arguments> decode_arguments(std::string_view, const Json&, std::span<const ArgSpec>);
  std::map<std::string, Json, std::less<>> values_;
};

Expected<Arguments> decode_arguments(std::string_view command, const Json& args, std::span<const ArgSpec> specs);

}  // namespace orvena::app
