/*
 * Builds a complete mail-server installation in a folder of its own and runs the real brellumproc
 * program against it. The constructor writes the registry file, the mail configuration and the
 * domain list; a test then adds product files, drops pairs into the proc folder and calls Run() or
 * Start(). Both go through Spawn(), which hands the registry file to the child in
 * BRELLUM_REGISTRY, and the child finds the other folders from there. Afterwards the tests read
 * the spool, the folders and the logs. Product files and pairs must be in place before the run
 * that is to see them.
 */
#include "installation.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/fs.h"
#include "text/format.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

Installation::Installation() : Installation(Options()) {}

Installation::Installation(const Options& o) {
    spool_ = dir_.Join(o.spoolName);
    CreateFolders(productDir() + "/logs");
    CreateFolders(spool_ + "/proc");
    std::string reg;
    // Without this option the registry has no ImagePath entry, so the program folder cannot be
    // learned from the service's registration.
    if (o.registerService)
        reg += "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\ImagePath=" + programDir() +
               "/brellumproc\n";
    // Written even when mailConfig.xml is not, so a test can have an entry that points to a
    // missing file.
    reg += "HKEY_LOCAL_MACHINE\\Software\\ComputerizedHorizons\\MailConfigFilePath=" + mailConfigPath() + "\n";
    dir_.Write("registry", reg);
    if (o.writeMailConfig) {
        // The name server is a loopback address, so lookups do not go out to real DNS servers.
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<mailConfig>\r\n"
                          "  <hostName>mail.example.com</hostName>\r\n  <dns1>127.0.0.1:9</dns1>\r\n"
                          "  <rootMailPath>" + root() + "/sm/Domains</rootMailPath>\r\n";
        if (o.withSpoolPath) xml += "  <spoolPath>" + spool_ + "</spoolPath>\r\n";
        xml += "  <logPath>" + root() + "/sm/Logs</logPath>\r\n</mailConfig>\r\n";
        dir_.Write("sm/mailConfig.xml", xml);
    }
    if (o.secondDomainListFormat) {
        // This form puts a namespace prefix on the attributes and has no alias entry; example.org
        // is an alias of example.com in the other form alone.
        dir_.Write("sm/domainlist.xml",
                   "<?xml version=\"1.0\"?>\r\n<ArrayOfDomain xmlns:d2p1=\"x\">\r\n"
                   "  <Domain d2p1:name=\"example.com\" d2p1:directory=\"" + root() + "/sm/Domains/example.com\" />\r\n"
                   "</ArrayOfDomain>\r\n");
    } else {
        dir_.Write("sm/domainlist.xml",
                   "<?xml version=\"1.0\"?>\r\n<DomainList>\r\n"
                   "  <DomainAlias name=\"example.org\" domain=\"example.com\" />\r\n"
                   "  <Domain name=\"example.com\" directory=\"" + root() + "/sm/Domains/example.com\" />\r\n"
                   "</DomainList>\r\n");
    }
}

void Installation::WriteProductFile(std::string_view name, std::string_view content) const {
    dir_.Write(std::string("bin/Brellum/") + std::string(name), content);
}

std::string Installation::ReadFile(std::string_view path) const {
    std::string out;
    ReadWholeFile(path, out);
    return out;
}

// The Received line comes first and carries remoteIp in brackets, which is how a test chooses the
// client address. The dates are fixed, so two calls with the same arguments give the same bytes.
std::string Installation::Message(std::string_view sender, std::string_view recipient, std::string_view subject,
                                  std::string_view remoteIp) {
    std::string m;
    m += "Received: from client.example.net ([" + std::string(remoteIp) +
         "]) by mail.example.com with SMTP; Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "From: <" + std::string(sender) + ">\r\n";
    m += "To: <" + std::string(recipient) + ">\r\n";
    m += "Subject: " + std::string(subject) + "\r\n";
    m += "Date: Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "Message-ID: <1234@example.net>\r\n\r\n";
    m += "Hello.\r\n";
    return m;
}

// The state, sender and recipients get their line ends here; extraLines is added unchanged and
// must bring its own.
std::string Installation::Envelope(std::string_view state, std::string_view sender, std::string_view recipients,
                                   std::string_view extraLines) {
    return std::string(state) + "\r\n" + std::string(sender) + "\r\n" + std::string(recipients) + "\r\n" +
           std::string(extraLines);
}

void Installation::DropPair(std::string_view name, std::string_view data, const std::string* envelope) const {
    std::string base(name);
    std::string proc = this->proc();
    // The data file goes first, so an envelope does not appear in the queue before its data. A
    // null envelope leaves a data file on its own.
    WriteFileAtomic(JoinPath(proc, base + ".eml"), data);
    if (envelope) WriteFileAtomic(JoinPath(proc, base + ".hdr"), *envelope);
}

namespace {

// Returns pointers into environ and into registryVar, not copies, so registryVar must live until
// the child is started. A BRELLUM_REGISTRY already set for the tests is dropped (17 characters
// with the equals sign), so that the child sees one value.
std::vector<char*> BuildEnv(const std::string& registryVar) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 17) != "BRELLUM_REGISTRY=") env.push_back(*e);
    env.push_back(const_cast<char*>(registryVar.c_str()));
    env.push_back(nullptr);
    return env;
}

int Spawn(const std::string& registry, const std::vector<std::string>& args, int outFd) {
    std::string program = BRELLUMPROC_PATH;
    std::vector<char*> argv;
    argv.push_back(program.data());
    // posix_spawn wants writable strings, so argv points into this copy, which must not be resized
    // afterwards.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string var = "BRELLUM_REGISTRY=" + registry;
    std::vector<char*> env = BuildEnv(var);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) {
        // The copies made as 1 and 2 stay open in the child, while outFd itself was opened with
        // O_CLOEXEC and is closed there.
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
        posix_spawn_file_actions_adddup2(&fa, outFd, 2);
    }
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so a result other than 0 means
    // failure and becomes the pid -1.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

RunResult Installation::Run(const std::vector<std::string>& args) const {
    RunResult r;
    std::string outPath = dir_.Join("run-output.txt");
    // O_TRUNC drops the output of an earlier run, so r.output holds that of this run alone.
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pid = Spawn(registry(), args, fd);
    ::close(fd);
    if (pid < 0) return r;
    int status = 0;
    // A signal can interrupt waitpid, in which case the wait is taken up again.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal is reported as a shell would do it: signal 9 gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ReadWholeFile(outPath, r.output);
    return r;
}

// Starts the program without arguments and does not wait for it. The caller owns the process and
// ends it with StopProcess(), which also collects its exit status.
int Installation::Start() const {
    std::string outPath = dir_.Join("service-output.txt");
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pid = Spawn(registry(), {}, fd);
    ::close(fd);
    return pid;
}

// Sends the signal and polls until the child has ended or the time is up. Past the deadline the
// child is killed and still waited for, so no zombie is left, and -1 tells this apart from an exit
// of its own.
int StopProcess(int pid, int signal, int timeoutMs) {
    ::kill(pid, signal);
    std::int64_t deadline = TickMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (TickMs() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> Installation::FilesIn(std::string_view folder, std::string_view pattern) const {
    return ListFiles(folder, pattern);
}

static std::string DatedLog(const std::string& product, const char* prefix) {
    LocalTime t = GetLocalTime();
    std::string out;
    // The precision in the format pads to two digits, so "brl" on 7 March gives brl0307.log. The
    // date is taken at the time of the call.
    ReadWholeFile(product + "/logs/" + FormatString("%s%-2.2d%-2.2d.log", prefix, t.month, t.day), out);
    return out;
}

std::string Installation::JunkLog() const { return DatedLog(productDir(), "brl"); }
std::string Installation::VirusLog() const { return DatedLog(productDir(), "vir"); }
