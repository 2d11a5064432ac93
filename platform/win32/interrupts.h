/* The signals that end either program, and how they are caught: one policy for both. */
#ifndef HALVEX_PLATFORM_INTERRUPTS_H
#define HALVEX_PLATFORM_INTERRUPTS_H

#include <signal.h>

/* What an interrupt calls: the signal, and 1 when this very process raised it (a write past the
 * file size limit raises SIGXFSZ so). It runs as a signal handler, with every interrupt signal
 * blocked: async-signal-safe calls only. */
typedef void (*InterruptRoutine)(int signal_number, int raised_here);

/* Every signal whose default would end the process without a word, but those of a fault in the
 * program itself, the real-time signals too, into *set. A closed terminal or a console reader
 * that went away is an interrupt like the others. */
void interrupt_signal_set(sigset_t *set);

/* Calls routine on every interrupt signal, but on one the process was started with ignored
 * (nohup, a background job of a script): whoever started the program asked it to live on through
 * that one, so it stays ignored. SIGBUS is caught whatever it was: it comes from a mapped file
 * cut short, which the program must report. */
void catch_interrupt_signals(InterruptRoutine routine);

#endif
