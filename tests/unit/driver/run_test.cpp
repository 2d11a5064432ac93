/* The run's own pieces: destination names, the global-memory blocks, deleting restored sources,
 * and interrupted runs. */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver_test_util.h"
#include "errors.h"
#include "file_list.h"
#include "packed_format.h"
#include "run.h"
#include "unpack.h"

using driver_test::TempDir;
using driver_test::exists;
using driver_test::write_file;

namespace {

TEST(RunTest, DestinationReplacesTheLastExtensionWithWav)
{
    const char *cases[][2] = {
        {"Song.MP3", "Song.wav"},
        {"Tapes.old/take.mp3", "Tapes.old/take.wav"},
        {"a.b.c.Mp3", "a.b.c.wav"},
        {"/music/intro.mp3", "/music/intro.wav"},
    };
    for (auto &c : cases) {
        char destination[MAX_PATH + 1];
        memset(destination, 'x', sizeof destination);
        make_destination_path(c[0], destination);
        EXPECT_STREQ(c[1], destination);
    }
}

/* A file list block holding the given paths, as the scan lays them out; the offset of each
 * entry goes to offsets. */
void make_file_list(const std::vector<std::string> &paths, std::vector<DWORD> *offsets)
{
    DWORD used = 0;
    for (const std::string &p : paths) {
        used += (DWORD)p.size() + 3;
    }
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, FILE_LIST_HEADER_SIZE + used);
    ASSERT_NE(nullptr, block);
    file_list = (FileList *)GlobalLock(block);
    file_list->capacity = FILE_LIST_HEADER_SIZE + used;
    file_list->used = used;
    file_list->write_offset = FILE_LIST_HEADER_SIZE + used;
    BYTE *entry = (BYTE *)file_list + FILE_LIST_HEADER_SIZE;
    offsets->clear();
    for (const std::string &p : paths) {
        offsets->push_back((DWORD)(entry - ((BYTE *)file_list + FILE_LIST_HEADER_SIZE)));
        entry[0] = (BYTE)(p.size() & 0xFF);
        entry[1] = (BYTE)(p.size() >> 8);
        memcpy(entry + 2, p.data(), p.size());
        entry += p.size() + 3;
    }
}

/* destination_taken for every entry in list order, as the run checks them. */
std::vector<int> taken_in_order(const std::vector<std::string> &paths,
                                const std::vector<DWORD> &offsets)
{
    std::vector<int> taken;
    for (size_t i = 0; i < paths.size(); i++) {
        char destination[MAX_PATH + 1];
        make_destination_path(paths[i].c_str(), destination);
        taken.push_back(destination_taken(offsets[i], destination));
    }
    return taken;
}

TEST(RunTest, ADestinationIsTakenOnlyByAnEarlierEntryWithTheSameOne)
{
    const std::vector<std::string> paths = {
        "Song.MP3", "Song.mp3", "song.mp3", "Tapes.old/take.mp3", "Song.Mp3",
        "Tapes.old/take.MP3", "a/b.mp3", "a.b.mp3", "/music/Song.mp3",
    };
    std::vector<DWORD> offsets;
    make_file_list(paths, &offsets);
    EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 1, 1, 0, 0, 0}), taken_in_order(paths, offsets));
    /* A check further back sees only the entries before it. */
    EXPECT_EQ(0, destination_taken(offsets[1], "song.wav"));
    EXPECT_EQ(1, destination_taken(offsets[2], "Song.wav"));
    EXPECT_EQ(0, destination_taken(0, "Song.wav"));
    free_buffers();
}

TEST(RunTest, DestinationsAreFoundAmongManyEntries)
{
    /* Enough entries that the table grows several times; clashes with the first, a middle and
     * the last of the distinct names come at the end. */
    std::vector<std::string> paths;
    for (int i = 0; i < 6000; i++) {
        paths.push_back("d" + std::to_string(i % 37) + "/track" + std::to_string(i) + ".mp3");
    }
    for (int i : {0, 2999, 5999}) {
        paths.push_back("d" + std::to_string(i % 37) + "/track" + std::to_string(i) + ".MP3");
    }
    std::vector<DWORD> offsets;
    make_file_list(paths, &offsets);
    std::vector<int> expected(6000, 0);
    expected.insert(expected.end(), {1, 1, 1});
    EXPECT_EQ(expected, taken_in_order(paths, offsets));
    free_buffers();
}

TEST(RunTest, BuffersAreAllocatedZeroFilledAndReleasedOnce)
{
    ASSERT_EQ(1, init_buffers());
    ASSERT_NE(nullptr, input_buffer);
    ASSERT_NE(nullptr, output_buffer);
    ASSERT_NE(nullptr, file_list);
    EXPECT_EQ(OUTPUT_BUFFER_START_SIZE, output_buffer_size);
    EXPECT_EQ(FILE_LIST_START_CAPACITY, file_list->capacity);
    EXPECT_EQ(0u, file_list->used);
    EXPECT_EQ(FILE_LIST_HEADER_SIZE, file_list->write_offset);
    EXPECT_EQ(0, input_buffer[0] | input_buffer[INPUT_BUFFER_SIZE - 1]);
    EXPECT_EQ(0, output_buffer[0] | output_buffer[OUTPUT_BUFFER_START_SIZE - 1]);
    free_buffers();
    EXPECT_EQ(nullptr, input_buffer);
    EXPECT_EQ(nullptr, output_buffer);
    EXPECT_EQ(nullptr, file_list);
    free_buffers(); /* nothing held: nothing happens */
}

TEST(RunTest, ReleaseBlockFreesGlobalBlocksOnly)
{
    EXPECT_EQ(0, release_block(nullptr));
    void *block = GlobalLock(GlobalAlloc(GMEM_ZEROINIT, 100));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1, release_block(block));
}

class SourceDeletionTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        write_file("song.mp3", "restored");
        record_source_identity("song.mp3");
    }
    void TearDown() override
    {
        source_identity_valid = 0;
        int ignored = chdir("/");
        (void)ignored;
    }
    TempDir dir;
};

TEST_F(SourceDeletionTest, TheRestoredSourceIsDeleted)
{
    EXPECT_EQ(1, source_identity_valid);
    EXPECT_EQ(1, delete_restored_source("song.mp3"));
    EXPECT_FALSE(exists("song.mp3"));
}

TEST_F(SourceDeletionTest, AFilePutInItsPlaceIsKept)
{
    write_file("other.mp3", "someone else's");
    ASSERT_EQ(0, rename("other.mp3", "song.mp3"));
    EXPECT_EQ(0, delete_restored_source("song.mp3"));
    EXPECT_EQ("someone else's", driver_test::read_file("song.mp3"));
}

TEST_F(SourceDeletionTest, AReadOnlySourceStays)
{
    ASSERT_EQ(0, chmod("song.mp3", 0444));
    EXPECT_EQ(0, delete_restored_source("song.mp3"));
    EXPECT_TRUE(exists("song.mp3"));
}

TEST_F(SourceDeletionTest, WithoutARecordedIdentityTheSourceIsDeleted)
{
    source_identity_valid = 0;
    EXPECT_EQ(1, delete_restored_source("song.mp3"));
    EXPECT_FALSE(exists("song.mp3"));
}

TEST(InterruptTest, RemovesTheUnfinishedFilesAndEndsWith128PlusTheSignal)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        write_file("song.mp3", "source");
        write_file("done.wav", "finished");
        write_file("song.wav", "half");
        write_file("blh1234.tmp", "pcm");
        EXPECT_EXIT(
            {
                driver_test::redirect_stdout("out.txt");
                install_interrupt_handlers();
                strcpy(file_resources.temp_file_name, "./blh1234.tmp");
                destination_in_progress = "song.wav";
                raise(signal_number);
                _exit(99);
            },
            ::testing::ExitedWithCode(128 + signal_number), "");
        EXPECT_FALSE(exists("blh1234.tmp"));
        EXPECT_FALSE(exists("song.wav"));
        EXPECT_TRUE(exists("song.mp3"));
        EXPECT_TRUE(exists("done.wav"));
        EXPECT_EQ("\nABORT : Interrupted\n", driver_test::read_file("out.txt"));
        ASSERT_EQ(0, chdir("/"));
    }
}

TEST(InterruptTest, WithNothingInWorkNothingIsRemoved)
{
    TempDir dir;
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    write_file("song.wav", "finished");
    EXPECT_EXIT(
        {
            driver_test::redirect_stdout("out.txt");
            install_interrupt_handlers();
            file_resources.temp_file_name[0] = '\0';
            destination_in_progress = nullptr;
            raise(SIGTERM);
            _exit(99);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_TRUE(exists("song.wav"));
    ASSERT_EQ(0, chdir("/"));
}

} // namespace
