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

/* Reads n bits (at most 16) from p at bit position *at. */
static uint32_t read_bits(const uint8_t *p, uint32_t *at, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++, (*at)++)
        v = (v << 1) | ((p[*at >> 3] >> (7 - (*at & 7))) & 1u);
    return v;
}

uint32_t mpeg_layer3_main_data(const uint8_t *p, uint32_t size, uint32_t *begin, uint32_t *used)
{
    int mpeg1 = ((p[1] >> 3) & 3) == 3;
    int channels = mpeg_header_mono(p) ? 1 : 2;
    uint32_t side_at = (p[1] & 1) ? MPEG_HEADER_BYTES : MPEG_HEADER_BYTES + 2u;
    uint32_t side = mpeg_layer3_side_info_bytes(mpeg1 ? 1 : 2, channels);
    *begin = *used = 0;
    if (side_at + side > size)
        return 0;
    const uint8_t *s = p + side_at;
    uint32_t at = 0;
    *begin = read_bits(s, &at, mpeg1 ? 9 : 8);
    /* the private bits, and in MPEG-1 the scale factor selection of each channel */
    at += mpeg1 ? (channels == 1 ? 5u : 3u) + 4u * channels : (channels == 1 ? 1u : 2u);
    uint32_t granules = mpeg1 ? 2 : 1;
    uint32_t total = 0;
    for (uint32_t g = 0; g < granules; g++)
        for (int ch = 0; ch < channels; ch++) {
            total += read_bits(s, &at, 12);
            at += mpeg1 ? 47u : 51u; /* the rest of the granule's record of the channel */
        }
    *used = (total + 7) / 8;
    return side_at + side;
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

/* The CRC-16 a byte at a time: tables[0][b] is the CRC of the byte b, tables[k][b] that of b
 * followed by k zero bytes, so that eight bytes are taken in one step. */
struct Crc16Tables {
    uint16_t t[8][256];
};

static constexpr Crc16Tables make_crc16_tables()
{
    Crc16Tables tables{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t crc = b;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001u : crc >> 1;
        tables.t[0][b] = (uint16_t)crc;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t prev = tables.t[k - 1][b];
            tables.t[k][b] = (uint16_t)((prev >> 8) ^ tables.t[0][prev & 0xFF]);
        }
    return tables;
}

static constexpr Crc16Tables crc16 = make_crc16_tables();

uint16_t mpeg_crc16(uint16_t crc, const uint8_t *bytes, size_t n)
{
    const uint16_t(*t)[256] = crc16.t;
    uint32_t c = crc;
    for (; n >= 8; n -= 8, bytes += 8) {
        uint32_t lo = c ^ get_le32(bytes);
        uint32_t hi = get_le32(bytes + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (size_t i = 0; i < n; i++)
        c = (c >> 8) ^ t[0][(c ^ bytes[i]) & 0xFF];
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
    // Inverts mpeg_encoded_bytes_bound, rounding down: 20164 bytes leave 10082 after the slack, so
    // 8065 samples, whose bound is 20163.
    return bytes > encoder_slack_bytes ? (bytes - encoder_slack_bytes) * 4 / 5 : 0;
}
