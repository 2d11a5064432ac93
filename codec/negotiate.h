/* Codec and format negotiation. */
#ifndef HALVEX_CODEC_NEGOTIATE_H
#define HALVEX_CODEC_NEGOTIATE_H

#include "codec_manager.h"

/* The record one search hands to the enumeration callbacks. */
struct FormatSearch {
    DWORD found_driver;     /* HACMDRIVERID of the accepted format, 0 while none */
    DWORD required_support; /* ACMDRIVERDETAILS_SUPPORTF_CODEC */
    WORD wanted_tag;
    WAVEFORMATEX reference; /* the format to convert from, 18 bytes */
    DWORD ceiling_bps;      /* byte-rate ceiling in bits per second, 0: none */
};

/* Fills *decode_format (18 bytes) with a PCM format of the target's channels and rate: 1, or 0. */
int suggest_pcm_format(const WAVEFORMATEX *target_format, WAVEFORMATEX *decode_format);
HACMDRIVERID find_codec_driver(WORD format_tag, const WAVEFORMATEX *reference);
DWORD max_format_size(HACMDRIVERID driver);
/* The buffer holding the accepted format, or null. */
WAVEFORMATEX *find_codec_format(HACMDRIVERID driver, WORD format_tag, WAVEFORMATEX *buffer,
                                DWORD size, DWORD ceiling_bps);
BOOL driver_enum_callback(HACMDRIVERID driver, DWORD_PTR instance, DWORD support);
BOOL format_enum_callback(HACMDRIVERID driver, LPACMFORMATDETAILSA details, DWORD_PTR instance,
                          DWORD support);

#endif
