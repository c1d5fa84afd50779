#include "common/platform/DelRegKeyGlobalIniter.h"
#include "common/platform/WinRegistry.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Vexil;

TEST(DelRegKeyGlobalIniter, KeysShareOneHolderAndTheLastReleasesTheLibrary)
{
    test::SystemRoot root;
    ASSERT_EQ(SystemModules::loadCount("advapi32.dll"), 0);
    {
        std::optional<WinRegistry> first(std::in_place, "SOFTWARE\\A", KEY_READ);
        EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), 1);
        std::shared_ptr<DelRegKeyGlobalIniter> shared = DelRegKeyGlobalIniter::acquire();
        WinRegistry second(HKEY_LOCAL_MACHINE, "SOFTWARE\\B");
        EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), 1);
        EXPECT_EQ(shared.use_count(), 3);  // the two keys and this share
        first.reset();
        EXPECT_EQ(shared.use_count(), 2);
        shared.reset();
        EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), 1);
        EXPECT_TRUE(second.createKey("Sub"));
        EXPECT_TRUE(second.deleteKey(""));
    }
    EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), 0);

    // A new key after that binds a fresh holder.
    WinRegistry again("SOFTWARE\\C", KEY_READ | KEY_WOW64_64KEY);
    EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), 1);
}

TEST(DelRegKeyGlobalIniter, MissingLibraryOrFunction)
{
    try {
        DelRegKeyGlobalIniter holder("NoSuch.dll");
        ADD_FAILURE() << "built without its library";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed loading library advapi32.dll");
    }
    int loads = SystemModules::loadCount("AdvAPI32.dll");
    try {
        DelRegKeyGlobalIniter holder("AdvAPI32.dll", "RegDeleteKeyW");
        ADD_FAILURE() << "built without its function";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to map function RegDelKeyEx");
    }
    EXPECT_EQ(SystemModules::loadCount("AdvAPI32.dll"), loads);  // the library is released again
}
