/* MPEG audio frames: the fields of a frame header, frame sizes and the bit rates of each version
 * and layer, and the tag frame that an encoder may put first in a Layer-3 stream ("Info" or
 * "Xing", with the encoder's extension naming its delay and padding). */
#ifndef HALVEX_FORMAT_MPEG_AUDIO_H
#define HALVEX_FORMAT_MPEG_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#define MPEG_HEADER_BYTES 4u

/* The largest Layer-3 frame: 320 kbit/s at 32 kHz, padded. */
#define MPEG_LAYER3_MAX_FRAME_BYTES 1441u

/* The MPEG version that carries a sample rate: 1 for MPEG-1 (32, 44.1, 48 kHz), 2 for MPEG-2 (16,
 * 22.05, 24 kHz), 25 for MPEG-2.5 (8, 11.025, 12 kHz); 0 for a rate that none carries. */
int mpeg_version_of_rate(uint32_t rate);

/* The bit rates (kbit/s) of Layer-3 frames of a version, ascending; their number in *count. */
const int *mpeg_layer3_bitrates(int version, int *count);
int mpeg_layer3_bitrate_allowed(int version, int kbps);

/* Samples per channel in one frame of a version and layer (1, 2 or 3). */
uint32_t mpeg_samples_per_frame(int version, int layer);

/* Bytes of a frame of kbps at rate, its header included; padding adds the padding slot (one
 * byte, four in Layer I). */
uint32_t mpeg_frame_bytes(int version, int layer, int kbps, uint32_t rate, int padding);

/* Bytes of a Layer-3 frame's side information: 17 (mono) or 32 for MPEG-1, 9 or 17 for MPEG-2
 * and 2.5. */
uint32_t mpeg_layer3_side_info_bytes(int version, int channels);

/* The main data of the Layer-3 frame p (size bytes, its header first), from its side
 * information: *begin is its main_data_begin, the bytes of earlier frames that its main data
 * begins with; *used what its granules take (their part2_3_length fields added up, rounded up
 * to whole bytes). Returns where the frame's own main data begins, behind the header, the check
 * word and the side information; 0, with *begin and *used 0, where the frame is too short to
 * hold them. */
uint32_t mpeg_layer3_main_data(const uint8_t *p, uint32_t size, uint32_t *begin, uint32_t *used);

struct MpegHeader {
    int version;      /* 1, 2 or 25 */
    int layer;        /* 1, 2 or 3 */
    uint32_t rate;    /* samples per second */
    int kbps;         /* 0: free format, whose frame size the header does not tell */
    int channels;     /* 1 (mono) or 2 */
    int padding;      /* the frame has the padding slot */
    int crc;          /* a 16-bit check word follows the header */
    int emphasis;     /* 0..3; 2 is reserved */
    uint32_t samples; /* per channel */
    uint32_t size;    /* bytes, header and padding included; 0 for free format */
};

/* Reads the frame header at p (avail bytes readable). 1 when it is one: the sync bits, and a
 * version, layer, bit-rate index and sample-rate index that exist. Free format (bit-rate index 0)
 * is a header too, of size 0; the emphasis is reported, not judged. */
int mpeg_parse_header(const uint8_t *p, size_t avail, MpegHeader *header);

/* 1 when p holds the header of a Layer-3 frame of a fixed bit rate. */
int mpeg_parse_layer3_frame(const uint8_t *p, size_t avail, MpegHeader *header);

/* The header bits that stay fixed over one stream, at p (4 bytes): the sync, version, layer and
 * sample rate, and whether the frames are of free format. The headers of one stream have equal
 * keys; the bit rate, padding and channel mode may change from frame to frame. */
static inline uint32_t mpeg_stream_key(const uint8_t *p)
{
    uint32_t key = (uint32_t)(p[1] & 0xFE) << 16 | (uint32_t)(p[2] & 0x0C) << 8;
    if ((p[2] >> 4) == 0)
        key |= 2u; /* free format stays free format */
    return key;
}

/* 1 when the header at p (4 bytes) is of a mono frame. */
static inline int mpeg_header_mono(const uint8_t *p) { return (p[3] >> 6) == 3; }

/* ---- the encoder-delay tag frame --------------------------------------------------------- */

/* The tag needs this many bytes behind a frame's header and side information. */
#define MPEG_TAG_BYTES 156u

/* 1 when Layer-3 frames of this kind are large enough to carry the tag. */
int mpeg_layer3_tag_fits(int version, int kbps, uint32_t rate, int channels);

/* Where the name "Info" or "Xing" stands in a Layer-3 frame of size bytes, 0 when it has none.
 * Encoders put it right behind the side information; some leave room there for the check word
 * that the header announces, others do not. */
uint32_t mpeg_xing_offset(const uint8_t *frame, uint32_t size, const MpegHeader *header);

struct MpegTag {
    int present;      /* an "Info" or "Xing" header in the first frame */
    char kind[5];     /* "Info" or "Xing" */
    int has_lame;     /* with the encoder's extension: delay and padding below are valid */
    uint32_t frames;  /* the audio frames behind the tag frame, when the tag names them, else 0 */
    uint32_t delay;   /* samples that the encoder put in front of the audio */
    uint32_t padding; /* and behind it */
    /* The extension's record of the music, when the extension's own CRC (of the frame's bytes
     * in front of it) agrees: the bytes of the stream from the tag frame's first byte to the
     * last frame's last, and a CRC-16 of those behind the tag frame. */
    int record_intact;
    uint32_t music_length;
    uint16_t music_crc;
};

/* Looks for the tag in the first frame of a Layer-3 stream of size bytes. 1 when it is there. */
int mpeg_read_tag(const uint8_t *stream, size_t size, MpegTag *tag);

/* The CRC-16 that tag frames use (polynomial 0x8005, reflected, no final inversion), carried on
 * from crc over n more bytes; 0 to begin with. */
uint16_t mpeg_crc16(uint16_t crc, const uint8_t *bytes, size_t n);

/* ---- the delay in front of the audio ------------------------------------------------------ */

/* Samples that a Layer-3 decoder puts in front of the audio. */
#define MPEG_LAYER3_DECODER_DELAY 529u
/* Samples that the lame family of encoders (which leaves its name, "LAME", in its frames) puts
 * in front of the audio. */
#define MPEG_LAME_ENCODER_DELAY 576u
/* The least padding that the lame family puts behind the audio, to the end of its last frame: a
 * stream of N samples of it holds ceil((N + 2 * 576) / samples per frame) frames. */
#define MPEG_LAME_LEAST_PADDING 576u
/* The least that any encoder puts there: the reference filterbank's delay. */
#define MPEG_LEAST_ENCODER_DELAY 528u
/* The largest encoder delay a tag frame can record (12 bits). */
#define MPEG_MAX_ENCODER_DELAY 4095u

/* Bytes of the ID3v2 tag that a stream of size bytes begins with (at most size), or 0. */
size_t mpeg_id3v2_bytes(const uint8_t *stream, size_t size);

/* 1 when the first frame of a Layer-3 stream (behind its ID3v2 tag) is a tag frame that records
 * the encoder's delay and padding, which a decoder then removes with its own delay. */
int mpeg_tag_records_delays(const uint8_t *stream, size_t size);

/* The encoder delay of a Layer-3 stream of size bytes whose tag frame (if any) does not record
 * it: MPEG_LAME_ENCODER_DELAY when the lame family's name stands in its first or its last frames
 * (a constant bit rate leaves room for it at the start, a variable one only in the last frames),
 * else MPEG_LEAST_ENCODER_DELAY, which cuts no sound of any encoder. */
uint32_t mpeg_untagged_encoder_delay(const uint8_t *stream, size_t size);

/* ---- what an encoder may write ------------------------------------------------------------ */

/* The output room that a Layer-3 encoder library asks for one call of samples samples per
 * channel: 5/4 of a byte per sample and 7,200 bytes. */
uint64_t mpeg_encoder_call_bytes(uint64_t samples);

/* The most bytes that a Layer-3 encoder writes for samples samples per channel: the room its
 * library asks for (5/4 of a byte per sample and 7,200 bytes) and two of the largest frames for
 * what it holds back and flushes. */
uint64_t mpeg_encoded_bytes_bound(uint64_t samples);

/* The most samples per channel whose encoding surely fits into bytes bytes. */
uint64_t mpeg_samples_within_encoded_bytes(uint64_t bytes);

#endif
