/*
 * Checks a registry-like store of keys, names and values, kept in a temporary folder that starts
 * without a store file. Values are written through one spelling of a key and read through others,
 * since case and a leading HKEY_LOCAL_MACHINE make no difference. Where the store is a plain file,
 * its text is compared too, one line for each value.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/posix_tools.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kService = "SYSTEM\\CurrentControlSet\\Services\\Brellumproc";

class SettingsStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    SettingsStore store{dir.Join("etc/registry")};
};

TEST_F(SettingsStoreTest, MissingFileHasNothing) {
    std::string v = "untouched";
    EXPECT_FALSE(store.ReadValue(kService, "ImagePath", v));
    // A failed read leaves the caller's string alone, so a default set beforehand survives.
    EXPECT_EQ(v, "untouched");
    EXPECT_FALSE(store.KeyExists(kService));
    // Deleting a key that is not there counts as success, and neither this nor the reads may
    // create the file.
    EXPECT_TRUE(store.DeleteKey(kService));
    EXPECT_FALSE(FileExists(store.path()));
}

TEST_F(SettingsStoreTest, KeysAndNamesIgnoreCase) {
    ASSERT_TRUE(store.WriteValue(kService, "ImagePath", "/opt/brellum/brellumproc"));
    std::string v;
    EXPECT_TRUE(store.ReadValue("system\\currentcontrolset\\services\\BRELLUMPROC", "imagepath", v));
    EXPECT_EQ(v, "/opt/brellum/brellumproc");
    EXPECT_TRUE(store.ReadValue("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc", "IMAGEPATH", v));
    // A parent key exists as soon as something is stored below it.
    EXPECT_TRUE(store.KeyExists("SYSTEM\\CURRENTCONTROLSET"));

    // Writing under another spelling replaces the value instead of adding a second one.
    ASSERT_TRUE(store.WriteValue("SYSTEM\\currentcontrolset\\Services\\brellumproc", "IMAGEPATH", "/new=path"));
    EXPECT_TRUE(store.ReadValue(kService, "ImagePath", v));
    // The value holds a "=" of its own, so reading must not split or cut it there.
    EXPECT_EQ(v, "/new=path");
    if (SettingsStoreIsAFile()) {
        EXPECT_EQ(dir.Read("etc/registry"),
                  "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\ImagePath=/new=path\n");
    }
}

TEST_F(SettingsStoreTest, DefaultValueAndCreateKey) {
    ASSERT_TRUE(store.CreateKey("SOFTWARE\\Brellum"));
    EXPECT_TRUE(store.KeyExists("software\\brellum"));
    std::string v = "x";
    // An empty name means the default value of the key. CreateKey makes it present but empty, so
    // the read succeeds and replaces "x".
    EXPECT_TRUE(store.ReadValue("SOFTWARE\\Brellum", "", v));
    EXPECT_EQ(v, "");
    ASSERT_TRUE(store.WriteValue("SOFTWARE\\Brellum", "", "default text"));
    EXPECT_TRUE(store.ReadValue("SOFTWARE\\Brellum", "", v));
    EXPECT_EQ(v, "default text");
    ASSERT_TRUE(store.CreateKey("SOFTWARE\\Brellum"));  // an existing key keeps its default
    EXPECT_TRUE(store.ReadValue("SOFTWARE\\Brellum", "", v));
    EXPECT_EQ(v, "default text");
}

TEST_F(SettingsStoreTest, DeleteKeyTakesItsSubkeysOnly) {
    ASSERT_TRUE(store.WriteValue(kService, "ImagePath", "/a"));
    ASSERT_TRUE(store.WriteValue(std::string(kService) + "\\Parameters", "Threads", "15"));
    // "BrellumprocHelper" begins with the deleted name but is a sibling. Matching must end at a
    // backslash, or this key would be lost too.
    ASSERT_TRUE(store.WriteValue(std::string(kService) + "Helper", "ImagePath", "/b"));
    ASSERT_TRUE(store.DeleteKey("system\\currentcontrolset\\services\\brellumproc"));
    std::string v;
    EXPECT_FALSE(store.KeyExists(kService));
    EXPECT_FALSE(store.ReadValue(std::string(kService) + "\\Parameters", "Threads", v));
    EXPECT_TRUE(store.ReadValue(std::string(kService) + "Helper", "ImagePath", v));
    EXPECT_EQ(v, "/b");
}

TEST_F(SettingsStoreTest, RewritesAtomicallyAndRefusesForgedLines) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.WriteValue(kService, "N" + std::to_string(i), "v"));
    // Nothing but the store (and its lock file) is left beside it.
    for (const std::string& name : ListFiles(dir.Join("etc"), "*"))
        EXPECT_TRUE(name == "registry" || name == "registry.lock") << name;
    // Written as it is, the line break would start a second line and so create a key that nobody
    // asked for. The whole write is refused.
    EXPECT_FALSE(store.WriteValue(kService, "Evil", "x\nHKEY_LOCAL_MACHINE\\SYSTEM\\Other\\A=1"));
    EXPECT_FALSE(store.KeyExists("SYSTEM\\Other"));
    std::string v;
    // The values written earlier must survive the refused write.
    EXPECT_TRUE(store.ReadValue(kService, "N19", v));
}

}  // namespace
