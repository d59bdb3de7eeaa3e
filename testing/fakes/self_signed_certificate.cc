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
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Could not make a test certificate: ") + what);
}

std::unique_ptr<std::FILE, FileClose> openFile(const std::filesystem::path& path, const char* mode) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), mode));
  require(file != nullptr, "cannot open the PEM file");
  return file;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `commonName` with `key`, valid from an hour ago for a day.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "certificate allocation");
  X509* cert = certificate.get();
  require(X509_set_version(cert, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
  require(X509_set_pubkey(cert, key) == 1, "public key");
  return certificate;
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

CertificateFiles write(const std::filesystem::path& certificatePath, const std::filesystem::path& keyPath,
                       X509* cert, EVP_PKEY* key) {
  require(PEM_write_X509(openFile(certificatePath, "w").get(), cert) == 1, "certificate PEM");
  require(PEM_write_PrivateKey(openFile(keyPath, "w").get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  return {certificatePath, keyPath};
}

}  // namespace

CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory) {
  Key key = newKey();
  Certificate certificate = newCertificate(key.get(), "127.0.0.1", 1);
  X509* cert = certificate.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  addExtension(cert, cert, NID_subject_alt_name, "IP:127.0.0.1");
  require(X509_sign(cert, key.get(), EVP_sha256()) > 0, "signature");
  return write(directory / "certificate.pem", directory / "key.pem", cert, key.get());
}

CertificateFiles writeCertificateAuthority(const std::filesystem::path& directory, const std::string& name) {
  Key key = newKey();
  Certificate certificate = newCertificate(key.get(), "Test authority " + name, 1);
  X509* cert = certificate.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  require(X509_sign(cert, key.get(), EVP_sha256()) > 0, "signature");
  return write(directory / (name + ".pem"), directory / (name + "-key.pem"), cert, key.get());
}

CertificateFiles writeServerCertificate(const std::filesystem::path& directory, const std::string& name,
                                        const CertificateFiles& authority, const std::string& ip) {
  Certificate issuer(PEM_read_X509(openFile(authority.certificate, "r").get(), nullptr, nullptr, nullptr));
  require(issuer != nullptr, "authority certificate");
  Key issuerKey(PEM_read_PrivateKey(openFile(authority.privateKey, "r").get(), nullptr, nullptr, nullptr));
  require(issuerKey != nullptr, "authority key");
  Key key = newKey();
  Certificate certificate = newCertificate(key.get(), ip, 2);
  X509* cert = certificate.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(issuer.get())) == 1, "issuer");
  addExtension(cert, issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, issuer.get(), NID_subject_alt_name, "IP:" + ip);
  addExtension(cert, issuer.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(cert, issuerKey.get(), EVP_sha256()) > 0, "signature");
  return write(directory / (name + ".pem"), directory / (name + "-key.pem"), cert, key.get());
}

std::filesystem::path linkByHash(const std::filesystem::path& directory, const CertificateFiles& authority) {
  Certificate certificate(PEM_read_X509(openFile(authority.certificate, "r").get(), nullptr, nullptr, nullptr));
  require(certificate != nullptr, "authority certificate");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  const std::filesystem::path link = directory / name;
  std::filesystem::create_symlink(std::filesystem::absolute(authority.certificate), link);
  return link;
}

}  // namespace qv::test
