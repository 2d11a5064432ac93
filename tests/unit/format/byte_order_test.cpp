/*
 * Checks the little-endian and big-endian accessors against fixed byte patterns at an unaligned
 * address.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "byte_order.h"

namespace {

TEST(ByteOrder, NumbersAreReadAndWrittenInTheirOrderAtAnyAddress)
{
    // 0xAA and 0xBB are guards: comparing all six bytes later reveals a put that writes beyond its
    // own four.
    const uint8_t stored[] = {0xAA, 0x78, 0x56, 0x34, 0xF2, 0xBB};
    const uint8_t *odd = stored + 1;
    EXPECT_EQ(get_le16(odd), 0x5678u);
    EXPECT_EQ(get_le24(odd), 0x345678u);
    EXPECT_EQ(get_le32(odd), 0xF2345678u);
    EXPECT_EQ(get_be32(odd), 0x785634F2u);

    uint8_t out[6] = {0xAA, 0, 0, 0, 0, 0xBB};
    put_le32(out + 1, 0xF2345678u);
    EXPECT_EQ(0, memcmp(out, stored, sizeof out));
    put_le24(out + 1, 0x99ABCDEFu); /* the top byte is not stored */
    put_le16(out + 4, 0x1234);
    const uint8_t expected[] = {0xAA, 0xEF, 0xCD, 0xAB, 0x34, 0x12};
    EXPECT_EQ(0, memcmp(out, expected, sizeof out));
}

} // namespace
