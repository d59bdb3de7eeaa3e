// Throw-away TLS certificates written as PEM files into a directory: a
// self-signed one for 127.0.0.1, for tests that need an HTTPS peer nobody
// trusts, and a private authority with a server certificate it signed, for
// a peer a client is told to trust.
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory);

// An authority's certificate (a CA, "<name>.pem") and key ("<name>-key.pem").
CertificateFiles writeCertificateAuthority(const std::filesystem::path& directory, const std::string& name);

// A server certificate for the address `ip` signed by `authority`
// ("<name>.pem", "<name>-key.pem").
CertificateFiles writeServerCertificate(const std::filesystem::path& directory, const std::string& name,
                                        const CertificateFiles& authority, const std::string& ip = "127.0.0.1");

// Links `authority`'s certificate into `directory` under its OpenSSL subject
// hash ("<hash>.0"), as c_rehash lays out a trust directory; the link.
std::filesystem::path linkByHash(const std::filesystem::path& directory, const CertificateFiles& authority);

}  // namespace qv::test
