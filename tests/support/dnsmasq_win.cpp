// DnsTestServer on Windows: the Linux machine's dnsmasq, started through
// wine (support/wine_host.h). A real Windows machine has none, and the tests
// that need it skip.
#include "support/dns_server.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "support/paths.h"
#include "support/wine_host.h"
#include "text/text.h"

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool DnsTestServer::CanRunHere() { return OnWineHost() && FileExists(HostSystemPath(kDnsmasq)); }

bool DnsTestServer::StartOnce(bool& portTaken) {
    portTaken = false;
    if (!CanRunHere()) {
        error_ = "dnsmasq is not available on this system";
        return false;
    }
    std::string confPath = dir_.Write("dnsmasq.conf", ConfigText());
    std::string logPath = dir_.Join("dnsmasq.log");
    std::string outPath = dir_.Join("dnsmasq.out");
    std::string pidPath = dir_.Join("dnsmasq.pid");
    DeleteFile(pidPath);
    DeleteFile(logPath);
    const std::string hostPid = HostPath(pidPath);
    // The shell's process identifier is dnsmasq's guard's: "timeout" passes a
    // stop on to dnsmasq, and ends it should the test never stop it. As root
    // dnsmasq would switch to "nobody"; the test's own user is enough.
    std::string line = "user=; [ \"$(id -u)\" = 0 ] && user=--user=root; echo $$ >" + ShellQuote(hostPid + ".tmp") +
                       " && mv " + ShellQuote(hostPid + ".tmp") + " " + ShellQuote(hostPid) +
                       " && exec timeout 900 " + kDnsmasq + " --keep-in-foreground --conf-file=" +
                       ShellQuote(HostPath(confPath)) + " --pid-file= --log-facility=" + ShellQuote(HostPath(logPath)) +
                       " $user >" + ShellQuote(HostPath(outPath)) + " 2>&1";
    if (!StartHostShell(line)) {
        error_ = "cannot start dnsmasq through wine";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string pidText;
    while (!ReadWholeFile(pidPath, pidText) && std::chrono::steady_clock::now() < deadline) Pause(10);
    pid_ = ParseInt(pidText);
    if (pid_ <= 0) {
        pid_ = -1;
        error_ = "dnsmasq did not start";
        return false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        if (LoopbackDnsAnswers(port_, 100)) return true;
        if (!HostProcessRunning(pid_)) {
            pid_ = -1;
            std::string out, log;
            ReadWholeFile(outPath, out);
            ReadWholeFile(logPath, log);
            out += log;
            portTaken = out.find("in use") != std::string::npos;
            error_ = "dnsmasq exited: " + out;
            return false;
        }
    }
    error_ = "dnsmasq did not answer";
    Stop();
    return false;
}

void DnsTestServer::Stop() {
    if (pid_ <= 0) return;
    StartHostShell("kill -TERM " + std::to_string(pid_));
    for (int i = 0; i < 500 && HostProcessRunning(pid_); ++i) Pause(10);
    if (HostProcessRunning(pid_)) StartHostShell("kill -KILL " + std::to_string(pid_));
    pid_ = -1;
}
