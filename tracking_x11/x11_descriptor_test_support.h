// Test support: the process's open descriptors, and running the main
// context until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace qv::tracking::testing_support {

inline std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Runs the main context until `done` holds; false after `limit` of real time.
template <class Predicate>
bool pumpMainContextUntil(Predicate done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qv::tracking::testing_support
