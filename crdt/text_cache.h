// Values computed from a statement's text, kept by that text: the same few
// statements run over and over, and parsing them costs more than SQLite's
// own work. The value must follow from the key alone. Bounded, so texts with
// inlined literals cannot grow it without end; safe to share across threads.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::crdt {

template <class V>
class TextCache {
 public:
  explicit TextCache(std::size_t capacity = 512) : capacity_(capacity) {}

  // The value kept for the key, or compute(key) kept and answered. What
  // compute throws is not kept and reaches the caller.
  template <class F>
  V get(std::string_view key, F&& compute) {
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(key);
      if (it != entries_.end()) return it->second;
    }
    V value = std::forward<F>(compute)(key);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) entries_.clear();
    entries_.try_emplace(std::string(key), value);
    return value;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, V, Hash, std::equal_to<>> entries_;
};

}  // namespace qv::crdt
