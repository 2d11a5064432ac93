/* The fixed header of a SKORV file: six magic bytes and six little-endian 32-bit numbers at
 * unaligned offsets, 30 bytes in all. The header block, the trailer block and the MPEG Layer-3
 * stream follow it in that order. */
#ifndef HALVEX_FORMAT_SKORV_HEADER_H
#define HALVEX_FORMAT_SKORV_HEADER_H

#include <stddef.h>
#include <stdint.h>

#define SKORV_MAGIC "SKORV" /* followed by one zero byte */
#define SKORV_MAGIC_SIZE 6u
#define PACKED_HEADER_SIZE 30u
/* The smallest SKORV file that the restorer accepts. */
#define PACKED_MIN_FILE_SIZE 46u
/* The stored trailer_length of a file without a trailer block (an empty one is stored as 0). */
#define TRAILER_ABSENT 0xFFFFFFFFu
/* Where the target format (a WAVEFORMATEX) begins inside the header block: behind "WAVE",
 * "fmt " and the fmt chunk's size. */
#define TARGET_FORMAT_OFFSET 12u

/* Where each number of the fixed header stands. */
enum PackedHeaderOffset {
    PACKED_STREAM_BYTE_RATE_OFFSET = 6,
    PACKED_LEAD_KEEP_OFFSET = 10,
    PACKED_TAIL_KEEP_OFFSET = 14,
    PACKED_TARGET_LENGTH_OFFSET = 18,
    PACKED_HEADER_LENGTH_OFFSET = 22,
    PACKED_TRAILER_LENGTH_OFFSET = 26,
};

/* The six numbers as stored: trailer_length is TRAILER_ABSENT when there is no trailer block. */
struct PackedHeaderFields {
    uint32_t stream_byte_rate;
    uint32_t lead_keep;
    uint32_t tail_keep;
    uint32_t target_length;
    uint32_t header_length;
    uint32_t trailer_length;
};

/* 1 when the size bytes at p begin with the six magic bytes. */
int has_skorv_magic(const uint8_t *p, size_t size);

/* Reads the six numbers of the fixed header at p (PACKED_HEADER_SIZE bytes); the magic is not
 * looked at. */
void read_packed_header(const uint8_t *p, PackedHeaderFields *fields);

/* Writes the magic and the six numbers into the PACKED_HEADER_SIZE bytes at out. */
void write_packed_header(uint8_t *out, const PackedHeaderFields *fields);

#endif
