#include "quillvane_crypto/openssl_lifetime.h"

#include <openssl/crypto.h>

namespace qv::crypto {

// Also leaves out the legacy name tables of every cipher and digest that
// OpenSSL would otherwise build when libcurl first sets TLS up (a quarter of
// a megabyte, resident for the process's life): every lookup of ours and of
// TLS fetches its algorithm from the provider by name instead.
void keepOpenSslUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                      nullptr);
}

}  // namespace qv::crypto
