// Test harness for the MPEG Layer-3 driver module: loads it from the build tree, drives its
// streams directly through DriverProc, makes streams with the lame command-line encoder and
// decodes them with a plain libmpg123 reader as the reference.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "acmdrv.h"
#include "l3codec_msg.h"
#include "test_support.h"

using hxtest::Bytes;
using hxtest::read_file;
using hxtest::write_file;

// The module's DriverProc (loaded once) and an open driver instance.
DRIVERPROC l3_proc();
struct DriverInstance {
    DWORD_PTR id;
    DriverInstance();
    ~DriverInstance();
};

WAVEFORMATEX pcm_format(int channels, uint32_t rate, int bits);
MPEGLAYER3WAVEFORMAT mp3_format(int channels, uint32_t rate, int kbps);

// One open stream on a driver instance.
struct Stream {
    ACMDRVSTREAMINSTANCE si;
    WAVEFORMATEX src18, dst18;
    Bytes src_copy, dst_copy;
    DWORD_PTR inst;
    MMRESULT open_status;
    Stream(DWORD_PTR inst, const WAVEFORMATEX *src, size_t src_size, const WAVEFORMATEX *dst,
           size_t dst_size);
    ~Stream();
    // One call: returns the status; used/produced receive the counts.
    MMRESULT convert(const uint8_t *src, uint32_t len, uint8_t *dst, uint32_t dst_len, DWORD flags,
                     uint32_t *used, uint32_t *produced);
    // What the stream reports having found (L3CODEC_MSG_GET_STREAM_STATUS); the answer in *result.
    L3STREAMSTATUS status(MMRESULT *result);
};

// How a whole input is offered to a stream.
enum DriveMode {
    DRIVE_PASSES,    // 65,536-byte block-aligned passes, the shorter rest with END
    DRIVE_RANDOM,    // random call and destination sizes, END only for the last call
    DRIVE_ONE_FRAME, // 65,536-byte passes into a destination of one frame's output
};
struct DriveResult {
    bool ok;         // every call succeeded, and every call made progress or the input ended
    std::string why; // when not ok
    Bytes out;
    uint32_t consumed;
    int threads; // the most threads the process had between calls
};
DriveResult drive(Stream &s, const Bytes &in, DriveMode mode, uint32_t frame_out, unsigned seed);

// Files and tools.
std::string temp_dir();
int run(const std::string &cmd);
// A test signal: tones and a little noise, interleaved 16-bit.
std::vector<int16_t> make_signal(int channels, uint32_t rate, uint32_t samples);
void write_wav(const std::string &path, const std::vector<int16_t> &pcm, int channels,
               uint32_t rate);

// The reference: libmpg123 reading the file with its own reader, decoder variant "generic",
// to the given channels and width; gapless as libmpg123's default. whole_feed: the whole file
// fed at once without read-ahead instead (the reader needs a second frame to start).
Bytes reference_decode(const Bytes &mp3, int channels, uint32_t rate, int bits,
                       bool whole_feed = false);

// Byte offsets and sizes of the MPEG frames of a clean stream starting at `from`.
struct Frame {
    uint32_t offset, size;
};
std::vector<Frame> frames_of(const Bytes &mp3, uint32_t from);
