#include "quillvane/widgets/title_autocomplete/skip_traversal_guard.h"

namespace qv {

void SkipTraversalGuard::attach(FocusTraversalScope* scope) {
  if (scope == scope_) return;
  release();
  if (scope == nullptr) return;
  scope_ = scope;
  former_ = scope->skipTraversal();
  scope->setSkipTraversal(true);
}

void SkipTraversalGuard::release() {
  if (scope_ != nullptr && scope_->skipTraversal()) scope_->setSkipTraversal(former_);
  scope_ = nullptr;
}

}  // namespace qv
