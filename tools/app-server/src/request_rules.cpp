#include "request_rules.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velsora::appserver {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int> number(std::string_view s, int max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

Refusal judge_caller(const OwnAddress& own, std::string_view host,
                     std::optional<std::string_view> origin) {
  if (lower(trim(host)) != own.authority()) return Refusal::host;
  if (origin && lower(trim(*origin)) != own.origin()) return Refusal::origin;
  return Refusal::none;
}

bool is_json_content_type(std::string_view content_type) {
  const auto semi = content_type.find(';');
  return lower(trim(content_type.substr(0, semi))) == "application/json";
}

std::optional<OwnAddress> parse_listen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = listen.substr(0, colon);
  auto port = number(listen.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  int parts = 0;
  std::size_t at = 0;
  int first = -1;
  while (at <= host.size()) {
    auto dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    auto part = host.substr(at, dot - at);
    if (part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    auto v = number(part, 255);
    if (!v) return std::nullopt;
    if (parts == 0) first = *v;
    ++parts;
    at = dot + 1;
  }
  if (parts != 4 || first != 127) return std::nullopt;
  return OwnAddress{std::string(host), *port};
}

}  // namespace velsora::appserver
