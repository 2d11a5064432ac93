// The GSM 6.10 encoder against libgsm, byte for byte, on signals that drive each part of it to
// its limits, with every set of kernels this machine runs, one thread or two, and calls of any
// size; and the long-term predictor's lag search of every kernel set against the plain one.
#include "gsm610_encode.h"
#include "libgsm_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t next_random(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

int16_t clip(double v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// What a signal's samples are made from: a random generator and a filter's state.
struct Source {
    uint32_t random = 12345;
    double y1 = 0, y2 = 0;
};

struct Signal {
    const char *name;
    // Sample i of the signal at 8 kHz (called for i = 0, 1, ... in turn).
    int16_t (*sample)(size_t i, Source *s);
};

const double kPi = 3.14159265358979323846;

const Signal kSignals[] = {
    {"silence", [](size_t, Source *) -> int16_t { return 0; }},
    {"square_200hz_full_scale",
     [](size_t i, Source *) -> int16_t { return (i / 20) % 2 ? 32767 : -32768; }},
    // Long flat stretches between full-scale steps drive the offset compensation's state to its
    // largest values.
    {"square_half_hz_full_scale",
     [](size_t i, Source *) -> int16_t { return (i / 8000) % 2 ? -32768 : 32767; }},
    {"alternating_extremes", [](size_t i, Source *) -> int16_t { return i % 2 ? 32767 : -32768; }},
    {"white_noise_full_scale",
     [](size_t, Source *s) -> int16_t { return (int16_t)next_random(&s->random); }},
    {"quiet_noise",
     [](size_t, Source *s) -> int16_t {
         return (int16_t)((int)(next_random(&s->random) % 17) - 8);
     }},
    {"sweep_50_to_3950hz",
     [](size_t i, Source *) -> int16_t {
         double t = i / 8000.0;
         return clip(29000 * std::sin(2 * kPi * (50 + 3900 * t / 8) * t));
     }},
    {"sine_clipped_at_three_times_full_scale",
     [](size_t i, Source *) -> int16_t {
         return clip(3 * 32767 * std::sin(2 * kPi * 150 * (i / 8000.0)));
     }},
    // A pitched buzz: pulses every 97 samples through a resonance, which the long-term
    // predictor follows with its full gains.
    {"pitched_buzz",
     [](size_t i, Source *s) -> int16_t {
         double x = (i % 97 == 0 ? 9000.0 : 0.0) + (int)(next_random(&s->random) % 201) - 100;
         double y = x + 1.6 * s->y1 - 0.8 * s->y2;
         s->y2 = s->y1;
         s->y1 = y;
         return clip(y);
     }},
    {"impulses",
     [](size_t i, Source *) -> int16_t {
         return i % 167 == 0 ? 32767 : i % 167 == 1 ? -32768 : 0;
     }},
    // Noise whose level steps through 2^0..2^15, so every scaling of the frame and subsegment
    // is taken.
    {"noise_level_steps",
     [](size_t i, Source *s) -> int16_t {
         int bits = (int)(i / 1200) % 16;
         return (int16_t)((int16_t)next_random(&s->random) >> (15 - bits));
     }},
    {"dc_steps", [](size_t i, Source *) -> int16_t { return (i / 3000) % 2 ? -20000 : 20000; }},
};

// Four seconds of a signal, 100 blocks.
Bytes make_pcm(const Signal &s)
{
    const size_t n = 100 * GSM_BLOCK_SAMPLES;
    Bytes pcm(2 * n);
    Source source;
    for (size_t i = 0; i < n; i++) {
        uint16_t v = (uint16_t)s.sample(i, &source);
        pcm[2 * i] = (uint8_t)v;
        pcm[2 * i + 1] = (uint8_t)(v >> 8);
    }
    return pcm;
}

// pcm (whole blocks) through one encoder, in calls of `call` blocks.
Bytes encode(const Bytes &pcm, unsigned threads, GsmKernels kernels, size_t call)
{
    size_t blocks = pcm.size() / (2 * GSM_BLOCK_SAMPLES);
    Bytes out(blocks * GSM_BLOCK_BYTES);
    GsmEncoder *e = gsm_encoder_new(threads, kernels);
    if (!e)
        return Bytes();
    for (size_t b = 0; b < blocks; b += call) {
        size_t n = call < blocks - b ? call : blocks - b;
        gsm_encoder_blocks(e, pcm.data() + b * 2 * GSM_BLOCK_SAMPLES, n,
                           out.data() + b * GSM_BLOCK_BYTES);
    }
    gsm_encoder_free(e);
    return out;
}

struct KernelSet {
    GsmKernels kernels;
    const char *name;
};

const KernelSet kKernelSets[] = {{GSM_KERNELS_PLAIN, "plain"},
                                 {GSM_KERNELS_SSE2, "sse2"},
                                 {GSM_KERNELS_AVX2, "avx2"},
                                 {GSM_KERNELS_BEST, "best"}};

// The first block where two codings differ, for the message.
std::string first_difference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "block " + std::to_string(i / GSM_BLOCK_BYTES) + ", byte " +
                   std::to_string(i % GSM_BLOCK_BYTES);
    return "none";
}

void PrintTo(const Signal &s, std::ostream *os) { *os << s.name; }

class GsmEncode : public testing::TestWithParam<Signal> {};

TEST_P(GsmEncode, EncodesAsLibgsmWithEveryKernelThreadCountAndCallSize)
{
    Bytes pcm = make_pcm(GetParam());
    Bytes expected = libgsm_wav49(pcm.data(), pcm.size());
    unsigned tried = 0;
    for (const KernelSet &k : kKernelSets) {
        if (!gsm_kernels_available(k.kernels))
            continue;
        tried++;
        for (unsigned threads : {1u, 2u}) {
            // One block, a few, a 64 KiB pass's 102, and the whole stream in one call (past
            // what one run of the two threads takes).
            for (size_t call : {1u, 7u, 102u, 1000u}) {
                SCOPED_TRACE(std::string(k.name) + " kernels, " + std::to_string(threads) +
                             " threads, calls of " + std::to_string(call) + " blocks");
                Bytes ours = encode(pcm, threads, k.kernels, call);
                ASSERT_TRUE(ours == expected)
                    << "first difference: " << first_difference(ours, expected);
            }
        }
    }
    EXPECT_GE(tried, 2u); // plain and best at least
}

INSTANTIATE_TEST_SUITE_P(Signals, GsmEncode, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<Signal> &i) {
                             return std::string(i.param.name);
                         });

// A random subsegment and history: wt within the encoder's +-512, dp at the given amplitude
// (0: all zero; negative: every sample that value, so that lags tie).
void random_case(uint32_t *r, int amplitude, int16_t wt[40], int16_t hist[120])
{
    for (int k = 0; k < 40; k++)
        wt[k] = (int16_t)((int)(next_random(r) % 1025) - 512);
    for (int m = 0; m < 120; m++) {
        if (amplitude <= 0)
            hist[m] = (int16_t)-amplitude;
        else
            hist[m] = (int16_t)((int)(next_random(r) % (2 * (uint32_t)amplitude + 1)) - amplitude);
    }
}

// The vector kernels against the plain one, at amplitudes where the single-precision sums are
// rounded (full scale) and where they are not, with ties and with nothing positive.
TEST(GsmLagSearch, EveryKernelSetFindsThePlainLagAndSum)
{
    uint32_t r = 99;
    for (int amplitude : {32768, 32767, 8000, 300, 0, -1000}) {
        for (int round = 0; round < 300; round++) {
            int16_t wt[40], hist[120];
            random_case(&r, amplitude, wt, hist);
            if (amplitude == 32768) // the extremes themselves
                for (int m = 0; m < 120; m++)
                    hist[m] = next_random(&r) % 2 ? 32767 : -32768;
            const int16_t *dp = hist + 120;
            int32_t plain_best;
            int plain = gsm_ltp_best_lag(GSM_KERNELS_PLAIN, wt, dp, &plain_best);
            for (const KernelSet &k : kKernelSets) {
                if (!gsm_kernels_available(k.kernels))
                    continue;
                int32_t best;
                int lag = gsm_ltp_best_lag(k.kernels, wt, dp, &best);
                ASSERT_EQ(lag, plain)
                    << k.name << " kernels, amplitude " << amplitude << ", round " << round;
                ASSERT_EQ(best, plain_best) << k.name << " kernels, amplitude " << amplitude;
            }
        }
    }
}

// Where the sums stay below 2^24 single precision is exact, so the plain kernel must find the
// exact sums' first largest lag; at full scale it must not always (the rounding is real).
TEST(GsmLagSearch, PlainSumsAreExactBelowTwoToTheTwentyFourthAndRoundedAbove)
{
    uint32_t r = 7;
    int rounded = 0;
    for (int amplitude : {800, 32767}) {
        for (int round = 0; round < 300; round++) {
            int16_t wt[40], hist[120];
            random_case(&r, amplitude, wt, hist);
            const int16_t *dp = hist + 120;
            int64_t max = 0;
            int lag = 40;
            for (int l = 40; l <= 120; l++) {
                int64_t sum = 0;
                for (int k = 0; k < 40; k++)
                    sum += wt[k] * dp[k - l];
                if (sum > max) {
                    max = sum;
                    lag = l;
                }
            }
            int32_t best;
            int found = gsm_ltp_best_lag(GSM_KERNELS_PLAIN, wt, dp, &best);
            if (amplitude == 800) { // 40 * 512 * 800 < 2^24
                ASSERT_EQ(found, lag) << "round " << round;
                ASSERT_EQ(best, max) << "round " << round;
            } else if (best != max) {
                rounded++;
            }
        }
    }
    EXPECT_GT(rounded, 0);
}

} // namespace
