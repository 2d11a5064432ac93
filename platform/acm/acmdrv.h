/* The message protocol between the codec manager and its codec drivers.
 *
 * A driver is one function of the DRIVERPROC form. The manager validates every argument and
 * flag before it sends a message, so a driver may trust the pointers it receives; the format
 * records it receives come from users' files, though, and a driver checks every field it uses.
 *
 * Life of a driver:
 *   DRV_LOAD          once, when the driver is added (built-in: before its first use); then
 *                     ACMDM_DRIVER_DETAILS, both with dwDriverId 0 (no instance is open yet).
 *   DRV_OPEN          per acmDriverOpen; returns the driver's instance value, non-zero, or 0 to
 *                     refuse. Every later message of that open carries it as dwDriverId.
 *   ACMDM_* messages  on an open instance.
 *   DRV_CLOSE         per acmDriverClose; every stream of the instance is closed first.
 *   DRV_FREE          once, when the driver is removed or the process ends (may not be sent).
 *
 * Results: DRV_LOAD, DRV_FREE, DRV_OPEN and DRV_CLOSE as described; every ACMDM_* message returns
 * an MMRESULT (MMSYSERR_NOERROR on success). A message the driver does not know returns
 * MMSYSERR_NOTSUPPORTED.
 */
#ifndef HALVEX_PLATFORM_ACMDRV_H
#define HALVEX_PLATFORM_ACMDRV_H

#include "acm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct acm_driver_handle *HDRVR; /* the manager's handle of the registration */

typedef LRESULT (*DRIVERPROC)(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                              LPARAM lParam2);

/* The built-in drivers, in the order in which they follow the local drivers; their number. The
 * codecs library (platform/codecs) provides this table, and the manager loads what it lists. */
size_t acm_builtin_driver_table(const DRIVERPROC **procs);

/* ---- driver life ------------------------------------------------------------------------- */
#define DRV_LOAD 0x0001u  /* return non-zero to accept */
#define DRV_OPEN 0x0003u  /* return the instance value, non-zero; 0 refuses the open */
#define DRV_CLOSE 0x0004u /* return non-zero */
#define DRV_FREE 0x0006u  /* return non-zero */

/* ---- manager messages -------------------------------------------------------------------- */
#define ACMDM_BASE 0x6000u

/* lParam1: LPACMDRIVERDETAILSA, cbStruct set by the manager; the driver fills the rest
 * (fdwSupport must hold ACMDRIVERDETAILS_SUPPORTF_CODEC and/or _CONVERTER). */
#define ACMDM_DRIVER_DETAILS (ACMDM_BASE + 1u)

/* lParam1: LPDWORD, receives the size in bytes of the largest format record the driver uses
 * (at least sizeof(WAVEFORMATEX)). */
#define ACMDM_FORMAT_MAX_SIZE (ACMDM_BASE + 2u)

/* lParam1: LPACMDRVFORMATLIST. The dwIndex-th format (from 0) of dwFormatTag that pwfxSrc
 * converts to through this driver, written into pwfx; fdwSupport receives that format's support
 * flags. ACMERR_NOTPOSSIBLE when there is no such format (dwIndex past the end, or pwfxSrc
 * converts to nothing of that tag); MMSYSERR_INVALPARAM when cbwfx is too small for it. The
 * order of listing is the driver's own and fixed. */
#define ACMDM_FORMAT_LIST (ACMDM_BASE + 3u)

/* lParam1: LPACMDRVFORMATSUGGEST. Fills pwfxDst with a format that pwfxSrc converts to; the
 * fields named by fdwSuggest (ACM_FORMATSUGGESTF_*) are fixed: they already hold the wanted
 * values in pwfxDst and must be kept. ACMERR_NOTPOSSIBLE when the driver has none. */
#define ACMDM_FORMAT_SUGGEST (ACMDM_BASE + 4u)

/* lParam1: LPACMDRVSTREAMINSTANCE. Checks the conversion pwfxSrc -> pwfxDst and, unless
 * fdwOpen holds ACM_STREAMOPENF_QUERY, sets up the stream's state in dwDriver.
 * ACMERR_NOTPOSSIBLE when the conversion is not served. */
#define ACMDM_STREAM_OPEN (ACMDM_BASE + 10u)

/* lParam1: LPACMDRVSTREAMINSTANCE. Releases dwDriver. */
#define ACMDM_STREAM_CLOSE (ACMDM_BASE + 11u)

/* lParam1: LPACMDRVSTREAMINSTANCE, lParam2: LPACMDRVSTREAMSIZE. With ACM_STREAMSIZEF_SOURCE:
 * the destination bytes that cbSrcLength source bytes may need; with _DESTINATION: the source
 * bytes that fill at most cbDstLength. */
#define ACMDM_STREAM_SIZE (ACMDM_BASE + 12u)

/* lParam1: LPACMDRVSTREAMINSTANCE, lParam2: LPACMDRVSTREAMHEADER. Converts as much of
 * cbSrcLength as fits into cbDstLength; sets cbSrcLengthUsed and cbDstLengthUsed exactly (the
 * source bytes it will not be offered again, the bytes it wrote). fdwConvert may hold
 * ACM_STREAMCONVERTF_BLOCKALIGN (take whole source blocks only), _START and _END (flush
 * everything held, take a final partial block). A call that can take nothing returns
 * MMSYSERR_NOERROR with both counts 0; it never loops. */
#define ACMDM_STREAM_CONVERT (ACMDM_BASE + 13u)

/* Driver-specific messages start here; acmDriverMessage passes lParam1 and lParam2 unchanged,
 * acmStreamMessage passes the stream's LPACMDRVSTREAMINSTANCE and an LPACMDRVSTREAMMESSAGE. */
#define ACMDM_USER 0x7000u

/* ---- message records --------------------------------------------------------------------- */
typedef struct tACMDRVFORMATLIST {
    DWORD cbStruct;
    LPWAVEFORMATEX pwfxSrc; /* the format to convert from (read only) */
    DWORD cbwfxSrc;
    DWORD dwFormatTag; /* the tag of the listed formats; WAVE_FORMAT_UNKNOWN: any tag */
    DWORD dwIndex;
    LPWAVEFORMATEX pwfx; /* receives the listed format */
    DWORD cbwfx;
    DWORD fdwSupport; /* receives ACMDRIVERDETAILS_SUPPORTF_* of the listed format */
} ACMDRVFORMATLIST, *LPACMDRVFORMATLIST;

typedef struct tACMDRVFORMATSUGGEST {
    DWORD cbStruct;
    DWORD fdwSuggest;
    LPWAVEFORMATEX pwfxSrc;
    DWORD cbwfxSrc;
    LPWAVEFORMATEX pwfxDst;
    DWORD cbwfxDst;
} ACMDRVFORMATSUGGEST, *LPACMDRVFORMATSUGGEST;

typedef struct tACMDRVSTREAMINSTANCE {
    DWORD cbStruct;
    LPWAVEFORMATEX pwfxSrc; /* copies owned by the manager for the stream's life */
    LPWAVEFORMATEX pwfxDst;
    DWORD_PTR dwCallback;
    DWORD_PTR dwInstance;
    DWORD fdwOpen;
    DWORD_PTR dwDriverInstance; /* the instance value DRV_OPEN returned */
    DWORD_PTR dwDriver;         /* the driver's per-stream state, set at ACMDM_STREAM_OPEN */
    HACMSTREAM has;
} ACMDRVSTREAMINSTANCE, *LPACMDRVSTREAMINSTANCE;

typedef struct tACMDRVSTREAMSIZE {
    DWORD cbStruct;
    DWORD fdwSize;
    DWORD cbSrcLength;
    DWORD cbDstLength;
} ACMDRVSTREAMSIZE, *LPACMDRVSTREAMSIZE;

typedef struct tACMDRVSTREAMHEADER {
    DWORD cbStruct;
    DWORD fdwConvert;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    LPBYTE pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
} ACMDRVSTREAMHEADER, *LPACMDRVSTREAMHEADER;

typedef struct tACMDRVSTREAMMESSAGE {
    LPARAM lParam1;
    LPARAM lParam2;
} ACMDRVSTREAMMESSAGE, *LPACMDRVSTREAMMESSAGE;

#ifdef __cplusplus
}
#endif

#endif
