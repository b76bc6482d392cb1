// The online feed import plugin: one run fetches the account's feeds from
// the online media service and leaves them as import files for the media
// server (skyloom_plugin.h).

#include "skyloom_plugin.h"

int main(int argc, char **argv) { return skyloom_plugin_main(argc, argv); }
