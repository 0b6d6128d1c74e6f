// A value other than a given one, of each type a described field has (an account setting, a
// person's, a conversation's, a group's, a queued envelope's or a transfer's field): what the tests
// that walk every described field through a record, a snapshot or a journal set each one to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::model::testing {

inline std::uint64_t other_than(std::uint64_t v) { return v + 77; }
inline std::uint32_t other_than(std::uint32_t v) { return v + 77; }
inline std::int64_t other_than(std::int64_t v) { return v - 77; }
inline bool other_than(bool v) { return !v; }
inline std::string other_than(const std::string& v) { return v + "x"; }
inline vl::Bytes other_than(const vl::Bytes& v) {
  vl::Bytes out = v;
  out.push_back(7);
  return out;
}
template <class Tag>
Id32<Tag> other_than(const Id32<Tag>& v) {
  Id32<Tag> out = v;
  out.raw()[0] ^= 0x5A;
  return out;
}
// One piece more, after the last.
inline std::map<std::uint32_t, vl::Bytes> other_than(const std::map<std::uint32_t, vl::Bytes>& v) {
  std::map<std::uint32_t, vl::Bytes> out = v;
  out.emplace(v.empty() ? 0 : v.rbegin()->first + 1, vl::Bytes{1, 2, 3});
  return out;
}
inline std::optional<std::uint64_t> other_than(const std::optional<std::uint64_t>&) { return 77; }
inline std::optional<vl::Bytes> other_than(const std::optional<vl::Bytes>&) {
  return vl::Bytes{1, 2};
}
inline std::optional<std::string> other_than(const std::optional<std::string>&) {
  return "someone";
}
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> other_than(
    const std::optional<std::array<std::uint8_t, N>>&) {
  std::array<std::uint8_t, N> a{};
  a.fill(7);
  return a;
}
inline std::optional<GroupMeta> other_than(const std::optional<GroupMeta>&) {
  AccountId creator, member;
  creator.raw().fill(3);
  member.raw().fill(4);
  return GroupMeta{"team", creator, {creator, member}, {member}, true};
}
inline std::vector<EnvelopeId> other_than(const std::vector<EnvelopeId>&) {
  EnvelopeId id;
  id.raw().fill(9);
  return {id};
}

}  // namespace velsora::model::testing
