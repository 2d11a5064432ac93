/* The run's own pieces: destination names, the global-memory blocks, deleting restored sources,
 * and interrupted runs. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "convert.h"
#include "errors.h"
#include "file_list.h"
#include "memory_block.h"
#include "packed_format.h"
#include "run.h"
#include "source_identity.h"
#include "unpack.h"
#include "win32_testing.h"

using hxtest::exists;
using hxtest::TempDir;
using hxtest::write_file;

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
        "Song.MP3",           "Song.mp3", "song.mp3", "Tapes.old/take.mp3", "Song.Mp3",
        "Tapes.old/take.MP3", "a/b.mp3",  "a.b.mp3",  "/music/Song.mp3",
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
    EXPECT_EQ(0, input_buffer[0] | input_buffer[CONVERT_PASS_SIZE - 1]);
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

/* Waits until a change to the file would carry a later time than its present ones: until the
 * clock that file times are taken from has passed them. */
void wait_for_a_later_file_time(const char *name)
{
    struct stat st;
    ASSERT_EQ(0, stat(name, &st));
    auto later = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
    };
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (later(now, st.st_mtim) && later(now, st.st_ctim)) {
            return;
        }
        sched_yield();
    }
}

/* The deletion of a restored source: only the very file that was opened, unchanged. */
class SourceDeletionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        write_file("song.mp3", "restored");
        /* As open_packed_file records it. */
        HANDLE h = CreateFileA("song.mp3", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        record_source_identity(h);
        CloseHandle(h);
        ASSERT_EQ(1, source_identity.valid);
    }
    void TearDown() override
    {
        forget_source_identity();
        int ignored = chdir("/");
        (void)ignored;
    }
    TempDir dir;
};

TEST_F(SourceDeletionTest, OnlyTheFileThatWasRestoredIsDeleted)
{
    struct Case {
        const char *what;
        void (*meddle)();
        bool deleted;
    };
    const Case cases[] = {
        {"unchanged", [] {}, true},
        {"another file put in its place",
         [] {
             write_file("other.mp3", "restored");
             rename("other.mp3", "song.mp3");
         },
         false},
        {"rewritten in place, same size",
         [] {
             int fd = open("song.mp3", O_WRONLY);
             ssize_t n = pwrite(fd, "R", 1, 0);
             (void)n;
             close(fd);
         },
         false},
        {"grown", [] { hxtest::append_file("song.mp3", "+"); }, false},
        {"its times touched", [] { utimensat(AT_FDCWD, "song.mp3", nullptr, 0); }, false},
        /* Only the change time tells these from the file that was restored. */
        {"rewritten in place, then its times set back",
         [] {
             struct stat st;
             stat("song.mp3", &st);
             int fd = open("song.mp3", O_WRONLY);
             ssize_t n = pwrite(fd, "R", 1, 0);
             (void)n;
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             futimens(fd, times);
             close(fd);
         },
         false},
        {"made read-only and writable again",
         [] {
             struct stat st;
             stat("song.mp3", &st);
             chmod("song.mp3", 0444);
             chmod("song.mp3", st.st_mode & 07777);
         },
         false},
        {"made read-only", [] { chmod("song.mp3", 0444); }, false},
        {"a link to it put in its place",
         [] {
             rename("song.mp3", "moved.mp3");
             ASSERT_EQ(0, symlink("moved.mp3", "song.mp3"));
         },
         false},
        {"nothing recorded", [] { forget_source_identity(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        wait_for_a_later_file_time("song.mp3");
        c.meddle();
        EXPECT_EQ(c.deleted ? 1 : 0, delete_restored_source("song.mp3"));
        EXPECT_EQ(!c.deleted, exists("song.mp3"));
        unlink("song.mp3");
        unlink("moved.mp3");
        ASSERT_EQ(0, chdir("/"));
    }
}

/* Starts a child that installs the handlers, holds a destination in work (named, as a file system
 * without unnamed files needs it) and waits; returns its pid once it is ready. The child starts
 * as a program would whose starter ignores the signals ignored. */
pid_t start_waiting_child(int ready, const std::vector<int> &ignored = {})
{
    pid_t child = fork();
    if (child == 0) {
        hxtest::reset_signals_for_program();
        for (int signal_number : ignored) {
            signal(signal_number, SIG_IGN);
        }
        hxtest::redirect_stdout("out.txt");
        install_interrupt_handlers();
        win32_refuse_unnamed_files(1);
        file_resources.write_handle = CreateFileA("song.wav", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                                  FILE_FLAG_DELETE_ON_CLOSE, NULL);
        DWORD written = 0;
        char c = file_resources.write_handle != INVALID_HANDLE_VALUE &&
                         WriteFile(file_resources.write_handle, "half", 4, &written, NULL)
                     ? 'y'
                     : 'n';
        if (write(ready, &c, 1) != 1) {
            _exit(97);
        }
        for (;;) {
            pause();
        }
    }
    return child;
}

TEST(InterruptTest, EndsWith128PlusTheSignalLeavingNothingHalfWritten)
{
    const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,      SIGUSR1,
                           SIGUSR2, SIGALRM, SIGXFSZ, SIGXCPU, SIGRTMIN + 1, SIGBUS};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        write_file("song.mp3", "source");
        write_file("song.wav", "the user's own");
        write_file("done.wav", "finished");
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid_t child = start_waiting_child(p[1]);
        ASSERT_GE(child, 0);
        char ready = 0;
        ASSERT_EQ(1, read(p[0], &ready, 1));
        ASSERT_EQ('y', ready);
        EXPECT_EQ(1, hxtest::count_named(".", ".~hx"));
        kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(128 + signal_number, WEXITSTATUS(status));
        EXPECT_EQ(0, hxtest::count_named(".", ".~hx"));
        EXPECT_EQ("source", hxtest::read_text("song.mp3"));
        EXPECT_EQ("the user's own", hxtest::read_text("song.wav"));
        EXPECT_EQ("finished", hxtest::read_text("done.wav"));
        EXPECT_EQ(signal_number == SIGBUS ? "\nABORT : A file being read was cut short\n"
                                          : "\nABORT : Interrupted\n",
                  hxtest::read_text("out.txt"));
        close(p[0]);
        close(p[1]);
        ASSERT_EQ(0, chdir("/"));
    }
}

/* A run started with signals ignored (nohup, a background job of a script) lives on through
 * them; SIGBUS, the report of a mapped file cut short, is handled whatever it was. */
TEST(InterruptTest, SignalsTheRunWasStartedIgnoringStayIgnored)
{
    struct Case {
        std::vector<int> ignored, sent;
        int exit_code;
    };
    const Case cases[] = {
        {{SIGHUP}, {SIGHUP, SIGTERM}, 128 + SIGTERM},
        {{SIGINT, SIGQUIT}, {SIGINT, SIGQUIT, SIGTERM}, 128 + SIGTERM},
        {{SIGBUS}, {SIGBUS}, 128 + SIGBUS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit_code);
        TempDir dir;
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid_t child = start_waiting_child(p[1], c.ignored);
        ASSERT_GE(child, 0);
        char ready = 0;
        ASSERT_EQ(1, read(p[0], &ready, 1));
        ASSERT_EQ('y', ready);
        /* The last one sent has the highest number: standard signals pending together arrive
         * lowest number first, so one that was not ignored would end the child before it. */
        for (int signal_number : c.sent) {
            kill(child, signal_number);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        EXPECT_EQ(0, hxtest::count_named(".", ".~hx"));
        close(p[0]);
        close(p[1]);
        ASSERT_EQ(0, chdir("/"));
    }
}

/* A write past the file size limit raises SIGXFSZ in the writer: the write fails as a short one
 * and the run goes on. */
void write_past_the_size_limit()
{
    hxtest::redirect_stdout("out.txt");
    install_interrupt_handlers();
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    HANDLE h = CreateFileA("big", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    static char block[4096];
    DWORD written = 0;
    BOOL ok = WriteFile(h, block, sizeof block, &written, NULL);
    _exit(!ok && written == 100 ? 0 : 1);
}

TEST(InterruptTest, TheFileSizeLimitOfItsOwnWritesDoesNotEndTheRun)
{
    TempDir dir;
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    EXPECT_EXIT(write_past_the_size_limit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("", hxtest::read_text("out.txt"));
    ASSERT_EQ(0, chdir("/"));
}

} // namespace
