/* The codec manager: the driver registry, driver instances and conversion streams.
 *
 * The manager validates every argument and routes the work to the drivers through the message
 * protocol of acmdrv.h. Every handle it gives out (driver ids, driver instances, streams) is kept
 * in a registry, so an unknown or already closed handle is refused with MMSYSERR_INVALHANDLE
 * instead of being dereferenced. The registry is guarded by one lock; drivers and callbacks are
 * always called without it, so they may call the manager again.
 */
#include <mutex>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acm.h"
#include "acmdrv.h"

// Sets procs to an array of driver entry points and returns how many it holds.
size_t acm_builtin_driver_table(const DRIVERPROC **procs);

// One loaded driver. Its procedure gets the address of this record as the driver handle with each
// message, so the record must stay where it is from DRV_LOAD until DRV_FREE.
struct acm_driver_handle {
    acm_driver_handle *next;
    // 0 until the driver is listed. Ids count upwards and a removed one is not given out again, so
    // an id kept after removal finds nothing.
    HACMDRIVERID id;
    DRIVERPROC proc;
    HINSTANCE module;
    bool local;
    ACMDRIVERDETAILSA details; /* fdwSupport holds ACMDRIVERDETAILS_SUPPORTF_LOCAL for local ones */
    // Instances open on this driver, guarded by registry_lock; acmDriverRemove refuses while it is
    // above zero.
    unsigned open_count;
};

// An opened driver, the thing an HACMDRIVER points to. It borrows drv, and its share in open_count
// keeps that driver from being removed while the instance is listed.
struct acm_driver_instance {
    acm_driver_instance *next;
    acm_driver_handle *drv;
    DWORD_PTR value; /* what DRV_OPEN returned */
};

/* A header prepared on a stream, with the buffers it was prepared for. */
struct PreparedHeader {
    PreparedHeader *next;
    // The caller's own header, not owned here; its address is the key by which later calls find
    // this record.
    ACMSTREAMHEADER *hdr;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    LPBYTE pbDst;
    DWORD cbDstLength;
};

// One open conversion, the thing an HACMSTREAM points to. It owns the two format copies in si and
// the prepared records; inst belongs to it only when owns_instance is set.
struct acm_stream {
    acm_stream *next;
    acm_driver_instance *inst;
    bool owns_instance; /* opened by acmStreamOpen for a null driver handle */
    // Passed to the driver by address with each stream message, so what the driver stores in it
    // lasts until the stream closes.
    ACMDRVSTREAMINSTANCE si;
    PreparedHeader *prepared;
};

// Not recursive: code that holds it must not call a function that takes it. Functions ending in
// _locked expect it to be held, while the lookup functions take it themselves.
static std::mutex registry_lock;
static bool registry_ready = false;
static acm_driver_handle *drivers = nullptr; /* local ones newest first, then the built-in ones */
static acm_driver_instance *instances = nullptr;
static acm_stream *streams = nullptr;
// Starts at 1, which leaves 0 for a driver that is not listed yet.
static HACMDRIVERID next_driver_id = 1;

/* ---- formats ------------------------------------------------------------------------------ */

/* Bytes of a format record that carry meaning: 16 for PCM (cbSize is never read there), else
 * 18 + cbSize. */
static DWORD format_bytes(const WAVEFORMATEX *f)
{
    if (f->wFormatTag == WAVE_FORMAT_PCM)
        return 16;
    return (DWORD)sizeof(WAVEFORMATEX) + f->cbSize;
}

/* A heap copy of a format record; a PCM copy gets cbSize 0. */
static LPWAVEFORMATEX copy_format(const WAVEFORMATEX *f, DWORD *size_out)
{
    DWORD n = format_bytes(f);
    // At least a whole WAVEFORMATEX is allocated: PCM fills 16 of its 18 bytes, while an ADPCM
    // record with cbSize 32 gets 18 + 32 = 50.
    DWORD size = n < sizeof(WAVEFORMATEX) ? (DWORD)sizeof(WAVEFORMATEX) : n;
    LPWAVEFORMATEX c = (LPWAVEFORMATEX)calloc(1, size);
    if (!c)
        return nullptr;
    memcpy(c, f, n);
    if (size_out)
        *size_out = size;
    return c;
}

static bool format_plausible(const WAVEFORMATEX *f)
{
    // Screens out zero fields only; whether the values suit each other is left to the driver.
    return f->nChannels != 0 && f->nSamplesPerSec != 0 && f->nBlockAlign != 0;
}

// Null for a tag without a name; describe_format then prints the tag as a number.
static const char *format_tag_name(DWORD tag)
{
    switch (tag) {
    case WAVE_FORMAT_PCM: return "PCM";
    case WAVE_FORMAT_ADPCM: return "MS ADPCM";
    case WAVE_FORMAT_IEEE_FLOAT: return "IEEE float";
    case WAVE_FORMAT_ALAW: return "A-law";
    case WAVE_FORMAT_MULAW: return "mu-law";
    case WAVE_FORMAT_IMA_ADPCM: return "IMA ADPCM";
    case WAVE_FORMAT_GSM610: return "GSM 6.10";
    case WAVE_FORMAT_MPEGLAYER3: return "MPEG Layer-3";
    case WAVE_FORMAT_EXTENSIBLE: return "Extensible";
    default: return nullptr;
    }
}

/* A short description such as "PCM, 44100 Hz, 16 bit, stereo" or
 * "MPEG Layer-3, 44100 Hz, 128 kbit/s, stereo". */
static void describe_format(const WAVEFORMATEX *f, char *out, size_t size)
{
    char tag[24];
    const char *name = format_tag_name(f->wFormatTag);
    if (name)
        snprintf(tag, sizeof tag, "%s", name);
    else
        snprintf(tag, sizeof tag, "Format 0x%04X", (unsigned)f->wFormatTag);
    char chans[24];
    if (f->nChannels == 1)
        snprintf(chans, sizeof chans, "mono");
    else if (f->nChannels == 2)
        snprintf(chans, sizeof chans, "stereo");
    else
        snprintf(chans, sizeof chans, "%u channels", (unsigned)f->nChannels);
    // For these tags the sample width is shown; the others show their bit rate, unless the byte
    // rate is zero.
    bool plain = f->wFormatTag == WAVE_FORMAT_PCM || f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                 f->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // The bit rate is rounded to the nearest kbit/s: 11100 bytes/s give (88800 + 500) / 1000 = 89.
    // The ull factor does the sum in 64 bits, so a large byte rate does not overflow.
    if (plain || f->nAvgBytesPerSec == 0)
        snprintf(out, size, "%s, %lu Hz, %u bit, %s", tag, (unsigned long)f->nSamplesPerSec,
                 (unsigned)f->wBitsPerSample, chans);
    else
        snprintf(out, size, "%s, %lu Hz, %lu kbit/s, %s", tag, (unsigned long)f->nSamplesPerSec,
                 (unsigned long)((f->nAvgBytesPerSec * 8ull + 500) / 1000), chans);
}

/* ---- registry ----------------------------------------------------------------------------- */

/* Sends DRV_LOAD and ACMDM_DRIVER_DETAILS; the driver is refused when either fails or it is
 * neither a codec nor a converter. */
static MMRESULT load_driver(DRIVERPROC proc, HINSTANCE module, bool local, acm_driver_handle **out)
{
    // The empty parentheses zero the record, so id, next and open_count start at 0.
    acm_driver_handle *d = new (std::nothrow) acm_driver_handle();
    if (!d)
        return MMSYSERR_NOMEM;
    d->proc = proc;
    d->module = module;
    d->local = local;
    // Zero is the driver's refusal, and a driver that refused gets no DRV_FREE. Once it has
    // loaded, a later failure in this function must send one.
    if (proc(0, d, DRV_LOAD, 0, 0) == 0) {
        delete d;
        return MMSYSERR_ERROR;
    }
    d->details.cbStruct = sizeof(ACMDRIVERDETAILSA);
    MMRESULT r = (MMRESULT)proc(0, d, ACMDM_DRIVER_DETAILS, (LPARAM)&d->details, 0);
    if (r == MMSYSERR_NOERROR &&
        (d->details.fdwSupport &
         (ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_CONVERTER)) == 0)
        r = MMSYSERR_NOTSUPPORTED;
    if (r != MMSYSERR_NOERROR) {
        proc(0, d, DRV_FREE, 0, 0);
        delete d;
        return r;
    }
    // The driver has written to this record, so the size is set again and both names are ended at
    // their last character, which keeps readers of the strings inside the arrays.
    d->details.cbStruct = sizeof(ACMDRIVERDETAILSA);
    d->details.szShortName[ACMDRIVERDETAILS_SHORTNAME_CHARS - 1] = 0;
    d->details.szLongName[ACMDRIVERDETAILS_LONGNAME_CHARS - 1] = 0;
    // The manager alone decides these two bits: a built-in driver that claims to be local has the
    // claim removed.
    d->details.fdwSupport &= ~(ACMDRIVERDETAILS_SUPPORTF_LOCAL | ACMDRIVERDETAILS_SUPPORTF_DISABLED);
    if (local)
        d->details.fdwSupport |= ACMDRIVERDETAILS_SUPPORTF_LOCAL;
    *out = d;
    return MMSYSERR_NOERROR;
}

/* Loads the built-in drivers once, before anything else gets an id. Call with the lock held. */
static void ensure_registry_locked()
{
    if (registry_ready)
        return;
    // Set before the loop, so a driver that fails to load is not tried again by later calls. The
    // lock stays held while the built-in drivers load, so they must not call the manager from
    // DRV_LOAD or ACMDM_DRIVER_DETAILS.
    registry_ready = true;
    const DRIVERPROC *procs;
    size_t n = acm_builtin_driver_table(&procs);
    // tail points at the link to fill next, so the drivers keep their table order and the first
    // one needs no special case.
    acm_driver_handle **tail = &drivers;
    for (size_t i = 0; i < n; i++) {
        // The id is used up even when the load fails: if the second of three entries fails, the
        // others get 1 and 3. An id thus depends on the place in the table alone.
        HACMDRIVERID id = next_driver_id++;
        acm_driver_handle *d;
        if (load_driver(procs[i], nullptr, false, &d) != MMSYSERR_NOERROR)
            continue;
        d->id = id;
        *tail = d;
        tail = &d->next;
    }
}

static acm_driver_handle *find_driver_locked(HACMDRIVERID id)
{
    for (acm_driver_handle *d = drivers; d; d = d->next)
        if (d->id == id)
            return d;
    return nullptr;
}

// Compares addresses without reading through inst, so a pointer to an instance already freed may
// be passed in.
static bool instance_valid_locked(acm_driver_instance *inst)
{
    for (acm_driver_instance *i = instances; i; i = i->next)
        if (i == inst)
            return true;
    return false;
}

static bool stream_valid_locked(acm_stream *s)
{
    for (acm_stream *i = streams; i; i = i->next)
        if (i == s)
            return true;
    return false;
}

/* The ids of the drivers in enumeration order, in a heap array the caller frees. */
static size_t snapshot_driver_ids(HACMDRIVERID **out, bool with_local)
{
    // Callers walk the copied ids without the lock and look up or open each one again, since a
    // driver may be removed in the meantime.
    std::lock_guard<std::mutex> g(registry_lock);
    ensure_registry_locked();
    size_t n = 0;
    for (acm_driver_handle *d = drivers; d; d = d->next)
        n++;
    // Sized for the whole list even when local drivers are left out, and for at least one id, so
    // that a null result means out of memory and not an empty list.
    HACMDRIVERID *ids = (HACMDRIVERID *)malloc((n ? n : 1) * sizeof(HACMDRIVERID));
    *out = ids;
    if (!ids)
        return 0;
    size_t k = 0;
    for (acm_driver_handle *d = drivers; d; d = d->next)
        if (with_local || !d->local)
            ids[k++] = d->id;
    return k;
}

static acm_driver_handle *lookup_driver(HACMDRIVERID id)
{
    std::lock_guard<std::mutex> g(registry_lock);
    ensure_registry_locked();
    return find_driver_locked(id);
}

// Turns a caller's handle into an instance, or null when it is not listed. The lock is given up on
// return, so the answer describes that moment; list_formats asks again after each callback for
// this reason.
static acm_driver_instance *lookup_instance(HACMDRIVER had)
{
    std::lock_guard<std::mutex> g(registry_lock);
    return instance_valid_locked(had) ? had : nullptr;
}

static acm_stream *lookup_stream(HACMSTREAM has)
{
    std::lock_guard<std::mutex> g(registry_lock);
    return stream_valid_locked(has) ? has : nullptr;
}

// Passes a message to an open instance, with the value from DRV_OPEN as the driver's first
// argument. Call it without registry_lock, because the driver may call the manager in turn.
static LRESULT send(acm_driver_instance *inst, UINT msg, LPARAM l1, LPARAM l2)
{
    return inst->drv->proc(inst->value, inst->drv, msg, l1, l2);
}

// Opens a driver by id and lists the new instance. The record is allocated before DRV_OPEN, so
// running out of memory leaves nothing to undo in the driver.
static MMRESULT open_instance(HACMDRIVERID id, acm_driver_instance **out)
{
    acm_driver_handle *d = lookup_driver(id);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    acm_driver_instance *inst = new (std::nothrow) acm_driver_instance();
    if (!inst)
        return MMSYSERR_NOMEM;
    DWORD_PTR value = (DWORD_PTR)d->proc(0, d, DRV_OPEN, 0, 0);
    // Zero is the driver's refusal: nothing was opened, so no DRV_CLOSE follows.
    if (value == 0) {
        delete inst;
        return MMSYSERR_NOTENABLED;
    }
    inst->drv = d;
    inst->value = value;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        inst->next = instances;
        instances = inst;
        // Counted in the same locked section that lists the instance, so the list and the count
        // agree for others who take the lock.
        d->open_count++;
    }
    *out = inst;
    return MMSYSERR_NOERROR;
}

// Serves half-built streams too, since free accepts a null format pointer. It leaves the registry
// and the driver alone, so a listed stream has to go through close_stream.
static void free_stream(acm_stream *s)
{
    while (s->prepared) {
        PreparedHeader *p = s->prepared;
        s->prepared = p->next;
        free(p);
    }
    free(s->si.pwfxSrc);
    free(s->si.pwfxDst);
    delete s;
}

// Declared early because close_stream and close_instance call each other.
static void close_instance(acm_driver_instance *inst);

/* Takes the stream out of the registry, lets the driver release its state and frees it. */
static void close_stream(acm_stream *s)
{
    {
        std::lock_guard<std::mutex> g(registry_lock);
        for (acm_stream **p = &streams; *p; p = &(*p)->next)
            if (*p == s) {
                *p = s->next;
                break;
            }
    }
    // The stream is already unlisted, so a new call with its handle is refused while the driver
    // releases its state. si must still be whole here, as the driver reads it.
    send(s->inst, ACMDM_STREAM_CLOSE, (LPARAM)&s->si, 0);
    // Noted before free_stream deletes s. The instance is closed last, because the close message
    // above still goes through it; with the stream off the list, close_instance does not meet it
    // again.
    acm_driver_instance *owned = s->owns_instance ? s->inst : nullptr;
    free_stream(s);
    if (owned)
        close_instance(owned);
}

/* Closes every stream of the instance, then the instance itself. */
static void close_instance(acm_driver_instance *inst)
{
    // Searches from the front in each round: closing a stream changes the list and calls the
    // driver, so the lock cannot be held across the close.
    for (;;) {
        acm_stream *victim = nullptr;
        {
            std::lock_guard<std::mutex> g(registry_lock);
            for (acm_stream *s = streams; s; s = s->next)
                if (s->inst == inst) {
                    victim = s;
                    break;
                }
        }
        if (!victim)
            break;
        close_stream(victim);
    }
    {
        std::lock_guard<std::mutex> g(registry_lock);
        for (acm_driver_instance **p = &instances; *p; p = &(*p)->next)
            if (*p == inst) {
                *p = inst->next;
                break;
            }
        inst->drv->open_count--;
    }
    // The driver has seen ACMDM_STREAM_CLOSE for the streams of this instance before it gets
    // DRV_CLOSE.
    send(inst, DRV_CLOSE, 0, 0);
    delete inst;
}

/* ---- drivers ------------------------------------------------------------------------------ */

MMRESULT acmDriverAddA(LPHACMDRIVERID phadid, HINSTANCE hinstModule, LPARAM lParam,
                       DWORD dwPriority, DWORD fdwAdd)
{
    if (!phadid)
        return MMSYSERR_INVALPARAM;
    // Unknown bits count as an invalid flag, while known ones that are not served come back as not
    // supported. Only ACM_DRIVERADDF_FUNCTION without the global flag gets through.
    if (fdwAdd & ~(ACM_DRIVERADDF_TYPEMASK | ACM_DRIVERADDF_GLOBAL))
        return MMSYSERR_INVALFLAG;
    DWORD type = fdwAdd & ACM_DRIVERADDF_TYPEMASK;
    if (type == ACM_DRIVERADDF_NAME || type == ACM_DRIVERADDF_NOTIFYHWND)
        return MMSYSERR_NOTSUPPORTED;
    if (type != ACM_DRIVERADDF_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (fdwAdd & ACM_DRIVERADDF_GLOBAL)
        return MMSYSERR_NOTSUPPORTED;
    // lParam carries the driver's entry point. A priority is refused because a new driver goes to
    // the front of the list regardless.
    if (lParam == 0 || dwPriority != 0)
        return MMSYSERR_INVALPARAM;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        // Loads the built-in drivers first, so they take the lowest ids. The block ends before
        // load_driver, as a local driver may call the manager while it loads.
        ensure_registry_locked();
    }
    acm_driver_handle *d;
    MMRESULT r = load_driver((DRIVERPROC)lParam, hinstModule, true, &d);
    if (r != MMSYSERR_NOERROR)
        return r;
    // The driver becomes visible only now, so a failed load leaves no entry behind and uses up no
    // id.
    std::lock_guard<std::mutex> g(registry_lock);
    d->id = next_driver_id++;
    // Placed at the front, so the newest local driver is the first one asked when acmStreamOpen or
    // acmFormatSuggest gets no driver handle.
    d->next = drivers;
    drivers = d;
    *phadid = d->id;
    return MMSYSERR_NOERROR;
}

// Works in two steps: the checks and the unlinking happen under the lock, then DRV_FREE goes out
// without it, when the id can no longer be found.
MMRESULT acmDriverRemove(HACMDRIVERID hadid, DWORD fdwRemove)
{
    if (fdwRemove != 0)
        return MMSYSERR_INVALFLAG;
    acm_driver_handle *d;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        ensure_registry_locked();
        d = find_driver_locked(hadid);
        if (!d)
            return MMSYSERR_INVALHANDLE;
        if (!d->local)
            return MMSYSERR_NOTSUPPORTED;
        // An open instance points to this record, so it has to be closed before the driver may go.
        if (d->open_count != 0)
            return ACMERR_BUSY;
        for (acm_driver_handle **p = &drivers; *p; p = &(*p)->next)
            if (*p == d) {
                *p = d->next;
                break;
            }
    }
    d->proc(0, d, DRV_FREE, 0, 0);
    delete d;
    return MMSYSERR_NOERROR;
}

// Works from a snapshot of the ids, so the callback may add or remove drivers. A removed one is
// skipped, and an added one does not show up in this run.
MMRESULT acmDriverEnum(ACMDRIVERENUMCB fnCallback, DWORD_PTR dwInstance, DWORD fdwEnum)
{
    if (!fnCallback)
        return MMSYSERR_INVALPARAM;
    // ACM_DRIVERENUMF_DISABLED is accepted but changes nothing, since load_driver clears the
    // disabled bit of the drivers it takes in.
    if (fdwEnum & ~(ACM_DRIVERENUMF_NOLOCAL | ACM_DRIVERENUMF_DISABLED))
        return MMSYSERR_INVALFLAG;
    HACMDRIVERID *ids;
    size_t n = snapshot_driver_ids(&ids, (fdwEnum & ACM_DRIVERENUMF_NOLOCAL) == 0);
    if (!ids)
        return MMSYSERR_NOMEM;
    for (size_t i = 0; i < n; i++) {
        DWORD support;
        {
            std::lock_guard<std::mutex> g(registry_lock);
            acm_driver_handle *d = find_driver_locked(ids[i]);
            if (!d) /* removed by an earlier callback */
                continue;
            // Copied out under the lock, so the record is no longer needed once the callback runs.
            support = d->details.fdwSupport;
        }
        // A zero answer from the callback ends the listing, which still counts as success.
        if (!fnCallback(ids[i], dwInstance, support))
            break;
    }
    free(ids);
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverDetailsA(HACMDRIVERID hadid, LPACMDRIVERDETAILSA padd, DWORD fdwDetails)
{
    // A larger cbStruct is accepted too; the copy below replaces it with the size of the record
    // actually filled in.
    if (!padd || padd->cbStruct < sizeof(ACMDRIVERDETAILSA))
        return MMSYSERR_INVALPARAM;
    if (fdwDetails != 0)
        return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> g(registry_lock);
    ensure_registry_locked();
    acm_driver_handle *d = find_driver_locked(hadid);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    *padd = d->details;
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverOpen(LPHACMDRIVER phad, HACMDRIVERID hadid, DWORD fdwOpen)
{
    if (!phad)
        return MMSYSERR_INVALPARAM;
    if (fdwOpen != 0)
        return MMSYSERR_INVALFLAG;
    acm_driver_instance *inst;
    MMRESULT r = open_instance(hadid, &inst);
    if (r != MMSYSERR_NOERROR)
        return r;
    *phad = inst;
    return MMSYSERR_NOERROR;
}

// Streams still open on the instance are closed along with it, so their handles stop working as
// well.
MMRESULT acmDriverClose(HACMDRIVER had, DWORD fdwClose)
{
    if (fdwClose != 0)
        return MMSYSERR_INVALFLAG;
    acm_driver_instance *inst = lookup_instance(had);
    if (!inst)
        return MMSYSERR_INVALHANDLE;
    close_instance(inst);
    return MMSYSERR_NOERROR;
}

LRESULT acmDriverMessage(HACMDRIVER had, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    acm_driver_instance *inst = lookup_instance(had);
    if (!inst)
        return MMSYSERR_INVALHANDLE;
    // Lower numbers belong to the manager's own protocol; passed on, they could open or close
    // driver state that the registry knows nothing of.
    if (uMsg < ACMDM_USER)
        return MMSYSERR_INVALPARAM;
    return send(inst, uMsg, lParam1, lParam2);
}

/* ---- metrics ------------------------------------------------------------------------------ */

static MMRESULT max_format_size_of(acm_driver_instance *inst, DWORD *size)
{
    DWORD v = 0;
    MMRESULT r = (MMRESULT)send(inst, ACMDM_FORMAT_MAX_SIZE, (LPARAM)&v, 0);
    // On an error size keeps its old value, so callers must look at the result first.
    if (r == MMSYSERR_NOERROR)
        *size = v;
    return r;
}

MMRESULT acmMetrics(HACMOBJ hao, UINT uMetric, LPVOID pMetric)
{
    if (!pMetric)
        return MMSYSERR_INVALPARAM;
    switch (uMetric) {
    case ACM_METRIC_COUNT_DRIVERS:
    case ACM_METRIC_COUNT_LOCAL_DRIVERS: {
        // These counts concern the whole manager, so a handle to a single object has no meaning
        // here.
        if (hao)
            return MMSYSERR_NOTSUPPORTED;
        std::lock_guard<std::mutex> g(registry_lock);
        ensure_registry_locked();
        DWORD n = 0;
        for (acm_driver_handle *d = drivers; d; d = d->next)
            if (uMetric == ACM_METRIC_COUNT_DRIVERS || d->local)
                n++;
        *(DWORD *)pMetric = n;
        return MMSYSERR_NOERROR;
    }
    case ACM_METRIC_MAX_SIZE_FORMAT: {
        if (hao) {
            // The handle is looked up among the driver instances only, so a stream handle is
            // refused as invalid.
            acm_driver_instance *inst = lookup_instance((HACMDRIVER)hao);
            if (!inst)
                return MMSYSERR_INVALHANDLE;
            return max_format_size_of(inst, (DWORD *)pMetric);
        }
        /* The whole manager: the largest answer of every driver that opens and answers. */
        HACMDRIVERID *ids;
        size_t n = snapshot_driver_ids(&ids, true);
        if (!ids)
            return MMSYSERR_NOMEM;
        DWORD best = 0;
        // Tells a largest size of 0 apart from no driver having answered.
        bool any = false;
        for (size_t i = 0; i < n; i++) {
            acm_driver_instance *inst;
            if (open_instance(ids[i], &inst) != MMSYSERR_NOERROR)
                continue;
            DWORD v;
            if (max_format_size_of(inst, &v) == MMSYSERR_NOERROR) {
                any = true;
                if (v > best)
                    best = v;
            }
            close_instance(inst);
        }
        free(ids);
        if (!any)
            return MMSYSERR_NOTSUPPORTED;
        *(DWORD *)pMetric = best;
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

/* ---- formats ------------------------------------------------------------------------------ */

enum ListOutcome { LIST_DONE, LIST_STOPPED, LIST_FAILED };

/* Lists, through one instance, the formats of `tag` that `ref` converts to and hands each to the
 * callback. *status receives the driver's error for LIST_FAILED. */
static ListOutcome list_formats(acm_driver_instance *inst, LPWAVEFORMATEX ref, DWORD ref_size,
                                DWORD tag, LPACMFORMATDETAILSA pafd, LPWAVEFORMATEX pwfx,
                                DWORD cbwfx, ACMFORMATENUMCBA cb, DWORD_PTR dwInstance,
                                MMRESULT *status)
{
    /* A bound on one driver's listing, so a driver that never says "no more" cannot hang us. */
    const DWORD max_formats = 65536;
    // Kept in a local because the callback may close the instance, after which inst must not be
    // read.
    HACMDRIVERID id = inst->drv->id;
    for (DWORD index = 0; index < max_formats; index++) {
        // Built anew for each index, so nothing the driver wrote into it carries over to the next
        // request.
        ACMDRVFORMATLIST list;
        memset(&list, 0, sizeof list);
        list.cbStruct = sizeof list;
        list.pwfxSrc = ref;
        list.cbwfxSrc = ref_size;
        list.dwFormatTag = tag;
        list.dwIndex = index;
        list.pwfx = pwfx;
        list.cbwfx = cbwfx;
        MMRESULT r = (MMRESULT)send(inst, ACMDM_FORMAT_LIST, (LPARAM)&list, 0);
        // This answer is the regular end of a listing: a driver with 3 formats serves the indexes
        // 0 to 2 and gives it for 3. Other errors make the listing fail.
        if (r == ACMERR_NOTPOSSIBLE)
            return LIST_DONE;
        if (r != MMSYSERR_NOERROR) {
            *status = r;
            return LIST_FAILED;
        }
        // Filled in again for each format, because the callback gets pafd itself and may have
        // changed it.
        pafd->pwfx = pwfx;
        pafd->cbwfx = cbwfx;
        pafd->dwFormatIndex = index;
        pafd->dwFormatTag = pwfx->wFormatTag;
        pafd->fdwSupport = list.fdwSupport;
        describe_format(pwfx, pafd->szFormat, sizeof pafd->szFormat);
        // Tested before the handle is looked up, so a callback that closes the handle and returns
        // zero ends the listing as stopped, not as failed.
        if (!cb(id, pafd, dwInstance, list.fdwSupport))
            return LIST_STOPPED;
        // The lookup compares the pointer without following it, so it can be asked about an
        // instance that is gone.
        if (!lookup_instance(inst)) { /* the callback closed the handle */
            *status = MMSYSERR_INVALHANDLE;
            return LIST_FAILED;
        }
    }
    return LIST_DONE;
}

MMRESULT acmFormatDetailsA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, DWORD fdwDetails)
{
    if (fdwDetails != ACM_FORMATDETAILSF_FORMAT)
        return MMSYSERR_INVALFLAG;
    if (!pafd || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx ||
        pafd->cbwfx < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    // The handle is checked, but no driver is asked: the text comes from the format record alone,
    // whether or not a driver supports that format.
    if (had && !lookup_instance(had))
        return MMSYSERR_INVALHANDLE;
    pafd->dwFormatTag = pafd->pwfx->wFormatTag;
    describe_format(pafd->pwfx, pafd->szFormat, sizeof pafd->szFormat);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnumA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, ACMFORMATENUMCBA fnCallback,
                        DWORD_PTR dwInstance, DWORD fdwEnum)
{
    if (!pafd || !fnCallback || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx ||
        pafd->cbwfx < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_FORMATENUMF_WFORMATTAG | ACM_FORMATENUMF_NCHANNELS |
                        ACM_FORMATENUMF_NSAMPLESPERSEC | ACM_FORMATENUMF_WBITSPERSAMPLE |
                        ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST;
    if (fdwEnum & ~known)
        return MMSYSERR_INVALFLAG;
    if (fdwEnum != ACM_FORMATENUMF_CONVERT) /* only the conversion listing is served */
        return MMSYSERR_NOTSUPPORTED;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;

    // Taken into locals because the callback may change the fields of pafd between two formats.
    LPWAVEFORMATEX pwfx = pafd->pwfx;
    DWORD cbwfx = pafd->cbwfx;
    // The wanted tag comes from pafd, the reference format from the buffer, and they may differ: a
    // PCM record with the MPEG Layer-3 tag asks for the Layer-3 formats that this PCM converts to.
    DWORD tag = pafd->dwFormatTag;
    // A record with cbSize 32 needs 18 + 32 = 50 bytes; with a smaller cbwfx the copy below would
    // read past the caller's buffer.
    if (format_bytes(pwfx) > cbwfx)
        return MMSYSERR_INVALPARAM;
    /* The reference is copied before the listing overwrites the buffer. A PCM reference keeps
     * its cbSize bytes as the caller wrote them (cbwfx >= 18 makes them readable), though they
     * carry no meaning; the copy has room for them anyway, so a driver that wrongly reads
     * cbSize extra bytes stays inside it. */
    DWORD ref_size;
    LPWAVEFORMATEX ref;
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM) {
        // The driver is told of 18 bytes only; the room behind them is zeroed and not announced.
        ref_size = sizeof(WAVEFORMATEX);
        ref = (LPWAVEFORMATEX)calloc(1, sizeof(WAVEFORMATEX) + pwfx->cbSize);
        if (ref)
            memcpy(ref, pwfx, sizeof(WAVEFORMATEX));
    } else {
        ref = copy_format(pwfx, &ref_size);
    }
    if (!ref)
        return MMSYSERR_NOMEM;

    MMRESULT status = MMSYSERR_NOERROR;
    if (inst) {
        // A callback that stops the listing counts as success; only a failed listing returns the
        // error left in status.
        if (list_formats(inst, ref, ref_size, tag, pafd, pwfx, cbwfx, fnCallback, dwInstance,
                         &status) != LIST_FAILED)
            status = MMSYSERR_NOERROR;
    } else {
        /* Every driver in order; one that cannot be opened or fails its listing is passed by. */
        HACMDRIVERID *ids;
        size_t n = snapshot_driver_ids(&ids, true);
        if (!ids) {
            free(ref);
            return MMSYSERR_NOMEM;
        }
        for (size_t i = 0; i < n; i++) {
            acm_driver_instance *tmp;
            if (open_instance(ids[i], &tmp) != MMSYSERR_NOERROR)
                continue;
            MMRESULT ignored;
            ListOutcome o = list_formats(tmp, ref, ref_size, tag, pafd, pwfx, cbwfx, fnCallback,
                                         dwInstance, &ignored);
            // Closed only while it is still listed, because an instance closed during the
            // callbacks has already been freed.
            if (lookup_instance(tmp))
                close_instance(tmp);
            // A stop ends the whole enumeration, not just this driver's part.
            if (o == LIST_STOPPED)
                break;
        }
        free(ids);
    }
    free(ref);
    return status;
}

/* Asks one instance for a suggestion into a scratch copy of the destination; on success the
 * fields that fdwSuggest fixes must have been kept, and the result goes to pwfxDst. */
static MMRESULT suggest_with(acm_driver_instance *inst, LPWAVEFORMATEX src, DWORD src_size,
                             LPWAVEFORMATEX pwfxDst, DWORD cbwfxDst, DWORD fdwSuggest)
{
    LPWAVEFORMATEX scratch = (LPWAVEFORMATEX)malloc(cbwfxDst);
    if (!scratch)
        return MMSYSERR_NOMEM;
    // The scratch record starts as the caller's, so the driver finds the fixed fields in it.
    // pwfxDst stays unchanged until a suggestion is accepted, so the next driver starts from the
    // same request.
    memcpy(scratch, pwfxDst, cbwfxDst);
    ACMDRVFORMATSUGGEST s;
    memset(&s, 0, sizeof s);
    s.cbStruct = sizeof s;
    s.fdwSuggest = fdwSuggest;
    s.pwfxSrc = src;
    s.cbwfxSrc = src_size;
    s.pwfxDst = scratch;
    s.cbwfxDst = cbwfxDst;
    MMRESULT r = (MMRESULT)send(inst, ACMDM_FORMAT_SUGGEST, (LPARAM)&s, 0);
    if (r == MMSYSERR_NOERROR) {
        // A field whose flag is clear may change freely. With only the channels flag set, another
        // sample rate is accepted, but going from 2 channels to 1 turns the driver's success into
        // ACMERR_NOTPOSSIBLE.
        bool kept = (!(fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) ||
                     scratch->wFormatTag == pwfxDst->wFormatTag) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_NCHANNELS) ||
                     scratch->nChannels == pwfxDst->nChannels) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) ||
                     scratch->nSamplesPerSec == pwfxDst->nSamplesPerSec) &&
                    (!(fdwSuggest & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) ||
                     scratch->wBitsPerSample == pwfxDst->wBitsPerSample);
        if (kept)
            memcpy(pwfxDst, scratch, cbwfxDst);
        else
            r = ACMERR_NOTPOSSIBLE;
    }
    free(scratch);
    return r;
}

MMRESULT acmFormatSuggest(HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest)
{
    if (!pwfxSrc || !pwfxDst || cbwfxDst < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                        ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
    if (fdwSuggest & ~known)
        return MMSYSERR_INVALFLAG;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;
    DWORD src_size;
    // The drivers work from this copy, so the caller's source record is out of their reach; for
    // PCM they find cbSize 0.
    LPWAVEFORMATEX src = copy_format(pwfxSrc, &src_size);
    if (!src)
        return MMSYSERR_NOMEM;
    // Stays the answer when no driver offers a suggestion; what the single drivers gave as their
    // reason is dropped.
    MMRESULT r = ACMERR_NOTPOSSIBLE;
    if (inst) {
        r = suggest_with(inst, src, src_size, pwfxDst, cbwfxDst, fdwSuggest);
    } else {
        HACMDRIVERID *ids;
        size_t n = snapshot_driver_ids(&ids, true);
        if (!ids) {
            free(src);
            return MMSYSERR_NOMEM;
        }
        for (size_t i = 0; i < n; i++) {
            acm_driver_instance *tmp;
            if (open_instance(ids[i], &tmp) != MMSYSERR_NOERROR)
                continue;
            MMRESULT one = suggest_with(tmp, src, src_size, pwfxDst, cbwfxDst, fdwSuggest);
            // Closed before the result is looked at, so neither break below leaves an instance
            // open.
            close_instance(tmp);
            if (one == MMSYSERR_NOERROR) {
                r = MMSYSERR_NOERROR;
                break;
            }
            // Running out of memory ends the search; after other errors the next driver is asked.
            if (one == MMSYSERR_NOMEM) {
                r = one;
                break;
            }
        }
        free(ids);
    }
    free(src);
    return r;
}

/* ---- streams ------------------------------------------------------------------------------ */

/* Offers the stream to one instance; on success without QUERY the stream is registered. */
static MMRESULT open_stream_on(acm_driver_instance *inst, bool owns, LPWAVEFORMATEX src,
                               LPWAVEFORMATEX dst, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                               DWORD fdwOpen, LPHACMSTREAM phas)
{
    acm_stream *s = new (std::nothrow) acm_stream();
    if (!s)
        return MMSYSERR_NOMEM;
    // The stream keeps copies of its own, so the caller may free or change both records once the
    // open returns.
    s->si.pwfxSrc = copy_format(src, nullptr);
    s->si.pwfxDst = copy_format(dst, nullptr);
    if (!s->si.pwfxSrc || !s->si.pwfxDst) {
        free_stream(s);
        return MMSYSERR_NOMEM;
    }
    s->inst = inst;
    // On failure inst stays with the caller even when owns is set, since free_stream does not
    // close it.
    s->owns_instance = owns;
    s->si.cbStruct = sizeof(ACMDRVSTREAMINSTANCE);
    s->si.dwCallback = dwCallback;
    s->si.dwInstance = dwInstance;
    s->si.fdwOpen = fdwOpen;
    s->si.dwDriverInstance = inst->value;
    s->si.dwDriver = 0;
    // The driver can note the handle during the open, but the manager refuses it until the stream
    // is listed below.
    s->si.has = s;
    MMRESULT r = (MMRESULT)send(inst, ACMDM_STREAM_OPEN, (LPARAM)&s->si, 0);
    // After a refusal or a query the driver gets no ACMDM_STREAM_CLOSE, so it has to keep no state
    // for such an open.
    if (r != MMSYSERR_NOERROR || (fdwOpen & ACM_STREAMOPENF_QUERY)) {
        free_stream(s);
        return r;
    }
    {
        std::lock_guard<std::mutex> g(registry_lock);
        s->next = streams;
        streams = s;
    }
    *phas = s;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc,
                       LPWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen)
{
    // Cleared first, so a failed open or a query leaves the caller with a null handle.
    if (phas)
        *phas = nullptr;
    if (fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC | ACM_STREAMOPENF_NONREALTIME))
        return MMSYSERR_INVALFLAG;
    if (fdwOpen & ACM_STREAMOPENF_ASYNC) /* conversions are synchronous */
        return MMSYSERR_NOTSUPPORTED;
    // Only a query may come without a place for the handle; dummy below then takes its part.
    if (!pwfxSrc || !pwfxDst || (!phas && !(fdwOpen & ACM_STREAMOPENF_QUERY)))
        return MMSYSERR_INVALPARAM;
    if (pwfltr)
        return MMSYSERR_NOTSUPPORTED;
    if (!format_plausible(pwfxSrc) || !format_plausible(pwfxDst))
        return MMSYSERR_INVALPARAM;
    acm_driver_instance *inst = nullptr;
    if (had && !(inst = lookup_instance(had)))
        return MMSYSERR_INVALHANDLE;
    HACMSTREAM dummy;
    LPHACMSTREAM out = phas ? phas : &dummy;
    // The caller keeps its instance: owns is false, so closing the stream leaves the driver handle
    // open.
    if (inst)
        return open_stream_on(inst, false, pwfxSrc, pwfxDst, dwCallback, dwInstance, fdwOpen, out);

    /* No driver given: the first driver that takes the conversion serves it, on an instance of
     * its own that the stream closes. */
    HACMDRIVERID *ids;
    size_t n = snapshot_driver_ids(&ids, true);
    if (!ids)
        return MMSYSERR_NOMEM;
    MMRESULT r = ACMERR_NOTPOSSIBLE;
    for (size_t i = 0; i < n; i++) {
        acm_driver_instance *tmp;
        if (open_instance(ids[i], &tmp) != MMSYSERR_NOERROR)
            continue;
        MMRESULT one =
            open_stream_on(tmp, true, pwfxSrc, pwfxDst, dwCallback, dwInstance, fdwOpen, out);
        // With no stream to own it, tmp has to be closed here. After a real open it belongs to the
        // stream, and close_stream closes it.
        if (one != MMSYSERR_NOERROR || (fdwOpen & ACM_STREAMOPENF_QUERY))
            close_instance(tmp);
        // After any other refusal the next driver is tried, and ACMERR_NOTPOSSIBLE remains if none
        // accepts.
        if (one == MMSYSERR_NOERROR || one == MMSYSERR_NOMEM) {
            r = one;
            break;
        }
    }
    free(ids);
    return r;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose)
{
    if (fdwClose != 0)
        return MMSYSERR_INVALFLAG;
    acm_stream *s = lookup_stream(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    close_stream(s);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize)
{
    acm_stream *s = lookup_stream(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes)
        return MMSYSERR_INVALPARAM;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE && fdwSize != ACM_STREAMSIZEF_DESTINATION)
        return MMSYSERR_INVALFLAG;
    ACMDRVSTREAMSIZE sz;
    memset(&sz, 0, sizeof sz);
    sz.cbStruct = sizeof sz;
    sz.fdwSize = fdwSize;
    // cbInput goes to the side that is known, and the driver fills in the other:
    // ACM_STREAMSIZEF_SOURCE with 4096 sends cbSrcLength 4096 and hands back cbDstLength.
    if (fdwSize == ACM_STREAMSIZEF_SOURCE)
        sz.cbSrcLength = cbInput;
    else
        sz.cbDstLength = cbInput;
    MMRESULT r = (MMRESULT)send(s->inst, ACMDM_STREAM_SIZE, (LPARAM)&s->si, (LPARAM)&sz);
    if (r == MMSYSERR_NOERROR)
        *pdwOutputBytes = fdwSize == ACM_STREAMSIZEF_SOURCE ? sz.cbDstLength : sz.cbSrcLength;
    return r;
}

// Goes by the header's address, not its content, so a copy of a prepared header counts as
// unprepared.
static PreparedHeader *find_prepared_locked(acm_stream *s, LPACMSTREAMHEADER pash)
{
    for (PreparedHeader *p = s->prepared; p; p = p->next)
        if (p->hdr == pash)
            return p;
    return nullptr;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER) || !pash->pbSrc || !pash->pbDst)
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0)
        return MMSYSERR_INVALFLAG;
    // No driver is called in this function, so the lock can stay held to the end; it guards the
    // stream's prepared list as well as the registry.
    std::lock_guard<std::mutex> g(registry_lock);
    if (!stream_valid_locked(has))
        return MMSYSERR_INVALHANDLE;
    // Preparing a header again replaces the buffers and lengths in its record instead of adding a
    // second one, so a single unprepare is enough.
    PreparedHeader *p = find_prepared_locked(has, pash);
    if (!p) {
        p = (PreparedHeader *)calloc(1, sizeof *p);
        if (!p)
            return MMSYSERR_NOMEM;
        p->hdr = pash;
        p->next = has->prepared;
        has->prepared = p;
    }
    p->pbSrc = pash->pbSrc;
    p->cbSrcLength = pash->cbSrcLength;
    p->pbDst = pash->pbDst;
    p->cbDstLength = pash->cbDstLength;
    pash->fdwStatus = (pash->fdwStatus & ~(ACMSTREAMHEADER_STATUSF_DONE |
                                           ACMSTREAMHEADER_STATUSF_INQUEUE)) |
                      ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER))
        return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0)
        return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> g(registry_lock);
    if (!stream_valid_locked(has))
        return MMSYSERR_INVALHANDLE;
    // Walks by the address of each link, so the first record is unlinked like any other. A second
    // unprepare of the same header finds nothing and ends in ACMERR_UNPREPARED.
    for (PreparedHeader **p = &has->prepared; *p; p = &(*p)->next)
        if ((*p)->hdr == pash) {
            PreparedHeader *victim = *p;
            *p = victim->next;
            free(victim);
            pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
            return MMSYSERR_NOERROR;
        }
    return ACMERR_UNPREPARED;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert)
{
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER))
        return MMSYSERR_INVALPARAM;
    if (fdwConvert & ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START |
                       ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    acm_stream *s;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        if (!stream_valid_locked(has))
            return MMSYSERR_INVALHANDLE;
        s = has;
        PreparedHeader *p = find_prepared_locked(s, pash);
        // Both the record and the status bit are needed, so a header whose fdwStatus was wiped
        // after preparing is refused too.
        if (!p || !(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED))
            return ACMERR_UNPREPARED;
        /* The buffers must be the prepared ones, the lengths no longer than prepared. */
        if (pash->pbSrc != p->pbSrc || pash->pbDst != p->pbDst ||
            pash->cbSrcLength > p->cbSrcLength || pash->cbDstLength > p->cbDstLength)
            return MMSYSERR_INVALPARAM;
    }
    // Reset before the driver runs, so after a failure the header shows neither a finished
    // conversion nor counts from the one before.
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    pash->cbSrcLengthUsed = 0;
    pash->cbDstLengthUsed = 0;
    // The driver gets a record of its own, so it does not write to the caller's header through it;
    // the counts are carried over below once they are checked.
    ACMDRVSTREAMHEADER dh;
    memset(&dh, 0, sizeof dh);
    dh.cbStruct = sizeof dh;
    dh.fdwConvert = fdwConvert;
    dh.pbSrc = pash->pbSrc;
    dh.cbSrcLength = pash->cbSrcLength;
    dh.pbDst = pash->pbDst;
    dh.cbDstLength = pash->cbDstLength;
    MMRESULT r = (MMRESULT)send(s->inst, ACMDM_STREAM_CONVERT, (LPARAM)&s->si, (LPARAM)&dh);
    // A driver given 4096 source bytes that reports 5000 as used makes the call fail, whatever it
    // returned in r.
    if (dh.cbSrcLengthUsed > pash->cbSrcLength || dh.cbDstLengthUsed > pash->cbDstLength)
        return MMSYSERR_ERROR; /* the driver's counts cannot be trusted: report nothing used */
    // Carried over even when r is an error, so the caller can see how far the driver got; the done
    // bit is set on success alone.
    pash->cbSrcLengthUsed = dh.cbSrcLengthUsed;
    pash->cbDstLengthUsed = dh.cbDstLengthUsed;
    if (r == MMSYSERR_NOERROR)
        pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return r;
}

LRESULT acmStreamMessage(HACMSTREAM has, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    acm_stream *s = lookup_stream(has);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (uMsg < ACMDM_USER)
        return MMSYSERR_INVALPARAM;
    // The driver takes two parameters and the first is needed for si, so both of the caller's
    // values travel in this record, which lasts only for the call.
    ACMDRVSTREAMMESSAGE m;
    m.lParam1 = lParam1;
    m.lParam2 = lParam2;
    return send(s->inst, uMsg, (LPARAM)&s->si, (LPARAM)&m);
}
