// Context: the immutable, copy-on-write map of task-local values (the
// product's "zones"). Copies share their nodes; with() never changes the
// original. Each task carries one; Context::current() is the running task's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qv {

namespace detail {
std::uint64_t nextContextKeyId();
}  // namespace detail

// A typed key. Keys compare by identity: two keys built with the same name
// are different keys. Define each once, typically as an inline constant.
template <class T>
class ContextKey {
 public:
  explicit ContextKey(const char* name) : id_(detail::nextContextKeyId()), name_(name) {}

  std::uint64_t id() const { return id_; }
  const char* name() const { return name_; }

 private:
  std::uint64_t id_;
  const char* name_;
};

class Context {
 public:
  Context() = default;

  // The context of the code running on this thread: set before every
  // resumption of a task, so it is always the resumed task's own.
  static const Context& current();

  // The value bound to key, nearest binding first; null when unbound.
  template <class T>
  const T* find(const ContextKey<T>& key) const {
    for (const Node* node = head_.get(); node != nullptr; node = node->next.get()) {
      if (node->key == key.id()) return static_cast<const T*>(node->value.get());
    }
    return nullptr;
  }

  // A child context: this one plus key bound to value (shadowing an outer
  // binding of the same key).
  template <class T>
  Context with(const ContextKey<T>& key, T value) const {
    auto node = std::make_shared<Node>();
    node->key = key.id();
    node->value = std::make_shared<const T>(std::move(value));
    node->next = head_;
    return Context(std::move(node));
  }

  bool empty() const { return head_ == nullptr; }

 private:
  friend class ContextScope;
  friend struct ContextAccess;

  struct Node {
    std::uint64_t key = 0;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> next;
  };

  explicit Context(std::shared_ptr<const Node> head) : head_(std::move(head)) {}
  static void setCurrent(const Context& context);

  std::shared_ptr<const Node> head_;
};

// Internal: lets the task machinery switch the current context on resume.
struct ContextAccess {
  static void setCurrent(const Context& context) { Context::setCurrent(context); }
};

// The value bound to key in the running task's context.
template <class T>
std::optional<T> currentValue(const ContextKey<T>& key) {
  const T* value = Context::current().find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Makes a context current for the rest of a plain (non-coroutine) scope, so
// tasks started or detached inside it inherit the value. Restores the previous
// context on exit. Inside a coroutine use withContext instead: the current
// context is replaced at every resumption.
class ContextScope {
 public:
  explicit ContextScope(Context context) : saved_(Context::current()), context_(std::move(context)) {
    Context::setCurrent(context_);
  }
  template <class T>
  ContextScope(const ContextKey<T>& key, T value)
      : ContextScope(Context::current().with(key, std::move(value))) {}
  ~ContextScope() { Context::setCurrent(saved_); }

  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context saved_;
  // The scope owns its bindings; the current context only shares them.
  Context context_;
};

}  // namespace qv
