// The message a task fails with, for tests that compare failure texts.
#pragma once

#include <exception>
#include <string>

#include "base/async/run.h"
#include "base/async/task.h"

namespace qv::keys::test {

template <class T>
std::string failureOf(Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace qv::keys::test
