// Keeps Tab from moving the focus into a shown suggestion list: while the
// list is shown the enclosing focus scope skips traversal; the former value
// comes back when the list goes away or moves to another scope, but only if
// nobody cleared the flag meanwhile.
#pragma once

namespace qv {

class FocusTraversalScope {
 public:
  virtual ~FocusTraversalScope() = default;
  virtual bool skipTraversal() const = 0;
  virtual void setSkipTraversal(bool skip) = 0;
};

class SkipTraversalGuard {
 public:
  SkipTraversalGuard() = default;
  SkipTraversalGuard(const SkipTraversalGuard&) = delete;
  SkipTraversalGuard& operator=(const SkipTraversalGuard&) = delete;
  ~SkipTraversalGuard() { release(); }

  // The list is shown inside `scope` (nullptr: inside none).
  void attach(FocusTraversalScope* scope);
  // The list is gone.
  void release();

 private:
  FocusTraversalScope* scope_ = nullptr;
  bool former_ = false;
};

}  // namespace qv
