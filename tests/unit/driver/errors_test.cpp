/* report_error and fatal_error: release of the per-file slots, counting, the abort and the fatal
 * end. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver_test_util.h"
#include "errors.h"
#include "file_list.h"
#include "run.h"

using driver_test::TempDir;

namespace {

class ErrorsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        memset(&file_resources, 0, sizeof file_resources);
        error_count = 0;
    }
    void TearDown() override
    {
        memset(&file_resources, 0, sizeof file_resources);
        error_count = 0;
        free_buffers();
        int ignored = chdir("/");
        (void)ignored;
    }

    /* The source mapped, as open_packed_file leaves it, plus a compressed-format record. */
    void hold_source()
    {
        driver_test::write_file("song.mp3", std::string(64, 'S'));
        FileResources *r = &file_resources;
        r->source_handle = CreateFileA("song.mp3", GENERIC_READ, FILE_SHARE_READ, NULL,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->source_handle);
        r->source_mapping = CreateFileMappingA(r->source_handle, NULL, PAGE_READONLY, 0, 0, NULL);
        ASSERT_NE(nullptr, r->source_mapping);
        r->source_view = MapViewOfFile(r->source_mapping, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(nullptr, r->source_view);
        r->compressed_format = (WAVEFORMATEX *)GlobalLock(GlobalAlloc(GMEM_ZEROINIT, 64));
        ASSERT_NE(nullptr, r->compressed_format);
    }

    /* First stage: the intermediate file named and open for writing, without sharing. */
    void hold_intermediate_for_writing()
    {
        FileResources *r = &file_resources;
        ASSERT_NE(0u, GetTempFileNameA(".", "blh", 0, r->temp_file_name));
        r->write_handle = CreateFileA(r->temp_file_name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                      FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->write_handle);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(r->write_handle, "pcmpcmpcm", 9, &written, NULL));
    }

    /* Last stage: the intermediate file mapped for reading, the destination open for writing. */
    void hold_intermediate_and_destination()
    {
        FileResources *r = &file_resources;
        ASSERT_NE(0u, GetTempFileNameA(".", "blh", 0, r->temp_file_name));
        driver_test::write_file(r->temp_file_name, std::string(32, 'P'));
        r->intermediate_read_handle = CreateFileA(r->temp_file_name, GENERIC_READ,
                                                  FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->intermediate_read_handle);
        r->intermediate_mapping =
            CreateFileMappingA(r->intermediate_read_handle, NULL, PAGE_READONLY, 0, 0, NULL);
        ASSERT_NE(nullptr, r->intermediate_mapping);
        r->intermediate_view = MapViewOfFile(r->intermediate_mapping, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(nullptr, r->intermediate_view);
        r->write_handle = CreateFileA("song.wav", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                      FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, r->write_handle);
    }

    static bool all_slots_empty()
    {
        const FileResources *r = &file_resources;
        return r->source_view == NULL && r->intermediate_view == NULL &&
               r->source_mapping == NULL && r->intermediate_mapping == NULL &&
               r->source_handle == NULL && r->intermediate_read_handle == NULL &&
               r->write_handle == NULL && r->compressed_format == NULL &&
               r->temp_file_name[0] == '\0';
    }

    TempDir dir;
};

TEST_F(ErrorsTest, ReleasesEverySlotDeletesOnlyTheIntermediateFileAndCountsMessages)
{
    struct Case {
        bool last_stage;
        const char *message;
        const char *printed;
        int counted;
    };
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
        std::string intermediate = file_resources.temp_file_name;

        testing::internal::CaptureStdout();
        report_error(c.message);
        report_error(nullptr); /* a second release finds nothing to do */
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());

        EXPECT_EQ(c.counted, error_count);
        EXPECT_TRUE(all_slots_empty());
        EXPECT_FALSE(driver_test::exists(intermediate)) << "the intermediate file stays";
        EXPECT_TRUE(driver_test::exists("song.mp3")) << "the source was deleted";
        if (c.last_stage) {
            EXPECT_TRUE(driver_test::exists("song.wav")) << "the destination was deleted";
        }
        /* Every handle was closed: the files can be opened for writing without sharing again. */
        HANDLE again = CreateFileA("song.mp3", GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_NE(INVALID_HANDLE_VALUE, again);
        if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
        }
    }
}

/* In a child process: prints at exit whether the long-lived resources were given back. */
void report_release_at_exit()
{
    printf("[%s]", codec_module == NULL && input_buffer == NULL && output_buffer == NULL &&
                           file_list == NULL
                       ? "released"
                       : "still held");
    fflush(stdout);
}

TEST_F(ErrorsTest, FatalEndAndAbortExitCodesAndLines)
{
    struct Case {
        const char *name;
        int errors_before; /* reported through report_error first */
        bool fatal;        /* the last message goes to fatal_error */
        int exit_code;
        std::string last_lines;
    };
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
        std::string intermediate;
        EXPECT_EXIT(
            {
                driver_test::redirect_stdout(out);
                atexit(report_release_at_exit);
                codec_module = LoadLibraryA(module.c_str());
                if (codec_module == NULL || !init_buffers()) {
                    _exit(99);
                }
                for (int i = 0; i < c.errors_before; i++) {
                    report_error("Invalid filesize.");
                }
                GetTempFileNameA(".", "blh", 0, file_resources.temp_file_name);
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
        expected += c.last_lines + "[released]";
        EXPECT_EQ(expected, driver_test::read_file(out));
        /* The intermediate file of the file in work is gone. */
        EXPECT_EQ(0, driver_test::count_named(dir.path(), "blh"));
    }
}

} // namespace
