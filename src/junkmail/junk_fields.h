// Per-message and process-wide fields of the junk-mail engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/fixed_text.h"
#include "text/lazy_table.h"
#include "text/limits.h"

// One configured junk-mail test; the table is in file order, which is the
// order of evaluation.
struct TestDefinition {
    FixedText<kTestNameWidth> name;
    FixedText<kTestTypeWidth> testType;
    FixedText<kTestParamWidth> parameter;
    FixedText<kTestSecondParamWidth> secondParameter;
    FixedText<kTestResultWidth> resultText;
    int triggered = 0;
    int weight = 0;
    int antiWeight = 0;
    int cachedExitCode = 0;
};

struct WhitelistEntry {
    int kind = 0;  // 1..11, see kWhitelistKinds
    FixedText<kWhitelistKindWidth> kindWord;
    FixedText<kWhitelistValueWidth> value;
};

// Default and per-recipient action parameters: 1000 characters used.
using ActionParamText = FixedText<kActionParamWidth>;

constexpr int kTestTableStep = 500;

// Bits of scanFlags.
constexpr int kScanOutgoing = 1;
constexpr int kScanIncoming = 2;
// Bits of xHeaderFlags.
constexpr int kXSender = 1;
constexpr int kXSpoolName = 2;
constexpr int kXWhitelist = 4;

// The message's blocklist questions in flight (blocklists.cpp).
struct BlocklistBatch;
struct BlocklistBatchDeleter {
    void operator()(BlocklistBatch* batch) const;
};

// One block of the country database "all_list.dat".
struct CountryDbEntry {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    int prefixLength = 0;
    char code[3] = {0, 0, 0};
};

// The country database as the lookups use it: its blocks in file order, and,
// where it is kept for more than one message (indexed), for each prefix
// length the networks of that length, sorted, each with the first block that
// names it (a block whose network has bits outside its mask matches no
// address and is left out).
struct CountryDatabase {
    std::vector<CountryDbEntry> blocks;
    bool indexed = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byPrefix[33];
};

// The result of one country lookup.
struct CountryRecord {
    char code[3] = {0, 0, 0};
    FixedText<kCountryNameWidth> countryName;
    FixedText<kIpTextWidth> networkText;
    FixedText<kIpTextWidth> lastAddressText;
    std::uint32_t network = 0;
    std::uint32_t lastAddress = 0;
    int prefixLength = 0;
    int nameIndex = -1;
};

// SPF results, numbered as the spf test compares them.
constexpr int kSpfZero = 0;
constexpr int kSpfUnknown = 1;
constexpr int kSpfPass = 2;
constexpr int kSpfFail = 3;
constexpr int kSpfError = 4;

// One SPF evaluation of a message (spf.cpp).
struct SpfQuery {
    FixedText<kSpfTextWidth> heloName;
    FixedText<kSpfTextWidth> ipText;
    FixedText<kSpfTextWidth> dnsServer;
    FixedText<kSpfTextWidth> spfSender;
    FixedText<kSpfTextWidth> lookupDomain;
    FixedText<kSpfTextWidth> currentDomain;
    FixedText<kSpfTextWidth> errorText;
    FixedText<kSpfTextWidth> firstDomain;
    FixedText<kSpfTextWidth> recordText;
    std::uint32_t ipValue = 0;
    FixedText<kSpfTextWidth> validatedName;
    int ptrValidated = 0;
    FixedText<kSpfTextWidth> explanation;
    // An addition that would make the report reach 16380 characters is dropped.
    FixedText<kSpfReportWidth> report;
    int depth = 0;
    // include: evaluations in progress.
    int nesting = 0;
    // Terms that caused DNS lookups so far, across includes and redirects.
    int dnsTerms = 0;
    // Tick count after which no further lookup is made.
    std::int64_t deadline = 0;
};

// The external-program rule words and the Message Sniffer values of one
// message (external_tests.cpp, spam_engines.cpp).
struct SnfMessageResult {
    int done = 0;
    int scanResult = 0;
    int ipResult = 0;
    double reputation = 0.0;
};

// The program an external or bitmask-master test ran for the message.
struct ProgramRun {
    int ran = 0;
    std::string command;
};

// The global.CFG switches that are process-wide. A worker collects them while
// it reads the file and publishes them together at the end, so another
// worker never sees a default in between.
struct JunkProcessFlags {
    int minWeightZero = 0;
    int loosenSpamHeaders = 0;
    int decodeSubjects = 1;
    int doSenderActions = 0;
    int preWhitelist = 0;
    int domainWhitelists = 0;
    // The DNS server of the lookups: the mail server's unless a DNS line
    // names another (empty: leave the published one).
    FixedText<kJunkDnsServerWidth> dnsServer;
};

struct JunkMessageFields {
    JunkProcessFlags junkFlags;
    // The test table and the per-test action arrays; they grow together in
    // steps of kTestTableStep slots (testSlots).
    std::vector<TestDefinition> tests;
    std::vector<int> globalActionCode;
    std::vector<ActionParamText> globalActionParam;
    std::vector<int> testActionCode;
    std::vector<ActionParamText> testActionParam;
    int testCount = 0;
    int testSlots = 0;
    bool testsFullLogged = false;  // the tests-full line was written for this table

    // Settings of global.CFG held per message.
    int hopLow = 1;
    int hopHigh = 1;
    LazyTable<WhitelistEntry, kMaxWhitelists> whitelists;
    int whitelistCount = 0;
    LazyTable<FixedText<kIpRangeWidth>, kMaxIpBypass> ipBypass;
    int ipBypassCount = 0;
    FixedText<kHeaderLinesWidth> xInHeader;
    FixedText<kHeaderLinesWidth> xOutHeader;
    FixedText<kHideTestsWidth> hideTests;
    int scanFlags = kScanOutgoing | kScanIncoming;
    int xHeaderFlags = 0;
    int copyFileWithHeaders = 0;
    int actionsOnCopyAll = 0;
    int stopOnFirstDelete = 0;
    int noActionsOnCopyAllWhenWhitelisted = 0;
    int switchRecip = 0;
    int autoWhitelist = 0;
    int spamId = 0;

    // The Received-header walk.
    int hopCounter = 0;
    // 1 once the walk has run for the message (it runs in one pass only).
    int receivedWalkDone = 0;
    FixedText<kIpTextWidth> hopIpText;
    int hopOctets[4] = {0, 0, 0, 0};
    FixedText<kIpTextWidth> lastTestedIp;
    FixedText<kReverseDnsWidth> reverseDns;
    int reverseDnsTimedOut = 0;
    std::uint32_t headerFlags = 0;
    std::unique_ptr<BlocklistBatch, BlocklistBatchDeleter> blocklistBatch;

    // The test runner.
    FixedText<kCollectedTextWidth> collectedText;
    std::size_t bodyText = 0;
    FixedText<kSubjectWidth> subjectLine;
    // Total junk-mail weight of the message.
    int totalWeight = 0;
    int blklstWeight = 0;
    int whitelisted = 0;
    FixedText<kWhitelistReasonWidth> whitelistReason;
    int whitelistBypassed = 0;
    // 1 once RunJunkMailTests has run for the message.
    int testsRun = 0;

    // Header, date and MX checks: the envelope-sender lookup found remoteIp
    // among the sender domain's address records (remoteInMx), and its reply
    // carried address records at all (mxAddressesSeen).
    int remoteInMx = 0;
    int mxAddressesSeen = 0;

    // Country of origin: the database (countryDbState 0 not loaded yet, 1
    // loaded, -1 unavailable for this message; shared by the messages that
    // read the same version of the file), the chain of hop countries and its
    // text.
    std::shared_ptr<const CountryDatabase> countryDb;
    int countryDbState = 0;
    std::vector<CountryRecord> countryHops;
    CountryRecord remoteCountry;
    FixedText<kCountryChainWidth> countryChain;

    // Filter files: the decoded subject, and the message text with the
    // decoded and tag-free body copies appended (built once per message,
    // before the first filter file; NUL bytes are kept).
    FixedText<kDecodedSubjectWidth> decodedSubject;
    std::string filterText;
    int filterPrepared = 0;
    // A STOPALLTESTS rule ended the filter files of the message.
    int filterStopAll = 0;

    // SPF: the evaluation and its result (-1 until the first spf test).
    SpfQuery spfQuery;
    int spfResult = -1;
    // Heuristic classifier: the probability once computed (-1 until then).
    float heuristicProbability = -1.0f;
    // Message Sniffer results and its X-header text, added to the headers.
    SnfMessageResult snfResult;
    FixedText<kSnfHeaderWidth> snfHeaderLines;
    // Per test: the command its program ran with for this message; only
    // that same command text reuses the exit code.
    std::vector<ProgramRun> programRuns;
};

struct JunkGlobals {
    // Written by every worker with the same values; the texts under the
    // global lock.
    FixedText<kJunkDnsServerWidth> junkDnsServer;
    FixedText<kDaisyChainWidth> daisyChain;
    std::atomic<int> minWeightZero{0};
    std::atomic<int> loosenSpamHeaders{0};
    std::atomic<int> decodeSubjects{1};
    std::atomic<int> doSenderActions{0};
    std::atomic<int> preWhitelist{0};
    std::atomic<int> domainWhitelists{0};

    // Lookup waits in seconds (built-in, reset for every message).
    std::atomic<int> blocklistWait{kBlocklistWaitSeconds};
    std::atomic<int> blocklistTextWait{kBlocklistTextWaitSeconds};
    // The overall wait of the dnsbl questions.
    std::atomic<int> dnsblBudget{kDnsblBudgetSeconds};
    std::atomic<int> builtinWait{kBuiltinWaitSeconds};
    std::atomic<int> builtinTextWait{kBuiltinTextWaitSeconds};
    std::atomic<int> reverseWait{kReverseWaitSeconds};
    std::atomic<int> reverseRetryWait{kReverseRetryWaitSeconds};
    std::atomic<int> mxWait{kMxWaitSeconds};
    std::atomic<int> mxTextWait{kMxTextWaitSeconds};

    // Compiled filter-file expressions are kept across messages (off only
    // for measurements).
    std::atomic<int> regexCacheOn{1};

    // SPF: the wait of each lookup, of the record fetch, and the whole
    // evaluation's budget.
    std::atomic<int> spfWait{kSpfWaitSeconds};
    std::atomic<int> spfRecordWait{kSpfRecordWaitSeconds};
    std::atomic<int> spfBudget{kSpfBudgetSeconds};
    // External programs: the longest run, in seconds.
    std::atomic<int> externalTimeout{kExternalProgramSeconds};
};
