// A set that remembers the order in which its members were first inserted.
// Matching rules and evidence markers are unions in that order; equality is
// set equality, so two sets with the same members compare equal whatever
// their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace qv::tracking {

template <class T>
class InsertionOrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  InsertionOrderedSet() = default;
  InsertionOrderedSet(std::initializer_list<T> values) {
    for (const T& value : values) insert(value);
  }

  // True when `value` was not a member yet.
  bool insert(const T& value) {
    if (contains(value)) return false;
    members_.push_back(value);
    return true;
  }
  template <class Range>
  void insertAll(const Range& values) {
    for (const auto& value : values) insert(value);
  }

  bool contains(const T& value) const { return std::find(members_.begin(), members_.end(), value) != members_.end(); }
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const std::vector<T>& inInsertionOrder() const { return members_; }

  friend bool operator==(const InsertionOrderedSet& a, const InsertionOrderedSet& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const T& value) { return b.contains(value); });
  }

 private:
  std::vector<T> members_;
};

}  // namespace qv::tracking
