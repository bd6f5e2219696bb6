// The spam engines the junk-mail tests can ask: the Message Sniffer engine
// (SNF, SNFIP, SNFIPRep) and the Commtouch classification (COMMTOUCH). The
// Message Sniffer library does not exist here: it is seen through an
// interface of our own whose default reports the engine as not available;
// a scripted stand-in takes its place in tests. The Commtouch verdict comes
// from the virus engine's adapter, shared with the virus filter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct MessageContext;

// The Message Sniffer engine's operations, by role.
class SnfEngine {
public:
    virtual ~SnfEngine() = default;
    // Starts the engine with its configuration file; 0 when it started,
    // otherwise the engine's error code.
    virtual int StartEngine(const std::string& configPath) = 0;
    // Scans a message buffer under a message name; a scan handle (0: none).
    virtual int Scan(const std::string& messageName, std::string_view message) = 0;
    virtual int GetScanResult(int handle) = 0;
    // Tests an IPv4 address (first number in the top byte): a result code.
    virtual int TestIp(std::uint32_t address) = 0;
    virtual double IpReputation(std::uint32_t address) = 0;
    // The handle's X-header text and whether there is one; returns the scan
    // result that goes with it.
    virtual int GetXHeader(int handle, std::string& text, int& present) = 0;
    virtual void CloseScan(int handle) = 0;
    virtual void StopEngine() = 0;
};

// The engine that is not installed: it never starts.
std::unique_ptr<SnfEngine> MakeUnavailableSnf();

// A stand-in that follows a script file ("#" comments, one a line):
//   "start <code>"  the start's result (default 0)
//   "result <n>"    GetScanResult      "xresult <n>"  GetXHeader's result
//   "iptest <n>"    TestIp             "reputation <r>"
//   "xheader <text...>"  the X-header text (CR LF written as \r\n)
class ScriptedSnf : public SnfEngine {
public:
    explicit ScriptedSnf(std::string_view scriptPath);
    // Every call so far, in order.
    std::vector<std::string> Calls() const;

    int StartEngine(const std::string& configPath) override;
    int Scan(const std::string& messageName, std::string_view message) override;
    int GetScanResult(int handle) override;
    int TestIp(std::uint32_t address) override;
    double IpReputation(std::uint32_t address) override;
    int GetXHeader(int handle, std::string& text, int& present) override;
    void CloseScan(int handle) override;
    void StopEngine() override;

private:
    int start_ = 0, result_ = 0, xresult_ = 0, iptest_ = 0;
    double reputation_ = 0.0;
    std::string xheader_;
    std::vector<std::string> calls_;
};

// The engine in use (the unavailable one until another is installed).
SnfEngine& SnfEngineInUse();
void InstallSnfEngine(std::unique_ptr<SnfEngine> engine);

// Starts the engine once for the service with
// installDir/Brellum/scanners/SNF/snf_engine.xml and logs the result; sets
// snfStarted when it started. 1 when it did.
int StartSnfEngine(MessageContext& ctx);
// Stops a started engine (service stop).
void StopSnfEngine();

// SNF, SNFIP and SNFIPRep tests; the message is scanned on the first of them.
void RunSnfTest(MessageContext& ctx, int testIndex);
// The COMMTOUCH test; the message is classified once, shared with the virus filter.
void RunCommtouchTest(MessageContext& ctx, int testIndex);
