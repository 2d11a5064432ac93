/* Fault-injection counters (win32_testing.h). */
#include "win32_internal.h"
#include "win32_testing.h"

namespace hx_win32 {

std::atomic<long> fail_global_alloc{-1};
std::atomic<long> fail_create_file{-1};
std::atomic<long> fail_file_mapping{-1};
std::atomic<long> fail_temp_file_name{-1};
std::atomic<long> fail_flush{-1};
std::atomic<long long> write_budget{-1};

bool allow_call(std::atomic<long> &counter)
{
    long v = counter.load(std::memory_order_relaxed);
    while (v > 0) {
        if (counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
            return true;
    }
    return v < 0;
}

} // namespace hx_win32

using namespace hx_win32;

static long arm(long n) { return n < 0 ? -1 : n; }

extern "C" void win32_fail_global_alloc_after(long n) { fail_global_alloc.store(arm(n)); }
extern "C" void win32_fail_create_file_after(long n) { fail_create_file.store(arm(n)); }
extern "C" void win32_fail_file_mapping_after(long n) { fail_file_mapping.store(arm(n)); }
extern "C" void win32_fail_temp_file_name_after(long n) { fail_temp_file_name.store(arm(n)); }
extern "C" void win32_fail_flush_after(long n) { fail_flush.store(arm(n)); }
extern "C" void win32_fail_write_after_bytes(long long n) { write_budget.store(n < 0 ? -1 : n); }
extern "C" void win32_refuse_unnamed_files(int on) { refuse_unnamed.store(on != 0); }

extern "C" void win32_testing_reset(void)
{
    win32_fail_global_alloc_after(-1);
    win32_fail_create_file_after(-1);
    win32_fail_file_mapping_after(-1);
    win32_fail_temp_file_name_after(-1);
    win32_fail_flush_after(-1);
    win32_fail_write_after_bytes(-1);
    win32_refuse_unnamed_files(0);
}
