// The framework's own "plugin:" commands (window, event, deep link, autostart, process,
// notification, app and updater), answered here so that the application's handler only ever
// sees its own commands. The ACL has judged every call before it arrives.

#include <memory>
#include <string>

#include "shell_internal.hpp"

namespace vl::webshell::internal {

// The framework's own plugin commands (the ACL has judged them already).
void run_plugin(AppCore* core, Window::Impl* w, Invocation inv) {
  // A view into the command text the invocation holds, so the branches compare before they give
  // the invocation away.
  std::string_view cmd = inv.command();
  auto& win = w->facade;
  auto null = json::Value::null();
  if (cmd == "plugin:window|minimize") {
    win.minimize();
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|toggle_maximize" || cmd == "plugin:window|internal_toggle_maximize") {
    win.toggle_maximize();
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|close") {
    WindowEvent ev{WindowEvent::Kind::close_requested};
    // The handler may set prevented to keep the program running, for instance to hide the window
    // instead. The page gets null either way, as a prevented close is no error.
    if (w->handler) w->handler(win, ev);
    if (!ev.prevented) core->ref().request_exit(0);
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:window|is_maximized")
    return std::move(inv).resolve(json::Value::boolean(win.is_maximized()));
  if (cmd == "plugin:window|is_visible")
    return std::move(inv).resolve(json::Value::boolean(win.is_visible()));
  if (cmd == "plugin:window|start_dragging") {
    win.start_dragging();
    return std::move(inv).resolve(null);
  }
  // Answered with null and nothing recorded, so a page that subscribes gets a success without any
  // state on this side.
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten")
    return std::move(inv).resolve(null);
  if (cmd == "plugin:deep-link|get_current") {
    auto link = core->ref().current_link();
    // No link yet is null, not an empty list; otherwise the list has exactly one entry.
    if (link.empty()) return std::move(inv).resolve(null);
    json::Value list = json::Value::array();
    list.push_back(json::Value::string(link));
    return std::move(inv).resolve(list);
  }
  if (cmd == "plugin:autostart|is_enabled")
    return std::move(inv).resolve(json::Value::boolean(autostart_enabled(core)));
  if (cmd == "plugin:autostart|enable" || cmd == "plugin:autostart|disable") {
    auto r = set_autostart(core, cmd == "plugin:autostart|enable");
    if (!r) return std::move(inv).reject(message(r.error()));
    return std::move(inv).resolve(null);
  }
  if (cmd == "plugin:process|restart") {
    core->ref().request_restart();
    // Without this the end of the invocation would tell the page the command was dropped, while
    // the process is on its way out.
    return std::move(inv).leave_unanswered();
  }
  if (cmd == "plugin:process|exit") {
    auto code = inv.int_arg("code");
    // A missing or non-integer code counts as 0.
    core->ref().request_exit(code ? static_cast<int>(*code) : 0);
    return std::move(inv).leave_unanswered();
  }
  if (cmd == "plugin:notification|is_permission_granted")
    return std::move(inv).resolve(json::Value::boolean(core->want_notification));
  if (cmd == "plugin:app|version")
    return std::move(inv).resolve(json::Value::string(core->ctx.app.version));
  if (cmd == "plugin:app|name")
    return std::move(inv).resolve(json::Value::string(core->ctx.app.product_name));
  if (cmd == "plugin:updater|check") {
    // The check runs on the pool so that the window stays responsive. The job owns the invocation
    // through the shared pointer and holds its own reference to the updater, so both last until
    // the answer.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    auto updater = core->updater;
    core->pool->post([shared, updater] {
      auto r = updater->check();
      if (!r) return std::move(*shared).reject(r.error());
      // Three outcomes reach the page: a rejection with the error, null when there is no offer, or
      // an object with version, notes and date.
      if (!*r) return std::move(*shared).resolve(json::Value::null());
      json::Value offer = json::Value::object();
      offer.set("version", json::Value::string((*r)->version));
      offer.set("notes", json::Value::string((*r)->notes));
      offer.set("date", json::Value::string((*r)->date));
      std::move(*shared).resolve(std::move(offer));
    });
    return;
  }
  if (cmd == "plugin:updater|download_and_install") {
    auto shared = std::make_shared<Invocation>(std::move(inv));
    auto updater = core->updater;
    core->pool->post([shared, updater] {
      // The answer comes only after this call has ended; the branch asks for no restart, which is
      // a command of its own.
      auto r = updater->download_and_install();
      if (!r) return std::move(*shared).reject(r.error());
      std::move(*shared).resolve(json::Value::null());
    });
    return;
  }
  std::move(inv).reject("Command " + std::string(cmd) + " not found");
}

}  // namespace vl::webshell::internal
