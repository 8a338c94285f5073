// SPDX-License-Identifier: Apache-2.0
// The running server against mutated requests: valid IPP requests of every
// kind an anonymous client may send (printer, job, subscription and system
// operations, with and without a document), their bytes mutated (bits
// flipped, lengths and tags changed, parts cut, repeated or spliced from
// another request, HTTP framing broken), sent at once from several clients
// on another network to the server as the packaged service starts it. Every
// request must be answered or its connection closed within stream-timeout,
// the server must live through all of them and answer a plain request after,
// and its memory after many thousands of requests must stay where it was
// after the first thousand (not under AddressSanitizer, whose quarantine
// holds freed memory on purpose).
//
// The run lasts TARNWEL_SERVER_FUZZ_SECONDS (default 20) or 20,000
// requests, whichever comes first; fuzz/smoke.sh runs it for a minute on
// the sanitizer build. Its mutations come from TARNWEL_SERVER_FUZZ_SEED
// (default: the time), printed; a request that was not answered is saved in
// the test's folder and its bytes printed, to be sent again.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_server.h"
#include "network_pair.h"
#include "test_util.h"

namespace {

constexpr int kStreamTimeout = 4;  // the server's, in seconds
constexpr int kClients = 4;
constexpr long kWarmRequests = 1000;
constexpr long kRunawayKib = 1L << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long env_number(const char* name, long fallback) {
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

// The server's resident memory in KiB.
long resident_kib(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// One request as it goes over the wire: the resource, its IPP message and
// the document after it.
struct Seed {
    std::string resource;
    std::string ipp;
    std::string document;
};

// Valid requests of every kind an anonymous client sends.
std::vector<Seed> seeds(const std::string& base) {
    const std::string printer = base + "/ipp/print/office";
    const std::string pwg = read_file(letter_band_page());
    std::vector<Seed> out;
    auto add = [&](ipp_t* r, const std::string& resource, const std::string& document = "") {
        out.push_back({resource, ipp_bytes(r), document});
        ippDelete(r);
    };
    auto request = [&](ipp_op_t op, const std::string& uri = "") {
        ipp_t* r = ippNewRequest(op);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI,
                     op >= IPP_OP_GET_SYSTEM_ATTRIBUTES ? "system-uri" : "printer-uri", nullptr,
                     (uri.empty() ? printer : uri).c_str());
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "fuzz");
        return r;
    };
    {
        ipp_t* r = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
        add(r, "/ipp/print/office");
    }
    {
        ipp_t* r = request(IPP_OP_GET_PRINTER_ATTRIBUTES, base + "/ipp/print");
        const char* what[] = {"printer-state", "media-col-database", "job-template"};
        ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                      what);
        add(r, "/ipp/print");
    }
    for (ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_VALIDATE_JOB, IPP_OP_CREATE_JOB}) {
        ipp_t* r = request(op);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "fuzzed");
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     "image/pwg-raster");
        ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
        ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
        ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "na_letter_8.5x11in");
        ipp_t* col = ippNew();
        ipp_t* size = ippNew();
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21590);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 27940);
        ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
        ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, "stationery");
        ippAddCollection(r, IPP_TAG_JOB, "media-col", col);
        ippDelete(size);
        ippDelete(col);
        ippAddRange(r, IPP_TAG_JOB, "page-ranges", 1, 1);
        add(r, "/ipp/print/office", op == IPP_OP_PRINT_JOB ? pwg : "");
    }
    {
        ipp_t* r = request(IPP_OP_SEND_DOCUMENT);
        ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
        ippAddBoolean(r, IPP_TAG_OPERATION, "last-document", 1);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     "image/pwg-raster");
        add(r, "/ipp/print/office", pwg);
    }
    for (ipp_op_t op : {IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB, IPP_OP_HOLD_JOB,
                        IPP_OP_RELEASE_JOB, IPP_OP_GET_DOCUMENT_ATTRIBUTES}) {
        ipp_t* r = request(op);
        ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 2);
        add(r, "/ipp/print/office");
    }
    {
        ipp_t* r = request(IPP_OP_GET_JOBS);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddBoolean(r, IPP_TAG_OPERATION, "my-jobs", 0);
        add(r, "/ipp/print/office");
    }
    {
        ipp_t* r = request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        const char* events[] = {"job-completed", "printer-state-changed"};
        ippAddString(r, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                     "ippget");
        ippAddStrings(r, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", 2, nullptr,
                      events);
        ippAddInteger(r, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 60);
        add(r, "/ipp/print/office");
    }
    for (ipp_op_t op : {IPP_OP_GET_NOTIFICATIONS, IPP_OP_GET_SUBSCRIPTIONS,
                        IPP_OP_CANCEL_SUBSCRIPTION, IPP_OP_RENEW_SUBSCRIPTION}) {
        ipp_t* r = request(op);
        ippAddInteger(
            r, IPP_TAG_OPERATION, IPP_TAG_INTEGER,
            op == IPP_OP_GET_NOTIFICATIONS ? "notify-subscription-ids" : "notify-subscription-id",
            1);
        add(r, "/ipp/print/office");
    }
    {
        ipp_t* r = request(IPP_OP_GET_SYSTEM_ATTRIBUTES, base + "/ipp/system");
        add(r, "/ipp/system");
        r = request(IPP_OP_GET_PRINTERS, base + "/ipp/system");
        add(r, "/ipp/system");
        // Administration, which an anonymous client is refused.
        r = request(IPP_OP_CREATE_PRINTER, base + "/ipp/system");
        ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "fuzzed");
        ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, "tnml20");
        ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "smi55357-device-uri", nullptr,
                     "socket://10.231.0.2:9100");
        add(r, "/ipp/system");
        r = request(IPP_OP_SET_PRINTER_ATTRIBUTES);
        ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "hall");
        add(r, "/ipp/print/office");
    }
    return out;
}

// The mutations, drawn from one seeded generator per client.
class Mutator {
  public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

    // One to four changes to an IPP message; `other` is another request's.
    void mutate(std::string& m, const std::string& other) {
        static const unsigned char interesting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x13,
                                                    0x21, 0x23, 0x30, 0x34, 0x35, 0x37, 0x41, 0x42,
                                                    0x44, 0x45, 0x48, 0x4a, 0x7f, 0x80, 0xfe, 0xff};
        const int changes = 1 + static_cast<int>(below(4));
        for (int i = 0; i < changes && !m.empty(); i++) {
            size_t at = below(m.size());
            switch (below(9)) {
                case 0:  // a bit
                    m[at] = static_cast<char>(m[at] ^ (1 << below(8)));
                    break;
                case 1:  // a byte IPP gives a meaning
                    m[at] = static_cast<char>(interesting[below(sizeof(interesting))]);
                    break;
                case 2: {  // a length
                    static const unsigned lengths[] = {0, 1, 0x7f, 0x80, 0x3ff, 0x7fff, 0xffff};
                    unsigned v = lengths[below(sizeof(lengths) / sizeof(lengths[0]))];
                    if (at + 1 < m.size()) {
                        m[at] = static_cast<char>(v >> 8);
                        m[at + 1] = static_cast<char>(v & 0xff);
                    }
                    break;
                }
                case 3:  // cut short
                    m.resize(at);
                    break;
                case 4:  // a part left out
                    m.erase(at, below(std::min<size_t>(64, m.size() - at)) + 1);
                    break;
                case 5: {  // a part said again, often many times
                    const size_t n = below(std::min<size_t>(96, m.size() - at)) + 1;
                    const std::string part = m.substr(at, n);
                    const size_t times = chance(10) ? 1 + below(2000) : 1 + below(4);
                    std::string repeated;
                    for (size_t t = 0; t < times && repeated.size() < (1u << 21); t++)
                        repeated += part;
                    m.insert(at, repeated);
                    break;
                }
                case 6: {  // spliced with another request
                    const size_t from = below(other.size());
                    m = m.substr(0, at) + other.substr(from);
                    break;
                }
                case 7:  // the operation, or the version
                    if (m.size() >= 4)
                        m[below(4)] = static_cast<char>(below(256));
                    break;
                default:  // random bytes put in
                    for (size_t n = below(16) + 1; n > 0; n--)
                        m.insert(m.begin() + static_cast<long>(at), static_cast<char>(below(256)));
                    break;
            }
        }
    }

  private:
    std::mt19937 rng_;
};

// Bytes as text a person can read in a test's output.
std::string escaped(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

enum class Outcome { Answered, Closed, NoAnswer, NoConnection };

// Whether `reply` holds a whole HTTP response.
bool whole_response(const std::string& reply) {
    const size_t head = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/", 0) != 0 || head == std::string::npos)
        return false;
    std::string fields = reply.substr(0, head);
    for (char& c : fields)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t length = fields.find("\r\ncontent-length:");
    if (length != std::string::npos)
        return reply.size() - head - 4 >= static_cast<size_t>(atol(fields.c_str() + length + 17));
    if (fields.find("chunked") != std::string::npos)
        return reply.find("\r\n0\r\n\r\n", head) != std::string::npos;
    return false;  // the end of the connection ends it
}

// Sends one request on a connection of its own and waits, up to
// `seconds`, for the server to answer it whole or close the connection.
Outcome exchange(int port, const std::string& head, const std::string& body, int seconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0)
            close(fd);
        return Outcome::NoConnection;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const std::string all = head + body;
    size_t sent = 0;
    std::string reply;
    Outcome outcome = Outcome::NoAnswer;
    char buffer[65536];
    // Sends while reading what comes back: the server may answer before it
    // has read everything, and stop reading.
    while (outcome == Outcome::NoAnswer && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < all.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                outcome = reply.rfind("HTTP/", 0) == 0 ? Outcome::Answered : Outcome::Closed;
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
            if (whole_response(reply))
                outcome = Outcome::Answered;
            continue;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n < 0)
                sent = all.size();  // the server stopped reading
            else
                sent += static_cast<size_t>(n);
        }
    }
    close(fd);
    return outcome;
}

class AppServerFuzz : public ::testing::Test {
  protected:
    void SetUp() override {
        net_ = std::make_unique<NetworkPair>();
        if (!net_->ready())
            SKIP_UNLESS_REQUIRED(net_->why());
        AppServerOptions options;
        options.netns = net_->server;
        options.asService = true;
        // Ten jobs waiting fill the printer's queue within the first
        // thousand requests: what the server holds for jobs, up to its
        // limits, is then there when the memory is first measured.
        options.serverOptions = {"stream-timeout=" + std::to_string(kStreamTimeout),
                                 "max-printer-jobs=10"};
        app_ = std::make_unique<AppServer>("tnml20", options);
        ASSERT_TRUE(app_->running()) << app_->log();
    }
    void TearDown() override {
        // The jobs the run left held would hold the shutdown back.
        if (app_ && app_->running())
            app_->ipptool("printer-operation.test",
                          {{"operation", "Cancel-Jobs"}, {"requester", "fuzz"}});
        app_.reset();
        net_.reset();
    }

    std::unique_ptr<NetworkPair> net_;
    std::unique_ptr<AppServer> app_;
};

TEST_F(AppServerFuzz, MutatedRequestsAreAnsweredAndLeaveTheServersMemoryWhereItWas) {
    const long seconds = env_number("TARNWEL_SERVER_FUZZ_SECONDS", 20);
    const long kMaxRequests = env_number("TARNWEL_SERVER_FUZZ_REQUESTS", 20000);
    const unsigned seed = static_cast<unsigned>(
        env_number("TARNWEL_SERVER_FUZZ_SEED", static_cast<long>(time(nullptr))));
    std::cout << "server fuzz: seed " << seed << " (TARNWEL_SERVER_FUZZ_SEED), " << seconds
              << " s or " << kMaxRequests << " requests\n";
    const std::string host = std::string(kServerAddress) + ":" + std::to_string(app_->port());
    if (const char* replay = getenv("TARNWEL_SERVER_FUZZ_REPLAY")) {
        // A saved request, sent again to a server on another port.
        std::string bytes = read_file(replay);
        const size_t hostAt = bytes.find("Host: ");
        const size_t hostEnd = bytes.find("\r\n", hostAt);
        bytes.replace(hostAt + 6, hostEnd - hostAt - 6, host);
        const size_t split = bytes.find("\r\n\r\n") + 4;
        Outcome o = Outcome::NoConnection;
        const auto start = std::chrono::steady_clock::now();
        run_in_netns(net_->client, [&] {
            o = exchange(app_->port(), bytes.substr(0, split), bytes.substr(split),
                         kStreamTimeout + 6);
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::cout << "replayed: memory " << resident_kib(app_->pid()) << " KiB, outcome "
                  << static_cast<int>(o) << " after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s\n"
                  << app_->log();
        return;
    }
    const std::vector<Seed> valid = seeds("ipp://" + host);

    std::atomic<long> count{0}, answered{0}, closed{0};
    std::atomic<long> warmMemory{-1};
    // Memory past any bound: the run stops at once, the last requests kept.
    std::atomic<bool> runaway{false};
    std::mutex lost;
    std::vector<std::string> unanswered;
    // Each client's last requests: when the server ends, the one that ended
    // it is among them.
    std::vector<std::vector<std::string>> last(kClients);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto client = [&](int index, unsigned clientSeed) {
        Mutator rng(clientSeed);
        while (std::chrono::steady_clock::now() < end && count < kMaxRequests && !runaway) {
            const Seed& s = valid[rng.below(valid.size())];
            std::string ipp = s.ipp;
            if (!rng.chance(10))
                rng.mutate(ipp, valid[rng.below(valid.size())].ipp);
            std::string body = ipp + s.document;
            std::string length = std::to_string(body.size());
            std::string coding;
            const size_t framing = rng.below(10000);
            if (framing < 3) {
                // More bytes said than sent: the server waits, up to its
                // stream-timeout.
                length = std::to_string(body.size() + 1 + rng.below(1000));
            } else if (framing < 300) {
                // Chunked, in one chunk, or with a chunk size that lies.
                std::ostringstream hex;
                hex << std::hex << (framing >= 6 ? body.size() : rng.below(1 << 24));
                body = hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
                coding = "Transfer-Encoding: chunked\r\n";
                length.clear();
            }
            const std::string head =
                "POST " + s.resource + " HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/ipp\r\nConnection: close\r\n" + coding +
                (length.empty() ? "" : "Content-Length: " + length + "\r\n") + "\r\n";
            std::vector<std::string>& mine = last[static_cast<size_t>(index)];
            if (mine.size() == 3)
                mine.erase(mine.begin());
            mine.push_back(head + body);
            const Outcome o = exchange(app_->port(), head, body, kStreamTimeout + 6);
            if (o == Outcome::NoConnection)
                break;  // the server is gone
            if (o == Outcome::Answered)
                answered++;
            else if (o == Outcome::Closed)
                closed++;
            else {
                std::lock_guard<std::mutex> l(lost);
                unanswered.push_back(head + body);
            }
            const long done = ++count;
            if (done == kWarmRequests)
                warmMemory = resident_kib(app_->pid());
            if (done % 250 == 0 && resident_kib(app_->pid()) > kRunawayKib)
                runaway = true;
            if (done % 5000 == 0)
                std::cout << "server fuzz: memory after " << done << ": "
                          << resident_kib(app_->pid()) << " KiB\n";
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++)
        clients.emplace_back([&, i] {
            run_in_netns(net_->client, [&] { client(i, seed * 7919u + static_cast<unsigned>(i)); });
        });
    for (std::thread& t : clients)
        t.join();
    const long endMemory = resident_kib(app_->pid());

    std::cout << "server fuzz: " << count << " requests, " << answered << " answered, " << closed
              << " closed without an answer, " << unanswered.size() << " neither; memory after "
              << kWarmRequests << ": " << warmMemory << " KiB, at the end: " << endMemory
              << " KiB\n";
    int saved = 0;
    auto save = [&](const std::string& request) {
        const std::string path = "/tmp/tarnwel-server-fuzz-" + std::to_string(getpid()) + "-" +
                                 std::to_string(saved++) + ".bin";
        std::ofstream(path, std::ios::binary) << request;
        return path;
    };
    auto last_requests = [&] {
        std::string paths;
        for (const auto& mine : last)
            for (const std::string& request : mine)
                paths += " " + save(request);
        return "the last requests of each client are in" + paths +
               " (TARNWEL_SERVER_FUZZ_REPLAY=FILE sends one again)\n";
    };
    const std::string log = app_->log();
    const std::string logEnd = log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    if (!app_->alive())
        FAIL() << "the server ended during the run; " << last_requests() << log;
    if (runaway)
        FAIL() << "the server took " << endMemory << " KiB; " << last_requests() << logEnd;
    for (size_t i = 0; i < unanswered.size() && i < 5; i++) {
        const std::string path = save(unanswered[i]);
        ADD_FAILURE() << "no answer and no close within " << kStreamTimeout + 6
                      << " s; the request is in " << path << ": "
                      << escaped(unanswered[i].substr(0, 400));
    }
    // The server still answers as it should.
    RunResult r = app_->ipptool("printer-attributes.test", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GE(answered, count / 4) << "most mutated requests should still get an answer";

    if (kSanitized || count < 5 * kWarmRequests) {
        std::cout << "server fuzz: memory not compared ("
                  << (kSanitized ? "AddressSanitizer's quarantine holds freed memory"
                                 : "too few requests")
                  << ")\n";
        return;
    }
    ASSERT_GT(warmMemory, 0);
    EXPECT_LE(endMemory, warmMemory + std::max(3072L, warmMemory / 10))
        << "the server's memory grew from " << warmMemory << " KiB after " << kWarmRequests
        << " requests to " << endMemory << " KiB after " << count << "\n"
        << logEnd;
}

}  // namespace
