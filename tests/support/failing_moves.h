// Moves that fail as a file held open by another program makes them fail,
// which this system cannot bring about: a move (the platform's rename that
// never replaces) to one target path is
// refused with an error that may pass (EACCES) a given number of times,
// then let through. Every other rename runs as usual. The tries at each
// target are counted, so a test sees how often the code tried.
//
// It works on the renames of the threads that run `body` and of every
// thread and program started from them (a program such as brellumproc
// too), by a seccomp filter whose decisions a helper thread makes. Where
// that is not there (Windows, a container that forbids it) Supported() is
// false and the test skips.
//
// The same filter can run the time of those threads on a simulated clock,
// so that retries spread over a minute or more are tried in a moment: see
// SimulateTime().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FailingMoves {
public:
    // Which renames the rules refuse: moves (never replace a file), or the
    // renames and exchanges that put a new file in place of an old one.
    enum class Kind { Move, Replace };

    // For each rule: the renames whose target path ends in its text fail
    // the first `failures` times.
    explicit FailingMoves(const std::vector<std::pair<std::string, int>>& rules, Kind kind = Kind::Move)
        : kind_(kind) {
        for (const auto& [suffix, failures] : rules) rules_.emplace_back(suffix, failures);
    }

    static bool Supported();
    // Runs body on a thread of its own under the filter and returns when it
    // is done. False when the filter could not be set up.
    bool Run(const std::function<void()>& body);
    // Renames to the rule's target seen so far, refused or not.
    int tries(std::size_t rule = 0) const { return rules_[rule].tries.load(); }

    // Before Run, in this process only: the threads under the filter get a
    // clock of their own that stands still until they wait. A sleep returns
    // at once and moves it on by the time asked; the tick counter reads it
    // (test programs read the tick counter through the system call, which
    // the filter sees). Network waits run for real and do not move it,
    // except while the peer is quiet (BeQuietFor).
    void SimulateTime() { simulate_ = true; }
    // How far the clock has moved, in milliseconds, and the sleeps so far.
    std::int64_t simulatedMs() const { return advancedMs_.load(); }
    int sleeps() const { return sleeps_.load(); }
    // From now on, a wait for sockets of which none is ready is answered at
    // once as a time-out and moves the clock on by its wait, until `ms` of
    // such waits have passed; the wait that would pass them runs for real,
    // and quietOver() turns true. For a peer that has sent all it will send
    // before it calls this, so that no answer is early.
    void BeQuietFor(std::int64_t ms) {
        quietLeftMs_ = ms;
        quietOver_ = false;
        quiet_ = true;
    }
    bool quietOver() const { return quietOver_.load(); }

private:
    struct Rule {
        Rule(std::string s, int f) : suffix(std::move(s)), failures(f) {}
        std::string suffix;
        int failures;
        std::atomic<int> tries{0};
    };
    // The decision for one rename: true to refuse it.
    bool Refuse(const std::string& target);

    std::deque<Rule> rules_;
    Kind kind_;
    bool simulate_ = false;
    std::atomic<std::int64_t> advancedMs_{0};
    std::atomic<int> sleeps_{0};
    std::atomic<bool> quiet_{false};
    std::atomic<bool> quietOver_{false};
    std::atomic<std::int64_t> quietLeftMs_{0};
};
