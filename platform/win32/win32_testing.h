/* Fault injection for tests of the components built on the platform layer.
 *
 * Each hook arms a counter that lets a number of further calls succeed and makes every later
 * call fail, as the call fails for real (null or FALSE, with GetLastError set). Counting starts
 * at the hook call; a negative argument disarms it. Unarmed hooks cost one relaxed load. */
#ifndef HALVEX_PLATFORM_WIN32_TESTING_H
#define HALVEX_PLATFORM_WIN32_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* The (n+1)-th and later GlobalAlloc calls fail with ERROR_NOT_ENOUGH_MEMORY. */
void win32_fail_global_alloc_after(long n);
/* The (n+1)-th and later CreateFileA calls fail (ERROR_ACCESS_DENIED). */
void win32_fail_create_file_after(long n);
/* The (n+1)-th and later CreateFileMappingA calls fail (ERROR_NOT_ENOUGH_MEMORY). */
void win32_fail_file_mapping_after(long n);
/* The (n+1)-th and later GetTempFileNameA calls fail and return 0 (ERROR_ACCESS_DENIED). */
void win32_fail_temp_file_name_after(long n);
/* The (n+1)-th and later FlushFileBuffers calls fail (EIO). */
void win32_fail_flush_after(long n);
/* WriteFile writes n more bytes in all, then behaves as on a full disk: the write that crosses
 * the budget writes what fits, reports it, and fails with ENOSPC; later writes write nothing. */
void win32_fail_write_after_bytes(long long n);
/* With 1, the file system is taken to make no unnamed files: delete-on-close files are made as
 * named stand-ins, as on file systems without them; 0 turns it back. */
void win32_refuse_unnamed_files(int on);
/* Turns the directory search's reading ahead of subdirectories off (0) or back on; it is on
 * by default. Turning it off drops what was read ahead. */
void win32_read_ahead(int on);
/* Disarms every hook. */
void win32_testing_reset(void);

#ifdef __cplusplus
}
#endif

#endif
