/* The packer's work with the codec manager: the MPEG Layer-3 driver module, decoding a WAV's
 * own format to PCM, choosing the stream's format and encoding it. */
#ifndef HALVEX_PACK_CODEC_H
#define HALVEX_PACK_CODEC_H

#include <stdint.h>

#include <string>
#include <vector>

#include "acm.h"

/* Loads "L3CODECP.ACM" and registers its DriverProc with the codec manager for this process.
 * Returns 1 once it is registered (later calls do nothing). */
int codec_load_l3(std::string *error);
void codec_unload_l3(void);

/* Decodes audio of the format in fmt (the fmt chunk's payload, 18 + cbSize bytes) to the PCM
 * format the codec manager suggests with its channels and sample rate fixed. */
int codec_decode_to_pcm(const uint8_t *fmt, const uint8_t *data, uint32_t length,
                        WAVEFORMATEX *pcm, std::vector<uint8_t> *out, std::string *error);

/* Finds, among the MPEG Layer-3 formats that the L3 driver lists for pcm, the one of kbps, and
 * checks that the restorer's search (first listed format whose byte rate does not exceed the
 * recorded one) lands on the same format. */
int codec_find_mp3_format(const WAVEFORMATEX &pcm, int kbps, std::vector<uint8_t> *format,
                          std::string *error);

/* The bit rates (kbit/s) the L3 driver lists for pcm, in its order. */
std::vector<int> codec_list_mp3_bitrates(const WAVEFORMATEX &pcm);

struct EncodeResult {
    uint64_t stream_bytes;
    int tag_written;      /* the first frame now holds the encoder-delay tag */
    uint32_t first_frame; /* bytes */
};

/* Encodes length bytes of pcm audio (whole blocks only; a partial last block is dropped) into
 * the MPEG Layer-3 format mp3, appending the stream to fd, which stands at stream_offset. The
 * first frame is then overwritten in place with the driver's encoder-delay tag frame when the
 * driver has one. */
int codec_encode_mp3(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3, const uint8_t *data,
                     uint32_t length, int fd, uint64_t stream_offset, EncodeResult *result,
                     std::string *error);

#endif
