/* The GSM 6.10 encoder against libgsm on arbitrary samples: every kernel set this machine runs,
 * one thread or two, calls of any size, and the same bytes as libgsm's WAV packing.
 *
 * Input: an options byte (bits 0-1: kernel set, bit 2: two threads), a 32-bit seed for the call
 * sizes, then 16-bit little-endian samples, padded with silence to whole blocks. */
#include "fuzz_support.h"
#include "gsm610_encode.h"
#include "libgsm_reference.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    uint8_t options = in.u8();
    CallSizes sizes(in.u32());
    Bytes pcm = in.rest();
    pcm.resize((pcm.size() + 639) / 640 * 640);
    const GsmKernels sets[4] = {GSM_KERNELS_BEST, GSM_KERNELS_PLAIN, GSM_KERNELS_SSE2,
                                GSM_KERNELS_AVX2};
    GsmKernels kernels = sets[options & 3];
    unsigned threads = options & 4 ? 2 : 1;
    fuzz_outcome = 1;

    Bytes expected = libgsm_wav49(pcm.data(), pcm.size());
    size_t blocks = pcm.size() / 640;
    Bytes ours(blocks * GSM_BLOCK_BYTES);
    GsmEncoder *e = gsm_encoder_new(threads, kernels);
    FUZZ_CHECK(e != nullptr, "no encoder");
    for (size_t b = 0; b < blocks;) {
        size_t n = sizes.size((uint32_t)(blocks - b));
        gsm_encoder_blocks(e, pcm.data() + b * 640, n, ours.data() + b * GSM_BLOCK_BYTES);
        b += n;
    }
    gsm_encoder_free(e);
    for (size_t i = 0; i < ours.size(); i++)
        FUZZ_CHECK(ours[i] == expected[i],
                   "block %zu byte %zu: %02x, libgsm %02x (kernels %d, %u threads)",
                   i / GSM_BLOCK_BYTES, i % GSM_BLOCK_BYTES, ours[i], expected[i], (int)kernels,
                   threads);
    return 0;
}

namespace {

Bytes seed_input(uint8_t options, uint32_t call_seed, const Bytes &pcm)
{
    Bytes b;
    b.push_back(options);
    put32(b, call_seed);
    put_bytes(b, pcm.data(), pcm.size());
    return b;
}

/* n samples of f(i). */
template <class F> Bytes samples(size_t n, F f)
{
    Bytes b;
    for (size_t i = 0; i < n; i++)
        put16(b, (uint16_t)f(i));
    return b;
}

} // namespace

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    uint32_t r = 1;
    auto noise = [&](size_t) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return (int16_t)r;
    };
    const struct {
        const char *name;
        Bytes pcm;
    } signals[] = {
        {"tone", make_tone(1, 8000, 16, 1600)},
        {"noise", samples(1600, noise)},
        {"square",
         samples(1700, [](size_t i) { return (int16_t)((i / 20) % 2 ? 32767 : -32768); })},
        {"sweep", samples(1600,
                          [](size_t i) {
                              double t = i / 8000.0;
                              return (int16_t)(30000 *
                                               std::sin(2 * 3.14159265 * (100 + 20000 * t) * t));
                          })},
    };
    for (const auto &s : signals)
        for (uint8_t options = 0; options < 8; options++)
            seeds.push_back({std::string(s.name) + "-" + std::to_string(options),
                             seed_input(options, 7u + options, s.pcm), 1});
    return seeds;
}
