#include "web_assets.hpp"

#include <expected>
#include <fstream>
#include <sstream>

namespace velsora::appserver {

std::string_view mime_for(std::string_view name) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& e : table)
    if (name.ends_with(e.ext)) return e.mime;
  return "application/octet-stream";
}

std::expected<WebAssets, std::string> WebAssets::load(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  WebAssets assets;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec)
    return std::unexpected("cannot read the page folder " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec)
      return std::unexpected("cannot read the page folder " + dir.string() + ": " + ec.message());
    const auto st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + it->path().string());
    const std::string key = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) continue;
    assets.files_.emplace(key, WebFile{std::string(mime_for(key)), std::move(bytes).str()});
  }
  if (!assets.files_.contains("index.html"))
    return std::unexpected("the page folder " + dir.string() +
                           " holds no index.html (build the page first)");
  return assets;
}

const WebFile* WebAssets::find(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto at = [this](std::string_view key) -> const WebFile* {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
  };
  if (path.empty()) return at("index.html");
  const std::string p(path);
  for (const std::string& key : {p, p + ".html", p + "/index.html"})
    if (const WebFile* f = at(key)) return f;
  if (path.starts_with("assets/")) return nullptr;
  return at("index.html");
}

}  // namespace velsora::appserver
