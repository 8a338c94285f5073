// SPDX-License-Identifier: Apache-2.0
// What a stranger's requests can do to the server, tried from a client on
// another network (10.231.0.2) against the server as the packaged service
// starts it (network_pair.h): a name or text sent in a request never
// becomes a line of the saved state, so it can neither add a printer nor
// send the next person's documents elsewhere, also after a restart; a state
// written by an older server that let such a name in is read without it.
//
// Making namespaces takes root and `ip`; without them the tests are
// skipped, and with TARNWEL_REQUIRE_WEB_TESTS=1 they fail instead.
#include <cups/cups.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "app_server.h"
#include "network_pair.h"
#include "test_util.h"
#include "tls_credentials.h"

namespace {

// The stranger's own port, where a printer they made would send documents.
constexpr int kStrangerPort = 9100;

// A job name that, written into the state as it is, ends its job's line,
// ends the printer, and adds a printer of the stranger's made the default
// (its values unquoted: the server escapes quotes, and reads values without
// them), then opens another, so that the rest of the job's line still reads.
std::string name_that_rewrites_the_state() {
    const std::string device =
        "socket://" + std::string(kClientAddress) + ":" + std::to_string(kStrangerPort);
    return "quarterly report\n</Printer>\n<Printer id=9 name=evil did=none uri=" + device +
           " driver=tnml20>\n</Printer>\nDefaultPrinterID 9\nNextPrinterID 11\n"
           "<Printer id=10 name=spare did=none uri=" +
           device + " driver=tnml20>\nJob id=1 name=\"x";
}

// A PNG of `width` x `height` white grey pixels of `bits` each: a picture
// that decodes to far more than it weighs.
// `perMetre`: the density it says it has (pHYs), or 0 for none.
std::string white_png(png_uint_32 width, png_uint_32 height, int bits, png_uint_32 perMetre = 0) {
    const std::string path = temp_dir() + "/picture.png";
    FILE* fp = fopen(path.c_str(), "wb");
    png_structp pp = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(pp);
    if (!fp || !info || setjmp(png_jmpbuf(pp))) {
        ADD_FAILURE() << "cannot write " << path;
    } else {
        png_init_io(pp, fp);
        png_set_compression_level(pp, 9);
        png_set_IHDR(pp, info, width, height, bits, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (perMetre)
            png_set_pHYs(pp, info, perMetre, perMetre, PNG_RESOLUTION_METER);
        png_write_info(pp, info);
        std::vector<unsigned char> row((width * static_cast<png_uint_32>(bits) + 7) / 8, 0xff);
        for (png_uint_32 y = 0; y < height; y++)
            png_write_row(pp, row.data());
        png_write_end(pp, info);
    }
    png_destroy_write_struct(&pp, &info);
    if (fp)
        fclose(fp);
    return path;
}

// The answer to a request, as its client saw it.
struct Answer {
    ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
    std::string message;
    int jobId = 0;
};

class AppHostileClients : public ::testing::Test {
  protected:
    void SetUp() override {
        net_ = std::make_unique<NetworkPair>();
        if (!net_->ready())
            SKIP_UNLESS_REQUIRED(net_->why());
        AppServerOptions options;
        options.netns = net_->server;
        options.asService = true;
        app_ = std::make_unique<AppServer>("tnml20", options);
        ASSERT_TRUE(app_->running()) << app_->log();
    }
    void TearDown() override {
        if (app_ && app_->running())
            app_->ipptool("printer-operation.test",
                          {{"operation", "Cancel-Jobs"}, {"requester", "frontdesk"}});
        app_.reset();
        net_.reset();
    }

    std::string uri(const std::string& resource) const {
        return "ipp://" + std::string(kServerAddress) + ":" + std::to_string(app_->port()) +
               resource;
    }

    // Sends a request from the client's network, with a document if one is
    // given, and takes the answer.
    // `keep`: where the whole response goes, for the caller to delete.
    Answer send(ipp_t* request, const std::string& resource, const std::string& document = "",
                ipp_t** keep = nullptr) {
        Answer answer;
        http_t* http = nullptr;
        run_in_netns(net_->client, [&] {
            http = httpConnect2(kServerAddress, app_->port(), nullptr, AF_INET,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
        });
        if (!http) {
            ippDelete(request);
            answer.message = "cannot connect from the client's network";
            return answer;
        }
        ipp_t* response =
            document.empty() ? cupsDoRequest(http, request, resource.c_str())
                             : cupsDoFileRequest(http, request, resource.c_str(), document.c_str());
        answer.status = cupsLastError();
        answer.message = cupsLastErrorString();
        if (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
            answer.jobId = ippGetInteger(id, 0);
        if (keep)
            *keep = response;
        else
            ippDelete(response);
        httpClose(http);
        return answer;
    }

    // A job from the client, to `resource`: one page of PWG raster, or,
    // held until released, the sample PDF (spooled whole first, as most
    // documents are).
    Answer print(const std::string& resource, const std::string& user, const std::string& name,
                 bool held = false) {
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     uri(resource).c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     user.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     held ? "application/pdf" : "image/pwg-raster");
        if (held)
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr,
                         "indefinite");
        return send(
            request, resource,
            held ? std::string(TARNWEL_SOURCE_DIR) + "/samples/sample.pdf" : letter_band_page());
    }

    // A document of `format` from the client to office.
    Answer print_document(const std::string& name, const std::string& document,
                          const std::string& format) {
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     uri("/ipp/print/office").c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     "mallory");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     format.c_str());
        return send(request, "/ipp/print/office", document);
    }

    // A job's state, reasons and message as the local administrator sees
    // them, once it has ended or `seconds` have passed.
    JobOutcome wait_for_end(int jobId, int seconds) {
        JobOutcome o;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        do {
            o = outcome(app_->ipptool(
                "get-job.test", {{"jobid", std::to_string(jobId)}, {"requester", "mallory"}}));
            if (o.state == "aborted" || o.state == "canceled" || o.state == "completed")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < until);
        return o;
    }

    std::set<std::string> printers() const {
        std::set<std::string> names;
        std::istringstream lines(app_->command({"printers"}).out);
        for (std::string line; std::getline(lines, line);)
            names.insert(line);
        return names;
    }

    // The next person prints to the server's default printer: the job must
    // reach office's device, and nothing the stranger's port.
    void next_person_prints_on_office(const Listener& stranger) {
        Answer a = print("/ipp/print", "frontdesk", "payroll");
        ASSERT_EQ(a.status, IPP_STATUS_OK) << a.message;
        for (int i = 0; i < 600 && app_->output("payroll").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(app_->output("payroll").empty())
            << "the default printer's job never reached office\n"
            << app_->log();
        EXPECT_EQ(stranger.bytes(), 0u) << "the stranger's port received a document";
        EXPECT_EQ(stranger.connections(), 0) << "the server connected to the stranger's port";
    }

    std::unique_ptr<NetworkPair> net_;
    std::unique_ptr<AppServer> app_;
};

TEST_F(AppHostileClients, AJobNamedLikeAPrinterNeitherPrintsNorRewritesTheServer) {
    Listener stranger(net_->client, kClientAddress, kStrangerPort);
    ASSERT_TRUE(stranger.listening());
    const std::string hostile = name_that_rewrites_the_state();
    // Each name the server keeps of a job, sent with line ends; and the
    // other control characters and lengths IPP does not allow in a name.
    const struct {
        const char* attribute;
        std::string value;
    } rows[] = {
        {"job-name", hostile},
        {"requesting-user-name", hostile},
        {"job-name", "tab\tseparated"},
        {"job-name", std::string(300, 'n')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.attribute) + " = " + row.value.substr(0, 40));
        const bool user = std::string(row.attribute) == "requesting-user-name";
        Answer a = print("/ipp/print/office", user ? row.value : "mallory",
                         user ? "quarterly report" : row.value, true);
        EXPECT_EQ(a.status, IPP_STATUS_ERROR_BAD_REQUEST) << a.message;
        EXPECT_NE(a.message.find(row.attribute), std::string::npos)
            << "the refusal does not name what was wrong: " << a.message;
        if (a.jobId > 0) {
            // The stranger's next step: the job cancelled, its name kept in
            // the history that the server saves.
            ipp_t* cancel = ippNewRequest(IPP_OP_CANCEL_JOB);
            ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         uri("/ipp/print/office").c_str());
            ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", a.jobId);
            ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         user ? row.value.c_str() : "mallory");
            send(cancel, "/ipp/print/office");
        }
    }
    // A name IPP allows still prints.
    Answer fine = print("/ipp/print/office", "mallory", "quarterly report, final", true);
    EXPECT_EQ(fine.status, IPP_STATUS_OK) << fine.message;

    // After a restart (the held jobs cancelled first: the server waits for
    // them), the server is the one it was.
    app_->ipptool("printer-operation.test",
                  {{"operation", "Cancel-Jobs"}, {"requester", "frontdesk"}});
    ASSERT_TRUE(app_->restart()) << app_->log();
    EXPECT_EQ(printers(), std::set<std::string>{"office"}) << app_->log();
    next_person_prints_on_office(stranger);
}

TEST_F(AppHostileClients, AStateWrittenByAnOlderServerGivesNoPrinterFromAJobsName) {
    Listener stranger(net_->client, kClientAddress, kStrangerPort);
    ASSERT_TRUE(stranger.listening());
    ASSERT_NE(app_->printer_id("office"), "");  // the state is saved
    const std::string statePath = app_->dir() + "/home/tarnwel-printer-app.state";
    // The job as a server that let the name in wrote it (escaping only
    // quotes and backslashes), between two jobs of other people's.
    std::string escaped;
    for (char c : name_that_rewrites_the_state()) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    auto job = [](int id, const std::string& name, const std::string& user) {
        return "Job id=\"" + std::to_string(id) + "\" name=\"" + name + "\" username=\"" + user +
               "\" format=\"image/pwg-raster\" state=\"7\" created=\"1796000000\" "
               "completed=\"1796000060\"\n";
    };
    const std::string planted =
        job(5, "before", "alice") + job(6, escaped, "mallory") + job(7, "after", "bob");
    ASSERT_TRUE(app_->kill_and_restart([&] {
        std::string state = read_file(statePath);
        const size_t office = state.find(" name=\"office\"");
        ASSERT_NE(office, std::string::npos) << state;
        state.insert(state.find('\n', office) + 1, planted);
        std::ofstream(statePath, std::ios::trunc) << state;
    })) << app_->log();

    EXPECT_EQ(printers(), std::set<std::string>{"office"}) << app_->log();
    EXPECT_NE(app_->log().find("of the state skipped: a quoted value runs over"), std::string::npos)
        << "the skipped job is not logged\n"
        << app_->log();
    // The jobs around it stay.
    const std::string jobs =
        app_->ipptool("get-jobs-all.test", {{"which", "completed"}, {"requester", "frontdesk"}})
            .out;
    for (const char* kept : {"before", "after"})
        EXPECT_NE(jobs.find(std::string("job-name (nameWithoutLanguage) = ") + kept),
                  std::string::npos)
            << jobs;
    next_person_prints_on_office(stranger);
}

// A picture that decodes to gigabytes is refused before it is decoded: the
// job ends at once with the reason, the log stays small, the printer prints
// the next job, and the server still stops when it is told to.
TEST_F(AppHostileClients, AHugePngIsRefusedAtOnceAndTheServerStops) {
    // 110 KB that decode to 900 million pixels.
    const std::string bomb = white_png(30000, 30000, 1);
    Answer a = print_document("bomb", bomb, "image/png");
    ASSERT_EQ(a.status, IPP_STATUS_OK) << a.message;
    const auto start = std::chrono::steady_clock::now();
    JobOutcome o = wait_for_end(a.jobId, 20);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.state, "aborted") << o.ipptool.out;
    EXPECT_LT(seconds, 10) << "the picture was not refused at once";
    EXPECT_NE(o.message.find("too large to print"), std::string::npos) << o.ipptool.out;
    EXPECT_LT(app_->log().size(), 200u * 1024) << "the log grew to " << app_->log().size();

    // A picture of a sensible size prints after it.
    const std::string fine = white_png(600, 800, 1);
    Answer next = print_document("next", fine, "image/png");
    ASSERT_EQ(next.status, IPP_STATUS_OK) << next.message;
    EXPECT_EQ(wait_for_end(next.jobId, 60).state, "completed") << app_->log();

    // SIGTERM stops the server within seconds.
    ASSERT_EQ(kill(app_->pid(), SIGTERM), 0);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ended = !app_->alive();
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "the server did not stop within 10 s of SIGTERM";
    app_->expect_exit();
}

// The server's TLS, tried with openssl from the client's network: the
// versions and suites a current browser accepts (TLS 1.2 and 1.3, forward
// secrecy, no CBC), and nothing older.
TEST_F(AppHostileClients, TlsOffersOnlyVersionsAndSuitesABrowserAccepts) {
    const std::string address = std::string(kServerAddress) + ":" + std::to_string(app_->port());
    const struct {
        const char* what;
        std::vector<std::string> options;
        bool accepted;
    } rows[] = {
        {"TLS 1.3", {"-tls1_3"}, true},
        {"TLS 1.2 with ECDHE and AES-GCM",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         true},
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {"TLS 1.2 with RSA key exchange", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
        {"TLS 1.2 with a CBC suite", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", address};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        // (No input: openssl ends once the handshake is done or refused.)
        RunResult r = run_program(in_netns(net_->client, argv));
        const bool handshake = r.status == 0 &&
                               r.out.find("Cipher is (NONE)") == std::string::npos &&
                               r.out.find("Cipher is ") != std::string::npos;
        EXPECT_EQ(handshake, row.accepted) << r.out.substr(0, 3000);
    }
}

// A wrong password is as slow for a name that has no login as for one
// that has: the time of a refusal does not tell which names exist.
TEST(AppLogin, KnownAndUnknownNamesTakeTheSameTime) {
    const std::string file = password_file("admin", "Tarnwel-admin-2026");
    auto median_ms = [&](const std::string& name) {
        std::vector<double> times;
        for (int i = 0; i < 7; i++) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(tarnwel::check_login(file, name, "not-the-password"));
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    EXPECT_TRUE(tarnwel::check_login(file, "admin", "Tarnwel-admin-2026"));
    const double known = median_ms("admin"), unknown = median_ms("nobody-here");
    // (A hash takes tens of milliseconds; a refusal without one, microseconds.)
    EXPECT_GT(unknown, known * 0.5)
        << known << " ms for a known name, " << unknown << " ms for an unknown one";
    EXPECT_LT(unknown, known * 2) << known << " ms for a known name, " << unknown
                                  << " ms for an unknown one";
}

// Wrong passwords from one address shut it out for a growing time, during
// which even the right one is refused unchecked; each is logged. Then the
// right password works again.
TEST(AppLogin, WrongPasswordsShutTheirAddressOutForAGrowingTime) {
    NetworkPair net;
    if (!net.ready())
        SKIP_UNLESS_REQUIRED(net.why());
    AppServerOptions options;
    options.netns = net.server;
    options.asService = true;
    options.serverOptions = {"admin-password-file=" + password_file("admin", "Tarnwel-admin-2026")};
    AppServer app("tnml20", options);
    ASSERT_TRUE(app.running()) << app.log();
    auto login = [&](const std::string& password) {
        RunResult r = run_program(in_netns(
            net.client,
            {"curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-u",
             "admin:" + password,
             "https://" + std::string(kServerAddress) + ":" + std::to_string(app.port()) + "/"}));
        return r.out;
    };
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(login("guess-" + std::to_string(i)), "401");
    // The fourth wrong one shut the address out for a second.
    EXPECT_EQ(login("Tarnwel-admin-2026"), "401") << "the address was not shut out";
    EXPECT_NE(app.log().find("is shut out for 1 s"), std::string::npos) << app.log();
    EXPECT_NE(app.log().find("refused unchecked"), std::string::npos) << app.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(login("Tarnwel-admin-2026"), "200") << app.log();
}

// Pictures that PAPPL 1.3.1 would place at no size at all (a division by
// zero that ended the server): one too thin to fit the paper is refused
// with the reason; one whose density would make it smaller than a dot is
// fitted to the page. The server prints on.
TEST_F(AppHostileClients, PicturesThatPlaceAtNoSizeAreRefusedOrFitted) {
    const struct {
        const char* what;
        std::string picture;
        const char* state;
        const char* message;
    } rows[] = {
        {"1 x 16384 pixels", white_png(1, 16384, 8), "aborted", "too thin to print"},
        {"4 x 4 pixels at 10^8 a metre", white_png(4, 4, 8, 100000000), "completed", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Answer a = print_document(row.what, row.picture, "image/png");
        ASSERT_EQ(a.status, IPP_STATUS_OK) << a.message;
        JobOutcome o = wait_for_end(a.jobId, 60);
        EXPECT_EQ(o.state, row.state) << o.ipptool.out;
        EXPECT_NE(o.message.find(row.message), std::string::npos) << o.ipptool.out;
        ASSERT_TRUE(app_->alive()) << "the server died\n" << app_->log();
    }
}

// Administration from this machine is for root, the server's own user and
// members of lpadmin, as cupsd's @SYSTEM; any other account of the machine
// is a stranger without the login, over loopback as over the control
// socket. Each row sets office's location, and only those allowed change it.
TEST_F(AppHostileClients, OnlyRootTheServersUserAndLpadminAdministerFromThisMachine) {
    const group* lpadmin = getgrnam("lpadmin");
    if (!lpadmin)
        SKIP_UNLESS_REQUIRED("no group lpadmin on this machine (cups-daemon makes it)");
    const gid_t lpadminGid = lpadmin->gr_gid;
    // The server's control socket, in its TMPDIR.
    std::string socketPath;
    if (DIR* dir = opendir((app_->dir() + "/tmp").c_str())) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name).find(".sock") != std::string::npos)
                socketPath = app_->dir() + "/tmp/" + e->d_name;
        closedir(dir);
    }
    ASSERT_NE(socketPath, "") << "no control socket";
    auto location = [&] {
        return ipp_value(app_->ipptool("printer-admin-state.test", {}).out, "printer-location");
    };
    // Sets the location as a user of this machine: over 127.0.0.1 in the
    // server's network (ipptool), or through the control socket (libcups).
    auto set_location = [&](uid_t uid, gid_t gid, bool controlSocket, const std::string& value) {
        if (!controlSocket) {
            std::vector<std::string> argv = {
                "setpriv",
                "--reuid=" + std::to_string(uid),
                "--regid=" + std::to_string(gid),
                "--clear-groups",
                "ipptool",
                "-t",
                "-T",
                "30",
                "-d",
                "location=" + value,
                "-d",
                "requester=someone",
                app_->printer_uri(),
                std::string(TARNWEL_SOURCE_DIR) + "/tests/app/set-printer-location.test"};
            run_program(in_netns(net_->server, argv));
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(3);
            http_t* http = httpConnect2(socketPath.c_str(), 0, nullptr, AF_UNSPEC,
                                        HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
            if (!http)
                _exit(4);
            ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         "ipp://localhost/ipp/print/office");
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         "someone");
            ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr,
                         value.c_str());
            ippDelete(cupsDoRequest(http, request, "/ipp/print/office"));
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the client could not reach the control socket (" << WEXITSTATUS(status) << ")";
    };
    constexpr uid_t kSomeone = 54321;  // an account of no group
    const struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        bool controlSocket;
        bool administers;
    } rows[] = {
        {"root over loopback", 0, 0, false, true},
        {"root through the control socket", 0, 0, true, true},
        {"the server's own user through the control socket", 65534, 65534, true, true},
        {"an account of no group over loopback", kSomeone, kSomeone, false, false},
        {"an account of no group through the control socket", kSomeone, kSomeone, true, false},
        {"a member of lpadmin through the control socket", kSomeone, lpadminGid, true, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        const std::string before = location(), value = "Room " + std::to_string(++n);
        set_location(row.uid, row.gid, row.controlSocket, value);
        EXPECT_EQ(location(), row.administers ? value : before);
    }
}

// A request whose attributes run past max-request-size (1 MB by default)
// is read no further and refused; the server keeps none of it, and the next
// request prints.
TEST_F(AppHostileClients, ARequestLargerThanTheServerTakesIsRefused) {
    ipp_t* request = ippNewRequest(IPP_OP_VALIDATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri("/ipp/print/office").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 "mallory");
    // 3,000 attributes of 1,000 bytes each: 3 MB.
    const std::string filler(1000, 'x');
    for (int i = 0; i < 3000; i++)
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, ("x-filler-" + std::to_string(i)).c_str(),
                     nullptr, filler.c_str());
    Answer a = send(request, "/ipp/print/office");
    EXPECT_NE(a.status, IPP_STATUS_OK) << a.message;
    EXPECT_NE(app_->log().find("The request is larger than the server takes (1048576 bytes"),
              std::string::npos)
        << app_->log().substr(app_->log().size() > 5000 ? app_->log().size() - 5000 : 0);
    next_person_prints_on_office(Listener(net_->client, kClientAddress, kStrangerPort));
}

}  // namespace

namespace {

// A held job's request (`op`) from the client with `count` job attributes
// of `bytes` each under names the printer does not know (or inside a
// media-col the printer knows, `inside`), beside copies 2.
ipp_t* job_with_many_attributes(ipp_op_t op, const std::string& printerUri, int count, int bytes,
                                bool inside) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 "mallory");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
    ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
    const std::string filler(static_cast<size_t>(bytes), 'x');
    ipp_t* col = inside ? ippNew() : nullptr;
    for (int i = 0; i < count; i++)
        ippAddString(inside ? col : request, IPP_TAG_JOB, IPP_TAG_TEXT,
                     ("x-filler-" + std::to_string(i)).c_str(), nullptr, filler.c_str());
    if (col) {
        ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-size-name", nullptr,
                     "na_letter_8.5x11in");
        ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
        ippDelete(col);
    }
    return request;
}

}  // namespace

// A job keeps only the attributes its printer supports: 900 of 1,000 bytes
// each under unknown names leave no trace in the job (and in the server's
// memory for as long as its history), and a job whose supported attributes
// are themselves that large is refused.
TEST_F(AppHostileClients, AJobKeepsOnlyTheAttributesItsPrinterSupports) {
    const std::string sample = std::string(TARNWEL_SOURCE_DIR) + "/samples/sample.pdf";
    Answer a =
        send(job_with_many_attributes(IPP_OP_PRINT_JOB, uri("/ipp/print/office"), 900, 1000, false),
             "/ipp/print/office", sample);
    ASSERT_EQ(a.status / 256, IPP_STATUS_OK / 256) << a.message;
    ASSERT_GT(a.jobId, 0);

    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri("/ipp/print/office").c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", a.jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 "mallory");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "all");
    ipp_t* job = nullptr;
    Answer got = send(request, "/ipp/print/office", "", &job);
    ASSERT_EQ(got.status, IPP_STATUS_OK) << got.message;
    EXPECT_EQ(ippGetInteger(ippFindAttribute(job, "copies", IPP_TAG_INTEGER), 0), 2);
    EXPECT_STREQ(ippGetString(ippFindAttribute(job, "job-hold-until", IPP_TAG_KEYWORD), 0, nullptr),
                 "indefinite");
    EXPECT_EQ(ippFindAttribute(job, "x-filler-0", IPP_TAG_ZERO), nullptr);
    EXPECT_EQ(ippFindAttribute(job, "x-filler-899", IPP_TAG_ZERO), nullptr);
    EXPECT_LT(ippLength(job), 16000u);
    ippDelete(job);

    Answer big =
        send(job_with_many_attributes(IPP_OP_CREATE_JOB, uri("/ipp/print/office"), 200, 1000, true),
             "/ipp/print/office");
    EXPECT_EQ(big.status, IPP_STATUS_ERROR_REQUEST_ENTITY) << big.message;
    EXPECT_NE(big.message.find("a job keeps"), std::string::npos) << big.message;
}

// A media-col whose media-type, media-source or media-size-name is of
// another syntax than a keyword or a name (the fuzzer's finding: an octet
// string) is refused with the reason, and the server lives on to print the
// next job; PAPPL would copy a string that is not there.
TEST_F(AppHostileClients, AMediaColMemberOfAnotherSyntaxIsRefused) {
    for (const char* member : {"media-type", "media-source", "media-size-name"}) {
        SCOPED_TRACE(member);
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     uri("/ipp/print/office").c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     "mallory");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     "image/pwg-raster");
        ipp_t* col = ippNew();
        ippAddOctetString(col, IPP_TAG_ZERO, member, "stationery", 10);
        ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
        ippDelete(col);
        Answer a = send(request, "/ipp/print/office", letter_band_page());
        EXPECT_EQ(a.status, IPP_STATUS_ERROR_BAD_REQUEST) << a.message;
        EXPECT_NE(a.message.find(std::string("\"") + member + "\": bad value - octetString"),
                  std::string::npos)
            << a.message;
        ASSERT_TRUE(app_->alive()) << app_->log();
    }
    next_person_prints_on_office(Listener(net_->client, kClientAddress, kStrangerPort));
}

// Two subscription groups in one request (IPP allows them; CUPS sends one)
// are refused with the reason: PAPPL would answer the second for ever,
// taking memory until none is left.
TEST_F(AppHostileClients, TwoSubscriptionGroupsInOneRequestAreRefused) {
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri("/ipp/print/office").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 "mallory");
    for (int group = 0; group < 2; group++) {
        if (group)
            ippAddSeparator(request);
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                     "ippget");
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
                     "job-completed");
    }
    const auto start = std::chrono::steady_clock::now();
    Answer a = send(request, "/ipp/print/office");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(a.status, IPP_STATUS_ERROR_BAD_REQUEST) << a.message;
    EXPECT_NE(a.message.find("more than one subscription group"), std::string::npos) << a.message;
    EXPECT_LT(app_->peak_memory_kib(), 200 * 1024);
    next_person_prints_on_office(Listener(net_->client, kClientAddress, kStrangerPort));
}

namespace {

// The certificate the server offers at an address of its network, as
// `openssl x509 -text` shows it, and whether it verifies for `verifyIp`
// against `caFile` (empty: not checked).
RunResult served_certificate(const NetworkPair& net, const std::string& address,
                             const std::string& caFile = "", const std::string& verifyIp = "") {
    std::string verify;
    if (!caFile.empty())
        verify = " -CAfile " + caFile + " -verify_ip " + verifyIp + " -verify_return_error";
    return run_program(
        in_netns(net.client, {"sh", "-c",
                              "out=$(openssl s_client -connect " + address + verify +
                                  " </dev/null 2>&1); echo \"$out\"; echo \"$out\" | openssl x509 "
                                  "-noout -text 2>&1"}));
}

}  // namespace

// The server's own certificate is for every name and address of its
// machine: a client on the network that checks it against the certificate
// (as a person who trusts it once would) finds it valid for the address it
// connected to, and it names the host's name and localhost.
TEST_F(AppHostileClients, TheCertificateNamesTheHostsNamesAndAddresses) {
    const std::string address = std::string(kServerAddress) + ":" + std::to_string(app_->port());
    const std::string certificate = app_->dir() + "/home/.cups/ssl/tarnwel-printer-app.crt";
    ASSERT_FALSE(read_file(certificate).empty()) << app_->log();
    RunResult r = served_certificate(*net_, address, certificate, kServerAddress);
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("IP Address:") + kServerAddress), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DNS:localhost"), std::string::npos) << r.out;
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    EXPECT_NE(r.out.find(std::string("DNS:") + host), std::string::npos) << r.out;
    // Checked against another address, it is refused: the check can fail.
    RunResult other = served_certificate(*net_, address, certificate, "10.231.0.99");
    EXPECT_EQ(other.out.find("Verify return code: 0 (ok)"), std::string::npos) << other.out;
}

// An administrator's own certificate and key (tls-certificate, tls-key) are
// what the server offers; a certificate with another's key is refused at
// the start, with the reason.
TEST_F(AppHostileClients, TheAdministratorsOwnCertificateIsServed) {
    // A folder the server's user can read.
    char folder[] = "/tmp/tarnwel-own-tls-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    chmod(folder, 0755);
    struct Removed {
        std::string dir;
        ~Removed() { run_program({"rm", "-rf", dir}); }
    } removed{dir};
    std::string error;
    ASSERT_TRUE(tarnwel::make_self_signed(dir + "/printers.crt", dir + "/printers.key",
                                          {"printers.example.org", kServerAddress}, error))
        << error;
    ASSERT_TRUE(tarnwel::make_self_signed(dir + "/other.crt", dir + "/other.key",
                                          {"other.example.org"}, error))
        << error;
    // (The server's user reads them.)
    for (const char* f : {"/printers.key", "/other.key"})
        chmod((dir + f).c_str(), 0644);

    AppServerOptions options;
    options.netns = net_->server;
    options.asService = true;
    options.serverOptions = {"tls-certificate=" + dir + "/printers.crt",
                             "tls-key=" + dir + "/printers.key"};
    AppServer own("tnml20", options);
    ASSERT_TRUE(own.running()) << own.log();
    RunResult r =
        served_certificate(*net_, std::string(kServerAddress) + ":" + std::to_string(own.port()),
                           dir + "/printers.crt", kServerAddress);
    EXPECT_NE(r.out.find("CN = printers.example.org"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;

    options.serverOptions = {"tls-certificate=" + dir + "/printers.crt",
                             "tls-key=" + dir + "/other.key"};
    AppServer mismatched("tnml20", options);
    EXPECT_FALSE(mismatched.running());
    const std::string said = read_file(mismatched.dir() + "/server.out");
    EXPECT_NE(said.find("cannot be used together"), std::string::npos) << said;
}

// An attribute named twice (here a good media-col in the operation group,
// which PAPPL checks, and one naming no paper in the job group, which the
// job keeps) is refused, and the server lives on to print the next job.
TEST_F(AppHostileClients, AnAttributeNamedTwiceIsRefused) {
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri("/ipp/print/office").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 "mallory");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "image/pwg-raster");
    for (ipp_tag_t group : {IPP_TAG_OPERATION, IPP_TAG_JOB}) {
        ipp_t* col = ippNew();
        ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-size-name", nullptr,
                     group == IPP_TAG_OPERATION ? "na_letter_8.5x11in" : "no-such-paper");
        ippAddCollection(request, group, "media-col", col);
        ippDelete(col);
    }
    Answer a = send(request, "/ipp/print/office", letter_band_page());
    EXPECT_EQ(a.status, IPP_STATUS_ERROR_BAD_REQUEST) << a.message;
    EXPECT_NE(a.message.find("names \"media-col\" twice"), std::string::npos) << a.message;
    ASSERT_TRUE(app_->alive()) << app_->log();
    next_person_prints_on_office(Listener(net_->client, kClientAddress, kStrangerPort));
}
