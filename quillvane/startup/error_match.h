// Looks inside a captured exception by type without rethrowing it to the
// caller. The pointer stays valid as long as the exception_ptr lives.
#pragma once

#include <exception>

namespace qv::startup_detail {

template <class E>
const E* errorAs(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& matched) {
    return &matched;
  } catch (...) {
  }
  return nullptr;
}

template <class... E>
bool errorIsAny(const std::exception_ptr& error) noexcept {
  return ((errorAs<E>(error) != nullptr) || ...);
}

}  // namespace qv::startup_detail
