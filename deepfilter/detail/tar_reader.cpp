/*
 * Walks a tar stream that can only be read forwards, turning 512-byte header blocks into members.
 * next() first discards what is left of the current member, then reads headers until it meets an
 * ordinary one, collecting pax and GNU overrides on the way. read_content() draws on the same two
 * counters, unread_content_ and padding_, which together tell how far the next header is. Any
 * change to how content is consumed must keep them in step with the stream.
 */
#include "deepfilter/detail/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace orvena::deepfilter::detail {
namespace {

constexpr std::size_t kBlock = 512;
using Block = std::array<std::uint8_t, kBlock>;

// A field that fills its whole width has no NUL, so the search stops at the width. The view points
// into the block and must be copied before the block goes away.
std::string_view field(const Block& block, std::size_t offset, std::size_t length) {
  const auto* begin = reinterpret_cast<const char*>(block.data() + offset);
  const auto* end = std::find(begin, begin + length, '\0');
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Numeric header fields: octal text padded with blanks or NULs, or GNU's
// base-256 form (high bit of the first byte set) for large sizes.
Expected<std::uint64_t> numeric_field(const Block& block, std::size_t offset, std::size_t length,
                                      std::string_view name) {
  if (block[offset] & 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before the shift, which would push the top byte out. A 12-byte size field has 11
      // bytes here, more than 64 bits can hold.
      if (value >> 56) return Error("tar header " + std::string(name) + " field too large");
      value = (value << 8) | block[offset + i];
    }
    if (block[offset] & 0x7f) return Error("tar header " + std::string(name) + " field too large");
    return value;
  }
  // For example, "00000001750" followed by a NUL is octal 1750, which is 1000. A field of nothing
  // but blanks and NULs counts as 0.
  std::string_view text(reinterpret_cast<const char*>(block.data() + offset), length);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  std::uint64_t value = 0;
  if (text.empty()) return value;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("invalid octal " + std::string(name) + " field in tar header");
  }
  return value;
}

Status verify_checksum(const Block& block) {
  auto stored = numeric_field(block, 148, 8, "checksum");
  if (!stored) return std::move(stored).error();
  std::uint64_t sum = 0;
  // The checksum was computed with its own eight bytes taken as blanks, so they count as 8 × 32 =
  // 256 whatever they hold now.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  if (sum != *stored) return Error("archive header checksum mismatch");
  return {};
}

// Content is filled up to whole blocks: 1000 bytes leave 488 in the last block, so 24 follow. The
// outer modulo turns 512 into 0 for sizes that already fit, including 0.
std::uint64_t padding_after(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Records "<length> <key>=<value>\n"; only the keys that change what a member is are kept.
Status apply_pax_records(std::string_view text, PaxOverrides& pax) {
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + std::min(space, text.size()), length);
    // The order of the tests matters. A missing blank is caught before space is used as an offset,
    // and the bounds on length come before text[length - 1] is read. They also keep the
    // subtraction below from wrapping.
    if (space == std::string_view::npos || ec != std::errc() || end != text.data() + space ||
        length <= space + 1 || length > text.size() || text[length - 1] != '\n') {
      return Error("malformed pax extended header");
    }
    // The length counts the whole record, its own digits and the newline included. In "11
    // size=10\n" the blank is at 2, so the record is the 7 characters from 3, "size=10".
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return Error("malformed pax extended header");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      const auto [size_end, size_ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      if (size_ec != std::errc() || size_end != value.data() + value.size()) {
        return Error("malformed pax size record");
      }
      pax.size = size;
    }
  }
  return {};
}

}  // namespace

Status TarReader::read_exact(std::uint8_t* out, std::size_t size) {
  // The source returns fewer bytes than asked only at the end of its data, so a short count means
  // a truncated archive.
  auto got = source_.read({out, size});
  if (!got) return std::move(got).error();
  if (*got != size) return Error("unexpected end of tar archive");
  return {};
}

Status TarReader::skip(std::uint64_t size) {
  Block scratch;
  while (size > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlock));
    if (auto status = read_exact(scratch.data(), step); !status) return status;
    size -= step;
  }
  return {};
}

Status TarReader::skip_rest_of_member() {
  const std::uint64_t rest = unread_content_ + padding_;
  // Cleared before skipping, so a failed skip is not repeated by the next call.
  unread_content_ = 0;
  padding_ = 0;
  return skip(rest);
}

Expected<std::optional<TarMember>> TarReader::next() {
  if (auto status = skip_rest_of_member(); !status) return std::move(status).error();
  // Both overrides are local to this call, so they reach the one member it returns and not a later
  // one.
  PaxOverrides pax;
  std::optional<std::string> gnu_long_name;
  while (true) {
    Block block;
    auto got = source_.read(block);
    if (!got) return std::move(got).error();
    if (*got == 0) return std::optional<TarMember>{};
    if (*got != kBlock) return Error("unexpected end of tar archive inside a header");
    // This has to come before the checksum test: an all-zero block stores 0 but sums to 256, and
    // would be reported as a mismatch instead of the end.
    if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) {
      return std::optional<TarMember>{};
    }
    if (auto status = verify_checksum(block); !status) return std::move(status).error();
    auto size = numeric_field(block, 124, 12, "size");
    if (!size) return std::move(size).error();
    const char type = static_cast<char>(block[156]);

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      std::vector<std::uint8_t> content;
      unread_content_ = *size;
      padding_ = padding_after(*size);
      if (auto status = read_content(content); !status) return std::move(status).error();
      // The content has been read by now, so this only passes over the padding.
      if (auto status = skip_rest_of_member(); !status) return std::move(status).error();
      const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
      if (type == 'x') {
        if (auto status = apply_pax_records(text, pax); !status) return std::move(status).error();
      } else if (type == 'L') {
        // Cut at the first NUL, if there is one, since the stored name may carry a terminator.
        gnu_long_name = std::string(text.substr(0, text.find('\0')));
      }
      // 'g' (global pax) and 'K' (long link target) change nothing we report.
      continue;
    }

    TarMember member;
    member.type = type;
    // The pax size also sets unread_content_ below, so it decides where the next header is looked
    // for, not just what is reported.
    member.size = pax.size.value_or(*size);
    if (pax.path) {
      member.path = *pax.path;
    } else if (gnu_long_name) {
      member.path = *gnu_long_name;
    } else {
      const std::string_view name = field(block, 0, 100);
      // The sixth magic byte must be NUL. GNU's older format has a blank there and uses the prefix
      // area for other data, which must not end up in the path.
      const bool ustar = field(block, 257, 6) == "ustar" && field(block, 263, 2) == "00";
      const std::string_view prefix = ustar ? field(block, 345, 155) : std::string_view{};
      member.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    unread_content_ = member.size;
    padding_ = padding_after(member.size);
    return std::optional<TarMember>{std::move(member)};
  }
}

Status TarReader::read_content(std::vector<std::uint8_t>& out) {
  // Room for the whole member at once, but no more than a bound: a damaged
  // size then ends in a read error, not in one enormous allocation.
  constexpr std::uint64_t kMaxReserve = 64 << 20;
  out.reserve(out.size() + static_cast<std::size_t>(std::min(unread_content_, kMaxReserve)));
  constexpr std::uint64_t kChunk = 1 << 20;
  while (unread_content_ > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min(unread_content_, kChunk));
    const std::size_t at = out.size();
    out.resize(at + step);
    if (auto status = read_exact(out.data() + at, step); !status) {
      // Drops the chunk that could not be filled; chunks already read stay in out.
      out.resize(at);
      return status;
    }
    unread_content_ -= step;
  }
  return {};
}

}  // namespace orvena::deepfilter::detail
