#pragma once
// Field access shared by the ML-KEM and ML-DSA vector families (NIST ACVP and Wycheproof).

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <velsora/vectors/family.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::vectors::pq_fields {

// The string member `key` of v, or nullptr.
inline const std::string* text(const vl::json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const vl::json::Value* f = v->find(key);
  return f ? f->as_string() : nullptr;
}

// Hex of either case to bytes; throws std::runtime_error for anything else (a broken file).
inline vl::Bytes unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd-length hex string");
  vl::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("bad hex digit");
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The hex member `key` of the first of the given objects that has it, as bytes.
inline std::optional<vl::Bytes> hex_field(std::string_view key, const vl::json::Value* a,
                                          const vl::json::Value* b = nullptr,
                                          const vl::json::Value* c = nullptr) {
  for (const vl::json::Value* v : {a, b, c}) {
    if (const std::string* s = text(v, key)) return unhex(*s);
  }
  return std::nullopt;
}

// Like hex_field, but a missing member makes the file unreadable.
inline vl::Bytes need_hex(std::string_view key, const vl::json::Value* a,
                          const vl::json::Value* b = nullptr, const vl::json::Value* c = nullptr) {
  auto v = hex_field(key, a, b, c);
  if (!v) throw std::runtime_error("missing field \"" + std::string(key) + "\"");
  return *v;
}

// The boolean member `key` of the first object that has it.
inline std::optional<bool> bool_field(std::string_view key, const vl::json::Value* a,
                                      const vl::json::Value* b = nullptr) {
  for (const vl::json::Value* v : {a, b}) {
    if (v == nullptr) continue;
    if (const vl::json::Value* f = v->find(key)) {
      if (auto x = f->as_bool()) return x;
    }
  }
  return std::nullopt;
}

inline const vl::json::Array& array_field(const vl::json::Value& v, std::string_view key) {
  const vl::json::Value* f = v.find(key);
  if (f == nullptr || f->as_array() == nullptr)
    throw std::runtime_error("missing array \"" + std::string(key) + "\"");
  return *f->as_array();
}

inline std::string tc_id(const vl::json::Value& test) {
  const vl::json::Value* f = test.find("tcId");
  if (f == nullptr) return "?";
  auto t = f->number_text();
  return t ? std::string(*t) : "?";
}

// The test of an ACVP expectedResults.json that answers (group tgId, test tcId), or nullptr.
inline const vl::json::Value* expected_test(const vl::json::Value* expected,
                                            const vl::json::Value& group,
                                            const vl::json::Value& test) {
  if (expected == nullptr) return nullptr;
  const vl::json::Value* groups = expected->find("testGroups");
  if (groups == nullptr || groups->as_array() == nullptr) return nullptr;
  const vl::json::Value* tg = group.find("tgId");
  const vl::json::Value* tc = test.find("tcId");
  for (const auto& g : *groups->as_array()) {
    const vl::json::Value* gid = g.find("tgId");
    if (tg != nullptr && gid != nullptr && !(*gid == *tg)) continue;
    const vl::json::Value* tests = g.find("tests");
    if (tests == nullptr || tests->as_array() == nullptr) continue;
    for (const auto& t : *tests->as_array()) {
      const vl::json::Value* id = t.find("tcId");
      if (id != nullptr && tc != nullptr && *id == *tc) return &t;
    }
  }
  return nullptr;
}

// "valid", "invalid" or "acceptable" of a Wycheproof test.
enum class Verdict { valid, invalid, acceptable };
inline Verdict verdict(const vl::json::Value& test) {
  const std::string* r = text(&test, "result");
  if (r == nullptr) throw std::runtime_error("test without \"result\"");
  if (*r == "valid") return Verdict::valid;
  if (*r == "invalid") return Verdict::invalid;
  if (*r == "acceptable") return Verdict::acceptable;
  throw std::runtime_error("unknown result \"" + *r + "\"");
}

// Counts one Wycheproof test whose outcome is got (nullopt: the input was refused; otherwise
// whether the result matched) against its verdict; a failure is written to diag with why, or
// with a reason of its own that names the subject ("input ", or nothing).
inline void tally(Counts& counts, const vl::json::Value& t, const std::optional<bool>& got,
                  std::string why, std::ostream& diag, std::string_view subject = "") {
  const Verdict v = verdict(t);
  bool ok;
  if (v == Verdict::invalid) {
    ok = !got.has_value();
    if (!ok) why = std::string(subject) + "accepted, expected refusal";
  } else if (v == Verdict::valid) {
    ok = got.value_or(false);
    if (!got) why = std::string(subject) + "refused, expected acceptance";
  } else {
    ok = !got.has_value() || *got;
  }
  if (ok) {
    ++counts.passed;
  } else {
    ++counts.failed;
    diag << "tcId " << tc_id(t) << ": " << why << '\n';
  }
}

inline bool has_flag(const vl::json::Value& test, std::string_view flag) {
  const vl::json::Value* f = test.find("flags");
  if (f == nullptr || f->as_array() == nullptr) return false;
  for (const auto& x : *f->as_array()) {
    if (const std::string* s = x.as_string(); s != nullptr && *s == flag) return true;
  }
  return false;
}

template <class Span>
inline vl::Bytes bytes_of(const Span& s) {
  return vl::Bytes(s.begin(), s.end());
}

}  // namespace velsora::vectors::pq_fields
