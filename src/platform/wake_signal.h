// A count of wake-ups for one waiting thread. Giving one costs no system
// call while nobody sleeps on it; taking one costs none while one is there.
// Unlike a condition variable it needs no mutex, so the woken thread does
// not queue for one, and a wake-up given before the wait is kept for it.
#pragma once

#include <memory>

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Adds one wake-up, waking the thread that sleeps on it.
    void Post();
    // Takes one wake-up, sleeping until there is one.
    void Wait();
    // As Wait, for at most ms milliseconds; false when none came.
    bool WaitFor(int ms);

private:
    struct State;
    std::unique_ptr<State> state_;
};
