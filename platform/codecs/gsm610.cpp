/* The GSM 6.10 driver: WAVE_FORMAT_GSM610 (mono, the WAV packing of two 160-sample frames in
 * one 65-byte block of 320 samples) to and from 16-bit PCM of the same rate.
 *
 * Encoding is our own encoder (gsm610_encode.h), bit for bit libgsm's with GSM_OPT_WAV49.
 * Decoding is libgsm's: with GSM_OPT_WAV49 of a block's two frames the first takes 32 bytes and
 * half of the 33rd, the second the rest; gsm_decode is called on the block's start and at byte
 * 33. libgsm alternates between the two frame positions by itself; the position is set back to
 * the first at every block so that a block always decodes the same.
 */
#include "builtin_codecs.h"
#include "codec_pool.h"
#include "codec_util.h"
#include "gsm610_encode.h"

#include <gsm.h>
#include <new>
#include <stdint.h>
#include <string.h>

namespace {

const DWORD kMinRate = 1;
const DWORD kMaxRate = 384000;
const DWORD kInstance = 0x0031AD;
const unsigned kBlockAlign = 65;
const unsigned kSamplesPerBlock = 320;
const unsigned kFrameSamples = 160;
const unsigned kFirstFrameBytes = 33; /* bytes that hold the first frame entirely */

/* Checks a GSM 6.10 format record (cb: bytes available, 0 when unknown). */
int read_gsm_format(LPCWAVEFORMATEX f, DWORD cb, CodecBlockGeometry *out)
{
    if (cb != 0 && cb < sizeof(GSM610WAVEFORMAT))
        return 0;
    if (f->wFormatTag != WAVE_FORMAT_GSM610 || f->cbSize < 2)
        return 0;
    if (f->nChannels != 1 || f->nSamplesPerSec < kMinRate || f->nSamplesPerSec > kMaxRate ||
        f->nBlockAlign != kBlockAlign ||
        ((const GSM610WAVEFORMAT *)f)->wSamplesPerBlock != kSamplesPerBlock)
        return 0;
    out->channels = 1;
    out->rate = f->nSamplesPerSec;
    out->block_align = kBlockAlign;
    out->samples_per_block = kSamplesPerBlock;
    return 1;
}

void make_gsm_format(BYTE *out, unsigned ch, DWORD rate)
{
    (void)ch; /* always mono */
    GSM610WAVEFORMAT w;
    memset(&w, 0, sizeof(w));
    w.wfx.wFormatTag = WAVE_FORMAT_GSM610;
    w.wfx.nChannels = 1;
    w.wfx.nSamplesPerSec = rate;
    w.wfx.nAvgBytesPerSec =
        (DWORD)(((uint64_t)rate * kBlockAlign + kSamplesPerBlock / 2) / kSamplesPerBlock);
    w.wfx.nBlockAlign = kBlockAlign;
    w.wfx.wBitsPerSample = 0;
    w.wfx.cbSize = 2;
    w.wSamplesPerBlock = kSamplesPerBlock;
    memcpy(out, &w, sizeof(w));
}

/* A stream's coders: it is opened for one direction, but the format record does not say which. */
struct GsmStream {
    gsm decoder;
    GsmEncoder *encoder;
};

void first_frame_position(gsm g)
{
    int zero = 0;
    gsm_option(g, GSM_OPT_FRAME_INDEX, &zero);
}

void encode_blocks(void *st, const BYTE *pcm, DWORD blocks, BYTE *out)
{
    gsm_encoder_blocks(((GsmStream *)st)->encoder, pcm, blocks, out);
}

/* A short last block is padded with silence. */
void encode_block(void *st, int16_t *pcm, unsigned n, BYTE *out)
{
    if (n < kSamplesPerBlock)
        memset(pcm + n, 0, (kSamplesPerBlock - n) * 2);
    encode_blocks(st, (const BYTE *)pcm, 1, out);
}

/* Samples of a short block: its first frame when that is whole. */
unsigned short_block_samples(const CodecBlockGeometry *g, DWORD bytes)
{
    (void)g;
    return bytes >= kFirstFrameBytes ? kFrameSamples : 0;
}

unsigned short_block_bytes(const CodecBlockGeometry *g, unsigned n)
{
    (void)g;
    (void)n;
    return kBlockAlign;
}

/* Decodes the frames of a block of `bytes` bytes (a whole block, or the first frame of a short
 * one); returns the samples written. */
unsigned decode_block(void *st, const BYTE *in, DWORD bytes, int16_t *pcm)
{
    gsm g = ((GsmStream *)st)->decoder;
    gsm_byte b[kBlockAlign];
    memset(b, 0, sizeof(b));
    memcpy(b, in, bytes < kBlockAlign ? bytes : kBlockAlign);
    unsigned n = bytes >= kBlockAlign ? kSamplesPerBlock : short_block_samples(nullptr, bytes);
    memset(pcm, 0, n * 2);
    first_frame_position(g);
    if (n)
        gsm_decode(g, b, pcm);
    if (n == kSamplesPerBlock)
        gsm_decode(g, b + kFirstFrameBytes, pcm + kFrameSamples);
    return n;
}

void free_stream(void *st)
{
    GsmStream *s = (GsmStream *)st;
    if (s->decoder)
        gsm_destroy(s->decoder);
    gsm_encoder_free(s->encoder);
    delete s;
}

void *open_stream(LPCWAVEFORMATEX wfx)
{
    (void)wfx;
    GsmStream *s = new (std::nothrow) GsmStream();
    if (!s)
        return nullptr;
    s->decoder = gsm_create();
    s->encoder = gsm_encoder_new(codec_threads_wanted(), GSM_KERNELS_BEST);
    if (!s->decoder || !s->encoder) {
        free_stream(s);
        return nullptr;
    }
    int one = 1;
    gsm_option(s->decoder, GSM_OPT_WAV49, &one);
    return s;
}

const CodecBlockCodec kCodec = {WAVE_FORMAT_GSM610,
                                0,
                                1,
                                kMaxRate,
                                read_gsm_format,
                                make_gsm_format,
                                open_stream,
                                free_stream,
                                short_block_samples,
                                short_block_bytes,
                                encode_block,
                                decode_block,
                                encode_blocks};

const CodecDriver kDriver = codec_block_driver(
    kInstance, "GSM 6.10", "GSM 6.10 to and from 16-bit PCM", sizeof(GSM610WAVEFORMAT), &kCodec);

} // namespace

CODEC_DRIVER_PROC(gsm610_driver_proc, kDriver)
