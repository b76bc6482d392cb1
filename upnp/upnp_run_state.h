#pragma once

#include <atomic>

// Run flags of the media server, polled by its long-running threads. They
// live here, below every module of the server, so that each module can
// poll them without depending on the program that sets them.

// 1 while the media server's modules run; 0 once the stop path has stopped
// the per-interface servers (before any module is released).
extern std::atomic<int> g_file_server_running;

// Run flag of the per-interface servers: 1 running, -1 stopping, 0 stopped.
extern std::atomic<int> g_server_running;

// Set by -nossdp: no SSDP threads are started on any interface.
extern int g_bNoSSDP;
