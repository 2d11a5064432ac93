/*
 * Answers questions about MPEG Layer III frames by table lookup and integer arithmetic, keeping no
 * state between calls. Versions are passed around as 1, 2 and 25, the last standing for 2.5. The
 * size and side-information helpers serve both directions: choosing a bit rate whose frames can
 * hold the tag, and parsing an existing header to find the tag in it.
 */
#include "mpeg.h"

#include <string.h>

// Entry i belongs to header index i + 1. The ascending order matters too, because
// mpeg_default_bitrate takes the first rate that fits.
static const int v1_rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
static const int v2_rates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

int mpeg_version_for_rate(uint32_t rate)
{
    switch (rate) {
    case 32000: case 44100: case 48000: return 1;
    case 16000: case 22050: case 24000: return 2;
    case 8000: case 11025: case 12000: return 25;
    default: return 0;
    }
}

const int *mpeg_bitrates(int version, int *n)
{
    *n = 14;
    return version == 1 ? v1_rates : v2_rates;
}

int mpeg_bitrate_allowed(int version, int kbps)
{
    int n;
    const int *r = mpeg_bitrates(version, &n);
    for (int i = 0; i < n; i++)
        if (r[i] == kbps)
            return 1;
    return 0;
}

// Size without the padding byte, rounded down: 128 kbit/s at 44100 Hz gives 144000 * 128 / 44100 =
// 417. rate must not be 0.
uint32_t mpeg_frame_bytes(int version, int kbps, uint32_t rate)
{
    uint32_t factor = version == 1 ? 144000u : 72000u;
    return (uint32_t)((uint64_t)factor * (uint32_t)kbps / rate);
}

static uint32_t side_info_bytes(int version, int channels)
{
    if (version == 1)
        return channels == 1 ? 17 : 32;
    return channels == 1 ? 9 : 17;
}

int mpeg_tag_fits(int version, int kbps, uint32_t rate, int channels)
{
    return mpeg_frame_bytes(version, kbps, rate) >=
           4 + side_info_bytes(version, channels) + MPEG_TAG_BYTES;
}

int mpeg_default_bitrate(uint32_t rate, int channels)
{
    int version = mpeg_version_for_rate(rate);
    if (!version)
        return 0;
    if (rate >= 32000)
        return channels >= 2 ? 128 : 64;
    int n;
    const int *r = mpeg_bitrates(version, &n);
    for (int i = 0; i < n; i++)
        if (mpeg_tag_fits(version, r[i], rate, channels))
            return r[i];
    // If no rate gives a large enough frame, the highest one is used.
    return r[n - 1];
}

// Decodes a four-byte header, leaving *f untouched when it returns 0. FF FB 90 00, for example, is
// version 1 without CRC, index 9 for 128 kbit/s, 44100 Hz and two channels, in a frame of 417
// bytes.
int mpeg_parse_frame(const uint8_t *p, size_t avail, MpegFrame *f)
{
    static const uint32_t rates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;
    int ver_bits = (p[1] >> 3) & 3; /* 0: 2.5, 2: 2, 3: 1 */
    int layer = (p[1] >> 1) & 3;    /* 1: Layer III */
    if (ver_bits == 1 || layer != 1)
        return 0;
    int br_index = p[2] >> 4;
    int sr_index = (p[2] >> 2) & 3;
    // Index 0 (free format) gives no size to compute, and 15 and rate index 3 are invalid;
    // refusing them also keeps the table lookups below in range.
    if (br_index == 0 || br_index == 15 || sr_index == 3)
        return 0;
    memset(f, 0, sizeof *f);
    f->version = ver_bits == 3 ? 1 : ver_bits == 2 ? 2 : 25;
    int n;
    const int *table = mpeg_bitrates(f->version, &n);
    f->kbps = table[br_index - 1];
    f->rate = rates[ver_bits == 3 ? 0 : ver_bits == 2 ? 1 : 2][sr_index];
    f->padding = (p[2] >> 1) & 1;
    f->crc = !(p[1] & 1);
    f->channels = (p[3] >> 6) == 3 ? 1 : 2;
    f->size = mpeg_frame_bytes(f->version, f->kbps, f->rate) + (uint32_t)f->padding;
    f->side_info = side_info_bytes(f->version, f->channels);
    f->samples = f->version == 1 ? 1152 : 576;
    return 1;
}

// Returns 1 as soon as the tag's marker is found, even if the frame ends before the optional
// fields; those then stay 0.
int mpeg_read_tag(const uint8_t *s, size_t size, MpegTag *tag)
{
    memset(tag, 0, sizeof *tag);
    MpegFrame f;
    if (!mpeg_parse_frame(s, size, &f) || f.size > size)
        return 0;
    // The tag follows the header, the optional CRC and the side information: at offset 36 for
    // version 1 stereo without CRC.
    size_t off = 4 + (f.crc ? 2 : 0) + f.side_info;
    if (off + 8 > f.size)
        return 0;
    const uint8_t *x = s + off;
    if (memcmp(x, "Info", 4) != 0 && memcmp(x, "Xing", 4) != 0)
        return 0;
    tag->present = 1;
    memcpy(tag->kind, x, 4);
    uint32_t flags = (uint32_t)x[4] << 24 | (uint32_t)x[5] << 16 | (uint32_t)x[6] << 8 | x[7];
    size_t pos = off + 8;
    if (flags & 1) {
        if (pos + 4 > f.size)
            return 1;
        tag->frames = (uint32_t)s[pos] << 24 | (uint32_t)s[pos + 1] << 16 |
                      (uint32_t)s[pos + 2] << 8 | s[pos + 3];
        pos += 4;
    }
    if (flags & 2)
        pos += 4;
    if (flags & 4)
        pos += 100;
    if (flags & 8)
        pos += 4;
    /* Encoder extension: 9 bytes of version string, then revision, lowpass, peak (4), two
     * gains (2 + 2), flags, bit rate, and 12 bits of delay followed by 12 bits of padding. */
    size_t dp = pos + 9 + 1 + 1 + 4 + 2 + 2 + 1 + 1;
    // Any four printable characters count as an encoder name; without them the delay bytes are not
    // trusted.
    int named = pos + 4 <= f.size;
    for (size_t i = 0; named && i < 4; i++)
        named = s[pos + i] >= 0x20 && s[pos + i] < 0x7f;
    if (named && dp + 3 <= f.size) {
        tag->has_lame = 1;
        // Two 12-bit values share three bytes: 24 05 6A gives a delay of 0x240 = 576 and a padding
        // of 0x56A = 1386.
        tag->delay = (uint32_t)s[dp] << 4 | s[dp + 1] >> 4;
        tag->padding = (uint32_t)(s[dp + 1] & 0x0F) << 8 | s[dp + 2];
    }
    return 1;
}
