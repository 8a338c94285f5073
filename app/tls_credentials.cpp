// SPDX-License-Identifier: Apache-2.0
#include "tls_credentials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tarnwel {

namespace {

// The pair of files choose_tls_credentials settled on: the administrator's own or the server's.
// They stay empty until a call succeeds.
std::string chosenCertificate, chosenKey;

// The number of seconds in one day, used to set and check how long certificates last.
constexpr time_t kDay = 24 * 60 * 60;

// Empty items and repeats are skipped, so the first place a name is added decides its order. The
// first name becomes the certificate's common name.
void add_unique(std::vector<std::string>& list, const std::string& item) {
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

bool is_address(const std::string& s, unsigned char* raw, size_t& length) {
    if (inet_pton(AF_INET, s.c_str(), raw) == 1) {
        length = 4;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
        length = 16;
        return true;
    }
    return false;
}

// The data goes to "path.new" first, is flushed, then renamed over `path`, so `path` holds either
// the old file or the new one whole. A stale ".new" file is removed first, since O_EXCL would
// refuse it.
bool write_file(const std::string& path, const gnutls_datum_t& data, mode_t mode,
                std::string& error) {
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = fd >= 0 && write(fd, data.data, data.size) == static_cast<ssize_t>(data.size) &&
              fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A missing or unreadable file gives an empty string.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the certificate and key files load as a pair, as the server will
// load them; the reason if not.
bool loads_as_pair(const std::string& certificate, const std::string& key, std::string& error) {
    // The credentials are made only for this test and freed at once. Loading fails when a file
    // cannot be read, is not PEM, or the key does not belong to the certificate.
    gnutls_certificate_credentials_t credentials;
    if (gnutls_certificate_allocate_credentials(&credentials) != 0) {
        error = "out of memory";
        return false;
    }
    int status = gnutls_certificate_set_x509_key_file(credentials, certificate.c_str(), key.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    if (status < 0) {
        error = gnutls_strerror(status);
        return false;
    }
    return true;
}

// The server's own certificate: the names it was given (the system's host
// name first), then the machine's names and addresses. Called with ownLock.
std::mutex ownLock;
// Empty until choose_tls_credentials runs without administrator files. While it is empty,
// cover_host_name does nothing.
std::string ownFolder;
std::vector<std::string> ownNames;

}  // namespace

std::vector<std::string> host_names_and_addresses(const std::string& hostName) {
    std::vector<std::string> names;
    char host[256] = "";
    // The buffer starts zeroed, and one byte is held back, so the name stays terminated even if it
    // is cut.
    gethostname(host, sizeof(host) - 1);
    std::string shortName = host;
    shortName = shortName.substr(0, shortName.find('.'));
    add_unique(names, hostName);
    // The fully qualified name, as the resolver has it.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    // The lookup is only for the canonical name; its result is freed here.
    if (host[0] && getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && strchr(found->ai_canonname, '.'))
            add_unique(names, found->ai_canonname);
        freeaddrinfo(found);
    }
    add_unique(names, host);
    add_unique(names, shortName);
    if (!shortName.empty())
        add_unique(names, shortName + ".local");
    add_unique(names, "localhost");
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
            if (!i->ifa_addr)
                continue;
            // Other address families leave `text` empty, which add_unique skips.
            char text[INET6_ADDRSTRLEN] = "";
            if (i->ifa_addr->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                          sizeof(text));
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                const in6_addr& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                // Link-local addresses name no machine without their interface.
                if (IN6_IS_ADDR_LINKLOCAL(&a))
                    continue;
                inet_ntop(AF_INET6, &a, text, sizeof(text));
            }
            add_unique(names, text);
        }
        freeifaddrs(interfaces);
    }
    add_unique(names, "127.0.0.1");
    add_unique(names, "::1");
    return names;
}

// The key is a 2048-bit RSA key. Each step below runs only while every earlier one returned 0; the
// first failure's status becomes `error`.
bool make_self_signed(const std::string& certificate, const std::string& key,
                      const std::vector<std::string>& names, std::string& error) {
    if (names.empty()) {
        error = "no name to make a certificate for";
        return false;
    }
    gnutls_x509_privkey_t privateKey = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t keyPem{nullptr, 0}, crtPem{nullptr, 0};
    int status = gnutls_x509_privkey_init(&privateKey);
    if (status == 0)
        status = gnutls_x509_privkey_generate(privateKey, GNUTLS_PK_RSA, 2048, 0);
    if (status == 0)
        status = gnutls_x509_crt_init(&crt);
    if (status == 0) {
        const time_t now = time(nullptr);
        unsigned char serial[16];
        gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
        // Clearing the top bit keeps the serial positive, as X.509 requires of serial numbers.
        serial[0] &= 0x7f;
        gnutls_x509_crt_set_version(crt, 3);
        gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
        // Starting a day back means a client whose clock lags by up to a day still accepts the
        // certificate.
        gnutls_x509_crt_set_activation_time(crt, now - kDay);
        // Ten years and a day: CUPS's clients keep the certificate they first
        // saw and take a new one only if it lasts longer (libcups made its
        // own for ten years).
        gnutls_x509_crt_set_expiration_time(crt, now + 3653 * kDay);
        const std::string& cn = names.front();
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                      static_cast<unsigned>(cn.size()));
        // Each name becomes a subject alternative name: addresses as IP address entries in their
        // raw 4 or 16 bytes, and every other name as a DNS name.
        for (const std::string& name : names) {
            unsigned char raw[16];
            size_t length = 0;
            if (is_address(name, raw, length))
                status = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw,
                                                              static_cast<unsigned>(length),
                                                              GNUTLS_FSAN_APPEND);
            else
                status = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                              static_cast<unsigned>(name.size()),
                                                              GNUTLS_FSAN_APPEND);
            if (status != 0)
                break;
        }
    }
    if (status == 0)
        status = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    if (status == 0)
        status = gnutls_x509_crt_set_key_usage(
            crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT);
    if (status == 0)
        status = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (status == 0)
        status = gnutls_x509_crt_set_key(crt, privateKey);
    if (status == 0)
        status = gnutls_x509_crt_sign2(crt, crt, privateKey, GNUTLS_DIG_SHA256, 0);
    if (status == 0)
        status = gnutls_x509_privkey_export2(privateKey, GNUTLS_X509_FMT_PEM, &keyPem);
    if (status == 0)
        status = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crtPem);
    bool ok = status == 0;
    if (!ok)
        error = gnutls_strerror(status);
    // The key first: a certificate is never there without its key.
    ok = ok && write_file(key, keyPem, 0600, error) && write_file(certificate, crtPem, 0644, error);
    gnutls_free(keyPem.data);
    gnutls_free(crtPem.data);
    if (crt)
        gnutls_x509_crt_deinit(crt);
    if (privateKey)
        gnutls_x509_privkey_deinit(privateKey);
    return ok;
}

// A missing or unreadable file gives no names, with lastsAMonth false. lastsAMonth is true only
// when the certificate expires more than 30 days from now.
std::vector<std::string> certificate_names(const std::string& certificate, bool& lastsAMonth) {
    std::vector<std::string> names;
    lastsAMonth = false;
    const std::string pem = read_whole(certificate);
    if (pem.empty())
        return names;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) != 0)
        return names;
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned>(pem.size())};
    if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) == 0) {
        lastsAMonth = gnutls_x509_crt_get_expiration_time(crt) > time(nullptr) + 30 * kDay;
        // The loop ends at the first index for which gnutls returns a negative value, the end of
        // the list among them. Alternative names other than DNS names and IP addresses are
        // skipped.
        for (unsigned i = 0;; i++) {
            unsigned char value[256];
            size_t size = sizeof(value);
            unsigned critical = 0;
            int type = gnutls_x509_crt_get_subject_alt_name(crt, i, value, &size, &critical);
            if (type < 0)
                break;
            if (type == GNUTLS_SAN_DNSNAME) {
                names.emplace_back(reinterpret_cast<char*>(value), size);
            } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
                char text[INET6_ADDRSTRLEN] = "";
                inet_ntop(size == 4 ? AF_INET : AF_INET6, value, text, sizeof(text));
                names.emplace_back(text);
            }
        }
    }
    gnutls_x509_crt_deinit(crt);
    return names;
}

namespace {

// Runs with ownLock held. The wanted names are ownNames followed by this machine's names. The
// certificate on disk is kept only if it lasts another month, its key is readable, it names every
// wanted name, and the pair loads. For example, a new interface address is not named, so a new
// certificate is made.
bool make_own(std::string& error) {
    const std::string& folder = ownFolder;
    const std::string certificate = folder + "/tarnwel-printer-app.crt";
    const std::string key = folder + "/tarnwel-printer-app.key";
    std::vector<std::string> wanted = ownNames;
    for (const std::string& name : host_names_and_addresses(""))
        add_unique(wanted, name);
    bool lastsAMonth = false;
    const std::vector<std::string> has = certificate_names(certificate, lastsAMonth);
    bool covers = lastsAMonth && access(key.c_str(), R_OK) == 0;
    for (const std::string& name : wanted)
        covers = covers && std::find(has.begin(), has.end(), name) != has.end();
    std::string why;
    if (!covers || !loads_as_pair(certificate, key, why)) {
        // The parent folder and the folder are made with mode 0700. A failure here is not checked,
        // since the folders may already exist; make_self_signed reports a folder it cannot write
        // into.
        std::string parent = folder.substr(0, folder.rfind('/'));
        mkdir(parent.c_str(), 0700);
        mkdir(folder.c_str(), 0700);
        if (!make_self_signed(certificate, key, wanted, why)) {
            error = "Cannot make the server's TLS certificate in " + folder + ": " + why + ".";
            return false;
        }
    }
    chosenCertificate = certificate;
    chosenKey = key;
    return true;
}

}  // namespace

bool choose_tls_credentials(const std::string& adminCertificate, const std::string& adminKey,
                            const std::string& folder, const std::string& hostName,
                            std::string& error) {
    // Naming either administrator file chooses that path: both must be named and load as a pair.
    // ownFolder is then left empty, so cover_host_name does nothing.
    if (!adminCertificate.empty() || !adminKey.empty()) {
        if (adminCertificate.empty() || adminKey.empty()) {
            error = "tls-certificate and tls-key go together: name both files.";
            return false;
        }
        std::string why;
        if (!loads_as_pair(adminCertificate, adminKey, why)) {
            error = "The tls-certificate \"" + adminCertificate + "\" and tls-key \"" + adminKey +
                    "\" cannot be used together (" + why +
                    "); they must be PEM files the server's user can read, the key the "
                    "certificate's own.";
            return false;
        }
        chosenCertificate = adminCertificate;
        chosenKey = adminKey;
        return true;
    }
    std::lock_guard<std::mutex> guard(ownLock);
    ownFolder = folder;
    if (!hostName.empty())
        add_unique(ownNames, hostName);
    return make_own(error);
}

// A new name goes first, so a certificate made for it takes it as its common name. make_own makes
// a new certificate only when the current one does not name it.
void cover_host_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(ownLock);
    if (ownFolder.empty() || name.empty() ||
        std::find(ownNames.begin(), ownNames.end(), name) != ownNames.end())
        return;
    ownNames.insert(ownNames.begin(), name);
    std::string error;
    make_own(error);  // (on failure the certificate before stays)
}

// Empty until choose_tls_credentials has succeeded; a later cover_host_name leaves the same paths
// in place.
const std::string& tls_certificate_file() {
    return chosenCertificate;
}

const std::string& tls_key_file() {
    return chosenKey;
}

}  // namespace tarnwel
