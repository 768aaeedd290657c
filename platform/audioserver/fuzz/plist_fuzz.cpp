// libFuzzer target: any text as a plug-in bundle's Info.plist, then the
// factory look-up for every type it lists. Seeds: platform/audioserver/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/audioserver/bundle_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::audioserver;
  auto description =
      parse_bundle_description(std::string_view(reinterpret_cast<const char*>(data), size), "Info.plist");
  if (!description) return 0;
  for (const auto& type : description->types) (void)description->factory_function_for_type(type.first);
  return 0;
}
