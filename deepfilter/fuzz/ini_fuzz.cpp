// libFuzzer target: any text through the configuration's INI reader, then a
// look-up of every name it could hold. Seeds: deepfilter/fuzz/corpus/ini.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deepfilter/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::deepfilter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = IniDocument::parse(text);
  if (!doc) return 0;
  for (const char* name : {"", "df", "deepfilternet", "train"}) {
    if (const IniSection* section = doc->section(name)) (void)section->get("sr");
  }
  return 0;
}
