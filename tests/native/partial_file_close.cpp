// PartialFile when the close of a file fails once the file has its final
// name (as it can where the file system reports a write only then, on NFS
// for one). This program is linked with --wrap=close, so that a test makes
// the next close fail after it has closed the file. Natively only: on
// Windows the C library's close is imported, beyond the linker's wrapping.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "output/file_io.h"
#include "support/archive_builder.h"
#include "output/partial_file.h"

extern "C" int __real_close(int fd);

namespace {
bool g_fail_next_close = false;
}  // namespace

extern "C" int __wrap_close(int fd) {
    const int rc = __real_close(fd);
    if (rc != 0 || !g_fail_next_close) return rc;
    g_fail_next_close = false;
    errno = EIO;
    return -1;
}

namespace velmoth_tool {
namespace {

namespace fs = std::filesystem;

TEST(PartialFileCloseTest, AFailedCloseTakesBackOnlyANameThatWasFree) {
    struct Case {
        const char* label;
        bool old_file;  // a file has the name before the commit
        bool replace;
    } cases[] = {
        {"new file", false, false},
        {"new file, replacing allowed", false, true},
        {"replacement", true, true},
    };
    char made[] = "/tmp/velmoth-close-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const fs::path dir = made;
    // The name comes before the close only for a file made unnamed.
    const int probe = open(made, O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the file system of /tmp makes no unnamed files";
    }
    close(probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path final_path = dir / "out.bin";
        fs::remove(final_path);
        if (c.old_file) std::ofstream(final_path, std::ios::binary) << "old";
        OutputFolder folder;
        ASSERT_TRUE(folder.Open(dir.string()));
        PartialFile file;
        ASSERT_TRUE(file.Create(folder, "out.bin"));
        ASSERT_TRUE(file.Write("new", 3));
        g_fail_next_close = true;
        EXPECT_FALSE(file.Commit(c.replace));
        EXPECT_FALSE(g_fail_next_close) << "the file was not closed";
        const std::string why = file.error().Text();
        EXPECT_FALSE(file.error().TargetExists()) << why;
        EXPECT_NE(why.find(strerror(EIO)), std::string::npos) << why;
        if (c.old_file) {
            // The old file went in the rename: the new one keeps the name.
            EXPECT_EQ(velmoth_test::FileContents(final_path), "new");
        } else {
            EXPECT_TRUE(folder.NameIsFree("out.bin")) << "a file whose close failed has the name";
        }
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".velmoth-partial-"), std::string::npos)
                << entry.path();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmoth_tool
