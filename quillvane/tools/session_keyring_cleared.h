// Harness runs with --device-keyring keep the device keyring, and so a
// pending recovery's hold, in the session's Secret Service: a case that
// starts one clears that keyring before and after itself, so nothing it
// leaves reaches the next case of the process. A harness child clears it,
// so this process never loads the keyring's libraries itself.
#pragma once

#include <gtest/gtest.h>

#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class SessionKeyringCleared {
 public:
  SessionKeyringCleared() { clear(); }
  ~SessionKeyringCleared() { clear(); }
  SessionKeyringCleared(const SessionKeyringCleared&) = delete;
  SessionKeyringCleared& operator=(const SessionKeyringCleared&) = delete;

 private:
  void clear() {
    const ProcessResult cleared =
        runSessionHarness({"--data-root", root_.path().string(), "--device-keyring", "--clear-device-keyring"});
    EXPECT_EQ(cleared.exit.exitCode, 0) << cleared.standardOutput << cleared.standardError;
  }

  TempDir root_;
};

}  // namespace qv::test
