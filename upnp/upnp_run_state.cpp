#include "upnp_run_state.h"

std::atomic<int> g_file_server_running{0};
std::atomic<int> g_server_running{0};
int g_bNoSSDP = 0;
