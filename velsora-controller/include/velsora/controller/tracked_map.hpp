#pragma once
// A map that notes the key of every change made to it, so that the account's next write holds
// exactly the entries that changed. It hands out no mutable access but through its changing
// members, so a change cannot go unnoted.

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velsora::controller {

template <class K, class V>
class TrackedMap {
 public:
  using Map = std::unordered_map<K, V>;
  using const_iterator = typename Map::const_iterator;
  using value_type = typename Map::value_type;

  // Reading.
  [[nodiscard]] const Map& all() const noexcept { return map_; }
  [[nodiscard]] const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return map_.end(); }
  [[nodiscard]] const_iterator find(const K& k) const { return map_.find(k); }
  [[nodiscard]] bool contains(const K& k) const { return map_.contains(k); }
  [[nodiscard]] std::size_t count(const K& k) const { return map_.count(k); }
  [[nodiscard]] const V& at(const K& k) const { return map_.at(k); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }

  // Changing; each notes its key.
  template <class M>
  std::pair<const_iterator, bool> insert_or_assign(const K& k, M&& v) {
    touched_.insert(k);
    auto [it, fresh] = map_.insert_or_assign(k, std::forward<M>(v));
    return {it, fresh};
  }
  template <class... Args>
  std::pair<const_iterator, bool> try_emplace(const K& k, Args&&... args) {
    auto [it, fresh] = map_.try_emplace(k, std::forward<Args>(args)...);
    if (fresh) touched_.insert(k);
    return {it, fresh};
  }
  std::size_t erase(const K& k) {
    const std::size_t n = map_.erase(k);
    if (n != 0) touched_.insert(k);
    return n;
  }
  void clear() {
    for (const auto& [k, v] : map_) touched_.insert(k);
    map_.clear();
  }

  friend bool operator==(const TrackedMap& a, const TrackedMap& b) { return a.map_ == b.map_; }

  // The keys changed since the last forget_touched().
  [[nodiscard]] const std::unordered_set<K>& touched() const noexcept { return touched_; }
  void forget_touched() noexcept { touched_.clear(); }

 private:
  Map map_;
  std::unordered_set<K> touched_;
};

}  // namespace velsora::controller
