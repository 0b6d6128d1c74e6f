// What a web view may do: the app scheme that serves the embedded assets (with their MIME type
// and the CSP), navigation (only our origin; a followed web link goes to the system browser),
// permissions (notifications for our origin only), notifications shown through the desktop,
// and the content filter compiled before the first load, so nothing else is ever fetched.

#include <libnotify/notify.h>

#include <iostream>
#include <vl/webshell/file_ops.hpp>

#include "shell_internal.hpp"

namespace vl::webshell::internal {
namespace {

// Content-blocker rules: nothing loads but the app scheme, data: and blob: URLs and the update
// manifest (which the page probes itself).
std::string filter_rules(const AppCore* core) {
  std::string rules =
      R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
      R"({"trigger":{"url-filter":"^vlapp:"},"action":{"type":"ignore-previous-rules"}},)"
      R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
      R"({"trigger":{"url-filter":"^blob:"},"action":{"type":"ignore-previous-rules"}})";
  const std::string& manifest = core->ctx.app.update_endpoint;
  if (manifest.starts_with("https://")) {
    std::string escaped = "^";
    for (char c : manifest) {
      if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) escaped += "\\";
      escaped += c;
    }
    json::Value re = json::Value::string(escaped);
    rules += R"(,{"trigger":{"url-filter":)" + json::write(re) +
             R"(},"action":{"type":"ignore-previous-rules"}})";
  }
  return rules + "]";
}

struct FilterLoad {
  AppCore* core;
  Window::Impl* window;
  std::string url;
};

}  // namespace

bool app_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset =
      app_origin(uri) ? find_asset(core->ctx.assets, path != nullptr ? path : "") : nullptr;
  std::expected<Bytes, Error> body = std::unexpected(Error{Errc::not_found, "asset not found"});
  if (asset != nullptr) body = decompress_asset(*asset);
  if (!body) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message(body.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  std::string mime(asset->mime);
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semi).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->key.ends_with(".html") && !core->ctx.app.csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", core->ctx.app.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  std::string_view u = uri != nullptr ? uri : "";
  // A link the user followed to the web opens in the system browser, never in our view.
  if (webkit_navigation_action_is_user_gesture(nav) &&
      (u.starts_with("https://") || u.starts_with("http://")))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
      app_origin(webkit_web_view_get_uri(view)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* n, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  const char* title = webkit_notification_get_title(n);
  const char* body = webkit_notification_get_body(n);
  // Notification servers read the body as markup: peers' text must stay text.
  gchar* escaped = g_markup_escape_text(body != nullptr ? body : "", -1);
  NotifyNotification* note =
      notify_notification_new(title != nullptr ? title : "", escaped, nullptr);
  g_free(escaped);
  notify_notification_add_action(
      note, "default", "Open",
      [](NotifyNotification*, char*, gpointer p) {
        auto* win = static_cast<Window::Impl*>(p);
        win->facade.show();
        win->facade.unminimize();
        win->facade.set_focus();
      },
      w, nullptr);
  notify_notification_show(note, nullptr);
  g_object_unref(note);
  return TRUE;
}

// The filter is compiled before the first load, so not even the first document can reach
// anything else; a failure to compile is reported and the page loads under its CSP alone.
void load_filtered(AppCore* core, Window::Impl* w, const std::string& url) {
  auto dir = core->paths.cache / core->ctx.app.identifier / "content-filters";
  (void)posix_file_ops().mkdir_p(dir, 0700);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  std::string rules = filter_rules(core);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "app-only", source, nullptr,
      +[](GObject* obj, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FilterLoad> job(static_cast<FilterLoad*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(obj), result, &error);
        if (filter != nullptr) {
          webkit_user_content_manager_add_filter(job->window->content, filter);
          webkit_user_content_filter_unref(filter);
        } else {
          std::cerr << job->core->ctx.app.diag_prefix << "content filter not compiled: "
                    << (error != nullptr ? error->message : "unknown error") << "\n";
          g_clear_error(&error);
        }
        webkit_web_view_load_uri(job->window->view, job->url.c_str());
        g_object_unref(obj);
      },
      new FilterLoad{core, w, url});
  g_bytes_unref(source);
}

}  // namespace vl::webshell::internal
