/* Codec and format negotiation: the decode format, the codec driver and the stream's format. */
#include "negotiate.h"

#include <stdlib.h>
#include <string.h>

#define SUGGEST_TAG_CHANNELS_RATE                                                                  \
    (ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |                                \
     ACM_FORMATSUGGESTF_NSAMPLESPERSEC)

int suggest_pcm_format(const WAVEFORMATEX *target_format, WAVEFORMATEX *decode_format)
{
    memset(decode_format, 0, sizeof(WAVEFORMATEX));
    decode_format->wFormatTag = WAVE_FORMAT_PCM;
    decode_format->nChannels = target_format->nChannels;
    decode_format->nSamplesPerSec = target_format->nSamplesPerSec;
    MMRESULT status = acmFormatSuggest(NULL, (LPWAVEFORMATEX)target_format, decode_format,
                                       sizeof(WAVEFORMATEX), SUGGEST_TAG_CHANNELS_RATE);
    return status == MMSYSERR_NOERROR && decode_format->wFormatTag == WAVE_FORMAT_PCM;
}

/* The largest format size of a driver handle (null: the whole manager), at least 18. */
static DWORD largest_format_size(HACMDRIVER handle)
{
    DWORD size = 0;
    acmMetrics((HACMOBJ)handle, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    return size < sizeof(WAVEFORMATEX) ? (DWORD)sizeof(WAVEFORMATEX) : size;
}

static void prepare_details(ACMFORMATDETAILSA *details, WAVEFORMATEX *format, DWORD size, WORD tag)
{
    memset(details, 0, sizeof *details);
    details->cbStruct = sizeof *details;
    details->pwfx = format;
    details->cbwfx = size;
    details->dwFormatTag = tag;
}

/* A search for a codec format of the tag, converting from the reference's first 18 bytes, under
 * a byte-rate ceiling (0: none); no driver is found yet. */
static void begin_search(FormatSearch *search, WORD format_tag, const WAVEFORMATEX *reference,
                         DWORD ceiling_bps)
{
    memset(search, 0, sizeof *search);
    search->found_driver = 0;
    search->required_support = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    search->wanted_tag = format_tag;
    memcpy(&search->reference, reference, sizeof(WAVEFORMATEX));
    search->ceiling_bps = ceiling_bps;
}

HACMDRIVERID find_codec_driver(WORD format_tag, const WAVEFORMATEX *reference)
{
    FormatSearch search;
    begin_search(&search, format_tag, reference, 0);
    if (acmDriverEnum(driver_enum_callback, (DWORD_PTR)&search, 0) != MMSYSERR_NOERROR)
        return 0;
    return search.found_driver;
}

/* One driver of the driver search. A driver that cannot be opened, a failed listing and a
 * scratch format that cannot be allocated all end the search with no driver. */
BOOL driver_enum_callback(HACMDRIVERID driver, DWORD_PTR instance, DWORD support)
{
    (void)support;
    FormatSearch *search = (FormatSearch *)instance;
    HACMDRIVER handle = NULL;
    if (acmDriverOpen(&handle, driver, 0) != MMSYSERR_NOERROR)
        return 0;
    DWORD size = largest_format_size(handle);
    WAVEFORMATEX *scratch = (WAVEFORMATEX *)malloc(size);
    if (scratch == NULL) {
        acmDriverClose(handle, 0);
        return 0;
    }
    memset(scratch, 0, size);
    memcpy(scratch, &search->reference, sizeof(WAVEFORMATEX));
    scratch->cbSize = (WORD)(size - sizeof(WAVEFORMATEX));

    ACMFORMATDETAILSA details;
    prepare_details(&details, scratch, size, search->wanted_tag);
    MMRESULT status =
        acmFormatEnumA(handle, &details, format_enum_callback, instance, ACM_FORMATENUMF_CONVERT);
    free(scratch);
    acmDriverClose(handle, 0);
    return search->found_driver == 0 && status == MMSYSERR_NOERROR;
}

/* One listed format: the first with the wanted tag and support, and under a ceiling with the
 * reference's channels and rate and a byte rate not above the ceiling, is accepted. */
BOOL format_enum_callback(HACMDRIVERID driver, LPACMFORMATDETAILSA details, DWORD_PTR instance,
                          DWORD support)
{
    (void)support;
    FormatSearch *search = (FormatSearch *)instance;
    const WAVEFORMATEX *format = details->pwfx;
    if (search->ceiling_bps != 0) {
        if (format->nAvgBytesPerSec > search->ceiling_bps >> 3 ||
            format->nSamplesPerSec != search->reference.nSamplesPerSec ||
            format->nChannels != search->reference.nChannels)
            return 1;
    }
    if (details->dwFormatTag != (DWORD)search->wanted_tag)
        return 1;
    if ((details->fdwSupport & search->required_support) == 0)
        return 1;
    search->found_driver = driver;
    return 0;
}

DWORD max_format_size(HACMDRIVERID driver)
{
    HACMDRIVER handle = NULL;
    if (acmDriverOpen(&handle, driver, 0) != MMSYSERR_NOERROR)
        handle = NULL;
    DWORD size = largest_format_size(handle);
    if (handle != NULL)
        acmDriverClose(handle, 0);
    return size;
}

WAVEFORMATEX *find_codec_format(HACMDRIVERID driver, WORD format_tag, WAVEFORMATEX *buffer,
                                DWORD size, DWORD ceiling_bps)
{
    HACMDRIVER handle = NULL;
    if (acmDriverOpen(&handle, driver, 0) != MMSYSERR_NOERROR)
        return NULL;
    FormatSearch search;
    begin_search(&search, format_tag, buffer, ceiling_bps);

    ACMFORMATDETAILSA details;
    prepare_details(&details, buffer, size, format_tag);
    MMRESULT status = acmFormatEnumA(handle, &details, format_enum_callback, (DWORD_PTR)&search,
                                     ACM_FORMATENUMF_CONVERT);
    acmDriverClose(handle, 0);
    if (search.found_driver != 0 && status == MMSYSERR_NOERROR)
        return buffer;
    return NULL;
}
