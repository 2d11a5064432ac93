/* How a run ends on a signal, and how a restored source is deleted: only while it is still the
 * file that was restored, unchanged. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "errors.h"
#include "interrupts.h"
#include "run.h"
#include "source_identity.h"

/* ---- interrupted runs -------------------------------------------------------------------- */

/* 1 in a worker process: its interrupts end it without a word, the run speaks for it. */
static int quiet_interrupts = 0;

void make_interrupts_quiet(void) { quiet_interrupts = 1; }

/* The abort line of a run that a signal ends. Async-signal-safe. */
static void print_interrupt_notice(int signal_number)
{
    static const char interrupted[] = "\nABORT : Interrupted\n";
    static const char cut_short[] = "\nABORT : A file being read was cut short\n";
    /* A quiet run says it on standard error, which is all it writes to. */
    static const char quiet_interrupted[] = "halvex: Interrupted\n";
    static const char quiet_cut_short[] = "halvex: A file being read was cut short\n";
    int bus = signal_number == SIGBUS;
    int quiet = run_options.quiet;
    const char *notice =
        quiet ? (bus ? quiet_cut_short : quiet_interrupted) : (bus ? cut_short : interrupted);
    size_t length = quiet ? (bus ? sizeof quiet_cut_short : sizeof quiet_interrupted) - 1
                          : (bus ? sizeof cut_short : sizeof interrupted) - 1;
    ssize_t ignored = write(quiet ? STDERR_FILENO : STDOUT_FILENO, notice, length);
    (void)ignored;
}

/* The files being written have no name: ending the process takes them with it, and ExitProcess
 * removes the named stand-ins of file systems that cannot make unnamed files and ends the
 * workers. Finished WAV files and sources stay. Only async-signal-safe calls are made here. */
static void on_interrupt(int signal_number, int raised_here)
{
    /* A write past the file size limit raises SIGXFSZ in this very process: that write fails as
     * well, the file fails with it, and the run goes on. */
    if (signal_number == SIGXFSZ && raised_here) {
        return;
    }
    if (!quiet_interrupts) {
        print_interrupt_notice(signal_number);
    }
    ExitProcess(128 + signal_number);
}

void install_interrupt_handlers(void) { catch_interrupt_signals(on_interrupt); }

/* ---- source deletion --------------------------------------------------------------------- */

int delete_restored_source(const char *source_name)
{
    return delete_unchanged_source(source_name, &source_identity);
}

int delete_unchanged_source(const char *source_name, const SourceIdentity *seen)
{
    /* The source is held alone by this run's own handle: the look takes no lock. */
    if (!source_unchanged_at(source_name, seen)) {
        return 0;
    }
    return DeleteFileA(source_name) ? 1 : 0;
}

void report_source_not_deleted(const char *listed_path, DWORD error)
{
    static char message[160];
    if (error == ERROR_ACCESS_DENIED) {
        snprintf(message, sizeof message, "Source not deleted: it is read-only.");
    } else {
        snprintf(message, sizeof message, "Source not deleted: %s.", platform_error_text(error));
    }
    report_notice(listed_path, message);
}

int delete_listed_source(const char *listed_path, const char *source_name,
                         const SourceIdentity *seen)
{
    if (!source_unchanged_at(source_name, seen)) {
        /* A source that someone else removed meanwhile is gone as it should be; one that could
         * not be looked at (a run short of descriptors, say) is kept for that reason. */
        HANDLE look = CreateFileA(source_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (look == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) {
                report_source_not_deleted(listed_path, error);
            }
            return 0;
        }
        CloseHandle(look);
        report_notice(listed_path,
                      "Source not deleted: it was changed or replaced after it was restored.");
        return 0;
    }
    if (DeleteFileA(source_name)) {
        return 1;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        report_source_not_deleted(listed_path, error);
    }
    return 0;
}
