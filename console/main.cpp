#include <cstdio>

#include "upnp_mem.h"

int main(int, char **) {
  upnp_mem_init();
  fputs("lcx_console: the control-point console is not built yet\n", stderr);
  upnp_mem_exit();
  return 1;
}
