/* PCM to MPEG Layer-3 with libmp3lame: constant bit rate at the format's byte rate, joint
 * stereo or mono, no ID3 tags. The first frame written is a placeholder of the size of the
 * encoder-delay tag frame, which the driver hands over (L3CODEC_MSG_GET_TAG_FRAME) once the
 * stream has been flushed with ACM_STREAMCONVERTF_END.
 *
 * Encoded bytes that do not fit the caller's destination wait in the stream state and are
 * handed out first by the next call; input is taken only while there is room for its output,
 * so that the held bytes stay bounded by one chunk's output. */
#include <string.h>

#include <lame/lame.h>

#include <new>

#include "l3codec_internal.h"

/* Samples per channel encoded per lame call. */
static const uint32_t chunk_samples = 1152;

struct L3Encoder {
    lame_t gf;
    L3Instance *inst;
    int channels;
    int bits;
    uint32_t block;
    std::vector<uint8_t> pending; /* encoded bytes not handed out yet, from pending_pos */
    size_t pending_pos;
    int flushed;
    int hold; /* the last source byte was reported untaken though it was taken */
    std::vector<int> left, right;
    std::vector<uint8_t> mp3buf;
};

MMRESULT l3_encoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Instance *inst,
                         L3Encoder **out)
{
    L3Encoder *e = new (std::nothrow) L3Encoder();
    if (!e) return MMSYSERR_NOMEM;
    e->gf = lame_init();
    if (!e->gf) {
        delete e;
        return MMSYSERR_NOMEM;
    }
    e->inst = inst;
    e->channels = src->nChannels;
    e->bits = src->wBitsPerSample;
    e->block = src->nBlockAlign;
    e->pending_pos = 0;
    e->flushed = 0;
    e->hold = 0;
    lame_set_num_channels(e->gf, e->channels);
    lame_set_in_samplerate(e->gf, (int)src->nSamplesPerSec);
    lame_set_out_samplerate(e->gf, (int)dst->nSamplesPerSec);
    lame_set_brate(e->gf, (int)(dst->nAvgBytesPerSec / 125u));
    lame_set_VBR(e->gf, vbr_off);
    lame_set_mode(e->gf, e->channels == 1 ? MONO : JOINT_STEREO);
    lame_set_bWriteVbrTag(e->gf, 1);
    if (lame_init_params(e->gf) < 0) {
        lame_close(e->gf);
        delete e;
        return ACMERR_NOTPOSSIBLE;
    }
    e->left.resize(chunk_samples);
    e->right.resize(chunk_samples);
    e->mp3buf.resize(chunk_samples * 5 / 4 + 7200);
    *out = e;
    return MMSYSERR_NOERROR;
}

void l3_encoder_close(L3Encoder *e)
{
    if (!e) return;
    lame_close(e->gf);
    delete e;
}

static void hand_out(L3Encoder *e, uint8_t *dst, uint32_t dst_len, uint32_t *out)
{
    size_t have = e->pending.size() - e->pending_pos;
    size_t n = dst_len - *out < have ? dst_len - *out : have;
    if (n == 0) return;
    memcpy(dst + *out, e->pending.data() + e->pending_pos, n);
    *out += (uint32_t)n;
    e->pending_pos += n;
    if (e->pending_pos == e->pending.size()) {
        e->pending.clear();
        e->pending_pos = 0;
    }
}

/* Full-scale 32-bit samples of one channel of interleaved PCM. */
static int sample_at(const uint8_t *p, int bits)
{
    switch (bits) {
    case 8: return (int)((uint32_t)(p[0] ^ 0x80) << 24);
    case 16: return (int)((uint32_t)(p[0] | (p[1] << 8)) << 16);
    case 24: return (int)(((uint32_t)p[0] << 8) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 24));
    default: return (int)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                          ((uint32_t)p[3] << 24));
    }
}

static int encode_chunk(L3Encoder *e, const uint8_t *pcm, uint32_t samples)
{
    const uint32_t width = (uint32_t)e->bits / 8u;
    for (uint32_t i = 0; i < samples; i++) {
        const uint8_t *s = pcm + i * e->block;
        e->left[i] = sample_at(s, e->bits);
        e->right[i] = e->channels == 2 ? sample_at(s + width, e->bits) : e->left[i];
    }
    int n = lame_encode_buffer_int(e->gf, e->left.data(), e->right.data(), (int)samples,
                                   e->mp3buf.data(), (int)e->mp3buf.size());
    if (n < 0) return 0;
    e->pending.insert(e->pending.end(), e->mp3buf.data(), e->mp3buf.data() + n);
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
        if (len > 0) used = 1;
    }
    hand_out(e, dst, dst_len, &out);
    /* Before the end the last sample frame offered stays untaken, so that a caller whose input
     * ends on a pass boundary still makes a call with ACM_STREAMCONVERTF_END, which flushes. */
    const uint32_t avail = end || len < e->block ? len : len - e->block;
    while (!e->flushed && out < dst_len && e->pending.empty() && avail >= used + e->block) {
        uint32_t samples = (avail - used) / e->block;
        if (samples > chunk_samples) samples = chunk_samples;
        if (!encode_chunk(e, src + used, samples)) return MMSYSERR_ERROR;
        used += samples * e->block;
        hand_out(e, dst, dst_len, &out);
    }
    if (end && !e->flushed && len - used < e->block && e->pending.empty()) {
        int n = lame_encode_flush(e->gf, e->mp3buf.data(), (int)e->mp3buf.size());
        if (n < 0) return MMSYSERR_ERROR;
        e->pending.insert(e->pending.end(), e->mp3buf.data(), e->mp3buf.data() + n);
        e->flushed = 1;
        uint8_t tag[2880];
        size_t tag_size = lame_get_lametag_frame(e->gf, tag, sizeof tag);
        e->inst->has_tag_frame = tag_size > 0 && tag_size <= sizeof tag;
        e->inst->tag_frame.assign(tag, tag + (e->inst->has_tag_frame ? tag_size : 0));
        hand_out(e, dst, dst_len, &out);
    }
    /* After the flush a partial sample frame at the end carries no sample; it is taken. */
    if (e->flushed) used = len;
    /* At the end the caller stops offering input once all of it is taken, so the last byte
     * stays untaken until every encoded byte has been handed out. */
    if (end && len > 0 && used == len && (!e->flushed || !e->pending.empty())) {
        used = len - 1;
        e->hold = 1;
    }
    hdr->cbSrcLengthUsed = used;
    hdr->cbDstLengthUsed = out;
    return MMSYSERR_NOERROR;
}
