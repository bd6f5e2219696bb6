// The Message Sniffer and Commtouch tests.
#include "junkmail/spam_engines.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "junkmail/spf.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "virus/engines.h"

namespace {

// Runs two external classifiers on a message and turns their answers into triggered junk tests.
// One process-wide engine sits in a mutex-guarded slot and starts out as a placeholder that
// refuses to start; StartSnfEngine must succeed and set snfStarted before RunSnfTest does
// anything. The first sniffer test scans the message and keeps the results in the message context,
// where later tests compare them with their own rule. The Commtouch verdict is cached per message
// in the same way. A scripted engine can be put in the slot to give preset answers and record the
// calls it receives.
class UnavailableSnf : public SnfEngine {
public:
    // A nonzero code makes StartSnfEngine leave snfStarted clear, so RunSnfTest returns before it
    // reaches the scan methods below.
    int StartEngine(const std::string&) override { return -1; }
    int Scan(const std::string&, std::string_view) override { return 0; }
    int GetScanResult(int) override { return 0; }
    int TestIp(std::uint32_t) override { return 0; }
    double IpReputation(std::uint32_t) override { return 0.0; }
    int GetXHeader(int, std::string& text, int& present) override {
        text.clear();
        present = 0;
        return 0;
    }
    void CloseScan(int) override {}
    void StopEngine() override {}
};

std::mutex& EngineMutex() {
    static std::mutex m;
    return m;
}

// The slot holds an engine from its first use on, so SnfEngineInUse can dereference it without a
// null check. Hold EngineMutex while reading or replacing it.
std::unique_ptr<SnfEngine>& EngineSlot() {
    static std::unique_ptr<SnfEngine> engine = MakeUnavailableSnf();
    return engine;
}

TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

// Guards the ParseInt comparisons: a rule that is empty or begins with a letter or sign matches no
// result, instead of being compared as a number.
bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

void ScanOnce(MessageContext& ctx) {
    SnfMessageResult& r = ctx.snfResult;
    if (r.done) return;
    // Set before the engine is called, so a message is not scanned again whatever the engine
    // answers.
    r.done = 1;
    SnfEngine& snf = SnfEngineInUse();
    LOG_JUNK(ctx, 100, "SNIFERTEST is called");
    // Caps the view at kHeaderBufSize when headerLength is larger than the buffer constant.
    std::size_t length = ctx.headerLength < kHeaderBufSize ? ctx.headerLength : kHeaderBufSize;
    const int handle = snf.Scan(ctx.messageName.str(), std::string_view(ctx.headerBuf, length));
    LOG_JUNK(ctx, 100, "SNF: Scan Handle: = %d", handle);
    r.scanResult = snf.GetScanResult(handle);
    LOG_JUNK(ctx, 100, "SNF: GetScanResult = %d", r.scanResult);
    std::uint32_t address = 0;
    // A missing or malformed remote address is tested as 0 instead of skipping the address calls.
    if (!ParseDottedQuad(ctx.remoteIp.view(), address)) address = 0;
    LOG_JUNK(ctx, 100, "SNF: Ip int value [%d]", static_cast<int>(address));
    r.ipResult = snf.TestIp(address);
    LOG_JUNK(ctx, 100, "SNF: ipTest Result = %d", r.ipResult);
    r.reputation = snf.IpReputation(address);
    LOG_JUNK(ctx, 100, "SNF: IPReptuation Result = %f", r.reputation);
    std::string header;
    int present = 0;
    // The result that comes with the X-header replaces the one from GetScanResult, so this is the
    // value the SNF rules compare.
    r.scanResult = snf.GetXHeader(handle, header, present);
    if (present) {
        ctx.snfHeaderLines = header;
        LOG_JUNK(ctx, 100, "SNF X-Header: %s", ctx.snfHeaderLines.c_str());
    }
    // GetXHeader still needs the handle, so closing comes last.
    snf.CloseScan(handle);
}

}  // namespace

std::unique_ptr<SnfEngine> MakeUnavailableSnf() { return std::make_unique<UnavailableSnf>(); }

SnfEngine& SnfEngineInUse() {
    std::lock_guard<std::mutex> hold(EngineMutex());
    return *EngineSlot();
}

void InstallSnfEngine(std::unique_ptr<SnfEngine> engine) {
    std::lock_guard<std::mutex> hold(EngineMutex());
    // A null argument puts the unavailable engine back and keeps the slot filled. The former
    // engine is destroyed by this assignment, so references obtained earlier from SnfEngineInUse
    // end here.
    EngineSlot() = engine ? std::move(engine) : MakeUnavailableSnf();
}

int StartSnfEngine(MessageContext& ctx) {
    if (Globals().snfStarted) return 1;
    const std::string config =
        JoinPath(JoinPath(JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "scanners"), "SNF"),
                 "snf_engine.xml");
    const int code = SnfEngineInUse().StartEngine(config);
    LOG_JUNK(ctx, 100, "SNF: Engine start result = %d [%s]", code, config.c_str());
    // The flag stays clear after a failed start, so a later call tries again.
    if (code != 0) return 0;
    Globals().snfStarted = 1;
    return 1;
}

void StopSnfEngine() {
    if (!Globals().snfStarted) return;
    SnfEngineInUse().StopEngine();
    Globals().snfStarted = 0;
}

void RunSnfTest(MessageContext& ctx, int testIndex) {
    if (!Globals().snfStarted) return;
    ScanOnce(ctx);
    TestDefinition& t = TestAt(ctx, testIndex);
    const SnfMessageResult& r = ctx.snfResult;
    const std::string_view rule = t.secondParameter.view();
    const std::string_view type = t.testType.view();
    if (EqualsNoCase(type, "SNF")) {
        if (StartsWithNoCase(rule, "nonzero")) {
            if (r.scanResult != 0) {
                t.triggered = 1;
                LOG_JUNK(ctx, 100, "SNF: SNF triggered. Value = %d", r.scanResult);
            }
        } else if (StartsWithDigit(rule) && r.scanResult == ParseInt(rule)) {
            // The number must be equal, not merely reached: rule "20" triggers on result 20 and
            // not on 21.
            t.triggered = 1;
            LOG_JUNK(ctx, 100, "SNF: SNF test is triggered. Value = %d", r.scanResult);
        }
    } else if (EqualsNoCase(type, "SNFIP")) {
        if (StartsWithDigit(rule) && r.ipResult == ParseInt(rule)) {
            t.triggered = 1;
            LOG_JUNK(ctx, 100, "SNF: SNFIP test is triggered. Value = %d", r.ipResult);
        }
    } else {
        LOG_JUNK(ctx, 100, "SNFIPRep the Value of Result = %f", r.reputation);
        double v = 0.0;
        // The reputation is scaled by ten, rounded up and compared with the rule's number. With
        // rule "5", a reputation of 0.72 gives 8 - 5 = 3 and triggers, while 0.2 gives 2 - 5 = -3
        // and does not.
        if (StartsWithDigit(rule)) {
            int n = ParseInt(rule);
            if (n > 10) n = 5;
            // A hair below the product so that 10 x 0.3 stays 3.
            if (r.reputation != 0.0) v = std::ceil(10.0 * r.reputation - 1e-9) - n;
        }
        if (v > 0) {
            t.triggered = 1;
            LOG_JUNK(ctx, 100, "SNF: SNFIPRep test is triggered. Value = %f", v);
        } else if (v < 0) {
            LOG_JUNK(ctx, 100, "SNF: SNFIPRep test is not triggered. Value = %f", v);
        } else {
            LOG_JUNK(ctx, 100, "SNF: SNFIPRep Not triggered wight changed to 0.");
            // Zero means the scaled reputation equals the rule's number, the engine gave 0.0, or
            // the rule has no number. The anti-weight is cleared in these cases; a negative value
            // leaves it as configured.
            t.antiWeight = 0;
        }
    }
}

void RunCommtouchTest(MessageContext& ctx, int testIndex) {
    if (!ctx.commtouchDone) {
        ctx.commtouchDone = 1;
        ctx.commtouchVerdict = ClassifyWithCommtouch(ctx, ctx.dataPath.view(), ctx.remoteIp.view(), ctx.sender.view(),
                                                     Globals().installDir.view());
    }
    TestDefinition& t = TestAt(ctx, testIndex);
    const std::uint32_t verdict = ctx.commtouchVerdict;
    const std::string_view rule = t.secondParameter.view();
    if (StartsWithNoCase(rule, "nonzero")) {
        // The verdict is a bit mask. "nonzero" looks at the spam and bulk bits alone, so a suspect
        // or unknown verdict does not trigger it.
        if (verdict & (kVerdictSpam | kVerdictBulk)) {
            t.triggered = 1;
            t.resultText.format("COMMTOUCH spam triggered 0x%x", static_cast<unsigned>(verdict));
        }
    } else if (StartsWithDigit(rule)) {
        const char* text = nullptr;
        std::uint32_t bit = 0;
        switch (ParseInt(rule)) {
            case 0:
                break;
            case 1:
                bit = kVerdictUnknown;
                text = "COMMTOUCH unknown triggered";
                break;
            case 2:
                bit = kVerdictSuspect;
                text = "COMMTOUCH suspect triggered";
                break;
            case 3:
                bit = kVerdictBulk;
                text = "COMMTOUCH bulk triggered";
                break;
            case 4:
                bit = kVerdictSpam;
                text = "COMMTOUCH spam triggered";
                break;
            default:
                LOG_JUNK(ctx, 100, "Undefine match type");
                break;
        }
        // Rule 0 and undefined numbers leave text null, so they cannot trigger.
        if (text && (verdict & bit)) {
            t.triggered = 1;
            t.resultText = text;
        }
    }
    if (t.triggered) LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
}

ScriptedSnf::ScriptedSnf(std::string_view scriptPath) {
    std::string text;
    // An unreadable script leaves the member defaults in place, which means a start code of 0 and
    // an engine that counts as started.
    if (!ReadWholeFile(scriptPath, text)) return;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = TrimBlanks(TrimLineEnd(std::string_view(text).substr(start, end - start)));
        // Without a final line break end is the text's size, so start passes it and the loop ends.
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (word == "start") start_ = ParseInt(rest);
        else if (word == "result") result_ = ParseInt(rest);
        else if (word == "xresult") xresult_ = ParseInt(rest);
        else if (word == "iptest") iptest_ = ParseInt(rest);
        else if (word == "reputation") reputation_ = std::strtod(std::string(rest).c_str(), nullptr);
        else if (word == "xheader") {
            xheader_.clear();
            for (std::size_t i = 0; i < rest.size(); ++i) {
                // The script spells a line break as four visible characters; i moves three here
                // and the loop's own step takes the fourth.
                if (rest.substr(i, 4) == "\\r\\n") {
                    xheader_ += "\r\n";
                    i += 3;
                } else {
                    xheader_ += rest[i];
                }
            }
        }
    }
}

std::vector<std::string> ScriptedSnf::Calls() const { return calls_; }

int ScriptedSnf::StartEngine(const std::string& configPath) {
    calls_.push_back("StartEngine " + configPath);
    return start_;
}
int ScriptedSnf::Scan(const std::string& messageName, std::string_view message) {
    calls_.push_back("Scan " + messageName + " " + std::to_string(message.size()));
    // The fixed handle appears in the recorded calls, for example "GetScanResult 7".
    return 7;
}
int ScriptedSnf::GetScanResult(int handle) {
    calls_.push_back("GetScanResult " + std::to_string(handle));
    return result_;
}
int ScriptedSnf::TestIp(std::uint32_t address) {
    calls_.push_back("TestIp " + std::to_string(address));
    return iptest_;
}
double ScriptedSnf::IpReputation(std::uint32_t address) {
    calls_.push_back("IpReputation " + std::to_string(address));
    return reputation_;
}
// ScanOnce keeps this return value over GetScanResult's, so a script with "result 20" but no
// "xresult" line ends with a scan result of 0.
int ScriptedSnf::GetXHeader(int handle, std::string& text, int& present) {
    calls_.push_back("GetXHeader " + std::to_string(handle));
    text = xheader_;
    present = xheader_.empty() ? 0 : 1;
    return xresult_;
}
void ScriptedSnf::CloseScan(int handle) { calls_.push_back("CloseScan " + std::to_string(handle)); }
void ScriptedSnf::StopEngine() { calls_.push_back("StopEngine"); }
