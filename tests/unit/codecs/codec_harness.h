// Conversion helpers for the codec tests: run a whole buffer through a driver procedure the way
// the codec manager drives it (stream open, passes of whole chunks with BLOCKALIGN, the last one
// with END, stream close), and build the format records the tests need.
#ifndef HALVEX_TESTS_CODEC_HARNESS_H
#define HALVEX_TESTS_CODEC_HARNESS_H

#include "acmdrv.h"
#include "builtin_codecs.h"

#include <cstdint>
#include <vector>

namespace codec_harness {

using Bytes = std::vector<uint8_t>;

// A format record with its extra bytes, kept as bytes so any size fits.
struct Format {
    Bytes bytes;
    Format() {}
    explicit Format(const void *p, size_t n) : bytes((const uint8_t *)p, (const uint8_t *)p + n) {}
    WAVEFORMATEX *wfx() { return (WAVEFORMATEX *)bytes.data(); }
    const WAVEFORMATEX *wfx() const { return (const WAVEFORMATEX *)bytes.data(); }
    DWORD size() const { return (DWORD)bytes.size(); }
};

// 16-bit PCM, 18 bytes (cbSize 0).
Format pcm16(unsigned channels, unsigned rate);

// The first format of tag that the driver lists for src, or an empty Format.
Format listed_format(DRIVERPROC proc, const Format &src, DWORD tag);

// Sends the stream messages of one conversion. room: the destination bytes of each pass (0: as
// much as ACMDM_STREAM_SIZE says a full chunk needs). Returns the stream-open status, or
// MMSYSERR_ERROR when a pass made no progress (a driver that would loop) or a convert failed.
MMRESULT driver_convert(DRIVERPROC proc, const Format &src, const Format &dst, const Bytes &in,
                        Bytes *out, DWORD chunk = 65536, DWORD room = 0);

// Every format of tag that the manager's drivers (all of them, in order) list for src.
std::vector<Format> manager_formats(const Format &src, DWORD tag);

// One conversion through the manager, driven as the program drives it: acmStreamOpen with no
// driver, passes of `chunk` source bytes with BLOCKALIGN and a shorter last one with END, and a
// destination of one and a half times what a pass gives at the formats' nAvgBytesPerSec (so a
// format with a wrong byte rate gets little room). Returns the first failing status, or
// MMSYSERR_ERROR when a pass made no progress.
MMRESULT manager_convert(const Format &src, const Format &dst, const Bytes &in, Bytes *out,
                         DWORD chunk = 65536);

} // namespace codec_harness

#endif
