// Closes a store when the scope ends, whatever ends it; a close that fails
// while unwinding cannot hide the failure that caused it.
#pragma once

namespace qv::autotracking {

template <class Store>
class Closing {
 public:
  explicit Closing(Store& store) : store_(store) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    try {
      store_.close();
    } catch (...) {
    }
  }

 private:
  Store& store_;
};

}  // namespace qv::autotracking
