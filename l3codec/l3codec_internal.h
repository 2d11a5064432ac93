/* Private parts of the MPEG Layer-3 codec driver: the driver instance, the stream states and
 * the helpers shared by the format, decoding and encoding code. */
#ifndef HALVEX_L3CODEC_INTERNAL_H
#define HALVEX_L3CODEC_INTERNAL_H

#include <stdint.h>

#include "acmdrv.h"
#include "l3codec_msg.h"

/* The largest Layer-3 frame: 320 kbit/s at 32 kHz, padded. */
#define L3_MAX_FRAME_BYTES 1441u

/* Samples that encoding (576) and decoding (529) put in front of the audio. */
#define L3_CODEC_DELAY 1105u

/* One open instance of the driver (DRV_OPEN .. DRV_CLOSE). It keeps the tag frame of the last
 * encoding stream that was flushed on it; tag_size 0: none. */
struct L3Instance {
    uint8_t tag_frame[L3_MAX_FRAME_BYTES];
    uint32_t tag_size;
};

/* ---- MPEG audio frame headers -------------------------------------------------------------- */

/* MPEG version of a sample rate: 1 (MPEG-1), 2 (MPEG-2), 25 (MPEG-2.5), 0 when none carries it. */
int l3_mpeg_version_of_rate(uint32_t rate);
/* Layer-3 bit rates in kbit/s of a version, highest first; returns the count. */
int l3_bitrates_of_version(int version, const int **list);
/* Samples per channel in one Layer-3 frame of a version. */
uint32_t l3_samples_per_frame(int version);

struct L3Header {
    int version;        /* 1, 2 or 25 */
    uint32_t rate;      /* samples per second */
    uint32_t bitrate;   /* bits per second; 0 for free format */
    int channels;       /* 1 or 2 */
    int padding;        /* 0 or 1 */
    uint32_t size;      /* frame bytes including the header; 0 for free format */
    uint32_t spf;       /* samples per channel */
};

/* Decodes a 4-byte header; 0 unless it is a valid Layer-3 header. */
int l3_parse_header(const uint8_t *p, L3Header *h);

/* The fields that stay fixed over a stream: sync, version, layer, sample rate, and whether
 * the frames are of free format. Two headers of one stream have equal keys; the channel mode may
 * change from frame to frame. */
uint32_t l3_header_key(const uint8_t *p);
/* 1 when the header's channel mode is mono. */
int l3_header_mono(const uint8_t *p);

/* Any MPEG audio frame header (Layer I, II or III, MPEG-1, 2 or 2.5, not of free format): 1 with
 * the frame's size in bytes and a key of its version, layer and sample rate (equal for the
 * frames of one stream), 0 when p holds no such header. */
int mpeg_audio_header(const uint8_t *p, uint32_t *size, uint32_t *key);

/* ---- streams ------------------------------------------------------------------------------- */

struct L3Decoder;
struct L3Encoder;

MMRESULT l3_decoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Decoder **out);
MMRESULT l3_decoder_convert(L3Decoder *d, ACMDRVSTREAMHEADER *hdr);
/* What the stream has found so far: see L3CODEC_MSG_GET_STREAM_STATUS. */
void l3_decoder_status(const L3Decoder *d, L3STREAMSTATUS *status);
void l3_decoder_close(L3Decoder *d);

MMRESULT l3_encoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Instance *inst,
                         L3Encoder **out);
MMRESULT l3_encoder_convert(L3Encoder *e, ACMDRVSTREAMHEADER *hdr);
void l3_encoder_close(L3Encoder *e);

/* Checks of format records as they come from users' files. */
int l3_pcm_format_ok(const WAVEFORMATEX *f);
int l3_mp3_format_ok(const WAVEFORMATEX *f);

#endif
