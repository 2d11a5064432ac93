// Stream conversion: passes, trimming by place, buffers, and failures, with a copying test driver
// and with the build's MPEG Layer-3 driver.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "codec_test_drivers.h"
#include "codec_test_files.h"
#include "test_support.h"
#include "convert.h"
#include "negotiate.h"
#include "stand_in_host.h"
#include "win32_testing.h"

using namespace hxtest;

namespace {

const WORD TAG = 0x7F01;
const DWORD PASS = 65536;

WAVEFORMATEX test_format(WORD tag, DWORD avg_bytes)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof w);
    w.wFormatTag = tag;
    w.nChannels = 1;
    w.nSamplesPerSec = 8000;
    w.nAvgBytesPerSec = avg_bytes;
    w.nBlockAlign = 1;
    w.wBitsPerSample = 8;
    return w;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (BYTE)(1 + (i * 7 + i / 251) % 127); // never 0 or 0x80
    return b;
}

struct Outcome {
    int ok;
    DWORD count;
    Bytes file;
    std::string printed;
    StreamVerdict verdict;
};

struct Conversion : testing::Test {
    TempDir dir;
    void SetUp() override { consumed_reported = 0; }
    void TearDown() override { remove_test_drivers(); }

    enum Output { WRITABLE, READ_ONLY, NO_FILE };
    // The formats are passed on where they stand, extra bytes and all.
    Outcome convert(HACMDRIVERID driver, const WAVEFORMATEX &src, const WAVEFORMATEX &dst,
                    const Bytes &in, DWORD lead_keep, DWORD tail_keep, DWORD target,
                    Output output = WRITABLE)
    {
        std::string path = dir / "out.raw";
        write_file(path, Bytes());
        HANDLE out = NULL;
        if (output == READ_ONLY)
            out = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
        else if (output == WRITABLE)
            out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        Outcome o;
        testing::internal::CaptureStdout();
        EdgeTrim trim = {lead_keep, tail_keep, target};
        o.ok = convert_stream(driver, (WAVEFORMATEX *)&src, (WAVEFORMATEX *)&dst, in.data(), out,
                              (DWORD)in.size(), &trim, &o.count, &o.verdict);
        o.printed = testing::internal::GetCapturedStdout();
        if (out != NULL)
            CloseHandle(out);
        o.file = read_file(path);
        return o;
    }
};

// Everything passes through a driver that copies, whatever share of a pass it takes.
TEST_F(Conversion, PassesLoseAndRepeatNothing)
{
    struct Case {
        const char *name;
        size_t length;
        DWORD take_per_call;
        std::vector<DWORD> want_flags;
    } cases[] = {
        {"empty", 0, 0, {}},
        {"one short pass", 1000, 0, {ACM_STREAMCONVERTF_END}},
        {"exactly one full pass", PASS, 0, {ACM_STREAMCONVERTF_BLOCKALIGN}},
        {"two full passes",
         2 * PASS,
         0,
         {ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_BLOCKALIGN}},
        {"full passes and a short one",
         2 * PASS + 5,
         0,
         {ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_END}},
        {"half of every full pass taken",
         2 * PASS + 100,
         PASS / 2,
         {ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_BLOCKALIGN,
          ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_END, ACM_STREAMCONVERTF_END}},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        test_drivers[0].take_per_call = c.take_per_call;
        ASSERT_TRUE(add_test_driver(0));
        Bytes in = pattern(c.length);
        Outcome o = convert(test_drivers[0].id, test_format(TAG, 8000), test_format(0x7F02, 8000),
                            in, 0, 0, 0);
        EXPECT_TRUE(o.ok) << c.name;
        EXPECT_EQ(o.count, c.length) << c.name;
        EXPECT_TRUE(o.file == in) << c.name;
        EXPECT_EQ(test_drivers[0].convert_flags, c.want_flags) << c.name;
        // Every pass is offered the bytes right behind what was taken before.
        size_t at = 0;
        for (const Bytes &offered : test_drivers[0].offered) {
            ASSERT_LE(at + offered.size(), in.size()) << c.name;
            EXPECT_TRUE(std::equal(offered.begin(), offered.end(), in.begin() + at)) << c.name;
            at += std::min<size_t>(offered.size(), c.take_per_call ? c.take_per_call : PASS);
        }
        if (c.length == 0) {
            EXPECT_EQ(o.printed, "") << c.name; // no progress, no message
        }
    }
}

TEST_F(Conversion, LastPassInputIsPaddedWithZeros)
{
    ASSERT_TRUE(add_test_driver(0));
    Bytes in = pattern(PASS + 10);
    Outcome o =
        convert(test_drivers[0].id, test_format(TAG, 8000), test_format(0x7F02, 8000), in, 0, 0, 0);
    ASSERT_TRUE(o.ok);
    ASSERT_NE(input_buffer, nullptr);
    EXPECT_TRUE(std::equal(in.begin() + PASS, in.end(), input_buffer));
    for (DWORD i = 10; i < PASS; i++)
        ASSERT_EQ(input_buffer[i], 0) << i;
}

// 8-bit PCM out of the copying driver: the first and last chunk with audio are trimmed, and the
// output ends at the target.
TEST_F(Conversion, TrimmingByPlace)
{
    static const BYTE S = 0x80;
    static const BYTE J = 0xEE; // what the driver takes without output (junk, tags)
    struct Case {
        const char *name;
        Bytes in;
        DWORD lead_keep, tail_keep, target;
        DWORD want_count;
        Bytes want_head;         // the file's first bytes
        DWORD take_per_call = 0; // the codec's room for output, in source bytes per pass
        Bytes want_tail = {};    // the file's last bytes
    } cases[] = {
        {"single pass: both ends",
         [] {
             Bytes b(10, S);
             Bytes p = pattern(50);
             b.insert(b.end(), p.begin(), p.end());
             b.insert(b.end(), 10, S);
             return b;
         }(),
         2,
         3,
         60,
         60,
         {S, S, 1}},
        {"first pass loses lead silence only, last pass brings the target",
         [] {
             Bytes b(100, S);
             Bytes p = pattern(PASS);
             b.insert(b.end(), p.begin(), p.end());
             return b;
         }(),
         4,
         0,
         70000,
         70000,
         {S, S, S, S, 1}},
        {"a stream longer than the target ends at it", pattern(PASS + 1000), 0, 0, 100, 100, {1}},
        {"exact full passes: the last is trimmed too", pattern(2 * PASS), 0, 0, 5, 5, {1}},
        {"a target beyond the output buffer is reached with silence", pattern(1000), 0, 0, 300000,
         300000, pattern(1000), 0, Bytes(100, S)},
        // Passes without audio before or after it change nothing: the audio is trimmed as the
        // one pass that holds it would be.
        {"a first pass without audio",
         [] {
             Bytes b(PASS + 5000, J);
             Bytes p = pattern(50);
             b.insert(b.end(), 10, S);
             b.insert(b.end(), p.begin(), p.end());
             b.insert(b.end(), 10, S);
             return b;
         }(),
         2,
         3,
         60,
         60,
         {S, S, 1},
         0,
         Bytes{S, S, S}},
        {"last passes without audio",
         [] {
             Bytes b(100, S);
             Bytes p = pattern(1000);
             b.insert(b.end(), p.begin(), p.end());
             b.insert(b.end(), 50, S);
             b.insert(b.end(), 2 * PASS + 7, J);
             return b;
         }(),
         4,
         10,
         1020,
         1020,
         {S, S, S, S, 1},
         0,
         Bytes(16, S)},
        // Short passes that the codec takes in parts: only the one that ends the stream is
        // trimmed as the last chunk, so no sound is replaced by silence.
        {"short stream taken in parts", pattern(1000), 0, 0, 1000, 1000, pattern(1000), 400},
        {"last pass taken in parts", pattern(PASS + 1000), 0, 0, PASS + 1000, PASS + 1000,
         pattern(PASS + 1000), 20000},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        test_drivers[0].take_per_call = c.take_per_call;
        test_drivers[0].swallow = J;
        ASSERT_TRUE(add_test_driver(0));
        Outcome o = convert(test_drivers[0].id, test_format(TAG, 8000), make_pcm(1, 8000, 8), c.in,
                            c.lead_keep, c.tail_keep, c.target);
        EXPECT_TRUE(o.ok) << c.name;
        EXPECT_EQ(o.count, c.want_count) << c.name;
        EXPECT_EQ(o.file.size(), c.want_count) << c.name;
        ASSERT_GE(o.file.size(), c.want_head.size()) << c.name;
        EXPECT_TRUE(std::equal(c.want_head.begin(), c.want_head.end(), o.file.begin())) << c.name;
        ASSERT_GE(o.file.size(), c.want_tail.size()) << c.name;
        EXPECT_TRUE(
            std::equal(c.want_tail.begin(), c.want_tail.end(), o.file.end() - c.want_tail.size()))
            << c.name;
    }
}

TEST_F(Conversion, OddTargetOf16BitSound)
{
    ASSERT_TRUE(add_test_driver(0));
    Outcome o = convert(test_drivers[0].id, test_format(TAG, 16000), make_pcm(1, 8000, 16),
                        pattern(1000), 0, 0, 501);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.count, 502u);
    EXPECT_EQ(o.file.size(), 502u);
}

TEST_F(Conversion, OutputBufferGrowsAndIsCapped)
{
    ASSERT_TRUE(add_test_driver(0));
    WAVEFORMATEX pcm16 = make_pcm(1, 44100, 16); // 88,200 bytes per second
    // 65536 * 88200 / 1000 * 1.5
    Outcome o = convert(test_drivers[0].id, test_format(TAG, 1000), pcm16, pattern(10), 0, 0, 10);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(output_buffer_size, 8670412u);
    EXPECT_EQ(test_drivers[0].offered_room.back(), 8670412u);
    // A smaller need keeps the larger buffer, and offers the computed room.
    o = convert(test_drivers[0].id, test_format(TAG, 88200), pcm16, pattern(10), 0, 0, 10);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(output_buffer_size, 8670412u);
    EXPECT_EQ(test_drivers[0].offered_room.back(), 98304u);
    // A larger buffer that cannot be had: no pass runs into a missing buffer, and the next
    // conversion allocates again.
    size_t passes_before = test_drivers[0].convert_flags.size();
    win32_fail_global_alloc_after(0);
    o = convert(test_drivers[0].id, test_format(TAG, 500), pcm16, pattern(10), 0, 0, 10);
    win32_fail_global_alloc_after(-1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.printed, "Not enough memory.\n");
    EXPECT_EQ(test_drivers[0].convert_flags.size(), passes_before);
    o = convert(test_drivers[0].id, test_format(TAG, 88200), pcm16, pattern(10), 0, 0, 10);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(output_buffer_size, 98304u);
    // A source byte rate of 1 asks for gigabytes: the room is capped.
    o = convert(test_drivers[0].id, test_format(TAG, 1), pcm16, pattern(10), 0, 0, 10);
    EXPECT_TRUE(o.ok);
    EXPECT_LE(output_buffer_size, 0x2000000u);
    // A source byte rate of 0 tells nothing: the conversion fails before any pass.
    size_t passes = test_drivers[0].convert_flags.size();
    o = convert(test_drivers[0].id, test_format(TAG, 0), pcm16, pattern(10), 0, 0, 10);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(test_drivers[0].convert_flags.size(), passes);
}

TEST_F(Conversion, Failures)
{
    struct Case {
        const char *name;
        void (*setup)(TestDriver &);
        bool read_only_output;
        DWORD want_count;
        const char *want_printed_end;
    } cases[] = {
        {"driver cannot be opened", [](TestDriver &d) { d.refuse_open = true; }, false, 0,
         "Cannot open driver."},
        {"second pass fails", [](TestDriver &d) { d.fail_at_call = 1; }, false, PASS,
         "Failed to do format conversion.\n"},
        {"a pass that takes nothing", [](TestDriver &d) { d.stall = true; }, false, 0,
         "Failed to do format conversion.\n"},
        {"output cannot be written", nullptr, true, 0, "Cannot write output file.\n"},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        if (c.setup)
            c.setup(test_drivers[0]);
        ASSERT_TRUE(add_test_driver(0));
        Outcome o = convert(test_drivers[0].id, test_format(TAG, 8000), test_format(0x7F02, 8000),
                            pattern(3 * PASS), 0, 0, 0, c.read_only_output ? READ_ONLY : WRITABLE);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.count, c.want_count) << c.name;
        std::string end = c.want_printed_end;
        ASSERT_GE(o.printed.size(), end.size()) << c.name;
        EXPECT_EQ(o.printed.substr(o.printed.size() - end.size()), end) << c.name;
    }
}

// The build's MPEG Layer-3 driver on lame streams, whole and cut to lengths around the pass size:
// a stream that came back whole ends at the target; one whose decoded audio falls short of it
// (by the tag frame's count, or without a tag by more than a frame and the codec's delay)
// fails without a message of its own, and its output is what was decoded, not padded.
TEST_F(Conversion, MpegLayer3StreamsAreJudgedByWhatWasDecoded)
{
    HACMDRIVERID l3 = add_l3_driver();
    ASSERT_NE(l3, 0u) << "codec module missing from the build";
    Bytes tagged = make_mp3(dir, 25.0, 2, 44100, 64);
    Bytes untagged = make_mp3(dir, 25.0, 2, 44100, 64, "-t");
    ASSERT_GT(tagged.size(), 3 * PASS);
    WAVEFORMATEX pcm = make_pcm(2, 44100, 16);
    ASSERT_EQ(find_codec_driver(WAVE_FORMAT_MPEGLAYER3, &pcm), l3);
    DWORD size = max_format_size(l3);
    Bytes record(size);
    memcpy(record.data(), &pcm, sizeof pcm);
    ((WAVEFORMATEX *)record.data())->cbSize = (WORD)(size - 18);
    WAVEFORMATEX *mp3 = find_codec_format(l3, WAVE_FORMAT_MPEGLAYER3, (WAVEFORMATEX *)record.data(),
                                          size, 8000 * 8);
    ASSERT_NE(mp3, nullptr);
    EXPECT_EQ(mp3->nAvgBytesPerSec, 8000u);

    const DWORD whole = 25 * 44100 * 4;
    struct Case {
        const Bytes *stream;
        size_t length;
        DWORD target;
        StreamVerdict want;
    } cases[] = {
        {&tagged, 0, 0, STREAM_WHOLE},
        {&tagged, 0, 1000, STREAM_NO_AUDIO},
        {&tagged, tagged.size(), 123457, STREAM_WHOLE},
        {&tagged, tagged.size(), 1500001, STREAM_WHOLE},
        {&tagged, tagged.size(), whole, STREAM_WHOLE},
        {&tagged, tagged.size(), whole + 4000, STREAM_WHOLE}, // less than a frame short
        {&tagged, tagged.size(), whole + 40000, STREAM_CUT_SHORT},
        {&tagged, 30000, whole, STREAM_CUT_SHORT},
        {&tagged, PASS, 1500001, STREAM_CUT_SHORT}, // the tag counts frames beyond the target
        {&tagged, 2 * PASS, whole, STREAM_CUT_SHORT},
        {&tagged, tagged.size() - 300, whole, STREAM_CUT_SHORT},
        {&untagged, untagged.size(), whole, STREAM_WHOLE},
        {&untagged, untagged.size() * 9 / 10, whole, STREAM_CUT_SHORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.stream == &tagged ? "tagged " : "untagged ")
                                        << c.length << " bytes, target " << c.target);
        Bytes in(c.stream->begin(), c.stream->begin() + c.length);
        Outcome o = convert(l3, *mp3, pcm, in, 100, 100, c.target);
        EXPECT_EQ(o.verdict, c.want);
        EXPECT_EQ(o.ok, c.want == STREAM_WHOLE);
        EXPECT_EQ(o.file.size(), o.count);
        if (c.want == STREAM_WHOLE) {
            EXPECT_EQ(o.count, c.target + (c.target & 1));
        } else {
            EXPECT_EQ(o.printed.find("conversion"), std::string::npos) << o.printed;
            EXPECT_LT(o.count, c.target);
        }
        if (c.length != 0) { // the tone itself came through, not silence alone
            EXPECT_NE(std::count(o.file.begin(), o.file.end(), 0), (long)o.file.size());
        }
    }

    // Through the driver's highest-rate format (no ceiling) a short stream's output outgrows the
    // room of one pass, so the codec takes it in parts: the result is the same as through the
    // matching format, the sound and its silent extension alike.
    Bytes short_stream = make_mp3(dir, 7.0, 2, 44100, 64);
    ASSERT_LT(short_stream.size(), PASS);
    const DWORD short_target = 7 * 44100 * 4 + 4000;
    Outcome matching = convert(l3, *mp3, pcm, short_stream, 0x10000000, 0x10000000, short_target);
    Bytes highest_record(size);
    memcpy(highest_record.data(), &pcm, sizeof pcm);
    ((WAVEFORMATEX *)highest_record.data())->cbSize = (WORD)(size - 18);
    WAVEFORMATEX *highest = find_codec_format(l3, WAVE_FORMAT_MPEGLAYER3,
                                              (WAVEFORMATEX *)highest_record.data(), size, 0);
    ASSERT_NE(highest, nullptr);
    ASSERT_GT(highest->nAvgBytesPerSec, 4 * mp3->nAvgBytesPerSec);
    Outcome in_parts =
        convert(l3, *highest, pcm, short_stream, 0x10000000, 0x10000000, short_target);
    EXPECT_TRUE(matching.ok && in_parts.ok);
    EXPECT_EQ(matching.count, short_target);
    EXPECT_TRUE(in_parts.file == matching.file);

    // Without an output file the stream is decoded, judged and counted alike, and nothing is
    // written.
    for (const Case &c : {cases[2], cases[8]}) {
        Bytes in(c.stream->begin(), c.stream->begin() + c.length);
        Outcome written = convert(l3, *mp3, pcm, in, 100, 100, c.target);
        Outcome counted = convert(l3, *mp3, pcm, in, 100, 100, c.target, NO_FILE);
        EXPECT_EQ(counted.ok, written.ok);
        EXPECT_EQ(counted.verdict, c.want);
        EXPECT_EQ(counted.count, written.count);
        EXPECT_TRUE(counted.file.empty());
    }
}

} // namespace
