// Per-message and process-wide fields of the mail-server integration.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>

#include "text/fixed_text.h"
#include "text/lazy_table.h"
#include "text/limits.h"

// Bits of directionFlags.
constexpr int kDirIncoming = 1;     // at least one recipient is local
constexpr int kDirLocalSender = 2;  // the sender's domain is local
// Bit of recipFlags.
constexpr int kRecipLocal = 1;

struct RecipientEntry {
    FixedText<kAddressWidth> address;
    FixedText<kAddressWidth> resolvedAddress;
    int domainOffset = 0;
    int resolvedDomainOffset = 0;
    int recipFlags = 0;
};

struct MailMessageFields {
    MailMessageFields() noexcept { headerBuf[0] = '\0'; }

    // Envelope.
    FixedText<kAddressWidth> sender;
    FixedText<kAddressWidth> senderDomain;
    FixedText<kAddressWidth> localHost;
    FixedText<kAddressWidth> remoteHost;
    FixedText<kAddressWidth> recipHost;
    FixedText<kAddressWidth> authUser;
    int cmdSpace = 0;
    FixedText<kHeloWidth> helo;
    LazyTable<RecipientEntry, kMaxRecips> recips;
    int recipCount = 0;
    int rcptLines = 0;
    int recipTokens = 0;
    int directionFlags = 0;

    // Locality.
    FixedText<kPathWidth> smDomainFolder;
    // SMDOMAINFWD INCOMING of the junk-mail configuration: forwarded domains
    // count as local. Kept here because the locality check reads it.
    int smDomainFwdIncoming = 0;

    // Data file.
    std::int64_t dataFileSize = 0;
    // The first bytes of the data file (headerLength of them) and one NUL
    // behind them; the rest of the buffer is left as it was. Until
    // GetHeaders reads, it is an empty text.
    char headerBuf[kHeaderBufSize + 1];
    // Bytes of the data file in headerBuf.
    std::size_t headerLength = 0;
    // Offset of the body in headerBuf: just after the first empty line, 0
    // when none was found.
    std::size_t bodyStart = 0;
    FixedText<kFromHeaderWidth> fromHeader;
    FixedText<kReceivedIdWidth> receivedId;
    FixedText<kMessageIdWidth> messageId;
    FixedText<kSubjectWidth> subject;
    int nonStandardHeader = 0;
    FixedText<kIpTextWidth> remoteIp;
    std::uint32_t remoteIpNum = 0;

    // The worker's spare files in the work folder (spare_file.h); -1 until
    // the first rewrite takes a number.
    int spareSlot = -1;
    // 1 once the hand-back has moved the data file away from dataPath.
    int dataFileLeft = 0;
    // 1 once the alteration note has been removed (the end of a hold and
    // the worker's end both ask for it).
    int alterationNoteRemoved = 0;
};

struct MailServerGlobals {
    FixedText<kMailHostWidth> hostName;
    FixedText<kMailHostWidth> dnsServer;
    FixedText<kPathWidth> mailConfigPath;
    FixedText<kPathWidth> domainListPath;
    int domainListFormat = 0;
    FixedText<kCopyAllAccountWidth> copyAllAccount;
    // 1: rewrites in the work folder go through the workers' spare files
    // (spare_file.h). Set by the poller, whose start-up and end remove them.
    std::atomic<int> spareFiles{0};
    // Whether the work folder held alteration notes when the run started
    // (1) or none (0), as the poller's start-up found; -1: not known. Only
    // a worker writes a note, for its own pair and after it looked for one,
    // so with none at the start no pair of the run can find one.
    std::atomic<int> alterationNotesAtStart{-1};
};
