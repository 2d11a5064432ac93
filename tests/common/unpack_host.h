/* The stand-in host of a restore (unpack_reports.h), over the conversion's (stand_in_host.h):
 * reports printed and counted as the run prints and counts them, without its limit, its
 * workers or its report file. */
#ifndef HALVEX_TESTS_UNPACK_HOST_H
#define HALVEX_TESTS_UNPACK_HOST_H

#include "file_resources.h"
#include "stand_in_host.h"
#include "unpack_reports.h"

/* The messages report_error counted. */
extern int error_count;
/* What progress_start_file was last told. */
extern DWORD file_size_started, file_expected_started;

#endif
