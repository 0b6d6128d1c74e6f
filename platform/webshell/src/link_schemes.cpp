// Links of the configured schemes (the argv rule, the current link, the event to the page on a
// second launch), the desktop entry that registers the program as their handler, and the
// desktop-file writing that the autostart entry shares: Exec quoting and rewriting only when
// the content changed.

#include <gio/gdesktopappinfo.h>

#include <fstream>
#include <iterator>
#include <vl/webshell/file_ops.hpp>

#include "shell_internal.hpp"

namespace vl::webshell {
namespace internal {
namespace {

// The WHATWG-style link of a configured scheme in text, or nullopt.
std::optional<std::string> link_of(const AppCore* core, const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = g_uri_get_scheme(uri);
  std::optional<std::string> out;
  for (const auto& s : core->ctx.app.link_schemes)
    if (s == scheme) {
      gchar* str = g_uri_to_string(uri);
      out = str;
      g_free(str);
    }
  g_uri_unref(uri);
  return out;
}

// Whether the user's own list of default handlers (the file that setting a default writes)
// names id first for type, as setting it would.
bool user_default_is(const Path& list, const std::string& type, const std::string& id) {
  GKeyFile* file = g_key_file_new();
  bool ours = false;
  if (g_key_file_load_from_file(file, list.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gsize n = 0;
    gchar** ids =
        g_key_file_get_string_list(file, "Default Applications", type.c_str(), &n, nullptr);
    ours = ids != nullptr && n > 0 && id == ids[0];
    g_strfreev(ids);
  }
  g_key_file_free(file);
  return ours;
}

}  // namespace

void apply_link_rule(AppCore* core, const std::vector<std::string>& argv, bool emit_event) {
  if (!core->want_deep_link || argv.size() != 2) return;
  auto link = link_of(core, argv[1]);
  if (!link) return;
  {
    std::lock_guard lk(core->mutex);
    core->current_link = *link;
  }
  if (emit_event) {
    json::Value list = json::Value::array();
    list.push_back(json::Value::string(*link));
    core->ref().emit("deep-link://new-url", list);
  }
}

// Desktop-entry Exec quoting: every argument quoted, with ", `, $ and \ escaped and % doubled;
// then the entry's own string escaping of the backslash.
std::string exec_line(const std::string& exe, const std::vector<std::string>& args) {
  auto quote = [](const std::string& a) {
    std::string q = "\"";
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      if (c == '%') q += '%';
      q += c;
    }
    q += '"';
    std::string out;
    for (char c : q) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string line = quote(exe);
  for (const auto& a : args) line += " " + quote(a);
  return line;
}

// Writes a desktop file only when its content changed (0644).
std::expected<void, Error> write_desktop_file(const Path& path, const std::string& content) {
  std::ifstream in(path);
  std::string old((std::istreambuf_iterator<char>(in)), {});
  if (old == content) return {};
  auto& ops = posix_file_ops();
  if (auto r = ops.mkdir_p(path.parent_path(), 0700); !r)
    return std::unexpected(Error{Errc::io, error_text(r.error())});
  if (auto r = write_file_atomic(ops, path, sibling_with_extension(path, "tmp"), as_bytes(content),
                                 0644);
      !r)
    return std::unexpected(Error{Errc::io, error_text(r.error())});
  return {};
}

}  // namespace internal

using namespace internal;

std::expected<void, Error> AppRef::register_link_schemes() {
  const auto& app = core_->ctx.app;
  if (app.link_schemes.empty()) return {};
  auto path = core_->paths.data / "applications" / (app.identifier + ".desktop");
  std::string mimes;
  for (const auto& s : app.link_schemes) mimes += "x-scheme-handler/" + s + ";";
  std::string content = "[Desktop Entry]\nType=Application\nName=" + app.product_name +
                        "\nExec=" + exec_line(core_->exe, {}) + " %u\nMimeType=" + mimes +
                        "\nNoDisplay=false\nTerminal=false\n";
  if (auto r = write_desktop_file(path, content); !r) return r;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (info == nullptr) return std::unexpected(Error{Errc::config, "desktop entry does not load"});
  const std::string id = app.identifier + ".desktop";
  for (const auto& s : app.link_schemes) {
    GError* error = nullptr;
    std::string type = "x-scheme-handler/" + s;
    // Setting the default rewrites and flushes the user's mimeapps.list: only when it does
    // not name us already.
    if (user_default_is(core_->paths.config / "mimeapps.list", type, id)) continue;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      std::string text = error != nullptr ? error->message : "not registered";
      g_clear_error(&error);
      g_object_unref(info);
      return std::unexpected(Error{Errc::config, text});
    }
  }
  g_object_unref(info);
  return {};
}

}  // namespace vl::webshell
