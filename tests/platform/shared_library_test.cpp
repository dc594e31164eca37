// Libraries loaded on first use: a library or entry point that is missing gives a refusal that says
// what was missing, never a crash; the first name that loads is used.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

TEST(SharedLibrary, MissingLibrariesAndEntryPointsAreNamedInTheError) {
    SharedLibrary missing;
    std::string error;
    EXPECT_FALSE(missing.open({"libquillvar-missing-a.so.1", "libquillvar-missing-b.so.2"}, error));
    EXPECT_FALSE(missing.is_open());
    EXPECT_NE(error.find("libquillvar-missing-a.so.1"), std::string::npos) << error;
    EXPECT_NE(error.find("libquillvar-missing-b.so.2"), std::string::npos) << error;

    double (*entry)(double) = nullptr;
    error.clear();
    EXPECT_FALSE(missing.resolve(entry, "cos", error)) << "nothing is looked up in a library never opened";
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(error.find("cos"), std::string::npos) << error;

    SharedLibrary libm;
    error.clear();
    ASSERT_TRUE(libm.open({"libquillvar-missing.so.1", "libm.so.6"}, error)) << error;
    ASSERT_TRUE(libm.resolve(entry, "cos", error)) << error;
    EXPECT_DOUBLE_EQ(entry(0.0), 1.0);
    EXPECT_FALSE(libm.resolve(entry, "quillvar_no_such_entry", error));
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(error.find("quillvar_no_such_entry"), std::string::npos) << error;
    EXPECT_NE(error.find("libm.so.6"), std::string::npos) << error;
}
