// SPDX-License-Identifier: Apache-2.0
// The printer application's state file: every save replaces it whole or not
// at all, and a start reads the last one saved whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "state.h"
#include "state_records.h"
#include "test_util.h"

using namespace tarnwel;

// PAPPL 1.3.1 makes the system's first UUID when it is created and loses it
// when a saved state brings another (once per server, as it starts).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:papplSystemSetUUID\n";
}

namespace {

struct System {
    explicit System(const std::string& dir)
        : system(papplSystemCreate(PAPPL_SOPTIONS_NONE, "tarnwel-state-test", 0, nullptr,
                                   dir.c_str(), (dir + "/log").c_str(), PAPPL_LOGLEVEL_ERROR,
                                   nullptr, false)) {}
    ~System() { papplSystemDelete(system); }
    pappl_system_t* system;
};

std::string name_of(const std::string& dir, const std::string& path) {
    System s(dir);
    keep_state(s.system, path);
    char buffer[256] = "";
    papplSystemGetDNSSDName(s.system, buffer, sizeof(buffer));
    return buffer;
}

TEST(AppState, SaveReplacesTheFileWholeAndOnlyForItsUser) {
    std::string dir = temp_dir(), path = dir + "/app.state";
    write_file(path, "DNSSDName Old room\n");
    System s(dir);
    papplSystemSetDNSSDName(s.system, "Print room 2");
    ASSERT_TRUE(save_state_atomically(s.system, path.c_str()));
    EXPECT_NE(read_file(path).find("Print room 2"), std::string::npos);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "the temporary file stays behind";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(name_of(dir, path), "Print room 2");
}

// A save cut short (here by a file size limit, as a full disk would) leaves
// the state saved before it, byte for byte.
TEST(AppState, SaveCutShortKeepsTheLastWholeState) {
    std::string dir = temp_dir(), path = dir + "/app.state";
    std::string before;
    {
        System s(dir);
        papplSystemSetDNSSDName(s.system, "Print room 1");
        ASSERT_TRUE(save_state_atomically(s.system, path.c_str()));
        before = read_file(path);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        System s(dir);
        papplSystemSetDNSSDName(s.system, std::string(200, 'x').c_str());
        _exit(save_state_atomically(s.system, path.c_str()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the cut save was reported saved";
    EXPECT_EQ(read_file(path), before);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
}

// A crash in the middle of a save leaves a ".new" file beside the state; the
// next start reads the state, never the cut file.
TEST(AppState, StartReadsTheStateNotAFileLeftByACrash) {
    std::string dir = temp_dir(), path = dir + "/app.state";
    {
        System s(dir);
        papplSystemSetDNSSDName(s.system, "Print room 3");
        ASSERT_TRUE(save_state_atomically(s.system, path.c_str()));
    }
    write_file(path + ".new", "DNSSDName Half wri");
    EXPECT_EQ(name_of(dir, path), "Print room 3");
}

// A server killed in the middle of a save leaves the folder of its pipe
// beside the state; the next start clears it away, and nothing else.
TEST(AppState, StartRemovesWhatASaveCutShortLeft) {
    std::string dir = temp_dir(), path = dir + "/app.state";
    std::string left = dir + "/.tarnwel-state-AbC123";
    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((left + "/state").c_str(), 0600), 0);
    write_file(dir + "/.tarnwel-state-notes", "kept");
    {
        System s(dir);
        keep_state(s.system, path);
    }
    EXPECT_NE(access(left.c_str(), F_OK), 0) << "the cut save's folder stays behind";
    EXPECT_EQ(read_file(dir + "/.tarnwel-state-notes"), "kept");
}

// A text that ends a line, kept by the server (here the system's name and
// contact, as a web form can set them), stays on its own line of the
// state: the next start reads no setting of its making.
TEST(AppState, TextsWithLineEndsStayOnTheirLine) {
    std::string dir = temp_dir(), path = dir + "/app.state";
    System s(dir);
    papplSystemSetDNSSDName(s.system, "Room 2\nDefaultPrinterID 9\nUUID urn:uuid:stolen");
    pappl_contact_t contact;
    memset(&contact, 0, sizeof(contact));
    snprintf(contact.name, sizeof(contact.name), "%s", "Ann\n<Printer id=\"9\">");
    papplSystemSetContact(s.system, &contact);
    ASSERT_TRUE(save_state_atomically(s.system, path.c_str()));
    const std::string state = read_file(path);
    EXPECT_NE(state.find("DNSSDName Room 2 DefaultPrinterID 9 UUID urn:uuid:stolen\n"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find("Contact name=\"Ann <Printer id=\\\"9\\\">\""), std::string::npos)
        << state;
    for (const char* injected : {"\nDefaultPrinterID 9", "\nUUID urn:uuid:stolen", "\n<Printer"})
        EXPECT_EQ(state.find(injected), std::string::npos) << state;
}

// What the loader reads of a state: only records the server writes as such,
// in their places; each left out is named.
TEST(AppStateRecords, OnlyWhatTheServerWroteAsSuchIsRead) {
    const std::string office =
        "<Printer id=\"1\" name=\"office\" did=\"\" uri=\"socket://printer\" driver=\"tnml20\">\n";
    const std::string job =
        "Job id=\"3\" name=\"report\" username=\"ann\" format=\"application/pdf\" state=\"9\"\n";
    const std::string end = "</Printer>\n";
    const std::string lab =
        "<Printer id=\"2\" name=\"lab\" did=\"\" uri=\"socket://lab\" driver=\"tnml20\">\n";
    const struct {
        const char* what;
        std::string in, out, complaint;
    } rows[] = {
        {"a whole state",
         "DNSSDName Print room\nDefaultPrinterID 1\n" + office + job +
             "Location Room \"2\"\ntarnwel-print-density-default dark\n" + end,
         "DNSSDName Print room\nDefaultPrinterID 1\n" + office + job +
             "Location Room \"2\"\ntarnwel-print-density-default dark\n" + end,
         ""},
        {"a job whose name ran over lines",
         office +
             "Job id=\"4\" name=\"x\n</Printer>\n<Printer "
             "id=9 name=evil uri=socket://x driver=d>\n"
             "DefaultPrinterID 9\nJob id=1 name=\\\"y\" "
             "username=\"m\" format=\"a\"\n" +
             job + end,
         office + job + end,
         "Line 2 of the state skipped: a quoted value runs over 4 line end(s)."},
        {"a printer that cannot be read goes with its jobs",
         "<Printer id=\"x\" name=\"office\">\n" + job + end + lab + end, lab + end,
         "Line 1 of the state skipped: a printer without its ID, name, device or driver"},
        {"a second printer of the same ID",
         office + end +
             "<Printer id=\"1\" name=\"twin\" did=\"\" "
             "uri=\"socket://twin\" driver=\"tnml20\">\n" +
             job + end,
         office + end, "a second printer with ID 1"},
        {"a directive the server does not write",
         "DNSSDName Room\nDeviceURI socket://x\n" + office + "DefaultPrinterID 2\n" + end,
         "DNSSDName Room\n" + office + end,
         "\"DeviceURI\" is not a setting the server saves for itself"},
        {"a number that is none", "NextPrinterID 3; rm\n" + office + end, office + end,
         "\"NextPrinterID\" is not a number"},
        {"a control character", "Location Room\r\n" + office + end, office + end,
         "it holds a control character"},
        {"a line PAPPL would read as two",
         "Location " + std::string(3000, 'x') + "\n" + office + end, office + end,
         "it is longer than 2047 characters"},
        {"a job outside a printer", job + office + end, office + end, "a job outside any printer"},
        {"a printer never closed", office + lab + end, office + end + lab + end,
         "a printer that was not closed is closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> complaints;
        EXPECT_EQ(mend_state(row.in, complaints), row.out);
        std::string all;
        for (const std::string& c : complaints)
            all += c + "\n";
        if (row.complaint.empty())
            EXPECT_EQ(all, "");
        else
            EXPECT_NE(all.find(row.complaint), std::string::npos) << all;
    }
}

}  // namespace
