// Per-message and process-wide fields of the virus engine.
#pragma once

#include <cstdint>
#include <memory>

#include "text/fixed_text.h"
#include "text/limits.h"

class WorkFolder;

// Result codes of the scan.
constexpr int kScanClean = 0;
constexpr int kScanSkipped = 5;
constexpr int kScanError = 10;
constexpr int kScanBounce = 18;
constexpr int kScanNotPrepared = 19;
constexpr int kScanBanned = 20;
constexpr int kScanVirus = 23;
constexpr int kScanVirusDelete = 25;
constexpr int kScanBannedCharset = 32;

// Bits of virusScanFlags.
constexpr int kVirusSawMime = 1;
constexpr int kVirusSawUu = 2;
constexpr int kVirusSawBinhex = 4;
constexpr int kVirusNoIncoming = 8;
constexpr int kVirusNoOutgoing = 16;

// Bits of allowedVulnerabilities.
enum VulnerabilityBit {
    kVulnMimeSegMimePost = 0,
    kVulnObjectData = 1,
    kVulnOlCr = 2,
    kVulnOlSpaceGap = 3,
    kVulnOlBlankFolding = 4,
    kVulnOlMimeHeader = 5,
    kVulnOlMimeSegMimePre = 6,
    kVulnOlLongBoundary = 7,
    kVulnOlBoundarySpaceGap = 8,
    kVulnOlLongFilename = 9,
    kVulnNonStandardHdr = 10,
    kVulnCount = 11,
};

struct ScannerDefinition {
    FixedText<1025> command;
    int virusCodes[kMaxScannerCodes] = {};
    int virusCodeCount = 0;
    int okCodes[kMaxScannerCodes] = {};
    int okCodeCount = 0;
    FixedText<64> reportParse;
};

// The list settings of Virus.CFG; large, so kept on the heap.
struct VirusLists {
    FixedText<10> skipExts[kMaxExtList];
    int skipExtCount = 0;
    FixedText<10> banExts[kMaxExtList];
    int banExtCount = 0;
    FixedText<10> bounceExts[kMaxExtList];
    int bounceExtCount = 0;
    FixedText<100> bannedNames[kMaxNameList];
    int bannedNameCount = 0;
    FixedText<30> forgingViruses[kMaxForgingViruses];
    int forgingVirusCount = 0;
    FixedText<128> allowVulnerabilitiesFrom[kMaxAddressList];
    int allowVulnerabilitiesFromCount = 0;
    FixedText<128> allowVulnerabilitiesTo[kMaxAddressList];
    int allowVulnerabilitiesToCount = 0;
    FixedText<128> allowEzipTo[kMaxAddressList];
    int allowEzipToCount = 0;
    FixedText<128> allowEzipFrom[kMaxAddressList];
    int allowEzipFromCount = 0;
};

// One extracted MIME part.
struct PartRecord {
    FixedText<64> encoding;
    FixedText<64> contentType;
    FixedText<256> mimeName;
    FixedText<1028> tempPath;
    FixedText<128> boundary;
    int boundaryLength = 0;
    FixedText<16> extension;
    unsigned char firstBytes[64] = {};
    int firstBytesTaken = 0;
    std::int64_t fileSize = 0;
    std::uint32_t checksum = 0;
};

// The walk's tables of one message: allocated once per message.
struct VirusScanTables {
    PartRecord parts[kMaxPartRecords];
    FixedText<136> fileNames[kMaxExtractedFiles];
};

struct VirusMessageFields {
    // Virus.CFG settings.
    ScannerDefinition scanners[kMaxScanners];
    int scannerCount = 0;
    int maxAtOnce = 0;
    int onAccess = 0;
    int scannerTimeoutMs = kDefaultScannerTimeoutMs;
    int exitScanOnVirus = 0;
    int prescan = 0;
    int banClsid = 0;
    int checkVulnerabilities = 1;
    int deleteViruses = 0;
    int deleteVulnerabilities = 0;
    int sleepMs = 1;
    int deliverErrors = 0;
    FixedText<260> tempDir;
    int banEncryptedZip = 0;
    int banZipExts = 0;
    int banEzipExts = 0;
    int bogusExtAction = 0;
    int hiddenExeAction = 0;
    int mismatchedExtRule = 1;
    int banPartial = 1;
    int autoForge = 1;
    int forgingVerdict = -1;
    int allowedVulnerabilities = 0;
    int virusScanFlags = 0;
    int noScanWeight = 0;
    FixedText<4096> virusFooterIn;
    FixedText<4096> virusFooterOut;
    FixedText<512> virusSubject;
    // XSENDER / XSPOOLNAME bits; the junk-mail engine's xHeaderFlags takes
    // them over once the header-line machinery reads both.
    int virusXHeaderFlags = 0;
    std::unique_ptr<VirusLists> virusLists = std::make_unique<VirusLists>();

    // Scan state of the message.
    int scanResult = 0;
    FixedText<128> virusName;
    FixedText<256> virusAttachment;
    FixedText<1024> scanSummary;
    FixedText<128> currentBoundary;
    int noBoundaryYet = 1;
    int mimeLayer = 0;
    int lineNumber = 0;
    int attachmentCount = 0;
    int fileCount = 0;
    int bannedCharsetFound = 0;
    int textOnlyState = 1;
    int partLimitHit = 0;
    // Leaves the work folder in place after the scan (troubleshooting, tests).
    int keepWorkFolder = 0;
    // The files of the work folder during the scan (owned by the scan).
    WorkFolder* workFolder = nullptr;
    std::int64_t workMemoryLimit = kWorkMemoryLimit;
    int uuSegments = 0;
    int uuBytes = 0;
    int binhexSegments = 0;
    int binhexBytes = 0;
    std::int64_t mimeBytes = 0;
    // The "X-Brellum-Virus:" line of an infected message, for both extra-header blocks.
    FixedText<512> virusHeaderLine;
    std::unique_ptr<VirusScanTables> virusTables = std::make_unique<VirusScanTables>();

    // Attachment-type checks: what banned or bounced the message, and
    // encrypted archives seen in any part.
    FixedText<11> bannedExtText;
    FixedText<11> bouncedExtText;
    int archiveEncrypted = 0;
    int archiveNamesEncrypted = 0;
    // Scanner chain.
    int currentScanner = 0;
    int stopScanners = 0;
    int scannerSlotWaitMs = kScannerSlotWaitMs;
    // The one classification of the message by the built-in message engine,
    // shared with the junk-mail filter.
    int commtouchDone = 0;
    std::uint32_t commtouchVerdict = 0;
    FixedText<1024> commtouchRefId;
};

struct VirusGlobals {
    // BUILTINSCANNER: the built-in engines are used.
    int builtinScanner = 1;
    // DAISYCHAIN text of Virus.CFG (shown in the diagnostics report).
    FixedText<256> virusDaisyChain;
};
