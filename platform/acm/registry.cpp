/* The codec manager's registry: the drivers, built-in and local, their instances and the
 * conversion streams opened on them; and the driver calls and metrics.
 *
 * The manager validates every argument and routes the work to the drivers through the message
 * protocol of acmdrv.h. Every handle it gives out (driver ids, driver instances, streams) is kept
 * in the registry, so an unknown or already closed handle is refused with MMSYSERR_INVALHANDLE
 * instead of being dereferenced. The registry is guarded by one lock; drivers and callbacks are
 * always called without it, so they may call the manager again.
 */
#include <new>
#include <stdlib.h>

#include "acm_internal.h"

// Three linked lists (drivers, their open instances and the streams on them) back every handle
// given out here, and a handle counts only while its record is linked. Built-in drivers are loaded
// on first use by the calls that deal in driver ids; local ones go in at the head. Opening a
// driver links an instance that messages are then routed through, and closing runs the other way:
// streams first, then the instance, after which a local driver may be removed. The list walks hold
// the lock, which is not recursive, so functions ending in _locked expect it held and the others
// take it themselves.
std::mutex acm_registry_lock;
static bool registry_ready = false;
static acm_driver_handle *drivers = nullptr; /* local ones newest first, then the built-in ones */
static acm_driver_instance *instances = nullptr;
static acm_stream *streams = nullptr;
// Ids start at 1 and only count up, so 0 matches no driver and the id of a removed driver is not
// handed out again by later adds.
static HACMDRIVERID next_driver_id = 1;

/* Sends DRV_LOAD and ACMDM_DRIVER_DETAILS; the driver is refused when either fails or it is
 * neither a codec nor a converter. */
static MMRESULT load_driver(DRIVERPROC proc, HINSTANCE module, bool local, acm_driver_handle **out)
{
    // The parentheses zero the record: next is null, open_count is 0 and id stays 0 until the
    // caller assigns one, so during these first messages the driver cannot yet be found by id.
    acm_driver_handle *d = new (std::nothrow) acm_driver_handle();
    if (!d)
        return MMSYSERR_NOMEM;
    d->proc = proc;
    d->module = module;
    d->local = local;
    if (proc(0, d, DRV_LOAD, 0, 0) == 0) {
        delete d;
        return MMSYSERR_ERROR;
    }
    // The size has to be in place before the message, since the protocol has the manager set
    // cbStruct and the driver fill the rest.
    d->details.cbStruct = sizeof(ACMDRIVERDETAILSA);
    MMRESULT r = (MMRESULT)proc(0, d, ACMDM_DRIVER_DETAILS, (LPARAM)&d->details, 0);
    if (r == MMSYSERR_NOERROR &&
        (d->details.fdwSupport &
         (ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_CONVERTER)) == 0)
        r = MMSYSERR_NOTSUPPORTED;
    if (r != MMSYSERR_NOERROR) {
        // The driver has already accepted DRV_LOAD, so it gets the matching DRV_FREE before its
        // record goes. A driver that refused DRV_LOAD itself gets none.
        proc(0, d, DRV_FREE, 0, 0);
        delete d;
        return r;
    }
    // The driver has written into this record, so the fields the manager relies on are set again:
    // the size, and a terminator in the last place of both names in case the driver filled them to
    // the end.
    d->details.cbStruct = sizeof(ACMDRIVERDETAILSA);
    d->details.szShortName[ACMDRIVERDETAILS_SHORTNAME_CHARS - 1] = 0;
    d->details.szLongName[ACMDRIVERDETAILS_LONGNAME_CHARS - 1] = 0;
    // Whether a driver is local or disabled is not the driver's to claim. Both bits are cleared,
    // and the local bit then follows from how the driver was registered.
    d->details.fdwSupport &=
        ~(ACMDRIVERDETAILS_SUPPORTF_LOCAL | ACMDRIVERDETAILS_SUPPORTF_DISABLED);
    if (local)
        d->details.fdwSupport |= ACMDRIVERDETAILS_SUPPORTF_LOCAL;
    *out = d;
    return MMSYSERR_NOERROR;
}

/* Loads the built-in drivers once, before anything else gets an id. Call with the lock held. */
static void ensure_registry_locked()
{
    // The two load messages to each built-in driver are sent with the lock held, so a built-in
    // driver must not call a manager function that takes the lock while it handles them.
    if (registry_ready)
        return;
    registry_ready = true;
    const DRIVERPROC *procs;
    size_t n = acm_builtin_driver_table(&procs);
    // The list is still empty here, because acmDriverAddA runs this function before it links a
    // local driver. Appending through tail keeps the table's order, and local drivers later go in
    // front.
    acm_driver_handle **tail = &drivers;
    for (size_t i = 0; i < n; i++) {
        // The id is taken before the load, so a driver that fails uses up its number and the
        // others keep theirs. If the second of five fails, the list holds ids 1, 3, 4 and 5, and
        // the first local driver gets 6.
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

static bool instance_valid_locked(acm_driver_instance *inst)
{
    // The handle is only compared with the linked addresses and not dereferenced, so a stale or
    // made-up pointer can be tested too. Null matches nothing.
    for (acm_driver_instance *i = instances; i; i = i->next)
        if (i == inst)
            return true;
    return false;
}

bool acm_stream_valid_locked(acm_stream *s)
{
    for (acm_stream *i = streams; i; i = i->next)
        if (i == s)
            return true;
    return false;
}

// Gives ids rather than record pointers, so a caller can work through them without the lock and
// look each one up again; a driver removed meanwhile is then simply not found.
size_t acm_snapshot_driver_ids(HACMDRIVERID **out, bool with_local)
{
    std::lock_guard<std::mutex> g(acm_registry_lock);
    ensure_registry_locked();
    size_t n = 0;
    for (acm_driver_handle *d = drivers; d; d = d->next)
        n++;
    // Room for at least one id is requested, so a null result means lack of memory and not an
    // empty list. The array is sized for all drivers, and k may end up smaller than n when local
    // ones are left out.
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
    std::lock_guard<std::mutex> g(acm_registry_lock);
    ensure_registry_locked();
    return find_driver_locked(id);
}

acm_driver_instance *acm_lookup_instance(HACMDRIVER had)
{
    std::lock_guard<std::mutex> g(acm_registry_lock);
    return instance_valid_locked(had) ? had : nullptr;
}

acm_stream *acm_lookup_stream(HACMSTREAM has)
{
    std::lock_guard<std::mutex> g(acm_registry_lock);
    return acm_stream_valid_locked(has) ? has : nullptr;
}

// The instance must still be alive: it is dereferenced without a check. The value from DRV_OPEN
// goes along as the driver id, which is how the driver tells its instances apart.
LRESULT acm_send_to_driver(acm_driver_instance *inst, UINT msg, LPARAM l1, LPARAM l2)
{
    return inst->drv->proc(inst->value, inst->drv, msg, l1, l2);
}

MMRESULT acm_open_instance(HACMDRIVERID id, acm_driver_instance **out)
{
    acm_driver_handle *d = lookup_driver(id);
    if (!d)
        return MMSYSERR_INVALHANDLE;
    // The record is allocated before DRV_OPEN, so running out of memory cannot leave the driver
    // with an open that nobody would close.
    acm_driver_instance *inst = new (std::nothrow) acm_driver_instance();
    if (!inst)
        return MMSYSERR_NOMEM;
    DWORD_PTR value = (DWORD_PTR)d->proc(0, d, DRV_OPEN, 0, 0);
    if (value == 0) {
        delete inst;
        return MMSYSERR_NOTENABLED;
    }
    inst->drv = d;
    inst->value = value;
    {
        std::lock_guard<std::mutex> g(acm_registry_lock);
        inst->next = instances;
        instances = inst;
        // While this count is above zero, acmDriverRemove answers ACMERR_BUSY and the driver's
        // record stays.
        d->open_count++;
    }
    *out = inst;
    return MMSYSERR_NOERROR;
}

void acm_free_stream(acm_stream *s)
{
    // Only the manager's notes about prepared headers are freed; the headers and the buffers they
    // point to are left alone.
    while (s->prepared) {
        PreparedHeader *p = s->prepared;
        s->prepared = p->next;
        free(p);
    }
    free(s->si.pwfxSrc);
    free(s->si.pwfxDst);
    delete s;
}

void acm_close_stream(acm_stream *s)
{
    {
        std::lock_guard<std::mutex> g(acm_registry_lock);
        // Unlinked before the driver hears of it, so lookups refuse the handle from here on, even
        // if the driver calls back into the manager. Walking by pointer to the link spares a
        // special case for the first stream.
        for (acm_stream **p = &streams; *p; p = &(*p)->next)
            if (*p == s) {
                *p = s->next;
                break;
            }
    }
    // The driver gets the stream record while its format copies still exist; they are freed only
    // afterwards.
    acm_send_to_driver(s->inst, ACMDM_STREAM_CLOSE, (LPARAM)&s->si, 0);
    // Read before acm_free_stream, because the stream record is gone after that call.
    acm_driver_instance *owned = s->owns_instance ? s->inst : nullptr;
    acm_free_stream(s);
    // The stream is already unlinked, so the search in acm_close_instance does not come upon it a
    // second time.
    if (owned)
        acm_close_instance(owned);
}

void acm_close_instance(acm_driver_instance *inst)
{
    // Each round takes one stream and searches again from the head. The lock must be let go for
    // acm_close_stream, which takes it itself and calls the driver, and the list may have changed
    // by the time it returns.
    for (;;) {
        acm_stream *victim = nullptr;
        {
            std::lock_guard<std::mutex> g(acm_registry_lock);
            for (acm_stream *s = streams; s; s = s->next)
                if (s->inst == inst) {
                    victim = s;
                    break;
                }
        }
        if (!victim)
            break;
        acm_close_stream(victim);
    }
    {
        std::lock_guard<std::mutex> g(acm_registry_lock);
        for (acm_driver_instance **p = &instances; *p; p = &(*p)->next)
            if (*p == inst) {
                *p = inst->next;
                break;
            }
        inst->drv->open_count--;
    }
    // Sent after the streams are closed and the instance is unlinked, but before the delete, since
    // the message needs the instance's driver and value.
    acm_send_to_driver(inst, DRV_CLOSE, 0, 0);
    delete inst;
}

// The stream must come from new, with its format copies from malloc or calloc, because
// acm_free_stream later releases them that way.
void acm_register_stream(acm_stream *s)
{
    std::lock_guard<std::mutex> g(acm_registry_lock);
    s->next = streams;
    streams = s;
}

/* ---- drivers ------------------------------------------------------------------------------ */

MMRESULT acmDriverAddA(LPHACMDRIVERID phadid, HINSTANCE hinstModule, LPARAM lParam,
                       DWORD dwPriority, DWORD fdwAdd)
{
    if (!phadid)
        return MMSYSERR_INVALPARAM;
    if (fdwAdd & ~(ACM_DRIVERADDF_TYPEMASK | ACM_DRIVERADDF_GLOBAL))
        return MMSYSERR_INVALFLAG;
    // The type is a value within the masked bits, not a set of flags, so it is compared as a
    // whole.
    DWORD type = fdwAdd & ACM_DRIVERADDF_TYPEMASK;
    if (type == ACM_DRIVERADDF_NAME || type == ACM_DRIVERADDF_NOTIFYHWND)
        return MMSYSERR_NOTSUPPORTED;
    if (type != ACM_DRIVERADDF_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (fdwAdd & ACM_DRIVERADDF_GLOBAL)
        return MMSYSERR_NOTSUPPORTED;
    if (lParam == 0 || dwPriority != 0)
        return MMSYSERR_INVALPARAM;
    {
        // Loads the built-in drivers first, so that they take the lowest ids. The lock is then
        // released, as the new driver's own load messages are sent without it.
        std::lock_guard<std::mutex> g(acm_registry_lock);
        ensure_registry_locked();
    }
    acm_driver_handle *d;
    MMRESULT r = load_driver((DRIVERPROC)lParam, hinstModule, true, &d);
    if (r != MMSYSERR_NOERROR)
        return r;
    std::lock_guard<std::mutex> g(acm_registry_lock);
    // An id is given only after a successful load, so a refused local driver uses none up. Linking
    // at the head makes the newest local driver the first one asked in every enumeration.
    d->id = next_driver_id++;
    d->next = drivers;
    drivers = d;
    *phadid = d->id;
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverRemove(HACMDRIVERID hadid, DWORD fdwRemove)
{
    if (fdwRemove != 0)
        return MMSYSERR_INVALFLAG;
    acm_driver_handle *d;
    {
        std::lock_guard<std::mutex> g(acm_registry_lock);
        ensure_registry_locked();
        d = find_driver_locked(hadid);
        if (!d)
            return MMSYSERR_INVALHANDLE;
        if (!d->local)
            return MMSYSERR_NOTSUPPORTED;
        if (d->open_count != 0)
            return ACMERR_BUSY;
        // Unlinked under the same lock that saw the open count at zero. DRV_FREE then goes out
        // without the lock, when the id can no longer be found.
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

MMRESULT acmDriverEnum(ACMDRIVERENUMCB fnCallback, DWORD_PTR dwInstance, DWORD fdwEnum)
{
    if (!fnCallback)
        return MMSYSERR_INVALPARAM;
    if (fdwEnum & ~(ACM_DRIVERENUMF_NOLOCAL | ACM_DRIVERENUMF_DISABLED))
        return MMSYSERR_INVALFLAG;
    HACMDRIVERID *ids;
    // The walk runs over a snapshot, so a callback may add or remove drivers: added ones are not
    // visited, removed ones are skipped. ACM_DRIVERENUMF_DISABLED is accepted but changes nothing
    // in the listing.
    size_t n = acm_snapshot_driver_ids(&ids, (fdwEnum & ACM_DRIVERENUMF_NOLOCAL) == 0);
    if (!ids)
        return MMSYSERR_NOMEM;
    for (size_t i = 0; i < n; i++) {
        DWORD support;
        {
            std::lock_guard<std::mutex> g(acm_registry_lock);
            acm_driver_handle *d = find_driver_locked(ids[i]);
            if (!d) /* removed by an earlier callback */
                continue;
            // Copied out so that the callback can run without the lock and does not depend on the
            // record staying alive.
            support = d->details.fdwSupport;
        }
        if (!fnCallback(ids[i], dwInstance, support))
            break;
    }
    free(ids);
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverDetailsA(HACMDRIVERID hadid, LPACMDRIVERDETAILSA padd, DWORD fdwDetails)
{
    if (!padd || padd->cbStruct < sizeof(ACMDRIVERDETAILSA))
        return MMSYSERR_INVALPARAM;
    if (fdwDetails != 0)
        return MMSYSERR_INVALFLAG;
    // Held across the copy so that the driver cannot be removed midway. The whole record is
    // copied, so the caller's cbStruct becomes the size of ACMDRIVERDETAILSA even if it was
    // larger.
    std::lock_guard<std::mutex> g(acm_registry_lock);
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
    MMRESULT r = acm_open_instance(hadid, &inst);
    if (r != MMSYSERR_NOERROR)
        return r;
    *phad = inst;
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverClose(HACMDRIVER had, DWORD fdwClose)
{
    // Flags are judged before the handle, so a call with non-zero flags leaves the instance open,
    // and an unknown handle with such flags gets MMSYSERR_INVALFLAG.
    return acm_close_handle(fdwClose, acm_lookup_instance(had), acm_close_instance);
}

LRESULT acmDriverMessage(HACMDRIVER had, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    acm_driver_instance *inst = acm_lookup_instance(had);
    if (!inst)
        return MMSYSERR_INVALHANDLE;
    // Messages below ACMDM_USER belong to the manager. Letting a caller send DRV_CLOSE (4), for
    // instance, would end the driver's instance while the registry still lists it.
    if (uMsg < ACMDM_USER)
        return MMSYSERR_INVALPARAM;
    return acm_send_to_driver(inst, uMsg, lParam1, lParam2);
}

/* ---- metrics ------------------------------------------------------------------------------ */

static MMRESULT max_format_size_of(acm_driver_instance *inst, DWORD *size)
{
    // The answer goes through a local, so *size is left untouched when the driver reports an
    // error.
    DWORD v = 0;
    MMRESULT r = (MMRESULT)acm_send_to_driver(inst, ACMDM_FORMAT_MAX_SIZE, (LPARAM)&v, 0);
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
        // The counts concern the whole manager, so a handle to one object makes no sense here and
        // is refused.
        if (hao)
            return MMSYSERR_NOTSUPPORTED;
        std::lock_guard<std::mutex> g(acm_registry_lock);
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
            acm_driver_instance *inst = acm_lookup_instance((HACMDRIVER)hao);
            if (!inst)
                return MMSYSERR_INVALHANDLE;
            return max_format_size_of(inst, (DWORD *)pMetric);
        }
        /* The whole manager: the largest answer of every driver that opens and answers. */
        DWORD best = 0;
        // Keeps "no driver answered" apart from a largest size of 0. With answers of 18, an error
        // and 50, any is true and best ends at 50.
        bool any = false;
        MMRESULT listed = acm_visit_drivers([&](acm_driver_instance *inst) {
            DWORD v;
            if (max_format_size_of(inst, &v) == MMSYSERR_NOERROR) {
                any = true;
                if (v > best)
                    best = v;
            }
            // acm_visit_drivers leaves closing to the visitor, so the instance is closed whether
            // or not it answered. Returning true keeps the visit going to the last driver.
            acm_close_instance(inst);
            return true;
        });
        if (listed != MMSYSERR_NOERROR)
            return listed;
        if (!any)
            return MMSYSERR_NOTSUPPORTED;
        *(DWORD *)pMetric = best;
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
