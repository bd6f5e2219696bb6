// Virus.CFG, the skip rules and the per-domain / per-user exclusion files.
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"
#include "virus/virus.h"

namespace {

// Turns the lines of Virus.CFG into settings in the message context and then decides, per message,
// whether scanning or the vulnerability tests are switched off. LoadVirusConfiguration feeds each
// normalised line to ApplyVirusSettingLine, which fills scalar settings, the scanner table and the
// lists behind ctx.virusLists. IsVirusScanSkipped and ApplyVulnerabilityAllowLists work from those
// results, so the configuration must be loaded first. The domain and user exclusion files are read
// anew on each check that gets that far.
const char* const kVulnerabilityNames[kVulnCount] = {
    "MIMESEGMIMEPOST", "OBJECTDATA",       "OLCR",           "OLSPACEGAP",         "OLBLANKFOLDING", "OLMIMEHEADER",
    "OLMIMESEGMIMEPRE", "OLLONGBOUNDARY", "OLBOUNDARYSPACEGAP", "OLLONGFILENAME", "NONSTANDARDHDR",
};

std::string ProductPath(std::string_view name) {
    return JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), name);
}

// A configured path: absolute as given (a drive, or a leading separator),
// else below the installation folder.
std::string ConfigPath(std::string_view value) {
    // A colon anywhere marks the value as absolute, not just one behind a drive letter. A plain
    // value such as logs is placed below the installation folder.
    if (value.find(':') != std::string_view::npos || (!value.empty() && value.front() == kPathSeparator))
        return std::string(value);
    return JoinPath(Globals().installDir.view(), value);
}

// The text of the line after its first word and the blank behind it.
std::string_view RestOfLine(std::string_view line) {
    // Cuts at the first blank only, so further blanks stay in the result. A line of one word gives
    // an empty view.
    std::size_t sp = line.find(' ');
    return sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

// Printable characters and blanks from the start (the "[!-~ ]" scan set).
std::string_view Printable(std::string_view s, std::size_t max) {
    std::size_t i = 0;
    while (i < s.size() && i < max && s[i] >= ' ' && s[i] <= '~') ++i;
    // The result is a view into the caller's text, cut at the first tab, control character or
    // non-ASCII byte, or at max characters.
    return s.substr(0, i);
}

bool IsOn(std::string_view w) { return EqualsNoCase(w, "ON"); }
bool IsOff(std::string_view w) { return EqualsNoCase(w, "OFF"); }

// The scanner number of a numbered keyword (SCANFILE2); 0 when the keyword
// does not match, -1 when the number is out of range.
int NumberedKeyword(std::string_view word, std::string_view keyword) {
    // Matches by prefix, so what follows the keyword is taken as the number. The result counts
    // from 1 and callers index with n - 1.
    if (!StartsWithNoCase(word, keyword)) return 0;
    std::string_view digits = word.substr(keyword.size());
    int n = ParseInt(digits);
    // Numbers below 1 count as scanner 1, so SCANFILE0 and SCANFILE1 mean the same scanner.
    if (n < 1) n = 1;
    if (n > kMaxScanners) return -1;
    return n;
}

// Appends while there is room; after that each new value replaces the last slot. With max 3, the
// values a, b, c, d leave a, b, d, and count stays at 3. max must be at least 1.
template <class List>
void AppendOverwritingLast(List& list, int& count, int max, std::string_view value) {
    if (count >= max) {
        list[max - 1] = value;
        return;
    }
    list[count++] = value;
}

// Replaces the first run of at least four # marks with today's date. Four marks give month and
// day, so av####.log becomes av0305.log on 5 March; up to four more marks make room for the year.
// Without such a run the path comes back unchanged.
std::string DatedLogPath(std::string value) {
    std::size_t at = value.find("####");
    if (at == std::string::npos) return value;
    LocalTime t = GetLocalTime();
    std::string date = FormatString("%-2.2d%-2.2d%-2.2d", t.month, t.day, t.year);
    std::size_t end = at + 4;
    // Counts at most four marks beyond the first four, so a ninth mark would stay in the name.
    std::size_t extra = 0;
    while (extra < 4 && end + extra < value.size() && value[end + extra] == '#') ++extra;
    value.replace(at, 4 + extra, date.substr(0, 4 + extra));
    return value;
}

// Handles the numbered scanner keywords. The prefixes are tried in turn, and NumberedKeyword's 0
// means try the next while a negative number means the keyword fits but the scanner does not
// exist. The caller guarantees at least one word in w.
void ApplyScannerLine(MessageContext& ctx, std::string_view line, std::string_view* w, std::size_t words) {
    std::string_view key = w[0];
    int n;
    std::string l(line);
    if ((n = NumberedKeyword(key, "SCANFILE")) != 0) {
        if (n < 0) {
            LogVirusLine(ctx, kLineNormal, 20, "WARNING: Only scanners 1 to %d can be set; ignoring [%s]", kMaxScanners,
                         l.c_str());
            return;
        }
        ScannerDefinition& s = ctx.scanners[n - 1];
        // Takes the whole rest of the line, not just the second word, because the command carries
        // its parameters behind the program.
        s.command = Printable(RestOfLine(line), s.command.capacity());
        // Nine characters cover SCANFILE and one blank. The size test keeps the pointer inside a
        // line that is shorter than that.
        LogVirusLine(ctx, kLineNormal, 100, "Setting Scan File %d to %s.", n, l.size() > 9 ? l.c_str() + 9 : "");
        std::size_t dot = s.command.view().find('.');
        std::size_t space = s.command.view().find(' ');
        // Looks for a blank before the first dot. In scan.exe /a the dot comes first and nothing
        // is logged; in my scan.exe the blank does. A program name without a dot but with
        // parameters is reported too. The command is kept in each case.
        if (space != std::string_view::npos && (dot == std::string_view::npos || space < dot))
            LogVirusLine(ctx, kLineNormal, 20, "ERROR: SCANFILE option must not have any spaces in the pathname");
        // Counts the accepted SCANFILE lines, not the highest scanner number, so
        // LoadVirusConfiguration caps it before using it as a bound.
        ++ctx.scannerCount;
        return;
    }
    bool virus = false;
    if ((n = NumberedKeyword(key, "VIRUSCODE")) != 0)
        virus = true;
    else if ((n = NumberedKeyword(key, "OKCODE")) == 0) {
        if ((n = NumberedKeyword(key, "REPORT")) == 0) return;
        if (n < 0) {
            LogVirusLine(ctx, kLineNormal, 20, "WARNING: Only scanners 1 to %d can be set; ignoring [%s]", kMaxScanners,
                         l.c_str());
            return;
        }
        // Keeps at most 64 characters, and blanks inside the text survive.
        ctx.scanners[n - 1].reportParse = Printable(RestOfLine(line), 64);
        LogVirusLine(ctx, kLineNormal, 100, "CFG: Setting report parse %d to %s.", n,
                     ctx.scanners[n - 1].reportParse.c_str());
        return;
    }
    // One range check serves both VIRUSCODE and OKCODE, whose number is still in n here.
    if (n < 0) {
        LogVirusLine(ctx, kLineNormal, 20, "WARNING: Only scanners 1 to %d can be set; ignoring [%s]", kMaxScanners,
                     l.c_str());
        return;
    }
    std::string value(words > 1 ? w[1] : std::string_view());
    int code = ParseInt(value);
    ScannerDefinition& s = ctx.scanners[n - 1];
    // A zero is accepted as a virus code only when the value starts with the digit 0. Otherwise a
    // missing value or a word such as abc would turn code 0 into a virus report.
    if (virus && code == 0 && (value.empty() || value[0] != '0')) {
        LogVirusLine(ctx, kLineNormal, 20, "WARNING: BOGUS VIRUSCODE LINE [%s]", value.c_str());
        return;
    }
    // From here on both keywords share the code; only the list and its counter differ.
    int& count = virus ? s.virusCodeCount : s.okCodeCount;
    int* codes = virus ? s.virusCodes : s.okCodes;
    // Further codes are dropped and the earlier ones kept, unlike the lists that overwrite their
    // last slot.
    if (count >= kMaxScannerCodes) {
        LogVirusLine(ctx, kLineNormal, 20, "WARNING: More than %d codes for scanner %d; ignoring [%s]", kMaxScannerCodes,
                     n, l.c_str());
        return;
    }
    codes[count++] = code;
}

}  // namespace

// Compares the first word with each keyword and applies the matching one; an unknown keyword
// changes nothing. Many switches react to only one of ON and OFF, so the other word leaves the
// current value as it is. ctx.virusLists must already point to the lists.
void ApplyVirusSettingLine(MessageContext& ctx, std::string_view line) {
    std::string_view w[4];
    std::size_t words = SplitWords(line, w, 4);
    // Must come before w[0] is used, since a line of blanks has no first word.
    if (words == 0) return;
    std::string_view key = w[0];
    std::string_view value = words > 1 ? w[1] : std::string_view();
    // The log calls need terminated text, and a view into the middle of the line has no terminator
    // of its own.
    std::string val(value);
    // Keeps everything behind the keyword, for settings whose text may contain blanks, such as
    // BANNAME, SUBJECT and DAISYCHAIN; value holds the second word only.
    std::string rest(RestOfLine(line));
    VirusLists& lists = *ctx.virusLists;
    auto is = [&](const char* k) { return EqualsNoCase(key, k); };

    // These four are tested by prefix because a scanner number may follow the keyword. The
    // remaining keywords must match whole.
    if (StartsWithNoCase(key, "SCANFILE") || StartsWithNoCase(key, "VIRUSCODE") || StartsWithNoCase(key, "OKCODE") ||
        StartsWithNoCase(key, "REPORT")) {
        ApplyScannerLine(ctx, line, w, words);
    } else if (is("MAXATONCE")) {
        ctx.maxAtOnce = ParseInt(value);
        LogVirusLine(ctx, kLineNormal, 100, "Setting MAXATONCE to %d.", ctx.maxAtOnce);
    } else if (is("LOGFILE")) {
        // The folder is resolved first and the # marks are replaced in the full path, so the date
        // may also appear in a folder name.
        std::string path = DatedLogPath(ConfigPath(value));
        ctx.virusLogPath = path;
        PrintDiagnostic("           Log File: %s - Path is %s.\n\n", path.c_str(),
                        IsLogFolderValid(path) ? "Valid" : "** Invalid **");
        LogVirusLine(ctx, kLineNormal, 100, "Setting Brellum Virus log file to %s.", ctx.virusLogPath.c_str());
    } else if (is("CONSOLE")) {
        if (IsOn(value)) LogVirusLine(ctx, kLineNormal, 100, "Console turned ON");
        if (IsOff(value)) LogVirusLine(ctx, kLineNormal, 100, "Console turned OFF");
    } else if (is("LOGLEVEL")) {
        // The virus log has no NONE level.
        const int level = EqualsNoCase(value, "NONE") ? -1 : LogLevelOfWord(value);
        // A negative level stands for an unknown word and for NONE; both fall through to level 50
        // below.
        if (level >= 0) {
            ctx.virusLogLevel = level;
            const std::string word = ToUpper(value);
            LogVirusLine(ctx, kLineNormal, 20, "Log Level set to %s", word.c_str());
            return;
        }
        ctx.virusLogLevel = 50;
        LogVirusLine(ctx, kLineNormal, 20, "Warning: Log Level in CFG file invalid; setting to HIGH level.");
    } else if (is("VIRDIR")) {
        ctx.virusQuarantineDir = ConfigPath(value);
        CreateFolders(ctx.virusQuarantineDir.view());
        LogVirusLine(ctx, kLineNormal, 100, "Setting virus directory to: %s", ctx.virusQuarantineDir.c_str());
    } else if (is("LOG_OK")) {
        if (EqualsNoCase(value, "NONE")) {
            ctx.logVirusOn = 0;
            LogVirusLine(ctx, kLineNormal, 100, "CFG: Setting LOG_OK level to %s", val.c_str());
        }
    } else if (is("INCOMING") || is("OUTGOING")) {
        bool in = is("INCOMING");
        // The flags mean do not scan, so OFF sets the bit and ON clears it. Any other word leaves
        // the direction as it was.
        int bit = in ? kVirusNoIncoming : kVirusNoOutgoing;
        if (IsOff(value)) {
            ctx.virusScanFlags |= bit;
            LogVirusLine(ctx, kLineNormal, 100, in ? "Incoming E-mail scanning turned OFF" : "Outgoing E-mail scanning turned OFF");
        } else if (IsOn(value)) {
            ctx.virusScanFlags &= ~bit;
            LogVirusLine(ctx, kLineNormal, 100, in ? "Incoming E-mail scanning turned ON" : "Outgoing E-mail scanning turned ON");
        }
    } else if (is("SKIPEXT")) {
        AppendOverwritingLast(lists.skipExts, lists.skipExtCount, kMaxExtList, value);
    } else if (is("BANEXT")) {
        AppendOverwritingLast(lists.banExts, lists.banExtCount, kMaxExtList, value);
        // EZIP goes into the extension list like the others and also sets the flag for encrypted
        // archives.
        if (EqualsNoCase(value, "EZIP")) ctx.banEncryptedZip = 1;
    } else if (is("BANNAME")) {
        // Uses the rest of the line, because a file name may contain blanks.
        AppendOverwritingLast(lists.bannedNames, lists.bannedNameCount, kMaxNameList, rest);
    } else if (is("ONACCESS")) {
        if (IsOn(value))
            ctx.onAccess = 1;
        else if (IsOff(value))
            ctx.onAccess = 0;
        else
            LogVirusLine(ctx, kLineNormal, 20, "WARNING: ONACCESS should be ON or OFF; not %s.", val.c_str());
    } else if (is("SCANNERTIMEOUT")) {
        int seconds = ParseInt(value);
        if (seconds >= kMinScannerTimeoutSeconds) {
            // Milliseconds must fit a 32-bit int, whose largest value is 2147483647. 2147483
            // seconds give 2147483000, while one second more would overflow, so larger values are
            // held there.
            ctx.scannerTimeoutMs = seconds > 2147483 ? 2147483000 : seconds * 1000;
            LogVirusLine(ctx, kLineNormal, 100, "Setting scanner timeout to %d seconds", seconds);
        } else {
            LogVirusLine(ctx, kLineNormal, 20, "WARNING: Not Setting scanner timeout to %d seconds; 10 is minimum", seconds);
        }
    } else if (is("EXITSCANONVIRUSDETECT")) {
        if (IsOn(value)) ctx.exitScanOnVirus = 1;
    } else if (is("PRESCAN")) {
        if (IsOn(value)) ctx.prescan = 1;
    } else if (is("BANCLSID")) {
        if (IsOn(value)) ctx.banClsid = 1;
    } else if (is("BANCRVIRUSES")) {
        if (IsOff(value)) ctx.checkVulnerabilities = 0;
    } else if (is("BUILTINSCANNER")) {
        if (IsOn(value)) Globals().builtinScanner = 1;
        if (IsOff(value)) Globals().builtinScanner = 0;
    } else if (is("FOOTERIN") || is("FOOTEROUT")) {
        // Drops the blanks before the text and the line end behind it; exactly one line break is
        // added again when the footer is extended.
        std::string_view text = TrimLineEnd(SkipBlanks(RestOfLine(line)));
        std::string t(text);
        LogVirusLine(ctx, kLineNormal, 100, "%s", t.c_str());
        FixedText<kVirusFooterWidth>& footer = is("FOOTERIN") ? ctx.virusFooterIn : ctx.virusFooterOut;
        // Each FOOTERIN or FOOTEROUT line adds one line to its footer, so the order in the file is
        // the order in the mail.
        if (!footer.append(t + "\r\n"))
            LogVirusLine(ctx, kLineNormal, 20, "WARNING: Footer longer than %d characters; line ignored",
                         static_cast<int>(footer.capacity()));
    } else if (is("DELETEVIRUSES")) {
        if (IsOn(value)) ctx.deleteViruses = 1;
    } else if (is("DELETEVULNERABILITIES")) {
        if (IsOn(value)) ctx.deleteVulnerabilities = 1;
    } else if (is("SLEEP")) {
        int seconds = ParseInt(value);
        // Has the same upper bound as the scanner timeout, to keep the product within an int.
        ctx.sleepMs = seconds > 2147483 ? 2147483000 : seconds * 1000;
    } else if (is("DELIVERERRORS")) {
        if (IsOn(value)) ctx.deliverErrors = 1;
    } else if (is("TEMPDIR")) {
        std::string path = ConfigPath(value);
        // Removes one trailing separator, but leaves a path that consists of the separator alone,
        // which would otherwise become empty.
        if (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
        ctx.tempDir = path;
        LogVirusLine(ctx, kLineNormal, 100, "TD set to %s.", ctx.tempDir.c_str());
    } else if (is("AAV_BOUNCEEXT")) {
        LogVirusLine(ctx, kLineNormal, 100, "Got BOUNCEEXT");
        std::string_view r = RestOfLine(line);
        // Has one slot more than the list, so that a single line with too many extensions still
        // produces a warning.
        std::string_view tokens[kMaxExtList + 1];
        std::size_t count = SplitWords(r, tokens, kMaxExtList + 1);
        for (std::size_t i = 0; i < count; ++i) {
            std::string tok(tokens[i]);
            if (lists.bounceExtCount >= kMaxExtList) {
                LogVirusLine(ctx, kLineNormal, 20, "WARNING: More than %d AAV_BOUNCEEXT extensions; %s ignored",
                             kMaxExtList, tok.c_str());
                // Goes on instead of stopping, so that each surplus word split from the line is
                // named in the log.
                continue;
            }
            lists.bounceExts[lists.bounceExtCount++] = tok;
            LogVirusLine(ctx, kLineNormal, 100, "Token=%s.", tok.c_str());
        }
    } else if (is("AAV_BOGUSEXT") || is("AAV_HIDDENEXE")) {
        bool bogus = is("AAV_BOGUSEXT");
        // Both keywords store the same codes: 0 ignores the case, 1 bounces and 2 treats it as a
        // virus. An invalid word keeps the earlier action.
        int& action = bogus ? ctx.bogusExtAction : ctx.hiddenExeAction;
        if (EqualsNoCase(value, "BOUNCE"))
            action = 1;
        else if (EqualsNoCase(value, "VIRUS"))
            action = 2;
        else if (EqualsNoCase(value, "IGNORE"))
            action = 0;
        else
            LogVirusLine(ctx, kLineNormal, 20, bogus ? "Invalid AAV_BOGUSEXT option" : "Invalid AAV_HIDDENEXE option");
    } else if (is("XSENDER")) {
        if (IsOn(value)) {
            // Bit 1 belongs to XSENDER and bit 2 to XSPOOLNAME, so both lines together give 3.
            ctx.virusXHeaderFlags |= 1;
            LogVirusLine(ctx, kLineNormal, 100, "CFG: Setting XSENDER to ON");
        }
    } else if (is("XSPOOLNAME")) {
        if (IsOn(value)) {
            ctx.virusXHeaderFlags |= 2;
            LogVirusLine(ctx, kLineNormal, 100, "CFG: Setting XSPOOLNAME to ON");
        }
    } else if (is("DAISYCHAIN")) {
        Globals().virusDaisyChain = rest;
        LogVirusLine(ctx, kLineNormal, 100, "Setting daisychain to %s.", rest.c_str());
    } else if (is("AVAFTERJM")) {
        if (IsOn(value)) {
            // The keyword is the reverse of the flag: ON clears virusFirst, and OFF does nothing.
            ctx.virusFirst = 0;
            LogVirusLine(ctx, kLineNormal, 100, "Setting AVAFTERJM to ON.");
        }
    } else if (is("NOAVSCANWEIGHT")) {
        ctx.noScanWeight = ParseInt(value);
        LogVirusLine(ctx, kLineNormal, 100, "CFG: Setting AVNOSCANWEIGHT = %d", ctx.noScanWeight);
    } else if (is("MISMATCHEDEXT")) {
        // Only a line of exactly two words counts; a trailing remark makes the line ineffective.
        if (words != 2) return;
        if (IsOn(value)) {
            ctx.mismatchedExtRule = 1;
            LOG_JUNK(ctx, 100, "CFG: Setting MISMATCHEDEXT to ON");
        } else if (IsOff(value)) {
            ctx.mismatchedExtRule = 0;
            LOG_JUNK(ctx, 100, "CFG: Setting MISMATCHEDEXT to OFF");
        }
    } else if (is("SUBJECT")) {
        // Adds to the subject already collected, so several SUBJECT lines are joined in file
        // order. Each contributes at most kVirusSubjectLineLimit characters.
        if (!ctx.virusSubject.append(std::string_view(rest).substr(0, kVirusSubjectLineLimit)))
            LogVirusLine(ctx, kLineNormal, 20, kVirusSubjectFullLog,
                         static_cast<int>(ctx.virusSubject.capacity()));
        LogVirusLine(ctx, kLineNormal, 100, "Setting SUBJECT to %s.", val.c_str());
    } else if (is("FORGINGVIRUS")) {
        // A full list keeps the names it has; a further line takes the last
        // slot, as in the other lists of this file.
        AppendOverwritingLast(lists.forgingViruses, lists.forgingVirusCount, kMaxForgingViruses, value);
        if (lists.forgingVirusCount >= kMaxForgingViruses)
            LogVirusLine(ctx, kLineNormal, 20, "Too many forging viruses listed");
    } else if (is("BANPARTIAL")) {
        if (IsOff(value)) {
            ctx.banPartial = 0;
            LogVirusLine(ctx, kLineNormal, 100, "Setting BANPARTIAL to OFF.");
        }
    } else if (is("AUTOFORGE")) {
        if (IsOff(value)) {
            // Clears the verdict along with the switch, so a verdict preset before this line does
            // not outlive it.
            ctx.autoForge = 0;
            ctx.forgingVerdict = 0;
            LogVirusLine(ctx, kLineNormal, 100, "Setting AUTOFORGE to OFF.");
        }
    } else if (is("BANZIPEXTS")) {
        if (IsOn(value)) ctx.banZipExts = 1;
    } else if (is("BANEZIPEXTS")) {
        if (IsOn(value)) ctx.banEzipExts = 1;
    } else if (is("ALLOWVULNERABILITY")) {
        for (int bit = 0; bit < kVulnCount; ++bit) {
            if (EqualsNoCase(value, kVulnerabilityNames[bit])) {
                // The position in kVulnerabilityNames is the bit number: OLCR is at index 2 and
                // sets the value 4. Reordering the names would therefore change what a configured
                // line allows.
                ctx.allowedVulnerabilities |= 1 << bit;
                LogVirusLine(ctx, kLineNormal, 100, "Allowing %s vulnerability", kVulnerabilityNames[bit]);
                break;
            }
        }
    } else if (is("ALLOWVULNERABILITIESFROM")) {
        // A full list gives up its last entry to the new address here, while the matching TO list
        // below refuses the new one.
        AppendOverwritingLast(lists.allowVulnerabilitiesFrom, lists.allowVulnerabilitiesFromCount, kMaxAddressList, value);
        LogVirusLine(ctx, kLineNormal, 100, "Allowing vulnerabilities from %s.", val.c_str());
    } else if (is("ALLOWVULNERABILITIESTO")) {
        if (lists.allowVulnerabilitiesToCount >= kMaxAddressList) {
            LogVirusLine(ctx, kLineNormal, 100, "Maximum number of ALLOWVULNERABILITIESTO lines reached.");
            LogVirusLine(ctx, kLineNormal, 100, "[ %s ] will not be allow Vulnerabilities.", val.c_str());
            return;
        }
        lists.allowVulnerabilitiesTo[lists.allowVulnerabilitiesToCount++] = value;
        LogVirusLine(ctx, kLineNormal, 100, "Allowing vulnerabilities to %s.", val.c_str());
    } else if (is("ALLOWEZIPTO") || is("ALLOWEZIPFROM")) {
        bool to = is("ALLOWEZIPTO");
        // Picks the list and its counter together, because the two must belong to the same
        // direction.
        auto& list = to ? lists.allowEzipTo : lists.allowEzipFrom;
        int& count = to ? lists.allowEzipToCount : lists.allowEzipFromCount;
        if (count >= kMaxAddressList) {
            LogVirusLine(ctx, kLineNormal, 100,
                         to ? "Maximum number of ALLOWEXIPTO lines reached" : "Maximum number of ALLOWEXIPFROM lines reached");
            LogVirusLine(ctx, kLineNormal, 100, "[ %s ] will not be allow EZIP", val.c_str());
            return;
        }
        list[count++] = value;
        LogVirusLine(ctx, kLineNormal, 100, to ? "Allow EZip To %s" : "Allow EZip From %s", val.c_str());
    }
}

// Reads the file line by line, then fills in the default virus code and writes a summary to the
// log and the diagnostics report. Without the file it clears the filter's bit and leaves the other
// settings alone.
int LoadVirusConfiguration(MessageContext& ctx) {
    std::string path = ProductPath("Virus.CFG");
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        ctx.enabledFilters &= ~kFilterVirus;
        PrintDiagnostic("Virus:     Not installed (no %s file).\n\n", path.c_str());
        return 0;
    }
    PrintDiagnostic("Virus:     Config file found (%s).\n", path.c_str());
    auto reader = std::make_unique<LineReader>(&file);
    FixedText<kConfigLineLimit + 1> line;
    while (reader->ReadLine(line)) {
        NormalizeConfigLine(line.data());
        // The normalising step edits the characters in place through data(), so this has to follow
        // before empty() and view() are used.
        line.sync();
        if (line.empty()) continue;
        ApplyVirusSettingLine(ctx, line.view());
    }
    // Comes after the last line, so that 13 is used only when no VIRUSCODE was set for the first
    // scanner and is not added to configured codes. The other scanners get no default.
    if (ctx.scanners[0].virusCodeCount == 0) {
        ctx.scanners[0].virusCodes[0] = 13;
        ctx.scanners[0].virusCodeCount = 1;
    }
    // More SCANFILE lines than scanners are possible, since a number may be repeated; without the
    // cap the loops below would run past the table.
    int scanners = ctx.scannerCount < kMaxScanners ? ctx.scannerCount : kMaxScanners;
    for (int i = 0; i < scanners; ++i) {
        const ScannerDefinition& s = ctx.scanners[i];
        // This log line numbers the scanners from 0, while the diagnostics report below numbers
        // them from 1.
        std::string text = FormatString("Scanner %d Virus Codes: ", i);
        for (int k = 0; k < s.virusCodeCount; ++k) text += FormatString("%d ", s.virusCodes[k]);
        text += ".  OK Codes: ";
        for (int k = 0; k < s.okCodeCount; ++k) text += FormatString("%d ", s.okCodes[k]);
        LogVirusLine(ctx, kLineNormal, 100, "%s", text.c_str());
    }
    for (int i = 0; i < scanners; ++i) {
        // The diagnostics report's view of each scanner.
        const ScannerDefinition& s = ctx.scanners[i];
        std::string command(s.command.view());
        // Starts at index 1, so a path that begins with a slash is not mistaken for a parameter.
        std::size_t slash = command.find('/', 1);
        // Everything before the first slash is the program: scan.exe /a /b gives scan.exe once the
        // blanks behind it are removed. Without a slash the whole command is taken.
        std::string program = command.substr(0, slash);
        while (!program.empty() && program.back() == ' ') program.pop_back();
        PrintDiagnostic("           Scanner %d: %s\n             %s\n", i + 1, program.c_str(),
                        FileExists(program) ? "Status:          Executable exists."
                                            : "Status:          ****Executable DOES NOT exist\n"
                                              "                              or not found at this location.****");
        int param = 1;
        // Moves from slash to slash. For scan.exe /a /b it prints /a as parameter 1 and /b as
        // parameter 2; a command without a slash never enters the loop.
        for (std::size_t at = slash; at != std::string::npos; ++param) {
            std::size_t next = command.find('/', at + 1);
            PrintDiagnostic("             Parameter %d:     /%s\n", param,
                            command.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1).c_str());
            at = next;
        }
        for (int k = 0; k < s.virusCodeCount; ++k) PrintDiagnostic("             VirusCode:       %d\n", s.virusCodes[k]);
        PrintDiagnostic("             Report:          %s\n\n", s.reportParse.empty() ? "No REPORT Setting found"
                                                                                    : s.reportParse.c_str());
        PrintDiagnostic("\n");
    }
    const VirusLists& lists = *ctx.virusLists;
    std::string skip = "Skip Extensions: ";
    for (int i = 0; i < lists.skipExtCount; ++i) skip += std::string(lists.skipExts[i].view()) + " ";
    LogVirusLine(ctx, kLineNormal, 100, "%s", skip.c_str());
    std::string ban = FormatString("%d Ban Extensions: ", lists.banExtCount);
    for (int i = 0; i < lists.banExtCount; ++i) ban += std::string(lists.banExts[i].view()) + " ";
    LogVirusLine(ctx, kLineNormal, 100, "%s", ban.c_str());
    return 1;
}

// ---- skip rules ----

namespace {

// Splits at the last @, so a quoted @ in the local part does no harm. An address without one gives
// an empty domain.
std::string_view DomainOf(std::string_view address) {
    std::size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

// A sender's own word counts for switching scanning off only when the sender
// is known: outgoing mail, or a sender who logged in. A forged MAIL FROM of
// incoming mail must not turn the filter off.
bool SenderIsTrusted(const MessageContext& ctx) {
    return !(ctx.directionFlags & kDirIncoming) || !ctx.authUser.empty();
}

// Collects the outcome of both exclusion files. In the results -1 means that no line applied, 0
// means scan and 1 means do not scan. scanAnyway is set by any matching line that asks for
// scanning and outranks all three.
struct ExclusionState {
    int defaultResult = -1;
    int domainResult = -1;
    int userResult = -1;
    bool scanAnyway = false;
};

// Applies one matching line's value to a result. Returns false for a bad value.
bool ApplyExclusionValue(MessageContext& ctx, ExclusionState& st, int& result, std::string_view value, bool recipMatch,
                         bool senderMatch, std::string_view name) {
    bool on;
    if (EqualsNoCase(value, "ON"))
        on = true;
    else if (EqualsNoCase(value, "OFF"))
        on = false;
    else if (EqualsNoCase(value, "INONLY"))
        on = recipMatch;
    else if (EqualsNoCase(value, "OUTONLY"))
        on = senderMatch;
    else
        return false;
    // A message can match several lines, for example through two recipients. One that wants
    // scanning is enough for the whole message.
    if (on) {
        result = 0;
        st.scanAnyway = true;
        return true;
    }
    // Applies when the line matched through the sender only. An OFF for a matching recipient is
    // honoured whoever the sender is. The value itself was valid, so the result is still true and
    // the caller logs no error.
    if (!recipMatch && !SenderIsTrusted(ctx)) {
        std::string n(name);
        LogVirusLine(ctx, kLineNormal, 100, "Not excluding [%s] from scanning: sender of incoming mail is not authenticated",
                     n.c_str());
        return true;
    }
    // Does not replace a 0 from an earlier line, so the order of ON and OFF lines does not matter.
    if (result == -1) result = 1;
    return true;
}

// Splits a line into two whitespace-separated words, as "%s %s" reads them.
std::size_t TwoWords(std::string_view line, std::string_view* w) {
    // Returns the number of words found, 0 to 2, and sets only that many entries of w. The views
    // point into line and are valid only as long as its text is unchanged.
    std::size_t n = 0, i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (n < 2 && i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        // Reached when only blanks are left; without it an empty word would be counted.
        if (i >= line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !blank(line[j])) ++j;
        w[n++] = line.substr(i, j - i);
        i = j;
    }
    return n;
}

}  // namespace

// Returns 1 when the message is to be left unscanned. virus_domains.txt is the master switch:
// without it the result is 0 and virus_users.txt is not even opened.
int IsExcludedByDomainOrUser(MessageContext& ctx) {
    File domains;
    if (!domains.Open(ProductPath("virus_domains.txt"), FileMode::ReadSettings)) return 0;
    ExclusionState st;
    bool incoming = ctx.directionFlags & kDirIncoming;
    // The count is capped at the size of the recipient table before it is used as a loop bound.
    int recipCount = ctx.recipCount < kMaxRecips ? ctx.recipCount : kMaxRecips;
    auto reader = std::make_unique<LineReader>(&domains);
    FixedText<kConfigLineLimit + 1> line;
    // Lines count only after a valid DEFAULT line. An invalid one switches this off again until
    // the next valid one.
    bool mark = false;
    while (reader->ReadLine(line)) {
        std::string_view l = line.view();
        if (l.empty() || l[0] == '#' || l.size() < 3) continue;
        std::string_view w[2];
        if (TwoWords(l, w) < 2) w[1] = std::string_view();
        std::string name(w[0]), value(w[1]);
        if (EqualsNoCase(name, "DEFAULT")) {
            mark = true;
            if (EqualsNoCase(value, "OFF"))
                st.defaultResult = 1;
            else if (EqualsNoCase(value, "INONLY"))
                st.defaultResult = incoming ? st.defaultResult : 1;
            else if (EqualsNoCase(value, "OUTONLY"))
                st.defaultResult = incoming ? 1 : st.defaultResult;
            else if (!EqualsNoCase(value, "ON")) {
                LogVirusLine(ctx, kLineNormal, 10, "ERROR: Bogus DEFAULT value [%s]; should be ON/OFF/INONLY/OUTONLY",
                             value.c_str());
                mark = false;
            }
            LogVirusLine(ctx, kLineNormal, 100, "Exclude Default=%d", st.defaultResult);
        }
        // An empty name has to be dropped, because it would match as the start of any domain.
        if (!mark || name.empty()) continue;
        bool recipMatch = false;
        for (int i = 0; i < recipCount && !recipMatch; ++i) {
            std::string_view d1 = DomainOf(ctx.recips[i].address.view());
            std::string_view d2 = DomainOf(ctx.recips[i].resolvedAddress.view());
            // A listed name matches as the beginning of a recipient's domain, so example fits
            // example.com. The sender's domain below must match in full.
            recipMatch = StartsWithNoCase(d1, name) || StartsWithNoCase(d2, name);
        }
        bool senderMatch = EqualsNoCase(name, ctx.senderDomain.view());
        if (!recipMatch && !senderMatch) continue;
        if (!ApplyExclusionValue(ctx, st, st.domainResult, value, recipMatch, senderMatch, name))
            LogVirusLine(ctx, kLineNormal, 10, "ERROR: Bogus ON/OFF value [%s: %s]; should be ON/OFF/INONLY/OUTONLY",
                         name.c_str(), value.c_str());
    }
    // Without a deciding DEFAULT line the message is scanned; this also keeps -1 out of the return
    // value.
    if (st.defaultResult == -1) st.defaultResult = 0;
    LogVirusLine(ctx, kLineNormal, 100, "Exclude Domain=%d", st.domainResult);

    File users;
    if (users.Open(ProductPath("virus_users.txt"), FileMode::ReadSettings)) {
        // The reader is pointed at the second file and used again, together with its line buffer.
        reader->Attach(&users);
        while (reader->ReadLine(line)) {
            std::string_view w[2];
            if (TwoWords(line.view(), w) < 2) continue;
            std::string name(w[0]), value(w[1]);
            bool recipMatch = false;
            // Full addresses are compared here, both as given and as resolved, so a listed alias
            // and a listed mailbox both match.
            for (int i = 0; i < recipCount && !recipMatch; ++i)
                recipMatch = EqualsNoCase(name, ctx.recips[i].address.view()) ||
                             EqualsNoCase(name, ctx.recips[i].resolvedAddress.view());
            bool senderMatch = EqualsNoCase(name, ctx.sender.view());
            if (!recipMatch && !senderMatch) continue;
            if (!ApplyExclusionValue(ctx, st, st.userResult, value, recipMatch, senderMatch, name))
                LogVirusLine(ctx, kLineNormal, 10, "ERROR: Bogus per-user ON/OFF value [%s: %s]; should be ON or OFF",
                             name.c_str(), value.c_str());
        }
        LogVirusLine(ctx, kLineNormal, 100, "Exclude peruser=%d", st.userResult);
    }
    // A request to scan comes first, then the user result, then the domain result, then the
    // default. With domain OFF and no user line the answer is 1; a user line with ON for one
    // recipient makes it 0.
    if (st.scanAnyway) return 0;
    if (st.userResult != -1) return st.userResult;
    if (st.domainResult != -1) return st.domainResult;
    return st.defaultResult;
}

// Tests the direction switches first, then the exclusion files, then the file's extension. The
// first rule that applies logs its reason and returns 1, so the exclusion files are not read when
// a direction is switched off.
int IsVirusScanSkipped(MessageContext& ctx, std::string_view dataPath) {
    bool incoming = ctx.directionFlags & kDirIncoming;
    // Serves the log lines only; the empty text stands in when there is no recipient.
    const char* first = ctx.recipCount > 0 ? ctx.recips[0].address.c_str() : "";
    if ((ctx.virusScanFlags & kVirusNoIncoming) && incoming) {
        LogVirusLine(ctx, kLineNormal, 30, "Skipping virus scanning for incoming E-mail to %s.", first);
        return 1;
    }
    if ((ctx.virusScanFlags & kVirusNoOutgoing) && !incoming) {
        LogVirusLine(ctx, kLineNormal, 30, "Skipping virus scanning for outgoing E-mail to %s.", first);
        return 1;
    }
    if (IsExcludedByDomainOrUser(ctx)) {
        std::string domain(DomainOf(first));
        LogVirusLine(ctx, kLineNormal, 30, "Skipping an E-mail to %s, due to per-user or per-domain setting.",
                     domain.c_str());
        return 1;
    }
    if (EndsWithNoCase(dataPath, ".LST")) {
        LogVirusLine(ctx, kLineNormal, 100, "Skipping virus scanning for mailing list message to %s.", first);
        return 1;
    }
    if (EndsWithNoCase(dataPath, ".GSE")) {
        LogVirusLine(ctx, kLineNormal, 100, "Skipping virus scanning for postmaster error message (.GSE) file to %s.",
                     first);
        return 1;
    }
    return 0;
}

namespace {

bool AddressMatches(std::string_view entry, std::string_view address) {
    if (entry.find('@') != std::string_view::npos) return EqualsNoCase(entry, address);
    return EqualsNoCase(entry, DomainOf(address));
}

}  // namespace

// Decides through ctx.checkVulnerabilities. A match in the sender list is enough by itself, while
// the recipient list counts only when every recipient examined is on it.
void ApplyVulnerabilityAllowLists(MessageContext& ctx) {
    const VirusLists& lists = *ctx.virusLists;
    // An entry that names the sender has no effect for incoming mail without a login, since the
    // sender address could be forged. The recipient list is still applied afterwards.
    if (lists.allowVulnerabilitiesFromCount > 0 && !SenderIsTrusted(ctx)) {
        LogVirusLine(ctx, kLineNormal, 100, "Vulnerability allow list not used for the unauthenticated sender %s",
                     ctx.sender.c_str());
    } else {
        for (int i = 0; i < lists.allowVulnerabilitiesFromCount; ++i) {
            if (!AddressMatches(lists.allowVulnerabilitiesFrom[i].view(), ctx.sender.view())) continue;
            ctx.checkVulnerabilities = 0;
            LogVirusLine(ctx, kLineNormal, 40, "Not checking for vulnerabilities from %s (%s).", ctx.sender.c_str(),
                         lists.allowVulnerabilitiesFrom[i].c_str());
        }
    }
    // Leaves early when the tests are already off, whether by configuration or by the sender list.
    // Otherwise an unlisted recipient would switch them on again below.
    if (lists.allowVulnerabilitiesToCount == 0 || !ctx.checkVulnerabilities) return;
    int recipCount = ctx.recipCount < kMaxRecips ? ctx.recipCount : kMaxRecips;
    for (int r = 0; r < recipCount; ++r) {
        bool matched = false;
        const char* address = ctx.recips[r].address.c_str();
        for (int i = 0; i < lists.allowVulnerabilitiesToCount; ++i) {
            std::string_view entry = lists.allowVulnerabilitiesTo[i].view();
            if (!AddressMatches(entry, address)) continue;
            // The loop does not stop at the first match, so each entry that fits the recipient
            // gets its log line.
            matched = true;
            if (entry.find('@') != std::string_view::npos)
                LogVirusLine(ctx, kLineNormal, 40, "Not checking for vulnerabilities To [ %s ] (%s).", address,
                             lists.allowVulnerabilitiesTo[i].c_str());
            else
                LogVirusLine(ctx, kLineNormal, 40, "Not checking for vulnerabilities To [ %s ] ( %s )", address,
                             lists.allowVulnerabilitiesTo[i].c_str());
        }
        if (matched) {
            // This is provisional until the last recipient was seen. With one listed and one
            // unlisted recipient the first sets 0 and the second sets it back to 1.
            ctx.checkVulnerabilities = 0;
            continue;
        }
        ctx.checkVulnerabilities = 1;
        LogVirusLine(ctx, kLineNormal, 40, "(%s) Recipient does not allow any vulnerabilities.", address);
        // One recipient who is not listed settles it for the message, so the rest need no look.
        break;
    }
}
