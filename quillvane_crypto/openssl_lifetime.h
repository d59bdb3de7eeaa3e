// OpenSSL kept set up for the whole life of the process.
#pragma once

namespace qv::crypto {

// By default OpenSSL cleans itself up from an exit handler, freeing the locks
// of any thread still inside it (the HTTP worker setting up libcurl when a
// close comes right after the start, background decryption), which then
// crashes on its way out. The process's end frees everything anyway. Call it
// before anything else uses OpenSSL; it loads no configuration.
void keepOpenSslUntilExit();

}  // namespace qv::crypto
