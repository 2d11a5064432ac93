/* The codec manager's own records and the registry calls that its parts share: the registry of
 * drivers, instances and streams (registry.cpp), the format calls (formats.cpp) and the stream
 * calls (streams.cpp). */
#ifndef HALVEX_PLATFORM_ACM_INTERNAL_H
#define HALVEX_PLATFORM_ACM_INTERNAL_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "acm.h"
#include "acmdrv.h"

struct acm_driver_handle {
    acm_driver_handle *next;
    HACMDRIVERID id;
    DRIVERPROC proc;
    HINSTANCE module;
    bool local;
    ACMDRIVERDETAILSA details; /* fdwSupport holds ACMDRIVERDETAILS_SUPPORTF_LOCAL for local ones */
    unsigned open_count;
};

struct acm_driver_instance {
    acm_driver_instance *next;
    acm_driver_handle *drv;
    DWORD_PTR value; /* what DRV_OPEN returned */
};

/* A header prepared on a stream, with the buffers it was prepared for. */
struct PreparedHeader {
    PreparedHeader *next;
    ACMSTREAMHEADER *hdr;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    LPBYTE pbDst;
    DWORD cbDstLength;
};

struct acm_stream {
    acm_stream *next;
    acm_driver_instance *inst;
    bool owns_instance; /* opened by acmStreamOpen for a null driver handle */
    ACMDRVSTREAMINSTANCE si;
    PreparedHeader *prepared;
};

/* Guards the registry: the lists of drivers, instances and streams, and every stream's prepared
 * headers. Drivers and callbacks are always called without it. */
extern std::mutex acm_registry_lock;

/* The ids of the drivers in enumeration order, in a heap array the caller frees (null when there
 * is no memory); their number. */
size_t acm_snapshot_driver_ids(HACMDRIVERID **out, bool with_local);

/* The registered instance or stream behind a handle; null for one that is unknown or closed. */
acm_driver_instance *acm_lookup_instance(HACMDRIVER had);
acm_stream *acm_lookup_stream(HACMSTREAM has);
/* The same test with the lock held. */
bool acm_stream_valid_locked(acm_stream *s);

/* Sends a message to the driver of an open instance. */
LRESULT acm_send_to_driver(acm_driver_instance *inst, UINT msg, LPARAM l1, LPARAM l2);

/* Opens an instance of the driver (DRV_OPEN) and registers it. */
MMRESULT acm_open_instance(HACMDRIVERID id, acm_driver_instance **out);
/* Closes every stream of the instance, then the instance itself. */
void acm_close_instance(acm_driver_instance *inst);

/* Visits the drivers in enumeration order, each on an instance of its own that is opened for the
 * visit (a driver that cannot be opened is passed by), until visit(instance) returns false. The
 * visit closes the instance or hands it on. MMSYSERR_NOMEM when the drivers cannot be listed. */
template <class Visit> MMRESULT acm_visit_drivers(Visit visit)
{
    HACMDRIVERID *ids;
    size_t n = acm_snapshot_driver_ids(&ids, true);
    if (!ids)
        return MMSYSERR_NOMEM;
    for (size_t i = 0; i < n; i++) {
        acm_driver_instance *inst;
        if (acm_open_instance(ids[i], &inst) != MMSYSERR_NOERROR)
            continue;
        if (!visit(inst))
            break;
    }
    free(ids);
    return MMSYSERR_NOERROR;
}

/* A record that goes with a message to a driver: all zero but for its own size. */
template <class Record> void acm_clear_record(Record *r)
{
    memset(r, 0, sizeof *r);
    r->cbStruct = sizeof *r;
}

/* A close call on a handle: it takes no flags, and live is the handle's registered instance or
 * stream (null for an unknown or closed handle), which close then ends. */
template <class T> MMRESULT acm_close_handle(DWORD flags, T *live, void (*close)(T *))
{
    if (flags != 0)
        return MMSYSERR_INVALFLAG;
    if (!live)
        return MMSYSERR_INVALHANDLE;
    close(live);
    return MMSYSERR_NOERROR;
}

/* Registers a stream that its driver opened. */
void acm_register_stream(acm_stream *s);
/* Takes the stream out of the registry, lets the driver release its state and frees it (and the
 * instance it owns). */
void acm_close_stream(acm_stream *s);
/* Frees a stream record that is not registered. */
void acm_free_stream(acm_stream *s);

/* Bytes of a format record that carry meaning: 16 for PCM (cbSize is never read there), else
 * 18 + cbSize. */
DWORD acm_format_bytes(const WAVEFORMATEX *f);
/* A heap copy of a format record (at least 18 bytes; a PCM copy gets cbSize 0); its size in
 * *size_out when that is not null. Null when there is no memory. */
LPWAVEFORMATEX acm_copy_format(const WAVEFORMATEX *f, DWORD *size_out);

#endif
