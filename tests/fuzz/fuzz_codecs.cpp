/* Every built-in codec of the codec manager, both directions, on formats and bytes taken from
 * the input: a stream opens only on a sound pair of formats, and whatever it is given then is
 * converted without fault and with exact byte accounting.
 *
 * Input: source format, destination format (read_format layout), a 32-bit seed for the call
 * sizes, then the source bytes. */
#include "fuzz_support.h"

#include <cstring>

namespace {

bool sound_format(const WAVEFORMATEX *f)
{
    if (f->nChannels == 0 || f->nSamplesPerSec == 0 || f->nBlockAlign == 0)
        return false;
    if (f->wFormatTag == WAVE_FORMAT_PCM) {
        if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 24 &&
            f->wBitsPerSample != 32)
            return false;
        return f->nBlockAlign == f->nChannels * (f->wBitsPerSample / 8);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    Bytes src = read_format(in);
    Bytes dst = read_format(in);
    CallSizes sizes(in.u32());
    Bytes bytes = in.rest();
    LPWAVEFORMATEX s = reinterpret_cast<LPWAVEFORMATEX>(src.data());
    LPWAVEFORMATEX d = reinterpret_cast<LPWAVEFORMATEX>(dst.data());
    /* The manager may read the records only within their sizes: give it exact copies. */
    Bytes src_keep = src, dst_keep = dst;

    HACMSTREAM has = nullptr;
    MMRESULT r = acmStreamOpen(&has, nullptr, s, d, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    FUZZ_CHECK(src == src_keep && dst == dst_keep, "acmStreamOpen changed its formats");
    fuzz_outcome = r == MMSYSERR_NOERROR;
    if (r != MMSYSERR_NOERROR) {
        FUZZ_CHECK(has == nullptr, "a refused open handed out a stream");
        return 0;
    }
    FUZZ_CHECK(has != nullptr, "an open stream without a handle");
    FUZZ_CHECK(sound_format(s) && sound_format(d),
               "opened %04x/%u ch/%u Hz/align %u/%u bit -> %04x/%u ch/%u Hz/align %u/%u bit",
               s->wFormatTag, s->nChannels, s->nSamplesPerSec, s->nBlockAlign, s->wBitsPerSample,
               d->wFormatTag, d->nChannels, d->nSamplesPerSec, d->nBlockAlign, d->wBitsPerSample);
    run_stream(has, s, d, bytes, sizes);
    FUZZ_CHECK(acmStreamClose(has, 0) == MMSYSERR_NOERROR, "acmStreamClose failed");
    return 0;
}

namespace {

Bytes seed_input(const Bytes &src, const Bytes &dst, uint32_t call_seed, const Bytes &data)
{
    Bytes b;
    put_format(b, src);
    put_format(b, dst);
    put32(b, call_seed);
    put_bytes(b, data.data(), data.size());
    return b;
}

WAVEFORMATEX *as_format(Bytes &b) { return reinterpret_cast<WAVEFORMATEX *>(b.data()); }

/* A PCM-family record: plain PCM, IEEE float, or WAVE_FORMAT_EXTENSIBLE over one of them. */
Bytes pcm_family(uint16_t tag, uint16_t sub, uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEX f = pcm_format(channels, rate, bits);
    f.wFormatTag = tag;
    Bytes b;
    if (tag != WAVE_FORMAT_EXTENSIBLE) {
        put_bytes(b, &f, sizeof f);
        return b;
    }
    f.cbSize = 22;
    put_bytes(b, &f, sizeof f);
    put16(b, bits);
    put32(b, channels == 1 ? 0x4u : 0x3u);
    put32(b, sub);
    put16(b, 0x0000);
    put16(b, 0x0010);
    const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    put_bytes(b, tail, 8);
    return b;
}

} // namespace

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    uint32_t k = 1;
    const uint16_t coded[] = {WAVE_FORMAT_ALAW, WAVE_FORMAT_MULAW, WAVE_FORMAT_IMA_ADPCM,
                              WAVE_FORMAT_ADPCM, WAVE_FORMAT_GSM610};
    const struct {
        uint16_t channels;
        uint32_t rate;
    } shapes[] = {{1, 8000}, {2, 22050}};
    for (uint16_t tag : coded) {
        for (auto shape : shapes) {
            if (tag == WAVE_FORMAT_GSM610 && shape.channels != 1)
                continue;
            WAVEFORMATEX pcm = pcm_format(shape.channels, shape.rate, 16);
            Bytes pcm_bytes = format_bytes(&pcm);
            Bytes fmt = find_format(&pcm, tag, 0, nullptr);
            std::string name = "tag" + std::to_string(tag) + "-" + std::to_string(shape.channels) +
                               "ch-" + std::to_string(shape.rate);
            if (fmt.empty()) {
                /* No driver serves the tag in this build: its own tests say so. */
                std::fprintf(stderr, "no format of tag %u: no %s seeds\n", tag, name.c_str());
                continue;
            }
            Bytes tone = make_tone(shape.channels, shape.rate, 16, shape.rate / 20);
            seeds.push_back({"encode-" + name, seed_input(pcm_bytes, fmt, k++, tone), 1});
            Bytes encoded = acm_convert(0, &pcm, as_format(fmt), tone);
            seeds.push_back({"decode-" + name,
                             encoded.empty() ? Bytes() : seed_input(fmt, pcm_bytes, k++, encoded),
                             1});
        }
    }
    /* The PCM family to and from 16-bit PCM. */
    const struct {
        uint16_t tag, sub, bits;
    } family[] = {{WAVE_FORMAT_PCM, 0, 8},
                  {WAVE_FORMAT_PCM, 0, 24},
                  {WAVE_FORMAT_PCM, 0, 32},
                  {WAVE_FORMAT_IEEE_FLOAT, 0, 32},
                  {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_PCM, 24},
                  {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_IEEE_FLOAT, 32}};
    for (auto f : family) {
        Bytes other = pcm_family(f.tag, f.sub, 2, 44100, f.bits);
        WAVEFORMATEX pcm = pcm_format(2, 44100, 16);
        Bytes pcm_bytes = format_bytes(&pcm);
        Bytes tone = make_tone(2, 44100, 16, 2000);
        std::string name = "pcm-" + std::to_string(f.tag) + "-" + std::to_string(f.sub) + "-" +
                           std::to_string(f.bits);
        seeds.push_back({"to-" + name, seed_input(pcm_bytes, other, k++, tone), 1});
        Bytes wide = acm_convert(0, &pcm, as_format(other), tone);
        seeds.push_back(
            {"from-" + name, wide.empty() ? Bytes() : seed_input(other, pcm_bytes, k++, wide), 1});
    }
    /* Refusals: a PCM record whose block size does not match its samples, and no channels. */
    WAVEFORMATEX pcm = pcm_format(2, 44100, 16);
    Bytes good = format_bytes(&pcm);
    Bytes bad_align = good;
    as_format(bad_align)->nBlockAlign = 3;
    seeds.push_back({"refuse-align", seed_input(bad_align, good, 1, Bytes(64, 1)), 0});
    Bytes no_channels = good;
    as_format(no_channels)->nChannels = 0;
    seeds.push_back({"refuse-channels", seed_input(good, no_channels, 1, Bytes(64, 1)), 0});
    return seeds;
}
