// The few names of the media server's settings store that the device stack
// still reaches for; the control point's store does not have them yet. Only
// the engine tests link this file, so that they can run the servers.

#include <cstdint>

int g_nInstance = 0;

const char *upnp_ini_file_get_tree_view_name() noexcept { return nullptr; }
void upnp_settings_changed() noexcept {}
char *upnp_ini_file_translate(const char *) noexcept { return nullptr; }
