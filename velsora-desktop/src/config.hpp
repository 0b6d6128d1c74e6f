#pragma once
// The compiled-in configuration: product, window, link scheme, update channel, capability
// and the embedded page.

#include <span>
#include <string_view>
#include <vl/webshell/shell.hpp>

namespace velsora::desktop {

inline constexpr std::string_view kIdentifier = "com.velsora.messaging";
inline constexpr std::string_view kDiagPrefix = "velsora-desktop: ";

// Built-in defaults; each is a build setting (CMake cache) that keeps its documented value.
std::string_view default_relay_url();
std::string_view default_kt_vrf_pin_hex();

// The icon of the main window and the tray (128 x 128 RGBA PNG).
std::span<const std::uint8_t> icon_png();

// The start-up context: configuration, capability and asset table.
vl::webshell::Context make_context(bool automation);

}  // namespace velsora::desktop
