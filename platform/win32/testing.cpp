/* The switches of win32_testing.h: they arm the platform's Faults, which stay unarmed (null) in
 * a program that does not link this library. */
#include "win32_internal.h"
#include "win32_testing.h"

using namespace hx_win32;

namespace {

Faults faults_of_tests;

/* The faults, armed for the platform calls to see. */
Faults &armed()
{
    armed_faults.store(&faults_of_tests, std::memory_order_relaxed);
    return faults_of_tests;
}

long counter_value(long n) { return n < 0 ? -1 : n; }

} // namespace

extern "C" void win32_fail_global_alloc_after(long n)
{
    armed().global_alloc.store(counter_value(n));
}
extern "C" void win32_fail_create_file_after(long n)
{
    armed().create_file.store(counter_value(n));
}
extern "C" void win32_fail_file_mapping_after(long n)
{
    armed().file_mapping.store(counter_value(n));
}
extern "C" void win32_fail_temp_file_name_after(long n)
{
    armed().temp_file_name.store(counter_value(n));
}
extern "C" void win32_fail_flush_after(long n) { armed().flush.store(counter_value(n)); }
extern "C" void win32_fail_write_after_bytes(long long n)
{
    armed().write_budget.store(n < 0 ? -1 : n);
}
extern "C" void win32_refuse_unnamed_files(int on) { armed().refuse_unnamed.store(on != 0); }
extern "C" void win32_read_ahead(int on) { armed().no_read_ahead.store(on == 0); }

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
