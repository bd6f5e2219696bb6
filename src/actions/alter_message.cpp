// The one rewrite of a message's data file: subject tag, header lines, body
// header and footer, following the MIME structure. The new text is written
// into the worker's spare (or beside the data file) and swapped in, so the
// old file stays whole until the new one is complete.
#include <cstring>
#include <string>
#include <memory>

#include "actions/action_steps.h"
#include "actions/variables.h"
#include "mailserver/mailserver.h"
#include "mailserver/queue_edit.h"
#include "mailserver/spare_file.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

// A longer line is given out in pieces of this size, and the callers treat each piece as a line.
constexpr std::size_t kMaxLine = kAlterLineLimit;
// No boundary read yet.
constexpr char kNoBoundary[] = "\xff\x0c";

void LogBoth(MessageContext& ctx, int level, const std::string& text) {
    // The text goes in as an argument and not as the format, so a percent sign in a path or a
    // system message is printed as it stands.
    LOG_JUNK(ctx, level, "%s", text.c_str());
    LogLine(ctx, LogId::Virus, kLineNormal, level, "%s", text.c_str());
}

// Lines of the data file as they are, line end included; one line can be
// handed back to be read again by the level above.
class LineSource {
public:
    // The size the open saw (known without asking the system again) tells
    // where the file ends, so no read is made only to meet the end.
    explicit LineSource(File& f) : file_(f), size_(f.Size()) {}
    bool ReadLine(std::string& out) {
        if (hasPending_) {
            out.swap(pending_);
            hasPending_ = false;
            return true;
        }
        out.clear();
        for (;;) {
            // A last line without a line end is still returned; false comes only when nothing at
            // all is left.
            if (pos_ == len_ && !Fill()) return !out.empty();
            const char* start = buf_.get() + pos_;
            std::size_t avail = len_ - pos_;
            // The limit counts what earlier buffers gave to this line, so a line that spans two
            // reads is cut at the same place as one that lies whole in the buffer.
            std::size_t room = kMaxLine - out.size();
            std::size_t take = avail < room ? avail : room;
            const void* lf = std::memchr(start, '\n', take);
            if (lf) take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
            out.append(start, take);
            pos_ += take;
            if (lf || out.size() >= kMaxLine) return true;
        }
    }
    // The same lines as ReadLine gives, but as a view into the buffer where
    // the line lies whole in it (no copy); otherwise read into `storage`.
    // The view is good until the next read.
    bool NextLine(std::string_view& out, std::string& storage) {
        // A line handed back comes first, by way of ReadLine, because it precedes what is in the
        // buffer.
        if (!hasPending_ && (pos_ < len_ || Fill())) {
            const char* start = buf_.get() + pos_;
            const std::size_t avail = len_ - pos_;
            const std::size_t take = avail < kMaxLine ? avail : kMaxLine;
            const void* lf = std::memchr(start, '\n', take);
            // Without a line feed and with less than a full piece left, the line may go on in the
            // next read. It is then put together in storage, since filling the buffer would
            // overwrite its first part.
            if (lf || take == kMaxLine) {
                const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : take;
                pos_ += n;
                out = std::string_view(start, n);
                return true;
            }
        }
        if (!ReadLine(storage)) return false;
        out = storage;
        return true;
    }
    // Hands the lines from here on that cannot begin with `boundary` to
    // `sink` as they lie in the buffer, in runs, and stops before the first
    // line whose first character could start it, or before a line that runs
    // past the buffer's end (NextLine reads both). Lines are cut as NextLine
    // cuts them, so what is read next is the same line NextLine would give.
    template <class Sink>
    void CopyLinesBefore(std::string_view boundary, Sink sink) {
        // With no first character to look for, nothing is copied here, and the caller's NextLine
        // has to bring the lines one by one.
        if (boundary.empty()) return;
        const char first = LowerChar(boundary[0]);
        while (!hasPending_) {
            if (pos_ == len_ && !Fill()) return;
            const char* start = buf_.get() + pos_;
            const std::size_t avail = len_ - pos_;
            std::size_t n = 0, done = 0;
            bool stop = false;
            // The offset n stands at the start of a line on each pass. With the boundary "--b" and
            // the buffer "Hi\n-x\n", n goes from 0 to 3, meets the "-" and stops: three bytes go
            // out and NextLine gives "-x\n".
            while (n < avail) {
                // Runs go out while their text is still in the cache.
                if (n - done >= kRun) {
                    sink(start + done, n - done);
                    done = n;
                }
                if (LowerChar(start[n]) == first) {
                    stop = true;
                    break;
                }
                const std::size_t take = avail - n < kMaxLine ? avail - n : kMaxLine;
                const void* lf = std::memchr(start + n, '\n', take);
                if (lf) {
                    // Counted from the start of the buffer and not from the current line, so this
                    // is the offset of the next line.
                    n = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                } else if (take == kMaxLine) {
                    n += kMaxLine;
                } else {
                    // The line may continue in the next read, so it is left for NextLine, which
                    // can join the two halves.
                    stop = true;
                    break;
                }
            }
            if (n > done) sink(start + done, n - done);
            pos_ += n;
            if (stop) return;
        }
    }
    // There is room for one line: a second one handed back before the next read would replace the
    // first. The text is copied, so it may be a view into the buffer.
    void Unread(std::string_view line) {
        pending_.assign(line);
        hasPending_ = true;
    }
    // Everything not yet read, in chunks.
    template <class Sink>
    void CopyRest(Sink sink) {
        // The line handed back was read before what the buffer still holds, so it has to go out
        // first.
        if (hasPending_) {
            sink(pending_.data(), pending_.size());
            hasPending_ = false;
        }
        for (;;) {
            if (pos_ == len_ && !Fill()) return;
            sink(buf_.get() + pos_, len_ - pos_);
            pos_ = len_;
        }
    }
    bool failed() const { return failed_; }

private:
    // Overwrites the buffer, and with it any view that NextLine gave out. It may be called only
    // when the buffer has been used up.
    bool Fill() {
        pos_ = 0;
        len_ = 0;
        if (ended_) return false;
        long n = file_.Read(buf_.get(), kBufSize);
        // A read error ends the input like the end of the file, but is remembered, so that
        // AlterMessage can drop the shortened result.
        if (n < 0) failed_ = true;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        len_ = static_cast<std::size_t>(n);
        got_ += len_;
        // A read that came up short at the size the open saw met the end.
        if (len_ < kBufSize && size_ >= 0 && got_ >= static_cast<std::uint64_t>(size_)) ended_ = true;
        return true;
    }
    static constexpr std::size_t kBufSize = 65536;
    static constexpr std::size_t kRun = 4096;
    File& file_;
    const std::int64_t size_;
    std::uint64_t got_ = 0;
    bool ended_ = false;
    // Not zero-filled: only what Fill read is looked at.
    std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
    std::size_t pos_ = 0, len_ = 0;
    std::string pending_;
    bool hasPending_ = false;
    bool failed_ = false;
};

// Buffered output; the first failed write is remembered.
class Sink {
public:
    explicit Sink(File& f) : file_(f) { buf_.reserve(kSize); }
    void Write(std::string_view s) {
        // What is buffered goes out before the new text, which keeps the order. A piece of 65536
        // bytes or more finds the buffer empty here and is written directly, so the buffer does
        // not outgrow its reserved size.
        if (buf_.size() + s.size() > kSize) Flush();
        if (s.size() >= kSize) {
            Put(s.data(), s.size());
            return;
        }
        buf_.append(s);
    }
    bool Flush() {
        if (!buf_.empty()) Put(buf_.data(), buf_.size());
        buf_.clear();
        return !failed_;
    }
    bool failed() const { return failed_; }
    int error() const { return error_; }
    // What went out so far (after Flush: the whole file).
    std::uint64_t written() const { return written_; }
    std::uint64_t checksum() const { return checksum_.Value(); }

private:
    static constexpr std::size_t kSize = 65536;
    std::uint64_t written_ = 0;
    DataChecksum checksum_;
    void Put(const char* p, std::size_t n) {
        // Size and checksum go on counting after a failed write, so they describe the file only
        // when failed() is false. Later writes are skipped, which keeps the error code of the
        // first failure.
        written_ += n;
        checksum_.Add(p, n);
        if (failed_) return;
        if (!file_.Write(p, n)) {
            failed_ = true;
            error_ = file_.LastError();
        }
    }
    File& file_;
    std::string buf_;
    bool failed_ = false;
    int error_ = 0;
};

struct Texts {
    std::string_view footer, subjectTag, headerLines, bodyHeader;
};

// What the headers of one part said. The boundary includes its two leading dashes, and the
// encoding is in lower case for the plain comparisons in InsertFor.
struct LevelInfo {
    std::string contentType;
    std::string boundary;
    std::string encoding;
    std::string partName;
};

bool HasBoundary(const MessageContext& ctx) {
    // There are two forms of "none": an empty text, and the marker that AlterMessage sets before
    // the first header is read.
    return !ctx.mimeBoundary.empty() && ctx.mimeBoundary.view() != kNoBoundary;
}

std::string Cleaned(std::string_view v) {
    std::string out;
    for (char c : v) {
        // Quotes and line ends are dropped and tabs turn into blanks before the ends are trimmed.
        if (c == '"' || c == '\r' || c == '\n') continue;
        out += c == '\t' ? ' ' : c;
    }
    return std::string(TrimBlanks(out));
}

std::string ParamValue(std::string_view header, std::string_view name) {
    std::size_t at = FindText(header, name);
    if (at == std::string_view::npos) return {};
    std::string_view v = header.substr(at + name.size());
    // A quoted value runs to the next quote and may contain a semicolon: boundary="a;b" gives a;b,
    // while boundary=a;b gives a. If the closing quote is missing, the rest of the header is
    // taken.
    if (!v.empty() && v[0] == '"') {
        v.remove_prefix(1);
        std::size_t q = v.find('"');
        return Cleaned(v.substr(0, q));
    }
    std::size_t semi = v.find(';');
    return Cleaned(v.substr(0, semi));
}

// Expects one whole header, unfolded and without comments. Returns 1 for a multipart Content-Type
// and 0 for anything else; the caller adds these up to tell whether the part has parts of its own.
int ParseContentHeader(MessageContext& ctx, std::string_view header, LevelInfo& level) {
    if (StartsWithNoCase(header, "Content-Type:")) {
        std::string_view v = header.substr(13);
        while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
        LogLine(ctx, LogId::Virus, kLineNormal, 100, "ContentType: %.60s", std::string(v).c_str());
        std::size_t semi = v.find(';');
        level.contentType = std::string(TrimBlanks(v.substr(0, semi)));
        int result = StartsWithNoCase(v, "multipart") ? 1 : 0;
        std::string b = ParamValue(header, "boundary=");
        if (!b.empty()) {
            // Stored as it stands on the dividing lines: boundary=abc gives "--abc". The copy in
            // the context is what nested parts look for, since their own headers need not name a
            // boundary.
            level.boundary = "--" + b.substr(0, kAlterBoundaryLimit);
            ctx.mimeBoundary = level.boundary;
        }
        std::string name = ParamValue(header, "name=");
        if (!name.empty()) level.partName = name;
        return result;
    }
    if (StartsWithNoCase(header, "Content-Disposition:")) {
        std::string name = ParamValue(header, "filename=");
        if (!name.empty()) {
            level.partName = name;
            LogLine(ctx, LogId::Virus, kLineNormal, 100, "Setting MimeName to %.100s [%d].", name.c_str(),
                    static_cast<int>(name.size()));
        }
        return 0;
    }
    if (StartsWithNoCase(header, "Content-Transfer-Encoding:")) {
        level.encoding = ToLower(TrimBlanks(header.substr(26)));
    }
    return 0;
}

// Quoted-printable form of an inserted text; its CR LF stay hard line breaks.
std::string EncodeQuotedPrintable(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the pair stays a line break; a CR or LF standing alone is written as =0D or =0A.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            column = 0;
            continue;
        }
        // A blank at the end of a line could be lost on the way, so it is written as =20, or =09
        // for a tab.
        const bool lineEndNext = i + 1 == text.size() || text[i + 1] == '\r';
        std::string piece;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEndNext)) {
            piece.assign(1, static_cast<char>(c));
        } else {
            // An equals sign becomes =3D and the byte 0xE9 becomes =E9.
            piece = {'=', kHex[c >> 4], kHex[c & 15]};
        }
        // With the "=" of the soft break a line reaches at most 76 characters, the limit of
        // quoted-printable. At column 74 a piece of three would give 77, so the break comes first
        // and the piece is not split.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

// The text to insert into a part, in the part's transfer encoding; empty
// when nothing is to be written.
std::string InsertFor(MessageContext& ctx, std::string_view text, int kind, const LevelInfo& level) {
    std::string insert = BuildInsertText(text, kind, level.contentType);
    if (insert.empty()) return insert;
    // Plain text put into base64 data would spoil the decoding of the part, so the insertion is
    // left out and logged.
    if (level.encoding == "base64") {
        LOG_JUNK(ctx, 30, "Not adding the %s to a base64-encoded %s part", kind == 1 ? "body header" : "footer",
                 level.contentType.c_str());
        return {};
    }
    if (level.encoding == "quoted-printable") return EncodeQuotedPrintable(insert);
    return insert;
}

std::string_view CutLineEnd(std::string_view s) { return TrimLineEnd(s); }

// Handles one part, with the source at its first header line. Headers are written out as they are
// read, while an unfolded copy is parsed for type, boundary and encoding. A simple part then
// copies its body up to the next boundary line and hands that line back; a multipart calls this
// method again for the parts between its boundaries.
void AlterMessagePart(MessageContext& ctx, LineSource& in, Sink& out, int depth, const Texts& t) {
    ++ctx.mimeDepth;
    LevelInfo level;
    int multipartCount = 0;
    std::string current;
    std::string line;
    bool headerEnded = false;
    // A header is complete only when the next line turns out not to continue it, so parsing waits
    // until then. Each call empties the copy, and a call without a pending header does nothing.
    auto finish = [&] {
        if (current.empty()) return;
        std::string header = StripComments(std::string_view(current).substr(0, kAlterHeaderParseLimit));
        multipartCount += ParseContentHeader(ctx, header, level);
        current.clear();
    };
    while (in.ReadLine(line)) {
        if (line[0] == ' ' || line[0] == '\t') {
            std::string_view more = CutLineEnd(std::string_view(line).substr(1));
            // One leading blank or tab is dropped and the rest joined on: "Content-Type:
            // multipart/mixed;" followed by a tab and "boundary=b" is parsed as one line. A
            // continuation that would exceed the limit is left out of the parsed copy but still
            // written to the file.
            if (current.size() + more.size() < kAlterUnfoldLimit) current.append(more);
            out.Write(line);
            continue;
        }
        finish();
        if (CutLineEnd(line).empty()) {
            // The empty line ends the headers, so this is the last place for a missing subject and
            // the added lines. The flags are kept in the context, which stops nested parts from
            // receiving them again. The added lines have to bring their own line ends.
            if (!ctx.subjectChanged && !t.subjectTag.empty()) {
                LOG_JUNK(ctx, 100, "No subject found; adding subject");
                out.Write(FormatString("Subject: %.*s\r\n", static_cast<int>(t.subjectTag.size()), t.subjectTag.data()));
                ctx.subjectChanged = 1;
            }
            if (!ctx.headerLinesAdded && !t.headerLines.empty()) {
                LOG_JUNK(ctx, 100, "Adding warning [%.*s]", static_cast<int>(t.headerLines.size()), t.headerLines.data());
                out.Write(t.headerLines);
                ctx.headerLinesAdded = 1;
            }
            out.Write(line);
            headerEnded = true;
            break;
        }
        current.assign(CutLineEnd(line));
        if (!ctx.subjectChanged && !t.subjectTag.empty() && StartsWithNoCase(line, "Subject:")) {
            std::string_view old = std::string_view(line).substr(8);
            // A subject that already holds the tag text, as given before its variables are filled
            // in, is left alone so that the tag is not put in twice.
            if (line.find(t.subjectTag) != std::string::npos) {
                LOG_JUNK(ctx, 100, "Already changed subject [%-40.40s].", std::string(CutLineEnd(old)).c_str());
            } else {
                // One blank after the colon is dropped, since the new line brings its own: the tag
                // "SPAM: " turns "Subject: Hello" into "Subject: SPAM: Hello". The old text still
                // carries its line end.
                if (!old.empty() && old[0] == ' ') old.remove_prefix(1);
                std::string tag = ExpandVariablesText(ctx, t.subjectTag, kActionParamWidth, "Alter-Subject", kExpandForHeader);
                std::string rewritten = "Subject: " + tag + std::string(old);
                LOG_JUNK(ctx, 100, "Subject changed to: %-40.40s.", std::string(CutLineEnd(rewritten).substr(9)).c_str());
                line = std::move(rewritten);
            }
            ctx.subjectChanged = 1;
        }
        out.Write(line);
    }
    // Needed when the file ends within the headers; after an empty line the last header has
    // already been parsed.
    finish();

    // A multipart type without a boundary cannot be divided, so it is copied as a simple body.
    const bool multipart = HasBoundary(ctx) && multipartCount > 0 && !level.boundary.empty();
    if (!multipart) {
        --ctx.mimeDepth;
        // Without the empty line the texts would become header lines.
        if (!headerEnded) return;
        // The nesting count goes up for each part entered and does not come down, so 0 means that
        // the message itself is the body. Otherwise the text goes into parts read while a
        // multipart/alternative is open.
        if ((ctx.nestingCount == 0 || ctx.altFound == 1) && !t.bodyHeader.empty())
            out.Write(InsertFor(ctx, t.bodyHeader, 1, level));
        const bool bounded = HasBoundary(ctx);
        const std::string boundary = ctx.mimeBoundary.str();
        const std::string alt = ctx.altBoundary.str();
        if (!bounded) {
            // No boundary can end the part: the rest of the file is its body.
            in.CopyRest([&](const char* p, std::size_t n) { out.Write(std::string_view(p, n)); });
        }
        std::string_view view;
        while (bounded) {
            // Only a line that begins with the boundary ends the part; the
            // lines that cannot go out in runs.
            in.CopyLinesBefore(boundary, [&](const char* p, std::size_t n) { out.Write(std::string_view(p, n)); });
            if (!in.NextLine(view, line)) break;
            if (StartsWithNoCase(view, boundary)) {
                // Before the line that ends a version of an alternative, the footer goes in as
                // well. InsertFor picks the form by content type, so a text and an HTML version
                // each get their own.
                if (!alt.empty() && StartsWithNoCase(view, alt) && !t.footer.empty())
                    out.Write(InsertFor(ctx, t.footer, 2, level));
                // The level above has to see this line, as it decides whether another part follows
                // or the section ends.
                in.Unread(view);
                break;
            }
            // Shares its first character with the boundary but is not one, such as a signature
            // line of dashes. It is copied, and the runs start again after it.
            out.Write(view);
        }
        if (ctx.nestingCount == 0 && !t.footer.empty()) out.Write(InsertFor(ctx, t.footer, 2, level));
        return;
    }

    if (StartsWithNoCase(level.contentType, "multipart/alternative")) {
        // Kept apart from the current boundary, which deeper parts may replace, so that the footer
        // check can still recognize the lines of the alternative.
        ctx.altBoundary = level.boundary;
        ctx.altFound = 1;
    }
    for (;;) {
        std::string_view view;
        if (!in.NextLine(view, line)) {
            LOG_JUNK(ctx, 20, "WARNING: EOF in multipart processing");
            return;
        }
        // Text before the first part and after nested sections goes out unchanged.
        if (!StartsWithNoCase(view, level.boundary)) {
            out.Write(view);
            continue;
        }
        // From here on the boundary line is in `line`, whichever way it was read; it is not
        // assigned when the view already points there.
        if (view.data() != line.data()) line.assign(view);
        // With the boundary "--abc" the character at index 5 decides: "--abc--" closes the
        // section, while "--abc" and a line end opens the next part.
        if (line.size() > level.boundary.size() && line[level.boundary.size()] == '-') {
            LOG_JUNK(ctx, 100, "Hit end of layer, MIMELAYER layer-- = %d", ctx.mimeDepth);
            out.Write(line);
            if (!ctx.altBoundary.empty() && StartsWithNoCase(line, ctx.altBoundary.view())) ctx.altFound = 0;
            // At the top no caller is left to copy the text after the closing line. A deeper level
            // just returns, and its caller copies on up to its own boundary.
            if (depth == 0) in.CopyRest([&](const char* p, std::size_t n) { out.Write(std::string_view(p, n)); });
            return;
        }
        out.Write(line);
        LOG_JUNK(ctx, 100, "Hit boundary... Recursing...");
        // Limits the recursion and so the stack. The boundaries of this level are still followed,
        // and the sections below them count as plain lines.
        if (depth + 1 >= kMaxMimeDepth) {
            // Too deep: the part's lines are copied as they come.
            LOG_JUNK(ctx, 100, kMimeDepthLog, depth + 1);
            continue;
        }
        ++ctx.nestingCount;
        AlterMessagePart(ctx, in, out, depth + 1, t);
        LOG_JUNK(ctx, 100, "Done Recursing");
        // The nested part may have put its own boundary here; without this the next part would
        // look for the wrong line and run past its end.
        ctx.mimeBoundary = level.boundary;
    }
}

}  // namespace

// Parentheses are counted, so nested comments go as a whole, and those inside quotes are text:
// text/plain (a (b)); name="x(1)" loses "(a (b))" and keeps the name. An opening one that is not
// closed drops the rest of the header.
std::string StripComments(std::string_view header) {
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (char c : header) {
        if (quoted) {
            out += c;
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            out += c;
            if (c == '"') quoted = true;
        }
    }
    return out;
}

std::string BuildInsertText(std::string_view text, int kind, std::string_view contentType) {
    // A part that names no content type gets no text, and neither does one that is not HTML or
    // plain text, such as an image.
    if (text.empty() || contentType.empty()) return {};
    const std::string body(text);
    if (StartsWithNoCase(contentType, "text/html")) {
        return kind == 1 ? "<html><body><br>" + body + "<br><br></body></html>\r\n"
                         : "<html><body><br>---<br>" + body + "<br><br></body></html>\r\n";
    }
    if (StartsWithNoCase(contentType, "text/plain")) return kind == 1 ? body : "\r\n\r\n---\r\n" + body;
    return {};
}

// Writes the changed message to a second file and exchanges the two at the end. Until the swap,
// each failure leaves the data file as it was. The order is fixed: copy, flush, finish, close both
// files, write the note, swap.
void AlterMessage(MessageContext& ctx, std::string_view headerLines, std::string_view subjectTag,
                  std::string_view bodyHeader, std::string_view footer) {
    auto sv = [](std::string_view s) { return std::string(s); };
    LOG_JUNK(ctx, 100, "AlterMessage");
    LOG_JUNK(ctx, 100, "Subject = [%s]", sv(subjectTag).c_str());
    LOG_JUNK(ctx, 100, "Warning = [%s]", sv(headerLines).c_str());
    LOG_JUNK(ctx, 100, "Header = [%s]", sv(bodyHeader).c_str());
    LOG_JUNK(ctx, 100, "Footer = [%s]", sv(footer).c_str());

    const std::string dataPath = ctx.dataPath.str();
    // The change of the last character below also needs a path that is not empty.
    if (dataPath.empty()) return;
    // A second pass would add the footer and the header lines twice.
    if (IsAlreadyAltered(ctx)) {
        LOG_JUNK(ctx, 20, "The data file %s was rewritten before an interruption; it is not altered again",
                 dataPath.c_str());
        return;
    }
    std::string tempPath = dataPath;
    // "a.eml" becomes "a.em$" in the same folder.
    tempPath.back() = '$';
    LOG_JUNK(ctx, 100, "MoveFile in AlterMessage - datafile = [%s] TempFile = [%s]", dataPath.c_str(),
             tempPath.c_str());

    File in;
    if (!in.Open(dataPath, FileMode::Read)) {
        // A data file that is gone is passed over silently; one that exists but does not open is
        // logged.
        if (FileExists(dataPath))
            LogBoth(ctx, 20, FormatString("Warning: Could not add warning [in] to %s.", dataPath.c_str()));
        return;
    }
    FileRewrite rewrite;
    File& outFile = rewrite.file();
    if (!rewrite.Begin(ctx, dataPath, tempPath)) {
        const int err = outFile.LastError();
        LogBoth(ctx, 20,
                FormatString("Error: %d opening new datafile [out] to %s [temp=%s]. Priority back to %d. Error String: [%s]",
                             err, dataPath.c_str(), tempPath.c_str(), 0, SystemErrorText(err).c_str()));
        return;
    }

    // The recursion keeps its state in the context, so what an earlier message left there has to
    // be cleared first.
    ctx.altFound = 0;
    ctx.mimeDepth = 0;
    ctx.nestingCount = 0;
    ctx.mimeBoundary = kNoBoundary;
    ctx.altBoundary.clear();
    LineSource source(in);
    Sink sink(outFile);
    Texts texts{footer, subjectTag, headerLines, bodyHeader};
    AlterMessagePart(ctx, source, sink, 0, texts);
    // Lines a broken structure left unread go out unchanged.
    source.CopyRest([&](const char* p, std::size_t n) { sink.Write(std::string_view(p, n)); });

    // The flush comes first because it writes the last buffered text. A read error counts as a
    // failure too, as otherwise a shortened message would replace the whole one; its error code
    // stays 0.
    bool ok = sink.Flush() && !source.failed();
    int err = sink.failed() ? sink.error() : 0;
    if (ok && !rewrite.Finish()) {
        ok = false;
        err = outFile.LastError();
    }
    // Both files are closed before the swap, since an open file can block a rename on Windows.
    outFile.Close();
    in.Close();
    if (!ok) {
        LogBoth(ctx, 10, FormatString("Error 1-%d writing to file. Error String: [%s]", err, SystemErrorText(err).c_str()));
        rewrite.Discard();
        LogBoth(ctx, 20, FormatString("The data file %s is left unchanged", dataPath.c_str()));
        return;
    }
    // Written before the swap, with size and checksum of the new file. If it came afterwards, an
    // interruption between the two would leave a rewritten file without a note, and the next run
    // would alter it again.
    WriteAlterationNote(ctx, sink.written(), sink.checksum());
    bool renamed = false;
    for (int attempt = 0; attempt < kRewriteRenameTries && !renamed; ++attempt) {
        renamed = rewrite.Swap();
        if (!renamed) {
            // If the new file is gone, there is nothing left to swap in and further tries are
            // pointless.
            if (!FileExists(rewrite.newPath())) break;
            // No wait after the last try: nothing follows it.
            if (attempt + 1 < kRewriteRenameTries) SleepMs(kRewriteRenameDelayMs);
        }
    }
    if (!renamed) {
        const int e = LastSystemError();
        LogBoth(ctx, 20,
                FormatString("Couldn't rename EM$ back to EML [%d]. [%s][%s] Error String: [%s]", e, tempPath.c_str(),
                             dataPath.c_str(), SystemErrorText(e).c_str()));
        rewrite.Discard();
        return;
    }
    LOG_JUNK(ctx, 100, "TempFile = [%s]", tempPath.c_str());
    LOG_JUNK(ctx, 100, "TempFile = [%s] was deleted", tempPath.c_str());
}
