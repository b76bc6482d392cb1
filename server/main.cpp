#include <cstdio>

#include "upnp_log.h"
#include "upnp_mem.h"

// The media server's entry; its start-up sequence joins here as the
// subsystems it starts are built.
int main(int, char **) {
  printf("%s Version %s\n", "ZavrelMedia", "5.1.4");
  upnp_mem_init();
  if (!upnp_log_init(nullptr)) return 1;
  upnp_print_message_to_console(nullptr, "media server services are not built yet");
  upnp_log_exit();
  upnp_mem_exit();
  return 0;
}
