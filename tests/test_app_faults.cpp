// SPDX-License-Identifier: Apache-2.0
// The printer application when things go wrong, against its real server on
// 127.0.0.1: a network printer that does not answer or hangs up in the middle
// of a job, a server killed in the middle of a job, a filter or Ghostscript
// that crashes or is missing, and job and printer settings no printer can
// take. Each time the job or the request says why, nothing is left running,
// and the server goes on printing.
#include <arpa/inet.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_server.h"
#include "stream_check.h"
#include "test_util.h"

namespace {

const std::string kSample = std::string(TARNWEL_SOURCE_DIR) + "/samples/sample.pdf";

// A network printer (socket://) on 127.0.0.1: it takes each connection's
// stream whole, or hangs up on the first one after `hangUpAfter` bytes.
class NetworkPrinter {
  public:
    explicit NetworkPrinter(int port = 0, size_t hangUpAfter = SIZE_MAX)
        : hangUpAfter_(hangUpAfter) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NetworkPrinter() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // The stream of the `index`th connection once it has ended, or what
    // came of it when it has not ended within `seconds`.
    std::string stream(size_t index, int seconds = 60) {
        for (int i = 0; i < seconds * 20; i++) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (ended_ > index)
                    return streams_[index];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard<std::mutex> guard(lock_);
        return index < streams_.size() ? streams_[index] : "";
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            size_t index;
            {
                std::lock_guard<std::mutex> guard(lock_);
                index = streams_.size();
                streams_.emplace_back();
            }
            const size_t limit = index == 0 ? hangUpAfter_ : SIZE_MAX;
            char buf[65536];
            size_t got = 0;
            while (!stop_ && got < limit) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 100) <= 0)
                    continue;
                ssize_t n = read(c, buf, std::min(sizeof(buf), limit - got));
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
                std::lock_guard<std::mutex> guard(lock_);
                streams_[index].append(buf, static_cast<size_t>(n));
            }
            // Closed with data unread, the connection is reset, as a printer
            // switched off mid-job leaves it.
            close(c);
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = index + 1;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    size_t hangUpAfter_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> streams_;
    size_t ended_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    NetworkPrinter probe;
    return probe.port();
}

RunResult add_network_printer(const AppServer& app, const std::string& name,
                              const std::string& uri) {
    return app.command({"add", "-d", name, "-m", "tnml20", "-v", uri});
}

std::string printer_value(const AppServer& app, const std::string& printer,
                          const std::string& name) {
    return ipp_value(app.ipptool("printer-state.test", {}, "", "", printer).out, name);
}

// Two pages of 4x6 in of 8-bit grey PWG raster with a band of noise (which
// no compression shortens: a long printer stream) and, on page 1, a black
// bar at the top.
std::string grey_pwg() {
    std::string path = temp_dir() + "/grey.pwg";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    h.HWResolution[0] = h.HWResolution[1] = 600;
    h.PageSize[0] = 288;
    h.PageSize[1] = 432;
    h.cupsWidth = 2400;
    h.cupsHeight = 3600;
    h.cupsBitsPerColor = h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = 2400;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_SW;
    h.cupsNumColors = 1;
    h.NumCopies = 1;
    std::vector<unsigned char> line(2400);
    uint32_t noise = 12345;
    for (int page = 1; page <= 2; page++) {
        cupsRasterWriteHeader2(r, &h);
        for (unsigned y = 0; y < h.cupsHeight; y++) {
            for (unsigned char& v : line) {
                noise = noise * 1103515245u + 12345u;
                v = y >= 600 && y < 1600 ? static_cast<unsigned char>(noise >> 24) : 255;
            }
            if (page == 1 && y < 300)
                std::fill(line.begin(), line.end(), 0);
            cupsRasterWritePixels(r, line.data(), 2400);
        }
    }
    cupsRasterClose(r);
    close(fd);
    return path;
}

std::string sample_pdf() {
    return kSample;
}

// An IPP request made of `lines` put into a .test file of its own: ipptool
// shows the status and, when a job was made, waits for it.
RunResult ipp_request(const AppServer& app, const std::string& operation, const std::string& lines,
                      const std::string& document = "",
                      const std::string& format = "application/pdf") {
    std::string path = temp_dir() + "/request.test";
    std::string request = "{\n NAME \"" + operation + "\"\n OPERATION " + operation +
                          "\n GROUP operation-attributes-tag\n"
                          " ATTR charset attributes-charset utf-8\n"
                          " ATTR naturalLanguage attributes-natural-language en\n"
                          " ATTR uri printer-uri $uri\n"
                          " ATTR name requesting-user-name $user\n";
    // (A request that names its job itself names it once: the server
    // refuses an attribute named twice.)
    if (!document.empty())
        request += (lines.find(" job-name ") == std::string::npos
                        ? std::string(" ATTR name job-name request\n")
                        : std::string()) +
                   " ATTR mimeMediaType document-format " + format +
                   "\n GROUP job-attributes-tag\n";
    else
        request += " GROUP printer-attributes-tag\n";
    request += lines + "\n";
    if (!document.empty())
        request += " FILE $filename\n";
    request += " DISPLAY job-id\n}\n";
    write_file(path, request);
    return run_program({"ipptool", "-tv", "-T", "60", "-f", document.empty() ? kSample : document,
                        app.printer_uri(), path});
}

std::string status_code(const RunResult& r) {
    size_t at = r.out.find("status-code = ");
    if (at == std::string::npos)
        return "";
    return r.out.substr(at + 14, r.out.find_first_of(" \n", at + 14) - at - 14);
}

// The memory a bad document or setting may cost the server, beyond what it
// had before: a page line buffer or two, never what the input claims.
constexpr long kMemoryMarginKib = 20 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// A printer that does not answer when the job starts
// ---------------------------------------------------------------------------
struct DeviceCase {
    const char* name;
    const char* format;
    std::string (*document)();
    size_t pages;  // pages in the printer's stream
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class AppUnreachablePrinter : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AppUnreachablePrinter, JobWaitsSaysWhyAndPrintsOnceThePrinterListens) {
    const DeviceCase& c = GetParam();
    const std::string document = c.document();
    const int port = closed_port();
    ASSERT_GT(port, 0);
    const std::string uri = "socket://127.0.0.1:" + std::to_string(port);
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    RunResult add = add_network_printer(app, "net", uri);
    ASSERT_EQ(add.status, 0) << add.out;

    // A PWG raster job is read while it prints: its client waits meanwhile.
    RunResult submitted;
    std::thread client([&] {
        submitted = app.ipptool("submit-job.test", {{"format", c.format}, {"jobname", c.name}},
                                document, "", "net");
    });
    struct JoinAtEnd {
        std::thread& t;
        ~JoinAtEnd() {
            if (t.joinable())
                t.join();
        }
    } joinAtEnd{client};

    std::string reasons;
    for (int i = 0; i < 150 && reasons.find("offline") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reasons = printer_value(app, "net", "printer-state-reasons");
    }
    EXPECT_NE(reasons.find("offline"), std::string::npos) << reasons << app.log();
    EXPECT_EQ(printer_value(app, "net", "printer-state"), "stopped");
    JobOutcome waiting = outcome(app.ipptool("job-state.test", {{"jobid", "1"}}, "", "", "net"));
    EXPECT_EQ(waiting.state, "processing") << waiting.ipptool.out;
    EXPECT_EQ(waiting.reasons, "printer-stopped") << waiting.ipptool.out;
    EXPECT_NE(waiting.message.find("does not answer"), std::string::npos) << waiting.ipptool.out;
    EXPECT_NE(waiting.message.find(uri), std::string::npos) << waiting.ipptool.out;

    // The printer is switched on: PAPPL tries again within 5 seconds.
    NetworkPrinter printer(port);
    ASSERT_EQ(printer.port(), port) << "the port was taken meanwhile";
    JobOutcome done = outcome(app.ipptool("wait-job.test", {{"jobid", "1"}}, "", "", "net"));
    client.join();
    EXPECT_EQ(done.state, "completed") << done.ipptool.out << submitted.out << app.log();
    EXPECT_EQ(done.message, "Printed once the printer answered again.") << done.ipptool.out;
    tarnwel::StreamJob decoded = decode_or_fail(printer.stream(0));
    EXPECT_EQ(decoded.pages.size(), c.pages);
    EXPECT_EQ(printer_value(app, "net", "printer-state"), "idle");
    EXPECT_EQ(printer_value(app, "net", "printer-state-reasons"), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AppUnreachablePrinter,
    ::testing::Values(DeviceCase{"Pdf", "application/pdf", sample_pdf, 3},
                      DeviceCase{"PwgRaster", "image/pwg-raster", grey_pwg, 2}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A printer that hangs up in the middle of a job
// ---------------------------------------------------------------------------
class AppPrinterHangsUp : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AppPrinterHangsUp, JobStopsWithAReasonNothingIsLeftAndTheNextJobPrints) {
    const DeviceCase& c = GetParam();
    const std::string document = c.document();
    // It takes 64 KiB of the first job and hangs up; it takes later jobs whole.
    NetworkPrinter printer(0, 65536);
    ASSERT_GT(printer.port(), 0);
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    RunResult add = add_network_printer(app, "net", printer.uri());
    ASSERT_EQ(add.status, 0) << add.out;

    JobOutcome job = outcome(app.ipptool(
        "print-plain.test", {{"format", c.format}, {"jobname", c.name}}, document, "", "net"));
    EXPECT_EQ(printer.stream(0).size(), 65536u);
    EXPECT_EQ(job.state, "aborted") << job.ipptool.out << app.log();
    EXPECT_NE(job.message.find("stopped taking data"), std::string::npos) << job.ipptool.out;
    EXPECT_NE(job.message.find(printer.uri()), std::string::npos) << job.message;
    // Neither the filter nor Ghostscript is left behind.
    std::vector<std::string> left = app.wait_for_no_children(10);
    EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);

    // Switched on again, the same printer prints the next job.
    JobOutcome next = outcome(app.ipptool(
        "print-plain.test", {{"format", c.format}, {"jobname", "next"}}, document, "", "net"));
    EXPECT_EQ(next.state, "completed") << next.ipptool.out << app.log();
    tarnwel::StreamJob decoded = decode_or_fail(printer.stream(1));
    EXPECT_EQ(decoded.pages.size(), c.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AppPrinterHangsUp,
    ::testing::Values(DeviceCase{"Pdf", "application/pdf", sample_pdf, 3},
                      DeviceCase{"PwgRaster", "image/pwg-raster", grey_pwg, 2}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The server killed in the middle of a job
// ---------------------------------------------------------------------------
namespace {

bool process_gone(const std::string& pidAndName) {
    pid_t pid = atoi(pidAndName.c_str());
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end + 1, 3, " Z ") == 0);
}

}  // namespace

TEST(AppServerKilled, PrintersAndSettingsSurviveAndNewJobsPrint) {
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    mkdir((app.dir() + "/out/second").c_str(), 0777);
    chmod((app.dir() + "/out/second").c_str(), 0777);
    RunResult add = app.command({"add", "-d", "second", "-m", "tnml24p", "-v",
                                 "file://" + app.dir() + "/out/second?ext=prn"});
    ASSERT_EQ(add.status, 0) << add.out;
    RunResult set = app.ipptool("set-printer-defaults.test", {{"darkness", "100"},
                                                              {"mediatype", "cardstock"},
                                                              {"sizename", "iso_a4_210x297mm"},
                                                              {"x", "21000"},
                                                              {"y", "29700"},
                                                              {"location", "Room 12"}});
    ASSERT_EQ(set.status, 0) << set.out;

    // A long job, killed with the server once its first page has printed
    // and the state the server saved shows it printing.
    RunResult submitted = app.ipptool(
        "submit-job.test", {{"format", "application/pdf"}, {"jobname", "killed"}}, long_pdf(60));
    const std::string jobId = ipp_value(submitted.out, "job-id");
    ASSERT_FALSE(jobId.empty()) << submitted.out;
    const std::string statePath = app.dir() + "/home/tarnwel-printer-app.state";
    bool printing = false;
    for (int i = 0; i < 600 && !printing; i++) {
        std::string saved = read_file(statePath);
        size_t job = saved.find("name=\"killed\"");
        size_t line = saved.rfind('\n', job);
        printing = app.log().find("Printed page 1 ") != std::string::npos &&
                   job != std::string::npos &&
                   saved.substr(line + 1, saved.find('\n', job) - line - 1).find("state=\"5\"") !=
                       std::string::npos;
        if (!printing)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(printing) << app.log() << read_file(statePath);
    std::vector<std::string> orphans = app.children();
    EXPECT_FALSE(orphans.empty()) << "the job's filter and Ghostscript should be running";
    ASSERT_TRUE(app.kill_and_restart()) << app.log();

    // The killed server's filter and Ghostscript end by themselves.
    for (int i = 0; i < 200; i++) {
        bool all = true;
        for (const std::string& p : orphans)
            all = all && process_gone(p);
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const std::string& p : orphans) {
        EXPECT_TRUE(process_gone(p)) << p << " outlived the killed server";
        if (!process_gone(p))
            kill(atoi(p.c_str()), SIGKILL);
    }

    // The job cut off ends, with a reason, instead of "processing" for ever
    // (and is not printed again: it may be what stopped the server).
    JobOutcome killed = outcome(app.ipptool("wait-job.test", {{"jobid", jobId}}));
    EXPECT_EQ(killed.state, "aborted") << killed.ipptool.out;
    EXPECT_NE(killed.message.find("stopped while the job was printing"), std::string::npos)
        << killed.ipptool.out;

    RunResult printers = app.command({"printers"});
    EXPECT_NE(printers.out.find("office"), std::string::npos) << printers.out;
    EXPECT_NE(printers.out.find("second"), std::string::npos) << printers.out;
    RunResult state = app.ipptool("printer-state.test", {});
    EXPECT_NE(ipp_value(state.out, "media-col-default").find("media-type=cardstock"),
              std::string::npos)
        << state.out;
    EXPECT_EQ(ipp_value(state.out, "printer-location"), "Room 12") << state.out;

    // A new job gets the settings made before the crash: darkest, card stock, A4.
    JobOutcome after = print_plain(app, kSample, "application/pdf", "after");
    ASSERT_EQ(after.state, "completed") << after.ipptool.out << app.log();
    tarnwel::StreamJob decoded = decode_or_fail(app.output("after"));
    EXPECT_EQ(decoded.density, 0);
    EXPECT_EQ(decoded.paper_weight, 0);
    EXPECT_EQ(decoded.paper_width, 4958u);  // 595 pt at 600 dpi
    EXPECT_EQ(decoded.pages.size(), 3u);
    JobOutcome second = print_plain(app, kSample, "application/pdf", "second", "second");
    EXPECT_EQ(second.state, "completed") << second.ipptool.out << app.log();
    decode_or_fail(read_file(app.dir() + "/out/second/second.prn"));
}

TEST(AppServerKilled, KilledWhileSavingSettingsLeavesAWholeState) {
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    const std::string statePath = app.dir() + "/home/tarnwel-printer-app.state";
    const char* weights[] = {"stationery", "stationery-heavyweight", "cardstock"};
    // The printer is kept once its first save has reached the disk (which
    // takes a while when the disk is busy).
    for (int i = 0; i < 600 && read_file(statePath).find("</Printer>") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read_file(statePath).find("</Printer>"), std::string::npos) << app.log();
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Settings change over and over while the server is killed.
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            for (int i = 0; !stop; i++)
                app.ipptool("set-defaults.test", {{"darkness", std::to_string(i % 2 ? 100 : -100)},
                                                  {"mediatype", weights[i % 3]}});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 150 * round));
        // A save cut short by the crash leaves its temporary file. (Written
        // while the server runs, it would be the server's own save in
        // progress.)
        bool restarted = app.kill_and_restart([&] {
            if (round == 2)
                write_file(statePath + ".new", "<Printer office>\nDeviceURI fi");
        });
        stop = true;
        changer.join();
        ASSERT_TRUE(restarted) << app.log();
        std::string saved = read_file(statePath);
        ASSERT_FALSE(saved.empty()) << "no state after the crash";
        EXPECT_NE(saved.find("</Printer>"), std::string::npos) << saved;
        RunResult printers = app.command({"printers"});
        EXPECT_NE(printers.out.find("office"), std::string::npos) << printers.out << saved;
        std::string media = printer_value(app, "office", "media-col-default");
        bool known = false;
        for (const char* w : weights)
            known = known ||
                    media.find(std::string("media-type=") + w + ",") != std::string::npos ||
                    media.find(std::string("media-type=") + w + "}") != std::string::npos;
        EXPECT_TRUE(known) << media;
    }
    JobOutcome job = print_plain(app, kSample, "application/pdf", "after");
    EXPECT_EQ(job.state, "completed") << job.ipptool.out << app.log();
    decode_or_fail(app.output("after"));
}

// ---------------------------------------------------------------------------
// A filter or Ghostscript that fails
// ---------------------------------------------------------------------------
struct BrokenCase {
    const char* name;
    const char* file;         // in the server's folder
    const char* replacement;  // its new content; null: removed
    const char* reason;       // words of the aborted job's job-state-message
    bool wholeStream;         // whatever reached the printer is a whole stream
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class AppBrokenFilter : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(AppBrokenFilter, JobIsAbortedWithAReasonAndTheServerGoesOn) {
    const BrokenCase& c = GetParam();
    // Ghostscript is run from the test's folder, where it can be broken.
    AppServerOptions options;
    options.environment = {"TARNWEL_GS={dir}/bin/gs"};
    AppServer app("tnml20", options);
    ASSERT_TRUE(app.running()) << app.log();
    const std::string gs = app.dir() + "/bin/gs";
    write_file(gs, "#!/bin/sh\nexec gs \"$@\"\n");
    chmod(gs.c_str(), 0755);
    const std::string path = app.dir() + "/" + c.file;
    const std::string saved = read_file(path);
    // A replacement may run the program it replaces as "$0.real".
    write_file(path + ".real", saved);
    chmod((path + ".real").c_str(), 0755);
    if (c.replacement) {
        write_file(path, c.replacement);
        chmod(path.c_str(), 0755);
    } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    JobOutcome job = print_plain(app, kSample, "application/pdf", "broken");
    EXPECT_EQ(job.state, "aborted") << job.ipptool.out << app.log();
    EXPECT_NE(job.message.find(c.reason), std::string::npos) << job.ipptool.out;
    std::string out = app.output("broken");
    if (c.wholeStream && !out.empty())
        decode_or_fail(out);
    std::vector<std::string> left = app.wait_for_no_children(10);
    EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);

    // Mended, the same server prints again.
    write_file(path, saved);
    chmod(path.c_str(), 0755);
    JobOutcome next = print_plain(app, kSample, "application/pdf", "next");
    EXPECT_EQ(next.state, "completed") << next.ipptool.out << app.log();
    decode_or_fail(app.output("next"));
}

INSTANTIATE_TEST_SUITE_P(
    Installation, AppBrokenFilter,
    ::testing::Values(
        // The filter's own ERROR: line becomes the job's reason.
        BrokenCase{"EmptyPpd", "ppd/tnml20.ppd", "", "Unable to open the PPD file", true},
        BrokenCase{"MissingFilter", "bin/rastertotarnwel", nullptr,
                   "Unable to start the printer driver", true},
        // The filter crashes after 30000 bytes of its stream.
        BrokenCase{"FilterCrashes", "bin/rastertotarnwel",
                   "#!/bin/sh\n\"$0.real\" \"$@\" | head -c 30000\nkill -SEGV $$\n",
                   "The printer driver crashed (signal 11", false},
        BrokenCase{"GhostscriptCrashes", "bin/gs", "#!/bin/sh\nkill -SEGV $$\n",
                   "Ghostscript crashed (signal 11", true},
        BrokenCase{"MissingGhostscript", "bin/gs", nullptr, "Unable to start Ghostscript", true}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Job settings no printer can take
// ---------------------------------------------------------------------------
struct JobSettingCase {
    const char* name;
    const char* attributes;  // ipptool ATTR lines of the Print-Job request
    const char* ippStatus;   // the answer to Print-Job
    const char* jobState;    // how the job ends; null when none is made
    const char* reason;      // words of its job-state-message, if aborted
};

void PrintTo(const JobSettingCase& c, std::ostream* os) {
    *os << c.name;
}

class AppBadJobSettings : public ::testing::TestWithParam<JobSettingCase> {};

TEST_P(AppBadJobSettings, RefusedIgnoredOrAbortedWithAReason) {
    const JobSettingCase& c = GetParam();
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    const long before = app.peak_memory_kib();
    RunResult r = ipp_request(app, "Print-Job", c.attributes, kSample);
    EXPECT_EQ(status_code(r), c.ippStatus) << r.out;
    std::string jobId = ipp_value(r.out, "job-id");
    if (c.jobState) {
        ASSERT_FALSE(jobId.empty()) << r.out;
        JobOutcome job = outcome(app.ipptool("wait-job.test", {{"jobid", jobId}}));
        EXPECT_EQ(job.state, c.jobState) << job.ipptool.out << app.log();
        if (c.reason) {
            EXPECT_NE(job.message.find(c.reason), std::string::npos) << job.ipptool.out;
        }
        std::string out = app.output("request");
        if (!out.empty()) {
            // What is ignored gives the printer's defaults: Letter.
            tarnwel::StreamJob decoded = decode_or_fail(out);
            EXPECT_EQ(decoded.paper_width, 5100u);
        }
    } else {
        EXPECT_TRUE(jobId.empty()) << r.out;
    }
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(app.peak_memory_kib() - before, kMemoryMarginKib);
#else
    (void)before;
#endif
    JobOutcome next = print_plain(app, kSample, "application/pdf", "next");
    EXPECT_EQ(next.state, "completed") << next.ipptool.out << app.log();
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, AppBadJobSettings,
    ::testing::Values(
        JobSettingCase{"NegativeCopies", "ATTR integer copies -1",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        JobSettingCase{"ThousandCopies", "ATTR integer copies 1000",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        JobSettingCase{"DarknessOutOfRange", "ATTR integer print-darkness 1000",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        // PAPPL prints one range of pages at most.
        JobSettingCase{"PageRangesTwoRanges", "ATTR rangeOfInteger page-ranges 1-1,3-3",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        JobSettingCase{"PageRangesFromZero", "ATTR rangeOfInteger page-ranges 0-2",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        // A paper the printer does not have is ignored, as IPP asks, and the
        // answer names it; the job prints on the printer's paper.
        JobSettingCase{"UnknownMedia", "ATTR keyword media foo",
                       "successful-ok-ignored-or-substituted-attributes", "completed", nullptr},
        JobSettingCase{"UnknownMediaSizeName",
                       "ATTR collection media-col { MEMBER keyword media-size-name foo }",
                       "successful-ok-ignored-or-substituted-attributes", "completed", nullptr},
        JobSettingCase{"HugeMediaSize",
                       "ATTR collection media-col { MEMBER collection media-size { MEMBER integer "
                       "x-dimension 2147483647 MEMBER integer y-dimension 2147483647 } }",
                       "successful-ok-ignored-or-substituted-attributes", "completed", nullptr},
        JobSettingCase{"NegativeMediaSize",
                       "ATTR collection media-col { MEMBER collection media-size { MEMBER integer "
                       "x-dimension -1 MEMBER integer y-dimension -1 } }",
                       "successful-ok-ignored-or-substituted-attributes", "completed", nullptr},
        // With ipp-attribute-fidelity the job is refused rather than printed
        // on other paper; a job the printer can print exactly still prints.
        JobSettingCase{"UnknownMediaWithFidelity",
                       "ATTR boolean ipp-attribute-fidelity true\nATTR keyword media foo",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        JobSettingCase{"HugeMediaSizeWithFidelity",
                       "ATTR boolean ipp-attribute-fidelity true\nATTR collection media-col { "
                       "MEMBER collection media-size { MEMBER integer x-dimension 2147483647 "
                       "MEMBER integer y-dimension 2147483647 } }",
                       "client-error-attributes-or-values-not-supported", nullptr, nullptr},
        JobSettingCase{"LetterWithFidelity",
                       "ATTR boolean ipp-attribute-fidelity true\nATTR keyword media "
                       "na_letter_8.5x11in",
                       "successful-ok", "completed", nullptr},
        // Names and texts may come with a language, inside collections too.
        JobSettingCase{"MediaSizeNameWithLanguage",
                       "ATTR collection media-col { MEMBER nameWithLanguage media-size-name "
                       "na_letter_8.5x11in }",
                       "successful-ok", "completed", nullptr},
        JobSettingCase{"JobNameWithLanguage", "ATTR nameWithLanguage job-name report",
                       "successful-ok", "completed", nullptr},
        // PAPPL takes any media-type; the printer has three paper weights.
        JobSettingCase{"UnknownMediaType",
                       "ATTR collection media-col { MEMBER keyword media-type foo }",
                       "successful-ok-ignored-or-substituted-attributes", "completed", nullptr},
        JobSettingCase{"PageRangesPastTheEnd", "ATTR rangeOfInteger page-ranges 1000-2000",
                       "successful-ok", "aborted", "no pages in the range 1000-2000"},
        JobSettingCase{"PageRangesAtTheLimit",
                       "ATTR rangeOfInteger page-ranges 2147483647-2147483647", "successful-ok",
                       "aborted", "no pages in the range"}),
    [](const ::testing::TestParamInfo<JobSettingCase>& info) { return info.param.name; });

// How often the answer of an ipptool -tv run names `what` (ipptool shows
// the request, then what it received).
size_t times_answered(const RunResult& r, const std::string& what) {
    size_t n = 0;
    const size_t answer = r.out.find("RECEIVED: ");
    for (size_t at = answer == std::string::npos ? answer : r.out.find(what, answer);
         at != std::string::npos; at = r.out.find(what, at + 1))
        n++;
    return n;
}

// A paper type the printer does not offer prints on its nearest paper
// weight, and the answer says so (Validate-Job as Print-Job); with
// ipp-attribute-fidelity the job is refused when it is sent, its media-col
// named once among the unsupported attributes.
TEST(AppMediaTypes, AnUnofferedTypePrintsOnTheNearestWeightOrIsRefusedWithFidelity) {
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    const struct {
        const char* type;
        int weight;  // the stream's paper weight code: 0 heavy, 2 thick, 3 plain
    } types[] = {{"photographic-glossy", 0},
                 {"labels", 0},
                 {"envelope", 2},
                 {"stationery-lightweight", 3},
                 {"auto", 3}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        const std::string col =
            std::string("ATTR collection media-col { MEMBER keyword media-type ") + t.type + " }";
        RunResult validated = ipp_request(app, "Validate-Job", col, kSample);
        EXPECT_EQ(status_code(validated), "successful-ok-ignored-or-substituted-attributes")
            << validated.out;
        RunResult r = ipp_request(
            app, "Print-Job", "ATTR name job-name " + std::string(t.type) + "\n" + col, kSample);
        EXPECT_EQ(status_code(r), "successful-ok-ignored-or-substituted-attributes") << r.out;
        EXPECT_NE(r.out.find("is not one the printer offers"), std::string::npos) << r.out;
        const std::string jobId = ipp_value(r.out, "job-id");
        ASSERT_FALSE(jobId.empty()) << r.out;
        JobOutcome job = outcome(app.ipptool("wait-job.test", {{"jobid", jobId}}));
        ASSERT_EQ(job.state, "completed") << job.ipptool.out << app.log();
        EXPECT_EQ(decode_or_fail(app.output(t.type)).paper_weight, t.weight);

        RunResult refused = ipp_request(
            app, "Print-Job", "ATTR boolean ipp-attribute-fidelity true\n" + col, kSample);
        EXPECT_EQ(status_code(refused), "client-error-attributes-or-values-not-supported")
            << refused.out;
        EXPECT_TRUE(ipp_value(refused.out, "job-id").empty()) << refused.out;
        EXPECT_EQ(times_answered(refused, "media-col (collection)"), 1u) << refused.out;
    }
    // A paper size it does not have, the same.
    RunResult refused =
        ipp_request(app, "Print-Job",
                    "ATTR boolean ipp-attribute-fidelity true\nATTR keyword media foo", kSample);
    EXPECT_EQ(status_code(refused), "client-error-attributes-or-values-not-supported")
        << refused.out;
    EXPECT_EQ(times_answered(refused, "media (keyword)"), 1u) << refused.out;
}

// ---------------------------------------------------------------------------
// Printer defaults no printer can take
// ---------------------------------------------------------------------------
struct PrinterSettingCase {
    const char* name;
    const char* attributes;  // ipptool ATTR lines of Set-Printer-Attributes
    const char* reason;      // words of the status-message
};

void PrintTo(const PrinterSettingCase& c, std::ostream* os) {
    *os << c.name;
}

class AppBadPrinterSettings : public ::testing::TestWithParam<PrinterSettingCase> {};

TEST_P(AppBadPrinterSettings, RefusedWithAReasonAndTheDefaultsStay) {
    const PrinterSettingCase& c = GetParam();
    AppServer app;
    ASSERT_TRUE(app.running()) << app.log();
    RunResult r = ipp_request(app, "Set-Printer-Attributes", c.attributes);
    EXPECT_EQ(status_code(r), "client-error-attributes-or-values-not-supported") << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    ASSERT_TRUE(app.alive()) << app.log();
    // The defaults are the ones before: Medium on plain Letter paper.
    JobOutcome next = print_plain(app, kSample, "application/pdf", "next");
    ASSERT_EQ(next.state, "completed") << next.ipptool.out << app.log();
    tarnwel::StreamJob decoded = decode_or_fail(app.output("next"));
    EXPECT_EQ(decoded.paper_width, 5100u);
    EXPECT_EQ(decoded.density, 2);
    EXPECT_EQ(decoded.paper_weight, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, AppBadPrinterSettings,
    ::testing::Values(
        // Each of these took PAPPL 1.3.1's whole server down, or made every
        // later job render a page of any size.
        PrinterSettingCase{"UnknownSizeName",
                           "ATTR collection media-col-default { MEMBER keyword media-size-name "
                           "foo MEMBER keyword media-type cardstock }",
                           "The paper size \\\"foo\\\" is not one the printer takes."},
        PrinterSettingCase{"NegativeSize",
                           "ATTR collection media-col-default { MEMBER collection media-size { "
                           "MEMBER integer x-dimension -1 MEMBER integer y-dimension -1 } }",
                           "is not one the printer takes"},
        PrinterSettingCase{"HugeSize",
                           "ATTR collection media-col-default { MEMBER collection media-size { "
                           "MEMBER integer x-dimension 2147483647 MEMBER integer y-dimension "
                           "2147483647 } }",
                           "is not one the printer takes"},
        PrinterSettingCase{"BigPaper", "ATTR keyword media-default iso_a0_841x1189mm",
                           "is not one the printer takes"},
        PrinterSettingCase{"UnknownMediaType",
                           "ATTR collection media-col-default { MEMBER keyword media-type foo }",
                           "is not one the printer offers"},
        PrinterSettingCase{"DarknessOutOfRange", "ATTR integer print-darkness-default 1000",
                           "print-darkness-default 1000 is not within -100 to 100"},
        PrinterSettingCase{"OrientationOutOfRange", "ATTR enum orientation-requested-default 99",
                           "orientation-requested-default 99 is not within 3 to 7"}),
    [](const ::testing::TestParamInfo<PrinterSettingCase>& info) { return info.param.name; });

// A printer deleted while it prints: PAPPL 1.3.1 deletes it when the job
// ends, from inside the job, and then goes on using the printer it freed.
// (Under AddressSanitizer the server fills the memory it frees, so that a
// read of the freed printer in PAPPL's own code, which is not instrumented,
// fails at once.)
TEST(AppDeletePrinter, PrinterDeletedWhilePrintingLeavesTheServerServing) {
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS",
           (saved.empty() ? "" : saved + ":")
               .append("max_free_fill_size=65536:free_fill_byte=190")
               .c_str(),
           1);
    AppServer app;
    if (asan)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(app.running()) << app.log();
    RunResult submitted = app.ipptool(
        "submit-job.test", {{"format", "application/pdf"}, {"jobname", "long"}}, long_pdf(60));
    ASSERT_FALSE(ipp_value(submitted.out, "job-id").empty()) << submitted.out;
    bool printing = false;
    for (int i = 0; i < 600 && !printing; i++) {
        printing = app.log().find("Printed page 1 ") != std::string::npos;
        if (!printing)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(printing) << app.log();
    RunResult del = app.ipptool("delete-printer.test", {{"printerid", "1"}});
    ASSERT_EQ(del.status, 0) << del.out;
    ASSERT_EQ(app.log().find("Completed, job-impressions"), std::string::npos)
        << "the job ended before the printer was deleted";
    // The job ends, the printer goes, and the server goes on serving.
    bool ended = false;
    for (int i = 0; i < 1200 && !ended && app.alive(); i++) {
        ended = app.log().find("Completed, job-impressions") != std::string::npos;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << app.log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(app.command({"printers"}).out.find("office"), std::string::npos) << app.log();
    ASSERT_TRUE(app.alive()) << "the server died\n" << app.log();
    RunResult add =
        app.command({"add", "-d", "again", "-m", "tnml20", "-v", "file://" + app.dir() + "/out"});
    EXPECT_EQ(add.status, 0) << add.out;
    EXPECT_NE(app.command({"printers"}).out.find("again"), std::string::npos) << app.log();
}
