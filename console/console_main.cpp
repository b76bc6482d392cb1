#include "console_main.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "console_commands.h"
#include "console_icons.h"
#include "console_printers.h"
#include "console_state.h"
#include "lcx_renderer_wrapper.h"
#include "np_message.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "w_socket.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmscp.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"

namespace {

// Guards the socket object against its replacement while another thread
// writes through it.
std::mutex g_sock_lock;

int client_connected() noexcept { return is_socket_connected.load(); }

int write_client(const char *text, size_t length) noexcept {
  std::lock_guard<std::mutex> guard(g_sock_lock);
  return sock ? w_socket_write(sock, text, length) : -1;
}

int32_t run_state_ended() { return lcx_run_state_ended(); }

void destroy_socket() {
  is_socket_connected = 0;
  std::lock_guard<std::mutex> guard(g_sock_lock);
  w_socket_destroy(sock);
  sock = nullptr;
}

// Waits for a client; once one is there marks it connected and sends it
// the server list. False when the wait ended without a client.
bool accept_client() {
  is_socket_connected = 0;
  if (!sock || w_socket_accept(sock) != 0) return false;
  is_socket_connected = 1;
  console_forget_renderer_list();
  send_server_list();
  return true;
}

// Runs the frames one read completed; an over-long frame gets the failure
// answer built from the words at its start.
void run_pieces(const std::vector<np_frame_splitter::piece> &pieces) {
  for (const np_frame_splitter::piece &piece : pieces) {
    if (piece.overflow)
      console_send_failure_for_text(piece.frame.c_str());
    else
      parse_socket_buffer(piece.frame.c_str());
  }
}

}  // namespace

void cp_init() noexcept {
  console_state &state = g_console_state;
  zr_dmscp_create_context(&state.event_server_context);
  zr_dmscp_register_callback(CONSOLE_SERVER_CONTEXT, lcx_server_callback);
  zr_dmrcp_create_context(&state.event_renderer_context);
  zr_dmrcp_register_callback(CONSOLE_RENDERER_CONTEXT, lcx_renderer_callback);
  zr_queue_register_callback(CONSOLE_RENDERER_CONTEXT, lcx_queue_callback);
  const char *name = getenv("devicename");
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester cp_init - devicename: %s", name ? name : "(none)");
}

int32_t lcx_shutdown_wait() noexcept {
  char state[64] = "";
  zr_lcx_ioctl(nullptr, "StopLCX", 0, nullptr);
  zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
  printf("After triggering shutdown LCX state: %s\n", state);
  puts("Waiting for shutdown to complete ...");
  const int32_t steps = CONSOLE_SHUTDOWN_WAIT_SECONDS * 10;
  for (int32_t i = 0; i < steps; ++i) {
    zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
    if (strcmp(state, "Stopped") == 0) return 1;
    Sleep(100);
  }
  fprintf(stderr, "*** LCX did not stop within %d s (state %s)\n", static_cast<int>(CONSOLE_SHUTDOWN_WAIT_SECONDS),
          state);
  return 0;
}

void console_install_writer() noexcept {
  np_writer_hooks hooks = {client_connected, write_client};
  np_writer_install(&hooks);
  w_socket_set_stop_check(run_state_ended);
}

int32_t console_socket_setup(int32_t port) noexcept {
  is_socket_connected = 0;
  w_socket *made = w_tcp_socket_new(1);
  if (!made) return -1;
  w_socket_set_port(made, port);
  // The word at offset 24 turns address reuse on: a restarted console
  // binds its port again at once.
  made->reuse_address = 1;
  if (w_socket_connect(made) != 0) {
    w_socket_destroy(made);
    return -1;
  }
  const int32_t bound = made->bound_port;
  std::lock_guard<std::mutex> guard(g_sock_lock);
  w_socket_destroy(sock);
  sock = made;
  return bound;
}

void console_serve(int32_t port) noexcept {
  accept_client();
  zr_context servers = CONSOLE_SERVER_CONTEXT, renderers = CONSOLE_RENDERER_CONTEXT;
  int32_t rc = zr_dmscp_create_context(&servers);
  if (rc != 0) {
    console_report_error("Could not create server list context", static_cast<uint32_t>(rc));
    servers = CONSOLE_SERVER_CONTEXT;
  }
  rc = zr_dmrcp_create_context(&renderers);
  if (rc != 0) {
    console_report_error("Could not create renderer list context", static_cast<uint32_t>(rc));
    renderers = CONSOLE_RENDERER_CONTEXT;
  }
  console_set_list_contexts(servers, renderers);
  // No help text here: the single-letter commands it lists belong to the
  // interpreter, which the line protocol does not reach.
  setvbuf(stdout, nullptr, _IONBF, 0);

  np_frame_splitter splitter;
  std::vector<char> buffer(CONSOLE_READ_SIZE);
  // Each pass blocks in one read or accept, which gives up when the run
  // state ends; the loop then ends with it.
  while (!lcx_run_state_ended()) {
    console_pending_flush();
    const int32_t n = is_socket_connected.load() ? w_socket_read(sock, buffer.data(), CONSOLE_READ_SIZE) : 0;
    if (lcx_run_state_ended()) break;
    if (n > 0) {
      run_pieces(splitter.feed(buffer.data(), static_cast<size_t>(n)));
      if (!splitter.refused()) continue;
      // Not a client of the line protocol (an HTTP request aimed at the
      // port, say): dropped at once, so that it cannot hold the one client
      // slot until it times out.
      upnp_log_problem_impl(LOG_SYSTEM, "lcx_tester console_serve - connection that does not speak frames dropped");
    }
    splitter.reset();
    if (n >= 0) {
      if (n == 0) upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester console_serve - Client disconnected!");
      if (accept_client() || lcx_run_state_ended()) continue;
      // No client and no stop: the socket is gone or broken; set it up
      // again after a pause instead of spinning.
      Sleep(1000);
      if (!sock) console_socket_setup(port);
      continue;
    }
    upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester console_serve - Socket error!");
    destroy_socket();
    if (console_socket_setup(port) >= 0) accept_client();
  }
  is_socket_connected = 0;
  // The notifier may still read the contexts: they are taken out of its
  // reach first, then deleted (a context deleted under a reader only makes
  // its calls fail).
  console_set_list_contexts(CONSOLE_SERVER_CONTEXT, CONSOLE_RENDERER_CONTEXT);
  if (servers != CONSOLE_SERVER_CONTEXT) zr_dmscp_delete_context(servers);
  if (renderers != CONSOLE_RENDERER_CONTEXT) zr_dmrcp_delete_context(renderers);
}

void console_socket_release() noexcept { destroy_socket(); }

[[noreturn]] void zr_app_quit() noexcept {
  puts("Shutting down LCX ...");
  lcx_shutdown_wait();
  lcx_renderer_wrapper_release();
  fprintf(stdout, "lcx_console stopped, peak memory %d bytes\n", static_cast<int>(upnp_max_mem_used()));
  fflush(stdout);
  // The icon files were written for the client of this run; none is left
  // behind in a folder that may lie in RAM.
  console_icons_clear();
  console_state_release();
  // The socket's record is the accounting's too: it goes first.
  destroy_socket();
  upnp_mem_exit();
  exit(0);
}

// ---- Signal handling the program does not use ----

void zr_app_sigchld() noexcept {
  int status = 0;
  waitpid(-1, &status, WNOHANG);
}

namespace {

void on_child_signal(int) {
  const int saved = errno;
  zr_app_sigchld();
  errno = saved;
}

}  // namespace

void zr_app_signals() noexcept {
  // A signal only asks the library to end, through its watch thread; the
  // console then leaves its loops and shuts down outside any handler. A
  // crash is not handled: shutdown code must not run on a broken process.
  zr_lcx_start_signal_watch();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_handler = zr_lcx_record_signal;
  for (int number : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1}) sigaction(number, &action, nullptr);
  action.sa_handler = on_child_signal;
  sigaction(SIGCHLD, &action, nullptr);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGTTOU, &action, nullptr);
}
