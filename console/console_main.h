#pragma once

// The console program's steps around main: context set-up, the line
// protocol's socket and read loop, and the shutdown. main (console/main.cpp)
// runs them in order.

#include <cstdint>

// The line protocol's port unless the command line names another with
// "-consoleport N" (0: a port the system picks; the console prints it).
constexpr int32_t CONSOLE_PORT = 44044;
// Bytes read from the client at once.
constexpr int32_t CONSOLE_READ_SIZE = 10240;
// Longest the shutdown waits for the library to report "Stopped".
constexpr int32_t CONSOLE_SHUTDOWN_WAIT_SECONDS = 30;

// Creates the event contexts, registers the server and renderer event
// callbacks on the default contexts.
void cp_init() noexcept;

// Asks the library to stop and waits until it reports "Stopped", at most
// CONSOLE_SHUTDOWN_WAIT_SECONDS. Returns 1 when it stopped, else 0.
int32_t lcx_shutdown_wait() noexcept;

// Installs the writer through which np_message reaches the client.
void console_install_writer() noexcept;

// Creates the socket object and listens on port of 127.0.0.1. Returns the
// port bound, or -1 when it cannot listen.
int32_t console_socket_setup(int32_t port) noexcept;

// Serves the line protocol until the library's run state ends: waits for
// the first client, sends it the server list, creates the list contexts,
// then reads and runs requests (a client that leaves is replaced by the
// next one, a socket error sets the socket up again). Deletes the list
// contexts at the end.
void console_serve(int32_t port) noexcept;

// Closes the socket and the client; is_socket_connected becomes 0.
void console_socket_release() noexcept;

// Ends the program from outside the serving loop: waits for the library's
// shutdown, releases the published renderer, deletes the icon files it
// wrote, releases the console state, the memory accounting and the socket,
// and exits with 0.
[[noreturn]] void zr_app_quit() noexcept;

// ---- Signal handling the program does not use ----
//
// main does not call these. The running console lets the control-point
// library install its own handlers when it starts (StartLCX): SIGINT,
// SIGTERM and SIGABRT end the library, the serving loop then returns and
// main shuts down. These are kept for an embedding that starts the
// library without its handlers, and a test holds them.

// Installs, each with SA_RESTART and an empty mask: for SIGINT, SIGTERM,
// SIGQUIT and SIGUSR1 a handler that hands the signal to the library's
// signal watch (which ends the library as its own handlers do), for
// SIGCHLD one that reaps a child (zr_app_sigchld); SIGPIPE and SIGTTOU are
// ignored. A crash signal is left to the system: shutdown code must not
// run on a broken process.
void zr_app_signals() noexcept;

// Reaps one ended child process without blocking.
void zr_app_sigchld() noexcept;

