// The one place where the tests learn that a Linux tool they need (dnsmasq,
// shell scripts as stand-in scanners, clamscan, archives made by Linux
// tools) is not there: on Windows such a test skips instead of failing.
#pragma once

#include <gtest/gtest.h>

// True where the Linux tools can be there (every system but Windows).
bool HavePosixTools();

// True where the settings store is the text file named by BRELLUM_REGISTRY
// (false where it is the Windows registry).
bool SettingsStoreIsAFile();

// True where a test can send a service it started in the background a stop
// request and user control 128 (signals on POSIX). On Windows both come
// from the service control manager alone, which starts the service with the
// machine's own settings rather than a test's store (a Ctrl+Break would need
// a console, which a test program under wine has not got).
bool CanSendServiceControls();

// At the top of a test body or SetUp.
#define SKIP_WITHOUT_POSIX_TOOLS() \
    do { \
        if (!HavePosixTools()) GTEST_SKIP() << "needs Linux tools"; \
    } while (0)
