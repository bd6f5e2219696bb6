// Per-message and process-wide fields of the virus engine.
#pragma once

#include <cstdint>
#include <memory>

#include "text/fixed_text.h"
#include "text/lazy_table.h"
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
    FixedText<kScannerCommandWidth> command;
    int virusCodes[kMaxScannerCodes] = {};
    int virusCodeCount = 0;
    int okCodes[kMaxScannerCodes] = {};
    int okCodeCount = 0;
    FixedText<kReportParseWidth> reportParse;
};

// The list settings of Virus.CFG; large, so kept on the heap.
struct VirusLists {
    LazyTable<FixedText<kExtWidth>, kMaxExtList> skipExts;
    int skipExtCount = 0;
    LazyTable<FixedText<kExtWidth>, kMaxExtList> banExts;
    int banExtCount = 0;
    LazyTable<FixedText<kExtWidth>, kMaxExtList> bounceExts;
    int bounceExtCount = 0;
    LazyTable<FixedText<kBannedNameWidth>, kMaxNameList> bannedNames;
    int bannedNameCount = 0;
    LazyTable<FixedText<kForgingVirusWidth>, kMaxForgingViruses> forgingViruses;
    int forgingVirusCount = 0;
    LazyTable<FixedText<kListAddressWidth>, kMaxAddressList> allowVulnerabilitiesFrom;
    int allowVulnerabilitiesFromCount = 0;
    LazyTable<FixedText<kListAddressWidth>, kMaxAddressList> allowVulnerabilitiesTo;
    int allowVulnerabilitiesToCount = 0;
    LazyTable<FixedText<kListAddressWidth>, kMaxAddressList> allowEzipTo;
    int allowEzipToCount = 0;
    LazyTable<FixedText<kListAddressWidth>, kMaxAddressList> allowEzipFrom;
    int allowEzipFromCount = 0;
};

// One extracted MIME part.
struct PartRecord {
    FixedText<kPartEncodingWidth> encoding;
    FixedText<kPartContentTypeWidth> contentType;
    FixedText<kPartNameWidth> mimeName;
    FixedText<kPathWidth> tempPath;
    FixedText<kBoundaryWidth> boundary;
    int boundaryLength = 0;
    FixedText<kExtensionWidth> extension;
    unsigned char firstBytes[64] = {};
    int firstBytesTaken = 0;
    std::int64_t fileSize = 0;
    std::uint32_t checksum = 0;
};

// The walk's tables of one message: allocated once per message.
struct VirusScanTables {
    LazyTable<PartRecord, kMaxPartRecords> parts;
    LazyTable<FixedText<kWorkFileNameWidth>, kMaxExtractedFiles> fileNames;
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
    FixedText<kTempDirWidth> tempDir;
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
    FixedText<kVirusFooterWidth> virusFooterIn;
    FixedText<kVirusFooterWidth> virusFooterOut;
    FixedText<kVirusSubjectWidth> virusSubject;
    // XSENDER / XSPOOLNAME bits; the junk-mail engine's xHeaderFlags takes
    // them over once the header-line machinery reads both.
    int virusXHeaderFlags = 0;
    // Both tables are built, not zero-filled first: every field has its own
    // initial value, and zero-filling half a megabyte per message showed in profiles.
    std::unique_ptr<VirusLists> virusLists = std::make_unique_for_overwrite<VirusLists>();

    // Scan state of the message.
    int scanResult = 0;
    FixedText<kVirusNameWidth> virusName;
    FixedText<kPartNameWidth> virusAttachment;
    FixedText<kScanSummaryWidth> scanSummary;
    FixedText<kBoundaryWidth> currentBoundary;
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
    FixedText<kVirusHeaderLineWidth> virusHeaderLine;
    std::unique_ptr<VirusScanTables> virusTables = std::make_unique_for_overwrite<VirusScanTables>();

    // Attachment-type checks: what banned or bounced the message, and
    // encrypted archives seen in any part.
    FixedText<kExtTextWidth> bannedExtText;
    FixedText<kExtTextWidth> bouncedExtText;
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
    FixedText<kRefIdWidth> commtouchRefId;
};

struct VirusGlobals {
    // BUILTINSCANNER: the built-in engines are used.
    int builtinScanner = 1;
    // DAISYCHAIN text of Virus.CFG (shown in the diagnostics report).
    FixedText<kDaisyChainWidth> virusDaisyChain;
};
