// The model's configuration text ("config.ini"): sections of string keys and
// string values. Section and key names are matched exactly (case-sensitive).
//
//   auto doc = IniDocument::parse("[df]\nsr = 48000\n");
//   const IniSection* df = doc->section("df");
//   const std::string* sr = df ? df->get("sr") : nullptr;   // "48000"
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvena::deepfilter {

class IniSection {
 public:
  const std::string* get(std::string_view key) const;
  void set(std::string key, std::string value);  // a repeated key replaces the value
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // file order
  // Key -> position in entries_, so that large files parse in n log n.
  std::map<std::string, std::size_t, std::less<>> index_;
};

class IniDocument {
 public:
  // Lines: "[section]", "key = value" (or "key: value"), blank lines and
  // comments starting with ';' or '#'. Blanks around names and values are
  // trimmed. Values may be quoted ("..." or '...', quotes removed) and carry
  // backslash escapes (\\ \" \' \0 \a \b \t \r \n \; \# \= \: \xHHHH); a
  // backslash at the end of a line continues the value on the next line. Keys
  // before the first section belong to the unnamed section "". A line of
  // another form, an unclosed quote or bracket or an unknown escape is an error
  // naming the line. A repeated section gathers the keys of all its parts.
  static Expected<IniDocument> parse(std::string_view text);

  const IniSection* section(std::string_view name) const;
  std::size_t section_count() const { return sections_.size(); }
  bool empty() const { return sections_.empty(); }

 private:
  IniSection& section_for_write(std::string_view name);
  std::vector<std::pair<std::string, IniSection>> sections_;  // file order
  std::map<std::string, std::size_t, std::less<>> index_;      // name -> position in sections_
};

}  // namespace orvena::deepfilter
