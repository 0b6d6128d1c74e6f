#pragma once
// A map ordered by peer that notes every peer whose entry changes, with a stamp of what it held
// before its first change (a session's revision, a device key), so that whoever writes the
// client's state out tells the entries that changed without walking every peer. It hands out no
// mutable access but through its changing members, so a change cannot go unnoted.

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <velsora/model/ids.hpp>

namespace velsora::client {

using model::AccountId;

struct AccountIdLess {
  bool operator()(const AccountId& a, const AccountId& b) const noexcept {
    return std::lexicographical_compare(a.raw().begin(), a.raw().end(), b.raw().begin(),
                                        b.raw().end());
  }
};

// Stamp(v) is a small value that differs whenever the entry's stored form would.
template <class V, class Stamp>
class PeerMap {
 public:
  using Map = std::map<AccountId, V, AccountIdLess>;
  using const_iterator = typename Map::const_iterator;
  using value_type = typename Map::value_type;
  using StampValue = decltype(Stamp{}(std::declval<const V&>()));
  // Each peer changed since the last forget_touched(), by the stamp it held before (nullopt:
  // none was held).
  using Before = std::unordered_map<AccountId, std::optional<StampValue>>;

  [[nodiscard]] const Map& all() const noexcept { return map_; }
  [[nodiscard]] const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return map_.end(); }
  [[nodiscard]] const_iterator find(const AccountId& k) const { return map_.find(k); }
  [[nodiscard]] bool contains(const AccountId& k) const { return map_.contains(k); }
  [[nodiscard]] std::size_t count(const AccountId& k) const { return map_.count(k); }
  [[nodiscard]] const V& at(const AccountId& k) const { return map_.at(k); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }

  template <class M>
  void insert_or_assign(const AccountId& k, M&& v) {
    note(k);
    map_.insert_or_assign(k, std::forward<M>(v));
  }
  // The entry to change in place, noted as changed; null when there is none.
  [[nodiscard]] V* edit(const AccountId& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    note(k);
    return &it->second;
  }
  std::size_t erase(const AccountId& k) {
    if (map_.contains(k)) note(k);
    return map_.erase(k);
  }
  // Takes the entry out (nullopt when there is none).
  std::optional<V> take(const AccountId& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    note(k);
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  void clear() {
    for (const auto& [k, v] : map_) note(k);
    map_.clear();
  }

  [[nodiscard]] static StampValue stamp(const V& v) { return Stamp{}(v); }
  [[nodiscard]] const Before& touched() const noexcept { return before_; }
  void forget_touched() noexcept { before_.clear(); }

 private:
  void note(const AccountId& k) {
    if (before_.contains(k)) return;
    auto it = map_.find(k);
    before_.emplace(
        k, it == map_.end() ? std::nullopt : std::optional<StampValue>(Stamp{}(it->second)));
  }

  Map map_;
  Before before_;
};

}  // namespace velsora::client
