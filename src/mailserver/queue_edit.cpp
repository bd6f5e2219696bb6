#include "mailserver/queue_edit.h"
#include "mailserver/spare_file.h"

#include <cstdarg>
#include <memory>

#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/text.h"

namespace {

// The lines of this file go to both logs, except the few that name only the
// junk-mail log.
void LogBoth(MessageContext& ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The message is formatted once, since a va_list cannot be walked twice, and is handed on as a %s
// argument so that a percent sign in a path or address is not taken for a format.
void LogBoth(MessageContext& ctx, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatStringV(fmt, ap);
    va_end(ap);
    LOG_JUNK(ctx, level, "%s", text.c_str());
    LogLine(ctx, LogId::Virus, kLineNormal, level, "%s", text.c_str());
}

// Reads the envelope file for editing. False (logged) on any error.
bool LoadQueueFile(MessageContext& ctx, std::string& text, bool forWeight) {
    File file;
    const std::string path = ctx.envelopePath.str();
    if (!file.Open(path, FileMode::Read)) {
        if (forWeight)
            LogBoth(ctx, 10, "ERROR: Could not open recip file %s [%d] to add weight", path.c_str(), file.LastError());
        else
            LogBoth(ctx, 10, "ERROR: Could not open recip file %s [%d]", path.c_str(), file.LastError());
        return false;
    }
    const std::int64_t size = file.Size();
    if (size > static_cast<std::int64_t>(kQueueFileReadLimit)) {
        LogBoth(ctx, 10, kQueueFileTooBigLog, path.c_str(), static_cast<int>(size));
        return false;
    }
    text.clear();
    text.reserve(kQueueFileBufferSize);
    char buf[8192];
    // Read up to the size the open saw, without one more read to meet the
    // end; a file that the reads find grown past the limit is still refused.
    for (;;) {
        if (size > 0 && text.size() >= static_cast<std::size_t>(size)) break;
        long n = file.Read(buf, sizeof buf);
        if (n < 0) {
            LogBoth(ctx, 10, "ERROR: Could not read recip file %s [%d]", path.c_str(), file.LastError());
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kQueueFileReadLimit) {
            // Grew while being read.
            LogBoth(ctx, 10, kQueueFileTooBigLog, path.c_str(),
                    static_cast<int>(text.size()));
            return false;
        }
    }
    return true;
}

// Writes the text over the envelope file: through the worker's spare (see
// spare_file.h), else a new file beside it at a fixed name, so one that a
// kill left behind is found by the next rewrite without a listing of the
// work folder. Synced before it replaces the old file.
bool SaveQueueFile(MessageContext& ctx, std::string_view path, std::string_view text) {
    const std::string target(path);
    FileRewrite rewrite;
    bool written = rewrite.Begin(ctx, target, target + ".tmp") && rewrite.file().Write(text) && rewrite.Finish();
    int err = rewrite.file().LastError();
    if (written && rewrite.Swap()) return true;
    if (written) err = LastSystemError();
    rewrite.Discard();
    LogBoth(ctx, 10, "ERROR: Could not write recip file %s [%d]", target.c_str(), err);
    return false;
}

// The recipient line (line 3) of an envelope text: [begin, end) without its
// line end. False when the text has fewer than three line ends.
bool RecipientLine(std::string_view text, std::size_t& begin, std::size_t& end) {
    // Skips two lines and takes the third. For "a\r\nb\r\nc\r\n" pos goes 0, 3, 6, the third LF is
    // at 8, and the CR before it makes the range [6, 7).
    std::size_t pos = 0;
    for (int line = 0; line < 2; ++line) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) return false;
        pos = lf + 1;
    }
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    begin = pos;
    // With the CR outside the range, text inserted at end lands before the CR LF and not between
    // the two.
    end = (lf > pos && text[lf - 1] == '\r') ? lf - 1 : lf;
    return true;
}

constexpr std::string_view kForwardPrefix = "<fwd>";

// The address of one recipient item, without its "<fwd>" prefix.
std::string_view ItemAddress(std::string_view item) {
    if (StartsWithNoCase(item, kForwardPrefix)) item.remove_prefix(kForwardPrefix.size());
    return item;
}

// Rewrites the items of the recipient line whose address equals `address`
// (ignoring case): edit gets the item's prefix and gives the new item text.
// Returns the number of items changed.
template <class Edit>
int EditRecipientItems(std::string& text, std::string_view address, Edit edit) {
    std::size_t begin = 0, end = 0;
    if (!RecipientLine(text, begin, end)) return 0;
    // line and the items cut from it are views into text, so the new line is built apart and text
    // changes only after the last item has been read.
    std::string_view line(text.data() + begin, end - begin);
    std::string rebuilt;
    int changed = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = line.find(',', pos);
        std::string_view item = line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        std::string_view bare = ItemAddress(item);
        // The whole item has to match, blanks included. With address "B@x" and an edit that puts
        // "c@x" behind the prefix, "a@x,<fwd>b@x" becomes "a@x,<fwd>c@x".
        if (!bare.empty() && EqualsNoCase(bare, address)) {
            rebuilt += edit(item.substr(0, item.size() - bare.size()));
            ++changed;
        } else {
            rebuilt += item;
        }
        if (comma == std::string_view::npos) break;
        // The comma is copied whatever the edit returned: emptying the first item of "a@x,b@x"
        // leaves ",b@x", and later edits pass over the empty item.
        rebuilt += ',';
        pos = comma + 1;
    }
    if (changed) text.replace(begin, end - begin, rebuilt);
    return changed;
}

// Runs the matching of a real edit on a throw-away copy and looks only at the count, so the test
// and the edit agree on what matches.
bool HasRecipientItem(const std::string& text, std::string_view address) {
    std::string copy = text;
    return EditRecipientItems(copy, address, [](std::string_view prefix) { return std::string(prefix); }) > 0;
}

// Where the envelope's last line starts when it is a weight line as this
// service writes it ("brellumWt: <number>" and CR LF, after the envelope's
// own lines), else npos.
std::size_t OwnWeightLineStart(std::string_view text) {
    constexpr std::string_view kPrefix = "brellumWt: ";
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") return std::string_view::npos;
    const std::size_t lf = text.rfind('\n', text.size() - 3);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = text.substr(lf + 1, text.size() - 2 - (lf + 1));
    if (line.substr(0, kPrefix.size()) != kPrefix) return std::string_view::npos;
    line.remove_prefix(kPrefix.size());
    if (!line.empty() && line.front() == '-') line.remove_prefix(1);
    if (line.empty() || line.size() > 10) return std::string_view::npos;
    for (char c : line)
        if (c < '0' || c > '9') return std::string_view::npos;
    return lf + 1;
}

// A text of exactly kQueueFileBufferSize bytes is already refused. Callers pass an edited copy, so
// a refusal leaves the held text as it was.
bool FitsBuffer(MessageContext& ctx, const std::string& text) {
    if (text.size() < kQueueFileBufferSize) return true;
    LogBoth(ctx, 10, kQueueEditTooBigLog, ctx.envelopePath.c_str(),
            static_cast<int>(text.size()));
    return false;
}

}  // namespace

bool CreateRewriteFile(File& file, const std::string& path) {
    if (file.Open(path, FileMode::CreateNew)) return true;
    // Whatever made the create fail, a second try after the delete tells.
    DeleteFile(path);
    return file.Open(path, FileMode::CreateNew);
}

// A comma would turn one item into two and a line break would shift the envelope's lines. An @ is
// not required here.
bool IsSingleAddress(std::string_view text) {
    if (text.empty()) return false;
    // As unsigned char, bytes from 0x80 up stay above the 0x20 test instead of turning negative
    // and failing it.
    for (unsigned char c : text) {
        if (c == ',' || c == ' ' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The search goes on behind the hit in the source, not in the output, so a replacement that
// contains find is not replaced again: "aa" with "a" to "ab" gives "abab".
std::string ReplaceText(std::string_view text, std::string_view find, std::string_view replacement, bool firstOnly) {
    // An empty find would match at pos without advancing it, and the loop would not end.
    if (find.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(find, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        pos = hit + find.size();
        if (firstOnly) break;
    }
    out.append(text.substr(pos));
    return out;
}

// What stands before the hit stays and joins the next line: removing "b" from "ab1\r\ncd" gives
// "acd". An empty find returns the text unchanged.
std::string RemoveLinePart(std::string_view text, std::string_view find, bool firstOnly) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    for (;;) {
        std::size_t hit = first ? FindText(text.substr(pos), find) : text.substr(pos).find(find);
        if (hit == std::string_view::npos || find.empty()) break;
        // Both searches ran on the rest of the text, so their result is relative to pos.
        hit += pos;
        out.append(text.substr(pos, hit - pos));
        std::size_t lf = text.find('\n', hit);
        // A last line without LF is cut through to the end of the text.
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        first = false;
        if (firstOnly) break;
    }
    out.append(text.substr(pos));
    return out;
}

void AddWeightLine(MessageContext& ctx) {
    std::string text;
    if (!LoadQueueFile(ctx, text, true)) return;
    // A pair that a kill sent round again still ends in the weight line of
    // its first round: that line gives way to this one, so the envelope
    // keeps one. Any other line, the same word included, stays.
    const std::size_t earlier = OwnWeightLineStart(text);
    if (earlier != std::string::npos) {
        LogBoth(ctx, 100, "Replacing the weight line of an earlier round: %.*s",
                static_cast<int>(text.size() - 2 - earlier), text.data() + earlier);
        text.resize(earlier);
    }
    // An envelope whose last line has no line end would otherwise get the
    // weight joined onto that line, and the mail server would read a changed
    // recipient.
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    text += FormatString("brellumWt: %d\r\n", ctx.totalWeight);
    SaveQueueFile(ctx, ctx.envelopePath.view(), text);
}

int AlterRecip(MessageContext& ctx, int op, FixedText<kAddressWidth>* recipient, std::string_view param) {
    LOG_JUNK(ctx, 100, "RecipFile( %s );", ctx.envelopePath.c_str());
    std::string full = recipient ? recipient->str() : std::string();
    std::size_t at = full.find('@');
    std::string user = at == std::string::npos ? full : full.substr(0, at);
    std::string domain = at == std::string::npos ? std::string() : full.substr(at + 1);

    if (op != kQueueSave && !ctx.queueFileText) {
        LOG_JUNK(ctx, 100, "AlterRecip: Loading queuefile");
        auto text = std::make_unique<std::string>();
        if (!LoadQueueFile(ctx, *text, false)) return 0;
        ctx.queueFileText = std::move(text);
    }
    const std::string address = FormatString("%s@%s", user.c_str(), domain.c_str());

    switch (op) {
        case kQueueCopy: {
            std::string& text = *ctx.queueFileText;
            if (!IsSingleAddress(param)) {
                LogBoth(ctx, 20, "Not copying E-mail to [%.*s]: not a single address", static_cast<int>(param.size()),
                        param.data());
                return 0;
            }
            const std::string p(param);
            if (HasRecipientItem(text, p)) {
                LogBoth(ctx, 100, "Not copying E-mail to %s.  Already done.", p.c_str());
                return 0;
            }
            std::size_t begin = 0, end = 0;
            if (!RecipientLine(text, begin, end)) return 0;
            LogBoth(ctx, 100, "Copying E-mail to %s.  Altering queuefile.", p.c_str());
            std::string edited = text;
            edited.insert(end, "," + p);
            if (!FitsBuffer(ctx, edited)) return 0;
            text = std::move(edited);
            return 1;
        }
        case kQueueRoute: {
            std::string& text = *ctx.queueFileText;
            if (!IsSingleAddress(param)) {
                LogBoth(ctx, 20, "RoutTo Fail: [%.*s] is not a single address", static_cast<int>(param.size()),
                        param.data());
                return 0;
            }
            std::string found = full;
            if (!HasRecipientItem(text, found)) {
                found = FormatString("%s@%s", user.c_str(), ctx.recipHost.c_str());
                if (!HasRecipientItem(text, found)) {
                    LogBoth(ctx, 100, "RoutTo Fail: Could not find %s@%s in recip file (already changed it?)",
                            user.c_str(), domain.c_str());
                    return 0;
                }
            }
            if (recipient) *recipient = found;
            const std::string p(param);
            LogBoth(ctx, 100, "AlterRecip: Routing E-mail recipient from %s to %s. Altering queuefile.", found.c_str(),
                    p.c_str());
            std::string edited = text;
            EditRecipientItems(edited, found, [&](std::string_view prefix) { return std::string(prefix) + p; });
            // Routing by the new address: the smarthost entries go.
            std::size_t begin = 0, end = 0;
            if (RecipientLine(edited, begin, end)) {
                std::size_t lf = edited.find('\n', end);
                std::size_t tail = lf == std::string::npos ? edited.size() : lf + 1;
                edited = edited.substr(0, tail) + RemoveLinePart(std::string_view(edited).substr(tail), "smarthost:", false);
            }
            if (!FitsBuffer(ctx, edited)) return 0;
            text = std::move(edited);
            return 1;
        }
        case kQueueChangeMailbox: {
            std::string& text = *ctx.queueFileText;
            if (!IsSingleAddress(param) || param.find('@') != std::string_view::npos) {
                LogBoth(ctx, 20, "Not changing mailbox to [%.*s]: not a mailbox name", static_cast<int>(param.size()),
                        param.data());
                return 0;
            }
            if (!HasRecipientItem(text, address)) {
                LogBoth(ctx, 100, "Could not find %s@%s in recip file (already changed it?)", user.c_str(),
                        domain.c_str());
                return 0;
            }
            const std::string p(param);
            LogBoth(ctx, 100, "AlterRecip: Changing mailbox to %s. Altering queuefile.", p.c_str());
            std::string edited = text;
            EditRecipientItems(edited, address, [&](std::string_view prefix) {
                return FormatString("%.*s%s+%s@%s", static_cast<int>(prefix.size()), prefix.data(), user.c_str(),
                                    p.c_str(), domain.c_str());
            });
            if (!FitsBuffer(ctx, edited)) return 0;
            text = std::move(edited);
            return 1;
        }
        case kQueueDeleteRecipient: {
            std::string& text = *ctx.queueFileText;
            if (!HasRecipientItem(text, address)) {
                LogBoth(ctx, 100, "Could not find %s@%s in recip file (already changed it?)", user.c_str(),
                        domain.c_str());
                return 0;
            }
            LogBoth(ctx, 100, "AlterRecip: Deleting recipient. Altering queuefile.");
            EditRecipientItems(text, address, [](std::string_view) { return std::string(); });
            return 1;
        }
        case kQueueSave: {
            const std::string spool = Globals().spoolDir.str();
            std::string folder, envName, dataName;
            SplitPath(ctx.envelopePath.view(), folder, envName);
            SplitPath(ctx.dataPath.view(), folder, dataName);
            const std::string work = JoinPath(JoinPath(spool, "proc"), "work");
            const std::string newHdr = JoinPath(work, envName);
            LOG_JUNK(ctx, 100, "QUEUEFILE_SAVEFILE = newhdrfile = [%s]", newHdr.c_str());
            LOG_JUNK(ctx, 100, "QUEUEFILE_SAVEFILE = newemlfile = [%s]", JoinPath(work, dataName).c_str());
            if (!ctx.queueFileText) return 0;
            std::unique_ptr<std::string> text = std::move(ctx.queueFileText);
            // The envelope being edited is the one in this message's work folder.
            return SaveQueueFile(ctx, ctx.envelopePath.view(), *text) ? 1 : 0;
        }
        default:
            return 0;
    }
}
