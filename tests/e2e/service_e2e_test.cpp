// The command line and the service run in the background.
#include <gtest/gtest.h>

#include <string>

#include "support/installation.h"
#include "support/posix_tools.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/settings_store.h"

namespace {

// Two kinds of run are covered: command line switches that end by themselves, judged by their
// output and the settings they leave, and a service working in the background while the test goes
// on. For the latter, WaitFor polls every 20 ms for a file or a setting, and asks once more after
// the deadline so that a change during the last sleep still counts. The service tests wait for
// diags.txt before they drop mail or send a stop.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    std::int64_t deadline = TickMs() + timeoutMs;
    while (TickMs() < deadline) {
        if (done()) return true;
        SleepMs(20);
    }
    return done();
}

TEST(CommandLineE2E, Texts) {
    Installation inst;
    // The exit code is 0 in each case, even for a switch that is refused, so only the text tells
    // them apart. An unknown switch prints nothing, and "-install" is not the same command as
    // "-i".
    struct Case {
        const char* arg;
        const char* text;
    } cases[] = {
        {"-v", "\nBrellum Version 4.12.11 for SmarterMail\n"},
        {"-V", "\nBrellum Version 4.12.11 for SmarterMail\n"},
        {"-install", "\nInstallation complete.\n\n"},
        {"-DIAG",
         "\nInvalid command line parameter:\n\n-i     Install Brellumproc service\n-u     Uninstall Brellumproc "
         "service\n-v     Print Brellumproc version information\n\n"},
        {"-nonsense", ""},
    };
    for (const Case& c : cases) {
        RunResult r = inst.Run({c.arg});
        EXPECT_EQ(r.exitCode, 0) << c.arg;
        EXPECT_EQ(r.output, c.text) << c.arg;
    }
}

TEST(CommandLineE2E, InstallTwiceAndRemoveTwice) {
    Installation::Options o;
    // The steps below build on each other through the settings store. With no service registered
    // at first, "-i" has something to install, and each repeated command then finds its work
    // already done.
    o.registerService = false;
    Installation inst(o);
    EXPECT_EQ(inst.Run({"-i"}).output, "Brellumproc installed\n");
    EXPECT_EQ(inst.Run({"-I"}).output, "Brellumproc is already installed\n");
    SettingsStore store(inst.registry());
    std::string image;
    ASSERT_TRUE(store.ReadValue("SYSTEM\\CurrentControlSet\\Services\\Brellumproc", "ImagePath", image));
    EXPECT_EQ(image, BRELLUMPROC_PATH);
    std::string types;
    EXPECT_TRUE(store.ReadValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Brellumproc",
                                "TypesSupported", types));
    EXPECT_EQ(types, "7");
    EXPECT_EQ(inst.Run({"-u"}).output,
              std::string("Brellumproc removed. (You must delete the file (") + BRELLUMPROC_PATH + ") yourself.)\n");
    EXPECT_EQ(inst.Run({"-u"}).output, "Brellumproc is not installed\n");
    // Removal has to take away both keys that the installation made, the service's and the event
    // log's.
    EXPECT_FALSE(store.KeyExists("SYSTEM\\CurrentControlSet\\Services\\Brellumproc"));
    EXPECT_FALSE(store.KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Brellumproc"));
    // The mail server's own key is left alone.
    EXPECT_TRUE(store.KeyExists("Software\\ComputerizedHorizons"));
}

TEST(CommandLineE2E, QuotedImagePathWithArgumentsNamesTheProgramFolder) {
    // As the service manager stores a program whose path may hold blanks.
    Installation inst;
    SettingsStore store(inst.registry());
    // The stored value has the form "folder/brellumproc" -service, with the quotes included.
    // Quotes and argument must be taken off before the folder is cut out, or the product folder
    // and its diags.txt would not be found.
    ASSERT_TRUE(store.WriteValue("SYSTEM\\CurrentControlSet\\Services\\Brellumproc", "ImagePath",
                                 "\"" + JoinPath(inst.programDir(), "brellumproc") + "\" -service"));
    inst.DropPair("m1", "Subject: hi\r\n\r\nHello.\r\n", "Written\r\na@example.net\r\nbob@example.com\r\n");
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_TRUE(FileExists(inst.productDir() + "/diags.txt"));
    EXPECT_TRUE(FileExists(inst.spool() + "/xm1.eml"));
}

TEST(ServiceE2E, HandsBackMailDroppedWhileRunningAndStopsOnSigterm) {
    if (!CanSendServiceControls()) GTEST_SKIP() << "no stop request for a service outside the service manager";
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "WAITFORMAIL 50\r\n");
    // Stored before Start so that the value is there when the service comes up. The same 7 is
    // expected under Status after the user control.
    SettingsStore(inst.registry()).WriteValue("SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\Parameters", "Start",
                                              "7");
    int pid = inst.Start();
    ASSERT_GT(pid, 0);
    // Wait until the service has started up (the head of diags.txt).
    ASSERT_TRUE(WaitFor([&] { return FileExists(inst.productDir() + "/diags.txt"); }, 20000));
    inst.DropPair("late", Installation::Message("a@example.net", "b@example.com", "s"),
                  Installation::Envelope("Written", "a@example.net", "b@example.com"));
    // The wait is for the envelope, while the data file is checked right afterwards without one.
    // That holds only if the data file is handed back before its envelope.
    EXPECT_TRUE(WaitFor([&] { return FileExists(inst.spool() + "/xlate.hdr"); }, 20000));
    EXPECT_TRUE(FileExists(inst.spool() + "/xlate.eml"));

    // User control 128 writes the current value.
    SendUserControl(pid);
    SettingsStore store(inst.registry());
    std::string current;
    EXPECT_TRUE(WaitFor(
        [&] {
            // Reading fails until the service has written the value, so the result serves as the
            // wait condition. The captured string keeps what the successful read returned.
            return store.ReadValue("SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\Status", "Current", current);
        },
        10000));
    EXPECT_EQ(current, "7");

    EXPECT_EQ(StopBackground(pid, StopHow::Stop, 30000), 0);
}

TEST(ServiceE2E, TwoStopSignalsStopOnceAndCleanly) {
    if (!CanSendServiceControls()) GTEST_SKIP() << "no stop request for a service outside the service manager";
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "WAITFORMAIL 50\r\nBLKLST ON\r\n");
    int pid = inst.Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return FileExists(inst.productDir() + "/diags.txt"); }, 20000));
    SendStop(pid);
    // SendStop has already asked once and this asks again while the service may be shutting down.
    // The result must still be 0, as for a single stop.
    EXPECT_EQ(StopBackground(pid, StopHow::Stop, 30000), 0);
    // The block-list file of the day is opened below the installation folder.
    EXPECT_EQ(inst.FilesIn(inst.programDir() + "/spool", "blklst*.txt").size(), 1u);
}

}  // namespace
