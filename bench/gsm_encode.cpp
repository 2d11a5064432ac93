/* The GSM 6.10 encoder's time per frame: libgsm (as the driver used it before), ours on one
 * thread and ours on two, alternating round by round on the same samples, medians printed. The
 * three outputs are compared byte for byte.
 *
 *   gsm_encode RAW [ROUNDS]   (RAW: 16-bit little-endian mono samples; ROUNDS default 7)
 *
 * Prints one line: "libgsm US ours1 US ours2 US" (microseconds per 160-sample frame). Exits 1
 * when the file cannot be read or the outputs differ. */
#include "gsm610_encode.h"

#include <gsm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/* 65-byte blocks of 320 samples, in calls of a 64 KiB pass (102 blocks) as a restore makes them. */
const size_t kCallBlocks = 102;

Bytes encode_libgsm(const Bytes &pcm)
{
    size_t blocks = pcm.size() / 640;
    Bytes out(blocks * 65);
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    for (size_t b = 0; b < blocks; b++) {
        gsm_signal s[320];
        memcpy(s, pcm.data() + b * 640, 640);
        int zero = 0;
        gsm_option(g, GSM_OPT_FRAME_INDEX, &zero);
        gsm_encode(g, s, out.data() + b * 65);
        gsm_encode(g, s + 160, out.data() + b * 65 + 32);
    }
    gsm_destroy(g);
    return out;
}

Bytes encode_ours(const Bytes &pcm, unsigned threads)
{
    size_t blocks = pcm.size() / 640;
    Bytes out(blocks * 65);
    GsmEncoder *e = gsm_encoder_new(threads, GSM_KERNELS_BEST);
    if (!e)
        exit(1);
    for (size_t b = 0; b < blocks; b += kCallBlocks)
        gsm_encoder_blocks(e, pcm.data() + b * 640, std::min(kCallBlocks, blocks - b),
                           out.data() + b * 65);
    gsm_encoder_free(e);
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: gsm_encode RAW [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        return 1;
    Bytes pcm;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        pcm.insert(pcm.end(), buf, buf + n);
    fclose(f);
    pcm.resize(pcm.size() / 640 * 640);
    if (pcm.empty())
        return 1;
    double frames = pcm.size() / 320.0;

    std::vector<double> t[3];
    Bytes out[3];
    for (int r = 0; r <= rounds; r++) { /* round 0 warms up */
        for (int c = 0; c < 3; c++) {
            auto t0 = std::chrono::steady_clock::now();
            out[c] = c == 0 ? encode_libgsm(pcm) : encode_ours(pcm, c);
            auto t1 = std::chrono::steady_clock::now();
            if (r > 0)
                t[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / frames);
        }
    }
    if (out[1] != out[0] || out[2] != out[0]) {
        fprintf(stderr, "gsm_encode: our encoding differs from libgsm's\n");
        return 1;
    }
    printf("libgsm %.3f ours1 %.3f ours2 %.3f\n", median(t[0]), median(t[1]), median(t[2]));
    return 0;
}
