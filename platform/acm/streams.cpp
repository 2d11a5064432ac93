/* The codec manager's conversion streams: opening one on a driver that takes the conversion,
 * sizing, preparing headers, converting and closing. */
#include <new>
#include <stdlib.h>
#include <string.h>

#include "acm_internal.h"

// This only weeds out formats whose channel count, sample rate or block alignment is zero. The tag
// and the bits per sample are not looked at, so a driver still has to judge them.
static bool format_plausible(const WAVEFORMATEX *f)
{
    return f->nChannels != 0 && f->nSamplesPerSec != 0 && f->nBlockAlign != 0;
}

/* Offers the stream to one instance; on success without QUERY the stream is registered. */
static MMRESULT open_stream_on(acm_driver_instance *inst, bool owns, LPWAVEFORMATEX src,
                               LPWAVEFORMATEX dst, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                               DWORD fdwOpen, LPHACMSTREAM phas)
{
    acm_stream *s = new (std::nothrow) acm_stream();
    if (!s)
        return MMSYSERR_NOMEM;
    s->si.pwfxSrc = acm_copy_format(src, nullptr);
    s->si.pwfxDst = acm_copy_format(dst, nullptr);
    // Both copies are made before either is checked, so one of them may be null here. The stream
    // has no instance yet when it is freed on this path.
    if (!s->si.pwfxSrc || !s->si.pwfxDst) {
        acm_free_stream(s);
        return MMSYSERR_NOMEM;
    }
    s->inst = inst;
    s->owns_instance = owns;
    s->si.cbStruct = sizeof(ACMDRVSTREAMINSTANCE);
    s->si.dwCallback = dwCallback;
    s->si.dwInstance = dwInstance;
    s->si.fdwOpen = fdwOpen;
    // dwDriver starts at 0 and belongs to the driver. The block codecs put a pointer to their own
    // stream there on opening and read it back in later messages, so size, convert and message
    // calls must all pass this same si.
    s->si.dwDriverInstance = inst->value;
    s->si.dwDriver = 0;
    s->si.has = s;
    MMRESULT r = (MMRESULT)acm_send_to_driver(inst, ACMDM_STREAM_OPEN, (LPARAM)&s->si, 0);
    // For a query the driver's answer is the whole result, so the record is dropped even on
    // success and *phas is not written.
    if (r != MMSYSERR_NOERROR || (fdwOpen & ACM_STREAMOPENF_QUERY)) {
        acm_free_stream(s);
        return r;
    }
    // Later calls look the handle up before using it, so the stream is registered before the
    // caller gets to see it.
    acm_register_stream(s);
    *phas = s;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc,
                       LPWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen)
{
    // The handle is cleared before any check, so each failure, and a successful query too, leaves
    // the caller with null.
    if (phas)
        *phas = nullptr;
    if (fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC | ACM_STREAMOPENF_NONREALTIME))
        return MMSYSERR_INVALFLAG;
    if (fdwOpen & ACM_STREAMOPENF_ASYNC) /* conversions are synchronous */
        return MMSYSERR_NOTSUPPORTED;
    // Only a query may come without a place for the handle, as it opens nothing.
    if (!pwfxSrc || !pwfxDst || (!phas && !(fdwOpen & ACM_STREAMOPENF_QUERY)))
        return MMSYSERR_INVALPARAM;
    if (pwfltr)
        return MMSYSERR_NOTSUPPORTED;
    if (!format_plausible(pwfxSrc) || !format_plausible(pwfxDst))
        return MMSYSERR_INVALPARAM;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = acm_lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;
    // The dummy stands in when a query passes no phas. open_stream_on writes through the pointer
    // only when it is not a query.
    HACMSTREAM dummy;
    LPHACMSTREAM out = phas ? phas : &dummy;
    if (inst)
        return open_stream_on(inst, false, pwfxSrc, pwfxDst, dwCallback, dwInstance, fdwOpen, out);

    /* No driver given: the first driver that takes the conversion serves it, on an instance of
     * its own that the stream closes. */
    MMRESULT r = ACMERR_NOTPOSSIBLE;
    // Returning true from the visitor moves on to the next driver, and false ends the search. If
    // the first driver refuses and the second accepts, the first instance is closed, the second
    // stays with its stream, and a third driver is not asked.
    MMRESULT listed = acm_visit_drivers([&](acm_driver_instance *tmp) {
        MMRESULT one =
            open_stream_on(tmp, true, pwfxSrc, pwfxDst, dwCallback, dwInstance, fdwOpen, out);
        // A successful real open hands the instance over to the stream. In the other cases no
        // stream is left to close it, so it is closed here.
        if (one != MMSYSERR_NOERROR || (fdwOpen & ACM_STREAMOPENF_QUERY))
            acm_close_instance(tmp);
        // Running out of memory ends the search like a success does. Other errors are dropped, so
        // when each driver refuses the caller gets ACMERR_NOTPOSSIBLE.
        if (one == MMSYSERR_NOERROR || one == MMSYSERR_NOMEM) {
            r = one;
            return false;
        }
        return true;
    });
    return listed != MMSYSERR_NOERROR ? listed : r;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose)
{
    return acm_close_handle(fdwClose, acm_lookup_stream(has), acm_close_stream);
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize)
{
    acm_stream *s = acm_lookup_stream(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes)
        return MMSYSERR_INVALPARAM;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE && fdwSize != ACM_STREAMSIZEF_DESTINATION)
        return MMSYSERR_INVALFLAG;
    ACMDRVSTREAMSIZE sz;
    acm_clear_record(&sz);
    sz.fdwSize = fdwSize;
    // The known length goes into its own field and the driver fills in the opposite one. With
    // ACM_STREAMSIZEF_SOURCE and 1000, cbSrcLength is 1000 and the answer is read from
    // cbDstLength.
    if (fdwSize == ACM_STREAMSIZEF_SOURCE)
        sz.cbSrcLength = cbInput;
    else
        sz.cbDstLength = cbInput;
    MMRESULT r =
        (MMRESULT)acm_send_to_driver(s->inst, ACMDM_STREAM_SIZE, (LPARAM)&s->si, (LPARAM)&sz);
    // If the driver fails, *pdwOutputBytes keeps the value the caller had in it.
    if (r == MMSYSERR_NOERROR)
        *pdwOutputBytes = fdwSize == ACM_STREAMSIZEF_SOURCE ? sz.cbDstLength : sz.cbSrcLength;
    return r;
}

// The caller must hold acm_registry_lock. Headers are matched by address, so a copy of a prepared
// header does not count as prepared.
static PreparedHeader *find_prepared_locked(acm_stream *s, LPACMSTREAMHEADER pash)
{
    for (PreparedHeader *p = s->prepared; p; p = p->next)
        if (p->hdr == pash)
            return p;
    return nullptr;
}

// Preparing sends nothing to the driver. It records the buffers and lengths in the stream's list,
// and acmStreamConvert later holds the header to them.
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER) || !pash->pbSrc || !pash->pbDst)
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0)
        return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> g(acm_registry_lock);
    if (!acm_stream_valid_locked(has))
        return MMSYSERR_INVALHANDLE;
    // Preparing a header again refreshes its entry instead of adding a second one, so a single
    // unprepare always removes it. This is also how a caller can change to other buffers or longer
    // lengths.
    PreparedHeader *p = find_prepared_locked(has, pash);
    if (!p) {
        p = (PreparedHeader *)calloc(1, sizeof *p);
        if (!p)
            return MMSYSERR_NOMEM;
        p->hdr = pash;
        p->next = has->prepared;
        has->prepared = p;
    }
    p->pbSrc = pash->pbSrc;
    p->cbSrcLength = pash->cbSrcLength;
    p->pbDst = pash->pbDst;
    p->cbDstLength = pash->cbDstLength;
    pash->fdwStatus =
        (pash->fdwStatus & ~(ACMSTREAMHEADER_STATUSF_DONE | ACMSTREAMHEADER_STATUSF_INQUEUE)) |
        ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER))
        return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0)
        return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> g(acm_registry_lock);
    if (!acm_stream_valid_locked(has))
        return MMSYSERR_INVALHANDLE;
    // p points at the link that leads to the entry, so taking out the head of the list needs no
    // case of its own.
    for (PreparedHeader **p = &has->prepared; *p; p = &(*p)->next)
        if ((*p)->hdr == pash) {
            PreparedHeader *victim = *p;
            *p = victim->next;
            free(victim);
            pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
            return MMSYSERR_NOERROR;
        }
    // A header that is not in this stream's list ends up here with its status untouched, as does
    // one that was already unprepared.
    return ACMERR_UNPREPARED;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER))
        return MMSYSERR_INVALPARAM;
    if (fdwConvert &
        ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    acm_stream *s;
    {
        // The lock covers the checks only and is released before the driver runs, so a long
        // conversion does not hold up other users of the registry.
        std::lock_guard<std::mutex> g(acm_registry_lock);
        if (!acm_stream_valid_locked(has))
            return MMSYSERR_INVALHANDLE;
        s = has;
        PreparedHeader *p = find_prepared_locked(s, pash);
        // Both the list entry and the flag in the header are required, so a caller that wipes
        // fdwStatus has to prepare the header again.
        if (!p || !(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED))
            return ACMERR_UNPREPARED;
        /* The buffers must be the prepared ones, the lengths no longer than prepared. */
        if (pash->pbSrc != p->pbSrc || pash->pbDst != p->pbDst ||
            pash->cbSrcLength > p->cbSrcLength || pash->cbDstLength > p->cbDstLength)
            return MMSYSERR_INVALPARAM;
    }
    // DONE and the counts are reset before the driver is called, so the early return for
    // impossible counts leaves zeros and no DONE flag.
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    pash->cbSrcLengthUsed = 0;
    pash->cbDstLengthUsed = 0;
    ACMDRVSTREAMHEADER dh;
    acm_clear_record(&dh);
    // The driver works on a record of its own, which lets its counts be checked before they reach
    // the caller's header.
    dh.fdwConvert = fdwConvert;
    dh.pbSrc = pash->pbSrc;
    dh.cbSrcLength = pash->cbSrcLength;
    dh.pbDst = pash->pbDst;
    dh.cbDstLength = pash->cbDstLength;
    MMRESULT r =
        (MMRESULT)acm_send_to_driver(s->inst, ACMDM_STREAM_CONVERT, (LPARAM)&s->si, (LPARAM)&dh);
    if (dh.cbSrcLengthUsed > pash->cbSrcLength || dh.cbDstLengthUsed > pash->cbDstLength)
        return MMSYSERR_ERROR; /* the driver's counts cannot be trusted: report nothing used */
    // The counts are passed on even when the driver reports an error, but DONE is set only on
    // success.
    pash->cbSrcLengthUsed = dh.cbSrcLengthUsed;
    pash->cbDstLengthUsed = dh.cbDstLengthUsed;
    if (r == MMSYSERR_NOERROR)
        pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return r;
}

LRESULT acmStreamMessage(HACMSTREAM has, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    acm_stream *s = acm_lookup_stream(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    // Messages below ACMDM_USER are refused. These include the DRV_ messages that open and close
    // the driver itself.
    if (uMsg < ACMDM_USER)
        return MMSYSERR_INVALPARAM;
    // The first parameter slot is taken by the stream instance, so both of the caller's values
    // travel in this record, which lives only for the duration of the call.
    ACMDRVSTREAMMESSAGE m;
    m.lParam1 = lParam1;
    m.lParam2 = lParam2;
    return acm_send_to_driver(s->inst, uMsg, (LPARAM)&s->si, (LPARAM)&m);
}
