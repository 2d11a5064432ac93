/* Shared by the built-in driver tests: opening a built-in driver by name, listing its formats and
 * converting sample arrays. */
#ifndef HALVEX_TESTS_ACM_BUILTIN_UTIL_H
#define HALVEX_TESTS_ACM_BUILTIN_UTIL_H

#include <string>
#include <vector>

#include "acm_test_util.h"

struct FoundDriver {
    const char *name;
    HACMDRIVERID id;
};

inline BOOL find_by_name(HACMDRIVERID id, DWORD_PTR inst, DWORD)
{
    FoundDriver *f = (FoundDriver *)inst;
    ACMDRIVERDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    if (acmDriverDetailsA(id, &d, 0) == MMSYSERR_NOERROR && std::string(d.szShortName) == f->name) {
        f->id = id;
        return FALSE;
    }
    return TRUE;
}

/* Opens the built-in driver with the given short name ("PCM", "G.711"); null when missing. */
inline HACMDRIVER open_builtin(const char *name)
{
    FoundDriver f = {name, 0};
    acmDriverEnum(find_by_name, (DWORD_PTR)&f, 0);
    HACMDRIVER had = nullptr;
    if (f.id == 0 || acmDriverOpen(&had, f.id, 0) != MMSYSERR_NOERROR)
        return nullptr;
    return had;
}

struct Listed {
    std::vector<std::vector<BYTE>> formats;
    std::vector<DWORD> support;
};

inline BOOL keep_listed(HACMDRIVERID, LPACMFORMATDETAILSA d, DWORD_PTR inst, DWORD)
{
    Listed *l = (Listed *)inst;
    DWORD n = d->pwfx->wFormatTag == WAVE_FORMAT_PCM ? 18 : 18 + d->pwfx->cbSize;
    const BYTE *p = (const BYTE *)d->pwfx;
    l->formats.emplace_back(p, p + n);
    l->support.push_back(d->fdwSupport);
    return TRUE;
}

/* Every format of `tag` that `ref` converts to through `had`. */
inline Listed list_formats(HACMDRIVER had, const void *ref, DWORD ref_size, DWORD tag)
{
    std::vector<BYTE> buf(64);
    memcpy(buf.data(), ref, ref_size);
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    d.pwfx = (LPWAVEFORMATEX)buf.data();
    d.cbwfx = (DWORD)buf.size();
    d.dwFormatTag = tag;
    Listed l;
    if (acmFormatEnumA(had, &d, keep_listed, (DWORD_PTR)&l, ACM_FORMATENUMF_CONVERT) != 0)
        l.formats.push_back({}); /* marks a failed listing */
    return l;
}

inline std::vector<BYTE> s16_bytes(const std::vector<int16_t> &v)
{
    std::vector<BYTE> b(v.size() * 2);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

inline std::vector<int16_t> s16_values(const std::vector<BYTE> &b)
{
    std::vector<int16_t> v(b.size() / 2);
    memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

/* Edge values and a deterministic pseudo-random spread of 16-bit samples. */
inline std::vector<int16_t> test_samples(size_t n)
{
    std::vector<int16_t> v = {-32768, -32767, -256, -129, -128,  -1,   0,
                              1,      127,    128,  255,  32766, 32767};
    uint32_t x = 12345;
    while (v.size() < n) {
        x = x * 1103515245u + 12345u;
        v.push_back((int16_t)(x >> 16));
    }
    v.resize(n);
    return v;
}

#endif
