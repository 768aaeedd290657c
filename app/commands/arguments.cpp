/*
 * Checks a command's JSON arguments against its declared specs and gives typed access to the
 * result. decode_arguments stores one value per declared key, after checking its type, or returns
 * an error at the first mismatch. The getters rely on that check, so a body must read each key
 * with the getter that fits its declared type.
 */
#include "app/commands/arguments.h"

#include <cassert>

namespace orvena::app {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::Number: return "a number";
    case ArgType::OptionalString: return "a string or null";
  }
  return "a value";
}

bool matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Bool: return value.is_boolean();
    case ArgType::Number: return value.is_number();
    case ArgType::OptionalString: return value.is_string() || value.is_null();
  }
  return false;
}

std::string json_kind(const Json& value) {
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  if (value.is_string()) return "a string";
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  return "an object";
}

// The key must be one of the command's specs; the assert catches a misspelt or undeclared one in
// debug builds.
const Json& value_of(const std::map<std::string, Json, std::less<>>& values, std::string_view key) {
  const auto it = values.find(key);
  assert(it != values.end() && "argument not declared");
  return it->second;
}

}  // namespace

// The reference points into this object's map, so it must not outlive the Arguments.
const std::string& Arguments::string(std::string_view key) const {
  return value_of(values_, key).get_ref<const std::string&>();
}
bool Arguments::boolean(std::string_view key) const { return value_of(values_, key).get<bool>(); }
double Arguments::number(std::string_view key) const { return value_of(values_, key).get<double>(); }
std::optional<std::string> Arguments::optional_string(std::string_view key) const {
  // Null stands for both an omitted key and an explicit null, so callers can't tell them apart.
  const Json& value = value_of(values_, key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

Expected<Arguments> decode_arguments(std::string_view command, const Json& args, std::span<const ArgSpec> specs) {
  const auto failure = [&](std::string_view key, std::string why) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why);
  };
  Arguments decoded;
  for (const ArgSpec& spec : specs) {
    // Arguments that aren't an object count as having no keys, so they still pass when nothing is
    // required. Undeclared keys are ignored, since only the specs are walked.
    const auto found = args.is_object() ? args.find(spec.key) : args.end();
    if (found == args.end()) {
      if (spec.type == ArgType::OptionalString) {
        // Stored as null so that optional_string still finds an entry for the key.
        decoded.values_.emplace(std::string(spec.key), Json(nullptr));
        continue;
      }
      return failure(spec.key, "command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    if (!matches(spec.type, *found)) {
      // Passing "yes" for a boolean `enabled` ends the message with "expected a boolean, got a
      // string".
      return failure(spec.key, "expected " + std::string(type_name(spec.type)) + ", got " + json_kind(*found));
    }
    decoded.values_.emplace(std::string(spec.key), *found);
  }
  return decoded;
}

}  // namespace orvena::app
