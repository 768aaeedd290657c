// Test support: builds gzip-compressed tar archives in memory, laid out like
// the stored model archive (ustar headers, an optional pax extended header
// before each member, two zero blocks, whole 10240-byte records).
//
//   ArchiveBuilder archive;
//   archive.add("models/enc.onnx", enc_bytes);
//   std::vector<std::uint8_t> bytes = archive.gzip();
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvena::deepfilter::testing {

class ArchiveBuilder {
 public:
  // A regular file; `pax_mtime` precedes it with a pax header holding a
  // fractional "mtime" record, as in the stored archive.
  ArchiveBuilder& add(std::string_view path, std::span<const std::uint8_t> content, bool pax_mtime = true);
  ArchiveBuilder& add(std::string_view path, std::string_view content, bool pax_mtime = true);
  // A member whose path is too long for the ustar name field, carried by a pax "path" record.
  ArchiveBuilder& add_with_pax_path(std::string_view path, std::string_view content);
  // The same with a GNU long-name header ('L') instead.
  ArchiveBuilder& add_with_gnu_long_name(std::string_view path, std::string_view content);
  // A global pax header ('g'), which describes no member.
  ArchiveBuilder& add_global_pax_header();
  ArchiveBuilder& add_directory(std::string_view path);

  std::vector<std::uint8_t> tar() const;
  std::vector<std::uint8_t> gzip() const;

 private:
  void header(std::string_view name, char type, std::size_t size);
  void content(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> tar_;
};

std::vector<std::uint8_t> gzip_bytes(std::span<const std::uint8_t> data);

// The stored archive's members, as files under ORVENA_MODELS_DIR/DeepFilterNet3_onnx.
std::vector<std::uint8_t> read_model_member(std::string_view name);

}  // namespace orvena::deepfilter::testing
