/*
 * Turns a request path into an entry of the caller's asset table, falling back to the index page,
 * and unpacks an entry's Brotli data into a buffer of its recorded size.
 */
#include <brotli/decode.h>

#include <vl/webshell/assets.hpp>

namespace vl::webshell {
namespace {

const Asset* exact(std::span<const Asset> table, std::string_view key) {
  for (const auto& a : table)
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return exact(table, "/index.html");
  std::string p(path);
  if (auto a = exact(table, "/" + p)) return a;
  // A miss under assets/ ends here, so a script request never receives the index page's HTML.
  if (p.starts_with("assets/")) return nullptr;
  if (auto a = exact(table, "/" + p + ".html")) return a;
  if (auto a = exact(table, "/" + p + "/index.html")) return a;
  return exact(table, "/index.html");
}

std::expected<Bytes, Error> decompress_asset(const Asset& asset) {
  Bytes out(asset.size);
  std::size_t out_size = out.size();
  auto rc =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, out.data());
  // A stream shorter than recorded still decodes successfully, hence the length check; a longer
  // one fails for lack of room.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    return std::unexpected(
        Error{Errc::io, "embedded asset " + std::string(asset.key) + " is damaged"});
  return out;
}

}  // namespace vl::webshell
