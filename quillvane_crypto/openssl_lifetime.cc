#include "quillvane_crypto/openssl_lifetime.h"

#include <openssl/crypto.h>

namespace qv::crypto {

void keepOpenSslUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace qv::crypto
