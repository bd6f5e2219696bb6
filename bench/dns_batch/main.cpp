// DNS batch benchmark: 100 queries started at once from one thread and
// collected with one batch wait, against the DNS server named on the
// command line (bench/dns_batch.sh starts a dnsmasq on loopback for it).
// The names asked are b0.bench.test ... b99.bench.test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its argument by value, so the sort leaves the caller's order alone. An even count gives
// the upper of the two middle values: with 20 samples that is v[10], the eleventh smallest. The
// list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s server [queries] [rounds]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
    // atoi gives 0 for text that is no number, so such arguments stop here too. The code below
    // relies on this check: i % count needs a non-zero count, and the medians need at least one
    // sample.
    if (count < 1 || rounds < 1) return 2;

    // Wait for the server to come up.
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        DnsQuery q;
        // Evaluated left to right: the wait runs only after a successful start, and the answer
        // flag is read only after a successful wait. Each try uses a new query object, so nothing
        // carries over from a failed one.
        up = q.StartQuery(server, "b0.bench.test", "A") && q.WaitForReply(1) && q.answered;
    }
    if (!up) {
        std::fprintf(stderr, "no answer from %s\n", server.c_str());
        return 1;
    }

    // One round trip at a time.
    std::vector<double> single;
    // With the default 20 rounds this makes 100 samples. The names wrap around at count, so only
    // names that the batch also asks for are used.
    for (int i = 0; i < rounds * 5; ++i) {
        DnsQuery q;
        auto start = Clock::now();
        if (!q.StartQuery(server, "b" + std::to_string(i % count) + ".bench.test", "A") || !q.WaitForReply(5) ||
            !q.answered) {
            std::fprintf(stderr, "single query failed: %s\n", q.errorText.c_str());
            return 1;
        }
        single.push_back(MsSince(start));
    }

    // The batch: all started, then one wait on every socket.
    std::vector<double> batch;
    std::vector<double> sending;
    // owned keeps the query objects alive, while queries holds the same objects as the plain
    // pointer array that WaitForReplies takes. Both slots are refilled together before the clock
    // starts, so no pointer outlives its object into the next round and freeing the old queries is
    // not timed.
    std::vector<std::unique_ptr<DnsQuery>> owned(static_cast<std::size_t>(count));
    std::vector<DnsQuery*> queries(static_cast<std::size_t>(count));
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < count; ++i) {
            owned[i] = std::make_unique<DnsQuery>();
            queries[i] = owned[i].get();
        }
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (!queries[i]->StartQuery(server, "b" + std::to_string(i) + ".bench.test", "A")) {
                std::fprintf(stderr, "start failed: %s\n", queries[i]->errorText.c_str());
                return 1;
            }
        }
        // Measured from the same start as the batch time below, so the sending time is a share of
        // that figure and must not be added to it.
        sending.push_back(MsSince(start));
        int done = WaitForReplies(queries.data(), count, 5);
        double ms = MsSince(start);
        int answered = 0;
        for (DnsQuery* q : queries) answered += q->answered;
        // Both counts must reach the batch size. A round with a missing answer would measure the
        // wait limit and not the server, so the run ends instead of recording it.
        if (done != count || answered != count) {
            std::fprintf(stderr, "batch: %d of %d done, %d answered\n", done, count, answered);
            return 1;
        }
        batch.push_back(ms);
    }

    std::printf("one round trip: median %.3f ms, best %.3f ms (%d queries)\n", Median(single),
                *std::min_element(single.begin(), single.end()), static_cast<int>(single.size()));
    std::printf("batch of %d queries, started at once and collected with one wait: median %.3f ms, best %.3f ms, "
                "worst %.3f ms (%d rounds)\n",
                count, Median(batch), *std::min_element(batch.begin(), batch.end()),
                *std::max_element(batch.begin(), batch.end()), rounds);
    std::printf("  of which starting the %d queries (sockets opened, requests sent): median %.3f ms\n", count,
                Median(sending));
    // The last figure is calculated, not measured. With a single trip of 0.1 ms, a batch of 2 ms
    // and 100 queries, the line shows a ratio of 20.0 and 10.000 ms for the trips one after
    // another.
    std::printf("batch / round trip: %.1f; %d round trips one after another: %.3f ms\n", Median(batch) / Median(single),
                count, Median(single) * count);
    return 0;
}
