// The window icon step of the set-up under a real display (run inside headless.sh): decoding
// and setting are two steps that fail on their own, so that each failure gets its own line.
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <vl/webshell/shell.hpp>

using namespace vl::webshell;

namespace {

// A 2 x 2 RGBA PNG.
constexpr std::uint8_t kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72,
    0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x41, 0x08, 0x0c, 0x01, 0x45, 0xcc, 0x07, 0xf9, 0xca, 0x27,
    0x19, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
constexpr std::uint8_t kNotPng[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

int failures = 0;

void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx;
  ctx.app.product_name = "icon test";
  ctx.app.identifier = "com.example.vlshell-icon-test";
  ctx.app.diag_prefix = "vlshell-icon-test: ";
  WindowConfig window;
  window.visible = false;
  ctx.app.windows.push_back(window);
  Builder builder;
  builder.setup([](AppRef& app) -> std::expected<void, std::string> {
    Window* w = app.window("main");
    check(w != nullptr, "the main window exists");
    if (w == nullptr) {
      std::thread([app]() mutable { app.request_exit(1); }).detach();
      return {};
    }
    auto bad = decode_window_icon(kNotPng);
    check(!bad && bad.error().code == Errc::window, "bytes that are no image do not decode");
    auto good = decode_window_icon(kPng);
    check(good.has_value(), "a PNG decodes");
    auto empty = w->set_icon(WindowIcon{});
    check(!empty && message(empty.error()) == "window error: no icon image",
          "an empty icon is refused by the set step alone");
    check(good && w->set_icon(*good).has_value(), "a decoded icon is set");
    check(!w->set_icon_png(kNotPng) && w->set_icon_png(kPng).has_value(), "both steps at once");
    // From another thread, so that the exit is posted to the loop that is about to run.
    std::thread([app, code = failures == 0 ? 0 : 1]() mutable { app.request_exit(code); }).detach();
    return {};
  });
  auto built =
      std::move(builder).build(std::move(ctx), std::vector<std::string>(argv, argv + argc));
  if (!built) {
    std::cout << "FAIL build: " << message(built.error()) << "\n";
    return 1;
  }
  std::move(*built).run([](AppRef&, const RunEvent&) {});
}
