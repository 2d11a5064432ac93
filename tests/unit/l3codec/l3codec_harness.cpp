/*
 * Gives the driver tests one loaded module, wrappers for its instance and stream messages, and a
 * loop that feeds a whole input through a stream. Control runs from l3_proc() to a DriverInstance,
 * whose id a Stream needs to open, and from there to drive(), which calls Stream::convert() until
 * the input is used up or a call fails. Signals are generated, written as WAV for outside
 * encoders, and decoded again through libmpg123 for comparison. The loaded module and the
 * temporary directory are shared by the whole process, so an instance must outlive the streams
 * opened on it.
 */
#include "l3codec_harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <math.h>
#include <mpg123.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>

#include "mpeg_audio.h"

DRIVERPROC l3_proc()
{
    // Loaded on the first call and kept for the life of the process. DRV_LOAD is sent once, before
    // the address is handed out, so it precedes the DRV_OPEN messages sent through this function.
    static DRIVERPROC proc = nullptr;
    if (!proc) {
        void *h = dlopen(HALVEX_BUILD_DIR "/L3CODECP.ACM", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            abort();
        }
        proc = (DRIVERPROC)dlsym(h, "DriverProc");
        if (!proc)
            abort();
        proc(0, nullptr, DRV_LOAD, 0, 0);
    }
    return proc;
}

// The result of DRV_OPEN is the driver's own identifier, which later messages pass back as their
// first argument.
DriverInstance::DriverInstance() { id = (DWORD_PTR)l3_proc()(0, nullptr, DRV_OPEN, 0, 0); }
DriverInstance::~DriverInstance() { l3_proc()(id, nullptr, DRV_CLOSE, 0, 0); }

WAVEFORMATEX pcm_format(int channels, uint32_t rate, int bits)
{
    WAVEFORMATEX f;
    memset(&f, 0, sizeof f);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = (WORD)channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = (WORD)bits;
    // Bytes for one sample of all channels. Stereo 16-bit gives 2 * 16 / 8 = 4, and at 44100 Hz
    // the byte rate below becomes 176400. A width of 12 bits gives 3 here, which the refusal tests
    // rely on.
    f.nBlockAlign = (WORD)(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

MPEGLAYER3WAVEFORMAT mp3_format(int channels, uint32_t rate, int kbps)
{
    MPEGLAYER3WAVEFORMAT m;
    memset(&m, 0, sizeof m);
    m.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    m.wfx.nChannels = (WORD)channels;
    m.wfx.nSamplesPerSec = rate;
    // 1000 bits are 125 bytes, so 128 kbps becomes 16000 bytes per second.
    m.wfx.nAvgBytesPerSec = (DWORD)kbps * 125u;
    m.wfx.nBlockAlign = 1;
    // The Layer-3 fields behind the 18-byte WAVEFORMATEX take 12 bytes, 30 in all.
    m.wfx.cbSize = 12;
    m.wID = MPEGLAYER3_ID_MPEG;
    m.fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
    // Size of an unpadded frame. A frame of 1152 samples gives the factor 1152 / 8 = 144, one of
    // 576 samples gives 72. For 128 kbps at 44100 Hz this is 144 * 128000 / 44100 = 417, rounded
    // down.
    m.nBlockSize = (WORD)((rate >= 32000 ? 144u : 72u) * (DWORD)kbps * 1000u / rate);
    m.nFramesPerBlock = 1;
    m.nCodecDelay = 1105;
    return m;
}

Stream::Stream(DWORD_PTR inst_, const WAVEFORMATEX *src, size_t src_size, const WAVEFORMATEX *dst,
               size_t dst_size)
    : inst(inst_)
{
    // The stream instance points into these two vectors, so they must not be resized while the
    // stream is open. The caller's formats may go away after the constructor.
    src_copy.assign((const uint8_t *)src, (const uint8_t *)src + src_size);
    dst_copy.assign((const uint8_t *)dst, (const uint8_t *)dst + dst_size);
    memset(&si, 0, sizeof si);
    si.cbStruct = sizeof si;
    si.pwfxSrc = (LPWAVEFORMATEX)src_copy.data();
    si.pwfxDst = (LPWAVEFORMATEX)dst_copy.data();
    si.fdwOpen = ACM_STREAMOPENF_NONREALTIME;
    si.dwDriverInstance = inst;
    open_status = (MMRESULT)l3_proc()(inst, nullptr, ACMDM_STREAM_OPEN, (LPARAM)&si, 0);
}

Stream::~Stream()
{
    // A refused open leaves no stream to close.
    if (open_status == MMSYSERR_NOERROR)
        l3_proc()(inst, nullptr, ACMDM_STREAM_CLOSE, (LPARAM)&si, 0);
}

MMRESULT Stream::convert(const uint8_t *src, uint32_t len, uint8_t *dst, uint32_t dst_len,
                         DWORD flags, uint32_t *used, uint32_t *produced)
{
    ACMDRVSTREAMHEADER h;
    memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    h.fdwConvert = flags;
    h.pbSrc = (LPBYTE)src;
    h.cbSrcLength = len;
    h.pbDst = dst;
    h.cbDstLength = dst_len;
    // A count that the driver leaves unwritten stays at this huge number, which drive() then
    // reports as out of range.
    h.cbSrcLengthUsed = 0xDEADBEEF;
    h.cbDstLengthUsed = 0xDEADBEEF;
    MMRESULT r = (MMRESULT)l3_proc()(inst, nullptr, ACMDM_STREAM_CONVERT, (LPARAM)&si, (LPARAM)&h);
    *used = h.cbSrcLengthUsed;
    *produced = h.cbDstLengthUsed;
    return r;
}

L3STREAMSTATUS Stream::status(MMRESULT *result)
{
    L3STREAMSTATUS st;
    memset(&st, 0, sizeof st);
    st.cbStruct = sizeof st;
    // The message carries the address of the status record as its first parameter. The record's
    // cbStruct has to be set before, as the driver checks it.
    ACMDRVSTREAMMESSAGE m = {(LPARAM)&st, 0};
    *result =
        (MMRESULT)l3_proc()(inst, nullptr, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)&si, (LPARAM)&m);
    return st;
}

static int thread_count()
{
    // Linux keeps one directory per thread under this path, so counting the names without a
    // leading dot counts the threads, the calling one included. If the directory can't be opened
    // the answer is 0.
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                n++;
        closedir(dir);
    }
    return n;
}

DriveResult drive(Stream &s, const Bytes &in, DriveMode mode, uint32_t frame_out, unsigned seed)
{
    DriveResult res{true, "", {}, 0, 0};
    std::mt19937 rng(seed);
    const uint32_t len = (uint32_t)in.size();
    Bytes buf(65536), dst;
    uint32_t pos = 0, window = 0;
    // An empty input still gets one call, with END, and the loop then leaves through the check on
    // len below.
    for (int calls = 0; pos < len || len == 0; calls++) {
        if (calls > 2000000) {
            res.ok = false;
            res.why = "too many calls";
            break;
        }
        uint32_t rest = len - pos, n, dst_len;
        DWORD flags;
        if (mode == DRIVE_RANDOM) {
            // A window of 1 to 3000 bytes is drawn after each call that made progress. After a
            // call without progress the doubled window is kept, so the same position is offered
            // again with more data.
            if (!window)
                window = 1 + rng() % 3000;
            n = window < rest ? window : rest;
            flags = n == rest ? ACM_STREAMCONVERTF_END
                              : (rng() % 2 ? ACM_STREAMCONVERTF_BLOCKALIGN : 0u);
            // At least one frame's output fits: the size lies between frame_out and 3 * frame_out
            // + 999.
            dst_len = frame_out + rng() % (2 * frame_out + 1000);
        } else {
            n = rest >= 65536 ? 65536 : rest;
            // A rest of exactly 65,536 bytes still goes out block-aligned. An END call follows
            // only if the stream leaves some of those bytes unused, which an encoder needs in
            // order to be flushed.
            flags = rest >= 65536 ? ACM_STREAMCONVERTF_BLOCKALIGN : ACM_STREAMCONVERTF_END;
            dst_len = mode == DRIVE_ONE_FRAME ? frame_out : 4u << 20;
        }
        if (buf.size() < n)
            buf.resize(n);
        memcpy(buf.data(), in.data() + pos, n);
        if (dst.size() < dst_len)
            dst.resize(dst_len);
        uint32_t used, produced;
        MMRESULT r = s.convert(buf.data(), n, dst.data(), dst_len, flags, &used, &produced);
        if (r != MMSYSERR_NOERROR) {
            res.ok = false;
            res.why = "status " + std::to_string(r) + " at " + std::to_string(pos);
            break;
        }
        if (used > n || produced > dst_len) {
            res.ok = false;
            res.why = "counts out of range";
            break;
        }
        res.out.insert(res.out.end(), dst.data(), dst.data() + produced);
        // Sampled after the call has returned, so it sees threads that the driver keeps between
        // calls, not ones that lived only inside it.
        int threads = thread_count();
        if (threads > res.threads)
            res.threads = threads;
        pos += used;
        if (len == 0)
            break;
        // No input taken and no output given. At END or with fixed passes the next call would be
        // the same again, so that is a failure; in random mode a short window is a normal cause.
        if (used == 0 && produced == 0) {
            if (flags & ACM_STREAMCONVERTF_END) {
                res.ok = false;
                res.why = "no progress at the end, " + std::to_string(rest) + " bytes left";
                break;
            }
            if (mode != DRIVE_RANDOM) {
                res.ok = false;
                res.why = "no progress in a full pass at " + std::to_string(pos);
                break;
            }
            window *= 2; // offer more, as a caller with more input would
        } else if (mode == DRIVE_RANDOM) {
            window = 0;
        }
    }
    // After a failed call this is the offset at which that call began.
    res.consumed = pos;
    return res;
}

std::string temp_dir()
{
    static hxtest::TempDir dir;
    if (dir.path.empty())
        abort();
    return dir.path;
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

std::vector<int16_t> make_signal(int channels, uint32_t rate, uint32_t samples)
{
    std::vector<int16_t> pcm(samples * channels);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < samples; i++) {
        double t = (double)i / rate;
        for (int c = 0; c < channels; c++) {
            // A linear congruential generator with a fixed start, wrapping at 32 bits. The same
            // arguments give the same samples on each run, so encoded streams are repeatable.
            noise = noise * 1664525u + 1013904223u;
            // The three amplitudes add up to at most 0.52, so the result stays near 17,000 of
            // 32,767 and can't overflow the 16-bit cast.
            double v = 0.3 * sin(2 * M_PI * (220.0 + 110.0 * c) * t) +
                       0.2 * sin(2 * M_PI * 1250.0 * t + c) * sin(2 * M_PI * 0.7 * t) +
                       0.02 * ((double)(noise >> 16) / 32768.0 - 1.0);
            pcm[i * channels + c] = (int16_t)lrint(v * 32767.0);
        }
    }
    return pcm;
}

static void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
static void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void write_wav(const std::string &path, const std::vector<int16_t> &pcm, int channels,
               uint32_t rate)
{
    Bytes b;
    uint32_t data = (uint32_t)pcm.size() * 2;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 bytes: a 44-byte header gives 36, plus the samples.
    put32(b, 36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, 1);
    put16(b, (uint16_t)channels);
    put32(b, rate);
    put32(b, rate * channels * 2);
    put16(b, (uint16_t)(channels * 2));
    put16(b, 16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, data);
    const uint8_t *p = (const uint8_t *)pcm.data();
    b.insert(b.end(), p, p + data);
    write_file(path, b);
}

Bytes reference_decode(const Bytes &mp3, int channels, uint32_t rate, int bits, bool whole_feed)
{
    // The counter gives each call its own file name. The file is removed at the end in both modes.
    static int n = 0;
    std::string path = temp_dir() + "/ref" + std::to_string(n++) + ".mp3";
    write_file(path, mp3);
    mpg123_init();
    int err;
    mpg123_handle *mh = mpg123_new("generic", &err);
    int enc = bits == 8    ? MPG123_ENC_UNSIGNED_8
              : bits == 24 ? MPG123_ENC_SIGNED_24
              : bits == 32 ? MPG123_ENC_SIGNED_32
                           : MPG123_ENC_SIGNED_16;
    mpg123_param(mh, MPG123_ADD_FLAGS,
                 MPG123_QUIET | (channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO), 0);
    // Clearing the format table and adding one entry leaves libmpg123 a single output format, so
    // it converts to that one instead of choosing its own.
    mpg123_format_none(mh);
    mpg123_format(mh, (long)rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, enc);
    Bytes out;
    if (whole_feed) {
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0);
        mpg123_open_feed(mh);
        mpg123_feed(mh, mp3.data(), mp3.size());
        // Everything was fed beforehand, so a request for more data means the end. A format notice
        // is not an end and the loop goes on.
        for (;;) {
            off_t num;
            unsigned char *audio;
            size_t bytes = 0;
            int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
            out.insert(out.end(), audio, audio + bytes);
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
                break;
        }
    } else if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
        unsigned char buf[65536];
        for (;;) {
            size_t done = 0;
            int r = mpg123_read(mh, buf, sizeof buf, &done);
            // The bytes are taken before the status is looked at, because the last read can
            // deliver audio together with its end status.
            out.insert(out.end(), buf, buf + done);
            if (r == MPG123_NEW_FORMAT || (r == MPG123_OK))
                continue;
            break;
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    unlink(path.c_str());
    return out;
}

std::vector<Frame> frames_of(const Bytes &mp3, uint32_t from)
{
    // Walks from header to header by the parsed size and stops at the first place where no header
    // parses or where the frame would run past the end. A half frame at the end is therefore left
    // out, and a start that is not a header gives an empty list.
    std::vector<Frame> v;
    uint32_t p = from;
    MpegHeader h;
    while (p < mp3.size() && mpeg_parse_layer3_frame(mp3.data() + p, mp3.size() - p, &h)) {
        if (p + h.size > mp3.size())
            break;
        v.push_back({p, h.size});
        p += h.size;
    }
    return v;
}
