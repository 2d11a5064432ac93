/* MPEG audio Layer-3 facts the packer needs: which sample rates and bit rates exist, frame
 * sizes, frame headers, and the encoder-delay tag frame ("Info"/"Xing" with the LAME extension). */
#ifndef HALVEX_PACK_MPEG_H
#define HALVEX_PACK_MPEG_H

#include <stdint.h>
#include <stddef.h>

/* 1 for MPEG-1 (32, 44.1, 48 kHz), 2 for MPEG-2 (16, 22.05, 24 kHz), 25 for MPEG-2.5 (8, 11.025,
 * 12 kHz); 0 for a rate MPEG audio cannot carry. */
int mpeg_version_for_rate(uint32_t rate);

/* The Layer-3 bit rates (kbit/s) of a version, ascending; count through *n. */
const int *mpeg_bitrates(int version, int *n);
int mpeg_bitrate_allowed(int version, int kbps);

/* Bytes in a frame without its padding slot. */
uint32_t mpeg_frame_bytes(int version, int kbps, uint32_t rate);

/* The encoder-delay tag needs this many bytes behind a frame's header and side information;
 * frames of 156 bytes or fewer never carry it. */
#define MPEG_TAG_BYTES 156u

/* 1 when frames of this kind are large enough for the tag: header (4 bytes), side information
 * (17 or 32 bytes for MPEG-1, 9 or 17 for MPEG-2 and 2.5) and the tag's 156 bytes. */
int mpeg_tag_fits(int version, int kbps, uint32_t rate, int channels);

/* The bit rate the packer uses when none is given: 128 kbit/s stereo and 64 mono at 32 kHz and
 * above; below, the lowest rate whose frames are large enough for the tag. */
int mpeg_default_bitrate(uint32_t rate, int channels);

struct MpegFrame {
    int version;      /* 1, 2 or 25 */
    int kbps;
    uint32_t rate;
    int channels;
    int padding;
    int crc;
    uint32_t size;    /* bytes, padding included */
    uint32_t side_info;
    uint32_t samples; /* per frame: 1152 or 576 */
};

/* Reads a Layer-3 frame header at p; 1 when it is one. */
int mpeg_parse_frame(const uint8_t *p, size_t avail, MpegFrame *frame);

struct MpegTag {
    int present;     /* an "Info" or "Xing" header in the first frame */
    char kind[5];
    int has_lame;    /* with the encoder extension: delay and padding below are valid */
    uint32_t frames; /* when the header names it, else 0 */
    uint32_t delay;
    uint32_t padding;
};

/* Looks for the tag in the first frame of a stream. */
int mpeg_read_tag(const uint8_t *stream, size_t size, MpegTag *tag);

#endif
