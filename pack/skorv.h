/* The SKORV file as --info shows it, and the test that tells the packer's own files. */
#ifndef HALVEX_PACK_SKORV_H
#define HALVEX_PACK_SKORV_H

#include <stdint.h>
#include <stdio.h>

#include <string>

/* 1 when the file dir_fd/name (not a link) begins with the six magic bytes. */
int skorv_file_has_magic(int dir_fd, const char *name);

/* Prints the header fields and layout of the SKORV file held in memory. Returns 1 when it is a
 * well-formed SKORV file; else prints nothing and puts the reason in error. */
int skorv_print_info(FILE *out, const char *name, const uint8_t *bytes, uint64_t size,
                     std::string *error);

#endif
