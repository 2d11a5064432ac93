/* PCM to MPEG Layer-3 with libmp3lame: constant bit rate at the format's byte rate, joint
 * stereo or mono, no ID3 tags. The first frame written is a placeholder of the size of the
 * encoder-delay tag frame, which the driver hands over (L3CODEC_MSG_GET_TAG_FRAME) once the
 * stream has been flushed with ACM_STREAMCONVERTF_END.
 *
 * Encoded bytes that do not fit the caller's destination wait in the stream state and are
 * handed out first by the next call; input is taken only while there is room for its output,
 * so that the held bytes stay bounded by one chunk's output. */
#include <stdlib.h>
#include <string.h>

#include <lame/lame.h>

#include "byte_order.h"
#include "l3codec_internal.h"

/* Samples per channel encoded per lame call, and the output room lame asks for them. */
static const uint32_t chunk_samples = 1152;
static const uint32_t chunk_out_bytes = (uint32_t)mpeg_encoder_call_bytes(chunk_samples);

struct L3Encoder {
    lame_t gf;
    L3Instance *inst;
    int channels;
    int bits;
    uint32_t block;
    uint8_t *pending; /* encoded bytes not handed out yet: pending_len from pending_pos */
    uint32_t pending_pos, pending_len;
    int flushed;
    int hold; /* the last source byte was reported untaken though it was taken */
    int *left, *right;
};

MMRESULT l3_encoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Instance *inst,
                         L3Encoder **out)
{
    L3Encoder *e = (L3Encoder *)calloc(1, sizeof(L3Encoder));
    if (!e)
        return MMSYSERR_NOMEM;
    e->gf = lame_init();
    e->pending = (uint8_t *)malloc(chunk_out_bytes);
    e->left = (int *)malloc(chunk_samples * sizeof(int));
    e->right = (int *)malloc(chunk_samples * sizeof(int));
    if (!e->gf || !e->pending || !e->left || !e->right) {
        l3_encoder_close(e);
        return MMSYSERR_NOMEM;
    }
    e->inst = inst;
    e->channels = src->nChannels;
    e->bits = src->wBitsPerSample;
    e->block = src->nBlockAlign;
    lame_set_num_channels(e->gf, e->channels);
    lame_set_in_samplerate(e->gf, (int)src->nSamplesPerSec);
    lame_set_out_samplerate(e->gf, (int)dst->nSamplesPerSec);
    lame_set_brate(e->gf, (int)(dst->nAvgBytesPerSec / 125u));
    lame_set_VBR(e->gf, vbr_off);
    lame_set_mode(e->gf, e->channels == 1 ? MONO : JOINT_STEREO);
    lame_set_bWriteVbrTag(e->gf, 1);
    if (lame_init_params(e->gf) < 0) {
        l3_encoder_close(e);
        return ACMERR_NOTPOSSIBLE;
    }
    *out = e;
    return MMSYSERR_NOERROR;
}

void l3_encoder_close(L3Encoder *e)
{
    if (!e)
        return;
    if (e->gf)
        lame_close(e->gf);
    free(e->pending);
    free(e->left);
    free(e->right);
    free(e);
}

static void hand_out(L3Encoder *e, uint8_t *dst, uint32_t dst_len, uint32_t *out)
{
    uint32_t n = dst_len - *out < e->pending_len ? dst_len - *out : e->pending_len;
    if (n == 0)
        return;
    memcpy(dst + *out, e->pending + e->pending_pos, n);
    *out += n;
    e->pending_pos += n;
    e->pending_len -= n;
}

/* Full-scale 32-bit samples of one channel of interleaved PCM. */
static int sample_at(const uint8_t *p, int bits)
{
    switch (bits) {
    case 8:
        return (int)((uint32_t)(p[0] ^ 0x80) << 24);
    case 16:
        return (int)((uint32_t)get_le16(p) << 16);
    case 24:
        return (int)(get_le24(p) << 8);
    default:
        return (int)get_le32(p);
    }
}

/* Encodes one chunk into the (empty) pending buffer. */
static int encode_chunk(L3Encoder *e, const uint8_t *pcm, uint32_t samples)
{
    const uint32_t width = (uint32_t)e->bits / 8u;
    for (uint32_t i = 0; i < samples; i++) {
        const uint8_t *s = pcm + i * e->block;
        e->left[i] = sample_at(s, e->bits);
        e->right[i] = e->channels == 2 ? sample_at(s + width, e->bits) : e->left[i];
    }
    int n = lame_encode_buffer_int(e->gf, e->left, e->right, (int)samples, e->pending,
                                   (int)chunk_out_bytes);
    if (n < 0)
        return 0;
    e->pending_pos = 0;
    e->pending_len = (uint32_t)n;
    return 1;
}

MMRESULT l3_encoder_convert(L3Encoder *e, ACMDRVSTREAMHEADER *hdr)
{
    const uint8_t *src = hdr->pbSrc;
    const uint32_t len = hdr->cbSrcLength;
    const int end = (hdr->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    uint8_t *dst = hdr->pbDst;
    const uint32_t dst_len = hdr->cbDstLength;
    uint32_t used = 0, out = 0;

    /* The byte held back by the last call is offered again: it was taken already. */
    if (e->hold) {
        e->hold = 0;
        if (len > 0)
            used = 1;
    }
    hand_out(e, dst, dst_len, &out);
    /* Before the end the last sample frame offered stays untaken, so that a caller whose input
     * ends on a pass boundary still makes a call with ACM_STREAMCONVERTF_END, which flushes. */
    const uint32_t avail = end || len < e->block ? len : len - e->block;
    while (!e->flushed && out < dst_len && !e->pending_len && avail >= used + e->block) {
        uint32_t samples = (avail - used) / e->block;
        if (samples > chunk_samples)
            samples = chunk_samples;
        if (!encode_chunk(e, src + used, samples))
            return MMSYSERR_ERROR;
        used += samples * e->block;
        hand_out(e, dst, dst_len, &out);
    }
    if (end && !e->flushed && len - used < e->block && !e->pending_len) {
        int n = lame_encode_flush(e->gf, e->pending, (int)chunk_out_bytes);
        if (n < 0)
            return MMSYSERR_ERROR;
        e->pending_pos = 0;
        e->pending_len = (uint32_t)n;
        e->flushed = 1;
        size_t tag = lame_get_lametag_frame(e->gf, e->inst->tag_frame, sizeof e->inst->tag_frame);
        e->inst->tag_size = tag <= sizeof e->inst->tag_frame ? (uint32_t)tag : 0u;
        hand_out(e, dst, dst_len, &out);
    }
    /* After the flush a partial sample frame at the end carries no sample; it is taken. */
    if (e->flushed)
        used = len;
    /* At the end the caller stops offering input once all of it is taken, so the last byte
     * stays untaken until every encoded byte has been handed out. */
    if (end && len > 0 && used == len && (!e->flushed || e->pending_len)) {
        used = len - 1;
        e->hold = 1;
    }
    hdr->cbSrcLengthUsed = used;
    hdr->cbDstLengthUsed = out;
    return MMSYSERR_NOERROR;
}
