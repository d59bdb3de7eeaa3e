// A throw-away self-signed TLS certificate for 127.0.0.1, written as PEM files
// into a directory, for tests that need an HTTPS peer nobody trusts.
#pragma once

#include <filesystem>

namespace qv::test {

struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory);

}  // namespace qv::test
