/*
 * Reads INI text into named sections of keys and values that are then looked up by name.
 * IniDocument::parse joins continued lines into one logical line, trims it and treats it as blank,
 * comment, section or entry; names, keys and values pass through unescape. The first error ends
 * the parse and is returned in place of a document. Lookups give pointers into the document, or
 * null for an absent name, so the document must outlive them.
 */
#include "deepfilter/ini_document.h"

#include <charconv>

namespace orvena::deepfilter {
namespace {

std::string_view trim(std::string_view text) {
  // A newline is not in the list: inside a logical line it belongs to a continuation, which
  // unescape resolves.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Codes come from four hexadecimal digits, so three bytes are enough: 0x20ac gives e2 82 ac.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

Error line_error(std::size_t line, std::string_view what) {
  return Error("config line " + std::to_string(line) + ": " + std::string(what));
}

// Removes quotes and resolves escapes. `line` names the first line of the item.
Expected<std::string> unescape(std::string_view text, std::size_t line) {
  std::string out;
  // Quotes may open and close anywhere in the item, and the other kind is literal inside them:
  // a"b'c"d gives ab'cd. Escapes work inside quotes too.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote != 0 && c == quote) {
      quote = 0;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return line_error(line, "escape at the end of the text");
    switch (text[i]) {
      case '\\': case '"': case '\'': case ';': case '#': case '=': case ':': out += text[i]; break;
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\n': break;  // continuation line
      case 'x': {
        unsigned code = 0;
        const char* begin = text.data() + i + 1;
        // The length is capped to keep from_chars inside the text. It stops at the first character
        // that is not a hexadecimal digit, so \x41 is refused while \x0041 gives A.
        const auto [end, ec] = std::from_chars(begin, begin + std::min<std::size_t>(4, text.size() - i - 1), code, 16);
        if (ec != std::errc() || end != begin + 4) return line_error(line, "\\x needs four hexadecimal digits");
        if (code >= 0xd800 && code <= 0xdfff) return line_error(line, "\\x names a surrogate");
        append_utf8(out, code);
        i += 4;
        break;
      }
      default: return line_error(line, std::string("unknown escape \\") + text[i]);
    }
  }
  if (quote != 0) return line_error(line, "unclosed quote");
  return out;
}

// Position of the first '=' or ':' that is neither escaped nor quoted.
std::size_t find_separator(std::string_view text) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skips the escaped character, inside quotes as well: a\=b = c splits at the second '='.
    if (c == '\\') {
      ++i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=' || c == ':') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Backslashes pair up as escaped ones, so only an odd count leaves one to join the next line.
bool ends_in_continuation(std::string_view line) {
  std::size_t backslashes = 0;
  while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

}  // namespace

const std::string* IniSection::get(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void IniSection::set(std::string key, std::string value) {
  // The index holds positions in entries_, and size() is read before the append, so it names the
  // slot filled below. The key is copied here and can still be moved there. A repeated key keeps
  // its place and takes the last value.
  const auto [it, added] = index_.try_emplace(key, entries_.size());
  if (!added) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const IniSection* IniDocument::section(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second].second;
}

IniSection& IniDocument::section_for_write(std::string_view name) {
  // A section named twice gathers its keys in one place.
  const auto [it, added] = index_.try_emplace(std::string(name), sections_.size());
  if (!added) return sections_[it->second].second;
  return sections_.emplace_back(std::string(name), IniSection{}).second;
}

Expected<IniDocument> IniDocument::parse(std::string_view text) {
  IniDocument doc;
  std::string current;  // "" until the first section line
  std::size_t line_number = 0;
  while (!text.empty()) {
    // One logical line: physical lines joined while they end in a lone backslash.
    const std::size_t first_line = ++line_number;
    std::string logical;
    while (true) {
      const std::size_t newline = text.find('\n');
      std::string_view physical = text.substr(0, newline);
      text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
      // Must come before the continuation test, which would otherwise find '\r' after the
      // backslash.
      if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
      logical += physical;
      // In an entry, a lone backslash at the very end of the text stays in place and unescape
      // refuses it.
      if (!ends_in_continuation(physical) || text.empty()) break;
      logical += '\n';
      ++line_number;
    }

    const std::string_view item = trim(logical);
    // Lines are joined first, so a comment ending in a lone backslash takes in the next line too.
    if (item.empty() || item.front() == ';' || item.front() == '#') continue;
    if (item.front() == '[') {
      // The first ']' ends the name, even if it is quoted or escaped.
      const std::size_t close = item.find(']');
      if (close == std::string_view::npos) return line_error(first_line, "unclosed section name");
      const std::string_view rest = trim(item.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return line_error(first_line, "text after the section name");
      }
      auto name = unescape(trim(item.substr(1, close - 1)), first_line);
      if (!name) return std::move(name).error();
      current = std::move(*name);
      // Makes a section without keys findable.
      doc.section_for_write(current);
      continue;
    }
    const std::size_t separator = find_separator(item);
    if (separator == std::string_view::npos) return line_error(first_line, "expected '=' or ':' after the key");
    auto key = unescape(trim(item.substr(0, separator)), first_line);
    if (!key) return std::move(key).error();
    // Trimming comes before unescape, so blanks inside quotes survive. A later ';' belongs to the
    // value: a = 1 ; b gives 1 ; b.
    auto value = unescape(trim(item.substr(separator + 1)), first_line);
    if (!value) return std::move(value).error();
    doc.section_for_write(current).set(std::move(*key), std::move(*value));
  }
  return doc;
}

}  // namespace orvena::deepfilter
