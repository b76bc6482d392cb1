#pragma once

// The device stack (upnp/) sits below the media server's modules and reaches
// them only through registrations: a hook struct or handler table that the
// program installs here, at start, before any server thread runs. Every
// registration's default is the device stack's stand-in; a module that
// arrives puts its functions into its table in upnp_mediaserver_hooks.cpp
// (and its URL handlers into http_mediaserver_table.cpp), and nothing in
// upnp/ changes.

// Every registration the media server program installs is installed in
// upnp_mediaserver_hooks.cpp, by the three functions below, each at its
// step of the start (the README's map of registrations lists them).

// The platform runtime's: the settings store's change hooks and the exit
// hook of the log. Called by main before the settings are read.
void upnp_mediaserver_install_runtime_hooks() noexcept;

// The network layer's settings and server state (upnp_net_hooks). Called by
// main once the command line is read (it holds the -instance number).
void upnp_mediaserver_install_net_hooks() noexcept;

// Every registration of the modules above the device stack and the
// catalogue. Called by upnp_mediaserver_setup before the URL handlers are
// registered and before any server thread runs.
void upnp_mediaserver_install_hooks() noexcept;
