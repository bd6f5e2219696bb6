// Every fixed limit of the service in one list: its value and, where the
// service says something when a message meets it, the log line. Each
// subsystem takes its limits from here, so a limit is changed in one place
// and docs/limits.md can point at one file.
//
// A message over a limit that leaves part of it unexamined by the virus
// engine is never passed on as if clean: it gets the scan-error verdict
// (held like a scanner error).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Message and queue files
// ---------------------------------------------------------------------------

// The size of a message has no cap: every reader streams the data file, and
// only the first kHeaderBufSize bytes are held in memory. Its size is kept
// as a 64-bit number, so messages of any size compare right in msgsize.

// The data file's first bytes kept for the header scans; headers further on
// are not seen by the header tests, the message is still handed back whole.
constexpr std::size_t kHeaderBufSize = 30000;

// The recipient table holds 100 entries; 99 are counted, entry 99 is the
// scratch entry that further recipients overwrite.
constexpr int kMaxRecips = 100;
constexpr int kMaxCountedRecips = 99;

// Envelope lines, characters kept of each value.
constexpr std::size_t kEnvelopeStateLimit = 49;
constexpr std::size_t kEnvelopeSenderLimit = 1019;
constexpr std::size_t kEnvelopeRecipLimit = 4089;
constexpr std::size_t kEnvelopeFactLimit = 1023;
constexpr std::size_t kEnvelopeHeloLimit = 510;

// Header values read from the data file: the From line and the Subject text
// (its first continuation joined) keep 255 characters each.
constexpr std::size_t kFromLineLimit = 255;
constexpr char kFromLineCutLog[] = "The From:line has been truncated";
constexpr std::size_t kSubjectReadLimit = 255;

// Envelope files larger than this are not edited (the weight line and the
// recipient edits are left out, the pair goes on unchanged).
constexpr std::size_t kQueueFileReadLimit = 62000;
// Room for the edited text.
constexpr std::size_t kQueueFileBufferSize = 65000;
constexpr char kQueueFileTooBigLog[] = "ERROR: Could not open recip file %s; too big [%d]";
constexpr char kQueueEditTooBigLog[] = "ERROR: Edited recip file %s would be too big [%d]; not changed";

// Queue moves (claim, set-aside, review): tries and the pause between them.
constexpr int kQueueMoveTries = 101;
constexpr int kQueueMoveDelayMs = 10;

// Configuration and list files are read through a buffer of 16384 bytes in
// lines of at most 1023 characters; a longer line comes back in pieces.
constexpr std::size_t kLineReaderBufferSize = 16384;
constexpr std::size_t kConfigLineLimit = 1023;

// Domain list lines of the mail server's configuration are read in pieces of
// 499 characters; its format is told from the first 255 of its second line.
constexpr std::size_t kDomainLineRead = 500;
constexpr std::size_t kDomainListFormatLine = 255;

// Hand-back of a pair into the spool: tries of each move and the pause
// between them; a file that cannot be moved goes to proc/error.
constexpr int kHandBackTries = 3;
constexpr int kHandBackDelayMs = 10;

// ---------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------

// Characters of one formatted line: junk-mail, outgoing-spam and
// confirmation lines are cut at 9999, virus lines at 1023.
constexpr std::size_t kLogTextLimit = 9999;
constexpr std::size_t kVirusLogTextLimit = 1023;
// Junk-mail lines are written in blocks: a line that would bring the buffer
// above this is preceded by a write of what it holds.
constexpr std::size_t kJunkLogBufferLimit = 16000;
// Event-log text of one message; lines that would pass it are left out.
constexpr std::size_t kEventTextLimit = 32000;

// Text of one crash report: lines that would pass it are left out.
constexpr std::size_t kCrashReportTextLimit = 8190;

// ---------------------------------------------------------------------------
// MIME walk, decoders, TNEF and archives (virus engine)
// ---------------------------------------------------------------------------

// Nesting of multipart layers; deeper layers are not taken apart, so the
// message is a scan error. Message alteration copies deeper layers as they
// come.
constexpr int kMaxMimeDepth = 50;
constexpr char kMimeDepthLog[] = "%d is too many MIME levels to recurse";

// A physical MIME header line keeps 2047 characters (the rest of a longer
// line is skipped); an unfolded header keeps 4095. A Content- header cut by
// either has lost what stood after the cut, so the message is a scan error.
constexpr std::size_t kMimeHeaderLineLimit = 2048;
constexpr std::size_t kMimeUnfoldLimit = 4096;
constexpr char kMimeHeaderCutLog[] =
    "ERROR: MIME header longer than %d characters; treating it as a scan error";
// Values of a layer's MIME headers: a boundary or name keeps 1000
// characters, a content type 256 (the part record keeps 63 of it), an
// encoding 999; the layer holds a name of up to 1023 characters. A longer
// name would be checked without its extension, so the message is a scan
// error.
constexpr std::size_t kMimeValueLimit = 1000;
constexpr char kMimeNameCutLog[] = "ERROR: MIME name of %d characters; treating it as a scan error";
constexpr std::size_t kMimeTypeLimit = 256;
constexpr std::size_t kMimeEncodingLimit = 999;
constexpr std::size_t kLayerNameWidth = 1024;
// Body lines are read in pieces of 1023 characters (the decoders too).
constexpr std::size_t kMimeBodyLineLimit = 1024;
// Message text kept for the checks over the whole text.
constexpr std::size_t kMessageTextLimit = 30000;
// Lines of message alteration: pieces of 2047 characters.
constexpr std::size_t kAlterLineLimit = 2047;
// The rewritten data file replaces the old one: tries, a second apart, while
// the mail server or a scanner holds it.
constexpr int kRewriteRenameTries = 300;
constexpr int kRewriteRenameDelayMs = 1000;

// Part records of one message; a message with more leaf parts is a scan error.
constexpr int kMaxPartRecords = 200;
constexpr char kTooManyPartsLog[] = "ERROR: More than %d MIME parts in one message; treating it as a scan error";
// Files extracted into the work folder of one message (parts plus the
// uuencoded, BinHex and TNEF files found inside them).
constexpr int kMaxExtractedFiles = 400;
constexpr char kTooManyFilesLog[] = "ERROR: More than %d files in one message; treating it as a scan error";

// Decoded bytes: base64, quoted-printable and uuencode never write more than
// they read, so the message's own size bounds them. BinHex expands runs, so
// its output is cut here and the message is a scan error.
constexpr std::uint64_t kMaxBinhexOutput = 256ull * 1024 * 1024;
constexpr char kBinhexCutLog[] = "WARNING: BinHex data of %u bytes cut at %llu";

// TNEF attribute data held at once; longer attributes are skipped or copied
// in pieces. A declared length beyond the file ends at the end of the file.
constexpr std::size_t kTnefAttributeBuffer = 8192;

// Archive walks: local headers of a ZIP file, blocks of a RAR file, and the
// bytes of an entry name. A walk that reaches its count with more to come has
// not seen every entry, and a longer name would be checked without its
// extension: either makes the message a scan error.
constexpr int kZipStepLimit = 100000;
// The end of a ZIP file searched for its central directory: the end record
// (22 bytes) and the longest comment it may carry (65535 bytes).
constexpr std::int64_t kZipTailSearch = 22 + 65535;
constexpr int kRarBlockLimit = 10000;
constexpr std::size_t kMaxEntryName = 1000;
constexpr char kArchiveStepsLog[] = "ERROR: More than %d headers in archive %s; treating it as a scan error";
constexpr char kArchiveNameLog[] = "ERROR: Entry name of %d bytes in archive %s; treating it as a scan error";

// ---------------------------------------------------------------------------
// Scanners and the virus configuration
// ---------------------------------------------------------------------------

constexpr int kMaxScanners = 5;
constexpr int kMaxScannerCodes = 20;
constexpr int kMaxExtList = 200;
constexpr int kMaxNameList = 100;
constexpr int kMaxAddressList = 100;
constexpr int kMaxForgingViruses = 200;

// SUBJECT of Virus.CFG adds at most 255 characters a line to the note; a
// line that would pass the note's width is ignored.
constexpr std::size_t kVirusSubjectLineLimit = 255;
constexpr char kVirusSubjectFullLog[] = "WARNING: SUBJECT text longer than %d characters; line ignored";

// Scanner time (SCANNERTIMEOUT): the default and the smallest accepted
// value. A scanner that runs longer is stopped (its whole process group)
// and the message is a scan error.
constexpr int kDefaultScannerTimeoutMs = 30000;
constexpr int kMinScannerTimeoutSeconds = 10;
constexpr char kScannerTimeoutLog[] = "ERROR: Virus scanner %d didn't finish after %d seconds; terminating.";

// Runs of one scanner on a message that gives an unlisted exit code, and the
// pause between them; the wait in steps while MAXATONCE copies run; files
// handed to the built-in engine per message.
constexpr int kScannerAttempts = 5;
constexpr int kScannerRetryDelayMs = 2000;
constexpr int kScannerSlotPollMs = 300;
constexpr int kAvgFilesPerMessage = 10;

// Starts of a program (a scanner, a test program) whose new process ended
// before it was set up, and the pause between them (Windows).
constexpr int kProcessStartAttempts = 3;
constexpr int kProcessStartRetryDelayMs = 50;

// The longest wait for a free scanner slot (MAXATONCE); past it the scan is
// an error.
constexpr int kScannerSlotWaitMs = 120000;
// Bytes of a scanner's report.txt read for its REPORT text.
constexpr std::size_t kScannerReportLimit = 8190;
// Bytes of part files kept in memory for one message; past it they go to the
// work folder on disk.
constexpr std::int64_t kWorkMemoryLimit = 16ll << 20;

// ---------------------------------------------------------------------------
// Junk-mail tests: external programs and DNS work per message
// ---------------------------------------------------------------------------

// WHITELIST lines kept; the list keeps its first entries and later lines are
// dropped.
constexpr int kMaxWhitelists = 200;
constexpr char kWhitelistsFullLog[] = "WARNING: Max whitelists hit.  Some whitelists will not be processed!";
// IPBYPASS lines kept; later lines are dropped.
constexpr int kMaxIpBypass = 99;
constexpr char kIpBypassFullLog[] = "Maximum number of IPBYPASS lines reached";

// Header lines of the junk-mail header pass and the Received walk:
// characters of one physical line with its line end, and of a header
// assembled from its continuations (a continuation that would pass it is
// left out).
constexpr std::size_t kReceivedLineLimit = 4095;
constexpr std::size_t kReceivedAssembledLimit = 8189;
// Text inside one pair of parentheses of a Received header searched for the
// connecting address.
constexpr std::size_t kReceivedParenLimit = 1023;
// Characters of a Message-Id header examined by the header checks.
constexpr std::size_t kMessageIdCheckLimit = 1024;
// The codes test decodes the first 999 bytes of the body; the base64 test
// looks 200 characters either side of the Content-Transfer-Encoding line.
constexpr std::size_t kCodesBodyLimit = 999;
constexpr std::size_t kBase64Window = 200;
// Subject characters decoded for the filter files (more logs a warning).
constexpr std::size_t kSubjectDecodeLimit = 9999;
constexpr char kSubjectDecodeLog[] = "WARNING decoding %-.500s";
// The recipient list of the filter files' recipient rules: entries are added
// while the text stays under 8000 characters.
constexpr std::size_t kFilterRecipsLimit = 8000;

// Filter files: one regular-expression run stops at these PCRE2 match and
// depth limits; a rule that needs more counts as not matching, with its PCRE
// error logged. The decoded copy of a base64 text part and the tag-free copy
// of the body appended to the filter text are held to these sizes; a decoded
// line is read in pieces of 1000 characters.
constexpr std::uint32_t kRegexMatchLimit = 1000000;
constexpr std::uint32_t kRegexDepthLimit = 5000;
constexpr char kRegexErrorLog[] = "PCRE Error %d line %d while matching %.*s";
constexpr std::size_t kFilterDecodedRoom = 16383;
constexpr std::size_t kFilterTagFreeRoom = 16384;
constexpr std::size_t kFilterDecodeLineLimit = 1000;
// Compiled expressions kept; a cache that reaches this is emptied.
constexpr std::size_t kRegexCacheEntries = 20000;

// global.CFG values: an external or bitmask command longer than 255
// characters is cut to 254; the parameter of every other test keeps 127.
// Default actions keep 256 characters of an address (COPYTO, MAILBOX,
// ROUTETO), 800 of a text (WARN, FOOTER, HEADER, COPYFILE), 64 of a subject
// tag and 1000 of a HOLD folder.
constexpr std::size_t kTestCommandLimit = 255;
constexpr std::size_t kTestCommandCut = 254;
constexpr std::size_t kTestWordParamLimit = 127;
constexpr std::size_t kDefaultAddressParamLimit = 256;
constexpr std::size_t kDefaultTextParamLimit = 800;
constexpr std::size_t kDefaultSubjectParamLimit = 64;
constexpr std::size_t kDefaultHoldParamLimit = 1000;

// Expanded text of one word of an external program's command line.
constexpr std::size_t kExternalWordCapacity = 4096;

// External test programs: the longest run, in seconds. A program that runs
// longer is stopped (its whole process group) and its exit code counts as 0:
// the test does not fire, as with every other lookup that gives no answer.
constexpr int kExternalProgramSeconds = 300;
constexpr char kExternalTimeoutLog[] = "ERROR: External program %s didn't finish quick enough; terminating.";
constexpr char kBitmaskTimeoutLog[] = "ERROR: Bitmask master program %s didn't finish quick enough; terminating.";

// DNS work per message. Each question waits at most its wait; the dnsbl
// questions of a message share one overall budget and the SPF evaluation has
// its own; SPF follows at most 10 DNS terms, 10 names a term, 10 CNAME steps
// and 10 levels of include/redirect (past a term, level or exchange limit the
// result is UNKNOWN; PTR names past the limit are ignored). All in seconds
// where a time.
constexpr int kBlocklistWaitSeconds = 5;
constexpr int kBlocklistTextWaitSeconds = 3;
constexpr int kDnsblBudgetSeconds = 25;
constexpr int kBuiltinWaitSeconds = 5;
constexpr int kBuiltinTextWaitSeconds = 3;
constexpr int kReverseWaitSeconds = 5;
constexpr int kReverseRetryWaitSeconds = 3;
constexpr int kMxWaitSeconds = 6;
constexpr int kMxTextWaitSeconds = 3;
constexpr int kSpfWaitSeconds = 3;
constexpr int kSpfRecordWaitSeconds = 6;
constexpr int kSpfBudgetSeconds = 30;
constexpr int kSpfMaxCnameRounds = 10;
constexpr int kSpfMaxDnsTerms = 10;
constexpr int kSpfMaxNamesPerTerm = 10;
constexpr int kSpfMaxDepth = 10;
// Characters kept of one macro expansion.
constexpr std::size_t kSpfMaxExpansion = 1023;

// ---------------------------------------------------------------------------
// DNS client
// ---------------------------------------------------------------------------

// Records parsed from one reply; a reply that counts more in any section is
// read as one without records.
constexpr int kDnsMaxRecords = 32;
constexpr int kDnsReplyCapacity = 8192;
constexpr int kDnsMaxNameLength = 253;
constexpr int kDnsMaxLabelLength = 63;
constexpr int kDnsMaxLabels = 40;
// Labels of a name in a reply's records, and the text of a decoded name
// (control characters shown as \ddd); a name with more ends the parse.
constexpr int kDnsMaxRecordLabels = 255;
constexpr std::size_t kDnsDecodedNameWidth = 1024;
// Compression pointers followed in one name; record data longer than 512
// bytes ends the parse ("Error: length of %d too long."); strings kept of one
// TXT record.
constexpr int kDnsMaxPointers = 20;
constexpr int kDnsMaxRecordData = 512;
constexpr char kDnsRecordTooLongLog[] = "Error: length of %d too long.";
constexpr int kDnsMaxTxtStrings = 20;
// The wait of callers that name none, in seconds.
constexpr int kDnsDefaultWait = 3;

// ---------------------------------------------------------------------------
// Outgoing spam
// ---------------------------------------------------------------------------

constexpr int kMaxAllowedIps = 100;
constexpr int kMaxAllowedAddresses = 100;
constexpr int kRecentMessageCount = 100;
constexpr int kRecentVirusLineCount = 100;
constexpr int kRelayTableSize = 5000;
// Rounds of moves that release one held message back into the spool.
constexpr int kRelayReleaseTries = 100;
// Outgoing-spam holds: the tries after the first and their pause of each
// move into a hold folder; tries and pause of a move into the error folder.
constexpr int kRelayHoldMoveTries = 300;
constexpr int kRelayHoldMoveDelayMs = 100;
constexpr int kErrorFolderMoveTries = 100;
constexpr int kErrorFolderMoveDelayMs = 10;
// Entries of each list shown in the status file.
constexpr int kConsoleListLines = 10;

// ---------------------------------------------------------------------------
// Actions and templates
// ---------------------------------------------------------------------------

// Characters of a list value (recipients and the like) in a variable.
constexpr std::size_t kVariableListLimit = 1000;
// A test count above this is taken as a corrupted test table: the expansion
// logs it and counts no tests.
constexpr int kTestCountSanityLimit = 10000;
constexpr char kTestCountCorruptLog[] = "ERROR: nTests corrupted (1b): %x, %s";
// global.CFG is read up to that many tests, so the check above never fires
// for a table the reader built; the later definitions are dropped, logged once.
constexpr char kTestsFullLog[] = "WARNING: Maximum number of tests (%d) reached.  Later tests will not be processed!";

// Action files: the parameter of an action line keeps 1000 printable
// characters; the address whose files are loaded keeps 127.
constexpr std::size_t kActionLineParamLimit = 1000;
constexpr std::size_t kActionAddressLimit = 127;
// The From line of a notification template keeps 1024 characters.
constexpr std::size_t kNotifyFromLimit = 1024;

// REDIRECT lines followed from one action file into the next.
constexpr int kMaxRedirects = 10;
constexpr char kRedirectDepthLog[] = "Warning: Could not redirect %s to file %s: more than %d redirections";

// The recipients left after a DELETE when STOPPROCESSINGONFIRSTDELETE is on
// are named in one line of under 3000 characters.
constexpr std::size_t kDeletedRestLimit = 3000;
// A HEADER action's text is added to the body header while both, with the
// line end, fit in the body header's field.
constexpr char kBodyHeaderTooLongLog[] = "WARNING: Very long header: ahlen=%d adlen=%d ah=%.100s ad=%.100s";
// Message alteration: an unfolded header is collected up to 4095 characters
// and parsed from its first 1023; a boundary keeps 1000 characters.
constexpr std::size_t kAlterUnfoldLimit = 4096;
constexpr std::size_t kAlterHeaderParseLimit = 1023;
constexpr std::size_t kAlterBoundaryLimit = 1000;

// Notification templates: an expanded line keeps 40959 characters; the body
// stays under 65536 bytes (lines that would pass it are dropped).
constexpr std::size_t kNotifyTemplateLine = 40960;
constexpr std::size_t kNotifyBodyLimit = 65536;
// The spamattach.eml template is read up to 8191 bytes and its expansion
// kept to 8191 characters.
constexpr std::size_t kAttachTemplateSize = 8192;

// Hold moves: tried every 2 seconds for 60 seconds.
constexpr int kHoldRetryMs = 2000;
constexpr int kHoldRetryLimitMs = 60000;

// Confirmation requests: tries and delay of the moves into and out of the
// confirmation folder; the body of the request kept for %CONFIRMREQUEST%;
// the size confirm.eml is read up to; the expanded confirmation text; the
// longest number in a reply that can be one of ours.
constexpr int kConfirmMoveTries = 100;
constexpr int kConfirmMoveDelayMs = 100;
constexpr std::size_t kConfirmRequestLimit = 2045;
constexpr std::size_t kConfirmTemplateLimit = 4096;
constexpr std::size_t kConfirmTextCapacity = 16384;
constexpr std::size_t kConfirmMaxNumber = 200;

// ---------------------------------------------------------------------------
// Virus database download
// ---------------------------------------------------------------------------

// The largest database file accepted, the wait of each network step, and the
// names read from the server's list.
constexpr long long kAvgMaxFileBytes = 512LL * 1024 * 1024;
constexpr int kAvgIoTimeoutMs = 60000;
constexpr int kAvgMaxNames = 10;

// ---------------------------------------------------------------------------
// Service
// ---------------------------------------------------------------------------

// THREADS is at least 1; AVGUPDATEFREQHRS is held to 1 to 24 hours.
constexpr int kMinThreads = 1;
constexpr int kAvgUpdateMinHours = 1;
constexpr int kAvgUpdateMaxHours = 24;
// Characters of the program path (ImagePath) kept, as Windows keeps a path.
constexpr std::size_t kImagePathLimit = 260;
// Waits for running workers: before the day's block-list file changes, the
// virus databases are reloaded or the work folder is set aside (seconds);
// at a stop (seconds); for a relay monitor still running at the end (ms).
constexpr int kDrainWaitSeconds = 300;
constexpr int kStopWaitSeconds = 60;
constexpr int kMonitorStopWaitMs = 30000;
// Names tried for a new unique folder (Windows; POSIX has mkdtemp).
constexpr int kUniqueFolderTries = 100;
// The fault guards: the alternate signal stack, and what a crash report
// keeps of the faulting thread's stack (frames walked, bytes copied).
constexpr std::size_t kFaultAltStackSize = 128 * 1024;
constexpr int kCrashStackFrames = 64;
constexpr std::size_t kCrashRawStackBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Field widths
// ---------------------------------------------------------------------------

// The fixed texts of the per-message and process-wide records. A width
// counts the terminator (FixedText<N> holds N - 1 characters): a longer value
// is cut to fit, and an addition that would pass the width is skipped whole.

// Paths: the installation, spool, work and hold folders and their files, the
// mail server's files, the parts of the work folder, the whitelist reason
// (it names the file that whitelisted the message).
constexpr std::size_t kPathWidth = 1028;
constexpr std::size_t kWhitelistReasonWidth = 1028;
// Log file paths; a scanner's command line.
constexpr std::size_t kLogPathWidth = 1025;
constexpr std::size_t kScannerCommandWidth = 1025;
// TEMPDIR of Virus.CFG, a Windows path.
constexpr std::size_t kTempDirWidth = 260;

// Envelope values: every address and host name (the sender and its domain,
// the SMTP hosts, the authenticated user, each recipient, the relay key of a
// sender); the HELO name.
constexpr std::size_t kAddressWidth = 130;
constexpr std::size_t kHeloWidth = 512;
// Values taken from the data file's headers; the Subject line of the
// junk-mail tests has the same width.
constexpr std::size_t kFromHeaderWidth = 256;
constexpr std::size_t kReceivedIdWidth = 64;
constexpr std::size_t kMessageIdWidth = 128;
constexpr std::size_t kSubjectWidth = 512;
// A dotted IPv4 address; an address with its prefix ("a.b.c.d/nn").
constexpr std::size_t kIpTextWidth = 16;
constexpr std::size_t kIpRangeWidth = 19;

// The mail server's host name and DNS server; the COPYALL account.
constexpr std::size_t kMailHostWidth = 256;
constexpr std::size_t kCopyAllAccountWidth = 64;

// Worker arguments: each argument and the whole argument text; the data
// file's name and the message's name.
constexpr std::size_t kArgWidth = 1024;
constexpr std::size_t kArgStringWidth = 2048;
constexpr std::size_t kDataFileNameWidth = 128;
constexpr std::size_t kMessageNameWidth = 256;
// Logs: the junk-mail line buffer (written out before it passes
// kJunkLogBufferLimit) and the last line written; the event-log text.
constexpr std::size_t kJunkLogBufferWidth = 16384;
constexpr std::size_t kLastLogLineWidth = 2048;
constexpr std::size_t kEventTextWidth = kEventTextLimit + 1;
// Main configuration: AVGUPDATESERVER; BANCHARSET names, 99 at most (later
// lines are ignored).
constexpr std::size_t kAvgServerWidth = 256;
constexpr std::size_t kCharsetNameWidth = 32;
constexpr int kMaxBannedCharsets = 99;
// The service's name.
constexpr std::size_t kServiceNameWidth = 64;

// DNS: names and record texts; the type name of a record; the error text of
// a question.
constexpr std::size_t kDnsTextWidth = 256;
constexpr std::size_t kDnsTypeNameWidth = 18;
constexpr std::size_t kDnsErrorWidth = 1024;

// Junk-mail tests: the fields of one configured test; a WHITELIST line's
// kind word and value; an action parameter (default and per-recipient
// actions, the subject tag: 1000 characters).
constexpr std::size_t kTestNameWidth = 64;
constexpr char kTestNameCutLog[] = "Warning: test name %.*s is longer than %d characters; cut";
constexpr std::size_t kTestTypeWidth = 16;
constexpr std::size_t kTestParamWidth = 256;
constexpr std::size_t kTestSecondParamWidth = 64;
constexpr std::size_t kTestResultWidth = 256;
constexpr std::size_t kWhitelistKindWidth = 16;
constexpr std::size_t kWhitelistValueWidth = 65;
constexpr std::size_t kActionParamWidth = 1001;
// The DNS server of the junk-mail lookups (a DNS line of global.CFG).
constexpr std::size_t kJunkDnsServerWidth = 121;
// Header-line blocks: XINHEADER, XOUTHEADER and the lines added to a
// message; HIDETESTS; the Message Sniffer header lines.
constexpr std::size_t kHeaderLinesWidth = 4096;
constexpr char kHeaderBlockFullLog[] = "%s: no room left for %.*s";
constexpr std::size_t kHideTestsWidth = 2048;
constexpr std::size_t kSnfHeaderWidth = 1024;
// The Received walk's reverse-DNS name; the country lookups: a country's
// name and the chain of hop countries.
constexpr std::size_t kReverseDnsWidth = 64;
constexpr std::size_t kCountryNameWidth = 64;
constexpr std::size_t kCountryChainWidth = 128;
// The text the test runner collects from the message; the decoded subject of
// the filter files.
constexpr std::size_t kCollectedTextWidth = 32768;
constexpr std::size_t kDecodedSubjectWidth = 256;
// SPF: every name, address and record text of the evaluation; its report.
constexpr std::size_t kSpfTextWidth = 1024;
constexpr std::size_t kSpfReportWidth = 16380;
// DAISYCHAIN texts of global.CFG and Virus.CFG.
constexpr std::size_t kDaisyChainWidth = 256;

// Actions: %RANDOMSTRING%, %CONFIRMREQUEST%; the recipients already
// processed; the footer and body header of the rewrite; the boundaries of
// the rewritten message.
constexpr std::size_t kRandomStringWidth = 64;
constexpr std::size_t kConfirmRequestWidth = 2048;
constexpr std::size_t kProcessedRecipientsWidth = 512;
constexpr std::size_t kFooterWidth = 8192;
constexpr std::size_t kBodyHeaderWidth = 4000;
constexpr std::size_t kRewriteBoundaryWidth = 1004;

// Outgoing spam and the virus lists: an address of an allow list; the
// sender, recipient and subject of a recent message, and a recent virus line.
constexpr std::size_t kListAddressWidth = 128;
constexpr std::size_t kRecentTextWidth = 128;

// Virus engine: the REPORT text of a scanner; an extension (SKIPEXT, BANEXT,
// AAV_BOUNCEEXT) and the extension that banned or bounced the message; a
// BANNAME name; a FORGINGVIRUS name.
constexpr std::size_t kReportParseWidth = 64;
constexpr std::size_t kExtWidth = 10;
constexpr std::size_t kExtTextWidth = 11;
constexpr std::size_t kBannedNameWidth = 100;
constexpr std::size_t kForgingVirusWidth = 30;
// One MIME part: its encoding, content type, name (also the attachment a
// virus was found in), boundary (also the boundary being walked), extension;
// the name of a file in the work folder.
constexpr std::size_t kPartEncodingWidth = 64;
constexpr std::size_t kPartContentTypeWidth = 64;
constexpr std::size_t kPartNameWidth = 256;
constexpr std::size_t kBoundaryWidth = 128;
constexpr std::size_t kExtensionWidth = 16;
constexpr std::size_t kWorkFileNameWidth = 136;
// The virus footers and subject note; the virus name, the scan summary, the
// X-Brellum-Virus line; the reference of the message engine's verdict.
constexpr std::size_t kVirusFooterWidth = 4096;
constexpr std::size_t kVirusSubjectWidth = 512;
constexpr std::size_t kVirusNameWidth = 128;
constexpr std::size_t kScanSummaryWidth = 1024;
constexpr std::size_t kVirusHeaderLineWidth = 512;
constexpr std::size_t kRefIdWidth = 1024;
