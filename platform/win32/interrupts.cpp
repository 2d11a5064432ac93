/* The interrupt signals and their one handler. */
#include "interrupts.h"

#include <string.h>
#include <unistd.h>

// One set, this table plus the real-time range, is both the list of signals to catch and the mask
// held while their shared handler runs, so on one thread no interrupt cuts into another.
static const int interrupt_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,  SIGQUIT, SIGUSR1,
                                        SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,  SIGBUS,  SIGVTALRM,
                                        SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

static InterruptRoutine interrupt_routine = NULL;

void interrupt_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int signal_number : interrupt_signals) {
        sigaddset(set, signal_number);
    }
    // SIGRTMIN can be a run-time value, so this range cannot sit in the static table.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
        sigaddset(set, signal_number);
    }
}

static void on_interrupt_signal(int signal_number, siginfo_t *info, void *context)
{
    (void)context;
    interrupt_routine(signal_number, info != NULL && info->si_pid == getpid());
}

static void catch_interrupt(int signal_number, const struct sigaction *action)
{
    struct sigaction inherited;
    // The null action only queries; sa_handler counts only without SA_SIGINFO, as it may share
    // storage with sa_sigaction.
    if (signal_number != SIGBUS && sigaction(signal_number, NULL, &inherited) == 0 &&
        !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN) {
        return;
    }
    sigaction(signal_number, action, NULL);
}

void catch_interrupt_signals(InterruptRoutine routine)
{
    // Stored before the first sigaction, since a signal may arrive right after it and the handler
    // calls through this pointer.
    interrupt_routine = routine;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_interrupt_signal;
    action.sa_flags = SA_SIGINFO;
    interrupt_signal_set(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        if (sigismember(&action.sa_mask, signal_number) == 1) {
            catch_interrupt(signal_number, &action);
        }
    }
}
