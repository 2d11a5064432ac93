/* Whole-program runs of the built halvex in fresh temporary folders: exact console bytes, exit
 * codes and what happens to the files. */
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "test_support.h"
#include "skorv_header.h"
#include "version.h"

using hxtest::exists;
using hxtest::packed_header;
using hxtest::read_text;
using hxtest::TempDir;
using hxtest::write_file;

namespace fs = std::filesystem;

namespace {

const std::string halvex = HALVEX_BUILD_DIR "/halvex";
const std::string banner = "Halvex " HALVEX_VERSION " - SKORV restorer, by the Halvex developers\n"
                           "--- Run it in a folder: every SKORV file below is restored to WAV ---\n"
                           "\n";

using hxtest::run_program;
using hxtest::RunResult;

std::string converting_line(const std::string &path)
{
    std::string line = "Converting " + path;
    line.resize(78, ' ');
    return "\n" + line;
}

unsigned read_le32(const std::string &bytes, size_t at)
{
    return get_le32((const uint8_t *)bytes.data() + at);
}

/* A real packed file made from a generated tone: sox writes the WAV, lame encodes its audio.
 * Returns the packed bytes; header_block and data_length describe the WAV it stands for. */
std::string make_packed_tone(const TempDir &scratch, std::string *header_block,
                             unsigned *data_length)
{
    std::string command = "cd '" + scratch.path +
                          "' && sox -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440 vol 0.5"
                          " && lame --quiet --cbr -b 128 tone.wav tone.mp3";
    if (system(command.c_str()) != 0) {
        return "";
    }
    std::string wav = read_text(scratch / "tone.wav");
    std::string mp3 = read_text(scratch / "tone.mp3");
    size_t data = wav.find("data", 12);
    if (data == std::string::npos) {
        return "";
    }
    *header_block = wav.substr(8, data + 4 - 8);
    *data_length = read_le32(wav, data + 4);
    PackedHeaderFields fields = {128000 / 8,    0, 0, *data_length, (uint32_t)header_block->size(),
                                 TRAILER_ABSENT};
    uint8_t header[PACKED_HEADER_SIZE];
    write_packed_header(header, &fields);
    return std::string((const char *)header, sizeof header) + *header_block + mp3;
}

/* A packed file whose blocks do not fit: header_length 20 in a file of 46 bytes. */
std::string broken_file() { return packed_header(20, 0, std::string(16, 'h')); }

TEST(RunE2e, WithNoFilesTheRunEndsAtOnce)
{
    TempDir work;
    write_file(work / "notes.txt", "text");
    write_file(work / "tune.mp3", "ID3\x03 not packed");
    RunResult r = run_program(halvex, work.path);
    EXPECT_EQ(banner + "Building filelist ...\n# of files to convert : 0\n\nDone.\n", r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("ID3\x03 not packed", read_text(work / "tune.mp3"));
}

TEST(RunE2e, StartUpFailuresAreFatalAndScanNothing)
{
    struct Case {
        const char *module; /* copied beside the program as L3CODECP.ACM; null: none */
        const char *message;
    };
    const Case cases[] = {
        {nullptr, "Failed to load L3CODECP.ACM"},
        {"no_driverproc.acm", "Unable to locate DriverProc."},
        {"refuse_load.acm", "Cannot add local ACM driver."},
        {"refuse_details.acm", "Cannot add local ACM driver."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TempDir top;
        ASSERT_EQ(0, mkdir((top / "bin").c_str(), 0755));
        ASSERT_EQ(0, mkdir((top / "work").c_str(), 0755));
        fs::copy_file(halvex, top / "bin/halvex");
        if (c.module != nullptr) {
            fs::copy_file(std::string(HALVEX_TEST_MODULE_DIR) + "/" + c.module,
                          top / "bin/L3CODECP.ACM");
        } else {
            /* A module in the folder being worked on is never loaded. */
            fs::copy_file(HALVEX_BUILD_DIR "/L3CODECP.ACM", top / "work/L3CODECP.ACM");
        }
        write_file(top / "work/a.mp3", broken_file());

        RunResult r = run_program(top / "bin/halvex", top / "work");
        EXPECT_EQ(banner + "\nFATAL ERROR : \nERROR : " + c.message + "\n", r.out);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(broken_file(), read_text(top / "work/a.mp3"));
    }
}

TEST(RunE2e, DamagedFilesAreReportedCountedAndLeftInPlace)
{
    TempDir work;
    ASSERT_EQ(0, mkdir((work / "B").c_str(), 0755));
    struct Case {
        const char *path;
        std::string bytes;
        const char *message;
    };
    const Case cases[] = {
        {"a.mp3", packed_header(0, 0, std::string(16, 'h')), "Skorv file is broken."},
        {"B/c.mp3", broken_file(), "Skorv file is broken."},
        {"d.mp3", packed_header(1, 0, std::string(15, 'h')), "Invalid filesize."},
        {"e.mp3", packed_header(1, 0xFFFFFFF0u, std::string(16, 'h')), "Skorv file is broken."},
    };
    std::string expected = banner + "Building filelist ...\n# of files to convert : 4\n";
    for (const Case &c : cases) {
        write_file(work / c.path, c.bytes);
        expected += converting_line(c.path) + "\nERROR : " + c.message + "\n";
    }
    expected += "\n\nDone.\n";

    RunResult r = run_program(halvex, work.path);
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ(0, r.status);
    for (const Case &c : cases) {
        EXPECT_EQ(c.bytes, read_text(work / c.path)) << c.path;
        std::string wav = std::string(c.path).substr(0, strlen(c.path) - 4) + ".wav";
        EXPECT_FALSE(exists(work / wav)) << wav;
    }
}

/* A name's control characters never reach the terminal raw. */
TEST(RunE2e, NamesAreShownWithTheirControlCharactersEscaped)
{
    TempDir work;
    const char *const names[][2] = {
        {"\x1b]0;title\x07.mp3", "\\x1b]0;title\\x07.mp3"},
        {"line\nbreak.mp3", "line\\nbreak.mp3"},
    };
    std::string expected = banner + "Building filelist ...\n# of files to convert : 2\n";
    for (const auto &name : names) {
        write_file(work / name[0], broken_file());
        expected += converting_line(name[1]) + "\nERROR : Skorv file is broken.\n";
    }
    expected += "\n\nDone.\n";
    RunResult r = run_program(halvex, work.path);
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ(0, r.status);
}

TEST(RunE2e, TheTwentyFirstErrorAbortsTheRun)
{
    TempDir work;
    std::string expected = banner + "Building filelist ...\n# of files to convert : 23\n";
    for (int i = 0; i < 23; i++) {
        char name[16];
        snprintf(name, sizeof name, "b%02d.mp3", i);
        write_file(work / name, broken_file());
        if (i < 21) {
            expected += converting_line(name) + "\nERROR : Skorv file is broken.\n";
        }
    }
    expected += "\nABORT : Too many errors\n";

    RunResult r = run_program(halvex, work.path);
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(broken_file(), read_text(work / "b21.mp3"));
    EXPECT_EQ(broken_file(), read_text(work / "b22.mp3"));
}

TEST(RunE2e, RestoredSourcesAreDeletedAndFailedReadOnlyOrClashingOnesStay)
{
    TempDir scratch;
    std::string header_block;
    unsigned data_length = 0;
    std::string packed = make_packed_tone(scratch, &header_block, &data_length);
    ASSERT_FALSE(packed.empty()) << "sox and lame make the fixture";

    TempDir work;
    ASSERT_EQ(0, mkdir((work / "Tapes.old").c_str(), 0755));
    write_file(work / "a.mp3", broken_file());
    write_file(work / "Song.MP3", packed);
    write_file(work / "Song.mp3", packed + "2"); /* would be restored to the same Song.wav */
    write_file(work / "Tapes.old/take.mp3", packed);
    write_file(work / "zz.mp3", packed);
    ASSERT_EQ(0, chmod((work / "zz.mp3").c_str(), 0444));

    RunResult r = run_program(halvex, work.path);
    EXPECT_EQ(0, r.status);
    const std::string start = banner + "Building filelist ...\n# of files to convert : 5\n" +
                              converting_line("a.mp3") + "\nERROR : Skorv file is broken.\n" +
                              converting_line("Song.MP3");
    EXPECT_EQ(start, r.out.substr(0, start.size()));
    const std::string clash = converting_line("Song.mp3") +
                              "\nERROR : Destination already restored from another file.\n" +
                              converting_line("Tapes.old/take.mp3");
    EXPECT_NE(std::string::npos, r.out.find(clash));
    EXPECT_NE(std::string::npos, r.out.find(converting_line("zz.mp3")));
    size_t second_error = r.out.find("ERROR", r.out.find("ERROR") + 1);
    EXPECT_EQ(std::string::npos, r.out.find("ERROR", second_error + 1))
        << "only the broken and the clashing file report an error";
    /* The last file's line ends with its percentages, 100 % for the file. */
    const size_t last_update = r.out.rfind(std::string(15, '\b'));
    ASSERT_NE(std::string::npos, last_update);
    EXPECT_EQ("100.0%   ", r.out.substr(last_update + 15, 9));
    EXPECT_EQ("%\n\nDone.\n", r.out.substr(last_update + 29));

    EXPECT_EQ(broken_file(), read_text(work / "a.mp3"));
    EXPECT_FALSE(exists(work / "a.wav"));
    EXPECT_FALSE(exists(work / "Song.MP3"));
    EXPECT_EQ(packed + "2", read_text(work / "Song.mp3")) << "its WAV would replace another's";
    EXPECT_FALSE(exists(work / "Tapes.old/take.mp3"));
    EXPECT_EQ(packed, read_text(work / "zz.mp3")) << "a read-only source is kept";
    for (const char *restored : {"Song.wav", "Tapes.old/take.wav", "zz.wav"}) {
        SCOPED_TRACE(restored);
        std::string wav = read_text(work / restored);
        ASSERT_EQ(12 + header_block.size() + data_length, wav.size());
        EXPECT_EQ("RIFF", wav.substr(0, 4));
        EXPECT_EQ(wav.size() - 8, read_le32(wav, 4));
        EXPECT_EQ(header_block, wav.substr(8, header_block.size()));
        EXPECT_EQ(data_length, read_le32(wav, 8 + header_block.size()));
    }
}

/* The per-file percentage of the last progress update in the output, or -1 before the first. */
double last_file_percent(const std::string &output)
{
    size_t at = output.rfind(std::string(15, '\b'));
    if (at == std::string::npos || output.size() < at + 15 + 6) {
        return -1;
    }
    return atof(output.substr(at + 15, 5).c_str());
}

/* Every name in the folder and below, with the bytes of each file. */
std::vector<std::pair<std::string, std::string>> tree_of(const std::string &folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        std::string name = e.path().string().substr(folder.size());
        out.emplace_back(name, e.is_regular_file() ? read_text(e.path().string()) : "<dir>");
    }
    std::sort(out.begin(), out.end());
    return out;
}

/* Every format that is restored in two stages comes out the same, byte for byte on the console
 * and in every WAV, whether the second stage encodes beside the first or after it
 * (HALVEX_STAGE_THREADS=1), and as one decoder gives it; so does a file cut short. */
TEST(RunE2e, TwoStageFormatsRestoreAlikeWithTheirStagesChainedOrNot)
{
    TempDir made;
    const std::string tone = " synth 4 pinknoise synth 4 sine mix 220-2200 vol 0.5";
    std::string command = "cd '" + made.path + "'";
    const char *const formats[][2] = {
        {"ima", "-r 44100 -c 2 -e ima-adpcm"},
        {"msadpcm", "-r 44100 -c 2 -e ms-adpcm"},
        {"gsm", "-r 8000 -c 1 -e gsm-full-rate"},
        {"alaw", "-r 22050 -c 1 -e a-law"},
        {"mulaw", "-r 44100 -c 2 -e u-law"},
        {"float", "-r 44100 -c 2 -e floating-point -b 32"},
        {"extensible", "-r 48000 -c 2 -e signed-integer -b 24"},
    };
    for (const auto &f : formats) {
        command += std::string(" && sox -n ") + f[1] + " " + f[0] + ".wav" +
                   (std::string(f[0]) == "gsm" ? " synth 12 pinknoise vol 0.5" : tone);
    }
    command += " && '" HALVEX_BUILD_DIR "/halvex-pack' -q *.wav && rm *.wav";
    ASSERT_EQ(0, system(command.c_str()));
    /* A file whose stream was cut: its first stage fails once the second one is under way. */
    std::string cut = read_text(made / "mulaw.mp3");
    write_file(made / "mulaw_cut.mp3", cut.substr(0, cut.size() * 2 / 3));

    RunResult runs[3];
    std::vector<std::pair<std::string, std::string>> trees[3];
    const std::vector<std::string> settings[3] = {
        {}, {"HALVEX_STAGE_THREADS=1"}, {"HALVEX_STAGE_THREADS=1", "HALVEX_L3_THREADS=1"}};
    for (int i = 0; i < 3; i++) {
        TempDir work;
        for (const auto &e : fs::directory_iterator(made.path)) {
            fs::copy_file(e.path(), work / e.path().filename().string());
        }
        std::vector<std::string> arguments = settings[i];
        arguments.push_back(halvex);
        runs[i] = run_program("/usr/bin/env", work.path, arguments);
        trees[i] = tree_of(work.path);
    }
    EXPECT_EQ(0, runs[0].status) << runs[0].out;
    EXPECT_NE(std::string::npos, runs[0].out.find("# of files to convert : 8\n"));
    EXPECT_NE(std::string::npos, runs[0].out.find("\nERROR : Skorv file is cut short.\n"));
    EXPECT_EQ(8u, trees[0].size()) << "seven WAVs, the cut file and nothing else";
    for (int i = 1; i < 3; i++) {
        SCOPED_TRACE(settings[i].back());
        EXPECT_EQ(runs[0].status, runs[i].status);
        EXPECT_EQ(runs[0].out, runs[i].out);
        EXPECT_TRUE(trees[0] == trees[i]);
    }
}

/* Runs halvex in cwd, held, and stops it once its file is shown more than at_percent done
 * (and the file is not done); then sends it the signal and lets it go on. Returns what it
 * printed, with its wait status in *status; *caught false when the run ended before. */
std::string run_and_signal(const std::string &cwd, int signal_number, double at_percent,
                           int *status, bool *caught)
{
    hxtest::Run r = hxtest::start_held_program({halvex}, cwd, true);
    *caught = hxtest::stop_when(&r, [at_percent](const std::string &output) {
        double percent = last_file_percent(output);
        return percent > at_percent && percent < 100.0;
    });
    if (*caught) {
        kill(r.pid, signal_number);
        kill(r.pid, SIGCONT);
    }
    hxtest::finish(&r);
    *status = r.wait_status;
    return r.output;
}

/* Interrupted while a file is being restored, by any signal that would end it: the run ends with
 * 128 + the signal's number, and the tree is as it was before the run, byte for byte: nothing
 * half-written is left, neither of the WAV (a WAV of that name stays as it was) nor of the
 * intermediate file, and the source stays. */
TEST(RunE2e, AnInterruptedRunLeavesTheTreeAsItWas)
{
    /* A minute of audio each, so that the conversion runs long enough to be caught. */
    TempDir made;
    std::string command = "cd '" + made.path +
                          "' && sox -n -r 44100 -c 2 -e signed-integer pcm.wav synth 60 sine 440 "
                          "vol 0.5 && sox -n -r 44100 -c 2 -e a-law alaw.wav synth 60 sine 440 "
                          "vol 0.5 && '" HALVEX_BUILD_DIR "/halvex-pack' -q pcm.wav alaw.wav";
    ASSERT_EQ(0, system(command.c_str()));
    struct Case {
        const char *packed; /* pcm.mp3: one stage; alaw.mp3: through the intermediate file */
        int signal_number;
        /* Of the file. alaw.mp3's first stage takes its first 8 %, and from its second pass on
         * the second stage encodes beside it; the second stage's updates come only once the
         * first stage is done, all at once. */
        double at_percent;
    };
    const Case cases[] = {
        {"pcm.mp3", SIGTERM, 0}, {"alaw.mp3", SIGINT, 0},  {"alaw.mp3", SIGQUIT, 6},
        {"pcm.mp3", SIGHUP, 20}, {"alaw.mp3", SIGUSR1, 3}, {"pcm.mp3", SIGUSR2, 0},
        {"pcm.mp3", SIGALRM, 0}, {"alaw.mp3", SIGXFSZ, 5}, {"pcm.mp3", SIGPIPE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.packed) + " " + std::to_string(c.signal_number));
        TempDir work;
        fs::copy_file(made / c.packed, work / "song.mp3");
        write_file(work / "song.wav", "the user's own song.wav");
        write_file(work / "done.wav", "an earlier result");
        const auto before = tree_of(work.path);
        int status = 0;
        bool caught = false;
        std::string output =
            run_and_signal(work.path, c.signal_number, c.at_percent, &status, &caught);
        /* Held, the run cannot print, and so cannot publish, past the percentage seen. */
        ASSERT_TRUE(caught) << "the conversion never got past " << c.at_percent << " %:\n"
                            << output << "\nstatus " << status;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(128 + c.signal_number, WEXITSTATUS(status));
        const std::string notice = "\nABORT : Interrupted\n";
        ASSERT_GE(output.size(), notice.size());
        EXPECT_EQ(notice, output.substr(output.size() - notice.size()));
        EXPECT_LT(last_file_percent(output), 100.0);
        EXPECT_TRUE(before == tree_of(work.path));
    }
}

} // namespace
