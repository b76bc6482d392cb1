#pragma once

// What the media server and the background transcoding service do alike at
// start: read a few arguments before the settings, open the log the command
// line names, log the command line, act as if the program lay in the
// -homedir folder, name their HTTP client, and wait for an end signal in
// the main thread.

#include <signal.h>

#include <cstddef>

// Index of the first argument (from 1) equal to name, or 0.
int upnp_program_find_argument(int argc, char **argv, const char *name) noexcept;

// With "-homedir DIR" replaces argv[0] by the same file name below DIR (a
// heap copy kept for the life of the process), so that what is looked for
// beside the program (resources, converters, the default settings) is
// found there.
void upnp_program_apply_homedir(int argc, char **argv) noexcept;

// The log file of the command line: null when "stdout" is given (the log
// goes to standard output), else the path after "-logfile", else
// "/tmp/<name>-log.txt"; the path is written to buffer.
const char *upnp_program_log_target(int argc, char **argv, const char *name, char *buffer, size_t size) noexcept;

// Logs every argument (LOG_SYSTEM, info) through format, which takes the
// index (%d) and the text (%s); the value after "-accesspwd" is written as
// "********".
void upnp_program_log_command_line(int argc, char **argv, const char *format) noexcept;

// The User-Agent of the program's HTTP client:
// "Mozilla/4.0 (Compatible, <name>)".
void upnp_program_set_user_agent(const char *name) noexcept;

// The end signals are SIGINT, SIGABRT and SIGTERM.

// Blocks them in the calling thread, so that threads started afterwards
// inherit the mask and only the main thread takes them; *previous gets the
// mask before.
void upnp_program_block_end_signals(sigset_t *previous) noexcept;

// Their handler records the first one that arrives (nothing else runs in
// the handler); SIGPIPE gets pipe_handler (SIG_IGN, or a handler that does
// nothing, which unlike SIG_IGN the programs it starts do not inherit).
void upnp_program_catch_end_signals(void (*pipe_handler)(int)) noexcept;

// Waits, with the mask previous in force only while waiting (a signal that
// arrives between the test and the wait is not lost), until an end signal
// was recorded; returns it.
int upnp_program_wait_for_end_signal(const sigset_t *previous) noexcept;
