/* The GSM 06.10 full-rate encoder (see gsm610_encode.h).
 *
 * The arithmetic is libgsm's fixed-point arithmetic to the bit: 16-bit words that saturate
 * where libgsm saturates and wrap where it stores a wider value into a word (a saturation that
 * can be shown never to act is left out, see preprocess). The one exception is the long-term
 * predictor's lag search, which the libgsm build does in single-precision floating point: each
 * lag's products are exact there (|wt| <= 512), but their running sum is rounded to 24 bits once
 * it passes 2^24, so it is summed here in single precision too, k ascending for each lag.
 *
 * Plain C kernels do the inner loops on every machine; on x86-64 SSE2 kernels do the same work
 * eight samples or four lags at a time, and where the processor has AVX2 and FMA the lag search
 * goes eight lags at a time, all with the same results.
 */
#include "gsm610_encode.h"

#include "codec_pool.h"

#include <atomic>
#include <new>
#include <sched.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#define GSM_VECTOR 1
#endif

namespace {

/* ---- libgsm's word arithmetic ------------------------------------------------------------- */
inline int16_t sat16(int32_t x) { return (int16_t)(x < -32768 ? -32768 : x > 32767 ? 32767 : x); }
inline int16_t add_sat(int32_t a, int32_t b) { return sat16(a + b); }
inline int16_t sub_sat(int32_t a, int32_t b) { return sat16(a - b); }
/* a * b / 2^15 rounded, kept in a word (-32768 * -32768 wraps to -32768). */
inline int16_t mult_r(int32_t a, int32_t b) { return (int16_t)((a * b + 16384) >> 15); }
/* a * b / 2^15 truncated towards minus infinity, kept in a word. */
inline int16_t mult(int32_t a, int32_t b) { return (int16_t)((a * b) >> 15); }
/* |a|, with -32768 kept at 32767; without branches, since signs come at random. */
inline int16_t abs16(int16_t a)
{
    int32_t v = a < 0 ? -(int32_t)a : a;
    return (int16_t)(v > 32767 ? 32767 : v);
}
/* The largest |x[k]| of n samples. */
inline int16_t max_abs(const int16_t *x, int n)
{
    int16_t m = 0;
    for (int k = 0; k < n; k++) {
        int16_t a = abs16(x[k]);
        m = a > m ? a : m;
    }
    return m;
}
/* The left shifts that bring a positive 32-bit value into [2^30, 2^31). */
inline int norm(int32_t a) { return __builtin_clz((uint32_t)a) - 1; }
/* A word shifted left, kept in a word. */
inline int16_t shl16(int32_t a, int n) { return (int16_t)(a * (1 << n)); }

/* ---- kernels -------------------------------------------------------------------------------- */
/* The inner loops that have a vector form. */
struct Kernels {
    /* acf[k] = 2 * sum of s[i] * s[i - k], i = k..159, for k = 0..8; |s| <= 2048. s aligned. */
    void (*autocorrelation)(const int16_t *s, int32_t acf[9]);
    /* The short-term analysis filter over a frame: u holds the lattice's backward values
     * after the frame before; rp the reflection coefficients of samples 0..12, 13..26, 27..39
     * and 40..159. s (aligned) is filtered in place. */
    void (*short_term_filter)(int16_t u[8], const int16_t rp[4][8], int16_t *s);
    /* See gsm_ltp_best_lag. */
    int (*best_lag)(const int16_t *wt, const int16_t *dp, int32_t *best);
    /* x[k] = the weighting filter over e[k - 5 .. k + 5], for k = 0..39; e has five zero
     * samples either side. */
    void (*weighting_filter)(const int16_t *e, int16_t *x);
};

const int16_t kH[11] = {-134, -374, 0, 2054, 5741, 8192, 5741, 2054, 0, -374, -134};

void autocorrelation_plain(const int16_t *s, int32_t acf[9])
{
    for (int k = 0; k <= 8; k++) {
        int32_t sum = 0;
        for (int i = k; i < 160; i++)
            sum += s[i] * s[i - k];
        acf[k] = sum * 2;
    }
}

void short_term_filter_plain(int16_t u[8], const int16_t rp[4][8], int16_t *s)
{
    static const int kStart[5] = {0, 13, 27, 40, 160};
    for (int seg = 0; seg < 4; seg++) {
        const int16_t *r = rp[seg];
        for (int n = kStart[seg]; n < kStart[seg + 1]; n++) {
            int16_t f = s[n], b = s[n];
            for (int i = 0; i < 8; i++) {
                int16_t ui = u[i];
                u[i] = b;
                b = add_sat(ui, mult_r(r[i], f));
                f = add_sat(f, mult_r(r[i], ui));
            }
            s[n] = f;
        }
    }
}

/* Eight lags at a time, so that their sums (each a chain of 40 additions) overlap. */
int best_lag_plain(const int16_t *wt, const int16_t *dp, int32_t *best)
{
    float w[40], f[128]; /* f[8 + m] = dp[m - 120]; zeros before for the unused lags */
    for (int k = 0; k < 40; k++)
        w[k] = (float)wt[k];
    for (int m = 0; m < 8; m++)
        f[m] = 0;
    for (int m = 0; m < 120; m++)
        f[8 + m] = (float)dp[m - 120];
    float max = 0;
    int lag = 40;
    for (int l = 40; l <= 120; l += 8) {
        float sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int k = 0; k < 40; k++)
            for (int j = 0; j < 8; j++)
                sum[j] += w[k] * f[128 + k - l - j];
        for (int j = 0; j < 8 && l + j <= 120; j++) {
            if (sum[j] > max) {
                max = sum[j];
                lag = l + j;
            }
        }
    }
    *best = (int32_t)max;
    return lag;
}

void weighting_filter_plain(const int16_t *e, int16_t *x)
{
    for (int k = 0; k < 40; k++) {
        int32_t sum = 4096;
        for (int i = 0; i < 11; i++)
            sum += e[k - 5 + i] * kH[i];
        x[k] = sat16(sum >> 13);
    }
}

const Kernels kPlain = {autocorrelation_plain, short_term_filter_plain, best_lag_plain,
                        weighting_filter_plain};

#if GSM_VECTOR
inline __m128i load(const int16_t *p) { return _mm_load_si128((const __m128i *)p); }
inline __m128i loadu(const int16_t *p) { return _mm_loadu_si128((const __m128i *)p); }
inline void store(int16_t *p, __m128i v) { _mm_store_si128((__m128i *)p, v); }

inline int32_t sum4(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

/* mult_r on eight words: 2 * high half of the product, plus the rounding carried out of the
 * low half ((lo >> 14) + 1) >> 1. The coefficients are never -32768, so nothing wraps. */
inline __m128i mult_r8(__m128i a, __m128i b)
{
    __m128i hi = _mm_mulhi_epi16(a, b), lo = _mm_mullo_epi16(a, b);
    __m128i round = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(lo, 14), _mm_set1_epi16(1)), 1);
    return _mm_add_epi16(_mm_add_epi16(hi, hi), round);
}

void autocorrelation_sse2(const int16_t *s, int32_t acf[9])
{
    /* Eight zeros before the frame stand for the samples that the shorter sums leave out. */
    alignas(16) int16_t z[168];
    memset(z, 0, 16);
    memcpy(z + 8, s, 320);
    __m128i acc[9];
    for (int k = 0; k <= 8; k++)
        acc[k] = _mm_setzero_si128();
    for (int n = 0; n < 160; n += 8) {
        __m128i v = load(s + n);
        for (int k = 0; k <= 8; k++)
            acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(v, loadu(z + 8 + n - k)));
    }
    for (int k = 0; k <= 8; k++)
        acf[k] = sum4(acc[k]) * 2;
}

/* The lattice is a filter without feedback: stage i + 1 of sample n needs stage i of samples
 * n and n - 1 only. So it runs stage by stage over the whole frame, eight samples at a time,
 * with each sample's coefficients in its lane. */
void short_term_filter_sse2(int16_t u[8], const int16_t rp[4][8], int16_t *s)
{
    alignas(16) int16_t head[8][40]; /* the coefficients of samples 0..39, stage by stage */
    for (int i = 0; i < 8; i++) {
        for (int n = 0; n < 13; n++)
            head[i][n] = rp[0][i];
        for (int n = 13; n < 27; n++)
            head[i][n] = rp[1][i];
        for (int n = 27; n < 40; n++)
            head[i][n] = rp[2][i];
    }
    /* Backward values of one stage: [7] is the last one of the frame before, [8 + n] sample n. */
    alignas(16) int16_t bbuf[2][168];
    int16_t *b = bbuf[0], *next = bbuf[1];
    b[7] = u[0];
    memcpy(b + 8, s, 320);
    for (int i = 0; i < 8; i++) {
        int16_t last = b[8 + 159];
        __m128i tail = _mm_set1_epi16(rp[3][i]);
        bool more = i < 7;
        for (int n = 0; n < 160; n += 8) {
            __m128i r = n < 40 ? load(head[i] + n) : tail;
            __m128i f = load(s + n), bp = loadu(b + 7 + n);
            store(s + n, _mm_adds_epi16(f, mult_r8(r, bp)));
            if (more)
                store(next + 8 + n, _mm_adds_epi16(bp, mult_r8(r, f)));
        }
        u[i] = last;
        if (more) {
            next[7] = u[i + 1];
            int16_t *t = b;
            b = next;
            next = t;
        }
    }
}

/* The lag whose sum is largest and positive, the first of equal ones (40 when none is), from
 * the sums of lags 40..123 in lag order; those past 120 are dropped. */
inline int first_best_lag(float *sums, int32_t *best)
{
    sums[81] = sums[82] = sums[83] = 0;
    __m128 m = _mm_setzero_ps();
    for (int q = 0; q < 84; q += 4)
        m = _mm_max_ps(m, _mm_load_ps(sums + q));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 0x4E));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 0xB1));
    float max = _mm_cvtss_f32(m);
    int lag = 40;
    if (max > 0)
        while (sums[lag - 40] != max)
            lag++;
    *best = (int32_t)max;
    return lag;
}

/* Four lags per vector, their sums in lockstep: lane j of block q sums lag 43 + 4q - j, so that
 * its samples dp[k - lag] lie in ascending order in memory. */
int best_lag_sse2(const int16_t *wt, const int16_t *dp, int32_t *best)
{
    /* f[8 + m] = dp[m - 120]; the zeros before serve the unused lags 121..123. */
    alignas(16) float f[128];
    _mm_store_ps(f, _mm_setzero_ps());
    _mm_store_ps(f + 4, _mm_setzero_ps());
    for (int m = 0; m < 120; m += 8) {
        __m128i v = loadu(dp - 120 + m), sign = _mm_srai_epi16(v, 15);
        _mm_store_ps(f + 8 + m, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, sign)));
        _mm_store_ps(f + 12 + m, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, sign)));
    }
    alignas(16) float w[40];
    for (int k = 0; k < 40; k++)
        w[k] = (float)wt[k];
    alignas(16) float sums[84];
    const int kGroup = 7; /* vectors summed together: three groups cover lags 40..123 */
    for (int g = 0; g < 3; g++) {
        __m128 acc[kGroup];
        for (int j = 0; j < kGroup; j++)
            acc[j] = _mm_setzero_ps();
        const int first = 40 + 4 * kGroup * g;
        for (int k = 0; k < 40; k++) {
            __m128 wk = _mm_set1_ps(w[k]);
            /* dp[k - lag] for lag = first + 4j + 3 - lane */
            const float *p = f + 128 + k - first - 3;
#pragma GCC unroll 7
            for (int j = 0; j < kGroup; j++)
                acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(wk, _mm_loadu_ps(p - 4 * j)));
        }
        /* in lag order */
        for (int j = 0; j < kGroup; j++)
            _mm_store_ps(sums + 4 * (kGroup * g + j), _mm_shuffle_ps(acc[j], acc[j], 0x1B));
    }
    return first_best_lag(sums, best);
}

#if defined(__x86_64__)
#define GSM_AVX2 1
/* best_lag_sse2 eight lags at a time, for processors with AVX2 and FMA. A fused multiply-add
 * rounds once where a multiply and an add round twice, but the product is exact here
 * (|wt| <= 2^9, |dp| <= 2^15), so the first rounding never changes anything and the sums are
 * the same. Lane j of block q sums lag 47 + 8q - j. */
__attribute__((target("avx2,fma"))) int best_lag_avx2(const int16_t *wt, const int16_t *dp,
                                                      int32_t *best)
{
    /* f[8 + m] = dp[m - 120]; the zeros before serve the unused lags 121..127. */
    alignas(32) float f[128];
    _mm256_store_ps(f, _mm256_setzero_ps());
    for (int m = 0; m < 120; m += 8)
        _mm256_store_ps(f + 8 + m, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(loadu(dp - 120 + m))));
    alignas(32) float w[40];
    for (int k = 0; k < 40; k++)
        w[k] = (float)wt[k];
    alignas(32) float sums[88];
    const int kBlocks = 11; /* lags 40..127 */
    __m256 acc[kBlocks];
    for (int j = 0; j < kBlocks; j++)
        acc[j] = _mm256_setzero_ps();
    for (int k = 0; k < 40; k++) {
        __m256 wk = _mm256_broadcast_ss(w + k);
        const float *p = f + 128 + k - 40 - 7;
#pragma GCC unroll 11
        for (int j = 0; j < kBlocks; j++)
            acc[j] = _mm256_fmadd_ps(wk, _mm256_loadu_ps(p - 8 * j), acc[j]);
    }
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int j = 0; j < kBlocks; j++)
        _mm256_store_ps(sums + 8 * j, _mm256_permutevar8x32_ps(acc[j], reverse));
    return first_best_lag(sums, best);
}
#endif

/* Eight outputs at a time; each tap's products are 32-bit, from the low and high halves. */
void weighting_filter_sse2(const int16_t *e, int16_t *x)
{
    for (int k = 0; k < 40; k += 8) {
        __m128i lo = _mm_set1_epi32(4096), hi = lo;
        for (int i = 0; i < 11; i++) {
            if (kH[i] == 0)
                continue;
            __m128i v = loadu(e + k - 5 + i), h = _mm_set1_epi16(kH[i]);
            __m128i pl = _mm_mullo_epi16(v, h), ph = _mm_mulhi_epi16(v, h);
            lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(pl, ph));
            hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(pl, ph));
        }
        _mm_storeu_si128((__m128i *)(x + k),
                         _mm_packs_epi32(_mm_srai_epi32(lo, 13), _mm_srai_epi32(hi, 13)));
    }
}

const Kernels kSse2 = {autocorrelation_sse2, short_term_filter_sse2, best_lag_sse2,
                       weighting_filter_sse2};
#endif
#if GSM_AVX2
const Kernels kAvx2 = {autocorrelation_sse2, short_term_filter_sse2, best_lag_avx2,
                       weighting_filter_sse2};

bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

/* The kernels of a choice, null when this build or processor has none. */
const Kernels *kernels_for(GsmKernels k)
{
    switch (k) {
    case GSM_KERNELS_PLAIN:
        return &kPlain;
    case GSM_KERNELS_SSE2:
#if GSM_VECTOR
        return &kSse2;
#else
        return nullptr;
#endif
    case GSM_KERNELS_AVX2:
#if GSM_AVX2
        return has_avx2() ? &kAvx2 : nullptr;
#else
        return nullptr;
#endif
    case GSM_KERNELS_BEST:
        break;
    }
    const Kernels *best = kernels_for(GSM_KERNELS_AVX2);
    if (!best)
        best = kernels_for(GSM_KERNELS_SSE2);
    return best ? best : &kPlain;
}

/* ---- preprocessing ------------------------------------------------------------------------ */
struct PreState {
    int16_t z1; /* the offset compensation's last input */
    int32_t z2; /* its recursive part */
    int16_t mp; /* the pre-emphasis's last input */
};

/* Downscaling, offset compensation (a high-pass filter) and pre-emphasis of 160 samples.
 *
 * The high-pass filter's recursive part z2 follows the downscaled input x (-16384..16380): with
 * a = 32735 / 2^15 it is 2^15 * (x(n) - sum over j >= 1 of (1 - a) a^(j-1) x(n-j)), whose weights
 * add up to at most 1, plus rounding errors of less than 2^9 in all. So |z2| < 32765 * 2^15 <
 * 2^30: the saturation of z2 and of z2 + 2^14 never acts, and z2's high word (z2 >> 15) always
 * fits a word. Its high and low words' products then sum to one product,
 *   z2(n) = (z2(n-1) * 32735 + 2^14 + s1(n) * 2^30) >> 15,   s1(n) = x(n) - x(n-1),
 * which leaves a multiply, an add and a shift between one sample and the next. */
void preprocess(PreState *st, const int16_t *s, int16_t *so)
{
    int64_t c[160];
    int32_t z1 = st->z1;
    for (int k = 0; k < 160; k++) {
        int32_t x = (s[k] >> 3) * 4;
        c[k] = 16384 + (int64_t)(x - z1) * ((int64_t)1 << 30);
        z1 = x;
    }
    int32_t z2s[160];
    int64_t z2 = st->z2;
    for (int k = 0; k < 160; k++) {
        z2 = (z2 * 32735 + c[k]) >> 15;
        z2s[k] = (int32_t)z2;
    }
    int16_t mp[161]; /* mp[k + 1]: the rounded filter output of sample k; mp[0] the one before */
    mp[0] = st->mp;
    for (int k = 0; k < 160; k++)
        mp[k + 1] = (int16_t)((z2s[k] + 16384) >> 15);
    for (int k = 0; k < 160; k++)
        so[k] = add_sat(mp[k + 1], mult_r(mp[k], -28180));
    st->z1 = (int16_t)z1;
    st->z2 = (int32_t)z2;
    st->mp = mp[160];
}

/* ---- LPC analysis ------------------------------------------------------------------------- */
/* The reflection coefficients of the frame by the Schur recursion in 16-bit arithmetic. */
void reflection_coefficients(const int32_t acf_l[9], int16_t r[8])
{
    if (acf_l[0] == 0) {
        memset(r, 0, 16);
        return;
    }
    int shift = norm(acf_l[0]);
    int16_t acf[9], p[9], k[9];
    for (int i = 0; i <= 8; i++)
        acf[i] = (int16_t)(((int64_t)acf_l[i] * ((int64_t)1 << shift)) >> 16);
    for (int i = 1; i <= 7; i++)
        k[i] = acf[i];
    for (int i = 0; i <= 8; i++)
        p[i] = acf[i];
    for (int n = 1; n <= 8; n++) {
        int16_t num = abs16(p[1]);
        if (p[0] < num) {
            for (int i = n; i <= 8; i++)
                r[i - 1] = 0;
            return;
        }
        /* num / p[0] as a 15-bit fraction; 32767 when they are equal */
        int16_t q = num == 0 ? 0 : num == p[0] ? 32767 : (int16_t)(((int32_t)num << 15) / p[0]);
        if (p[1] > 0)
            q = (int16_t)-q;
        r[n - 1] = q;
        if (n == 8)
            return;
        p[0] = add_sat(p[0], mult_r(p[1], q));
        for (int m = 1; m <= 8 - n; m++) {
            p[m] = add_sat(p[m + 1], mult_r(k[m], q));
            k[m] = add_sat(k[m], mult_r(p[m + 1], q));
        }
    }
}

/* Reflection coefficients to log-area ratios, approximated in three pieces. */
void to_log_area_ratios(int16_t r[8])
{
    for (int i = 0; i < 8; i++) {
        int16_t t = abs16(r[i]);
        if (t < 22118)
            t = (int16_t)(t >> 1);
        else if (t < 31130)
            t = (int16_t)(t - 11059);
        else
            t = (int16_t)((t - 26112) * 4);
        r[i] = r[i] < 0 ? (int16_t)-t : t;
    }
}

const int16_t kA[8] = {20480, 20480, 20480, 20480, 13964, 15360, 8534, 9036};
const int16_t kB[8] = {0, 0, 2048, -2560, 94, -1792, -341, -1144};
const int16_t kMic[8] = {-32, -32, -16, -16, -8, -8, -4, -4};
const int16_t kMac[8] = {31, 31, 15, 15, 7, 7, 3, 3};
const int16_t kInvA[8] = {13107, 13107, 13107, 13107, 19223, 17476, 31454, 29708};

void quantize_lars(const int16_t lar[8], uint8_t larc[8])
{
    for (int i = 0; i < 8; i++) {
        int16_t t = mult(kA[i], lar[i]);
        t = add_sat(t, kB[i]);
        t = add_sat(t, 256);
        t = (int16_t)(t >> 9);
        larc[i] = (uint8_t)(t > kMac[i] ? kMac[i] - kMic[i] : t < kMic[i] ? 0 : t - kMic[i]);
    }
}

/* The frame's coded log-area ratios. The frame is scaled down for the autocorrelation and back
 * up after it, which loses its low bits; the short-term filter works on what is left, as the
 * in libgsm. */
void lpc_analysis(const Kernels *kern, int16_t *s, uint8_t larc[8])
{
    int16_t smax = max_abs(s, 160);
    int scale = smax == 0 ? 0 : 4 - norm((int32_t)smax << 16);
    if (scale > 0) {
        int32_t factor = 16384 >> (scale - 1);
        for (int k = 0; k < 160; k++)
            s[k] = mult_r(s[k], factor);
    }
    int32_t acf[9];
    kern->autocorrelation(s, acf);
    if (scale > 0)
        for (int k = 0; k < 160; k++)
            s[k] = shl16(s[k], scale);
    int16_t r[8];
    reflection_coefficients(acf, r);
    to_log_area_ratios(r);
    quantize_lars(r, larc);
}

/* ---- short-term analysis ------------------------------------------------------------------ */
struct ShortTermState {
    int16_t u[8];     /* the lattice's backward values after the last sample */
    int16_t larpp[8]; /* the decoded log-area ratios of the frame before */
};

const int16_t kB2[8] = {0, 0, 4096, -5120, 188, -3584, -682, -2288};

void decode_lars(const uint8_t larc[8], int16_t larpp[8])
{
    for (int i = 0; i < 8; i++) {
        int16_t t = shl16(add_sat(larc[i], kMic[i]), 10);
        t = sub_sat(t, kB2[i]);
        t = mult_r(kInvA[i], t);
        larpp[i] = add_sat(t, t);
    }
}

/* Log-area ratios back to reflection coefficients. */
void lars_to_rp(int16_t lar[8])
{
    for (int i = 0; i < 8; i++) {
        int16_t t = lar[i] < 0 ? (lar[i] == -32768 ? 32767 : (int16_t)-lar[i]) : lar[i];
        t = t < 11059   ? (int16_t)(t * 2)
            : t < 20070 ? (int16_t)(t + 11059)
                        : add_sat(t >> 2, 26112);
        lar[i] = lar[i] < 0 ? (int16_t)-t : t;
    }
}

/* The reflection coefficients of the frame's four stretches: its first 40 samples move from the
 * frame before's ratios to its own in three steps. */
void interpolate_rp(const int16_t *prev, const int16_t *cur, int16_t rp[4][8])
{
    for (int i = 0; i < 8; i++) {
        rp[0][i] = add_sat(add_sat(prev[i] >> 2, cur[i] >> 2), prev[i] >> 1);
        rp[1][i] = add_sat(prev[i] >> 1, cur[i] >> 1);
        rp[2][i] = add_sat(add_sat(prev[i] >> 2, cur[i] >> 2), cur[i] >> 1);
        rp[3][i] = cur[i];
    }
    for (int j = 0; j < 4; j++)
        lars_to_rp(rp[j]);
}

void short_term_analysis(const Kernels *kern, ShortTermState *st, const uint8_t larc[8], int16_t *s)
{
    int16_t larpp[8], rp[4][8];
    decode_lars(larc, larpp);
    interpolate_rp(st->larpp, larpp, rp);
    memcpy(st->larpp, larpp, sizeof larpp);
    kern->short_term_filter(st->u, rp, s);
}

/* ---- long-term prediction and RPE coding --------------------------------------------------- */
/* What a frame is coded into. */
struct FrameParams {
    uint8_t larc[8];
    uint8_t nc[4], bc[4], mc[4], xmaxc[4];
    uint8_t xmc[4][13];
};

const int16_t kDlb[4] = {6554, 16384, 26214, 32767};
const int16_t kQlb[4] = {3277, 11469, 21299, 32767};
const int16_t kNrFac[8] = {29128, 26215, 23832, 21846, 20165, 18725, 17476, 16384};
const int16_t kFac[8] = {18431, 20479, 22527, 24575, 26623, 28671, 30719, 32767};

/* The lag and coded gain of the long-term predictor for the subsegment d against the
 * reconstructed residual dp[-120..-1]. */
void ltp_parameters(const Kernels *kern, const int16_t *d, const int16_t *dp, uint8_t *nc_out,
                    uint8_t *bc_out)
{
    int16_t dmax = max_abs(d, 40);
    int lead = dmax == 0 ? 0 : norm((int32_t)dmax << 16);
    int scal = lead > 6 ? 0 : 6 - lead;
    alignas(16) int16_t wt[40];
    for (int k = 0; k < 40; k++)
        wt[k] = (int16_t)(d[k] >> scal);
    int32_t best;
    int nc = kern->best_lag(wt, dp, &best);
    *nc_out = (uint8_t)nc;
    int64_t lmax = ((int64_t)best * 2) >> (6 - scal);
    int64_t power = 0;
    for (int k = 0; k < 40; k++) {
        int32_t t = dp[k - nc] >> 3;
        power += t * t;
    }
    power *= 2;
    if (lmax <= 0) {
        *bc_out = 0;
        return;
    }
    if (lmax >= power) {
        *bc_out = 3;
        return;
    }
    int shift = norm((int32_t)power);
    int16_t r = (int16_t)((lmax << shift) >> 16);
    int16_t s = (int16_t)((power << shift) >> 16);
    int bc = 0;
    while (bc <= 2 && r > mult(s, kDlb[bc]))
        bc++;
    *bc_out = (uint8_t)bc;
}

/* The grid (0..3) of every third sample of x with the most energy, and its samples. */
int grid_selection(const int16_t *x, int16_t xm[13])
{
    int32_t em = 0;
    int mc = 0;
    for (int m = 0; m < 4; m++) {
        int32_t sum = 0;
        for (int i = 0; i < 13; i++) {
            int32_t t = x[m + 3 * i] >> 2;
            sum += t * t;
        }
        sum *= 2;
        if (m == 0 || sum > em) {
            em = sum;
            mc = m;
        }
    }
    for (int i = 0; i < 13; i++)
        xm[i] = x[mc + 3 * i];
    return mc;
}

/* Exponent and mantissa of a coded block maximum. */
void xmaxc_to_exp_mant(int xmaxc, int *exp_out, int *mant_out)
{
    int exp = xmaxc > 15 ? (xmaxc >> 3) - 1 : 0;
    int mant = xmaxc - (exp << 3);
    if (mant == 0) {
        exp = -4;
        mant = 7;
    } else {
        while (mant <= 7) {
            mant = mant << 1 | 1;
            exp--;
        }
        mant -= 8;
    }
    *exp_out = exp;
    *mant_out = mant;
}

/* Adaptive PCM of the selected samples: their coded maximum and 3-bit codes, and the samples
 * they decode to. */
int apcm(const int16_t xm[13], uint8_t xmc[13], int16_t xmp[13])
{
    int16_t xmax = max_abs(xm, 13);
    int exp = 0, itest = 0;
    for (int i = 0, t = xmax >> 9; i <= 5; i++, t >>= 1) {
        itest |= t <= 0;
        if (itest == 0)
            exp++;
    }
    int xmaxc = add_sat(xmax >> (exp + 5), exp << 3);
    int mant;
    xmaxc_to_exp_mant(xmaxc, &exp, &mant);
    int up = 6 - exp;
    for (int i = 0; i < 13; i++)
        xmc[i] = (uint8_t)((mult(shl16(xm[i], up), kNrFac[mant]) >> 12) + 4);
    int16_t fac = kFac[mant];
    int down = 6 - exp;
    int16_t round = down >= 1 ? (int16_t)(1 << (down - 1)) : 0;
    for (int i = 0; i < 13; i++) {
        int16_t t = (int16_t)(((xmc[i] << 1) - 7) * 4096);
        t = add_sat(mult_r(fac, t), round);
        xmp[i] = (int16_t)(t >> down);
    }
    return xmaxc;
}

struct CoderState {
    int16_t dp[120]; /* the reconstructed short-term residual of the last 120 samples */
};

/* Codes one analysed frame: four subsegments of long-term prediction and RPE coding, each
 * adding its reconstruction to the residual history. */
void code_frame(const Kernels *kern, CoderState *st, const int16_t *d, FrameParams *p)
{
    alignas(16) int16_t dp[120 + 160];
    memcpy(dp, st->dp, sizeof st->dp);
    alignas(16) int16_t e[56] = {0}; /* e[8 + k]: the long-term residual, zeros either side */
    for (int sub = 0; sub < 4; sub++) {
        int16_t *hist = dp + 120 + 40 * sub; /* hist[-120..-1]: the history; hist[0..39]: new */
        const int16_t *ds = d + 40 * sub;
        ltp_parameters(kern, ds, hist, &p->nc[sub], &p->bc[sub]);
        int nc = p->nc[sub], bp = kQlb[p->bc[sub]];
        int16_t dpp[40];
        for (int k = 0; k < 40; k++) {
            dpp[k] = mult_r(bp, hist[k - nc]);
            e[8 + k] = sub_sat(ds[k], dpp[k]);
        }
        alignas(16) int16_t x[40];
        kern->weighting_filter(e + 8, x);
        int16_t xm[13], xmp[13];
        int mc = grid_selection(x, xm);
        p->mc[sub] = (uint8_t)mc;
        p->xmaxc[sub] = (uint8_t)apcm(xm, p->xmc[sub], xmp);
        memset(e + 8, 0, 80);
        for (int i = 0; i < 13; i++)
            e[8 + mc + 3 * i] = xmp[i];
        for (int k = 0; k < 40; k++)
            hist[k] = add_sat(e[8 + k], dpp[k]);
    }
    memcpy(st->dp, dp + 160, sizeof st->dp);
}

/* ---- the WAV packing ---------------------------------------------------------------------- */
/* Appends fields to a block, least significant bit first. */
struct BitWriter {
    uint8_t *out;
    uint64_t acc;
    int bits;
    void put(unsigned v, int n)
    {
        acc |= (uint64_t)(v & ((1u << n) - 1)) << bits;
        bits += n;
        while (bits >= 8) {
            *out++ = (uint8_t)acc;
            acc >>= 8;
            bits -= 8;
        }
    }
};

const int kLarBits[8] = {6, 6, 5, 5, 4, 4, 3, 3};

/* A block: the two frames' 260 bits each, one after the other, in 65 bytes. */
void pack_block(const FrameParams p[2], uint8_t *out)
{
    BitWriter w = {out, 0, 0};
    for (int f = 0; f < 2; f++) {
        for (int i = 0; i < 8; i++)
            w.put(p[f].larc[i], kLarBits[i]);
        for (int s = 0; s < 4; s++) {
            w.put(p[f].nc[s], 7);
            w.put(p[f].bc[s], 2);
            w.put(p[f].mc[s], 2);
            w.put(p[f].xmaxc[s], 6);
            for (int i = 0; i < 13; i++)
                w.put(p[f].xmc[s][i], 3);
        }
    }
}

/* ---- the encoder and its two chains ------------------------------------------------------- */
/* One frame as the analysis leaves it for the coder. */
struct Analysis {
    alignas(16) int16_t d[160]; /* the short-term residual */
    uint8_t larc[8];
};

const unsigned kChunkBlocks = 128;  /* blocks analysed per run; a 64 KiB pass has 102 */
const unsigned kParallelBlocks = 4; /* fewer blocks are not worth a second thread */

} // namespace

/* The two chains' states lie on cache lines of their own, so that the threads running them do
 * not pass lines to and fro. */
struct GsmEncoder {
    const Kernels *kern;
    Analysis *frames; /* 2 * kChunkBlocks */
    CodecPool *pool;  /* null: one thread */
    alignas(64) PreState pre;
    ShortTermState st;
    alignas(64) std::atomic<unsigned> ready; /* frames of the current run analysed */
    alignas(64) CoderState coder;
};

namespace {

/* The samples of a call, as the two chains see them. */
struct Run {
    GsmEncoder *e;
    const uint8_t *pcm;
    unsigned blocks;
    uint8_t *out;
};

void analyse(const Run *r)
{
    GsmEncoder *e = r->e;
    unsigned frames = 2 * r->blocks;
    for (unsigned f = 0; f < frames; f++) {
        Analysis *a = &e->frames[f];
        int16_t in[160];
        memcpy(in, r->pcm + (size_t)f * 320, sizeof in);
        preprocess(&e->pre, in, a->d);
        lpc_analysis(e->kern, a->d, a->larc);
        short_term_analysis(e->kern, &e->st, a->larc, a->d);
        e->ready.store(f + 1, std::memory_order_release);
    }
}

/* Waits until the analysis has finished more than `frame` frames; returns how many it has.
 * It runs on another thread (the one thread runs it first), so the wait is short; after a
 * while it gives the processor away. */
unsigned wait_ready(GsmEncoder *e, unsigned frame)
{
    unsigned ready;
    for (unsigned spins = 0; (ready = e->ready.load(std::memory_order_acquire)) <= frame; spins++) {
        if (spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
    return ready;
}

void code(const Run *r)
{
    GsmEncoder *e = r->e;
    unsigned ready = 0;
    for (unsigned b = 0; b < r->blocks; b++) {
        FrameParams p[2];
        for (unsigned f = 2 * b; f < 2 * b + 2; f++) {
            if (f >= ready)
                ready = wait_ready(e, f);
            const Analysis *a = &e->frames[f];
            memcpy(p[f & 1].larc, a->larc, 8);
            code_frame(e->kern, &e->coder, a->d, &p[f & 1]);
        }
        pack_block(p, r->out + (size_t)b * GSM_BLOCK_BYTES);
    }
}

/* Task 0 analyses, task 1 codes; with one thread they run in that order. */
void run_chain(void *ctx, unsigned task, unsigned worker)
{
    (void)worker;
    if (task == 0)
        analyse((const Run *)ctx);
    else
        code((const Run *)ctx);
}

} // namespace

int gsm_kernels_available(GsmKernels kernels) { return kernels_for(kernels) != nullptr; }

GsmEncoder *gsm_encoder_new(unsigned threads, GsmKernels kernels)
{
    GsmEncoder *e = new (std::nothrow) GsmEncoder();
    if (!e)
        return nullptr;
    e->kern = kernels_for(kernels);
    if (!e->kern)
        e->kern = &kPlain;
    e->frames = new (std::nothrow) Analysis[2 * kChunkBlocks];
    /* The two chains wait for each other awake, so they go on two threads only where the
     * stage that feeds the encoder leaves them a processor each. */
    if (threads > 1 && usable_processors() >= 3)
        e->pool = codec_pool_new(2);
    if (!e->frames || (threads > 1 && usable_processors() >= 3 && !e->pool)) {
        gsm_encoder_free(e);
        return nullptr;
    }
    return e;
}

void gsm_encoder_free(GsmEncoder *e)
{
    if (!e)
        return;
    codec_pool_free(e->pool);
    delete[] e->frames;
    delete e;
}

void gsm_encoder_blocks(GsmEncoder *e, const uint8_t *pcm, size_t blocks, uint8_t *out)
{
    while (blocks > 0) {
        unsigned n = blocks < kChunkBlocks ? (unsigned)blocks : kChunkBlocks;
        Run r = {e, pcm, n, out};
        e->ready.store(0, std::memory_order_relaxed);
        if (e->pool && n >= kParallelBlocks) {
            codec_pool_run(e->pool, 2, run_chain, &r);
        } else {
            analyse(&r);
            code(&r);
        }
        pcm += (size_t)n * GSM_BLOCK_SAMPLES * 2;
        out += (size_t)n * GSM_BLOCK_BYTES;
        blocks -= n;
    }
}

int gsm_ltp_best_lag(GsmKernels kernels, const int16_t *wt, const int16_t *dp, int32_t *best)
{
    const Kernels *k = kernels_for(kernels);
    return (k ? k : &kPlain)->best_lag(wt, dp, best);
}
