/* The MPEG Layer-3 driver on arbitrary and mutated real streams, decoding and encoding, with
 * call sizes from the input. A format the driver lists must open in both directions; whatever
 * bytes follow are converted without fault and with exact byte accounting.
 *
 * Input: a control byte (bit 0: encode; bit 1: two channels; bits 2-5: sample rate; bit 6: 8-bit
 * PCM; bit 7: take the stream's format record from the input), a byte choosing among the listed
 * formats, a 32-bit seed for the call sizes (its top bit set: a decoding stream is salvaged),
 * [the format record,] then the bytes to convert. */
#include "fuzz_support.h"

#include <cstring>
#include <map>

#include "l3codec_msg.h"

namespace {

const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

struct Listed {
    std::vector<Bytes> formats;
};

BOOL collect(HACMDRIVERID, LPACMFORMATDETAILSA fd, DWORD_PTR instance, DWORD)
{
    Listed *l = reinterpret_cast<Listed *>(instance);
    if (fd->pwfx->wFormatTag == WAVE_FORMAT_MPEGLAYER3)
        l->formats.push_back(format_bytes(fd->pwfx));
    return TRUE;
}

HACMDRIVER l3_driver()
{
    static HACMDRIVER had = nullptr;
    if (!had) {
        MMRESULT r = acmDriverOpen(&had, l3_driver_id(), 0);
        FUZZ_CHECK(r == MMSYSERR_NOERROR, "acmDriverOpen on the MPEG Layer-3 driver: %u", r);
    }
    return had;
}

/* The MPEG Layer-3 formats that the driver lists for a PCM format, in its order. */
const std::vector<Bytes> &listed_formats(const WAVEFORMATEX &pcm)
{
    static std::map<uint64_t, Listed> cache;
    uint64_t key =
        uint64_t(pcm.nSamplesPerSec) << 16 | uint64_t(pcm.nChannels) << 8 | pcm.wBitsPerSample;
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second.formats;
    Listed &l = cache[key];
    DWORD max_size = 0;
    if (acmMetrics(reinterpret_cast<HACMOBJ>(l3_driver()), ACM_METRIC_MAX_SIZE_FORMAT, &max_size) !=
            MMSYSERR_NOERROR ||
        max_size < sizeof(WAVEFORMATEX))
        max_size = 256;
    Bytes buf(max_size);
    std::memcpy(buf.data(), &pcm, sizeof pcm);
    ACMFORMATDETAILSA fd{};
    fd.cbStruct = sizeof fd;
    fd.dwFormatTag = WAVE_FORMAT_MPEGLAYER3;
    fd.pwfx = reinterpret_cast<LPWAVEFORMATEX>(buf.data());
    fd.cbwfx = max_size;
    acmFormatEnumA(l3_driver(), &fd, collect, reinterpret_cast<DWORD_PTR>(&l),
                   ACM_FORMATENUMF_CONVERT);
    return l.formats;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    uint8_t ctl = in.u8();
    uint8_t pick = in.u8();
    uint32_t seed = in.u32();
    CallSizes sizes(seed);
    bool encode = ctl & 1;
    uint16_t channels = (ctl & 2) ? 2 : 1;
    uint32_t rate = kRates[((ctl >> 2) & 15) % 9];
    uint16_t bits = (ctl & 0x40) ? 8 : 16;
    bool raw_format = (ctl & 0x80) && !encode;

    WAVEFORMATEX pcm = pcm_format(channels, rate, bits);
    Bytes mp3;
    if (raw_format) {
        mp3 = read_format(in);
    } else {
        const std::vector<Bytes> &formats = listed_formats(pcm);
        if (bits == 16)
            FUZZ_CHECK(!formats.empty(), "no format listed for %u ch, %u Hz", channels, rate);
        if (formats.empty())
            return 0;
        mp3 = formats[pick % formats.size()];
    }
    Bytes bytes = in.rest();
    Bytes pcm_bytes = format_bytes(&pcm);
    LPWAVEFORMATEX p = reinterpret_cast<LPWAVEFORMATEX>(pcm_bytes.data());
    LPWAVEFORMATEX m = reinterpret_cast<LPWAVEFORMATEX>(mp3.data());
    LPWAVEFORMATEX src = encode ? p : m, dst = encode ? m : p;

    HACMSTREAM has = nullptr;
    MMRESULT r =
        acmStreamOpen(&has, l3_driver(), src, dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    fuzz_outcome = r == MMSYSERR_NOERROR;
    if (!raw_format && bits == 16)
        FUZZ_CHECK(r == MMSYSERR_NOERROR, "a listed format does not open (%s): %u",
                   encode ? "encoding" : "decoding", r);
    if (r != MMSYSERR_NOERROR)
        return 0;
    if (!encode && (seed & 0x80000000u)) {
        L3SALVAGEREQUEST request{};
        request.cbStruct = sizeof request;
        request.pbSrc = bytes.data();
        request.cbSrcLength = (DWORD)bytes.size();
        request.dwTargetSamples = seed & 0xFFFFF;
        request.dwUntaggedDelay = 1105;
        LRESULT s =
            acmStreamMessage(has, L3CODEC_MSG_SALVAGE, reinterpret_cast<LPARAM>(&request), 0);
        FUZZ_CHECK(s == MMSYSERR_NOERROR, "salvage refused: %ld", long(s));
    }
    size_t produced = run_stream(has, src, dst, bytes, sizes);
    if (!encode && (seed & 0x80000000u)) {
        L3SALVAGEREPORT report{};
        report.cbStruct = sizeof report;
        LRESULT s = acmStreamMessage(has, L3CODEC_MSG_GET_SALVAGE_REPORT,
                                     reinterpret_cast<LPARAM>(&report), 0);
        FUZZ_CHECK(s == MMSYSERR_NOERROR && (report.dwSalvaged || report.dwGaps == 0),
                   "salvage report %ld: salvaged %u, %u gaps", long(s), report.dwSalvaged,
                   report.dwGaps);
    }
    FUZZ_CHECK(acmStreamClose(has, 0) == MMSYSERR_NOERROR, "acmStreamClose failed");

    if (encode) {
        /* The tag frame of the stream just flushed, into a buffer of a size from the input. */
        DWORD cap = sizes.size(4096);
        Bytes frame(cap);
        DWORD got = cap;
        LRESULT t = acmDriverMessage(l3_driver(), L3CODEC_MSG_GET_TAG_FRAME,
                                     reinterpret_cast<LPARAM>(frame.data()),
                                     reinterpret_cast<LPARAM>(&got));
        if (t == MMSYSERR_NOERROR)
            FUZZ_CHECK(got > 0 && got <= cap && got <= produced, "tag frame of %u bytes (%u room)",
                       got, cap);
        else if (t == MMSYSERR_INVALPARAM)
            FUZZ_CHECK(got > cap, "tag frame refused for room %u, needs %u", cap, got);
        else
            FUZZ_CHECK(t == LRESULT(ACMERR_NOTPOSSIBLE) && got == 0,
                       "tag frame message answered %ld, size %u", long(t), got);
    }
    return 0;
}

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    const struct {
        uint8_t rate_index;
        uint16_t channels;
        uint8_t pick;
    } shapes[] = {{7, 2, 0}, {7, 1, 4}, {4, 1, 0}, {4, 2, 2}, {8, 2, 6}, {0, 1, 0}, {3, 2, 1}};
    uint32_t k = 7;
    for (auto s : shapes) {
        uint32_t rate = kRates[s.rate_index];
        WAVEFORMATEX pcm = pcm_format(s.channels, rate, 16);
        const std::vector<Bytes> &formats = listed_formats(pcm);
        std::string name = std::to_string(rate) + "-" + std::to_string(s.channels) + "ch";
        if (formats.empty()) {
            seeds.push_back({name, {}});
            continue;
        }
        const Bytes &fmt = formats[s.pick % formats.size()];
        Bytes tone = make_tone(s.channels, rate, 16, rate / 4);
        uint8_t ctl = uint8_t((s.channels == 2 ? 2 : 0) | s.rate_index << 2);
        Bytes enc;
        enc.push_back(uint8_t(ctl | 1));
        enc.push_back(s.pick);
        put32(enc, k++);
        put_bytes(enc, tone.data(), tone.size());
        seeds.push_back({"encode-" + name, enc, 1});

        Bytes stream = acm_convert(l3_driver_id(), &pcm,
                                   reinterpret_cast<const WAVEFORMATEX *>(fmt.data()), tone);
        if (stream.empty()) {
            seeds.push_back({"decode-" + name, {}});
            continue;
        }
        Bytes dec;
        dec.push_back(ctl);
        dec.push_back(s.pick);
        put32(dec, k++);
        put_bytes(dec, stream.data(), stream.size());
        seeds.push_back({"decode-" + name, dec, 1});
        /* The same stream with its format record in the input, and behind some garbage. */
        Bytes raw;
        raw.push_back(uint8_t(ctl | 0x80));
        raw.push_back(0);
        put32(raw, k++);
        put_format(raw, fmt);
        for (int i = 0; i < 300; ++i)
            raw.push_back(uint8_t(i * 37));
        put_bytes(raw, stream.data(), stream.size());
        seeds.push_back({"garbage-" + name, raw, 1});
    }
    return seeds;
}
