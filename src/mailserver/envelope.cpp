// The envelope file: delivery state, sender, recipients and the facts of
// the SMTP session.
#include <cstring>

#include "mailserver/envelope_line.h"
#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// Turns an envelope file into the delivery facts in MessageContext. GetEnvelope drives the work:
// it reads the state line, the sender line and the comma-separated recipient line in that fixed
// order, then treats every further line as a session fact. Each line passes through ReadWholeLine,
// which bounds it, before ReadRecipients or ReadFact stores its content. CheckLocality then marks
// the sender and recipients as local or not, and the host fields are chosen from those flags, so
// the parsing has to be finished by then.
constexpr std::size_t kStateLimit = kEnvelopeStateLimit;
constexpr std::size_t kSenderLimit = kEnvelopeSenderLimit;
constexpr std::size_t kRecipLimit = kEnvelopeRecipLimit;
constexpr std::size_t kFactLimit = kEnvelopeFactLimit;
constexpr std::size_t kHeloLimit = kEnvelopeHeloLimit;

// The domain part of an address: after its first "@", or empty.
std::string_view DomainOf(std::string_view address) {
    std::size_t at = address.find('@');
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

// Logs what ReadWholeLine noted about a line. A cut is logged for each line passed in, but NUL
// bytes once per file, because the caller hands the same nulLogged to every call.
void NoteLine(MessageContext& ctx, int number, const EnvelopeLine& info, std::size_t limit, bool& nulLogged) {
    if (info.cut)
        LOG_JUNK(ctx, kLevelWarning, "Envelope line %d of %s is longer than %d characters; the rest is ignored",
                 number, ctx.envelopePath.c_str(), static_cast<int>(limit));
    if (info.nul && !nulLogged) {
        nulLogged = true;
        LOG_JUNK(ctx, kLevelWarning, "Envelope file %s holds NUL bytes; text after them is ignored",
                 ctx.envelopePath.c_str());
    }
}

void ReadRecipients(MessageContext& ctx, std::string_view line) {
    int itemsSeen = 0;
    std::size_t pos = 0;
    // The test is <= so that a trailing comma or an empty line still gets a last pass, which sees
    // an empty item and leaves through the break.
    while (pos <= line.size()) {
        std::size_t comma = line.find(',', pos);
        std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        std::string_view item = line.substr(pos, end - pos);
        pos = end + 1;
        if (!item.empty()) {
            if (StartsWithNoCase(item, "<fwd>")) item.remove_prefix(5);
            // The slot is filled before it is counted. An item without "@" leaves recipCount
            // alone, so the next item overwrites it.
            RecipientEntry& r = ctx.recips[ctx.recipCount];
            r.address = item;
            r.resolvedAddress = item;
            r.recipFlags = 0;
            std::size_t at = r.address.view().find('@');
            if (at != std::string_view::npos) {
                r.domainOffset = static_cast<int>(at + 1);
                r.resolvedDomainOffset = r.domainOffset;
                ++ctx.recipCount;
            } else {
                r.domainOffset = 0;
                r.resolvedDomainOffset = 0;
            }
            // At the array limit the count drops back to kMaxCountedRecips, so further items reuse
            // that slot instead of writing on past it. itemsSeen keeps the real total for the
            // warning.
            if (ctx.recipCount >= kMaxRecips) ctx.recipCount = kMaxCountedRecips;
            if (at != std::string_view::npos) ++itemsSeen;
            // Counts every non-empty item, including those without "@" that never become
            // recipients.
            ++ctx.recipTokens;
        }
        if (comma == std::string_view::npos) break;
    }
    if (itemsSeen > kMaxCountedRecips)
        LOG_JUNK(ctx, kLevelWarning, "Envelope names %d recipients; only %d are kept", itemsSeen, kMaxCountedRecips);
}

void ReadFact(MessageContext& ctx, std::string_view line) {
    // Facts count only at the start of a line: a client's HELO text that
    // holds "auth: " must not make it an authenticated sender.
    if (line.starts_with("auth: ")) {
        LOG_JUNK(ctx, kLevelDebug, "Getting Other Information [Auth]");
        // "auth: bypass" leaves authUser as it was; otherwise the name is what follows the six
        // characters of "auth: ".
        if (!line.starts_with("auth: bypass")) ctx.authUser = line.substr(6);
        LOG_JUNK(ctx, kLevelDebug, "Sender %s has authenticated", ctx.authUser.c_str());
    }
    if (line.starts_with("cmdspace: true") || line.starts_with("cmdspc: true")) {
        LOG_JUNK(ctx, kLevelDebug, "Getting Other Information [comand]");
        ctx.cmdSpace = 1;
    }
    if (line.starts_with("helo: ")) {
        LOG_JUNK(ctx, kLevelDebug, "Getting [helo] Information ");
        std::string_view helo = line.substr(6);
        if (helo.size() > kHeloLimit) {
            helo = helo.substr(0, kHeloLimit);
            LOG_JUNK(ctx, kLevelDebug,
                     "Message HELO exceeds 512 Characters which violates RFC-821, HELO has been truncated");
        }
        ctx.helo = helo;
    }
}

}  // namespace

bool ReadWholeLine(LineReader& reader, char* out, std::size_t limit, EnvelopeLine& info) {
    info = EnvelopeLine{};
    char chunk[LineReader::kMaxLine + 1];
    std::size_t len = 0;
    std::size_t total = 0;  // characters of the line, its CR included
    char last = '\0';
    bool any = false;
    bool ended = false;
    while (!ended) {
        std::size_t n = reader.ReadLine(chunk, sizeof chunk);
        if (n == 0) break;
        any = true;
        ended = chunk[n - 1] == '\n';
        std::size_t body = ended ? n - 1 : n;
        if (std::memchr(chunk, '\0', body)) info.nul = true;
        std::size_t take = body < limit - len ? body : limit - len;
        std::memcpy(out + len, chunk, take);
        len += take;
        total += body;
        if (body > 0) last = chunk[body - 1];
    }
    // The CR of the line end is no character of the line: a line of exactly
    // `limit` characters is whole.
    if (total > 0 && last == '\r') --total;
    info.cut = total > limit;
    if (len > total) len = total;
    if (void* z = std::memchr(out, '\0', len)) len = static_cast<std::size_t>(static_cast<char*>(z) - out);
    out[len] = '\0';
    info.length = len;
    return any;
}

int GetEnvelope(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    LOG_JUNK(ctx, kLevelDebug, "Getting message envelope");
    LOG_JUNK(ctx, kLevelDebug, "Copyall=%s.", g.copyAllAccount.c_str());

    File file;
    if (ctx.envelopePath.empty() || !file.Open(ctx.envelopePath.view(), FileMode::Read)) {
        LOG_JUNK(ctx, kLevelError, "Error: Could not open envelope file %s.", ctx.envelopePath.c_str());
        MoveToErrorFolder(ctx);
        return 0;
    }
    LineReader reader(&file);
    EnvelopeLine info;
    bool nulLogged = false;

    char state[kStateLimit + 1];
    ReadWholeLine(reader, state, kStateLimit, info);
    NoteLine(ctx, 1, info, kStateLimit, nulLogged);
    std::string_view stateText(state, info.length);
    if (ContainsText(stateText, "Failed")) {
        file.Close();
        LOG_JUNK(ctx, kLevelError, "Error in envelope file (Failed): %s", ctx.envelopePath.c_str());
        DeleteMessageFiles(ctx);
        return 0;
    }
    if (!ContainsText(stateText, "Written") && !ContainsText(stateText, "Finished")) {
        file.Close();
        LOG_JUNK(ctx, kLevelError, "Unexpected content in envelope file: %s", ctx.envelopePath.c_str());
        return 1;
    }

    LOG_JUNK(ctx, kLevelDebug, "Getting Mail From");
    char senderLine[kSenderLimit + 1];
    if (ReadWholeLine(reader, senderLine, kSenderLimit, info)) {
        NoteLine(ctx, 2, info, kSenderLimit, nulLogged);
        ctx.sender = std::string_view(senderLine, info.length);
    }
    if (ctx.sender.size() < 3) ctx.sender = "<>";
    std::size_t at = ctx.sender.view().find('@');
    if (at != std::string_view::npos) {
        ctx.senderDomain = ctx.sender.view().substr(at + 1);
        FixedText<kAddressWidth> primary;
        if (IsLocalDomain(ctx, ctx.senderDomain.view(), primary)) ctx.localHost = ctx.senderDomain;
    } else if (ctx.sender.size() < 3 || ctx.sender == "<>") {
        ctx.senderDomain = "Unknown";
    } else {
        ctx.senderDomain = "localhost";
        ctx.localHost = "localhost";
    }

    LOG_JUNK(ctx, kLevelDebug, "Getting Recipian");
    char recipLine[kRecipLimit + 1];
    if (ReadWholeLine(reader, recipLine, kRecipLimit, info)) {
        NoteLine(ctx, 3, info, kRecipLimit, nulLogged);
        std::string_view line(recipLine, info.length);
        // A cut line ends in a piece of an address, which must not count.
        if (info.cut) {
            std::size_t comma = line.rfind(',');
            line = comma == std::string_view::npos ? std::string_view() : line.substr(0, comma);
        }
        ReadRecipients(ctx, line);
    } else {
        LOG_JUNK(ctx, kLevelWarning, "Envelope file %s has no recipient line", ctx.envelopePath.c_str());
    }
    ctx.rcptLines = ctx.recipCount;

    LOG_JUNK(ctx, kLevelDebug, "Getting Other Information");
    char fact[kFactLimit + 1];
    int number = 4;
    while (ReadWholeLine(reader, fact, kFactLimit, info)) {
        if (info.nul && !nulLogged) NoteLine(ctx, number, info, kFactLimit, nulLogged);
        ReadFact(ctx, std::string_view(fact, info.length));
        ++number;
    }
    file.Close();

    if (ctx.recipHost.empty() && ctx.recipCount > 0) {
        ctx.recipHost = DomainOf(ctx.recips[ctx.recipCount - 1].address.view());
        LOG_JUNK(ctx, kLevelDebug, "Setting reciphost to %s", ctx.recipHost.c_str());
    }
    LOG_JUNK(ctx, kLevelDebug, "Recips: %d (%d RCPT TO lines)", ctx.recipCount, ctx.rcptLines);

    CheckLocality(ctx);

    for (int i = 0; i < ctx.recipCount; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        std::string a(DomainOf(r.address.view()));
        std::string b(DomainOf(r.resolvedAddress.view()));
        LOG_JUNK(ctx, kLevelDebug, "Recip %d: %s = %s. Flags=%d [%s-%s].", i, r.address.c_str(),
                 r.resolvedAddress.c_str(), ctx.directionFlags, a.c_str(), b.c_str());
    }

    if (ctx.directionFlags & kDirIncoming) {
        ctx.remoteHost = ctx.senderDomain;
    } else {
        if (ctx.directionFlags & kDirLocalSender)
            ctx.localHost = ctx.senderDomain;
        else
            ctx.localHost = g.hostName;
        ctx.remoteHost = ctx.recipHost;
    }
    if (EqualsNoCase(ctx.localHost.view(), "Unknown")) ctx.localHost = g.hostName;
    LOG_VIRUS(ctx, kLevelDebug, "Local host = %s", ctx.localHost.c_str());

    for (int i = 0; i < ctx.recipCount; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        LOG_VIRUS(ctx, kLevelDebug, "Addr=%s Offset=%d Flags=%d", r.address.c_str(), r.domainOffset, r.recipFlags);
    }
    LOG_JUNK(ctx, kLevelDebug, "Done getting message envelope");
    return 1;
}
