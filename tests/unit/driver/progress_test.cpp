/* The console progress line: its layout and its percentages. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "file_list.h"
#include "progress.h"

namespace {

// A normal pair of percentages fills 15 columns, as in "100.0%   100.0%" (6, 3 and 6), so a run of
// 15 takes the cursor back to where the pair began.
const std::string backspaces(15, '\b');

TEST(ProgressTest, ConvertingLineShowsShortPathsWholeAndLongOnesByTheirEnd)
{
    // The lengths sit on either side of the limit. 49 characters (45 + 4) are shown whole; from 50
    // on, "/.." and the last 46 characters take the same 49 columns. For path50 that drops just
    // "abcd"; for long_path, 4046 characters long, the 46 kept begin at its slash.
    const std::string path49 = std::string(45, 'p') + ".mp3";
    const std::string path50 = "abcd" + std::string(42, 'q') + ".mp3";
    const std::string long_path = std::string(4000, 'r') + "/" + std::string(41, 's') + ".mp3";
    struct Case {
        std::string path;
        std::string shown; /* columns 11 onwards, before the padding */
    };
    const Case cases[] = {
        {"a.mp3", "a.mp3"},
        {path49, path49},
        {path50, "/.." + path50.substr(4)},
        {long_path, "/.." + long_path.substr(long_path.size() - 46)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.size());
        std::string expected = "Converting " + c.shown;
        // Pads with spaces to the full width, which lets a later, shorter line cover a longer one.
        // The line opens with a newline and has none at its end, so the percentages can follow on
        // it.
        expected.resize(CONVERTING_LINE_COLUMNS, ' ');
        testing::internal::CaptureStdout();
        print_converting_line(c.path.c_str());
        EXPECT_EQ("\n" + expected, testing::internal::GetCapturedStdout());
    }
}

/* Control characters in a name reach the console as escapes, C1 controls too, in either form,
 * and a backslash as two; printable text, UTF-8 included, is shown as it is. */
TEST(ProgressTest, ControlCharactersAreShownEscaped)
{
    struct Case {
        const char *name;
        const char *shown;
    };
    const Case cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"line\nbreak\r\t.mp3", "line\\nbreak\\r\\t.mp3"},
        {"\x1b[2J\x07"
         "bell\x7f.mp3",
         "\\x1b[2J\\x07bell\\x7f.mp3"},
        {"caf\xc3\xa9 \xe2\x82\xac.mp3", "caf\xc3\xa9 \xe2\x82\xac.mp3"}, /* UTF-8 */
        {"csi\xc2\x9b.mp3", "csi\\xc2\\x9b.mp3"},                         /* U+009B */
        {"raw\x9b latin1 \xe9.mp3", "raw\\x9b latin1 \xe9.mp3"},          /* 8-bit */
        {"back\\slash.mp3", "back\\\\slash.mp3"},
        /* The edges of the control ranges: 0x1F and 0x7F are escaped, the space, the tilde and
         * U+00A0 (C2 A0, just past the C1 controls) are not. */
        {"unit\x1fsep.mp3", "unit\\x1fsep.mp3"},
        {"a b~c.mp3", "a b~c.mp3"},
        {"del\x7f.mp3", "del\\x7f.mp3"},
        {"nb\xc2\xa0sp.mp3", "nb\xc2\xa0sp.mp3"},
        {"c1\xc2\x9f.mp3", "c1\\xc2\\x9f.mp3"}, /* U+009F */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        static char out[PRINTABLE_TEXT_SIZE];
        EXPECT_STREQ(c.shown, printable_text(c.name, out));
        EXPECT_EQ(c.shown, printable(c.name)); /* halvex-pack's form, the same rule */
    }
    /* The line is laid out on what is shown. */
    std::string expected = "Converting a\\x1bb.mp3";
    expected.resize(CONVERTING_LINE_COLUMNS, ' ');
    testing::internal::CaptureStdout();
    print_converting_line("a\x1b"
                          "b.mp3");
    EXPECT_EQ("\n" + expected, testing::internal::GetCapturedStdout());
}

TEST(ProgressTest, BackspaceRunIsFifteenBackspaces)
{
    fill_backspace_run();
    EXPECT_EQ(backspaces, backspace_run);
}

TEST(ProgressTest, UpdatesAdvanceTheCountersAndPrintBothPercentages)
{
    struct Case {
        const char *name;
        DWORD file_size, expected_input, total, done_before, consumed;
        DWORD done_after;
        const char *printed; /* behind the backspaces */
    };
    // The file's percentage is consumed / expected_input; the run's total grows by consumed *
    // file_size / expected_input. In the "ratio 0.5" row, 65536 / 2000000 gives 3.3%, while 65536
    // * 0.5 adds 32768 to the run, 0.03% of its total.
    const Case cases[] = {
        {"first pass of a large file", 2000000, 2000000, 2000000, 0, 65536, 65536,
         "  3.3%     3.3%"},
        {"half of the run done", 1000, 1000, 100000000, 50000000, 0, 50000000, "  0.0%    50.0%"},
        {"ratio 0.5", 1000000, 2000000, 100000000, 0, 65536, 32768, "  3.3%     0.0%"},
        {"whole file", 5000, 5000, 10000, 5000, 5000, 10000, "100.0%   100.0%"},
        /* The old total enters in single precision: 16,777,217 is held as 16,777,216. */
        {"single-precision total", 1, 1, 100000000, 16777217, 0, 16777216, "  0.0%    16.8%"},
        {"past the expected input", 1000, 1000, 1000000, 0, 10000, 10000, "1000.0%     1.0%"},
    };
    fill_backspace_run();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        grand_total = c.total;
        // Starting a file clears its own count but must keep this total, which the update then
        // adds to.
        progress_state.overall_done = c.done_before;
        progress_start_file(c.file_size, c.expected_input);
        EXPECT_EQ(0u, progress_state.file_consumed);
        EXPECT_EQ(c.expected_input, progress_state.file_expected);
        EXPECT_EQ((float)c.file_size / (float)c.expected_input, progress_state.file_ratio);

        testing::internal::CaptureStdout();
        progress_update(c.consumed);
        EXPECT_EQ(backspaces + c.printed, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.consumed, progress_state.file_consumed);
        EXPECT_EQ(c.done_after, progress_state.overall_done);
    }
    // These are globals shared by the whole test program, so they are put back for the tests that
    // follow.
    progress_state = ProgressState();
    grand_total = 0;
}

TEST(ProgressTest, ConsumedBytesAccumulateOverPassesAndStages)
{
    fill_backspace_run();
    grand_total = 300000;
    progress_state = ProgressState();
    progress_start_file(200000, 400000); /* two stages: each byte stands for half a byte */
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 4; pass++) {
        progress_update(100000);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(400000u, progress_state.file_consumed);
    EXPECT_EQ(200000u, progress_state.overall_done);
    // The last 30 characters are the final update alone: 15 backspaces and 15 columns. By then 4 *
    // 100000 bytes at ratio 0.5 make 200000 of 300000, or 66.7%.
    EXPECT_EQ(backspaces + "100.0%    66.7%", printed.substr(printed.size() - 30));
    progress_state = ProgressState();
    grand_total = 0;
}

} // namespace
