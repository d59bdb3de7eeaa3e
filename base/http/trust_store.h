// Where a TLS peer's certificate authorities are looked up: a file of PEM
// certificates and an OpenSSL hashed directory, each empty for none. Peers
// are always verified against it (see HttpClient).
#pragma once

#include <string>

namespace qv {

struct TrustStore {
  std::string file;
  std::string directory;
  bool operator==(const TrustStore&) const = default;
};

namespace detail {

// The system's authorities from libcurl's built-in file and directory. Where
// the directory is hashed, it alone is used: OpenSSL then reads only the
// issuer a handshake asks for, where the file is parsed whole (some 150
// certificates, over a megabyte) for every connection. It trusts nothing
// the two together would not.
TrustStore systemTrustFrom(const std::string& builtinFile, const std::string& builtinDirectory);

// Whether `directory` holds an OpenSSL hash name ("5ed36f99.0").
bool isHashedDirectory(const std::string& directory);

}  // namespace detail
}  // namespace qv
