/*
 * Runs whole buffers through audio codecs by two routes, straight through a driver procedure and
 * through the ACM manager, and gathers the output of successive passes. Format records built here
 * or listed by drivers describe the two ends of a conversion. Both routes open a stream and step
 * through the input by the source count the codec reports, so bytes one pass leaves over start the
 * next. Output gathered before a failing pass stays in the caller's buffer.
 */
#include "codec_harness.h"

#include <algorithm>
#include <cstring>

namespace codec_harness {

Format pcm16(unsigned channels, unsigned rate)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = (WORD)channels;
    w.nSamplesPerSec = rate;
    // One frame is 2 bytes per channel: stereo at 44100 Hz gives a block of 4 bytes and 176400
    // bytes per second.
    w.nBlockAlign = (WORD)(2 * channels);
    w.nAvgBytesPerSec = rate * 2 * channels;
    w.wBitsPerSample = 16;
    return Format(&w, sizeof(w));
}

Format listed_format(DRIVERPROC proc, const Format &src, DWORD tag)
{
    uint8_t buf[256];
    memset(buf, 0, sizeof(buf));
    ACMDRVFORMATLIST l;
    memset(&l, 0, sizeof(l));
    l.cbStruct = sizeof(l);
    l.pwfxSrc = (LPWAVEFORMATEX)src.bytes.data();
    l.cbwfxSrc = src.size();
    l.dwFormatTag = tag;
    l.dwIndex = 0;
    l.pwfx = (LPWAVEFORMATEX)buf;
    l.cbwfx = sizeof(buf);
    if (proc(1, nullptr, ACMDM_FORMAT_LIST, (LPARAM)&l, 0) != MMSYSERR_NOERROR)
        return Format();
    const WAVEFORMATEX *w = (const WAVEFORMATEX *)buf;
    // cbSize counts extra bytes only outside plain PCM, so a PCM record is 18 bytes whatever that
    // field holds, while a format with cbSize 2 takes 20.
    size_t n =
        w->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEX) + w->cbSize;
    return Format(buf, n);
}

MMRESULT driver_convert(DRIVERPROC proc, const Format &src, const Format &dst, const Bytes &in,
                        Bytes *out, DWORD chunk, DWORD room)
{
    out->clear();
    DWORD_PTR inst = (DWORD_PTR)proc(0, nullptr, DRV_OPEN, 0, 0);
    ACMDRVSTREAMINSTANCE si;
    memset(&si, 0, sizeof(si));
    si.cbStruct = sizeof(si);
    // The copies give the non-const pointers that si needs, and must outlive the stream because si
    // goes with every message up to the close.
    Format s = src, d = dst;
    si.pwfxSrc = s.wfx();
    si.pwfxDst = d.wfx();
    si.fdwOpen = ACM_STREAMOPENF_NONREALTIME;
    si.dwDriverInstance = inst;
    MMRESULT r = (MMRESULT)proc(inst, nullptr, ACMDM_STREAM_OPEN, (LPARAM)&si, 0);
    // No stream exists after a failed open, so only the driver instance is closed.
    if (r != MMSYSERR_NOERROR) {
        proc(inst, nullptr, DRV_CLOSE, 0, 0);
        return r;
    }
    if (room == 0) {
        ACMDRVSTREAMSIZE sz;
        memset(&sz, 0, sizeof(sz));
        sz.cbStruct = sizeof(sz);
        sz.fdwSize = ACM_STREAMSIZEF_SOURCE;
        sz.cbSrcLength = chunk;
        if (proc(inst, nullptr, ACMDM_STREAM_SIZE, (LPARAM)&si, (LPARAM)&sz) == MMSYSERR_NOERROR)
            room = sz.cbDstLength;
        else
            room = chunk * 8;
    }
    Bytes src_buf(chunk), dst_buf(room);
    size_t consumed = 0;
    while (consumed < in.size()) {
        size_t rest = in.size() - consumed;
        // Strictly shorter, so input that is an exact multiple of chunk ends on a BLOCKALIGN pass:
        // 131072 bytes at 65536 make two full passes and no END. Empty input makes no pass at all.
        bool last = rest < chunk;
        DWORD len = last ? (DWORD)rest : chunk;
        memset(src_buf.data(), 0, chunk);
        memcpy(src_buf.data(), in.data() + consumed, len);
        ACMDRVSTREAMHEADER h;
        memset(&h, 0, sizeof(h));
        h.cbStruct = sizeof(h);
        h.fdwConvert = last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN;
        h.pbSrc = src_buf.data();
        h.cbSrcLength = len;
        h.pbDst = dst_buf.data();
        h.cbDstLength = room;
        r = (MMRESULT)proc(inst, nullptr, ACMDM_STREAM_CONVERT, (LPARAM)&si, (LPARAM)&h);
        // Check the counts before using them: a destination count above room would make the insert
        // below read past dst_buf.
        if (r == MMSYSERR_NOERROR && (h.cbSrcLengthUsed > len || h.cbDstLengthUsed > room))
            r = MMSYSERR_ERROR;
        // With nothing read and nothing written, the next pass would be the same and the loop
        // would never end. Progress on either side is enough to go on.
        if (r == MMSYSERR_NOERROR && h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0)
            r = MMSYSERR_ERROR;
        if (r != MMSYSERR_NOERROR)
            break;
        out->insert(out->end(), dst_buf.begin(), dst_buf.begin() + h.cbDstLengthUsed);
        consumed += h.cbSrcLengthUsed;
    }
    proc(inst, nullptr, ACMDM_STREAM_CLOSE, (LPARAM)&si, 0);
    proc(inst, nullptr, DRV_CLOSE, 0, 0);
    return r;
}

namespace {

// Enumeration callback: inst carries the address of the caller's vector. Each record is copied out
// of the details buffer, and TRUE asks for the next format.
BOOL keep_format(HACMDRIVERID, LPACMFORMATDETAILSA d, DWORD_PTR inst, DWORD)
{
    std::vector<Format> *v = (std::vector<Format> *)inst;
    const WAVEFORMATEX *w = d->pwfx;
    size_t n =
        w->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEX) + w->cbSize;
    Format f(w, n);
    if (w->wFormatTag == WAVE_FORMAT_PCM)
        f.wfx()->cbSize = 0;
    v->push_back(f);
    return TRUE;
}

} // namespace

std::vector<Format> manager_formats(const Format &src, DWORD tag)
{
    std::vector<Format> v;
    DWORD max_size = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &max_size) != MMSYSERR_NOERROR)
        return v;
    // The buffer carries the source format in and the listed formats out, so it must hold the
    // larger of the two.
    Bytes buf(std::max<size_t>(max_size, src.size()));
    memcpy(buf.data(), src.bytes.data(), src.size());
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof(d));
    d.cbStruct = sizeof(d);
    d.pwfx = (LPWAVEFORMATEX)buf.data();
    d.cbwfx = (DWORD)buf.size();
    d.dwFormatTag = tag;
    if (acmFormatEnumA(nullptr, &d, keep_format, (DWORD_PTR)&v, ACM_FORMATENUMF_CONVERT) !=
        MMSYSERR_NOERROR)
        v.clear();
    return v;
}

MMRESULT manager_convert(const Format &src, const Format &dst, const Bytes &in, Bytes *out,
                         DWORD chunk)
{
    out->clear();
    Format s = src, d = dst;
    HACMSTREAM has = nullptr;
    MMRESULT r =
        acmStreamOpen(&has, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (r != MMSYSERR_NOERROR)
        return r;
    // Computed in double because 65536 * 176400 overflows 32 bits. Going from 176400 to 88200
    // bytes per second, a 65536-byte chunk gets 49152 bytes of room.
    double room_d = (double)chunk * d.wfx()->nAvgBytesPerSec / s.wfx()->nAvgBytesPerSec * 3.0 / 2.0;
    DWORD room = (DWORD)room_d;
    Bytes src_buf(chunk), dst_buf(room ? room : 1);
    ACMSTREAMHEADER h;
    memset(&h, 0, sizeof(h));
    h.cbStruct = sizeof(h);
    h.pbSrc = src_buf.data();
    h.cbSrcLength = chunk;
    h.pbDst = dst_buf.data();
    h.cbDstLength = room;
    r = acmStreamPrepareHeader(has, &h, 0);
    size_t consumed = 0;
    while (r == MMSYSERR_NOERROR && consumed < in.size()) {
        size_t rest = in.size() - consumed;
        bool last = rest < chunk;
        if (last) {
            // A prepared header is tied to its lengths, so it is unprepared with the old length
            // before the shorter one is set and prepared.
            acmStreamUnprepareHeader(has, &h, 0);
            h.cbSrcLength = (DWORD)rest;
            acmStreamPrepareHeader(has, &h, 0);
        }
        memset(src_buf.data(), 0, chunk);
        memcpy(src_buf.data(), in.data() + consumed, last ? rest : chunk);
        r = acmStreamConvert(has, &h,
                             last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN);
        if (r == MMSYSERR_NOERROR && h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0)
            r = MMSYSERR_ERROR;
        if (r != MMSYSERR_NOERROR)
            break;
        out->insert(out->end(), dst_buf.begin(), dst_buf.begin() + h.cbDstLengthUsed);
        consumed += h.cbSrcLengthUsed;
    }
    // The header must be released while the stream is still open.
    acmStreamUnprepareHeader(has, &h, 0);
    acmStreamClose(has, 0);
    return r;
}

} // namespace codec_harness
