/* A GSM 06.10 full-rate encoder that writes the WAV packing (two 160-sample frames in one
 * 65-byte block). Its output is bit for bit that of libgsm as Debian builds it (WAV49 packing,
 * floating-point products in the long-term predictor's lag search), which the driver used
 * before and which the tests keep as the oracle.
 *
 * Each frame goes through two chains. The analysis (preprocessing, LPC analysis, short-term
 * analysis filter) depends on the input alone; the coding (long-term prediction, RPE coding)
 * feeds back through the reconstructed residual of the frames before. With two threads the
 * analysis of a call's frames runs on a helper while the caller codes the frames that are
 * ready, so both chains stay serial and the output does not depend on the thread count.
 */
#ifndef HALVEX_CODECS_GSM610_ENCODE_H
#define HALVEX_CODECS_GSM610_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#define GSM_FRAME_SAMPLES 160
#define GSM_BLOCK_SAMPLES 320
#define GSM_BLOCK_BYTES 65

typedef struct GsmEncoder GsmEncoder;

/* How the inner loops run: in plain C, with SSE2 (every x86-64 processor), with AVX2 and FMA
 * where the processor has them, or the fastest of those this processor runs. All give the same
 * bytes. */
typedef enum { GSM_KERNELS_BEST, GSM_KERNELS_PLAIN, GSM_KERNELS_SSE2, GSM_KERNELS_AVX2 } GsmKernels;

/* 1 when this build and processor can run the kernels. */
int gsm_kernels_available(GsmKernels kernels);

/* A new encoder at the start of a stream, using up to `threads` threads (1: the caller's
 * alone; more than two are never used, and two only where the process may use three
 * processors or more, one for the stage that feeds it), with the given kernels (plain C when
 * they are not available). Null when out of memory. */
GsmEncoder *gsm_encoder_new(unsigned threads, GsmKernels kernels);
void gsm_encoder_free(GsmEncoder *e);

/* Encodes `blocks` blocks of 320 16-bit little-endian samples (pcm need not be aligned) into
 * `blocks` blocks of 65 bytes at out. The encoder's state carries on to the next call. */
void gsm_encoder_blocks(GsmEncoder *e, const uint8_t *pcm, size_t blocks, uint8_t *out);

/* The long-term predictor's lag search on its own, for tests: the lag in 40..120 whose
 * cross-correlation of wt[0..39] with dp[k - lag] is largest (summed in single-precision
 * floating point, k ascending; the first lag wins a tie; 40 when none is positive), and that
 * correlation in *best (0 when none is positive). dp points past 120 readable samples;
 * |wt[k]| <= 512. */
int gsm_ltp_best_lag(GsmKernels kernels, const int16_t *wt, const int16_t *dp, int32_t *best);

#endif
