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

static const int *kbps_row(int version, int layer)
{
    if (version == 1)
        return kbps_by_index[layer - 1];
    return kbps_by_index[layer == 1 ? 3 : 4];
}

static uint32_t rate_divisor(int version) { return version == 1 ? 1u : version == 2 ? 2u : 4u; }

int mpeg_version_of_rate(uint32_t rate)
{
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
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    memset(h, 0, sizeof *h);
    h->version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    h->layer = 4 - layer_bits;
    h->rate = mpeg1_rates[rate_index] / rate_divisor(h->version);
    h->kbps = kbps_row(h->version, h->layer)[bitrate_index];
    h->channels = mpeg_header_mono(p) ? 1 : 2;
    h->padding = (p[2] >> 1) & 1;
    h->crc = !(p[1] & 1);
    h->emphasis = p[3] & 3;
    h->samples = mpeg_samples_per_frame(h->version, h->layer);
    h->size = h->kbps ? mpeg_frame_bytes(h->version, h->layer, h->kbps, h->rate, h->padding) : 0;
    return 1;
}

int mpeg_parse_layer3_frame(const uint8_t *p, size_t avail, MpegHeader *h)
{
    return mpeg_parse_header(p, avail, h) && h->layer == 3 && h->kbps != 0;
}

int mpeg_layer3_tag_fits(int version, int kbps, uint32_t rate, int channels)
{
    return mpeg_frame_bytes(version, 3, kbps, rate, 0) >=
           MPEG_HEADER_BYTES + mpeg_layer3_side_info_bytes(version, channels) + MPEG_TAG_BYTES;
}

uint32_t mpeg_xing_offset(const uint8_t *frame, uint32_t size, const MpegHeader *h)
{
    uint32_t side = mpeg_layer3_side_info_bytes(h->version, h->channels);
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
    tag->delay = (uint32_t)s[delay_at] << 4 | s[delay_at + 1] >> 4;
    tag->padding = (uint32_t)(s[delay_at + 1] & 0x0F) << 8 | s[delay_at + 2];
    /* Behind them: a byte of flags, the gain, the preset (2), the music length (4), the music
     * CRC (2) and the CRC of the frame up to here (2). */
    size_t length_at = delay_at + 3 + 1 + 1 + 2;
    size_t crc_at = length_at + 4 + 2;
    if (crc_at + 2 > size)
        return;
    uint16_t own = (uint16_t)(s[crc_at] << 8 | s[crc_at + 1]);
    if (mpeg_crc16(0, s, crc_at) != own)
        return;
    tag->record_intact = 1;
    tag->music_length = get_be32(s + length_at);
    tag->music_crc = (uint16_t)(s[length_at + 4] << 8 | s[length_at + 5]);
}

int mpeg_read_tag(const uint8_t *s, size_t size, MpegTag *tag)
{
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
    if (flags & 2)
        pos += 4;
    if (flags & 4)
        pos += 100;
    if (flags & 8)
        pos += 4;
    read_encoder_extension(s, h.size, pos, tag);
    return 1;
}

/* The CRC-16 of each byte value. */
static const uint16_t crc16_table[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241, 0xC601, 0x06C0, 0x0780, 0xC741,
    0x0500, 0xC5C1, 0xC481, 0x0440, 0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841, 0xD801, 0x18C0, 0x1980, 0xD941,
    0x1B00, 0xDBC1, 0xDA81, 0x1A40, 0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641, 0xD201, 0x12C0, 0x1380, 0xD341,
    0x1100, 0xD1C1, 0xD081, 0x1040, 0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441, 0x3C00, 0xFCC1, 0xFD81, 0x3D40,
    0xFF01, 0x3FC0, 0x3E80, 0xFE41, 0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41, 0xEE01, 0x2EC0, 0x2F80, 0xEF41,
    0x2D00, 0xEDC1, 0xEC81, 0x2C40, 0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041, 0xA001, 0x60C0, 0x6180, 0xA141,
    0x6300, 0xA3C1, 0xA281, 0x6240, 0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41, 0xAA01, 0x6AC0, 0x6B80, 0xAB41,
    0x6900, 0xA9C1, 0xA881, 0x6840, 0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40, 0xB401, 0x74C0, 0x7580, 0xB541,
    0x7700, 0xB7C1, 0xB681, 0x7640, 0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241, 0x9601, 0x56C0, 0x5780, 0x9741,
    0x5500, 0x95C1, 0x9481, 0x5440, 0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841, 0x8801, 0x48C0, 0x4980, 0x8941,
    0x4B00, 0x8BC1, 0x8A81, 0x4A40, 0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641, 0x8201, 0x42C0, 0x4380, 0x8341,
    0x4100, 0x81C1, 0x8081, 0x4040,
};

uint16_t mpeg_crc16(uint16_t crc, const uint8_t *bytes, size_t n)
{
    uint32_t c = crc;
    for (size_t i = 0; i < n; i++)
        c = (c >> 8) ^ crc16_table[(c ^ bytes[i]) & 0xFF];
    return (uint16_t)c;
}

/* Bytes at each end of a stream in which the encoder's name is looked for. */
#define NAME_WINDOW 0x4000u

static int holds_lame_name(const uint8_t *p, size_t n)
{
    static const char name[] = "LAME";
    for (const uint8_t *q = p; n >= 4;) {
        const uint8_t *l = (const uint8_t *)memchr(q, 'L', n - 3);
        if (l == NULL)
            return 0;
        if (memcmp(l, name, 4) == 0)
            return 1;
        n -= (size_t)(l + 1 - q);
        q = l + 1;
    }
    return 0;
}

size_t mpeg_id3v2_bytes(const uint8_t *s, size_t size)
{
    if (size < 10 || memcmp(s, "ID3", 3) != 0 || s[3] == 0xFF || s[4] == 0xFF ||
        ((s[6] | s[7] | s[8] | s[9]) & 0x80))
        return 0;
    size_t n = 10 + ((size_t)s[6] << 21 | (size_t)s[7] << 14 | (size_t)s[8] << 7 | s[9]);
    if (s[3] == 4 && (s[5] & 0x10))
        n += 10;
    return n < size ? n : size;
}

int mpeg_tag_records_delays(const uint8_t *s, size_t size)
{
    size_t start = mpeg_id3v2_bytes(s, size);
    MpegTag tag;
    return mpeg_read_tag(s + start, size - start, &tag) && tag.has_lame;
}

uint32_t mpeg_untagged_encoder_delay(const uint8_t *s, size_t size)
{
    /* The stream's first frames begin behind an ID3v2 tag. */
    size_t start = mpeg_id3v2_bytes(s, size);
    size_t front = size - start < NAME_WINDOW ? size - start : NAME_WINDOW;
    size_t back = size - start < NAME_WINDOW ? size - start : NAME_WINDOW;
    if (holds_lame_name(s + start, front) || holds_lame_name(s + size - back, back))
        return MPEG_LAME_ENCODER_DELAY;
    return MPEG_LEAST_ENCODER_DELAY;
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
    return bytes > encoder_slack_bytes ? (bytes - encoder_slack_bytes) * 4 / 5 : 0;
}
