// The shared secret of the loopback protocol: where its token file lies, how
// the file is read and checked, and the proofs made with it. The secret lives
// only in a self-zeroing key; neither it nor a proof is ever part of an error
// text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/env/environment.h"
#include "quillvane_crypto/bytes.h"

namespace qv::tracking {

// The default token file, the first rule that applies winning:
// $QUILLVANE_HOST_INTEGRATION_TOKEN_FILE; under $SNAP_USER_COMMON; under
// $XDG_DATA_HOME when $FLATPAK_ID is set too; else under $HOME/.local/lib.
std::filesystem::path defaultLoopbackTokenFile(const Environment& environment);

// Reads the 32-byte secret from `file`. The file is opened once, without
// following a link, and checked on that descriptor (so a swap after the
// check cannot slip through): a regular file, owned by this user, with the
// owner-read bit and no group or other bits; its text, white space at
// either end ignored, 64 hexadecimal digits. Throws FormatError with the
// protocol's message for each check, and FormatError naming the system
// error when the file cannot be opened or read.
crypto::SecretKey readLoopbackTokenSecret(const std::filesystem::path& file);

// P(label) over the two nonce texts as they travel; 64 lower-case hex
// digits. StateError "loopback secret is unavailable" without a secret.
std::string loopbackProof(const crypto::SecretKey& secret, std::string_view label, std::string_view serverNonce,
                          std::string_view clientNonce);

// Whether two proof texts are equal, case-sensitively, in constant time
// (OpenSSL's CRYPTO_memcmp; lengths are not secret).
bool loopbackProofsEqual(std::string_view expected, std::string_view received);

}  // namespace qv::tracking
