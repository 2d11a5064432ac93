/* The built-in codec drivers. Each is one driver procedure that answers the driver protocol of
 * acmdrv.h; the codec manager lists them after the local drivers, in its own fixed order. */
#ifndef HALVEX_CODECS_BUILTIN_CODECS_H
#define HALVEX_CODECS_BUILTIN_CODECS_H

#include "acmdrv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PCM of 8, 16, 24 and 32 bits, IEEE float and WAVE_FORMAT_EXTENSIBLE, to and from 16-bit PCM. */
LRESULT pcm_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                        LPARAM lParam2);
/* A-law and mu-law. */
LRESULT g711_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                         LPARAM lParam2);
LRESULT ima_adpcm_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                              LPARAM lParam2);
LRESULT ms_adpcm_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                             LPARAM lParam2);
/* GSM 6.10 in the 65-byte WAV packing. */
LRESULT gsm610_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                           LPARAM lParam2);

#ifdef __cplusplus
}
#endif

#endif
