/*
 * Checks that appending and replacing create files with mode 0600, store the bytes given and
 * return false when the path cannot be opened. Writes use bare relative names while checks go
 * through dir.Path(), so the working directory must be that temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/PrivateFile.h"
#include "support/OpenUmask.h"
#include "support/TempWorkDir.h"

namespace {

mode_t ModeOf(const std::filesystem::path& path) { return OpenUmask::ModeOf(path); }

class PrivateFileTest : public ::testing::Test {
  protected:
    OpenUmask umask_;
    TempWorkDir dir;
};

TEST_F(PrivateFileTest, NewFilesAreTheOwnersAloneAndHoldTheText) {
    struct Case {
        const char* name;
        bool (*write)(const char*, const std::string&);
    };
    for (Case c :
         {Case{"appended.txt", PrivateFile::Append}, Case{"replaced.txt", PrivateFile::Replace}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.write(c.name, "first\n"));
        EXPECT_EQ(ModeOf(dir.Path() / c.name), 0600u);
        EXPECT_EQ(dir.Read(c.name), "first\n");
    }
}

TEST_F(PrivateFileTest, AppendKeepsWhatIsThereAndReplaceDropsIt) {
    ASSERT_TRUE(PrivateFile::Append("log.txt", "one\n"));
    // The explicit length keeps the embedded zero byte, where a plain literal would end; 4 bytes
    // plus these 10 give the 14 expected below.
    ASSERT_TRUE(PrivateFile::Append("log.txt", std::string("two\0three\n", 10)));
    EXPECT_EQ(dir.Read("log.txt"), std::string("one\ntwo\0three\n", 14));
    ASSERT_TRUE(PrivateFile::Replace("log.txt", "new"));
    EXPECT_EQ(dir.Read("log.txt"), "new");
}

TEST_F(PrivateFileTest, AnExistingFileKeepsItsMode) {
    dir.Write("shared.txt", "kept\n");
    // 0640 differs from the 0600 of a new file, so an append that reset the mode would show.
    ASSERT_EQ(::chmod((dir.Path() / "shared.txt").c_str(), 0640), 0);
    ASSERT_TRUE(PrivateFile::Append("shared.txt", "more\n"));
    EXPECT_EQ(ModeOf(dir.Path() / "shared.txt"), 0640u);
    EXPECT_EQ(dir.Read("shared.txt"), "kept\nmore\n");
}

TEST_F(PrivateFileTest, AFileThatCannotBeOpenedIsReported) {
    std::filesystem::create_directory(dir.Path() / "a-folder");
    // A directory cannot be opened for writing, and a missing parent folder must not be created.
    EXPECT_FALSE(PrivateFile::Append("a-folder", "text"));
    EXPECT_FALSE(PrivateFile::Replace("missing/file.txt", "text"));
    EXPECT_FALSE(dir.Exists("missing"));
}

}  // namespace
