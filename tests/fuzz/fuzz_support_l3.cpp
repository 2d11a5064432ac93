/* The parts of the fuzz support that need the MPEG Layer-3 driver compiled in. */
#include "fuzz_support.h"

/* The driver's entry point. */
extern "C" LRESULT DriverProc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                              LPARAM lParam2);

// The static identifier is the guard: the first call registers the driver, and later calls return
// the same value without adding it again.
HACMDRIVERID l3_driver_id()
{
    static HACMDRIVERID id = 0;
    if (id == 0) {
        /* Any non-null module value will do: the driver lives in this executable. */
        MMRESULT r = acmDriverAddA(&id, reinterpret_cast<HINSTANCE>(&l3_driver_id),
                                   reinterpret_cast<LPARAM>(&DriverProc), 0,
                                   ACM_DRIVERADDF_FUNCTION | ACM_DRIVERADDF_LOCAL);
        FUZZ_CHECK(r == MMSYSERR_NOERROR && id != 0, "acmDriverAddA: %u", r);
    }
    return id;
}

Bytes make_packed(const Bytes &target_fmt_chunk, uint32_t frames, uint32_t kbps,
                  const Bytes *trailer)
{
    // A 16-byte PCM chunk is shorter than WAVEFORMATEX, so a copy is zero-filled to full size
    // before the cast; the header block below still gets the chunk as given.
    Bytes padded = target_fmt_chunk;
    padded.resize(padded.size() < sizeof(WAVEFORMATEX) ? sizeof(WAVEFORMATEX) : padded.size());
    const WAVEFORMATEX *target = reinterpret_cast<const WAVEFORMATEX *>(padded.data());
    WAVEFORMATEX decode =
        target->wFormatTag == WAVE_FORMAT_PCM
            ? pcm_format(target->nChannels, target->nSamplesPerSec, target->wBitsPerSample)
            : pcm_format(target->nChannels, target->nSamplesPerSec, 16);
    Bytes pcm = make_tone(decode.nChannels, decode.nSamplesPerSec, decode.wBitsPerSample, frames);
    HACMDRIVERID driver = 0;
    // Registration has to come before find_format, which can list a local driver only once it has
    // been added.
    l3_driver_id();
    // The limit is in bytes per second: 128 kbit/s times 125 is 16000.
    Bytes mp3fmt = find_format(&decode, WAVE_FORMAT_MPEGLAYER3, kbps * 125, &driver);
    if (mp3fmt.empty())
        return {};
    const WAVEFORMATEX *mf = reinterpret_cast<const WAVEFORMATEX *>(mp3fmt.data());
    Bytes stream = acm_convert(driver, &decode, mf, pcm);
    if (stream.empty())
        return {};
    Bytes extra;
    if (target->wFormatTag != WAVE_FORMAT_PCM) {
        put_text(extra, "fact");
        put32(extra, 4);
        put32(extra, frames);
    }
    // The target length is the size of the decoded PCM, not of the coded audio: 11025 stereo
    // 16-bit frames give 44100. Presence is passed apart from the bytes, so that an empty trailer
    // differs from none.
    return hxtest::packed_file({mf->nAvgBytesPerSec, 0, 0, uint32_t(pcm.size())},
                               wave_header_block(target_fmt_chunk, extra), trailer != nullptr,
                               trailer ? *trailer : Bytes(), stream);
}
