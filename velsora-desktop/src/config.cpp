/*
 * Turns build settings, embedded assets and a few environment variables into the context the
 * program starts from. make_context describes the one window, lets the environment adjust it,
 * derives the page's content policy from the update endpoint and then attaches assets, permissions
 * and icon. It keeps no state between calls, and the caller may still hide the window before the
 * application is built.
 */
#include "config.hpp"

#include <cstdlib>
#include <string_view>
#include <velsora/desktop/core/startup.hpp>

// Declared outside the namespace, since inside it these would be different functions and would not
// link.
std::span<const vl::webshell::Asset> velsora_page_assets();
std::span<const std::uint8_t> velsora_icon_128();
std::span<const std::uint8_t> velsora_icon_32();

namespace velsora::desktop {

std::string_view default_relay_url() { return VELSORA_DEFAULT_RELAY_URL; }
std::string_view default_kt_vrf_pin_hex() { return VELSORA_KT_VRF_PIN; }
std::span<const std::uint8_t> icon_png() { return velsora_icon_128(); }

namespace {

// Two programs side by side on one screen (scripts/run --second): VELSORA_WINDOW_SIDE "left"
// or "right" gives the window that half of the screen, VELSORA_WINDOW_TITLE its title.
void place_from_environment(vl::webshell::WindowConfig& window) {
  // Any other value leaves the window's half as it was.
  if (const char* side = std::getenv("VELSORA_WINDOW_SIDE")) {
    const std::string_view s(side);
    if (s == "left") window.half = vl::webshell::WindowConfig::Half::left;
    if (s == "right") window.half = vl::webshell::WindowConfig::Half::right;
  }
  if (const char* title = std::getenv("VELSORA_WINDOW_TITLE"); title != nullptr && *title != '\0')
    window.title = title;
}

}  // namespace

vl::webshell::Context make_context(bool automation) {
  vl::webshell::AppConfig app;
  app.product_name = "Velsora";
  app.version = "0.1.45";
  app.identifier = std::string(kIdentifier);
  app.diag_prefix = std::string(kDiagPrefix);
  vl::webshell::WindowConfig main;
  main.label = "main";
  main.title = "Velsora";
  main.url = "index.html";
  main.width = 1100;
  main.height = 760;
  main.min_width = 480;
  main.min_height = 600;
  main.maximized = true;
  main.decorations = false;
  main.resizable = true;
  main.visible = true;
  main.focus = true;
  main.skip_taskbar = false;
  place_from_environment(main);
  // The list takes a copy, so changes to main after this line would be lost.
  app.windows.push_back(main);
  app.link_schemes = {"velsora"};
  app.update_endpoint = VELSORA_UPDATE_ENDPOINT;
  app.update_pubkey_b64 = VELSORA_UPDATE_PUBKEY;
  std::string update_origin;
  if (std::string_view ep = VELSORA_UPDATE_ENDPOINT; ep.starts_with("https://")) {
    // The search starts after the 8 characters of the scheme, so it finds the slash that ends the
    // host. With a 9-character host and a path, slash is 17 and the first 17 characters are the
    // origin; without a path, npos keeps the whole text.
    auto slash = ep.find('/', 8);
    update_origin = " " + std::string(ep.substr(0, slash));
  }
  // Only the page's own assets; the one remote address is the update channel.
  app.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob:; "
      "font-src 'self'; connect-src 'self'" +
      update_origin + "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
  app.devtools = false;
  app.automation = automation;
  app.web_memory = core::web_memory(std::getenv("VELSORA_WEB_MEMORY_MIB"));
  vl::webshell::Context ctx;
  ctx.app = std::move(app);
  ctx.assets = velsora_page_assets();
  ctx.acl = vl::webshell::Acl::standard();
  ctx.default_icon_png = velsora_icon_32();
  return ctx;
}

}  // namespace velsora::desktop
