#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file.h"

#include "support/temp_dir.h"

namespace {

TEST(Fs, MoveNeverReplacesAnExistingTarget) {
    TempDir dir;
    std::string a = dir.Write("a.eml", "new");
    std::string b = dir.Write("b.eml", "old");
    EXPECT_FALSE(MoveFileNoReplace(a, b));
    EXPECT_EQ(LastSystemError(), EEXIST);
    EXPECT_EQ(dir.Read("a.eml"), "new");
    EXPECT_EQ(dir.Read("b.eml"), "old");
    // The retrying move gives up at once on an existing target.
    EXPECT_FALSE(MoveFileRetry(a, b, 100, 10));

    ASSERT_TRUE(CreateFolders(dir.Join("work/sub")));
    EXPECT_TRUE(MoveFileNoReplace(a, dir.Join("work/sub/a.eml")));
    EXPECT_FALSE(FileExists(a));
    EXPECT_EQ(dir.Read("work/sub/a.eml"), "new");
}

#ifndef _WIN32
// A move to another file system copies the file and removes the source,
// and still never replaces a target. /dev/shm is a file system of its own
// on most Linux machines.
#ifndef _WIN32
// Paths of every length reach the system whole: a short one and one longer
// than the usual path buffers, on the calls that check, open and move.
TEST(Fs, PathsOfAnyLengthAreUsedWhole) {
    TempDir dir;
    std::string deep = dir.path();
    for (int i = 0; i < 8; ++i) deep = JoinPath(deep, std::string(200, static_cast<char>('a' + i)));
    ASSERT_GT(deep.size(), 1600u);
    ASSERT_TRUE(CreateFolders(deep));
    for (const std::string& folder : {dir.path(), deep}) {
        EXPECT_TRUE(FolderExists(folder));
        const std::string a = JoinPath(folder, "a.eml"), b = JoinPath(folder, "b.eml");
        File f;
        ASSERT_TRUE(f.Open(a, FileMode::Write));
        ASSERT_TRUE(f.Write("text"));
        EXPECT_TRUE(f.StillAt(a));
        EXPECT_FALSE(f.StillAt(b));
        f.Close();
        EXPECT_TRUE(FileExists(a));
        EXPECT_EQ(FileSize(a), 4);
        EXPECT_TRUE(MoveFileNoReplace(a, b));
        EXPECT_FALSE(FileExists(a));
        EXPECT_TRUE(FileExists(b));
        EXPECT_TRUE(SyncFolder(folder));
    }
}
#endif

TEST(Fs, MoveReachesAnotherFileSystem) {
    TempDir dir;
    struct stat shm, tmp;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string other = CreateUniqueFolder("/dev/shm", "brellum-test-");
    ASSERT_FALSE(other.empty());
    auto write = [](const std::string& path, std::string_view text) {
        File f;
        ASSERT_TRUE(f.Open(path, FileMode::Write));
        ASSERT_TRUE(f.Write(text));
    };
    const std::string from = JoinPath(other, "a.eml"), again = JoinPath(other, "b.eml");
    write(from, "moved");
    EXPECT_TRUE(MoveFileNoReplace(from, dir.Join("a.eml")));
    EXPECT_FALSE(FileExists(from));
    EXPECT_EQ(dir.Read("a.eml"), "moved");
    write(again, "new");
    dir.Write("b.eml", "old");
    EXPECT_FALSE(MoveFileNoReplace(again, dir.Join("b.eml")));
    EXPECT_EQ(LastSystemError(), EEXIST);
    EXPECT_EQ(dir.Read("b.eml"), "old");
    EXPECT_TRUE(FileExists(again));
    RemoveFolderTree(other);
}
#endif

TEST(Fs, CopyNeverOverwrites) {
    TempDir dir;
    std::string a = dir.Write("a.txt", "source");
    std::string b = dir.Write("b.txt", "kept");
    EXPECT_FALSE(CopyFileNoOverwrite(a, b));
    EXPECT_EQ(dir.Read("b.txt"), "kept");
    EXPECT_TRUE(CopyFileNoOverwrite(a, dir.Join("c.txt")));
    EXPECT_EQ(dir.Read("c.txt"), "source");
    EXPECT_EQ(dir.Read("a.txt"), "source");
}

TEST(Fs, ListFilesMatchesWithoutCaseInNameOrder) {
    TempDir dir;
    for (const char* name : {"b.EML", "a.eml", "c.hdr", "C.Eml", "x.eml.tmp"}) dir.Write(name, "x");
    ASSERT_TRUE(CreateFolders(dir.Join("d.eml")));  // folders are not listed
    // The order goes by character code, so the capital "C.Eml" comes before "a.eml". "x.eml.tmp"
    // is left out because the pattern has to cover the whole name.
    EXPECT_EQ(ListFiles(dir.path(), "*.eml"), (std::vector<std::string>{"C.Eml", "a.eml", "b.EML"}));
    EXPECT_EQ(CountFiles(dir.path(), "*.EML"), 3);
    // A missing folder gives an empty list.
    EXPECT_TRUE(ListFiles(dir.Join("missing"), "*").empty());
}

TEST(Fs, MatchWildcard) {
    // "?" needs exactly one character, so "?b*" takes "ab" but not "b", while "*" also takes
    // nothing at all. In "aXbYbc" the second star covers "Yb" and leaves the "c" for the end.
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.eml", "A.EML", true},    {"*.eml", "a.eml.hdr", false}, {"JM_*.DONE", "jm_1.done", true},
        {"JM_*.DONE", "VIR_1.DONE", false}, {"?b*", "ab", true},   {"?b*", "b", false},
        {"*", "", true},             {"a*b*c", "aXbYbc", true},     {"a*b*c", "aXbYbd", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Fs, FindFileNoCaseStaysInItsFolder) {
    TempDir dir;
    dir.Write("users/Joe.Smith.TXT", "joe");
    // This file really exists one level above, so "../x" would find it if separators in a name
    // were followed.
    dir.Write("x", "outside");
    std::string users = dir.Join("users");
    EXPECT_EQ(FindFileNoCase(users, "joe.smith.txt"), JoinPath(users, "Joe.Smith.TXT"));
    EXPECT_EQ(FindFileNoCase(users, "Joe.Smith.TXT"), JoinPath(users, "Joe.Smith.TXT"));
    for (const char* bad : {"../x", "..", ".", "", "a/b", "..\\x"}) EXPECT_EQ(FindFileNoCase(users, bad), "") << bad;
    EXPECT_EQ(FindFileNoCase(users, "nobody.txt"), "");
}

TEST(Fs, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string p = dir.Write("f.hdr", "old content");
    ASSERT_TRUE(WriteFileAtomic(p, "new"));
    EXPECT_EQ(dir.Read("f.hdr"), "new");
    // Listing everything would show a temporary file left behind.
    EXPECT_EQ(ListFiles(dir.path(), "*"), (std::vector<std::string>{"f.hdr"}));
    // The missing folder is not created; the write fails.
    EXPECT_FALSE(WriteFileAtomic(dir.Join("missing/f.hdr"), "x"));
}

// The synced writer and the unsynced one (for status files) both put a whole
// new file in place with one rename: a file written in place would show a
// reader half of it, and a name linked to the old file would see the change.
TEST(Fs, BothAtomicWritersReplaceTheFileWhole) {
    struct Writer {
        const char* name;
        bool (*write)(std::string_view, std::string_view);
    };
    for (const Writer& w : {Writer{"synced", WriteFileAtomic}, Writer{"unsynced", WriteFileAtomicUnsynced}}) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string p = dir.Write("console.txt", std::string(5000, 'o'));
#ifndef _WIN32
        ASSERT_EQ(::link(p.c_str(), dir.Join("old").c_str()), 0);
#endif
        ASSERT_TRUE(w.write(p, "new\n"));
        EXPECT_EQ(dir.Read("console.txt"), "new\n");
#ifndef _WIN32
        EXPECT_EQ(dir.Read("old"), std::string(5000, 'o'));
        ASSERT_TRUE(DeleteFile(dir.Join("old")));
#endif
        EXPECT_EQ(ListFiles(dir.path(), "*"), (std::vector<std::string>{"console.txt"}));
        EXPECT_FALSE(w.write(dir.Join("missing/console.txt"), "x"));
        EXPECT_EQ(ListFiles(dir.path(), "*"), (std::vector<std::string>{"console.txt"}));
    }
}

}  // namespace

namespace {

// Two names trade their files at once; where the system cannot, it says so.
TEST(Fs, ExchangeFilesSwapsTwoNames) {
    TempDir dir;
    const std::string a = dir.Write("a.tmp", "new text");
    const std::string b = dir.Write("b.eml", "old");
    if (!ExchangeFiles(a, b)) {
        EXPECT_TRUE(LastSystemError() == EINVAL || LastSystemError() == ENOSYS) << LastSystemError();
        return;
    }
    EXPECT_EQ(dir.Read("a.tmp"), "old");
    EXPECT_EQ(dir.Read("b.eml"), "new text");
    EXPECT_FALSE(ExchangeFiles(a, dir.Join("missing")));
    EXPECT_EQ(dir.Read("a.tmp"), "old");
}

#ifndef _WIN32
// A file is reused only when it is a plain file of one link: what is written
// never reaches another name.
TEST(Fs, ReuseOpensOnlyAPlainFileOfOneLink) {
    TempDir dir;
    const std::string outside = dir.Write("outside.txt", "keep");
    std::filesystem::create_symlink(outside, dir.Join("link"));
    std::filesystem::create_hard_link(outside, dir.Join("second"));
    dir.Write("plain", "old text");
    const struct {
        const char* name;
        bool opens;
    } cases[] = {{"plain", true}, {"link", false}, {"second", false}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        EXPECT_EQ(f.Open(dir.Join(c.name), FileMode::Reuse), c.opens);
        if (c.opens) {
            // Written from the start over the old text, then cut after it.
            EXPECT_TRUE(f.Write("new"));
            EXPECT_EQ(f.Size(), 8);
            EXPECT_TRUE(f.Truncate());
        }
    }
    EXPECT_EQ(dir.Read("plain"), "new");
    EXPECT_EQ(dir.Read("outside.txt"), "keep");
}
#endif

#ifndef _WIN32
// A rewrite over an old file of ours ends exactly after the new text,
// whether it is shorter, as long or longer, and after a seek back within it.
TEST(Fs, RewriteOverAnOldFileLeavesNothingPastTheNewEnd) {
    const struct {
        const char* name;
        FileMode mode;
        const char* writes[2];
        std::int64_t seekBetween;  // -1: none
        const char* expected;
    } cases[] = {
        {"shorter", FileMode::Reuse, {"new", nullptr}, -1, "new"},
        {"as long", FileMode::Reuse, {"0123456789", nullptr}, -1, "0123456789"},
        {"longer", FileMode::Reuse, {"a longer new text", nullptr}, -1, "a longer new text"},
        {"seek back", FileMode::Reuse, {"abcdef", "X"}, 2, "abX"},
        {"in two parts", FileMode::Reuse, {"ab", "cd"}, -1, "abcd"},
        {"new file", FileMode::CreateNew, {"abcdef", "X"}, 2, "abX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path =
            c.mode == FileMode::Reuse ? dir.Write("spare", "old text!!") : dir.Join("spare");
        File f;
        ASSERT_TRUE(f.Open(path, c.mode));
        ASSERT_TRUE(f.Write(c.writes[0]));
        if (c.seekBetween >= 0) {
            ASSERT_TRUE(f.Seek(c.seekBetween));
        }
        if (c.writes[1]) {
            ASSERT_TRUE(f.Write(c.writes[1]));
        }
        ASSERT_TRUE(f.Truncate());
        EXPECT_EQ(f.Size(), static_cast<std::int64_t>(std::string(c.expected).size()));
        // A second cut at the same place changes nothing.
        ASSERT_TRUE(f.Truncate());
        f.Close();
        EXPECT_EQ(dir.Read("spare"), c.expected);
    }
}
#endif

// Reads the whole file as the configuration readers do.
std::string ReadSettings(const std::string& path, int* error = nullptr) {
    File f;
    if (!f.Open(path, FileMode::ReadSettings)) {
        if (error) *error = f.LastError();
        return "<failed>";
    }
    std::string text;
    char buf[3];  // small steps: the kept text is read in parts too
    for (long n; (n = f.Read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Waits until the file's text is kept and used again (its last change old
// enough); false where texts are never kept.
bool UntilReused(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = SettingsTextsReusedForTests();
        ReadSettings(path);
        if (SettingsTextsReusedForTests() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Every change between two reads shows in the second, also one that leaves
// the size alone right after the first read (within the timestamp
// granularity) and one after the text was served from memory.
TEST(Fs, ReadSettingsSeesEveryChange) {
    const struct {
        const char* name;
        bool aged;  // the text was kept and used again before the change
        void (*change)(TempDir& dir, const std::string& path);
        const char* expected;
        int error;
    } cases[] = {
        {"same size in place", false, [](TempDir& d, const std::string&) { d.Write("f.cfg", "THREADS 5"); },
         "THREADS 5", 0},
        {"same size in place, kept", true, [](TempDir& d, const std::string&) { d.Write("f.cfg", "THREADS 5"); },
         "THREADS 5", 0},
        {"replaced by a rename", true,
         [](TempDir& d, const std::string& path) {
             ASSERT_TRUE(ReplaceFile(d.Write("new.cfg", "THREADS 6"), path));
         },
         "THREADS 6", 0},
        {"longer", true, [](TempDir& d, const std::string&) { d.Write("f.cfg", "THREADS 10"); }, "THREADS 10", 0},
        {"deleted", true, [](TempDir&, const std::string& path) { ASSERT_TRUE(DeleteFile(path)); }, "<failed>",
         ENOENT},
        {"a folder now", true,
         [](TempDir&, const std::string& path) {
             ASSERT_TRUE(DeleteFile(path));
             ASSERT_TRUE(CreateFolders(path));
         },
         "<failed>", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Write("f.cfg", "THREADS 4");
        EXPECT_EQ(ReadSettings(path), "THREADS 4");
#ifndef _WIN32
        if (c.aged) {
            EXPECT_TRUE(UntilReused(path));
        }
#endif
        c.change(dir, path);
        int error = 0;
        EXPECT_EQ(ReadSettings(path, &error), c.expected);
        EXPECT_EQ(error, c.error);
    }
}

#ifndef _WIN32
// The racy case itself: an edit of the same size right after a read that
// leaves size, modification and change times exactly as they were (the
// change time falls in the same clock tick). The kept text must not be used.
TEST(Fs, ReadSettingsSeesAnEditThatLeavesEveryTimeAlone) {
    TempDir dir;
    const std::string path = dir.Write("f.cfg", "THREADS 4");
    int identical = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string text = i % 2 ? "THREADS 4" : "THREADS 5";
        struct stat before, after;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ReadSettings(path);
        dir.Write("f.cfg", text);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) ++identical;
        EXPECT_EQ(ReadSettings(path), text) << i;
    }
    if (identical == 0) GTEST_SKIP() << "no edit fell within one clock tick";
}
#endif

#ifndef _WIN32
// A kept text reads, seeks and sizes as the file does.
TEST(Fs, KeptSettingsTextReadsAsTheFile) {
    TempDir dir;
    const std::string path = dir.Write("list.txt", "first\r\nsecond\r\n");
    ASSERT_TRUE(UntilReused(path));
    File f;
    const std::size_t before = SettingsTextsReusedForTests();
    ASSERT_TRUE(f.Open(path, FileMode::ReadSettings));
    EXPECT_EQ(SettingsTextsReusedForTests(), before + 1);
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Size(), 15);
    char buf[32];
    EXPECT_EQ(f.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_TRUE(f.Seek(7));
    EXPECT_EQ(f.Read(buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "second\r\n");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0);
    EXPECT_TRUE(f.Seek(100));
    EXPECT_EQ(f.Read(buf, sizeof buf), 0);
    EXPECT_FALSE(f.Write("x"));
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(dir.Read("list.txt"), "first\r\nsecond\r\n");
}

// Within a round, a settings file reads as it did at its first read in the
// round, also after an edit, a deletion or a creation; the next round, and
// every read outside a round, sees the file as it is.
TEST(Fs, SettingsRoundGivesOneVersionOfEachFile) {
    TempDir dir;
    const std::string path = dir.Write("f.cfg", "THREADS 4");
    const std::string gone = dir.Write("gone.cfg", "THREADS 7");
    const std::string later = dir.Join("later.cfg");
    {
        SettingsRound round;
        EXPECT_EQ(ReadSettings(path), "THREADS 4");
        EXPECT_EQ(ReadSettings(gone), "THREADS 7");
        int error = 0;
        EXPECT_EQ(ReadSettings(later, &error), "<failed>");
        EXPECT_EQ(error, ENOENT);
        dir.Write("f.cfg", "THREADS 12");
        ASSERT_TRUE(DeleteFile(gone));
        dir.Write("later.cfg", "THREADS 9");
        EXPECT_EQ(ReadSettings(path), "THREADS 4");
        EXPECT_EQ(ReadSettings(gone), "THREADS 7");
        error = 0;
        EXPECT_EQ(ReadSettings(later, &error), "<failed>");
        EXPECT_EQ(error, ENOENT);
    }
    EXPECT_EQ(ReadSettings(path), "THREADS 12");
    EXPECT_EQ(ReadSettings(later), "THREADS 9");
    SettingsRound next;
    EXPECT_EQ(ReadSettings(path), "THREADS 12");
    int error = 0;
    EXPECT_EQ(ReadSettings(gone, &error), "<failed>");
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(ReadSettings(later), "THREADS 9");
}

TEST(Fs, StillAtFollowsTheName) {
    TempDir dir;
    const std::string path = dir.Write("a.log", "");
    File f;
    ASSERT_TRUE(f.Open(path, FileMode::Append));
    EXPECT_TRUE(f.StillAt(path));
    ASSERT_TRUE(MoveFileNoReplace(path, dir.Join("b.log")));
    EXPECT_FALSE(f.StillAt(path));
    EXPECT_TRUE(f.StillAt(dir.Join("b.log")));
    dir.Write("a.log", "");
    EXPECT_FALSE(f.StillAt(path));
}
#endif

}  // namespace
