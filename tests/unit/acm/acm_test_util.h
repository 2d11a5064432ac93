/* Helpers for the codec-manager tests: format records and running a whole conversion. */
#ifndef HALVEX_TESTS_ACM_TEST_UTIL_H
#define HALVEX_TESTS_ACM_TEST_UTIL_H

#include <string.h>

#include <algorithm>
#include <vector>

#include "acm.h"
#include "acmdrv.h"

inline WAVEFORMATEX make_wfx(WORD tag, WORD channels, DWORD rate, WORD bits, WORD block = 0)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof w);
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = block ? block : (WORD)(channels * (bits / 8));
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

inline WAVEFORMATEXTENSIBLE make_ext(WORD channels, DWORD rate, WORD container, WORD valid,
                                     DWORD sub_tag)
{
    WAVEFORMATEXTENSIBLE e;
    memset(&e, 0, sizeof e);
    e.Format = make_wfx(WAVE_FORMAT_EXTENSIBLE, channels, rate, container);
    e.Format.cbSize = 22;
    e.Samples.wValidBitsPerSample = valid;
    e.dwChannelMask = channels == 1 ? 4 : 3;
    e.SubFormat.Data1 = sub_tag;
    e.SubFormat.Data2 = 0;
    e.SubFormat.Data3 = 0x10;
    const BYTE tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    memcpy(e.SubFormat.Data4, tail, 8);
    return e;
}

/* A prepared header over the given buffers. */
inline ACMSTREAMHEADER make_header(BYTE *src, DWORD src_len, BYTE *dst, DWORD dst_len)
{
    ACMSTREAMHEADER h;
    memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    h.pbSrc = src;
    h.cbSrcLength = src_len;
    h.pbDst = dst;
    h.cbDstLength = dst_len;
    return h;
}

/* Converts `in` on a stream opened with a null driver handle, offering the source in pieces of
 * `src_step` bytes and output room of `dst_step` bytes per call (unconsumed bytes offered
 * again); the last call carries ACM_STREAMCONVERTF_END. Sets *ok to false on any failure or
 * when a call stops making progress. */
inline std::vector<BYTE> convert_all(const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                                     const std::vector<BYTE> &in, DWORD src_step, DWORD dst_step,
                                     bool *ok)
{
    std::vector<BYTE> out;
    *ok = false;
    HACMSTREAM has;
    if (acmStreamOpen(&has, nullptr, (LPWAVEFORMATEX)src, (LPWAVEFORMATEX)dst, nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return out;
    std::vector<BYTE> sbuf(src_step), dbuf(dst_step);
    size_t pos = 0;
    int stalls = 0;
    bool good = true;
    while (good) {
        DWORD n = (DWORD)std::min<size_t>(src_step, in.size() - pos);
        bool last = pos + n == in.size();
        memcpy(sbuf.data(), in.data() + pos, n);
        ACMSTREAMHEADER h = make_header(sbuf.data(), n, dbuf.data(), dst_step);
        if (acmStreamPrepareHeader(has, &h, 0) != MMSYSERR_NOERROR ||
            acmStreamConvert(has, &h, last ? ACM_STREAMCONVERTF_END : 0) != MMSYSERR_NOERROR) {
            good = false;
            break;
        }
        acmStreamUnprepareHeader(has, &h, 0);
        out.insert(out.end(), dbuf.begin(), dbuf.begin() + h.cbDstLengthUsed);
        pos += h.cbSrcLengthUsed;
        if (h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0 && ++stalls > 2)
            good = false;
        if (last && h.cbSrcLengthUsed == n)
            break;
    }
    acmStreamClose(has, 0);
    *ok = good;
    return out;
}

#endif
