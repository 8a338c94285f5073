// SPDX-License-Identifier: Apache-2.0
// The server's TLS certificate and key: the administrator's own
// (tls-certificate, tls-key), or one the server makes itself, self-signed,
// for every name and address of this machine (its host name, its fully
// qualified and .local names, localhost, its IPv4 and IPv6 addresses), made
// again when a name or address is missing from it or it is about to expire.
#ifndef TARNWEL_APP_TLS_CREDENTIALS_H
#define TARNWEL_APP_TLS_CREDENTIALS_H

#include <string>
#include <vector>

namespace tarnwel {

// This machine's names and addresses, as a certificate names them: names
// first, then addresses in their usual text form. `hostName`: a name the
// server was told to use (server-hostname), or empty.
std::vector<std::string> host_names_and_addresses(const std::string& hostName);

// Makes a self-signed certificate and its key (RSA 2048, SHA-256, for
// serving TLS) for `names` (the first is its common name) into the files
// `certificate` (mode 0644) and `key` (0600); false with the reason.
bool make_self_signed(const std::string& certificate, const std::string& key,
                      const std::vector<std::string>& names, std::string& error);

// The names and addresses a PEM certificate file is for, and whether it is
// valid for at least another 30 days; empty if it cannot be read.
std::vector<std::string> certificate_names(const std::string& certificate, bool& lastsAMonth);

// Chooses the server's certificate and key: the administrator's pair, checked
// (they must load as a pair), or the server's own in `folder`, made or made
// again as needed. False with the reason in words.
bool choose_tls_credentials(const std::string& adminCertificate, const std::string& adminKey,
                            const std::string& folder, const std::string& hostName,
                            std::string& error);

// With the server's own certificate: makes it again, first for `name`, if
// it is not for that name yet (the system's host name, which PAPPL learns
// from DNS-SD and may change).
void cover_host_name(const std::string& name);

// The files chosen, or empty strings before.
const std::string& tls_certificate_file();
const std::string& tls_key_file();

}  // namespace tarnwel

#endif
