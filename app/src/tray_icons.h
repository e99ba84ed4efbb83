#pragma once
// The tray's two compiled-in pictures (32 x 32 RGBA PNG): a filled blue-violet diamond while noise
// reduction is on, a grey diamond outline while it is off. tray_icons.py writes tray_icons.cpp.
#include <cstdint>
#include <span>

namespace nuvela::app::tray {

std::span<const uint8_t> on_picture_png();
std::span<const uint8_t> off_picture_png();

}  // namespace nuvela::app::tray
