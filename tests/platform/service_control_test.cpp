/*
 * Takes one service name through registration, lookup and removal, and checks that a second
 * registration and a second removal both fail.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/settings_store.h"
#include "platform/system.h"
#include "support/install.h"

namespace {

// A service name of this test alone, in the installation's own store.
TEST(ServiceControl, RegisterLookUpAndRemove) {
    TestInstall install;
    // Has to come first, so that the calls below work on the installation's store.
    install.UseInThisProcess();
    const std::string name = "BrellumServiceControlTest";
    int error = 0;
    ASSERT_FALSE(ServiceIsRegistered(name));
    ASSERT_TRUE(RegisterService(name, CurrentProgramPath(), error)) << error;
    EXPECT_TRUE(ServiceIsRegistered(name));
    EXPECT_FALSE(RegisterService(name, CurrentProgramPath(), error));
    // A refused duplicate must also set an error code.
    EXPECT_NE(error, 0);
    ASSERT_TRUE(UnregisterService(name, error)) << error;
    EXPECT_FALSE(ServiceIsRegistered(name));
    EXPECT_FALSE(UnregisterService(name, error));
}

}  // namespace
