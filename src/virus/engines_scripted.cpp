// Scripted stand-ins for the two engines: they follow a small script file
// and write down how they were called, so that the adapters' call order,
// failure paths and stream use can be checked without the vendors' code.
#include <map>
#include <mutex>
#include <set>

#include "platform/fs.h"
#include "text/text.h"
#include "virus/engines.h"

namespace {

// Gives one word list per script line that has content. A file that can't be read gives an empty
// list, so an engine built from it keeps its defaults and succeeds in its calls.
std::vector<std::vector<std::string>> ReadScript(std::string_view path) {
    std::vector<std::vector<std::string>> lines;
    std::string text;
    if (!ReadWholeFile(path, text)) return lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = TrimBlanks(TrimLineEnd(std::string_view(text).substr(start, end - start)));
        // When the last line has no newline, end is text.size(), so start lands one past the end
        // and the loop stops.
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // The words are views into the local text, so they are copied into strings before the
        // function returns. A script line has room for 32 words.
        std::string_view words[32];
        std::size_t n = SplitWords(line, words, 32);
        std::vector<std::string> w;
        for (std::size_t i = 0; i < n; ++i) w.emplace_back(words[i]);
        lines.push_back(std::move(w));
    }
    return lines;
}

}  // namespace

struct ScriptedCommtouch::State {
    std::mutex mu;
    bool createFails = false;
    std::set<std::string> failing;
    int spamClass = 0;
    int threat = 0;
    std::string refId;
    std::vector<std::string> calls;
    // Make hands out 100, 101 and so on, which keeps its handles apart from the fixed 1 of
    // MainCreate and from 0, the sign of failure.
    EngineHandle next = 100;
    std::string lastFailure;
    void* context = nullptr;
    StreamReadFn read = nullptr;
    StreamSeekFn seek = nullptr;
    StreamSizeFn size = nullptr;
    std::string streamBytes;
    // Stays -1 until a classification has asked the size callback, so a stream of size 0 can be
    // told from one that was not asked.
    long long sizeSeen = -1;

    void Call(const std::string& what) {
        std::lock_guard<std::mutex> hold(mu);
        calls.push_back(what);
    }
    // Records the call first, so a failing one also shows in the list. Call releases mu before
    // Make takes it again; calling it under the lock would deadlock, as std::mutex is not
    // recursive. With the script line "fail StreamCreate", StreamCreate returns 0, lastFailure
    // names it and no handle number is used up.
    EngineHandle Make(const std::string& op) {
        Call(op);
        std::lock_guard<std::mutex> hold(mu);
        if (failing.count(op)) {
            lastFailure = op;
            return 0;
        }
        return next++;
    }
};

// "fail" lines add up in a set, while a later "class", "threat" or "refid" line replaces an
// earlier one. Lines with an unknown first word or no second word change nothing.
ScriptedCommtouch::ScriptedCommtouch(std::string_view scriptPath) : s_(std::make_unique<State>()) {
    for (const auto& w : ReadScript(scriptPath)) {
        if (w.size() >= 2 && w[0] == "create" && w[1] == "fail") s_->createFails = true;
        if (w.size() >= 2 && w[0] == "fail") s_->failing.insert(w[1]);
        if (w.size() >= 2 && w[0] == "class") s_->spamClass = ParseInt(w[1]);
        if (w.size() >= 2 && w[0] == "threat") s_->threat = ParseInt(w[1]);
        if (w.size() >= 2 && w[0] == "refid") s_->refId = w[1];
    }
}
// Defined here, where State is a complete type, because deleting it through a unique_ptr needs
// that.
ScriptedCommtouch::~ScriptedCommtouch() = default;

std::vector<std::string> ScriptedCommtouch::Calls() const {
    std::lock_guard<std::mutex> hold(s_->mu);
    return s_->calls;
}
std::string ScriptedCommtouch::StreamBytes() const { return s_->streamBytes; }
long long ScriptedCommtouch::StreamSizeSeen() const { return s_->sizeSeen; }

// Obeys the script line "create fail"; the failing set is not asked here.
EngineHandle ScriptedCommtouch::MainCreate(const std::string& connection) {
    s_->Call("MainCreate " + connection);
    if (s_->createFails) {
        s_->lastFailure = "MainCreate";
        return 0;
    }
    return 1;
}
// The two numbers are fixed and the text names the latest scripted failure, for instance "scripted
// failure of StreamCreate". Asking for the error is itself recorded as a call.
EngineError ScriptedCommtouch::LastError() {
    s_->Call("LastError");
    return {3, 42, "scripted failure of " + s_->lastFailure};
}
void ScriptedCommtouch::ThreadAttach(EngineHandle) { s_->Call("ThreadAttach"); }
void ScriptedCommtouch::ThreadDetach(EngineHandle) { s_->Call("ThreadDetach"); }
EngineHandle ScriptedCommtouch::MainCreateMessage(EngineHandle) { return s_->Make("MainCreateMessage"); }
EngineHandle ScriptedCommtouch::MessageGetEnvelope(EngineHandle) { return s_->Make("MessageGetEnvelope"); }
void ScriptedCommtouch::EnvelopeSetSenderIp(EngineHandle, const std::string& ip) { s_->Call("EnvelopeSetSenderIp " + ip); }
void ScriptedCommtouch::EnvelopeSetMailfrom(EngineHandle, const std::string& sender) {
    s_->Call("EnvelopeSetMailfrom " + sender);
}
EngineHandle ScriptedCommtouch::EnvelopeGetRecipients(EngineHandle) { return s_->Make("EnvelopeGetRecipients"); }
void ScriptedCommtouch::RecipientsAdd(EngineHandle, const std::string& address) { s_->Call("RecipientsAdd " + address); }
EngineHandle ScriptedCommtouch::StreamCreate() { return s_->Make("StreamCreate"); }
// The context and the three callbacks are kept once for the whole object, so a second stream would
// replace those of the first. MainClassifyMessage uses them later.
void ScriptedCommtouch::StreamSetContext(EngineHandle, void* context) {
    s_->Call("StreamSetContext");
    s_->context = context;
}
void ScriptedCommtouch::StreamSetSeekCallback(EngineHandle, StreamSeekFn fn) {
    s_->Call("StreamSetSeekCallback");
    s_->seek = fn;
}
void ScriptedCommtouch::StreamSetGetSizeCallback(EngineHandle, StreamSizeFn fn) {
    s_->Call("StreamSetGetSizeCallback");
    s_->size = fn;
}
void ScriptedCommtouch::StreamSetReadCallback(EngineHandle, StreamReadFn fn) {
    s_->Call("StreamSetReadCallback");
    s_->read = fn;
}
void ScriptedCommtouch::MessageSetStream(EngineHandle, EngineHandle) { s_->Call("MessageSetStream"); }

// The flags are part of the recorded text, so Make looks up a string such as "MainClassifyMessage
// 0", while a script's "fail" line gives the bare name. That is why the bare name is tested
// separately, after the call has been recorded.
EngineHandle ScriptedCommtouch::MainClassifyMessage(EngineHandle, EngineHandle, int flags) {
    EngineHandle cls = s_->Make("MainClassifyMessage " + std::to_string(flags));
    if (s_->failing.count("MainClassifyMessage")) {
        s_->lastFailure = "MainClassifyMessage";
        return 0;
    }
    // Reads the message as the engine would: its size, then from the start.
    if (s_->context && s_->read && s_->seek && s_->size) {
        s_->sizeSeen = s_->size(s_->context);
        s_->seek(s_->context, 0);
        char buf[4096];
        // The callback's return value decides whether to go on, and got says how many bytes of buf
        // to append. Bytes from a second classification are added after those of the first.
        long got = 0;
        while (s_->read(s_->context, buf, sizeof buf, &got) > 0) s_->streamBytes.append(buf, static_cast<std::size_t>(got));
    }
    return cls;
}
std::string ScriptedCommtouch::ClassGetRefId(EngineHandle) {
    s_->Call("ClassGetRefId");
    return s_->refId;
}
int ScriptedCommtouch::ClassGetClass(EngineHandle) {
    s_->Call("ClassGetClass");
    return s_->spamClass;
}
int ScriptedCommtouch::ClassGetVirusThreatLevel(EngineHandle) {
    s_->Call("ClassGetVirusThreatLevel");
    return s_->threat;
}
// The close calls free nothing; they leave their names in the call list, where their order and
// number can be compared with the calls that made the handles.
void ScriptedCommtouch::ClassClose(EngineHandle) { s_->Call("ClassClose"); }
void ScriptedCommtouch::StreamClose(EngineHandle) { s_->Call("StreamClose"); }
void ScriptedCommtouch::RecipientsClose(EngineHandle) { s_->Call("RecipientsClose"); }
void ScriptedCommtouch::EnvelopeClose(EngineHandle) { s_->Call("EnvelopeClose"); }
void ScriptedCommtouch::MessageClose(EngineHandle) { s_->Call("MessageClose"); }

struct ScriptedAvg::State {
    std::mutex mu;
    bool instanceFails = false;
    bool versionFails = false;
    AvgVersionInfo version{2026, 12, 1, {7, 5, 1, 3}};
    // A rule matches when part occurs in the file's path or in its content. Rules are tried in
    // script order and the first match decides.
    struct Rule {
        std::string part;
        int code;
        int healability;
        std::string name;
    };
    std::vector<Rule> rules;
    std::vector<std::string> scanned;
    // Counts results handed out by ScanFile and not yet given back, so 0 at the end means that
    // they were all freed.
    int outstanding = 0;
};

ScriptedAvg::ScriptedAvg(std::string_view scriptPath) : s_(std::make_unique<State>()) {
    for (const auto& w : ReadScript(scriptPath)) {
        if (w.size() >= 2 && w[0] == "instance" && w[1] == "fail") s_->instanceFails = true;
        if (w.size() >= 2 && w[0] == "version" && w[1] == "fail") s_->versionFails = true;
        // The keyword and seven numbers make eight words, so "version fail" can't be taken for a
        // version.
        if (w.size() >= 8 && w[0] == "version") {
            s_->version = {ParseInt(w[1]), ParseInt(w[2]), ParseInt(w[3]),
                           {ParseInt(w[4]), ParseInt(w[5]), ParseInt(w[6]), ParseInt(w[7])}};
        }
        if (w.size() >= 4 && w[0] == "infect") {
            std::string name;
            // Joins the remaining words with single blanks: "infect abc 1 Test Name" gives part
            // "abc", healability 1 and the name "Test Name".
            for (std::size_t i = 3; i < w.size(); ++i) name += (i > 3 ? " " : "") + w[i];
            s_->rules.push_back({w[1], kAvgInfected, ParseInt(w[2]), name});
        }
        if (w.size() >= 3 && w[0] == "code") s_->rules.push_back({w[1], ParseInt(w[2]), 0, ""});
    }
}
ScriptedAvg::~ScriptedAvg() = default;

std::vector<std::string> ScriptedAvg::Scanned() const {
    std::lock_guard<std::mutex> hold(s_->mu);
    return s_->scanned;
}
int ScriptedAvg::OutstandingResults() const { return s_->outstanding; }

// The handle is 7 here and 8 from GetInstance, so a caller's choice of entry point can be seen.
// The same script switch fails both.
int ScriptedAvg::GetInstanceEx(EngineHandle* instance, int, int) {
    *instance = s_->instanceFails ? 0 : 7;
    return s_->instanceFails ? 1 : 0;
}
EngineHandle ScriptedAvg::GetInstance(int, int) { return s_->instanceFails ? 0 : 8; }
int ScriptedAvg::LoadVdbFiles(EngineHandle, const std::string&) { return 0; }
int ScriptedAvg::ReloadVdbFiles(EngineHandle) { return 0; }
int ScriptedAvg::GetVdbVersionInfo(EngineHandle, AvgVersionInfo* info) {
    // On failure the caller's structure is left untouched.
    if (s_->versionFails) return 1;
    *info = s_->version;
    return 0;
}
// Hands out a new result for a clean file too, and the caller must return it through
// FreeScanResult whatever the code.
int ScriptedAvg::ScanFile(EngineHandle, const std::string& path, const std::string&, AvgScanResult** result, int) {
    std::lock_guard<std::mutex> hold(s_->mu);
    s_->scanned.push_back(path);
    *result = nullptr;
    std::string content;
    // The outcome is not tested: a file that can't be read can still match a rule by its path, and
    // is otherwise reported clean.
    ReadWholeFile(path, content);
    for (const auto& r : s_->rules) {
        if (path.find(r.part) == std::string::npos && content.find(r.part) == std::string::npos) continue;
        *result = new AvgScanResult{r.name, r.healability};
        ++s_->outstanding;
        return r.code;
    }
    *result = new AvgScanResult{};
    ++s_->outstanding;
    return kAvgClean;
}
void ScriptedAvg::FreeScanResult(EngineHandle, AvgScanResult* result) {
    std::lock_guard<std::mutex> hold(s_->mu);
    // A null result is accepted and leaves the count as it is.
    if (!result) return;
    delete result;
    --s_->outstanding;
}
void ScriptedAvg::ReleaseInstance(EngineHandle) {}
