// The tool's temporary output file, on both targets: how its rename into
// place ends for each thing that can already have the final name. Extract
// and pack look before they write, so these outcomes are otherwise seen
// only when a name is taken meanwhile; what tells "exists" (status 8) from
// a file error (status 6) is the rename's own reason.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/file_io.h"
#include "output/partial_file.h"
#include "support/archive_builder.h"

namespace velmoth_tool {
namespace {

enum class Taken { kNothing, kFile, kFolder, kLinkToNothing, kLinkToFile };

TEST(PartialFileTest, CommitRenamesOnlyWhereTheNameAllows) {
    namespace fs = std::filesystem;
    struct Case {
        const char* label;
        Taken taken;
        bool replace;
        bool committed;
        bool exists;
    } cases[] = {
        {"free name", Taken::kNothing, false, true, false},
        {"file, kept", Taken::kFile, false, false, true},
        {"file, replaced", Taken::kFile, true, true, false},
        {"folder, kept", Taken::kFolder, false, false, true},
        {"folder, not replaceable", Taken::kFolder, true, false, false},
#ifndef _WIN32
        {"link to nothing, kept", Taken::kLinkToNothing, false, false, true},
        {"link to a file, the link replaced", Taken::kLinkToFile, true, true, false},
#endif
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = fs::path(velmoth_test::FixtureDir()) / ("partial-" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string final_path = (dir / "out.bin").string();
        const std::string other = (dir / "other.bin").string();
        ASSERT_TRUE(velmoth_test::WriteFixtureAt(other, {'o', 'l', 'd'}));

        PartialFile file;
        ASSERT_TRUE(file.Create(final_path));
        // Taken after the temporary file is made, as a name taken meanwhile is.
        switch (c.taken) {
            case Taken::kNothing:
                break;
            case Taken::kFile:
                fs::copy_file(other, final_path);
                break;
            case Taken::kFolder:
                fs::create_directory(final_path);
                fs::copy_file(other, fs::path(final_path) / "inside");
                break;
            case Taken::kLinkToNothing:
                fs::create_symlink(dir / "nothing", final_path);
                break;
            case Taken::kLinkToFile:
                fs::create_symlink(other, final_path);
                break;
        }
        ASSERT_TRUE(file.Write("new", 3));
        EXPECT_EQ(file.Commit(c.replace), c.committed) << file.error().Text();
        EXPECT_EQ(!c.committed && file.error().TargetExists(), c.exists) << file.error().Text();
        if (c.exists) {
            EXPECT_EQ(file.error().Text(), "exists (use --force to overwrite)");
        }
        EXPECT_TRUE(NameIsFree(PartialPath(final_path))) << "the temporary file is left";
        EXPECT_EQ(velmoth_test::FileContents(other), "old") << "written through a link";
        if (c.committed) {
            EXPECT_FALSE(IsLink(final_path));
            EXPECT_EQ(velmoth_test::FileContents(final_path), "new");
        } else if (c.taken == Taken::kFile) {
            EXPECT_EQ(velmoth_test::FileContents(final_path), "old");
        } else if (c.taken == Taken::kLinkToNothing) {
            EXPECT_TRUE(IsLink(final_path));
        }
        fs::remove_all(dir);
    }
}

// A file made under a temporary name (where no unnamed file can be made)
// comes into place by a rename that tells a taken name from a failure.
TEST(PartialFileTest, RenameInTheFolderTellsATakenName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(velmoth_test::FixtureDir()) / "rename";
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    OutputFolder folder;
    ASSERT_TRUE(folder.Open(dir.string()));
    struct Case {
        const char* to;
        bool replace;
        int number;  // 0: renamed
        const char* text;
    } cases[] = {
        {"free", false, 0, ""},
        {"taken", false, EEXIST, "exists (use --force to overwrite)"},
        {"taken", true, 0, ""},
        {"folder", false, EEXIST, "exists (use --force to overwrite)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.replace ? ", replaced" : ""));
        ASSERT_TRUE(velmoth_test::WriteFixtureAt((dir / "from").string(), {'n', 'e', 'w'}));
        if (std::string(c.to) == "taken") {
            ASSERT_TRUE(velmoth_test::WriteFixtureAt((dir / "taken").string(), {'o'}));
        }
        const FileError error = folder.Rename("from", c.to, c.replace);
        EXPECT_EQ(error.number, c.number) << error.Text();
        if (c.number == 0) {
            EXPECT_EQ(velmoth_test::FileContents((dir / c.to).string()), "new");
        } else {
            EXPECT_EQ(error.Text(), c.text);
            EXPECT_EQ(velmoth_test::FileContents((dir / "from").string()), "new")
                << "the file that was not renamed is kept";
        }
    }
    folder.Close();  // a held folder cannot be removed on Windows
    fs::remove_all(dir);
}

// A new file is made only under a free name: whatever has it is neither
// opened, followed nor truncated.
TEST(PartialFileTest, NewFileIsCreatedOnlyUnderAFreeName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(velmoth_test::FixtureDir()) / "new-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string existing = (dir / "existing.bin").string();
    ASSERT_TRUE(velmoth_test::WriteFixtureAt(existing, {'o', 'l', 'd'}));
    std::vector<std::string> taken = {"existing.bin"};
#ifndef _WIN32
    fs::create_symlink(existing, dir / "link.bin");
    taken.push_back("link.bin");
#endif
    OutputFolder folder;
    ASSERT_TRUE(folder.Open(dir.string()));
    for (const std::string& name : taken) {
        SCOPED_TRACE(name);
        NewFile file;
        EXPECT_FALSE(file.Create(folder, name));
        EXPECT_FALSE(file.is_open());
    }
    EXPECT_EQ(velmoth_test::FileContents(existing), "old");
    NewFile fresh;
    EXPECT_TRUE(fresh.Create(folder, "fresh.bin"));
    EXPECT_TRUE(fresh.Finish());
    folder.Close();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmoth_tool
