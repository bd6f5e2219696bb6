// Notification messages: a template turned into a new pair in the spool.
#include "actions/notify.h"

#include <cstdarg>
#include <cstdint>
#include <string>

#include "actions/variables.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {


// Fixed English names, because mail date headers use these whatever the system language is. Months
// are looked up by month minus 1, days by weekday counted from Sunday as 0.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Declared apart from the definition to carry the format attribute, which lets the compiler check
// the arguments against fmt. The numbers 4 and 5 are the positions of fmt and of the first
// variable argument.
void Log(MessageContext& ctx, LogId log, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void Log(MessageContext& ctx, LogId log, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatStringV(fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so percent signs inside it are not read
    // as conversions a second time.
    LogLine(ctx, log, kLineNormal, level, "%s", text.c_str());
}

void VirusLog(MessageContext& ctx, const std::string& text) {
    LogLine(ctx, LogId::Virus, kLineNormal, 100, "%s", text.c_str());
}

// Matches the address as given or as resolved, so a condition on a recipient works with either
// form. One matching recipient is enough.
bool AnyRecipientHas(const MessageContext& ctx, std::string_view text) {
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        if (ContainsText(ctx.recips[i].address.view(), text) || ContainsText(ctx.recips[i].resolvedAddress.view(), text))
            return true;
    }
    return false;
}

// Checks one header-section line against the send conditions; false (and
// the condition logged) when the template is not to be sent.
bool ConditionHolds(MessageContext& ctx, std::string_view line, bool forgeryTemplate) {
    // Skips the keyword and one character after it, whatever that character is: "SKIPIFRECIP bob"
    // has an 11-character keyword and gives "bob". A bare keyword gives an empty value.
    auto value = [&](std::string_view key) {
        return line.size() > key.size() ? line.substr(key.size() + 1) : std::string_view();
    };
    // The reason goes to the virus log even when the template was sent for an alert or bounce,
    // whose other lines use the junk log.
    auto stop = [&](const std::string& text) {
        VirusLog(ctx, text);
        return false;
    };
    auto v = [&](std::string_view key) { return std::string(value(key)); };
    // This depends on the template's name and not on the line, so such a template stops at its
    // first header line once a forging virus was found.
    if (forgeryTemplate && ctx.forgingVerdict != 0)
        return stop("Not sending .eml file since AUTOFORGING detected a forging virus.");
    const std::string_view virus = ctx.virusName.view();
    if (StartsWithNoCase(line, "ONLYSENDIFSENDER")) {
        if (!ContainsText(ctx.sender.view(), value("ONLYSENDIFSENDER")))
            return stop("Not sending .eml file due to 'ONLYSENDIFSENDER " + v("ONLYSENDIFSENDER") + "'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFIP")) {
        if (!ContainsText(ctx.remoteIp.view(), value("ONLYSENDIFIP")))
            return stop("Not sending .eml file due to 'ONLYSENDIFIP " + v("ONLYSENDIFIP") + "'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFLOCALSENDER")) {
        if (!(ctx.directionFlags & kDirLocalSender)) return stop("Not sending .eml file due to 'ONLYSENDIFLOCALSENDER'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFREMOTESENDER")) {
        if (ctx.directionFlags & kDirLocalSender) return stop("Not sending .eml file due to 'ONLYSENDIFREMOTESENDER'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFLOCALRECIPIENT")) {
        // The recipient conditions for local and remote look at the direction of the message, not
        // at the single addresses.
        if (!(ctx.directionFlags & kDirIncoming)) return stop("Not sending .eml file due to 'ONLYSENDIFLOCALRECIP'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFREMOTERECIPIENT")) {
        if (ctx.directionFlags & kDirIncoming) return stop("Not sending .eml file due to 'ONLYSENDIFREMOTERECIP'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFRECIP")) {
        if (!AnyRecipientHas(ctx, value("ONLYSENDIFRECIP")))
            return stop("Not sending .eml file due to 'ONLYSENDIFRECIP " + v("ONLYSENDIFRECIP") + "'.");
    } else if (StartsWithNoCase(line, "SKIPIFVIRUSNAMEHAS")) {
        if (ContainsText(virus, value("SKIPIFVIRUSNAMEHAS")))
            return stop("Not sending .eml file due to 'SKIPIFVIRUSNAMEHAS " + v("SKIPIFVIRUSNAMEHAS") + "'.");
    } else if (StartsWithNoCase(line, "ONLYSENDIFVIRUSNAMEHAS")) {
        if (!ContainsText(virus, value("ONLYSENDIFVIRUSNAMEHAS")))
            return stop("Not sending .eml file due to 'ONLYSENDIFVIRUSNAMEHAS " + v("ONLYSENDIFVIRUSNAMEHAS") + "'.");
    } else if (StartsWithNoCase(line, "SKIPIFFORGING")) {
        if (ctx.forgingVerdict != 0) return stop("Not sending .eml file since AUTOFORGING detected a forging virus.");
    } else if (StartsWithNoCase(line, "SKIPIFVIRUSNAMEDOESNOTHAVE")) {
        // The same test as ONLYSENDIFVIRUSNAMEHAS under another name: both stop the message when
        // the text is missing from the virus name.
        if (!ContainsText(virus, value("SKIPIFVIRUSNAMEDOESNOTHAVE")))
            return stop("Not sending .eml file due to 'SKIPIFVIRUSNAMEDOESNOTHAVE " + v("SKIPIFVIRUSNAMEDOESNOTHAVE") +
                        "'.");
    } else if (StartsWithNoCase(line, "SKIPIFSENDER")) {
        if (ContainsText(ctx.sender.view(), value("SKIPIFSENDER")))
            return stop("Not sending .eml file due to 'SKIPIFSENDER " + v("SKIPIFSENDER") + "'.");
    } else if (StartsWithNoCase(line, "SKIPIFRECIP")) {
        if (AnyRecipientHas(ctx, value("SKIPIFRECIP")))
            return stop("Not sending .eml file due to 'SKIPIFRECIP " + v("SKIPIFRECIP") + "'.");
    } else if (StartsWithNoCase(line, "SKIPIFEXT")) {
        // What the attachment checks banned is not recorded yet: nothing
        // starts with the text.
    }
    return true;
}

// Writes both parts and syncs before it reports success, so a caller can move the file knowing
// that the sync succeeded. After a failure a partial file may remain, and the callers delete it.
bool WriteWhole(std::string_view path, std::string_view a, std::string_view b = {}) {
    File f;
    if (!f.Open(path, FileMode::Write)) return false;
    bool ok = f.Write(a) && f.Write(b) && f.Sync();
    f.Close();
    return ok;
}

// Whether the spool's data file at dataSpool, with no envelope beside it,
// is a whole notification with the same sender, recipient and subject as
// the one whose header lines (Message-Id and Date first) are `head`.
bool IsCutShortCopy(const std::string& dataSpool, const std::string& envelopeSpool, std::string_view head) {
    if (FileExists(envelopeSpool)) return false;
    const std::size_t from = head.find("\r\nFrom: ");
    if (from == std::string_view::npos) return false;
    std::string earlier;
    if (!ReadWholeFile(dataSpool, earlier)) return false;
    const std::string_view addressed = head.substr(from);
    const std::size_t at = earlier.find(addressed);
    // The header of the earlier copy: its Message-Id and Date lines, then
    // these lines, which end the header.
    return at != std::string::npos && earlier.rfind("\r\n\r\n", at) == std::string::npos;
}

std::string NameOf(std::string_view path) {
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return std::string(path);
    return name;
}

}  // namespace

// Joins the UTC date, the seconds since 1970, the UTC time and a fixed "20": 1700000000 gives
// 20231114, 1700000000, 221320 and 20 in a row before @localhost. The line end is left to the
// caller.
std::string BuildMessageIdHeader() {
    const std::int64_t now = NowSeconds();
    const LocalTime u = ToUtcTime(now);
    return FormatString("Message-Id: <%04d%02d%02d%s%02d%02d%02d20@%s>", u.year, u.month, u.day,
                        std::to_string(now).c_str(), u.hour, u.minute, u.second, "localhost");
}

// The fields are in UTC, which is why the offset is a fixed +0000. 1700000000 gives "Date: Tue, 14
// Nov 2023 22:13:20 +0000". Using local time here would make the offset wrong.
std::string BuildDateHeader() {
    const LocalTime u = ToUtcTime(NowSeconds());
    return FormatString("Date: %s, %d %s %d %02d:%02d:%02d %s", kDays[u.weekday], u.day, kMonths[u.month - 1], u.year,
                        u.hour, u.minute, u.second, "+0000");
}

void WriteSpoolMessage(MessageContext& ctx, std::string_view recipient, std::string_view sender,
                       std::string_view subject, std::string_view bodyPath) {
    (void)ctx;
    std::string body;
    ReadWholeFile(bodyPath, body);
    const std::string path(bodyPath);
    std::string envelopePath = path;
    std::size_t dot = FindText(envelopePath, ".eml");
    if (dot == std::string::npos) return;
    envelopePath.replace(dot, 4, ".hdr");
    std::string dataWork = path;
    dataWork.replace(dot, 4, ".xxx");
    const std::string spool = Globals().spoolDir.str();
    const std::string dataSpool = JoinPath(spool, NameOf(path));
    const std::string envelopeSpool = JoinPath(spool, NameOf(envelopePath));

    const std::string r(recipient), s(sender), subj(subject);
    WriteWhole(envelopePath, FormatString("Written\r\n%s\r\n%s\r\n", s.c_str(), r.c_str()));
    const std::string head = BuildMessageIdHeader() + "\r\n" + BuildDateHeader() + "\r\n" +
                             FormatString("From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n\r\n", s.c_str(), r.c_str(),
                                          subj.c_str());
    const bool dataOk = WriteWhole(dataWork, head, body);
    DeleteFile(path);
    // The data file is in place before its envelope arrives.
    bool dataInSpool = dataOk && MoveFileNoReplace(dataWork, dataSpool);
    if (dataOk && !dataInSpool && IsCutShortCopy(dataSpool, envelopeSpool, head)) {
        // A kill between the two moves of an earlier round left this very
        // notification's data file without its envelope: the envelope
        // completes it, so the notification is sent once and not lost.
        dataInSpool = true;
    }
    if (dataInSpool) MoveFileNoReplace(envelopePath, envelopeSpool);
    DeleteFile(dataWork);
    DeleteFile(envelopePath);
}

void SendTemplateMessage(MessageContext& ctx, std::string_view templatePath, int index, LogId log) {
    const std::string tpl(templatePath);
    Log(ctx, log, 100, "%s", tpl.c_str());
    File file;
    if (!file.Open(tpl, FileMode::Read)) {
        Log(ctx, log, 20, "Couldn't open E-mail file [%s].", tpl.c_str());
        return;
    }
    Log(ctx, log, 100, "Starting E-mail file %s", tpl.c_str());
    const bool forgeryTemplate = ContainsText(tpl, "sender.eml") || ContainsText(tpl, "otherpostmaster.eml");

    LineReader reader(&file);
    char buf[kConfigLineLimit + 1];
    bool inHeader = true;
    std::string from, to, subject, body;
    for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
        std::string_view raw = TrimLineEnd(std::string_view(buf, n));
        if (inHeader) {
            // Header values go into header and envelope lines: no line breaks
            // from the message.
            std::string line = ExpandVariablesText(ctx, raw, kNotifyTemplateLine, "AV E-mail", kExpandForHeader);
            if (!ConditionHolds(ctx, line, forgeryTemplate)) return;
            if (line.size() < 3) {
                inHeader = false;
            } else if (StartsWithNoCase(line, "Subject: ")) {
                subject = TrimLineEnd(std::string_view(line).substr(9));
            } else if (StartsWithNoCase(line, "To: ")) {
                to = TrimLineEnd(std::string_view(line).substr(4));
                if (to == "copyall_account" || to.find("@copyall_account") != std::string::npos) {
                    VirusLog(ctx, FormatString("Not sending .eml file to %s.", to.c_str()));
                    return;
                }
            } else if (StartsWithNoCase(line, "From: ")) {
                from = TrimLineEnd(std::string_view(line).substr(6)).substr(0, kNotifyFromLimit);
            }
            continue;
        }
        std::string line = ExpandVariablesText(ctx, raw, kNotifyTemplateLine, "AV E-mail");
        if (body.size() + line.size() + 2 < kNotifyBodyLimit) {
            body += line;
            body += "\r\n";
        }
    }
    file.Close();

    std::string folder, dataName;
    if (!SplitPath(ctx.dataPath.view(), folder, dataName)) return;
    const std::string bodyPath = JoinPath(folder, FormatString("X%d%s", index, dataName.c_str()));
    if (!WriteWhole(bodyPath, body)) {
        Log(ctx, log, 10, "Couldn't open E-mail temp file %s", bodyPath.c_str());
        DeleteFile(bodyPath);
        return;
    }
    bool send = false;
    if (to.empty()) {
        Log(ctx, log, 10, "ERROR: No recipients in %s (is there a To: line before the first blank line?)", tpl.c_str());
    } else if (to.find("@Unknown") != std::string::npos || to.find("<>") != std::string::npos ||
               to.find("[forged]") != std::string::npos) {
        Log(ctx, log, 100, "Skipping E-mail to an unknown (<>) domain");
    } else if (from.find("@Unknown") != std::string::npos) {
        Log(ctx, log, 100, "Skipping E-mail from an unknown (<>) domain");
    } else if (from.empty()) {
        Log(ctx, log, 10, "ERROR: No from address");
    } else {
        send = true;
    }
    if (send) WriteSpoolMessage(ctx, to, from, subject, bodyPath);
    if (!DeleteFile(bodyPath) && FileExists(bodyPath)) {
        const int err = LastSystemError();
        LogLine(ctx, LogId::Virus, kLineNormal, 20, "Couldn't delete E-mail temp file %s: %d. Error String: [%s]",
                bodyPath.c_str(), err, SystemErrorText(err).c_str());
    }
}

// Tries each .eml file in the product folder as a template, except those whose names mark them as
// meant for something else. Whether one is really sent is decided by the conditions inside it.
void SendVirusNotifications(MessageContext& ctx) {
    const std::string product = JoinPath(Globals().installDir.view(), kProductFolder);
    const std::vector<std::string> names = ListFiles(product, "*.eml");
    if (names.empty()) {
        VirusLog(ctx, FormatString("No E-mails to send out from %s.", JoinPath(product, "*.eml").c_str()));
        return;
    }
    // Matched anywhere in the name. SendNotification keeps its templates in the same folder, and
    // "bounce" and "alert" keep those, such as HELObounce.eml, out of the virus notifications.
    static const char* const kSkip[] = {"HijackNotify.eml", "confirm", "bounce", "alert", "BANnotify", "spamattach"};
    int index = 0;
    for (const std::string& name : names) {
        bool skip = false;
        for (const char* s : kSkip) skip = skip || ContainsText(name, s);
        if (skip) {
            VirusLog(ctx, FormatString("Skipping non-AV E-mail %s", name.c_str()));
            continue;
        }
        // The index grows for each template tried, even one that refuses to send, and not for
        // skipped names.
        SendTemplateMessage(ctx, JoinPath(product, name), index++, LogId::Virus);
        VirusLog(ctx, FormatString("TempName = %s", JoinPath(product, name).c_str()));
    }
}
