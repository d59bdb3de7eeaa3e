// The bundle's libquillvane_gnutls_on_demand.so: loaded into the global scope
// before libcurl, it answers GnuTLS's hook for skipping the set-up it would
// otherwise run as it loads. libcurl reaches GnuTLS only through its RTMP and
// LDAP dependencies, which call gnutls_global_init() themselves before they
// use it; our requests go over OpenSSL.

extern "C" [[gnu::visibility("default")]] int _gnutls_global_init_skip() { return 1; }
