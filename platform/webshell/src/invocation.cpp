// Page calls: the script-message handler that checks the token, parses the body and asks the
// ACL; the dispatch to the framework's plugins, to the queue before setup returns, or to the
// application; and the Invocation a handler answers exactly once, from any thread, with the
// answer carried back on the main thread.

#include <string>
#include <utility>

#include "shell_internal.hpp"

namespace vl::webshell {
namespace internal {
namespace {

// Sends an answer's text to the page (main thread). It travels as the reply's error message,
// which WebKit carries as plain text: a reply value would be a string of the engine in this
// process, and large ones (a history with attachments) corrupt its heap when the engine's
// shared context is torn down. The bridge script reads the text from the rejection.
void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Answers a page call with {"ok":true,"value":...} or {"ok":false,"error":"..."} (main thread).
void answer(const std::shared_ptr<Invocation::Impl>& inv, std::string text) {
  run_on_main([inv, text = std::move(text)] {
    WebKitScriptMessageReply* reply = std::exchange(inv->reply, nullptr);
    if (reply == nullptr) return;
    send_reply(reply, text);
    webkit_script_message_reply_unref(reply);
  });
}

std::string ok_text(const json::Value& value) {
  json::Value r = json::Value::object();
  r.set("ok", json::Value::boolean(true));
  r.set("value", value);
  return json::write(r);
}

std::string error_text_json(std::string_view text) {
  json::Value r = json::Value::object();
  r.set("ok", json::Value::boolean(false));
  r.set("error", json::Value::string(json::lossy_utf8(text)));
  return json::write(r);
}

}  // namespace

void dispatch_app(AppCore* core, std::shared_ptr<Invocation::Impl> impl) {
  Invocation inv(impl);
  std::string name = impl->command;
  if (!core->handler || !core->handler(inv)) {
    // The handler did not take it: inv is still ours.
    std::move(inv).reject("Command " + name + " not found");
  }
}

gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  Window::Impl* w = nullptr;
  for (auto& x : core->windows)
    if (x->content == manager) w = x.get();
  auto refuse = [&](std::string_view text) {
    send_reply(reply, error_text_json(text));
    return TRUE;
  };
  if (w == nullptr || !jsc_value_is_string(value)) return refuse("refused");
  gchar* raw = jsc_value_to_string(value);
  json::ParseOptions opts;
  opts.max_depth = 128;
  auto msg = json::parse(std::string_view(raw), opts);
  g_free(raw);
  if (!msg || !msg->is_object()) return refuse("refused");
  auto cmd = msg->find("cmd");
  auto tok = msg->find("tok");
  auto args = msg->find("args");
  if (tok == nullptr || !tok->is_string() || *tok->as_string() != core->token || cmd == nullptr ||
      !cmd->is_string())
    return refuse("refused");
  // The handler exists only in the private world, whose one script is injected into the top
  // frame alone (and installs nothing anywhere else): a message that reached it was posted by
  // the top frame. WebKitGTK names no frame for a message, so this is where it is known.
  Caller caller{w->config.label, app_origin(webkit_web_view_get_uri(w->view)), /*top_frame=*/true};
  if (auto judged = core->ctx.acl.judge(*cmd->as_string(), caller); !judged)
    return refuse(message(judged.error()));
  auto impl = std::make_shared<Invocation::Impl>();
  impl->core = core;
  impl->command = *cmd->as_string();
  impl->label = w->config.label;
  impl->args = args != nullptr && args->is_object() ? *args : json::Value::object();
  impl->reply = webkit_script_message_reply_ref(reply);
  if (impl->command.starts_with("plugin:")) {
    run_plugin(core, w, Invocation(impl));
  } else if (!core->setup_done) {
    core->queued.push_back(impl);
  } else {
    dispatch_app(core, impl);
  }
  return TRUE;
}

}  // namespace internal

using namespace internal;

Invocation::Impl::~Impl() {
  // A reply never answered (left unanswered, or the page went away) is still WebKit's object.
  if (reply != nullptr) run_on_main([r = reply] { webkit_script_message_reply_unref(r); });
}

Invocation::~Invocation() {
  if (impl_ && !impl_->answered.exchange(true) && !impl_->silent)
    answer(impl_, error_text_json("command was dropped"));
}
std::string_view Invocation::command() const { return impl_->command; }
std::string_view Invocation::window_label() const { return impl_->label; }
const json::Value& Invocation::args() const { return impl_->args; }

std::expected<std::string, Error> Invocation::string_arg(std::string_view key) const {
  auto v = impl_->args.find(key);
  if (v == nullptr)
    return std::unexpected(
        Error{Errc::bad_argument, "invalid args `" + std::string(key) + "` for command `" +
                                      impl_->command + "`: command " + impl_->command +
                                      " missing required key " + std::string(key)});
  if (!v->is_string())
    return std::unexpected(Error{Errc::bad_argument, "invalid args `" + std::string(key) +
                                                         "` for command `" + impl_->command +
                                                         "`: invalid type, expected a string"});
  return *v->as_string();
}

std::expected<std::int64_t, Error> Invocation::int_arg(std::string_view key) const {
  auto v = impl_->args.find(key);
  if (v == nullptr || !v->as_i64())
    return std::unexpected(Error{Errc::bad_argument, "invalid args `" + std::string(key) +
                                                         "` for command `" + impl_->command +
                                                         "`: expected an integer"});
  return *v->as_i64();
}

void Invocation::resolve(json::Value value) && {
  if (impl_->answered.exchange(true)) return;
  answer(impl_, ok_text(value));
}
void Invocation::reject(std::string text) && {
  if (impl_->answered.exchange(true)) return;
  answer(impl_, error_text_json(text));
}
void Invocation::leave_unanswered() && {
  impl_->answered = true;
  impl_->silent = true;
}

}  // namespace vl::webshell
