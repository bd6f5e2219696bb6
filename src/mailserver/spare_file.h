// Rewrites of the files of the work folder without a new file each time.
// Every worker owns a few spare files there for data files,
// "brellum-spare-<n>.tmp", a few for envelopes, "brellum-spare-<n>.env"
// (n is four times the worker's number while it runs, plus 0 to 3), and one
// for each kind of note, "brellum-spare-<n>.note" and "brellum-spare-<n>.move"
// (n is the worker's number). A rewrite writes the new text into a spare,
// syncs it and swaps it with the target in one atomic step; the old text, now
// under the spare's name, is a later spare, written again once the folders
// that named it are synced. At every moment the target is whole, old or new.
// Where the file system cannot swap, the spare is renamed over the target
// instead (the plain write-beside-and-rename). Spares are not pairs: start-up
// removes them, and a run removes them when its last worker has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

struct MessageContext;

// True for the name (not path) of a spare file.
bool IsSpareFileName(std::string_view name);
// Deletes every spare file of the folder; only while no worker runs.
void RemoveSpareFiles(std::string_view folder);
// How many syncs of the work and proc folders were begun before a spare was
// written again (see FileRewrite::Begin).
std::uint64_t FolderSyncsForTests();
// Gives the worker's number back; its spares stay for the next worker.
void ReleaseSpareSlot(MessageContext& ctx);
// The notes written beside a pair: the alteration note and the move note
// (mailserver.h). In the work folder a note is written as the worker's
// spare of its kind and linked into place under the note's name, and its
// removal takes that name away again, so no new file is made for it.
enum class NoteKind { Alteration, Move };
// 1: written (and synced when asked); 0: `path` is not in the work folder;
// -1: failed. On 0 and -1 the caller writes the note its own way.
int WriteNote(MessageContext& ctx, NoteKind kind, const std::string& path, std::string_view text, bool sync);
// Removes the note (a missing one is no error).
void RemoveNote(MessageContext& ctx, NoteKind kind, const std::string& path);

// One rewrite of a file of the work folder.
class FileRewrite {
public:
    // Opens the new file: the worker's spare when the target is in the work
    // folder, else (or when the spare cannot be had) `fallbackPath`, created
    // afresh. A spare that a swap made of a pair's old file is written again
    // only once the work and proc folders were synced after the swap: until
    // then a power loss could bring back a name of that pair that points to
    // it. False on failure (file().LastError() tells).
    bool Begin(MessageContext& ctx, const std::string& target, const std::string& fallbackPath);
    File& file() { return file_; }
    // Where the new text is being written.
    const std::string& newPath() const { return newPath_; }
    // Ends the new file where the writing stopped (a spare may hold a longer
    // old text) and syncs it. False on failure (file().LastError() tells).
    bool Finish();
    // Puts the finished file in place of the target. False
    // when it could not (LastSystemError() tells); it may be tried again.
    bool Swap();
    // Gives up: a fallback file is deleted, a spare stays for the next use.
    void Discard();

private:
    File file_;
    std::string target_;
    std::string newPath_;
    // Where the swap time of the spare in use is kept; null for a fallback
    // file.
    std::uint64_t* swapTime_ = nullptr;
};
