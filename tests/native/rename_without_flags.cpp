// Renames where the file system takes no flags for them (no exchange, no
// rename that refuses a taken name), as on some network and FUSE file
// systems: this program is linked with --wrap=renameat2, which then fails
// as such a file system does, and the tool falls back on a check, a link
// and a plain rename. Natively only, as partial_file_close.cpp.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/archive_replace.h"
#include "output/file_io.h"
#include "support/archive_builder.h"

extern "C" int __wrap_renameat2(int, const char*, int, const char*, unsigned int) {
    errno = EINVAL;
    return -1;
}

namespace velmoth_tool {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Only the names a case expects: nothing of the tool's left beside them.
void ExpectNames(const fs::path& dir, std::vector<std::string> expected) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

class RenameWithoutFlagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/velmoth-noflags-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        dir_ = made;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(RenameWithoutFlagsTest, ARenameThatMustNotReplaceMovesOrTellsATakenName) {
    OutputFolder folder;
    ASSERT_TRUE(folder.Open(dir_.string()));
    Put(dir_ / "from", "new");
    EXPECT_FALSE(folder.Rename("from", "free", false));
    EXPECT_EQ(velmoth_test::FileContents(dir_ / "free"), "new");
    ExpectNames(dir_, {"free"});

    Put(dir_ / "from", "newer");
    const FileError taken = folder.Rename("from", "free", false);
    EXPECT_TRUE(taken.TargetExists()) << taken.Text();
    EXPECT_EQ(velmoth_test::FileContents(dir_ / "free"), "new");
    EXPECT_EQ(velmoth_test::FileContents(dir_ / "from"), "newer");
}

// The archive replaced by a check and a rename under the run's lock, a new
// one given its name by a link that never replaces: what someone else put
// under the name meanwhile is kept.
TEST_F(RenameWithoutFlagsTest, AnArchiveIsReplacedOnlyWhereItIsAsItWasRead) {
    struct Case {
        const char* label;
        bool exists;            // an archive is there when the run begins
        bool theirs_meanwhile;  // someone else writes the name before the commit
    } cases[] = {
        {"replaced", true, false},
        {"rewritten from outside", true, true},
        {"new", false, false},
        {"new, made from outside", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir_ / "a.arc";
        fs::remove(archive);
        if (c.exists) Put(archive, "old archive");
        ArchiveReplacement replacement;
        ReplaceProblem problem;
        ASSERT_TRUE(replacement.Begin(archive.string(), c.exists, true, &problem)) << problem.reason;
        const FileState read = c.exists ? StateOf(archive.string()) : FileState();
        ASSERT_TRUE(replacement.Create(&problem)) << problem.reason;
        ASSERT_TRUE(replacement.Write("new archive", 11));
        if (c.theirs_meanwhile) Put(archive, "their archive, longer");
        const bool committed = replacement.Commit(read, &problem);
        EXPECT_EQ(committed, !c.theirs_meanwhile) << problem.reason;
        EXPECT_EQ(velmoth_test::FileContents(archive),
                  c.theirs_meanwhile ? "their archive, longer" : "new archive");
        ExpectNames(dir_, {"a.arc"});
    }
}

}  // namespace
}  // namespace velmoth_tool
