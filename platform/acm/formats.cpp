/* The codec manager's format calls: the details and description of a format, the listing of the
 * formats that one converts to, driver by driver, and the suggestion of a format. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acm_internal.h"
#include "wave_format.h"

DWORD acm_format_bytes(const WAVEFORMATEX *f)
{
    if (f->wFormatTag == WAVE_FORMAT_PCM)
        return 16;
    return (DWORD)sizeof(WAVEFORMATEX) + f->cbSize;
}

LPWAVEFORMATEX acm_copy_format(const WAVEFORMATEX *f, DWORD *size_out)
{
    DWORD n = acm_format_bytes(f);
    DWORD size = n < sizeof(WAVEFORMATEX) ? (DWORD)sizeof(WAVEFORMATEX) : n;
    LPWAVEFORMATEX c = (LPWAVEFORMATEX)calloc(1, size);
    if (!c)
        return nullptr;
    memcpy(c, f, n);
    if (size_out)
        *size_out = size;
    return c;
}

/* A short description such as "PCM, 44100 Hz, 16 bit, stereo" or
 * "MPEG Layer-3, 44100 Hz, 128 kbit/s, stereo". */
static void describe_format(const WAVEFORMATEX *f, char *out, size_t size)
{
    char tag[24];
    const char *name = wave_format_tag_name(f->wFormatTag);
    if (name)
        snprintf(tag, sizeof tag, "%s", name);
    else
        snprintf(tag, sizeof tag, "Format 0x%04X", (unsigned)f->wFormatTag);
    char chans[24];
    if (f->nChannels == 1)
        snprintf(chans, sizeof chans, "mono");
    else if (f->nChannels == 2)
        snprintf(chans, sizeof chans, "stereo");
    else
        snprintf(chans, sizeof chans, "%u channels", (unsigned)f->nChannels);
    bool plain = f->wFormatTag == WAVE_FORMAT_PCM || f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                 f->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (plain || f->nAvgBytesPerSec == 0)
        snprintf(out, size, "%s, %lu Hz, %u bit, %s", tag, (unsigned long)f->nSamplesPerSec,
                 (unsigned)f->wBitsPerSample, chans);
    else
        snprintf(out, size, "%s, %lu Hz, %lu kbit/s, %s", tag, (unsigned long)f->nSamplesPerSec,
                 (unsigned long)((f->nAvgBytesPerSec * 8ull + 500) / 1000), chans);
}

enum ListOutcome { LIST_DONE, LIST_STOPPED, LIST_FAILED };

/* Lists, through one instance, the formats of `tag` that `ref` converts to and hands each to the
 * callback. *status receives the driver's error for LIST_FAILED. */
static ListOutcome list_formats(acm_driver_instance *inst, LPWAVEFORMATEX ref, DWORD ref_size,
                                DWORD tag, LPACMFORMATDETAILSA pafd, LPWAVEFORMATEX pwfx,
                                DWORD cbwfx, ACMFORMATENUMCBA cb, DWORD_PTR dwInstance,
                                MMRESULT *status)
{
    /* A bound on one driver's listing, so a driver that never says "no more" cannot hang us. */
    const DWORD max_formats = 65536;
    HACMDRIVERID id = inst->drv->id;
    for (DWORD index = 0; index < max_formats; index++) {
        ACMDRVFORMATLIST list;
        acm_clear_record(&list);
        list.pwfxSrc = ref;
        list.cbwfxSrc = ref_size;
        list.dwFormatTag = tag;
        list.dwIndex = index;
        list.pwfx = pwfx;
        list.cbwfx = cbwfx;
        MMRESULT r = (MMRESULT)acm_send_to_driver(inst, ACMDM_FORMAT_LIST, (LPARAM)&list, 0);
        if (r == ACMERR_NOTPOSSIBLE)
            return LIST_DONE;
        if (r != MMSYSERR_NOERROR) {
            *status = r;
            return LIST_FAILED;
        }
        pafd->pwfx = pwfx;
        pafd->cbwfx = cbwfx;
        pafd->dwFormatIndex = index;
        pafd->dwFormatTag = pwfx->wFormatTag;
        pafd->fdwSupport = list.fdwSupport;
        describe_format(pwfx, pafd->szFormat, sizeof pafd->szFormat);
        if (!cb(id, pafd, dwInstance, list.fdwSupport))
            return LIST_STOPPED;
        if (!acm_lookup_instance(inst)) { /* the callback closed the handle */
            *status = MMSYSERR_INVALHANDLE;
            return LIST_FAILED;
        }
    }
    return LIST_DONE;
}

MMRESULT acmFormatDetailsA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, DWORD fdwDetails)
{
    if (fdwDetails != ACM_FORMATDETAILSF_FORMAT)
        return MMSYSERR_INVALFLAG;
    if (!pafd || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx ||
        pafd->cbwfx < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    if (had && !acm_lookup_instance(had))
        return MMSYSERR_INVALHANDLE;
    pafd->dwFormatTag = pafd->pwfx->wFormatTag;
    describe_format(pafd->pwfx, pafd->szFormat, sizeof pafd->szFormat);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnumA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, ACMFORMATENUMCBA fnCallback,
                        DWORD_PTR dwInstance, DWORD fdwEnum)
{
    if (!pafd || !fnCallback || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx ||
        pafd->cbwfx < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_FORMATENUMF_WFORMATTAG | ACM_FORMATENUMF_NCHANNELS |
                        ACM_FORMATENUMF_NSAMPLESPERSEC | ACM_FORMATENUMF_WBITSPERSAMPLE |
                        ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST;
    if (fdwEnum & ~known)
        return MMSYSERR_INVALFLAG;
    if (fdwEnum != ACM_FORMATENUMF_CONVERT) /* only the conversion listing is served */
        return MMSYSERR_NOTSUPPORTED;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = acm_lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;

    LPWAVEFORMATEX pwfx = pafd->pwfx;
    DWORD cbwfx = pafd->cbwfx;
    DWORD tag = pafd->dwFormatTag;
    if (acm_format_bytes(pwfx) > cbwfx)
        return MMSYSERR_INVALPARAM;
    /* The reference is copied before the listing overwrites the buffer. A PCM reference keeps
     * its cbSize bytes as the caller wrote them (cbwfx >= 18 makes them readable), though they
     * carry no meaning; the copy has room for them anyway, so a driver that wrongly reads
     * cbSize extra bytes stays inside it. */
    DWORD ref_size;
    LPWAVEFORMATEX ref;
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM) {
        ref_size = sizeof(WAVEFORMATEX);
        ref = (LPWAVEFORMATEX)calloc(1, sizeof(WAVEFORMATEX) + pwfx->cbSize);
        if (ref)
            memcpy(ref, pwfx, sizeof(WAVEFORMATEX));
    } else {
        ref = acm_copy_format(pwfx, &ref_size);
    }
    if (!ref)
        return MMSYSERR_NOMEM;

    MMRESULT status = MMSYSERR_NOERROR;
    if (inst) {
        if (list_formats(inst, ref, ref_size, tag, pafd, pwfx, cbwfx, fnCallback, dwInstance,
                         &status) != LIST_FAILED)
            status = MMSYSERR_NOERROR;
    } else {
        /* Every driver in order; one that cannot be opened or fails its listing is passed by. */
        status = acm_visit_drivers([&](acm_driver_instance *tmp) {
            MMRESULT ignored;
            ListOutcome o = list_formats(tmp, ref, ref_size, tag, pafd, pwfx, cbwfx, fnCallback,
                                         dwInstance, &ignored);
            if (acm_lookup_instance(tmp))
                acm_close_instance(tmp);
            return o != LIST_STOPPED;
        });
    }
    free(ref);
    return status;
}

/* Asks one instance for a suggestion into a scratch copy of the destination; on success the
 * fields that fdwSuggest fixes must have been kept, and the result goes to pwfxDst. */
static MMRESULT suggest_with(acm_driver_instance *inst, LPWAVEFORMATEX src, DWORD src_size,
                             LPWAVEFORMATEX pwfxDst, DWORD cbwfxDst, DWORD fdwSuggest)
{
    LPWAVEFORMATEX scratch = (LPWAVEFORMATEX)malloc(cbwfxDst);
    if (!scratch)
        return MMSYSERR_NOMEM;
    memcpy(scratch, pwfxDst, cbwfxDst);
    ACMDRVFORMATSUGGEST s;
    acm_clear_record(&s);
    s.fdwSuggest = fdwSuggest;
    s.pwfxSrc = src;
    s.cbwfxSrc = src_size;
    s.pwfxDst = scratch;
    s.cbwfxDst = cbwfxDst;
    MMRESULT r = (MMRESULT)acm_send_to_driver(inst, ACMDM_FORMAT_SUGGEST, (LPARAM)&s, 0);
    if (r == MMSYSERR_NOERROR) {
        bool kept = (!(fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) ||
                     scratch->wFormatTag == pwfxDst->wFormatTag) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_NCHANNELS) ||
                     scratch->nChannels == pwfxDst->nChannels) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) ||
                     scratch->nSamplesPerSec == pwfxDst->nSamplesPerSec) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) ||
                     scratch->wBitsPerSample == pwfxDst->wBitsPerSample);
        if (kept)
            memcpy(pwfxDst, scratch, cbwfxDst);
        else
            r = ACMERR_NOTPOSSIBLE;
    }
    free(scratch);
    return r;
}

MMRESULT acmFormatSuggest(HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest)
{
    if (!pwfxSrc || !pwfxDst || cbwfxDst < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                        ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
    if (fdwSuggest & ~known)
        return MMSYSERR_INVALFLAG;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = acm_lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;
    DWORD src_size;
    LPWAVEFORMATEX src = acm_copy_format(pwfxSrc, &src_size);
    if (!src)
        return MMSYSERR_NOMEM;
    MMRESULT r = ACMERR_NOTPOSSIBLE;
    if (inst) {
        r = suggest_with(inst, src, src_size, pwfxDst, cbwfxDst, fdwSuggest);
    } else {
        /* The first driver that can suggest answers. */
        MMRESULT listed = acm_visit_drivers([&](acm_driver_instance *tmp) {
            MMRESULT one = suggest_with(tmp, src, src_size, pwfxDst, cbwfxDst, fdwSuggest);
            acm_close_instance(tmp);
            if (one == MMSYSERR_NOERROR || one == MMSYSERR_NOMEM) {
                r = one;
                return false;
            }
            return true;
        });
        if (listed != MMSYSERR_NOERROR)
            r = listed;
    }
    free(src);
    return r;
}
