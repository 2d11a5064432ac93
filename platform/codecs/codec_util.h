/* Small helpers shared by the codec drivers: format record checks and construction, and the
 * bookkeeping of frame-by-frame conversions. */
#ifndef HALVEX_CODECS_CODEC_UTIL_H
#define HALVEX_CODECS_CODEC_UTIL_H

#include <string.h>

#include "acmdrv.h"

/* ---- format records ---------------------------------------------------------------------- */
#define CODEC_MAX_CHANNELS 64

/* A PCM-like sample layout: WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT, or WAVE_FORMAT_EXTENSIBLE
 * with a PCM or IEEE float sub-format. */
typedef struct {
    int is_float;            /* 1: IEEE float samples (container 32 or 64) */
    unsigned container_bits; /* 8, 16, 24, 32 (integer) or 32, 64 (float) */
    unsigned valid_bits;     /* <= container_bits; samples are left-justified in the container */
    unsigned channels;
    DWORD rate;
    unsigned block_align; /* channels * container_bits / 8 */
} CodecPcmLayout;

/* Parses and checks a PCM-like format (every field that a conversion relies on). cbwfx is the
 * number of bytes readable at wfx. Returns 1 when the format is valid. */
int codec_pcm_layout(const WAVEFORMATEX *wfx, DWORD cbwfx, CodecPcmLayout *out);

/* Bytes of a format record that carry meaning: 16 for PCM (its cbSize is never read), else
 * 18 + cbSize. */
static inline DWORD codec_format_bytes(const WAVEFORMATEX *wfx)
{
    return wfx->wFormatTag == WAVE_FORMAT_PCM ? 16u : (DWORD)sizeof(WAVEFORMATEX) + wfx->cbSize;
}

/* 1 when wfx is plain 16-bit PCM (tag 1) with sane channels, rate and block alignment. */
int codec_is_pcm16(const WAVEFORMATEX *wfx);

/* The sub-format tag of an extensible format ({tag, 0, 0x10, 80 00 00 aa 00 38 9b 71}), or 0
 * when the GUID is not of that family. */
unsigned codec_subformat_tag(const WAVEFORMATEXTENSIBLE *ext);
void codec_set_subformat(WAVEFORMATEXTENSIBLE *ext, unsigned tag);
/* The usual speaker mask for a channel count. */
DWORD codec_default_channel_mask(unsigned channels);

/* Writes an 18-byte record (cbSize 0) with consistent block alignment and byte rate. */
void codec_set_format(WAVEFORMATEX *wfx, unsigned tag, unsigned channels, DWORD rate, unsigned bits,
                      unsigned block_align);
static inline void codec_set_pcm(WAVEFORMATEX *wfx, unsigned channels, DWORD rate, unsigned bits)
{
    codec_set_format(wfx, WAVE_FORMAT_PCM, channels, rate, bits, channels * ((bits + 7) / 8));
}

/* Channels and rate usable for a format record (channels 1..CODEC_MAX_CHANNELS, rate non-zero,
 * byte rate within 32 bits for the given block alignment). */
int codec_channels_rate_ok(unsigned channels, DWORD rate, unsigned block_align);

/* 1 when a suggested format of tag, channels, rate and bits keeps every field that fixed
 * (ACM_FORMATSUGGESTF_*) names at the value that want holds. */
int codec_suggestion_keeps(DWORD fixed, LPCWAVEFORMATEX want, unsigned tag, unsigned channels,
                           DWORD rate, unsigned bits);

/* Fills the driver details answer. */
void codec_fill_details(LPACMDRIVERDETAILSA padd, DWORD support, DWORD format_tags,
                        const char *short_name, const char *long_name);

/* ---- frame-by-frame conversions ---------------------------------------------------------- */
/* For stateless conversions of whole frames (src_align source bytes to dst_align destination
 * bytes): the number of frames one ACMDM_STREAM_CONVERT may convert. */
DWORD codec_frames_to_convert(const ACMDRVSTREAMHEADER *h, unsigned src_align, unsigned dst_align);
/* Sets the used counts after `frames` frames were converted. With ACM_STREAMCONVERTF_END, a
 * trailing partial source frame that can never be converted is consumed too, once every whole
 * frame has been converted. */
void codec_frames_done(LPACMDRVSTREAMHEADER h, DWORD frames, unsigned src_align,
                       unsigned dst_align);
/* ACMDM_STREAM_SIZE for frame conversions. */
MMRESULT codec_frames_size(LPACMDRVSTREAMSIZE sz, unsigned src_align, unsigned dst_align);

/* ---- driver message dispatch ------------------------------------------------------------- */
typedef struct CodecDriver CodecDriver;

/* The handlers of a driver's format and stream messages. */
typedef struct {
    MMRESULT (*format_list)(const CodecDriver *d, LPACMDRVFORMATLIST fl);
    MMRESULT (*format_suggest)(const CodecDriver *d, LPACMDRVFORMATSUGGEST fs);
    MMRESULT (*stream_open)(const CodecDriver *d, LPACMDRVSTREAMINSTANCE si);
    void (*stream_close)(LPACMDRVSTREAMINSTANCE si); /* null: nothing to release */
    MMRESULT (*stream_size)(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz);
    MMRESULT (*stream_convert)(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h);
} CodecDriverOps;

typedef struct CodecBlockCodec CodecBlockCodec;

/* What one driver answers and who handles the rest. */
struct CodecDriver {
    LRESULT instance; /* the answer to DRV_OPEN */
    DWORD support;
    DWORD format_tags;
    const char *short_name;
    const char *long_name;
    DWORD max_format_size;
    const CodecDriverOps *ops;
    const CodecBlockCodec *block; /* block codecs: what codec_block_ops works with */
};

/* Answers a driver message: DRV_* and the details and format size from the table, the format
 * and stream messages through its handlers; ACMDM_STREAM_CLOSE clears dwDriver. */
LRESULT codec_driver_message(const CodecDriver *d, UINT msg, LPARAM lParam1, LPARAM lParam2);

/* Defines the driver procedure `name`, which answers every message from the driver table
 * `table`. */
#define CODEC_DRIVER_PROC(name, table)                                                             \
    extern "C" LRESULT name(DWORD_PTR, HDRVR, UINT uMsg, LPARAM lParam1, LPARAM lParam2)           \
    {                                                                                              \
        return codec_driver_message(&(table), uMsg, lParam1, lParam2);                             \
    }

/* ---- block codecs to and from 16-bit PCM ------------------------------------------------- */
/* The layout of a coded format: channels, rate, bytes and samples per channel of a full block. */
typedef struct {
    unsigned channels;
    DWORD rate;
    unsigned block_align;
    unsigned samples_per_block;
} CodecBlockGeometry;

/* A codec that turns blocks of 16-bit PCM of the same channels and rate into coded blocks and
 * back. `state` is what open_state made for a stream. Short blocks hold fewer samples than
 * samples_per_block; a stream's last block may be one. */
struct CodecBlockCodec {
    unsigned tag;          /* the coded format's tag */
    unsigned coded_bits;   /* its wBitsPerSample */
    unsigned max_channels; /* PCM of 1..max_channels channels and rates 1..max_rate is coded */
    DWORD max_rate;
    /* Reads and checks a coded format record (cb: bytes readable, 0 when unknown). */
    int (*read_format)(LPCWAVEFORMATEX wfx, DWORD cb, CodecBlockGeometry *out);
    /* Writes the coded format offered for PCM (max_format_size bytes). */
    void (*make_format)(BYTE *out, unsigned channels, DWORD rate);
    /* A stream's state for the coded format record wfx (already checked); null: no memory. */
    void *(*open_state)(LPCWAVEFORMATEX wfx);
    void (*free_state)(void *state);
    /* Samples per channel a short block of `bytes` bytes decodes to. */
    unsigned (*short_block_samples)(const CodecBlockGeometry *g, DWORD bytes);
    /* Bytes of the coded block for n samples per channel (n <= samples_per_block). For a whole
     * block it is what its samples need, at most block_align: the stream's last block is
     * written that long, so that a format whose blocks are declared larger than their samples
     * need is not padded at its very end. */
    unsigned (*short_block_bytes)(const CodecBlockGeometry *g, unsigned n);
    /* Codes n samples per channel of pcm (room for a full block; may be overwritten). */
    void (*encode_block)(void *state, int16_t *pcm, unsigned n, BYTE *out);
    /* Decodes a block of `bytes` bytes into pcm; returns the samples per channel. */
    unsigned (*decode_block)(void *state, const BYTE *in, DWORD bytes, int16_t *pcm);
    /* Codes `blocks` full blocks of pcm (16-bit samples, not necessarily aligned) into out at
     * once, as encode_block would one after another; null: encode_block is used. */
    void (*encode_blocks)(void *state, const BYTE *pcm, DWORD blocks, BYTE *out);
};

/* Handlers for block codecs (CodecDriver.block set): listing and suggesting 16-bit PCM for the
 * coded format and the coded format for PCM, opening, sizing and converting block streams. */
extern const CodecDriverOps codec_block_ops;

/* The table of a block codec's driver: a codec of two format tags (16-bit PCM and the coded
 * one) whose messages codec_block_ops handles. */
constexpr CodecDriver codec_block_driver(LRESULT instance, const char *short_name,
                                         const char *long_name, DWORD max_format_size,
                                         const CodecBlockCodec *codec)
{
    return {instance,
            ACMDRIVERDETAILS_SUPPORTF_CODEC,
            2,
            short_name,
            long_name,
            max_format_size,
            &codec_block_ops,
            codec};
}

#endif
