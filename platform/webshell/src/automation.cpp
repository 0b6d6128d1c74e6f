// The WebDriver hand-off in test builds: an automation session gets the program's name and the
// main view (created as controlled by automation). Only connected when the configuration allows
// automation, which releases never do.

#include "shell_internal.hpp"

namespace vl::webshell::internal {
namespace {

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* w = find_window(core, "main");
  return w != nullptr ? w->view : nullptr;
}

}  // namespace

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->ctx.app.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), core);
}

}  // namespace vl::webshell::internal
