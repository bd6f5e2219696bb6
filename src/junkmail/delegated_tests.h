// The test types of the built-in loop that hand the judgement to a larger
// piece: SPF, the heuristic classifier, external programs and the spam
// engines.
#pragma once

struct MessageContext;

// Evaluates test testIndex when its type is one of these; 1 when it was,
// 0 for any other type (nothing done).
int RunDelegatedTest(MessageContext& ctx, int testIndex);
