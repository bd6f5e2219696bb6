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
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FailingMoves {
public:
    // For each rule: the renames whose target path ends in its text fail
    // the first `failures` times.
    explicit FailingMoves(const std::vector<std::pair<std::string, int>>& rules) {
        for (const auto& [suffix, failures] : rules) rules_.emplace_back(suffix, failures);
    }

    static bool Supported();
    // Runs body on a thread of its own under the filter and returns when it
    // is done. False when the filter could not be set up.
    bool Run(const std::function<void()>& body);
    // Renames to the rule's target seen so far, refused or not.
    int tries(std::size_t rule = 0) const { return rules_[rule].tries.load(); }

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
};
