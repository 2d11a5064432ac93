/* report_error and fatal_error: release of the per-file slots, counting, the abort and the fatal
 * end. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "errors.h"
#include "test_support.h"
#include "file_list.h"
#include "run.h"
#include "win32_testing.h"

using hxtest::TempDir;

namespace {

// Fills the global file_resources with real open files, mappings and views, then checks what
// report_error and fatal_error leave behind: the slots, the directory, the printed text and the
// exit code. The fixture's hold_ methods put the slots into the state of a first or a last
// conversion stage. One test calls report_error in this process and inspects the result. The other
// lets a child process run into the error limit or a fatal error, and the parent reads the child's
// output file afterwards. Both depend on error_count, a global that carries over between calls
// unless it is reset.
const DWORD kUnnamed = FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_SEQUENTIAL_SCAN;

// Starts each test in its own temporary directory with empty slots and a zero count. hold_source
// comes before hold_intermediate_and_destination, which passes the source handle on to
// CreateFileA.
class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        // The tests use bare names such as song.mp3, so the working directory has to be the
        // temporary one before a file is created.
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        memset(&file_resources, 0, sizeof file_resources);
        error_count = 0;
    }
    void TearDown() override
    {
        memset(&file_resources, 0, sizeof file_resources);
        error_count = 0;
        free_buffers();
        // Steps out of the temporary directory while it still exists: dir is a member, so it is
        // destroyed after TearDown.
        int ignored = chdir("/");
        (void)ignored;
    }

    /* The source mapped, as open_packed_file leaves it, plus a compressed-format record. */
    void hold_source()
    {
        // The file needs some content, because a mapping of size 0, 0 takes the file's current
        // length and an empty file cannot be mapped.
        hxtest::write_file("song.mp3", std::string(64, 'S'));
        FileResources *r = &file_resources;
        r->source_handle = CreateFileA("song.mp3", GENERIC_READ, FILE_SHARE_READ, NULL,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->source_handle);
        r->source_mapping = CreateFileMappingA(r->source_handle, NULL, PAGE_READONLY, 0, 0, NULL);
        ASSERT_NE(nullptr, r->source_mapping);
        r->source_view = MapViewOfFile(r->source_mapping, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(nullptr, r->source_view);
        // Without GMEM_MOVEABLE the block is fixed. The slot keeps just the locked pointer, so
        // whoever releases it has to work from that.
        r->compressed_format = (WAVEFORMATEX *)GlobalLock(GlobalAlloc(GMEM_ZEROINIT, 64));
        ASSERT_NE(nullptr, r->compressed_format);
    }

    /* First stage: the intermediate file, without a name, open for writing. */
    void hold_intermediate_for_writing()
    {
        FileResources *r = &file_resources;
        r->write_handle = CreateFileA("blh.tmp", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                      CREATE_ALWAYS, kUnnamed | FILE_ATTRIBUTE_TEMPORARY, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->write_handle);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(r->write_handle, "pcmpcmpcm", 9, &written, NULL));
    }

    /* Last stage: the intermediate file mapped for reading, the destination (without a name
     * yet, beside an older song.wav of the user's) open for writing. */
    void hold_intermediate_and_destination()
    {
        FileResources *r = &file_resources;
        hxtest::write_file("song.wav", "the user's own");
        HANDLE intermediate = CreateFileA("blh.tmp", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                          CREATE_ALWAYS, kUnnamed | FILE_ATTRIBUTE_TEMPORARY, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, intermediate);
        DWORD written = 0;
        // Written before the mapping is made, since the mapping takes its length, 32 bytes, from
        // the file at that moment.
        ASSERT_TRUE(WriteFile(intermediate, std::string(32, 'P').data(), 32, &written, NULL));
        r->intermediate_read_handle = intermediate;
        r->intermediate_mapping =
            CreateFileMappingA(r->intermediate_read_handle, NULL, PAGE_READONLY, 0, 0, NULL);
        ASSERT_NE(nullptr, r->intermediate_mapping);
        r->intermediate_view = MapViewOfFile(r->intermediate_mapping, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(nullptr, r->intermediate_view);
        // CREATE_ALWAYS names the existing song.wav, yet with the delete-on-close flag the older
        // file must keep its content; the test reads it back after the release.
        r->write_handle = CreateFileA("song.wav", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, kUnnamed,
                                      r->source_handle);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->write_handle);
        ASSERT_TRUE(WriteFile(r->write_handle, "RIFF", 4, &written, NULL));
    }

    // NULL is the empty mark for handles too, not INVALID_HANDLE_VALUE, which matches the zeroed
    // structure from SetUp.
    static bool all_slots_empty()
    {
        const FileResources *r = &file_resources;
        return r->source_view == NULL && r->intermediate_view == NULL &&
               r->source_mapping == NULL && r->intermediate_mapping == NULL &&
               r->source_handle == NULL && r->intermediate_read_handle == NULL &&
               r->write_handle == NULL && r->compressed_format == NULL;
    }

    TempDir dir;
};

// A null message must release the slots without printing or counting; a real one adds one line and
// one to error_count.
TEST_F(ErrorsTest, ReleasesEverySlotDeletesOnlyTheIntermediateFileAndCountsMessages)
{
    struct Case {
        bool last_stage;
        const char *message;
        const char *printed;
        int counted;
    };
    // The first-stage cases have to stay ahead of the last-stage ones: song.wav remains in the
    // shared directory afterwards and would raise their expected file counts.
    const Case cases[] = {
        {false, nullptr, "", 0},
        {false, "Cannot open intermediate file.", "\nERROR : Cannot open intermediate file.\n", 1},
        {true, nullptr, "", 0},
        {true, "No driver found.", "\nERROR : No driver found.\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.last_stage ? "last stage, " : "first stage, ") +
                     (c.message ? c.message : "no message"));
        error_count = 0;
        hold_source();
        if (c.last_stage) {
            hold_intermediate_and_destination();
        } else {
            hold_intermediate_for_writing();
        }

        // The capture spans both calls, so the second, empty release must print nothing either.
        testing::internal::CaptureStdout();
        report_error(c.message);
        report_error(nullptr); /* a second release finds nothing to do */
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());

        EXPECT_EQ(c.counted, error_count);
        EXPECT_TRUE(all_slots_empty());
        /* The intermediate file and an unpublished destination go; the source and the user's
         * own song.wav stay as they were. */
        EXPECT_EQ(std::string(64, 'S'), hxtest::read_text("song.mp3"));
        if (c.last_stage) {
            EXPECT_EQ("the user's own", hxtest::read_text("song.wav"));
        }
        // First stage: song.mp3 alone. Last stage: song.mp3 and the user's song.wav.
        EXPECT_EQ(c.last_stage ? 2 : 1, hxtest::count_named(".", "song."));
        // Two more than the count above, which fits the directory's own "." and ".." entries; a
        // leftover blh.tmp would make it 4 or 5.
        EXPECT_EQ(c.last_stage ? 4 : 3, hxtest::count_named(".", "")) << "nothing else";
        /* Every handle was closed: the files can be opened for writing without sharing again. */
        HANDLE again = CreateFileA("song.mp3", GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_NE(INVALID_HANDLE_VALUE, again);
        if (again != INVALID_HANDLE_VALUE) {
            // The next case writes and opens song.mp3 again, which this unshared handle would
            // block.
            CloseHandle(again);
        }
    }
}

/* In a child process: prints at exit whether the long-lived resources were given back. */
void report_release_at_exit()
{
    // Runs as an atexit handler, so the text appears when the child ends through exit and is
    // absent after _exit.
    printf("[%s]", codec_module == NULL && input_buffer == NULL && output_buffer == NULL &&
                           file_list == NULL
                       ? "released"
                       : "still held");
    fflush(stdout);
}

// The child's own failures have separate codes: 99 for the module or buffers, 97 for the
// destination, 98 if report_error returns.
TEST_F(ErrorsTest, FatalEndAndAbortExitCodesAndLines)
{
    struct Case {
        const char *name;
        int errors_before; /* reported through report_error first */
        bool fatal;        /* the last message goes to fatal_error */
        int exit_code;
        std::string last_lines;
    };
    // Twenty errors are tolerated and the next one aborts with code 2. After 19, the fatal message
    // is the 20th, so the fatal end gives code 1; after 20 it is the 21st, and the abort takes
    // over before that.
    const Case cases[] = {
        {"fatal at start", 0, true, 1, "\nFATAL ERROR : \nERROR : Not enough memory.\n"},
        {"fatal after 19", 19, true, 1, "\nFATAL ERROR : \nERROR : Not enough memory.\n"},
        {"21st error", 20, false, 2, "\nERROR : Not enough memory.\n\nABORT : Too many errors\n"},
        {"fatal after 20", 20, true, 2,
         "\nFATAL ERROR : \nERROR : Not enough memory.\n\nABORT : Too many errors\n"},
    };
    std::string module = HALVEX_BUILD_DIR "/L3CODECP.ACM";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir / "out.txt";
        EXPECT_EXIT(
            {
                hxtest::redirect_stdout(out);
                atexit(report_release_at_exit);
                codec_module = LoadLibraryA(module.c_str());
                if (codec_module == NULL || !init_buffers()) {
                    _exit(99);
                }
                for (int i = 0; i < c.errors_before; i++) {
                    // Comes before the destination is opened, because each report_error releases
                    // the slots and would already have closed it.
                    report_error("Invalid filesize.");
                }
                /* A destination in work, named as it is where the file system has no
                 * unnamed files. */
                win32_refuse_unnamed_files(1);
                file_resources.write_handle =
                    CreateFileA("song.wav", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, kUnnamed, NULL);
                if (file_resources.write_handle == INVALID_HANDLE_VALUE ||
                    hxtest::count_named(".", ".~hx") != 1) {
                    // Confirms that the temporary name really exists, so that finding none after
                    // the child's end proves a removal.
                    _exit(97);
                }
                if (c.fatal) {
                    fatal_error("Not enough memory.");
                }
                report_error("Not enough memory.");
                _exit(98);
            },
            ::testing::ExitedWithCode(c.exit_code), "");
        std::string expected;
        for (int i = 0; i < c.errors_before; i++) {
            expected += "\nERROR : Invalid filesize.\n";
        }
        // The closing mark must follow the last message, showing that the module and buffers were
        // given back by the time the exit handler ran.
        expected += c.last_lines + "[released]";
        EXPECT_EQ(expected, hxtest::read_text(out));
        /* The destination in work is gone, its stand-in's name too. */
        EXPECT_EQ(0, hxtest::count_named(dir.path, ".~hx"));
        EXPECT_FALSE(hxtest::exists(dir / "song.wav"));
    }
}

} // namespace
