#pragma once

// The device stack (upnp/) sits below the media server's modules and reaches
// them only through registrations: a hook struct or handler table that the
// program installs here, at start, before any server thread runs. Every
// registration's default is the device stack's stand-in; a module that
// arrives puts its functions into its table in upnp_mediaserver_hooks.cpp
// (and its URL handlers into http_mediaserver_table.cpp), and nothing in
// upnp/ changes.

// Installs every registration of the device stack. Called by
// upnp_mediaserver_setup before the URL handlers are registered.
void upnp_mediaserver_install_hooks() noexcept;
