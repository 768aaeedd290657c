/*
 * Formats a channel mode for logs; the channel number appears only for Single.
 */
#include "engine/settings.h"

namespace orvena::engine {

std::string to_string(ChannelMode mode) {
  if (mode.kind == ChannelMode::Kind::Average) return "Average";
  return "Single(" + std::to_string(mode.channel) + ")";
}

}  // namespace orvena::engine
