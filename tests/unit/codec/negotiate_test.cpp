// Codec and format negotiation against drivers registered in the test.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "codec_test_drivers.h"
#include "negotiate.h"

namespace {

// Each test scripts entries of test_drivers, registers them with add_test_driver, calls one
// negotiation function and checks what it returns and, in places, which buffer size the driver was
// handed. The tables state each case as a driver setup plus the expected choice. Registrations are
// shared by the whole process, so the fixture removes them after a test and the tables also remove
// them before each row; otherwise a row could be answered by the driver of the row before it.
const WORD TAG = 0x7F01; // listed by the test drivers only
const DWORD CODEC = ACMDRIVERDETAILS_SUPPORTF_CODEC;

// Builds a consistent 16-bit PCM format: the block is two bytes per channel and the byte rate
// follows from it, so pcm(2, 44100) has a block of 4 and 176400 bytes per second. The cleared
// structure leaves cbSize at 0.
WAVEFORMATEX pcm(WORD channels, DWORD rate)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof w);
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = 16;
    w.nBlockAlign = (WORD)(2 * channels);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

struct Negotiation : testing::Test {
    void TearDown() override { remove_test_drivers(); }
};

TEST_F(Negotiation, FormatSearchTable)
{
    const ListedFormat ok13 = {TAG, 2, 44100, 13, CODEC};
    const ListedFormat ok12 = {TAG, 2, 44100, 12, CODEC};
    const ListedFormat ok10 = {TAG, 2, 44100, 10, CODEC};
    const ListedFormat mono = {TAG, 1, 8000, 99999, CODEC};
    const ListedFormat other_rate = {TAG, 2, 22050, 10, CODEC};
    const ListedFormat other_tag = {0x7F02, 2, 44100, 10, CODEC};
    const ListedFormat converter_only = {TAG, 2, 44100, 10, ACMDRIVERDETAILS_SUPPORTF_CONVERTER};
    struct Case {
        const char *name;
        std::vector<ListedFormat> listed;
        // In bits per second, compared in whole bytes: 100 / 8 gives 12, which admits ok12 and not
        // ok13. Zero means no ceiling. The product in the wrapping rows is taken in 32 bits: (2^29
        // + 12) * 8 is 2^32 + 96, which leaves 96, and 2^30 * 8 leaves 0.
        DWORD ceiling_bps;
        int want; // index of the accepted format, -1: none
    } cases[] = {
        {"no ceiling: first of tag and support, whatever its figures",
         {other_tag, converter_only, mono, ok10},
         0,
         2},
        {"ceiling 100 admits 12 bytes per second", {ok13, ok12}, 100, 1},
        {"byte rate equal to ceiling / 8", {ok12}, 96, 0},
        {"one byte per second above", {ok13}, 96, -1},
        {"first admissible wins over the closer one", {ok10, ok12}, 96, 0},
        {"channels and rate compared under a ceiling", {mono, other_rate, ok10}, 96, 2},
        {"tag and support still required under a ceiling", {other_tag, converter_only}, 96, -1},
        {"2^29 + 12 bytes per second wraps to a ceiling of 12",
         {ok13, ok12},
         (DWORD)((1u << 29) + 12u) * 8u,
         1},
        {"a multiple of 2^29 wraps to no ceiling", {mono}, (DWORD)(1u << 30) * 8u, 0},
        {"nothing listed", {}, 0, -1},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        test_drivers[0].formats = c.listed;
        // The driver reports the same 30 bytes that the caller's buffer has: an 18-byte
        // WAVEFORMATEX and 12 extra bytes, which is also what cbSize is set to below.
        test_drivers[0].max_size = 30;
        ASSERT_TRUE(add_test_driver(0));
        BYTE storage[30];
        memset(storage, 0, sizeof storage);
        // The buffer works both ways: it goes in holding the PCM reference and comes back holding
        // the accepted format.
        WAVEFORMATEX *buffer = (WAVEFORMATEX *)storage;
        *buffer = pcm(2, 44100);
        buffer->cbSize = 12;
        WAVEFORMATEX *got = find_codec_format(test_drivers[0].id, TAG, buffer, 30, c.ceiling_bps);
        if (c.want < 0) {
            EXPECT_EQ(got, nullptr) << c.name;
            continue;
        }
        ASSERT_EQ(got, buffer) << c.name;
        const ListedFormat &f = c.listed[c.want];
        EXPECT_EQ(got->nAvgBytesPerSec, f.avg_bytes) << c.name;
        EXPECT_EQ(got->nChannels, f.channels) << c.name;
        EXPECT_EQ(got->nSamplesPerSec, f.rate) << c.name;
        // The driver must be told the caller's buffer size, not the size of a bare header.
        EXPECT_EQ(test_drivers[0].seen_cbwfx, 30u) << c.name;
    }
}

TEST_F(Negotiation, FormatSearchOnDriverThatCannotOpen)
{
    // This format would match with no ceiling, so the refusal to open is the one reason left for a
    // null result.
    test_drivers[0].formats = {{TAG, 2, 44100, 10, CODEC}};
    test_drivers[0].refuse_open = true;
    ASSERT_TRUE(add_test_driver(0));
    BYTE storage[18] = {0};
    WAVEFORMATEX *buffer = (WAVEFORMATEX *)storage;
    *buffer = pcm(2, 44100);
    EXPECT_EQ(find_codec_format(test_drivers[0].id, TAG, buffer, 18, 0), nullptr);
}

// Drivers are walked newest first; slot 0 always serves, the others are added after it.
TEST_F(Negotiation, DriverSearchTable)
{
    struct Case {
        const char *name;
        // Null leaves slot 0 alone. Otherwise it scripts slot 1, which is registered second and
        // therefore asked first.
        void (*setup)(TestDriver &in_front);
        bool want_serving;
    } cases[] = {
        {"the serving driver alone", nullptr, true},
        {"a driver that lists nothing of the tag is passed",
         [](TestDriver &d) {
             d.formats = {{0x7F02, 2, 44100, 10, CODEC}};
         },
         true},
        {"a driver that cannot be opened ends the search",
         [](TestDriver &d) { d.refuse_open = true; }, false},
        {"a failed listing ends the search", [](TestDriver &d) { d.listing_fails = true; }, false},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        // Mono at 8000 Hz against a stereo 44100 Hz reference: the driver search goes by tag and
        // codec support and does not compare channels or rate.
        test_drivers[0].formats = {{TAG, 1, 8000, 1000, CODEC}};
        ASSERT_TRUE(add_test_driver(0));
        if (c.setup) {
            c.setup(test_drivers[1]);
            ASSERT_TRUE(add_test_driver(1));
        }
        WAVEFORMATEX reference = pcm(2, 44100);
        HACMDRIVERID got = find_codec_driver(TAG, &reference);
        EXPECT_EQ(got, c.want_serving ? test_drivers[0].id : 0u) << c.name;
    }
}

TEST_F(Negotiation, ScratchFormatSize)
{
    struct Case {
        const char *name;
        bool size_fails;
        DWORD reported;
        // The reported size raised to at least 18, the size of a WAVEFORMATEX; a failed query also
        // gives 18, even though the driver has 40 set.
        DWORD want_size;
    } cases[] = {
        {"larger format size", false, 40, 40},
        {"size below 18", false, 4, 18},
        {"failed size query", true, 40, 18},
    };
    for (const Case &c : cases) {
        remove_test_drivers();
        test_drivers[0].formats = {{TAG, 2, 44100, 10, CODEC}};
        test_drivers[0].size_query_fails = c.size_fails;
        test_drivers[0].max_size = c.reported;
        ASSERT_TRUE(add_test_driver(0));
        WAVEFORMATEX reference = pcm(2, 44100);
        EXPECT_EQ(find_codec_driver(TAG, &reference), test_drivers[0].id) << c.name;
        // The search must offer the driver a scratch buffer of the same size that max_format_size
        // returns.
        EXPECT_EQ(test_drivers[0].seen_cbwfx, c.want_size) << c.name;
        EXPECT_EQ(max_format_size(test_drivers[0].id), c.want_size) << c.name;
    }
}

TEST_F(Negotiation, MaxFormatSizeOfUnopenableDriverAsksTheManager)
{
    test_drivers[0].refuse_open = true;
    test_drivers[0].max_size = 1000;
    ASSERT_TRUE(add_test_driver(0));
    // Stays 0 if the metric call fails, and the expected size is then the minimum of 18.
    DWORD overall = 0;
    acmMetrics(NULL, ACM_METRIC_MAX_SIZE_FORMAT, &overall);
    DWORD got = max_format_size(test_drivers[0].id);
    EXPECT_EQ(got, overall < 18 ? 18u : overall);
    // The driver's own figure of 1000 must not come through, since it cannot be opened to be
    // asked.
    EXPECT_LT(got, 1000u);
}

TEST_F(Negotiation, SuggestPcmFormat)
{
    WAVEFORMATEX target;
    memset(&target, 0, sizeof target);
    // Stereo mu-law has one byte per sample, hence a block of 2 and 44100 bytes per second at
    // 22050 Hz. The suggestion must keep channels and rate while widening the samples to 16 bits.
    target.wFormatTag = WAVE_FORMAT_MULAW;
    target.nChannels = 2;
    target.nSamplesPerSec = 22050;
    target.nBlockAlign = 2;
    target.wBitsPerSample = 8;
    target.nAvgBytesPerSec = 44100;
    WAVEFORMATEX decode;
    ASSERT_TRUE(suggest_pcm_format(&target, &decode));
    EXPECT_EQ(decode.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(decode.nChannels, 2);
    EXPECT_EQ(decode.nSamplesPerSec, 22050u);
    EXPECT_EQ(decode.wBitsPerSample, 16);

    target.wFormatTag = TAG; // no driver knows it
    EXPECT_FALSE(suggest_pcm_format(&target, &decode));
}

} // namespace
