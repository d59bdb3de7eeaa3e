// Slot<T>: one column of a companion, either absent (left out of the
// statement: an insert takes the column's default, an update leaves it) or
// present with a value. A nullable column uses Slot<std::optional<X>>, so a
// present value may be NULL.
#pragma once

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::query {

template <class T>
class Slot {
 public:
  // Absent.
  Slot() = default;
  // Present with the value; implicit so that companions read naturally
  // (`companion.title = "Standup"`, `companion.end = std::nullopt`).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Slot> && std::constructible_from<T, U &&>)
  Slot(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT: implicit on purpose

  static Slot absent() { return Slot(); }
  static Slot of(T value) { return Slot(std::move(value)); }

  bool present() const { return value_.has_value(); }
  // Throws std::logic_error for an absent slot.
  const T& value() const {
    if (!value_) throw std::logic_error("The slot is absent.");
    return *value_;
  }
  // The value, or `fallback` when absent.
  T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

  friend bool operator==(const Slot&, const Slot&) = default;

 private:
  std::optional<T> value_;
};

}  // namespace qv::query
