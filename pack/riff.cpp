/*
 * Turns the bytes of a RIFF/WAVE file into a WavLayout of offsets and lengths, without copying any
 * audio. parse_wav checks the RIFF header first, then walks the chunks, and derives the header and
 * trailer ranges only once the data chunk is found. The header check comes first because it bounds
 * the file size to 32 bits, which the later narrowing of 64-bit offsets relies on. Each failing
 * step leaves a one-line reason in error and returns 0, which its caller passes on; the layout may
 * then be partly filled.
 */
#include "riff.h"

#include <stdio.h>
#include <string.h>

#include "byte_order.h"
#include "skorv_header.h"
#include "wave_format.h"

static std::string printable_id(const uint8_t *id)
{
    std::string s = "'";
    for (int i = 0; i < 4; i++) {
        unsigned char c = id[i];
        if (c >= 0x20 && c < 0x7f) {
            s += (char)c;
        } else {
            char hex[8];
            // A byte outside printable ASCII becomes four characters, so the bytes 66 6d 74 00
            // read 'fmt\x00' and an error message stays on one line.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    return s + "'";
}

/* The RIFF header: "RIFF", a size and the form type "WAVE", and a file size that SKORV sizes can
 * hold. Other files are named for what they look like. */
static int check_riff_form(const uint8_t *p, uint64_t size, std::string *error)
{
    if (size < 12 || memcmp(p, "RIFF", 4) != 0) {
        // A file shorter than 12 bytes also gets here, so each guess checks the size again before
        // it reads.
        if (size >= 4 && memcmp(p, "RIFX", 4) == 0)
            *error = "big-endian RIFF (RIFX) files are not supported";
        else if (size >= 4 && memcmp(p, "RF64", 4) == 0)
            *error = "RF64 files are not supported (SKORV sizes are 32-bit)";
        else if (size >= 3 && (memcmp(p, "ID3", 3) == 0 || (p[0] == 0xFF && (p[1] & 0xE0) == 0xE0)))
            *error = "not a WAV file (it looks like an MPEG audio file)";
        else if (has_skorv_magic(p, size))
            *error = "not a WAV file (it is a SKORV file already)";
        else
            *error = "not a WAV file (no RIFF header)";
        return 0;
    }
    if (memcmp(p + 8, "WAVE", 4) != 0) {
        *error = "a RIFF file, but not WAVE (form type " + printable_id(p + 8) + ")";
        return 0;
    }
    if (size > 0xFFFFFFFFull) {
        *error = "larger than 4 GiB: SKORV sizes are 32-bit";
        return 0;
    }
    return 1;
}

/* The fmt chunk of csize bytes at off: the format, with the cbSize and extra bytes that a format
 * other than PCM must hold. */
static int read_fmt_chunk(const uint8_t *p, uint64_t size, uint64_t off, uint32_t csize,
                          WavLayout *w, std::string *error)
{
    if (csize < 16) {
        *error = "the fmt chunk is too short (" + std::to_string(csize) + " bytes)";
        return 0;
    }
    // csize comes from the file and can be as large as 0xFFFFFFFF; the sum is taken in 64 bits and
    // cannot wrap.
    if (off + 8 + csize > size) {
        *error = "the file ends inside its fmt chunk";
        return 0;
    }
    w->fmt_offset = (uint32_t)(off + 8);
    w->fmt_size = csize;
    memcpy(&w->format, p + off + 8, 16);
    w->format.cbSize = 0;
    if (w->format.wFormatTag == WAVE_FORMAT_PCM)
        return 1;
    if (csize < 18) {
        *error = "the fmt chunk of a " + format_tag_name(w->format.wFormatTag) +
                 " file has no cbSize field (" + std::to_string(csize) +
                 " bytes): halvex would misread the format";
        return 0;
    }
    w->format.cbSize = get_le16(p + off + 8 + 16);
    // With csize 20, a cbSize of 2 just fits (18 + 2), while 3 is refused.
    if (18u + w->format.cbSize > csize) {
        *error = "the fmt chunk's cbSize (" + std::to_string(w->format.cbSize) +
                 ") runs past the chunk (" + std::to_string(csize) + " bytes)";
        return 0;
    }
    return 1;
}

/* The data chunk whose id stands at off: the audio bytes the file holds of it. */
static void take_data_chunk(uint64_t size, uint64_t off, uint32_t csize, WavLayout *w)
{
    w->data_id_offset = (uint32_t)off;
    w->data_offset = (uint32_t)(off + 8);
    w->data_size_stored = csize;
    // Cannot go below zero: walk_chunks has checked that the 8 header bytes lie inside the file.
    // With size 1000, off 36 and csize 2000, 956 bytes are present and the data counts as
    // truncated.
    uint64_t avail = size - (off + 8);
    if (csize > avail) {
        w->data_size = (uint32_t)avail;
        w->data_truncated = 1;
    } else {
        w->data_size = csize;
    }
}

/* Walks the chunks behind "WAVE" up to the data chunk: the first must be the fmt chunk. */
static int walk_chunks(const uint8_t *p, uint64_t size, WavLayout *w, std::string *error)
{
    uint64_t off = 12;
    for (int index = 0;; index++) {
        if (off + 8 > size) {
            *error = index == 0 ? "no fmt chunk" : "no data chunk";
            return 0;
        }
        const uint8_t *id = p + off;
        uint32_t csize = get_le32(p + off + 4);
        if (index == 0 && memcmp(id, "fmt ", 4) != 0) {
            *error = "the first chunk is " + printable_id(id) +
                     ", not 'fmt ': halvex reads the format right behind \"WAVE\", so such a "
                     "file cannot be restored";
            return 0;
        }
        if (memcmp(id, "data", 4) == 0) {
            take_data_chunk(size, off, csize, w);
            return 1;
        }
        if (index == 0 && !read_fmt_chunk(p, size, off, csize, w, error))
            return 0;
        /* Chunks are padded to an even length. */
        uint64_t next = off + 8 + (uint64_t)csize + (csize & 1u);
        if (next > size) {
            *error = "no data chunk (the file ends inside the " + printable_id(id) + " chunk)";
            return 0;
        }
        // Moves on by at least 8 bytes, so the walk ends; a chunk of 5 bytes at 36 leads to 50.
        off = next;
    }
}

int parse_wav(const uint8_t *p, uint64_t size, WavLayout *w, std::string *error)
{
    memset(w, 0, sizeof *w);
    if (!check_riff_form(p, size, error))
        return 0;
    w->file_size = (uint32_t)size;
    w->riff_size = get_le32(p + 4);
    // Widened first, since a stored size near 0xFFFFFFFF would wrap in 32 bits. A mismatch is only
    // recorded, not refused.
    w->riff_size_wrong = (uint64_t)w->riff_size + 8 != size;
    w->header_offset = 8;
    if (!walk_chunks(p, size, w, error))
        return 0;
    w->header_length = w->data_id_offset + 4 - w->header_offset;
    // The pad byte of an odd-sized data chunk counts as trailer: 5 audio bytes at 44 in a file of
    // 50 leave a trailer of 1 byte at 49.
    w->trailer_offset = w->data_offset + w->data_size;
    w->trailer_present = w->trailer_offset < w->file_size;
    w->trailer_length = w->trailer_present ? w->file_size - w->trailer_offset : 0;
    return 1;
}

std::string format_tag_name(unsigned tag)
{
    const char *name = wave_format_tag_name(tag);
    if (name)
        return name;
    char buf[32];
    snprintf(buf, sizeof buf, "tag 0x%04x", tag);
    return buf;
}
