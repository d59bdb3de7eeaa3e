#include "testing/fakes/self_signed_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qv::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Could not make a test certificate: ") + what);
}

std::unique_ptr<std::FILE, FileClose> openForWriting(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "w"));
  require(file != nullptr, "cannot write the PEM file");
  return file;
}

}  // namespace

CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  require(certificate != nullptr, "certificate allocation");
  X509* cert = certificate.get();
  require(X509_set_version(cert, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                     0) == 1,
          "subject");
  require(X509_set_issuer_name(cert, name) == 1, "issuer");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* alt_name =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  require(alt_name != nullptr && X509_add_ext(cert, alt_name, -1) == 1, "subject alt name");
  X509_EXTENSION_free(alt_name);
  require(X509_set_pubkey(cert, key.get()) == 1, "public key");
  require(X509_sign(cert, key.get(), EVP_sha256()) > 0, "signature");

  CertificateFiles files{directory / "certificate.pem", directory / "key.pem"};
  require(PEM_write_X509(openForWriting(files.certificate).get(), cert) == 1, "certificate PEM");
  require(PEM_write_PrivateKey(openForWriting(files.privateKey).get(), key.get(), nullptr, nullptr,
                               0, nullptr, nullptr) == 1,
          "key PEM");
  return files;
}

}  // namespace qv::test
