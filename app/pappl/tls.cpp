// SPDX-License-Identifier: Apache-2.0
// libcups 2.4 offers TLS 1.0 and 1.1, CBC suites and RSA key exchange (no
// forward secrecy) unless the client.conf of the user the server runs as
// says otherwise; PAPPL says nothing. Every TLS session libcups starts in
// this program (the server's only: its subcommands talk to it over its
// control socket) gets the settings a current browser accepts: TLS 1.2 or
// 1.3, ephemeral key exchange, AEAD suites. Held by
// AppHostileClients.TlsOffersOnlyVersionsAndSuitesABrowserAccepts; delete
// when libcups lets a server choose (its _httpTLSSetOptions is private, and
// has no way to refuse RSA key exchange).
#include <dlfcn.h>

#include <cstdlib>

namespace {

// GnuTLS's session handle, a pointer (its header is not needed for one
// call).
using Session = void*;

constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-AES-128-CBC:-AES-256-CBC:"
    "-CAMELLIA-128-CBC:-CAMELLIA-256-CBC:-3DES-CBC:-ARCFOUR-128:%SERVER_PRECEDENCE";

}  // namespace

extern "C" __attribute__((visibility("default"))) int gnutls_priority_set_direct(
    Session session, const char* /*libcups's*/, const char** errorAt) {
    using Set = int (*)(Session, const char*, const char**);
    // (libcups asks for the version it was linked against.)
    static const Set gnutlsOwn = [] {
        void* fn = dlvsym(RTLD_NEXT, "gnutls_priority_set_direct", "GNUTLS_3_4");
        if (!fn)
            fn = dlsym(RTLD_NEXT, "gnutls_priority_set_direct");
        if (!fn)
            abort();  // cannot happen: libcups is linked with GnuTLS
        return reinterpret_cast<Set>(fn);
    }();
    return gnutlsOwn(session, kPriorities, errorAt);
}
