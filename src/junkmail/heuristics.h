// The heuristic classifier: a fixed table of features of the subject,
// headers and body, each with a likelihood factor for when it is present and
// one for when it is absent; their product gives a spam probability.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct MessageContext;

// How a feature's pattern is matched (see heuristics.cpp).
struct HeuristicFeature {
    std::int32_t featureKind = 0;
    char pattern[64] = {};  // upper case
    // Estimated hits per 1000 spam and per 1000 ham messages the factors
    // were derived from; the classifier does not read them.
    std::int32_t spamCount = 0;
    std::int32_t hamCount = 0;
    float presentFactor = 1.0f;
    float absentFactor = 1.0f;
};

constexpr int kHeuristicRows = 141;

// The built-in table, unscrambled; row 0 takes no part in the score.
const HeuristicFeature* HeuristicTable();

// The spam probability of a collected message text (headers, an empty line,
// the body).
float ScoreMessage(std::string_view collectedText);
// The same with another table (rows[0] takes no part); fewer than two rows
// give 0.5.
float ScoreMessageWith(std::string_view collectedText, const HeuristicFeature* rows, std::size_t rowCount);
// Whether a probability lies in a level's band (1..10; others never).
bool InHeuristicBand(int level, float p);

// The heuristics test: scores the message on first use and fires when the
// probability lies in the band of the test's level (0 counts as 9).
void RunHeuristicsTest(MessageContext& ctx, int testIndex);
