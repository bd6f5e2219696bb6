// The bare cost of what the pipeline must do at least: move every pair
// proc -> work -> spool (with the "x" prefix), on the same number of threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_move <spool> <threads>\n");
        return 2;
    }
    std::string spool = argv[1];
    int threads = std::atoi(argv[2]);
    std::string proc = JoinPath(spool, "proc");
    std::string work = JoinPath(proc, "work");
    // The target folder is made before the clock starts, while listing the pairs is part of the
    // measured time.
    CreateFolders(work);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names = ListFiles(proc, "*.eml");
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Threads share one atomic counter: next++ hands out each index once, and a thread ends
        // when its index is past the list. The captured locals outlive the threads because main
        // joins them.
        pool.emplace_back([&] {
            for (;;) {
                std::size_t i = next++;
                if (i >= names.size()) return;
                const std::string& d = names[i];
                // The listing matches "*.eml", so cutting four characters removes the extension:
                // "a.eml" gives "a.hdr".
                std::string h = d.substr(0, d.size() - 4) + ".hdr";
                MoveFileNoReplace(JoinPath(proc, h), JoinPath(work, h));
                MoveFileNoReplace(JoinPath(proc, d), JoinPath(work, d));
                // On the way out the data file goes first and the header last, the reverse of the
                // way in.
                MoveFileNoReplace(JoinPath(work, d), JoinPath(spool, "x" + d));
                MoveFileNoReplace(JoinPath(work, h), JoinPath(spool, "x" + h));
            }
        });
    }
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Prints the number of pairs and the seconds, separated by a space.
    std::printf("%zu %.6f\n", names.size(), secs);
    return 0;
}
