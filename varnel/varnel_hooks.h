#pragma once

// Every registration the background transcoding service installs, in one
// place (varnel_hooks.cpp), called by main before the settings are read:
//
// - the exit hook of the log (upnp_set_exit_callback): a fatal error of the
//   platform runtime ends the service through its stop (endSignal).
//
// - the page-text hook of the HTTP runtime (HTTP_set_page_text_hook): its
//   404 and 401 pages are translated like the media server's.
//
// The service installs nothing else: the settings store's change hooks,
// the network layer's hooks and the catalogue's registrations keep their
// defaults, since the service has no views, no client list and no
// delivery.
void varnel_install_hooks() noexcept;
