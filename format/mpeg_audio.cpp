/*
 * Turns the packed bits of MPEG frame headers into plain numbers and computes frame sizes from
 * them with small tables and integer arithmetic. mpeg_parse_header fills an MpegHeader, which the
 * tag functions build on: mpeg_read_tag accepts a first frame, finds the name behind its side
 * information and steps through the optional fields to the encoder's delay and padding. The
 * functions at the end use no header and only bound an encoder's output. Nothing is remembered
 * between calls.
 */
#include "mpeg_audio.h"

#include <string.h>

#include "byte_order.h"

/* Bit rates in kbit/s by header index 1..14 (0: free format): MPEG-1 Layers I, II, III; MPEG-2
 * and 2.5 Layer I, then Layers II and III. */
static const int kbps_by_index[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

/* The MPEG-1 sample rates by header index; MPEG-2 has half of each, MPEG-2.5 a quarter. */
static const uint32_t mpeg1_rates[3] = {44100, 48000, 32000};

// Versions 2 and 25 share their rows. The layer must be 1 to 3, as it becomes an index unchecked.
static const int *kbps_row(int version, int layer)
{
    if (version == 1)
        return kbps_by_index[layer - 1];
    return kbps_by_index[layer == 1 ? 3 : 4];
}

static uint32_t rate_divisor(int version) { return version == 1 ? 1u : version == 2 ? 2u : 4u; }

int mpeg_version_of_rate(uint32_t rate)
{
    // The nine rates are all different and the divisions leave no remainder (44100 / 4 = 11025),
    // so the order of the tests does not matter.
    for (int i = 0; i < 3; i++) {
        if (rate == mpeg1_rates[i])
            return 1;
        if (rate == mpeg1_rates[i] / 2)
            return 2;
        if (rate == mpeg1_rates[i] / 4)
            return 25;
    }
    return 0;
}

const int *mpeg_layer3_bitrates(int version, int *count)
{
    *count = 14;
    // Steps over the free-format zero, so that the 14 real rates remain and a search for 0 fails.
    return kbps_row(version, 3) + 1;
}

int mpeg_layer3_bitrate_allowed(int version, int kbps)
{
    int n;
    const int *r = mpeg_layer3_bitrates(version, &n);
    for (int i = 0; i < n; i++)
        if (r[i] == kbps)
            return 1;
    return 0;
}

uint32_t mpeg_samples_per_frame(int version, int layer)
{
    if (layer == 1)
        return 384;
    return layer == 3 && version != 1 ? 576u : 1152u;
}

uint32_t mpeg_frame_bytes(int version, int layer, int kbps, uint32_t rate, int padding)
{
    uint64_t bits = (uint64_t)kbps * 1000u;
    if (layer == 1)
        return (uint32_t)((12u * bits / rate + (padding ? 1u : 0u)) * 4u);
    // Samples / 8 turns bits per second into bytes per frame: 128 kbit/s at 44100 in MPEG-1 Layer
    // III is 144 * 128000 / 44100 = 417 bytes, 418 padded. The rate must not be 0.
    uint32_t slots = mpeg_samples_per_frame(version, layer) / 8u;
    return (uint32_t)(slots * bits / rate) + (padding ? 1u : 0u);
}

uint32_t mpeg_layer3_side_info_bytes(int version, int channels)
{
    if (version == 1)
        return channels == 1 ? 17 : 32;
    return channels == 1 ? 9 : 17;
}

int mpeg_parse_header(const uint8_t *p, size_t avail, MpegHeader *h)
{
    if (avail < MPEG_HEADER_BYTES || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;
    int version_bits = (p[1] >> 3) & 3; /* 0: 2.5, 1: reserved, 2: 2, 3: 1 */
    int layer_bits = (p[1] >> 1) & 3;   /* 0: reserved, 1: III, 2: II, 3: I */
    int bitrate_index = p[2] >> 4;
    int rate_index = (p[2] >> 2) & 3;
    // These values have no table entry, so they must be refused before the lookups below. On
    // failure *h is left untouched.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    memset(h, 0, sizeof *h);
    h->version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    h->layer = 4 - layer_bits;
    h->rate = mpeg1_rates[rate_index] / rate_divisor(h->version);
    h->kbps = kbps_row(h->version, h->layer)[bitrate_index];
    h->channels = mpeg_header_mono(p) ? 1 : 2;
    h->padding = (p[2] >> 1) & 1;
    // The bit is inverted: clear means that a check word is present.
    h->crc = !(p[1] & 1);
    h->emphasis = p[3] & 3;
    h->samples = mpeg_samples_per_frame(h->version, h->layer);
    h->size = h->kbps ? mpeg_frame_bytes(h->version, h->layer, h->kbps, h->rate, h->padding) : 0;
    return 1;
}

int mpeg_parse_layer3_frame(const uint8_t *p, size_t avail, MpegHeader *h)
{
    // *h is also filled when a valid header is refused for its layer or free format.
    return mpeg_parse_header(p, avail, h) && h->layer == 3 && h->kbps != 0;
}

int mpeg_layer3_tag_fits(int version, int kbps, uint32_t rate, int channels)
{
    // Unpadded frames are the smallest, so they decide. MPEG-1 stereo needs 4 + 32 + 156 = 192
    // bytes: at 44100, 56 kbit/s (182) is too small and 64 (208) is enough.
    return mpeg_frame_bytes(version, 3, kbps, rate, 0) >=
           MPEG_HEADER_BYTES + mpeg_layer3_side_info_bytes(version, channels) + MPEG_TAG_BYTES;
}

uint32_t mpeg_xing_offset(const uint8_t *frame, uint32_t size, const MpegHeader *h)
{
    uint32_t side = mpeg_layer3_side_info_bytes(h->version, h->channels);
    // Without a check word one place is tried; with it, two: 36 and then 38 for MPEG-1 stereo.
    for (uint32_t crc = 0; crc <= (h->crc ? 2u : 0u); crc += 2) {
        uint32_t at = MPEG_HEADER_BYTES + side + crc;
        if (at + 4 <= size &&
            (memcmp(frame + at, "Xing", 4) == 0 || memcmp(frame + at, "Info", 4) == 0))
            return at;
    }
    return 0;
}

/* The encoder's extension behind the Xing fields at pos: a printable version string, then
 * revision, lowpass, peak (4 bytes), two gains (2 + 2), flags and bit rate, and 12 bits of delay
 * followed by 12 bits of padding. */
static void read_encoder_extension(const uint8_t *s, uint32_t size, size_t pos, MpegTag *tag)
{
    size_t delay_at = pos + 9 + 1 + 1 + 4 + 2 + 2 + 1 + 1;
    int named = pos + 4 <= size;
    for (size_t i = 0; named && i < 4; i++)
        named = s[pos + i] >= 0x20 && s[pos + i] < 0x7f;
    if (!named || delay_at + 3 > size)
        return;
    tag->has_lame = 1;
    // The two 12-bit numbers share the middle byte: 24 04 50 (hex) gives a delay of 0x240 = 576
    // and a padding of 0x450 = 1104.
    tag->delay = (uint32_t)s[delay_at] << 4 | s[delay_at + 1] >> 4;
    tag->padding = (uint32_t)(s[delay_at + 1] & 0x0F) << 8 | s[delay_at + 2];
}

int mpeg_read_tag(const uint8_t *s, size_t size, MpegTag *tag)
{
    // Clearing first leaves zeros for whatever is not found, and ends the four letters of kind
    // with a zero byte.
    memset(tag, 0, sizeof *tag);
    MpegHeader h;
    if (!mpeg_parse_layer3_frame(s, size, &h) || h.size > size)
        return 0;
    uint32_t at = mpeg_xing_offset(s, h.size, &h);
    if (!at || at + 8 > h.size)
        return 0;
    tag->present = 1;
    memcpy(tag->kind, s + at, 4);
    /* The fields that the flags announce: frames, bytes, a table of contents, a quality. */
    uint32_t flags = get_be32(s + at + 4);
    size_t pos = at + 8;
    if (flags & 1) {
        if (pos + 4 > h.size)
            return 1;
        tag->frames = get_be32(s + pos);
        pos += 4;
    }
    // These skips may carry pos past the frame; read_encoder_extension checks it against the size
    // before reading.
    if (flags & 2)
        pos += 4;
    if (flags & 4)
        pos += 100;
    if (flags & 8)
        pos += 4;
    read_encoder_extension(s, h.size, pos, tag);
    return 1;
}

/* The encoder library's room for a call beyond 5/4 of a byte per sample; for a whole stream,
 * two of the largest frames more. */
static const uint64_t encoder_call_slack_bytes = 7200;
static const uint64_t encoder_slack_bytes =
    encoder_call_slack_bytes + 2 * MPEG_LAYER3_MAX_FRAME_BYTES;

uint64_t mpeg_encoder_call_bytes(uint64_t samples)
{
    return samples * 5 / 4 + encoder_call_slack_bytes;
}

uint64_t mpeg_encoded_bytes_bound(uint64_t samples)
{
    return mpeg_encoder_call_bytes(samples) + 2 * MPEG_LAYER3_MAX_FRAME_BYTES;
}

uint64_t mpeg_samples_within_encoded_bytes(uint64_t bytes)
{
    // Inverts mpeg_encoded_bytes_bound, rounding down: 20164 bytes leave 10082 after the slack, so
    // 8065 samples, whose bound is 20163.
    return bytes > encoder_slack_bytes ? (bytes - encoder_slack_bytes) * 4 / 5 : 0;
}
