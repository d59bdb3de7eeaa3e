// Variant: owns one reference to a GVariant (floating references are sunk on
// adoption), so D-Bus values travel between tasks without manual ref counting.
// An empty Variant holds no value.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <utility>

namespace qv::secret_service {

class Variant {
 public:
  Variant() = default;
  // Adopts `value`: sinks a floating reference, takes over a full one.
  static Variant adopt(GVariant* value) { return Variant(value != nullptr ? g_variant_take_ref(value) : nullptr); }

  Variant(const Variant& other) : value_(other.value_ != nullptr ? g_variant_ref(other.value_) : nullptr) {}
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Variant() {
    if (value_ != nullptr) g_variant_unref(value_);
  }

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

  // The type string ("(ao)", "b", ...); "" when empty.
  std::string typeString() const { return value_ != nullptr ? g_variant_get_type_string(value_) : ""; }
  bool hasType(const char* type) const {
    return value_ != nullptr && g_variant_is_of_type(value_, G_VARIANT_TYPE(type));
  }
  // The i-th member of a tuple or array (caller checks the type first).
  Variant child(std::size_t index) const { return adopt(g_variant_get_child_value(value_, index)); }
  // The value inside a "v".
  Variant unboxed() const { return adopt(g_variant_get_variant(value_)); }

 private:
  explicit Variant(GVariant* owned) : value_(owned) {}

  GVariant* value_ = nullptr;
};

}  // namespace qv::secret_service
