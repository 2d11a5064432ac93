/*
 * Converts the fixed header between its stored bytes and a struct of six numbers. Reader and
 * writer share one set of offsets, so what one stores the other returns unchanged, TRAILER_ABSENT
 * included; neither judges the values.
 */
#include "skorv_header.h"

#include <string.h>

#include "byte_order.h"

int has_skorv_magic(const uint8_t *p, size_t size)
{
    // The size is tested first, so short input is not read. The sixth byte compared is the
    // literal's own terminating zero.
    return size >= SKORV_MAGIC_SIZE && memcmp(p, SKORV_MAGIC, SKORV_MAGIC_SIZE) == 0;
}

void read_packed_header(const uint8_t *p, PackedHeaderFields *f)
{
    f->stream_byte_rate = get_le32(p + PACKED_STREAM_BYTE_RATE_OFFSET);
    f->lead_keep = get_le32(p + PACKED_LEAD_KEEP_OFFSET);
    f->tail_keep = get_le32(p + PACKED_TAIL_KEEP_OFFSET);
    f->target_length = get_le32(p + PACKED_TARGET_LENGTH_OFFSET);
    f->header_length = get_le32(p + PACKED_HEADER_LENGTH_OFFSET);
    f->trailer_length = get_le32(p + PACKED_TRAILER_LENGTH_OFFSET);
}

void write_packed_header(uint8_t *out, const PackedHeaderFields *f)
{
    memcpy(out, SKORV_MAGIC, SKORV_MAGIC_SIZE);
    put_le32(out + PACKED_STREAM_BYTE_RATE_OFFSET, f->stream_byte_rate);
    put_le32(out + PACKED_LEAD_KEEP_OFFSET, f->lead_keep);
    put_le32(out + PACKED_TAIL_KEEP_OFFSET, f->tail_keep);
    put_le32(out + PACKED_TARGET_LENGTH_OFFSET, f->target_length);
    put_le32(out + PACKED_HEADER_LENGTH_OFFSET, f->header_length);
    put_le32(out + PACKED_TRAILER_LENGTH_OFFSET, f->trailer_length);
}
