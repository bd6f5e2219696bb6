// Per-message and process-wide fields of the action handling.
#pragma once

#include "text/fixed_text.h"

struct ActionMessageFields {
    // Set when an action word DIGEST was read.
    int digestUsed = 0;
    // Value of %RANDOMSTRING%; set on first use.
    FixedText<64> randomString;
    // Value of %CONFIRMREQUEST%, filled by the confirmation step.
    FixedText<2048> confirmRequest;
    // The test whose action is being carried out (index into the test
    // table), -1 for none; named by %TESTNAME%, %WARNING%, %TESTDOMAIN%.
    int currentTest = -1;
    // The recipient whose actions are being resolved; %USER%.
    FixedText<130> currentRecipient;

    // Confirmation requests: CONFIRM of Confirm.CFG, and which of the first
    // two recipient entries is the list server (-1: neither).
    int confirmEnabled = 0;
    int confirmListServer = -1;
};
struct ActionGlobals {};
