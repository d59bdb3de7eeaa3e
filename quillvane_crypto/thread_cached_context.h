// ThreadCachedContext: one OpenSSL context of a kind per thread, reused by
// every call on that thread, and safe at any point of the thread's life.
//
// A thread's own objects are destroyed before the exit handlers and static
// destructors run. Code that seals after that (an exit handler, a static
// destructor) must not find the thread's context freed: a thread_local smart
// pointer would hand it out all the same, because the optimiser drops the
// pointer's reset in its destructor as a store to a dead object. So the
// cached pointer lives in a trivially destructible slot that is never
// destroyed, a separate object frees it with the thread, and a call made
// after that gets a context of its own, freed when the call ends.
//
// Borrow one per call; do not nest two borrows of one kind on one thread.
#pragma once

namespace qv::crypto {

template <class Kind, class T, T* (*Make)(), void (*Free)(T*)>
class ThreadCachedContext {
 public:
  ThreadCachedContext() {
    Slot& cache = slot();
    if (cache.released) {
      owned_ = Make();
      context_ = owned_;
      fresh_ = true;
      return;
    }
    static thread_local Releaser releaser;  // frees the cache with the thread
    (void)releaser;
    if (cache.context == nullptr) {
      cache.context = Make();
      fresh_ = true;
    }
    context_ = cache.context;
  }
  ~ThreadCachedContext() {
    if (owned_ != nullptr) Free(owned_);
  }
  ThreadCachedContext(const ThreadCachedContext&) = delete;
  ThreadCachedContext& operator=(const ThreadCachedContext&) = delete;

  // Null when the context could not be made.
  T* get() const noexcept { return context_; }
  // Made for this call: nothing was set up on it yet.
  bool fresh() const noexcept { return fresh_; }
  // After a failure the context's state is unknown: the next call starts
  // from a new one.
  void discard() noexcept {
    if (owned_ != nullptr) {
      Free(owned_);
      owned_ = nullptr;
    } else if (Slot& cache = slot(); cache.context == context_ && context_ != nullptr) {
      Free(cache.context);
      cache.context = nullptr;
    }
    context_ = nullptr;
  }

 private:
  // Trivially destructible, so it is never destroyed and always readable.
  struct Slot {
    T* context = nullptr;
    bool released = false;
  };
  struct Releaser {
    ~Releaser() {
      Slot& cache = slot();
      if (cache.context != nullptr) Free(cache.context);
      cache.context = nullptr;
      cache.released = true;
    }
  };

  static Slot& slot() noexcept {
    static thread_local Slot cache;
    return cache;
  }

  T* context_ = nullptr;
  T* owned_ = nullptr;
  bool fresh_ = false;
};

}  // namespace qv::crypto
