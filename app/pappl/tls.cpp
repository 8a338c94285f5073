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
#include <string>

#include "pappl/interpose.h"
#include "tls_credentials.h"

namespace {

// GnuTLS's session and credentials handles, pointers (its header is not
// needed for these calls).
using Session = void*;
using Credentials = void*;

constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-AES-128-CBC:-AES-256-CBC:"
    "-CAMELLIA-128-CBC:-CAMELLIA-256-CBC:-3DES-CBC:-ARCFOUR-128:%SERVER_PRECEDENCE";

// GnuTLS's own definition of `name`, in the version libcups was linked
// against.
template <typename Fn>
Fn gnutls_own(const char* name) {
    void* fn = dlvsym(RTLD_NEXT, name, "GNUTLS_3_4");
    if (!fn)
        fn = dlsym(RTLD_NEXT, name);
    if (!fn)
        abort();  // cannot happen: libcups is linked with GnuTLS
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gnutls_priority_set_direct(
    Session session, const char* /*libcups's*/, const char** errorAt) {
    using Set = int (*)(Session, const char*, const char**);
    static const Set gnutlsOwn = gnutls_own<Set>("gnutls_priority_set_direct");
    return gnutlsOwn(session, kPriorities, errorAt);
}

// libcups 2.4 serves TLS with a certificate it makes itself for one name
// (the name a client connected with, or the system's host name, and
// localhost): a client that reaches the server by another name or by an
// address meets a certificate that is not for it, and an administrator has
// no way to name their own. The server chooses its certificate and key as
// it starts (tls_credentials.h): the administrator's (tls-certificate,
// tls-key), or its own for every name and address of the machine. libcups
// then makes none of its own, and every TLS session it serves gets the
// chosen pair. Held by AppHostileClients.TheCertificateNamesTheHostsNamesAndAddresses
// and AppHostileClients.TheAdministratorsOwnCertificateIsServed; delete when
// libcups takes a certificate for several names, or a file of the server's
// choosing.
extern "C" __attribute__((visibility("default"))) int cupsSetServerCredentials(
    const char* path, const char* commonName, int autoCreate) {
    using Set = int (*)(const char*, const char*, int);
    static const Set libcups = tarnwel::next_definition<Set>("cupsSetServerCredentials");
    if (tarnwel::tls_certificate_file().empty())
        return libcups(path, commonName, autoCreate);
    // PAPPL sets its host name: the server's own certificate names it too.
    if (commonName)
        tarnwel::cover_host_name(commonName);
    return libcups(path, commonName, 0);
}

extern "C" __attribute__((visibility("default"))) int gnutls_certificate_set_x509_key_file(
    Credentials credentials, const char* certificate, const char* key, int format) {
    using Set = int (*)(Credentials, const char*, const char*, int);
    static const Set gnutlsOwn = gnutls_own<Set>("gnutls_certificate_set_x509_key_file");
    const std::string& chosen = tarnwel::tls_certificate_file();
    if (chosen.empty())
        return gnutlsOwn(credentials, certificate, key, format);
    return gnutlsOwn(credentials, chosen.c_str(), tarnwel::tls_key_file().c_str(), format);
}
