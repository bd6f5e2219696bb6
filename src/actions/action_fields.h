// Per-message and process-wide fields of the action handling.
#pragma once

#include <memory>
#include <string>

#include "text/fixed_text.h"
#include "text/limits.h"

struct ActionMessageFields {
    // Set when an action word DIGEST was read.
    int digestUsed = 0;
    // Value of %RANDOMSTRING%; set on first use.
    FixedText<kRandomStringWidth> randomString;
    // Value of %CONFIRMREQUEST%, filled by the confirmation step.
    FixedText<kConfirmRequestWidth> confirmRequest;
    // The test whose action is being carried out (index into the test
    // table), -1 for none; named by %TESTNAME%, %WARNING%, %TESTDOMAIN%.
    int currentTest = -1;
    // The recipient whose actions are being resolved; %USER%.
    FixedText<kAddressWidth> currentRecipient;

    // Confirmation requests: CONFIRM of Confirm.CFG, and which of the first
    // two recipient entries is the list server (-1: neither).
    int confirmEnabled = 0;
    int confirmListServer = -1;
    // The envelope file's text while the recipient edits change it; none
    // outside the per-recipient loop.
    std::unique_ptr<std::string> queueFileText;

    // Action files.
    int recipientIsLocal = 0;
    // Recipient loop.
    FixedText<kProcessedRecipientsWidth> processedRecipients;
    int recipientsProcessed = 0;

    // Texts collected by the actions for the one rewrite of the message.
    FixedText<kHeaderLinesWidth> addedHeaderLines;
    FixedText<kFooterWidth> footerText;
    FixedText<kBodyHeaderWidth> bodyHeaderText;
    FixedText<kActionParamWidth> subjectTag;
    int attachDone = 0;
    int deletedRecipients = 0;

    // State of the message rewrite.
    int subjectChanged = 0;
    int headerLinesAdded = 0;
    FixedText<kRewriteBoundaryWidth> mimeBoundary;
    FixedText<kRewriteBoundaryWidth> altBoundary;
    int altFound = 0;
    int mimeDepth = 0;
    int nestingCount = 0;
};
struct ActionGlobals {};
