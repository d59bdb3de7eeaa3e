// detail::Result<T>: the outcome of an asynchronous operation, empty until it
// holds either a value or an exception. take() moves the value out once; get()
// copies it for every waiter of a shared result.
#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace qv::detail {

template <class T>
class Result {
 public:
  bool ready() const { return state_.index() != 0; }
  bool failed() const { return state_.index() == 2; }

  std::exception_ptr error() const { return failed() ? std::get<2>(state_) : nullptr; }

  void setValue(T value) { state_.template emplace<1>(std::move(value)); }
  void setException(std::exception_ptr error) { state_.template emplace<2>(std::move(error)); }

  T take() {
    rethrowIfFailed();
    return std::move(std::get<1>(state_));
  }
  T get() const {
    rethrowIfFailed();
    return std::get<1>(state_);
  }

 private:
  void rethrowIfFailed() const {
    if (failed()) std::rethrow_exception(std::get<2>(state_));
  }

  std::variant<std::monostate, T, std::exception_ptr> state_;
};

template <>
class Result<void> {
 public:
  bool ready() const { return done_; }
  bool failed() const { return error_ != nullptr; }

  std::exception_ptr error() const { return error_; }

  void setValue() { done_ = true; }
  void setException(std::exception_ptr error) {
    done_ = true;
    error_ = std::move(error);
  }

  void take() const { get(); }
  void get() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool done_ = false;
  std::exception_ptr error_;
};

}  // namespace qv::detail
