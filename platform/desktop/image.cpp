#include "platform/desktop/image.h"

#include <png.h>

#include <string>

namespace orvena::desktop {

Expected<Rgba> decode_png(std::span<const std::uint8_t> png) {
  // libpng's simplified reader: strict about signatures, chunk CRCs and
  // truncated data, and converts every PNG form to 8-bit RGBA.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    Error failure(std::string("invalid PNG image: ") + image.message);
    png_image_free(&image);
    return failure;
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba decoded;
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    Error failure(std::string("invalid PNG image: ") + image.message);
    png_image_free(&image);
    return failure;
  }
  return decoded;
}

}  // namespace orvena::desktop
