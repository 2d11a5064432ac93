/* The audio codec manager: audio format records, the manager's records and status codes, and
 * the operations through which programs find codec drivers, ask them about formats and run
 * conversion streams on them.
 *
 * Drivers are functions that answer the message protocol of acmdrv.h. Built-in drivers (PCM,
 * G.711, IMA ADPCM, MS ADPCM, GSM 6.10) are always present; a program adds its own with
 * acmDriverAddA, and those come first in every enumeration, newest first.
 */
#ifndef HALVEX_PLATFORM_ACM_H
#define HALVEX_PLATFORM_ACM_H

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ------------------------------------------------------------------------ */
typedef UINT MMRESULT;
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_NOTENABLED 3u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#define ACMERR_BASE 512u
#define ACMERR_NOTPOSSIBLE (ACMERR_BASE + 0u)
#define ACMERR_BUSY (ACMERR_BASE + 1u)
#define ACMERR_UNPREPARED (ACMERR_BASE + 2u)
#define ACMERR_CANCELED (ACMERR_BASE + 3u)

/* ---- audio format records (packed, little-endian as in RIFF files) ----------------------- */
#define WAVE_FORMAT_UNKNOWN 0x0000u
#define WAVE_FORMAT_PCM 0x0001u
#define WAVE_FORMAT_ADPCM 0x0002u
#define WAVE_FORMAT_IEEE_FLOAT 0x0003u
#define WAVE_FORMAT_ALAW 0x0006u
#define WAVE_FORMAT_MULAW 0x0007u
#define WAVE_FORMAT_IMA_ADPCM 0x0011u
#define WAVE_FORMAT_DVI_ADPCM WAVE_FORMAT_IMA_ADPCM
#define WAVE_FORMAT_GSM610 0x0031u
#define WAVE_FORMAT_MPEGLAYER3 0x0055u
#define WAVE_FORMAT_EXTENSIBLE 0xFFFEu

#pragma pack(push, 1)

/* 18 bytes. For WAVE_FORMAT_PCM cbSize is never read: a PCM fmt chunk often has only 16 bytes,
 * and the two bytes where cbSize would stand then belong to the next chunk's id. */
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *LPCWAVEFORMATEX;

/* MPEG Layer-3: 18 + 12 bytes. */
#define MPEGLAYER3_WFX_EXTRA_BYTES 12
#define MPEGLAYER3_ID_UNKNOWN 0
#define MPEGLAYER3_ID_MPEG 1
#define MPEGLAYER3_ID_CONSTANTFRAMESIZE 2
#define MPEGLAYER3_FLAG_PADDING_ISO 0x00000000u
#define MPEGLAYER3_FLAG_PADDING_ON 0x00000001u
#define MPEGLAYER3_FLAG_PADDING_OFF 0x00000002u
typedef struct mpeglayer3waveformat_tag {
    WAVEFORMATEX wfx;
    WORD wID;
    DWORD fdwFlags;
    WORD nBlockSize;
    WORD nFramesPerBlock;
    WORD nCodecDelay;
} MPEGLAYER3WAVEFORMAT;

/* IMA ADPCM: 18 + 2 bytes. */
typedef struct ima_adpcmwaveformat_tag {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
} IMAADPCMWAVEFORMAT;

/* MS ADPCM: 18 + 4 + 4 * wNumCoef bytes. */
typedef struct adpcmcoef_tag {
    int16_t iCoef1;
    int16_t iCoef2;
} ADPCMCOEFSET;
typedef struct adpcmwaveformat_tag {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
    WORD wNumCoef;
    ADPCMCOEFSET aCoef[1]; /* wNumCoef entries */
} ADPCMWAVEFORMAT;
#define MSADPCM_STANDARD_COEFS 7

/* GSM 6.10: 18 + 2 bytes. */
typedef struct gsm610waveformat_tag {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
} GSM610WAVEFORMAT;

/* WAVE_FORMAT_EXTENSIBLE: 18 + 22 bytes. */
typedef struct {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE;
/* Sub-format GUIDs are {tag, 0x0000, 0x0010, 80 00 00 aa 00 38 9b 71}: the first field holds the
 * plain format tag (1 for PCM, 3 for IEEE float). */

#pragma pack(pop)

/* ---- manager handles and records --------------------------------------------------------- */
typedef DWORD HACMDRIVERID; /* 0 means none */
typedef struct acm_driver_instance *HACMDRIVER;
typedef struct acm_stream *HACMSTREAM;
typedef struct acm_object *HACMOBJ; /* a HACMDRIVER or null, for acmMetrics */
typedef HACMDRIVERID *LPHACMDRIVERID;
typedef HACMDRIVER *LPHACMDRIVER;
typedef HACMSTREAM *LPHACMSTREAM;
typedef struct tWAVEFILTER WAVEFILTER, *LPWAVEFILTER;

#define ACMDRIVERDETAILS_SUPPORTF_CODEC 0x00000001u
#define ACMDRIVERDETAILS_SUPPORTF_CONVERTER 0x00000002u
#define ACMDRIVERDETAILS_SUPPORTF_FILTER 0x00000004u
#define ACMDRIVERDETAILS_SUPPORTF_LOCAL 0x40000000u
#define ACMDRIVERDETAILS_SUPPORTF_DISABLED 0x80000000u

#define ACMDRIVERDETAILS_SHORTNAME_CHARS 32
#define ACMDRIVERDETAILS_LONGNAME_CHARS 128
typedef struct tACMDRIVERDETAILSA {
    DWORD cbStruct;
    DWORD fdwSupport;  /* ACMDRIVERDETAILS_SUPPORTF_* */
    DWORD cFormatTags; /* number of format tags the driver handles */
    CHAR szShortName[ACMDRIVERDETAILS_SHORTNAME_CHARS];
    CHAR szLongName[ACMDRIVERDETAILS_LONGNAME_CHARS];
} ACMDRIVERDETAILSA, *LPACMDRIVERDETAILSA;

#define ACMFORMATDETAILS_FORMAT_CHARS 128
typedef struct tACMFORMATDETAILSA {
    DWORD cbStruct;      /* sizeof(ACMFORMATDETAILSA) */
    DWORD dwFormatIndex; /* index of the listed format within the enumeration */
    DWORD dwFormatTag;
    DWORD fdwSupport; /* ACMDRIVERDETAILS_SUPPORTF_* of the listed format */
    LPWAVEFORMATEX pwfx;
    DWORD cbwfx;
    CHAR szFormat[ACMFORMATDETAILS_FORMAT_CHARS];
} ACMFORMATDETAILSA, *LPACMFORMATDETAILSA;

#define ACMSTREAMHEADER_STATUSF_DONE 0x00010000u
#define ACMSTREAMHEADER_STATUSF_PREPARED 0x00020000u
#define ACMSTREAMHEADER_STATUSF_INQUEUE 0x00100000u
typedef struct tACMSTREAMHEADER {
    DWORD cbStruct; /* sizeof(ACMSTREAMHEADER) */
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    LPBYTE pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[10];
} ACMSTREAMHEADER, *LPACMSTREAMHEADER;

/* ---- flags ------------------------------------------------------------------------------- */
#define ACM_DRIVERADDF_NAME 0x00000001u
#define ACM_DRIVERADDF_FUNCTION 0x00000003u
#define ACM_DRIVERADDF_NOTIFYHWND 0x00000004u
#define ACM_DRIVERADDF_TYPEMASK 0x00000007u
#define ACM_DRIVERADDF_LOCAL 0x00000000u
#define ACM_DRIVERADDF_GLOBAL 0x00000008u

#define ACM_DRIVERENUMF_NOLOCAL 0x40000000u
#define ACM_DRIVERENUMF_DISABLED 0x80000000u

#define ACM_METRIC_COUNT_DRIVERS 1u
#define ACM_METRIC_COUNT_LOCAL_DRIVERS 5u
#define ACM_METRIC_MAX_SIZE_FORMAT 50u

#define ACM_FORMATENUMF_WFORMATTAG 0x00010000u
#define ACM_FORMATENUMF_NCHANNELS 0x00020000u
#define ACM_FORMATENUMF_NSAMPLESPERSEC 0x00040000u
#define ACM_FORMATENUMF_WBITSPERSAMPLE 0x00080000u
#define ACM_FORMATENUMF_CONVERT 0x00100000u
#define ACM_FORMATENUMF_SUGGEST 0x00200000u

#define ACM_FORMATSUGGESTF_WFORMATTAG 0x00010000u
#define ACM_FORMATSUGGESTF_NCHANNELS 0x00020000u
#define ACM_FORMATSUGGESTF_NSAMPLESPERSEC 0x00040000u
#define ACM_FORMATSUGGESTF_WBITSPERSAMPLE 0x00080000u
#define ACM_FORMATSUGGESTF_TYPEMASK 0x00FF0000u

#define ACM_STREAMOPENF_QUERY 0x00000001u
#define ACM_STREAMOPENF_ASYNC 0x00000002u
#define ACM_STREAMOPENF_NONREALTIME 0x00000004u

#define ACM_STREAMSIZEF_SOURCE 0x00000000u
#define ACM_STREAMSIZEF_DESTINATION 0x00000001u

#define ACM_STREAMCONVERTF_BLOCKALIGN 0x00000004u
#define ACM_STREAMCONVERTF_START 0x00000010u
#define ACM_STREAMCONVERTF_END 0x00000020u

/* ---- callbacks --------------------------------------------------------------------------- */
typedef BOOL (*ACMDRIVERENUMCB)(HACMDRIVERID hadid, DWORD_PTR dwInstance, DWORD fdwSupport);
typedef BOOL (*ACMFORMATENUMCBA)(HACMDRIVERID hadid, LPACMFORMATDETAILSA pafd, DWORD_PTR dwInstance,
                                 DWORD fdwSupport);

/* ---- operations -------------------------------------------------------------------------- */
/* With ACM_DRIVERADDF_FUNCTION, lParam is the driver's DRIVERPROC (acmdrv.h) and hinstModule the
 * module it lives in. The manager sends DRV_LOAD and ACMDM_DRIVER_DETAILS; a driver that fails
 * either is refused. */
MMRESULT acmDriverAddA(LPHACMDRIVERID phadid, HINSTANCE hinstModule, LPARAM lParam,
                       DWORD dwPriority, DWORD fdwAdd);
MMRESULT acmDriverRemove(HACMDRIVERID hadid, DWORD fdwRemove);
/* Calls fnCallback synchronously once per enabled driver (local ones first, newest first, then
 * the built-in ones) until it returns 0. */
MMRESULT acmDriverEnum(ACMDRIVERENUMCB fnCallback, DWORD_PTR dwInstance, DWORD fdwEnum);
MMRESULT acmDriverDetailsA(HACMDRIVERID hadid, LPACMDRIVERDETAILSA padd, DWORD fdwDetails);
MMRESULT acmDriverOpen(LPHACMDRIVER phad, HACMDRIVERID hadid, DWORD fdwOpen);
MMRESULT acmDriverClose(HACMDRIVER had, DWORD fdwClose);
/* Driver-specific messages (uMsg >= ACMDM_USER) go to the driver as they are. */
LRESULT acmDriverMessage(HACMDRIVER had, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
/* hao: a HACMDRIVER, or null for the whole manager. For ACM_METRIC_MAX_SIZE_FORMAT pMetric is a
 * DWORD*. */
MMRESULT acmMetrics(HACMOBJ hao, UINT uMetric, LPVOID pMetric);
/* With ACM_FORMATENUMF_CONVERT: pafd->pwfx holds the format to convert from; every format of
 * pafd->dwFormatTag that it converts to is written into pafd->pwfx and handed to fnCallback. A
 * callback result of 0 ends the enumeration with status 0, the accepted format left in pwfx.
 * had: the driver to ask, or null for every driver. */
MMRESULT acmFormatEnumA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, ACMFORMATENUMCBA fnCallback,
                        DWORD_PTR dwInstance, DWORD fdwEnum);
/* With ACM_FORMATDETAILSF_FORMAT, the only query served: describes the format in pafd->pwfx
 * (cbwfx bytes, at least a WAVEFORMATEX) in szFormat, for example "PCM, 44100 Hz, 16 bit,
 * stereo" or "IMA ADPCM, 22050 Hz, 44 kbit/s, mono", and sets dwFormatTag. had: a driver handle
 * or null; the manager describes the format itself and asks no driver. */
#define ACM_FORMATDETAILSF_FORMAT 0x00000001u
MMRESULT acmFormatDetailsA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, DWORD fdwDetails);
MMRESULT acmFormatSuggest(HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest);
MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc,
                       LPWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize);
/* A header is prepared for its buffers: converting it needs the same pbSrc and pbDst and lengths
 * no longer than at preparation (prepare it again after changing them). */
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare);
/* Synchronous. Converts as much of cbSrcLength as fits in cbDstLength and sets cbSrcLengthUsed
 * and cbDstLengthUsed exactly. With ACM_STREAMCONVERTF_BLOCKALIGN only whole source blocks are
 * taken; with ACM_STREAMCONVERTF_END the driver flushes all it holds. */
MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert);
/* Driver-specific messages to the driver of an open stream; the driver receives the stream's
 * ACMDRVSTREAMINSTANCE as lParam1 and an ACMDRVSTREAMMESSAGE (acmdrv.h) as lParam2. */
LRESULT acmStreamMessage(HACMSTREAM has, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

#ifdef __cplusplus
}
#endif

#endif
