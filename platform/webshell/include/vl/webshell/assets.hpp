#pragma once
// The embedded page: a table of Brotli-compressed files generated at build time, and the
// lookup rules of the app scheme.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vl/base.hpp>
#include <vl/webshell/error.hpp>

namespace vl::webshell {

struct Asset {
  std::string_view key;   // "/index.html", "/assets/index-abc.js"
  std::string_view mime;  // Content-Type
  std::size_t size;       // plain size
  std::span<const std::uint8_t> brotli;
};

// Finds the entry for a request path: "" or "/" is index.html; else "/"+path, path+".html",
// path+"/index.html", then index.html, except that a missing key under "/assets/" finds nothing
// (a stale hashed file must fail visibly). Returns nullptr when nothing matches.
[[nodiscard]] const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// Returns the plain bytes of an entry; io error when it does not decompress to its size.
[[nodiscard]] std::expected<Bytes, Error> decompress_asset(const Asset& asset);

}  // namespace vl::webshell
