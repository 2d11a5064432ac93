/*
 * Checks the packed header code in both directions against one stored byte image, then checks the
 * magic test on short, wrong and correct prefixes. The image serves as input for the reader and as
 * expected output for the writer, so an offset or byte-order mistake in either one shows.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "skorv_header.h"

namespace {

/* A fixed header as stored, field by field. */
const uint8_t stored_header[PACKED_HEADER_SIZE] = {
    'S',  'K',  'O',  'R',  'V', 0, 0x80, 0x3E, 0x00, 0x00, /* stream_byte_rate 16000 */
    0x01, 0x02, 0x00, 0x00,                                 /* lead_keep 0x201 */
    0x03, 0x00, 0x00, 0x80,                                 /* tail_keep 0x80000003 */
    0x10, 0x27, 0x00, 0x00,                                 /* target_length 10000 */
    0x2C, 0x00, 0x00, 0x00,                                 /* header_length 44 */
    0xFF, 0xFF, 0xFF, 0xFF,                                 /* trailer_length: absent */
};

TEST(SkorvHeader, FieldsStandAtTheirOffsetsInBothDirections)
{
    // The stored numbers are little-endian: 0x10, 0x27, 0, 0 reads as 0x2710, which is 10000. The
    // tail_keep value has its top bit set, so a reader that loses bit 31 fails here.
    PackedHeaderFields f;
    read_packed_header(stored_header, &f);
    EXPECT_EQ(f.stream_byte_rate, 16000u);
    EXPECT_EQ(f.lead_keep, 0x201u);
    EXPECT_EQ(f.tail_keep, 0x80000003u);
    EXPECT_EQ(f.target_length, 10000u);
    EXPECT_EQ(f.header_length, 44u);
    EXPECT_EQ(f.trailer_length, TRAILER_ABSENT);

    uint8_t written[PACKED_HEADER_SIZE + 1];
    written[PACKED_HEADER_SIZE] = 0x5A;
    write_packed_header(written, &f);
    EXPECT_EQ(0, memcmp(written, stored_header, PACKED_HEADER_SIZE));
    EXPECT_EQ(written[PACKED_HEADER_SIZE], 0x5A) << "wrote past the header";
}

TEST(SkorvHeader, TheMagicIsAllSixBytes)
{
    struct Case {
        const char *bytes;
        size_t size;
        int magic;
    };
    // Sizes are given by hand because the magic contains a zero byte, where strlen would stop at
    // 5.
    const Case cases[] = {
        {"SKORV\0rest", 10, 1}, {"SKORV\0", 6, 1},
        {"SKORV", 5, 0}, /* too short for the zero byte */
        {"SKORVx", 6, 0},       {"SKORW\0", 6, 0},
        {"skorv\0", 6, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(has_skorv_magic((const uint8_t *)c.bytes, c.size), c.magic) << c.bytes;
}

} // namespace
