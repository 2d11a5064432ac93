/* The SKORV file as the packer writes it and as --info shows it. */
#ifndef HALVEX_PACK_SKORV_H
#define HALVEX_PACK_SKORV_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "packed_format.h"

/* Fills the 30 bytes of the fixed header. trailer_present 0 stores the absent marker. */
void skorv_make_header(uint8_t out[PACKED_HEADER_SIZE], uint32_t stream_byte_rate,
                       uint32_t lead_keep, uint32_t tail_keep, uint32_t target_length,
                       uint32_t header_length, int trailer_present, uint32_t trailer_length);

/* 1 when the file dir_fd/name (not a link) begins with the six magic bytes. */
int skorv_file_has_magic(int dir_fd, const char *name);

/* Prints the header fields and layout of the SKORV file held in memory. Returns 1 when it is a
 * well-formed SKORV file; else prints nothing and puts the reason in error. */
int skorv_print_info(FILE *out, const char *name, const uint8_t *bytes, uint64_t size,
                     std::string *error);

#endif
