/* RIFF/WAVE reading for the packer: the chunk walk that finds the format and the audio data,
 * and the byte ranges that a SKORV file keeps (header block and trailer block). */
#ifndef HALVEX_PACK_RIFF_H
#define HALVEX_PACK_RIFF_H

#include <stdint.h>

#include <string>

#include "acm.h"
#include "format_description.h"

struct WavLayout {
    uint32_t file_size;
    uint32_t riff_size;        /* as stored at offset 4 */
    int riff_size_wrong;       /* riff_size + 8 differs from file_size */
    uint32_t fmt_offset;       /* offset of the fmt chunk's payload */
    uint32_t fmt_size;         /* the fmt chunk's size */
    WAVEFORMATEX format;       /* first 18 bytes of the fmt payload; cbSize 0 when absent or PCM */
    uint32_t data_id_offset;   /* offset of the "data" id */
    uint32_t data_offset;      /* offset of the first audio byte */
    uint32_t data_size;        /* D: the audio bytes present in the file */
    uint32_t data_size_stored; /* the data chunk's size field */
    int data_truncated;        /* the data chunk runs past the end of the file */
    uint32_t header_offset;    /* 8: the header block starts at "WAVE" */
    uint32_t header_length;    /* H: from "WAVE" up to and including the "data" id */
    int trailer_present;       /* something follows the D audio bytes */
    uint32_t trailer_offset;   /* data_offset + data_size */
    uint32_t trailer_length;   /* T, 0 when absent */
};

/* Walks the chunks of a RIFF/WAVE file held in memory. Returns 1 and fills layout, or 0 with a
 * one-line reason in error. Checks what the SKORV restorer relies on: "fmt " is the first chunk
 * (the restorer reads the format right behind it), a fmt chunk of a non-PCM format holds its
 * cbSize and extra bytes, and a data chunk exists. Format refusals (channels, sample rate) are
 * not made here. */
int parse_wav(const uint8_t *bytes, uint64_t size, WavLayout *layout, std::string *error);

/* A short readable name of a format tag ("PCM", "IMA ADPCM", ..., or "tag 0x1234" for a tag
 * without a name). */
std::string format_tag_name(unsigned tag);

#endif
