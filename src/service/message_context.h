// The per-message record. One worker owns one MessageContext for the whole
// life of its message; nothing in it is shared with another thread. Every
// subsystem keeps its own per-message fields in a record of its own
// (<subsystem>/*_fields.h); MessageContext is all of them together, so a
// field is reached by its own name (ctx.recipCount, ctx.totalWeight).
#pragma once

#include <cstdint>
#include <memory>

#include "actions/action_fields.h"
#include "hijack/hijack_fields.h"
#include "junkmail/junk_fields.h"
#include "mailserver/mail_fields.h"
#include "text/fixed_text.h"
#include "text/limits.h"
#include "virus/virus_fields.h"

using PathText = FixedText<kPathWidth>;

// Bits of enabledFilters.
constexpr int kFilterJunkMail = 1;
constexpr int kFilterVirus = 2;
constexpr int kFilterHijack = 4;

// Bits of messageFlags.
constexpr int kMsgVirusFound = 1;
constexpr int kMsgVirusScanFailed = 2;
constexpr int kMsgJunkFired = 4;
constexpr int kMsgIncoming = 8;
constexpr int kMsgVirusScanSkipped = 16;

struct CoreMessageFields {
    // Worker arguments.
    int argCount = 0;
    FixedText<kArgWidth> argValues[2];
    FixedText<kArgStringWidth> argString;

    // Paths and names.
    PathText argPath;
    PathText envelopePath;
    PathText dataPath;
    FixedText<kDataFileNameWidth> dataFileName;
    FixedText<kMessageNameWidth> messageName;
    int fileNameOffset = -1;
    PathText holdDir;
    PathText holdDataPath;
    PathText holdEnvelopePath;
    PathText virusQuarantineDir;
    PathText virusDataPath;
    PathText virusEnvelopePath;
    PathText charsetDir;
    PathText charsetDataPath;
    PathText charsetEnvelopePath;

    // Filter switches and verdicts.
    int enabledFilters = kFilterJunkMail | kFilterVirus | kFilterHijack;
    int virusFirst = 1;
    int passOn = 1;
    int messageAction = 0;
    int virusFlags = 0;
    int messageFlags = 0;
    int bannedIp = 0;

    // Log settings of the message.
    int junkLogLevel = 30;
    FixedText<kLogPathWidth> virusLogPath;
    int virusLogLevel = 30;
    int logJunkOn = 1;
    int logVirusOn = 1;
    int logHijackOn = 1;
    FixedText<kJunkLogBufferWidth> junkLogBuffer;
    FixedText<kLastLogLineWidth> lastLogLine;

    // Temporary per-message logs.
    PathText tempLogDir;
    PathText tempJunkLogPath;
    PathText tempVirusLogPath;
    PathText tempHijackLogPath;
    // Lines collected for the event log, or none.
    std::unique_ptr<FixedText<kEventTextWidth>> eventText;

    // Main-configuration fields a worker reads.
    int threads = 15;  // only the service thread's copy is used
    int concatLogs = 0;
    int concatThreshold = 10;
    int keepIndividualLogs = 0;
    int blklst = 0;

    // Network time of the message, in ticks (milliseconds).
    std::int64_t netTimerStart = 0;
    std::int64_t netTime = 0;

    // Internal bookkeeping: the release and the count-down happen once.
    int released = 0;
    int countedDown = 0;
};

struct MessageContext : CoreMessageFields,
                        MailMessageFields,
                        JunkMessageFields,
                        ActionMessageFields,
                        VirusMessageFields,
                        HijackMessageFields {
    MessageContext() = default;
    MessageContext(const MessageContext&) = delete;
    MessageContext& operator=(const MessageContext&) = delete;
};
