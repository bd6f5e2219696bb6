// The two in-process scanning engines, seen through interfaces of our own:
// the message classifier (one verdict per message) and the file scanner.
// Neither vendor library exists here; the default implementations report
// the engine as not available, and scripted stand-ins driven by a small
// text file take their place in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct MessageContext;

// An engine object; 0 is none.
using EngineHandle = std::uintptr_t;

// Bits of the message classifier's verdict word.
constexpr std::uint32_t kVerdictSpam = 0x1;
constexpr std::uint32_t kVerdictBulk = 0x10;
constexpr std::uint32_t kVerdictSuspect = 0x100;
constexpr std::uint32_t kVerdictUnknown = 0x1000;
constexpr std::uint32_t kVerdictVirus = 0x10000;

// The failure the classifier reports for its last call.
struct EngineError {
    int type = 0;
    int code = 0;
    std::string description;
};

// Stream callbacks the classifier reads the message through; the context
// is the open data file (a File*).
long CommtouchStreamRead(void* context, void* destination, long count, long* countRead);
int CommtouchStreamSeek(void* context, long long offset);
long long CommtouchStreamSize(void* context);
using StreamReadFn = long (*)(void*, void*, long, long*);
using StreamSeekFn = int (*)(void*, long long);
using StreamSizeFn = long long (*)(void*);

// The message classifier's operations.
class CommtouchSdk {
public:
    virtual ~CommtouchSdk() = default;
    virtual EngineHandle MainCreate(const std::string& connection) = 0;
    virtual EngineError LastError() = 0;
    virtual void ThreadAttach(EngineHandle engine) = 0;
    virtual void ThreadDetach(EngineHandle engine) = 0;
    virtual EngineHandle MainCreateMessage(EngineHandle engine) = 0;
    virtual EngineHandle MessageGetEnvelope(EngineHandle message) = 0;
    virtual void EnvelopeSetSenderIp(EngineHandle envelope, const std::string& ip) = 0;
    virtual void EnvelopeSetMailfrom(EngineHandle envelope, const std::string& sender) = 0;
    virtual EngineHandle EnvelopeGetRecipients(EngineHandle envelope) = 0;
    virtual void RecipientsAdd(EngineHandle recipients, const std::string& address) = 0;
    virtual EngineHandle StreamCreate() = 0;
    virtual void StreamSetContext(EngineHandle stream, void* context) = 0;
    virtual void StreamSetSeekCallback(EngineHandle stream, StreamSeekFn fn) = 0;
    virtual void StreamSetGetSizeCallback(EngineHandle stream, StreamSizeFn fn) = 0;
    virtual void StreamSetReadCallback(EngineHandle stream, StreamReadFn fn) = 0;
    virtual void MessageSetStream(EngineHandle message, EngineHandle stream) = 0;
    virtual EngineHandle MainClassifyMessage(EngineHandle engine, EngineHandle message, int flags) = 0;
    // The reference identifier; empty when the class has none.
    virtual std::string ClassGetRefId(EngineHandle cls) = 0;
    virtual int ClassGetClass(EngineHandle cls) = 0;
    virtual int ClassGetVirusThreatLevel(EngineHandle cls) = 0;
    virtual void ClassClose(EngineHandle cls) = 0;
    virtual void StreamClose(EngineHandle stream) = 0;
    virtual void RecipientsClose(EngineHandle recipients) = 0;
    virtual void EnvelopeClose(EngineHandle envelope) = 0;
    virtual void MessageClose(EngineHandle message) = 0;
};

// What a file scan reports when it finds a virus.
struct AvgScanResult {
    std::string virusName;
    int healability = 0;  // 0 not healable, 1 healable
};

struct AvgVersionInfo {
    int year = 0, month = 0, day = 0;
    int version[4] = {};
};

// Results of AvgSdk::ScanFile.
constexpr int kAvgClean = 0;
constexpr int kAvgInfected = 7;
constexpr int kAvgPassedOver = 11;

// The file scanner's operations.
class AvgSdk {
public:
    virtual ~AvgSdk() = default;
    // 0 when the instance was made.
    virtual int GetInstanceEx(EngineHandle* instance, int a, int b) = 0;
    virtual EngineHandle GetInstance(int a, int b) = 0;
    virtual int LoadVdbFiles(EngineHandle instance, const std::string& folder) = 0;
    virtual int ReloadVdbFiles(EngineHandle instance) = 0;
    virtual int GetVdbVersionInfo(EngineHandle instance, AvgVersionInfo* info) = 0;
    virtual int ScanFile(EngineHandle instance, const std::string& path, const std::string& shownPath,
                         AvgScanResult** result, int flags) = 0;
    virtual void FreeScanResult(EngineHandle instance, AvgScanResult* result) = 0;
    virtual void ReleaseInstance(EngineHandle instance) = 0;
};

// Engines that are not installed: every creation fails.
std::unique_ptr<CommtouchSdk> MakeUnavailableCommtouch();
std::unique_ptr<AvgSdk> MakeUnavailableAvg();

// Stand-ins that follow a script file and write down every call. Script
// lines (one a line, "#" comments):
//   classifier: "create fail", "fail <Operation>" (e.g. fail MainClassifyMessage),
//     "class <n>", "threat <n>", "refid <text>"
//   file scanner: "instance fail", "version <y> <m> <d> <a> <b> <c> <d>", "version fail",
//     "infect <part of the file name> <healability> <virus name...>", "code <part of the file name> <n>"
class ScriptedCommtouch : public CommtouchSdk {
public:
    explicit ScriptedCommtouch(std::string_view scriptPath);
    ~ScriptedCommtouch() override;
    // Every call so far, in order, with the handle values left out.
    std::vector<std::string> Calls() const;
    // What the engine read through the stream callbacks.
    std::string StreamBytes() const;
    long long StreamSizeSeen() const;
    struct State;

    EngineHandle MainCreate(const std::string& connection) override;
    EngineError LastError() override;
    void ThreadAttach(EngineHandle engine) override;
    void ThreadDetach(EngineHandle engine) override;
    EngineHandle MainCreateMessage(EngineHandle engine) override;
    EngineHandle MessageGetEnvelope(EngineHandle message) override;
    void EnvelopeSetSenderIp(EngineHandle envelope, const std::string& ip) override;
    void EnvelopeSetMailfrom(EngineHandle envelope, const std::string& sender) override;
    EngineHandle EnvelopeGetRecipients(EngineHandle envelope) override;
    void RecipientsAdd(EngineHandle recipients, const std::string& address) override;
    EngineHandle StreamCreate() override;
    void StreamSetContext(EngineHandle stream, void* context) override;
    void StreamSetSeekCallback(EngineHandle stream, StreamSeekFn fn) override;
    void StreamSetGetSizeCallback(EngineHandle stream, StreamSizeFn fn) override;
    void StreamSetReadCallback(EngineHandle stream, StreamReadFn fn) override;
    void MessageSetStream(EngineHandle message, EngineHandle stream) override;
    EngineHandle MainClassifyMessage(EngineHandle engine, EngineHandle message, int flags) override;
    std::string ClassGetRefId(EngineHandle cls) override;
    int ClassGetClass(EngineHandle cls) override;
    int ClassGetVirusThreatLevel(EngineHandle cls) override;
    void ClassClose(EngineHandle cls) override;
    void StreamClose(EngineHandle stream) override;
    void RecipientsClose(EngineHandle recipients) override;
    void EnvelopeClose(EngineHandle envelope) override;
    void MessageClose(EngineHandle message) override;

private:
    std::unique_ptr<State> s_;
};

class ScriptedAvg : public AvgSdk {
public:
    explicit ScriptedAvg(std::string_view scriptPath);
    ~ScriptedAvg() override;
    // The paths handed to ScanFile, in order.
    std::vector<std::string> Scanned() const;
    // Results handed out and not yet freed.
    int OutstandingResults() const;
    struct State;

    int GetInstanceEx(EngineHandle* instance, int a, int b) override;
    EngineHandle GetInstance(int a, int b) override;
    int LoadVdbFiles(EngineHandle instance, const std::string& folder) override;
    int ReloadVdbFiles(EngineHandle instance) override;
    int GetVdbVersionInfo(EngineHandle instance, AvgVersionInfo* info) override;
    int ScanFile(EngineHandle instance, const std::string& path, const std::string& shownPath, AvgScanResult** result,
                 int flags) override;
    void FreeScanResult(EngineHandle instance, AvgScanResult* result) override;
    void ReleaseInstance(EngineHandle instance) override;

private:
    std::unique_ptr<State> s_;
};

// The engines in use (the unavailable ones until others are installed).
// Installing an engine forgets the engine objects made with the one before.
CommtouchSdk& CommtouchEngine();
AvgSdk& AvgEngine();
void InstallCommtouchEngine(std::unique_ptr<CommtouchSdk> sdk);
void InstallAvgEngine(std::unique_ptr<AvgSdk> sdk);

// Makes the file scanner's instance and loads its database from the
// product folder; sets avgReady. 1 when the engine is ready.
int StartAvgEngine(MessageContext& ctx);
// The instance StartAvgEngine made, or 0.
EngineHandle AvgInstance();

// Classifies the message once with the shared classifier object; the
// verdict word, 0 when no classification was made.
std::uint32_t ClassifyWithCommtouch(MessageContext& ctx, std::string_view dataPath, std::string_view remoteIp,
                                    std::string_view sender, std::string_view installDir);
// Copies the message's reference identifier into destination.
void GetCommtouchRefId(MessageContext& ctx, std::string& destination);
