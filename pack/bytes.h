/* Little-endian byte access and the SKORV magic, for the packer. */
#ifndef HALVEX_PACK_BYTES_H
#define HALVEX_PACK_BYTES_H

#include <stdint.h>

/* Reads and writes integers one byte at a time, lowest byte first, so neither the host's byte
   order nor the pointer's alignment matters. */
#define SKORV_MAGIC_BYTES "SKORV\0"

static inline uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint16_t get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static inline void put_le32(uint8_t *p, uint32_t v)
{
    /* 0x01020304 is stored as 04 03 02 01. */
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

#endif
