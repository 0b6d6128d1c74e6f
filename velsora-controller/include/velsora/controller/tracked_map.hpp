#pragma once
// A map and a set that note every entry changed in them, with what it was before its first
// change, so that the account's next write tells exactly the records that changed without
// comparing the whole state with a copy of it. They hand out no mutable access but through
// their changing members, so a change cannot go unnoted.

#include <optional>
#include <type_traits>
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
  // Each entry changed since the last forget_touched(), by what it held before (nullopt: none).
  using Before = std::unordered_map<K, std::optional<V>>;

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
    note(k);
    auto [it, fresh] = map_.insert_or_assign(k, std::forward<M>(v));
    return {it, fresh};
  }
  template <class... Args>
  std::pair<const_iterator, bool> try_emplace(const K& k, Args&&... args) {
    if (!map_.contains(k)) note(k);
    auto [it, fresh] = map_.try_emplace(k, std::forward<Args>(args)...);
    return {it, fresh};
  }
  // The entry to change in place, noted as changed; null when there is none.
  [[nodiscard]] V* edit(const K& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    note(k);
    return &it->second;
  }
  std::size_t erase(const K& k) {
    if (map_.contains(k)) note(k);
    return map_.erase(k);
  }
  void clear() {
    for (const auto& [k, v] : map_) note(k);
    map_.clear();
  }

  friend bool operator==(const TrackedMap& a, const TrackedMap& b) { return a.map_ == b.map_; }

  // The entries changed since the last forget_touched(), each with what it held before.
  [[nodiscard]] const Before& touched() const noexcept { return before_; }
  // What the entry held before its first change since forget_touched(), or holds now.
  [[nodiscard]] const V* as_written(const K& k) const {
    if (auto b = before_.find(k); b != before_.end()) return b->second ? &*b->second : nullptr;
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  void forget_touched() noexcept { before_.clear(); }

 private:
  void note(const K& k) {
    if (before_.contains(k)) return;
    auto it = map_.find(k);
    before_.emplace(k, it == map_.end() ? std::nullopt : std::optional<V>(it->second));
  }

  Map map_;
  Before before_;
};

template <class K>
class TrackedSet {
 public:
  using Set = std::unordered_set<K>;
  using const_iterator = typename Set::const_iterator;
  using value_type = K;
  // Each key changed since the last forget_touched(), by whether it was held before.
  using Before = std::unordered_map<K, bool>;

  [[nodiscard]] const Set& all() const noexcept { return set_; }
  [[nodiscard]] const_iterator begin() const noexcept { return set_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return set_.end(); }
  [[nodiscard]] const_iterator find(const K& k) const { return set_.find(k); }
  [[nodiscard]] bool contains(const K& k) const { return set_.contains(k); }
  [[nodiscard]] std::size_t count(const K& k) const { return set_.count(k); }
  [[nodiscard]] std::size_t size() const noexcept { return set_.size(); }
  [[nodiscard]] bool empty() const noexcept { return set_.empty(); }

  std::pair<const_iterator, bool> insert(const K& k) {
    auto [it, fresh] = set_.insert(k);
    if (fresh) before_.try_emplace(k, false);
    return {it, fresh};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  std::size_t erase(const K& k) {
    const std::size_t n = set_.erase(k);
    if (n != 0) before_.try_emplace(k, true);
    return n;
  }
  // Erases the key at `at` and returns the one after it.
  const_iterator erase(const_iterator at) {
    before_.try_emplace(*at, true);
    return set_.erase(at);
  }
  void clear() {
    for (const K& k : set_) before_.try_emplace(k, true);
    set_.clear();
  }

  friend bool operator==(const TrackedSet& a, const TrackedSet& b) { return a.set_ == b.set_; }

  [[nodiscard]] const Before& touched() const noexcept { return before_; }
  // Whether the key was held before its first change since forget_touched(), or is held now.
  [[nodiscard]] bool as_written(const K& k) const {
    auto b = before_.find(k);
    return b != before_.end() ? b->second : set_.contains(k);
  }
  void forget_touched() noexcept { before_.clear(); }

 private:
  Set set_;
  Before before_;
};

// One value that notes its first change and what it held before, for a record made of values
// kept apart (the account's settings).
template <class T>
class TrackedValue {
 public:
  TrackedValue() = default;
  explicit TrackedValue(T v) : value_(std::move(v)) {}

  [[nodiscard]] const T& get() const noexcept { return value_; }
  [[nodiscard]] const T& operator*() const noexcept { return value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }

  // The value to change in place, noted as changed.
  [[nodiscard]] T& edit() {
    if (!before_) before_ = value_;
    return value_;
  }
  template <class U>
  TrackedValue& operator=(U&& v) {
    edit() = std::forward<U>(v);
    return *this;
  }

  friend bool operator==(const TrackedValue& a, const TrackedValue& b) {
    return a.value_ == b.value_;
  }
  template <class U>
    requires(!std::is_same_v<U, TrackedValue>) && requires(const T& t, const U& u) { t == u; }
  friend bool operator==(const TrackedValue& a, const U& b) {
    return a.value_ == b;
  }

  // Whether it differs from what it held before its first change since forget_touched().
  [[nodiscard]] bool changed() const { return before_ && !(*before_ == value_); }
  [[nodiscard]] const T& as_written() const noexcept { return before_ ? *before_ : value_; }
  void forget_touched() noexcept { before_.reset(); }

 private:
  T value_{};
  std::optional<T> before_;
};

}  // namespace velsora::controller
