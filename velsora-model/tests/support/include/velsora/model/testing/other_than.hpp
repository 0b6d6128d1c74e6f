// A value other than a given one, of each type a described field has (an account setting, a
// person's or a conversation's field): what the tests that walk every described field through a
// record, a snapshot or a journal set each one to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::model::testing {

inline std::uint64_t other_than(std::uint64_t v) { return v + 77; }
inline bool other_than(bool v) { return !v; }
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
