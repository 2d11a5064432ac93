/* The packer's conversions, run through the codec manager: loading the MPEG Layer-3 driver
 * module, decoding a WAV's own format to PCM, choosing the stream's format and encoding it. */
#ifndef HALVEX_PACK_CONVERSION_H
#define HALVEX_PACK_CONVERSION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "acm.h"

/* Loads "L3CODECP.ACM" and registers its DriverProc with the codec manager for this process.
 * Returns 1 once it is registered (later calls do nothing). */
int conversion_load_l3(std::string *error);
void conversion_unload_l3(void);

/* Finds, among the MPEG Layer-3 formats that the L3 driver lists for pcm, the one of kbps, and
 * checks that the restorer's search (first listed format whose byte rate does not exceed the
 * recorded one) lands on the same format. */
int conversion_find_mp3_format(const WAVEFORMATEX &pcm, int kbps, std::vector<uint8_t> *format,
                               std::string *error);

/* Receives a conversion's output, pass by pass. */
typedef int (*SinkFn)(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error);

/* A conversion stream fed pass by pass: its input is handed over in pieces of any size (through
 * conversion_room and conversion_added, or conversion_push), and the stream converts passes of
 * whole source blocks as soon as it surely holds more than a pass, exactly as if it had been
 * given the whole input at once. Its memory is bounded by a few passes. */
struct ConversionStream {
    HACMSTREAM has = nullptr;
    HACMDRIVER had = nullptr;     /* the encoder's driver, asked for the tag frame at the end */
    uint32_t block = 1;           /* source block */
    uint32_t pass = 0;            /* source bytes of a pass: 64 KiB of whole blocks */
    uint32_t hold = 0;            /* bytes held back so that a pass is converted only when it is
                                   * surely not the last one */
    uint64_t pos = 0;             /* source bytes converted */
    std::vector<uint8_t> pending; /* source bytes [start, end) not converted yet */
    size_t start = 0, end = 0;
    std::vector<uint8_t> out;
    int stalls = 0;
    SinkFn sink = nullptr;
    void *ctx = nullptr;
    int fd = -1; /* the encoder's output file, and what was written to it */
    uint64_t written = 0;
};

/* Opens a decoder of the format in fmt (the fmt chunk's payload, 18 + cbSize bytes) to the PCM
 * format the codec manager suggests with its channels and sample rate fixed (in *pcm). The
 * decoded audio goes to sink. */
int conversion_decoder_open(const uint8_t *fmt, WAVEFORMATEX *pcm, SinkFn sink, void *ctx,
                            ConversionStream *s, std::string *error);

/* Opens an encoder from pcm to the MPEG Layer-3 format mp3, appending the stream to fd. */
int conversion_encoder_open(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3, int fd,
                            ConversionStream *s, std::string *error);

/* The same, handing the encoded bytes to sink. */
int conversion_encoder_open_to(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3,
                               SinkFn sink, void *ctx, ConversionStream *s, std::string *error);

/* Room for n more source bytes, to be filled and then handed over with conversion_added. */
uint8_t *conversion_room(ConversionStream *s, size_t n);
int conversion_added(ConversionStream *s, size_t n, std::string *error);
int conversion_push(ConversionStream *s, const uint8_t *bytes, size_t n, std::string *error);

/* Converts the rest, the last pass flushed with ACM_STREAMCONVERTF_END. */
int conversion_decoder_finish(ConversionStream *s, std::string *error);

struct EncodeResult {
    uint64_t stream_bytes;
    int tag_written;      /* the first frame now holds the encoder-delay tag */
    uint32_t first_frame; /* bytes */
};

/* Ends the encoding of total source bytes (whole blocks only; a partial last block is dropped).
 * The stream began at stream_offset of fd; its first frame is then overwritten in place with the
 * driver's encoder-delay tag frame when the driver has one. */
int conversion_encoder_finish(ConversionStream *s, uint64_t total, uint64_t stream_offset,
                              EncodeResult *result, std::string *error);

/* Ends an encoding of total source bytes to a sink: the rest is flushed, and the driver's
 * encoder-delay tag frame for it comes in *tag (empty when the driver has none). */
int conversion_encoder_end(ConversionStream *s, uint64_t total, std::vector<uint8_t> *tag,
                           std::string *error);

/* Closes the stream (and the encoder's driver); safe on a stream that failed to open. */
void conversion_close(ConversionStream *s);

#endif
