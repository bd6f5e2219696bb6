// Dispatch of the delegated test types by type keyword.
#include "junkmail/delegated_tests.h"

#include "junkmail/external_tests.h"
#include "junkmail/heuristics.h"
#include "junkmail/spam_engines.h"
#include "junkmail/spf.h"
#include "service/message_context.h"
#include "text/text.h"

// Compares the test's type keyword, without regard to case, with the known delegated types and
// passes the context and test index on to the matching runner. The return value says only that the
// type was recognised, not that the test fired.
int RunDelegatedTest(MessageContext& ctx, int testIndex) {
    const TestDefinition& t = ctx.tests[static_cast<std::size_t>(testIndex)];
    const std::string_view type = t.testType.view();
    if (EqualsNoCase(type, "spf")) {
        RunSpfTest(ctx, testIndex);
        return 1;
    }
    if (EqualsNoCase(type, "heuristics")) {
        RunHeuristicsTest(ctx, testIndex);
        return 1;
    }
    if (EqualsNoCase(type, "external") || EqualsNoCase(type, "externalplus")) {
        RunExternalTest(ctx, testIndex);
        return 1;
    }
    if (EqualsNoCase(type, "bitmask")) {
        // Members are judged by their master.
        if (IsBitmaskMaster(ctx, testIndex)) RunBitmaskMaster(ctx, testIndex);
        // A member returns 1 as well, though nothing ran for it: its type is handled here, and 0
        // would report it as an unknown type.
        return 1;
    }
    if (EqualsNoCase(type, "SNF") || EqualsNoCase(type, "SNFIP") || EqualsNoCase(type, "SNFIPRep")) {
        RunSnfTest(ctx, testIndex);
        return 1;
    }
    if (EqualsNoCase(type, "COMMTOUCH")) {
        RunCommtouchTest(ctx, testIndex);
        return 1;
    }
    return 0;
}
