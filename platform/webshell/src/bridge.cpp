// The page bridge: the token that marks our own messages, the two scripts injected into the
// top frame at document start (the relay in the private world that alone can post to the
// native side, and the page's half with its calls and listener registry), and events sent into
// every page of the app origin. Kept together because the scripts and the native side speak one
// small protocol that changes on both sides at once.

#include <array>
#include <cstdint>
#include <vl/crypto/random.hpp>

#include "shell_internal.hpp"

namespace vl::webshell {
namespace internal {

std::string random_token() {
  // The OS generator aborts the process when it fails: a token that is not random would let
  // any script that guesses it call the native side.
  std::array<std::uint8_t, 16> b{};
  vl::crypto::os_random().fill(b);
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (auto x : b) {
    t += hex[x >> 4];
    t += hex[x & 15];
  }
  return t;
}

std::string bridge_relay_source(const std::string& token) {
  // The token is the only text ever spliced into a script.
  return R"JS((() => {
  const tok = ")JS" +
         token + R"JS(";
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlshell;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const answer = (id, text) => document.dispatchEvent(new CustomEvent("vlshell:reply", { detail: id + "\n" + text }));
  document.addEventListener("vlshell:invoke", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = d.slice(0, cut), body = d.slice(cut + 1);
    if (cut < 1 || !body.startsWith("{") || !body.endsWith("}")) return;
    // The native side answers every call as the text of the reply's rejection ({"ok":...} in
    // JSON), so that no engine value is ever made in the program's own process.
    post(body.slice(0, -1) + ',"tok":"' + tok + '"}').then(
      (text) => answer(id, String(text)),
      (e) => answer(id, e && typeof e === "object" && typeof e.message === "string"
        ? e.message : JSON.stringify({ ok: false, error: "refused" })));
  });
})();)JS";
}

std::string bridge_source(const std::string& label) {
  // What the page may have changed by the time it calls is taken now, at document start.
  return R"JS((() => {
  const doc = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify, parse = JSON.parse;
  const apply = Reflect.apply;
  const pending = new Map();
  let nextCall = 1;
  apply(addEventListener, doc, ["vlshell:reply", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = Number(d.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let r;
    try { r = parse(d.slice(cut + 1)); } catch (err) { call.reject("refused"); return; }
    if (r.ok) call.resolve(r.value); else call.reject(r.error);
  }]);
  const listeners = new Map();
  let next = 1;
  const bridge = {
    windowLabel: ")JS" +
         label + R"JS(",
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        const body = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
        pending.set(id, { resolve, reject });
        apply(dispatchEvent, doc, [new Custom("vlshell:invoke", { detail: id + "\n" + body })]);
      });
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const m = listeners.get(event);
      if (m) m.delete(id);
    },
    dispatch(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      for (const [id, h] of [...m]) {
        try { h({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__VELSORA_BRIDGE__", { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();)JS";
}

}  // namespace internal

using namespace internal;

void AppRef::emit(std::string_view event, const json::Value& payload) {
  auto core = core_;
  std::string name(event), text = json::write(payload);
  run_on_main([core, name, text] {
    for (auto& w : core->windows) {
      if (!app_origin(webkit_web_view_get_uri(w->view))) continue;
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
      // Name and payload travel as arguments, never spliced into the script's text.
      webkit_web_view_call_async_javascript_function(
          w->view,
          "const b = window.__VELSORA_BRIDGE__; if (b) b.dispatch(event, JSON.parse(payload));", -1,
          g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace vl::webshell
