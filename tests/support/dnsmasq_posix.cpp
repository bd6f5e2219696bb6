// DnsTestServer's dnsmasq process (POSIX only: dnsmasq is a Linux program).
#include "support/dns_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/udp_socket.h"

extern char** environ;

namespace {

// Tries fixed paths in order, without looking at PATH, and returns the first that this user may
// execute, or null when there is none. The result points at a string literal, so it stays valid.
const char* FindDnsmasq() {
    static const char* const kPlaces[] = {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq",
                                          "/usr/local/sbin/dnsmasq"};
    for (const char* p : kPlaces) {
        if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

// Appends to out rather than replacing it, which lets StartOnce gather two files in one string.
// False means the file could not be opened; a read error just ends the text early.
bool ReadFileText(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

bool DnsTestServer::CanRunHere() { return true; }

bool DnsTestServer::StartOnce(bool& portTaken) {
    portTaken = false;
    if (!FindDnsmasq()) {
        error_ = "dnsmasq not found; install the Debian package dnsmasq-base";
        return false;
    }
    std::string confPath = dir_.Write("dnsmasq.conf", ConfigText());
    std::string logPath = dir_.Join("dnsmasq.log");
    std::string outPath = dir_.Join("dnsmasq.out");

    std::vector<std::string> args = {FindDnsmasq(), "--keep-in-foreground", "--conf-file=" + confPath,
                                     "--pid-file=", "--log-facility=" + logPath};
    // As root dnsmasq would switch to "nobody"; the test's own user is enough.
    if (::geteuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of descriptor 1: actions run in the order added, and this one sends
    // stderr to the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        error_ = std::string("cannot start dnsmasq: ") + std::strerror(rc);
        return false;
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A nonzero result means dnsmasq has ended and is now reaped. Its identifier may be
        // reused, so pid_ is cleared to keep Stop from signalling a stranger.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string out;
            ReadFileText(outPath, out);
            ReadFileText(logPath, out);
            // Searches both the captured output and the log, as the bind error may land in either.
            portTaken = out.find("in use") != std::string::npos;
            error_ = "dnsmasq exited: " + out;
            return false;
        }
        if (LoopbackDnsAnswers(port_, 100)) return true;
    }
    error_ = "dnsmasq did not answer";
    Stop();
    return false;
}

void DnsTestServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Up to 500 tries 10 ms apart, so about five seconds to end before SIGKILL.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

