// Restoration of crafted SKORV files in-process, with the build's MPEG Layer-3 driver: the RIFF
// framing, the stages, the intermediate file, and failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "codec_skorv.h"
#include "codec_test_drivers.h"
#include "codec_test_files.h"
#include "test_support.h"
#include "unpack.h"
#include "unpack_host.h"
#include "win32_testing.h"

using namespace hxtest;

namespace {

WAVEFORMATEX mulaw(WORD channels, DWORD rate)
{
    WAVEFORMATEX w = make_pcm(channels, rate, 8);
    w.wFormatTag = WAVE_FORMAT_MULAW;
    return w;
}

struct Restored {
    int result;
    std::string printed;
    Bytes wav;
    bool wav_exists;
    std::vector<std::string> left; // every file in the folder but source and destination
};

class Unpack : public testing::Test {
protected:
    static TempDir *streams;
    static Bytes mono22k;   // 32 kbit/s, 4000 bytes per second
    static Bytes stereo44k; // 128 kbit/s, 16000 bytes per second
    TempDir dir;
    char cwd[4096];

    static void SetUpTestSuite()
    {
        streams = new TempDir;
        mono22k = make_mp3(*streams, 1.5, 1, 22050, 32);
        stereo44k = make_mp3(*streams, 1.0, 2, 44100, 128);
    }
    static void TearDownTestSuite() { delete streams; }

    void SetUp() override
    {
        ASSERT_NE(add_l3_driver(), 0u) << "codec module missing from the build";
        ASSERT_FALSE(mono22k.empty());
        ASSERT_FALSE(stereo44k.empty());
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        error_count = 0;
    }
    void TearDown() override
    {
        remove_test_drivers();
        EXPECT_EQ(chdir(cwd), 0);
        error_count = 0;
    }

    Restored restore(const Bytes &skorv, const Bytes *existing_destination = nullptr)
    {
        write_file("in.mp3", skorv);
        if (existing_destination)
            write_file("in.wav", *existing_destination);
        else
            unlink("in.wav");
        Restored r;
        testing::internal::CaptureStdout();
        r.result = unpack_file("in.mp3", "in.wav");
        if (r.result == 1)
            publish_destination("in.wav");
        report_error(NULL);
        r.printed = testing::internal::GetCapturedStdout();
        r.wav_exists = exists("in.wav");
        r.wav = read_file("in.wav");
        DIR *d = opendir(".");
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "in.mp3" && n != "in.wav")
                r.left.push_back(n);
        }
        closedir(d);
        return r;
    }
};
TempDir *Unpack::streams;
Bytes Unpack::mono22k;
Bytes Unpack::stereo44k;

// "RIFF", the RIFF size, the header block, D, D bytes of audio, the trailer, and nothing more.
void expect_framed(const Restored &r, const Bytes &header, bool trailer_present,
                   const Bytes &trailer, DWORD want_d, const char *name)
{
    const size_t h = header.size(), t = trailer.size();
    ASSERT_GE(r.wav.size(), 12 + h) << name;
    DWORD d = le32(r.wav, 8 + h);
    EXPECT_EQ(d, want_d) << name;
    ASSERT_EQ(r.wav.size(), 12 + h + d + t) << name;
    EXPECT_EQ(std::string(r.wav.begin(), r.wav.begin() + 4), "RIFF") << name;
    DWORD pad = trailer_present && (d & 1) ? 1 : 0;
    EXPECT_EQ(le32(r.wav, 4), h + d + t + 4 + pad) << name;
    EXPECT_TRUE(std::equal(header.begin(), header.end(), r.wav.begin() + 8)) << name;
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), r.wav.begin() + 12 + h + d)) << name;
}

TEST_F(Unpack, FramesTheRestoredFile)
{
    const Bytes trailer = {'L', 'I', 'S', 'T', 2, 0, 0, 0, 'a', 'b'};
    const WAVEFORMATEX pcm8 = make_pcm(1, 22050, 8), pcm16 = make_pcm(2, 44100, 16);
    struct Case {
        const char *name;
        WAVEFORMATEX target;
        DWORD target_length;
        bool trailer_present;
        Bytes trailer;
        DWORD want_d;
    } cases[] = {
        {"no trailer, odd D", pcm8, 30001, false, Bytes(), 30001},
        {"empty trailer present, odd D", pcm8, 30001, true, Bytes(), 30001},
        {"trailer, even D", pcm8, 30000, true, trailer, 30000},
        {"trailer, odd D", pcm8, 30001, true, trailer, 30001},
        {"16-bit odd target", pcm16, 100001, false, Bytes(), 100002},
    };
    for (const Case &c : cases) {
        bool eight = c.target.wBitsPerSample == 8;
        PackedFields f;
        f.stream_byte_rate = eight ? 4000 : 16000;
        f.lead_keep = 50;
        f.tail_keep = 50;
        f.target_length = c.target_length;
        Bytes header = header_block(c.target);
        Restored r = restore(
            packed_file(f, header, c.trailer_present, c.trailer, eight ? mono22k : stereo44k));
        EXPECT_EQ(r.result, 1) << c.name << r.printed;
        EXPECT_EQ(error_count, 0) << c.name;
        EXPECT_TRUE(r.left.empty()) << c.name;
        expect_framed(r, header, c.trailer_present, c.trailer, c.want_d, c.name);
    }
}

TEST_F(Unpack, LongerDestinationIsCutToLength)
{
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 20000;
    Bytes header = header_block(make_pcm(1, 22050, 8));
    Bytes junk(1 << 20, 0xEE);
    Restored r = restore(packed_file(f, header, true, Bytes{9, 9}, mono22k), &junk);
    EXPECT_EQ(r.result, 1);
    expect_framed(r, header, true, Bytes{9, 9}, 20000, "replaced");
}

TEST_F(Unpack, EmptyAudio)
{
    // Nothing recorded and nothing there: a PCM target gets an empty data chunk.
    PackedFields f;
    Bytes header = header_block(make_pcm(2, 44100, 16));
    Restored r = restore(packed_file(f, header, true, Bytes{7, 7, 7}, Bytes()));
    EXPECT_EQ(r.result, 1);
    expect_framed(r, header, true, Bytes{7, 7, 7}, 0, "pcm");
    // A recorded length with no stream behind it is a stream without audio, counted, for either
    // target, and no WAV is left.
    f.target_length = 1000;
    const WAVEFORMATEX targets[] = {make_pcm(2, 44100, 16), mulaw(2, 44100)};
    for (const WAVEFORMATEX &target : targets) {
        r = restore(packed_file(f, header_block(target), false, Bytes(), Bytes()));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.printed, "\nERROR : Skorv stream holds no MPEG Layer-3 audio.\n");
        EXPECT_FALSE(r.wav_exists);
        EXPECT_TRUE(r.left.empty());
    }
    EXPECT_EQ(error_count, 2);
}

// Also where the file system makes no unnamed files: the stand-ins of both files are gone.
TEST_F(Unpack, TwoStagesThroughTheIntermediateFile)
{
    PackedFields f;
    f.stream_byte_rate = 16000;
    f.target_length = 88200; // 16-bit decode of half a second
    Bytes header = header_block(mulaw(2, 44100));
    Bytes file = packed_file(f, header, true, Bytes{1, 2, 3}, stereo44k);
    for (int stand_ins = 0; stand_ins < 2; stand_ins++) {
        win32_refuse_unnamed_files(stand_ins);
        Restored r = restore(file);
        win32_refuse_unnamed_files(0);
        EXPECT_EQ(r.result, 1) << r.printed;
        EXPECT_EQ(file_expected_started, stereo44k.size() + 88200);
        EXPECT_TRUE(r.left.empty()) << r.left[0]; // the intermediate file is gone
        expect_framed(r, header, true, Bytes{1, 2, 3}, 44100, "mu-law");
    }
}

// The WAV takes its source's permission bits and modification time.
TEST_F(Unpack, TakesTheSourcesModeAndModificationTime)
{
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 20000;
    write_file("in.mp3",
               packed_file(f, header_block(make_pcm(1, 22050, 8)), false, Bytes(), mono22k));
    ASSERT_EQ(chmod("in.mp3", 0640), 0);
    const struct timespec dated[2] = {{0, UTIME_OMIT}, {978307200, 987654321}}; // 2001-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, "in.mp3", dated, 0), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(unpack_file("in.mp3", "in.wav"), 1);
    publish_destination("in.wav");
    report_error(NULL);
    testing::internal::GetCapturedStdout();
    struct stat st;
    ASSERT_EQ(stat("in.wav", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321); // to the nanosecond
}

TEST_F(Unpack, ReportedFailures)
{
    struct Case {
        const char *name;
        WAVEFORMATEX target;
        DWORD stream_byte_rate;
        const char *message;
    } cases[] = {
        {"no MPEG Layer-3 format under the byte rate", make_pcm(2, 44100, 16), 1,
         "Unsupported format."},
        {"no driver decodes to the rate", make_pcm(2, 12345, 16), 16000, "No driver found."},
        {"no PCM format for an unknown tag",
         [] {
             WAVEFORMATEX w = mulaw(2, 44100);
             w.wFormatTag = 0x7F01;
             return w;
         }(),
         16000, "No intermediate format driver found.\n"},
    };
    for (const Case &c : cases) {
        PackedFields f;
        f.stream_byte_rate = c.stream_byte_rate;
        f.target_length = 1000;
        Restored r = restore(packed_file(f, header_block(c.target), false, Bytes(), stereo44k));
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.printed, std::string("\nERROR : ") + c.message + "\n") << c.name;
        EXPECT_FALSE(r.wav_exists) << c.name;
        EXPECT_TRUE(r.left.empty()) << c.name;
    }
    EXPECT_EQ(error_count, 3);
}

// A codec that fails on the second pass: the failure is counted, the source stays, and nothing
// of the WAV is left: a WAV of that name that was there before stays as it was.
TEST_F(Unpack, ConversionFailingMidway)
{
    test_drivers[0].formats = {
        {WAVE_FORMAT_MPEGLAYER3, 1, 22050, 4000, ACMDRIVERDETAILS_SUPPORTF_CODEC}};
    test_drivers[0].fail_at_call = 1;
    ASSERT_TRUE(add_test_driver(0)); // listed before the MPEG Layer-3 driver
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 300000;
    Bytes header = header_block(make_pcm(1, 22050, 8));
    const Bytes users = {'m', 'i', 'n', 'e'};
    Restored r = restore(packed_file(f, header, false, Bytes(), Bytes(3 * 65536, 0x41)), &users);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(error_count, 1);
    EXPECT_NE(r.printed.find("Failed to do format conversion.\n\nERROR : Conversion failed.\n"),
              std::string::npos)
        << r.printed;
    EXPECT_TRUE(r.wav == users);
    EXPECT_TRUE(r.left.empty());
}

// A name at the destination that leads to the source itself (a hard or symbolic link) is
// replaced by the WAV; the source keeps its own name and content.
TEST_F(Unpack, ALinkToTheSourceAtTheDestinationIsReplaced)
{
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 1000;
    Bytes header = header_block(make_pcm(1, 22050, 8));
    Bytes skorv = packed_file(f, header, false, Bytes(), mono22k);
    for (int hard = 0; hard < 2; hard++) {
        write_file("in.mp3", skorv);
        unlink("in.wav");
        ASSERT_EQ(hard ? link("in.mp3", "in.wav") : symlink("in.mp3", "in.wav"), 0);
        testing::internal::CaptureStdout();
        int result = unpack_file("in.mp3", "in.wav");
        if (result == 1)
            publish_destination("in.wav");
        report_error(NULL);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1) << hard << printed;
        EXPECT_TRUE(read_file("in.mp3") == skorv) << hard;
        Restored r;
        r.wav = read_file("in.wav");
        expect_framed(r, header, false, Bytes(), 1000, hard ? "hard link" : "symbolic link");
    }
    unlink("in.wav");
}

// The compressed-format record cannot be allocated: the run cannot go on, and nothing is written.
TEST_F(Unpack, FailedFormatRecordAllocationIsFatal)
{
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 1000;
    write_file("in.mp3",
               packed_file(f, header_block(make_pcm(1, 22050, 8)), false, Bytes(), mono22k));
    EXPECT_EXIT(
        {
            hxtest::redirect_stdout("out.txt");
            win32_fail_global_alloc_after(0);
            unpack_file("in.mp3", "in.wav");
            _exit(98);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(hxtest::read_text("out.txt"), "\nFATAL ERROR : \nERROR : Not enough memory.\n");
    EXPECT_FALSE(exists("in.wav"));
    EXPECT_TRUE(exists("in.mp3"));
}

// In a child: exits with unpack_file's result plus twice the errors counted.
void unpack_with_size_limit(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    int result = unpack_file("in.mp3", "in.wav");
    fflush(stdout);
    _exit(result + 2 * error_count);
}

// The file size limit stops the destination right behind its audio data, so the trailer cannot
// be written: the framing fails, is reported, and the source is kept.
TEST_F(Unpack, FailedFramingWriteKeepsTheSource)
{
    PackedFields f;
    f.stream_byte_rate = 4000;
    f.target_length = 30000;
    Bytes header = header_block(make_pcm(1, 22050, 8));
    write_file("in.mp3", packed_file(f, header, true, Bytes(10, 5), mono22k));
    // Result 0 and one error counted.
    EXPECT_EXIT(unpack_with_size_limit(12 + 32 + 30000), testing::ExitedWithCode(2), "");
    EXPECT_FALSE(exists("in.wav")) << "nothing of the WAV is left";
}

// ---- the second stage beside the first ---------------------------------------------------------

// Restores once with the second stage chained behind the first (the default) and once with the
// stages one after the other; `drivers` sets the test drivers up afresh before each run.
struct StagedRuns {
    Restored chained, sequential;
    TestDriver encoder_chained, encoder_sequential; // slot 0 as each run left it
};

class TwoStages : public Unpack {
protected:
    StagedRuns restore_both(const Bytes &skorv, const std::function<void()> &drivers)
    {
        StagedRuns r;
        for (int chained = 1; chained >= 0; chained--) {
            remove_test_drivers();
            drivers();
            if (chained)
                unsetenv("HALVEX_STAGE_THREADS");
            else
                setenv("HALVEX_STAGE_THREADS", "1", 1);
            int errors_before = error_count;
            Restored one = restore(skorv);
            unsetenv("HALVEX_STAGE_THREADS");
            one.result += 10 * (error_count - errors_before); // counted errors show too
            (chained ? r.chained : r.sequential) = one;
            (chained ? r.encoder_chained : r.encoder_sequential) = test_drivers[0];
        }
        return r;
    }

    // Both runs printed and left the same; where the first stage came through, the second
    // stage's codec was offered the same passes, with the same flags and room (where it did not,
    // the chained second stage's work is dropped unseen).
    static void expect_alike(const StagedRuns &r, const std::string &name, bool first_stage_whole)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.chained.result, r.sequential.result);
        EXPECT_EQ(r.chained.printed, r.sequential.printed);
        EXPECT_EQ(r.chained.wav_exists, r.sequential.wav_exists);
        EXPECT_TRUE(r.chained.wav == r.sequential.wav);
        EXPECT_EQ(r.chained.left, r.sequential.left);
        EXPECT_TRUE(r.chained.left.empty());
        if (!first_stage_whole)
            return;
        EXPECT_EQ(r.encoder_chained.convert_flags, r.encoder_sequential.convert_flags);
        EXPECT_TRUE(r.encoder_chained.offered == r.encoder_sequential.offered);
        EXPECT_EQ(r.encoder_chained.offered_room, r.encoder_sequential.offered_room);
    }
};

// A mu-law "encoder" in slot 0 that copies what it is given; slot 1, when used, a "decoder" of
// the stream that copies too.
const ListedFormat copying_mulaw = {WAVE_FORMAT_MULAW, 2, 44100, 88200,
                                    ACMDRIVERDETAILS_SUPPORTF_CODEC};
const ListedFormat copying_mp3 = {WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000,
                                  ACMDRIVERDETAILS_SUPPORTF_CODEC};

// The second stage encodes while the first decodes, on a thread of its own, and comes out as the
// one that runs after it: the same bytes, the same console, the same passes; and so it does
// where either stage fails, at its start, midway or at its end, as the stage that fails reports
// it and no more.
TEST_F(TwoStages, ChainedOrOneAfterTheOtherAlike)
{
    const Bytes trailer = {'L', 'I', 'S', 'T', 2, 0, 0, 0, 'o', 'k'};
    const Bytes header = header_block(mulaw(2, 44100));
    Bytes stream = make_mp3(*streams, 5.0, 2, 44100, 128); // 13 passes of decoded PCM
    ASSERT_FALSE(stream.empty());
    PackedFields f;
    f.lead_keep = f.tail_keep = 100;
    f.target_length = 5 * 44100 * 4;
    const Bytes file = packed_file(f, header, true, trailer, stream);

    auto encoder = [](int fail_at) {
        return [fail_at] {
            test_drivers[0].formats = {copying_mulaw};
            test_drivers[0].fail_at_call = fail_at;
            add_test_driver(0);
        };
    };
    StagedRuns clean = restore_both(file, encoder(-1));
    expect_alike(clean, "whole", true);
    EXPECT_EQ(clean.chained.result, 1) << clean.chained.printed;
    expect_framed(clean.chained, header, true, trailer, f.target_length, "whole");
    const size_t passes = clean.encoder_chained.convert_flags.size();
    ASSERT_GT(passes, 5u);
    bool off_main = false;
    for (pthread_t t : clean.encoder_chained.convert_threads)
        off_main |= !pthread_equal(t, pthread_self());
    EXPECT_TRUE(off_main) << "the second stage never ran beside the first";

    struct Case {
        const char *name;
        std::function<void()> drivers;
        Bytes file;
        bool first_stage_whole;
    };
    // A first stage that copies five passes of bytes without silence, failing at a given pass.
    Bytes pcm(5 * 65536);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (BYTE)(1 + i % 251);
    PackedFields copied;
    copied.target_length = (DWORD)pcm.size();
    const Bytes copied_file = packed_file(copied, header, false, Bytes(), pcm);
    auto decoder = [&encoder](int fail_at) {
        return [fail_at, &encoder] {
            encoder(-1)();
            test_drivers[1].formats = {copying_mp3};
            test_drivers[1].fail_at_call = fail_at;
            add_test_driver(1);
        };
    };
    // A slow first stage and a second stage that takes a little less than it is offered: the
    // second stage keeps catching up with what is written, and waits at every kind of rest.
    Bytes longer(13 * 65536 + 777);
    for (size_t i = 0; i < longer.size(); i++)
        longer[i] = (BYTE)(1 + i % 253);
    copied.target_length = (DWORD)longer.size();
    StagedRuns caught_up = restore_both(packed_file(copied, header, false, Bytes(), longer), [] {
        test_drivers[0].formats = {copying_mulaw};
        test_drivers[0].take_per_call = 40000;
        add_test_driver(0);
        test_drivers[1].formats = {copying_mp3};
        test_drivers[1].delay_us = 3000;
        add_test_driver(1);
    });
    expect_alike(caught_up, "a second stage that catches up", true);
    EXPECT_EQ(caught_up.chained.result, 1) << caught_up.chained.printed;
    copied.target_length = (DWORD)pcm.size();
    const Case cases[] = {
        {"second stage fails at its first pass", encoder(0), file, true},
        {"second stage fails midway", encoder((int)passes / 2), file, true},
        {"second stage fails at its last pass", encoder((int)passes - 1), file, true},
        {"first stage fails at its first pass", decoder(0), copied_file, false},
        {"first stage fails midway", decoder(3), copied_file, false},
        {"first stage fails at its last pass", decoder(4), copied_file, false},
        {"first stage ends cut short", encoder(-1),
         packed_file(f, header, true, trailer,
                     Bytes(stream.begin(), stream.begin() + stream.size() * 6 / 10)),
         false},
        {"first stage finds no audio", encoder(-1),
         packed_file(f, header, true, trailer, Bytes(4 * 65536, 0x41)), false},
    };
    for (const Case &c : cases) {
        StagedRuns r = restore_both(c.file, c.drivers);
        expect_alike(r, c.name, c.first_stage_whole);
        EXPECT_EQ(r.chained.result, 10) << c.name << ": one error counted\n" << r.chained.printed;
        EXPECT_FALSE(r.chained.wav_exists) << c.name;
    }
}

// In a child: restores under a file size limit and exits with unpack_file's result plus twice
// the errors counted, its console in out.txt.
void restore_with_size_limit(rlim_t bytes, bool chained)
{
    hxtest::redirect_stdout("out.txt");
    if (!chained)
        setenv("HALVEX_STAGE_THREADS", "1", 1);
    unpack_with_size_limit(bytes);
}

// A float target is twice the size of its intermediate file, so a file size limit between the
// two fails the second stage alone, at its first write, midway, or in the framing behind the
// audio: chained or not, the same is reported and nothing of the WAV is left.
TEST_F(TwoStages, AFileSizeLimitFailsTheSecondStageAlike)
{
    WAVEFORMATEX float32 = make_pcm(2, 44100, 32);
    float32.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    const Bytes header = header_block(float32);
    PackedFields f;
    f.target_length = 5 * 44100 * 4; // the 16-bit decode; the WAV holds twice as much
    Bytes stream = make_mp3(*streams, 5.0, 2, 44100, 128);
    ASSERT_FALSE(stream.empty());
    write_file("in.mp3", packed_file(f, header, true, Bytes(16, 7), stream));
    const rlim_t audio_start = 12 + header.size();
    const rlim_t limits[] = {audio_start + 1000, audio_start + f.target_length,
                             audio_start + 2 * f.target_length + 8};
    for (rlim_t limit : limits) {
        std::string printed[2];
        int status[2];
        for (int chained = 0; chained < 2; chained++) {
            pid_t child = fork();
            if (child == 0)
                restore_with_size_limit(limit, chained);
            ASSERT_EQ(waitpid(child, &status[chained], 0), child);
            printed[chained] = hxtest::read_text("out.txt");
        }
        SCOPED_TRACE(testing::Message() << "limit " << limit << "\n" << printed[1]);
        EXPECT_TRUE(WIFEXITED(status[1]) && WEXITSTATUS(status[1]) == 2) << "result 0, one error";
        EXPECT_EQ(status[0], status[1]);
        EXPECT_EQ(printed[0], printed[1]);
        EXPECT_NE(printed[1].find("ERROR"), std::string::npos);
        EXPECT_FALSE(exists("in.wav"));
    }
}

} // namespace
