// The secrets tests use, and the shapes of secrets they hand the code: none
// may reach a log file. Every TempDir checks the log files written inside it
// against this list before it is removed, so the whole suite checks itself.
#pragma once

#include <string_view>

namespace qv::test {

inline constexpr std::string_view kTestSecrets[] = {
    "SECRET-",            // the redaction tests' secrets
    "hunter2",            // the tests' password
    "quillvane-test",     // the test session's keyring password
    "rotated-refresh-",   // refresh tokens of the fake account server
    "eyJ",                // any JWT the fakes mint, unredacted
    "-----BEGIN",         // key material in PEM form
    "sk-ant-", "sk-proj-" // model provider keys
};

}  // namespace qv::test
