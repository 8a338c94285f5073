// SPDX-License-Identifier: Apache-2.0
#include "server_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarnwel {

namespace {

// Never destroyed: PAPPL's threads (a client's, a job's) may still read it
// while the program exits.
ServerSettings& settings = *new ServerSettings;

// Takes only a whole decimal number from low to high. An empty text, anything after the digits,
// overflow (errno) or a value out of range returns false and leaves value untouched; "12x", for
// one, stops at the x and fails.
bool parse_count(const char* text, long long low, long long high, long long& value) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (!*text || *end || errno || v < low || v > high)
        return false;
    value = v;
    return true;
}

}  // namespace

// Returns the one shared object that parse_server_settings, add_private_folder and
// set_spool_folder fill in.
const ServerSettings& server_settings() {
    return settings;
}

// Returns -1 when there is no digit, the number is negative, it overflows, anything follows the
// suffix, or the result would pass LLONG_MAX. E.g. "4M" gives 4 << 20 = 4194304.
long long parse_size(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || v < 0 || errno)
        return -1;
    int shift = 0;
    if (*end == 'k' || *end == 'K')
        shift = 10;
    else if (*end == 'm' || *end == 'M')
        shift = 20;
    else if (*end == 'g' || *end == 'G')
        shift = 30;
    if (shift)
        end++;
    // Testing before the shift keeps v << shift within long long: with g (shift 30), v may be at
    // most LLONG_MAX >> 30.
    if (*end || v > (LLONG_MAX >> shift))
        return -1;
    return v << shift;
}

namespace {

// Whether PAPPL can move the log aside when it grows: only a file of its
// own, one it opens (and creates) as it would.
bool log_file_can_rotate(const char* path) {
    if (!path || strcmp(path, "-") == 0 || strcmp(path, "syslog") == 0)
        return false;
    // The log file is created (mode 0600) when it is absent; O_NOFOLLOW makes a symbolic link fail
    // the open, so a link counts as a log that does not rotate.
    int fd = open(path, O_CREAT | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat info;
    // Only a regular file rotates; a device or a pipe does not.
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

}  // namespace

// Every option is read into a local copy, and the shared settings change only once all of them
// have parsed. A refused option leaves the previous settings whole, with the reason for it in
// error.
bool parse_server_settings(int numOptions, cups_option_t* options, std::string& error) {
    ServerSettings s;
    auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
    if (const char* v = option("admin-password-file"))
        s.passwordFile = v;
    if (const char* v = option("admin-group"))
        s.adminGroup = v;
    if (const char* v = option("tls-certificate"))
        s.tlsCertificate = v;
    if (const char* v = option("tls-key"))
        s.tlsKey = v;
    if (const char* v = option("file-device-directory")) {
        // realpath fails on a missing path and resolves links. A relative path is refused even
        // when it resolves.
        char* real = realpath(v, nullptr);
        if (!real || v[0] != '/') {
            free(real);
            error = std::string("The file-device-directory \"") + v +
                    "\" is not an existing folder given by its full path.";
            return false;
        }
        s.fileDeviceDirectory = real;
        free(real);
    }
    const struct {
        const char* name;
        int* value;
        long long low, high;
    } counts[] = {
        {"max-jobs", &s.maxJobs, 1, 1000000},
        {"max-printer-jobs", &s.maxPrinterJobs, 1, 1000000},
        {"max-clients", &s.maxClients, 1, 32768},
        {"job-history", &s.jobHistory, 1, 100000},
        {"stream-timeout", &s.streamTimeout, 1, 86400},
        {"max-page-time", &s.maxPageTime, 1, 86400},
    };
    for (const auto& c : counts) {
        const char* v = option(c.name);
        if (!v)
            continue;
        long long value = 0;
        if (!parse_count(v, c.low, c.high, value)) {
            error = std::string("The ") + c.name + " \"" + v + "\" is not a number from " +
                    std::to_string(c.low) + " to " + std::to_string(c.high) + ".";
            return false;
        }
        *c.value = static_cast<int>(value);
    }
    const struct {
        const char* name;
        long long* value;
    } sizes[] = {
        {"max-document-size", &s.maxDocumentBytes},
        {"max-request-size", &s.maxRequestBytes},
        {"max-job-attributes", &s.maxJobAttributeBytes},
        {"min-spool-free", &s.minSpoolFree},
    };
    for (const auto& z : sizes) {
        const char* v = option(z.name);
        if (!v)
            continue;
        long long value = parse_size(v);
        // Zero is refused for every size but min-spool-free, which takes it as given.
        if (value < 0 || (value == 0 && z.value != &s.minSpoolFree)) {
            error = std::string("The ") + z.name + " \"" + v +
                    "\" is not a size (a number of bytes, or with k, m or g).";
            return false;
        }
        *z.value = value;
    }
    s.logRotates = log_file_can_rotate(option("log-file"));
    // This replaces the private folders and spool folder added before with the fresh copy's own,
    // so add_private_folder and set_spool_folder must be called after it.
    settings = s;
    return true;
}

// The resolved path is kept so that path_within compares resolved paths with resolved paths; a
// folder that does not resolve is kept as given.
void add_private_folder(const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    settings.privateFolders.push_back(real ? real : folder);
    free(real);
}

// Compares the paths as text: "/var/spool" holds "/var/spool/x" but not "/var/spoolx", and "/"
// holds every path.
bool path_within(const std::string& path, const std::string& folder) {
    return path == folder || folder == "/" ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

void set_spool_folder(const std::string& folder) {
    settings.spoolDirectory = folder;
    add_private_folder(folder);
}

// Empty when no file-device-directory is set.
std::string file_device_directory_problem() {
    const std::string& dir = settings.fileDeviceDirectory;
    if (dir.empty())
        return "";
    // Checks both ways: a device folder of "/var" is refused against a private "/var/spool/x",
    // just as "/var/spool/x/y" is.
    for (const std::string& p : settings.privateFolders)
        if (path_within(dir, p) || path_within(p, dir))
            return "The file-device-directory " + dir +
                   " holds or lies in the printer application's own files (" + p +
                   "): name a folder of its own.";
    return "";
}

}  // namespace tarnwel
