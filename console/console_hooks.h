#pragma once

// The modules below the console (the network layer, the device stack, the
// control-point engine and its local renderers) reach the layers above
// them only through registrations. Every registration lcx_console installs
// into them is installed here, at start, before the control-point library
// starts and before its HTTP server accepts a connection; a part that
// arrives adds its line here and nothing below changes.
//
// Three further steps of main hand the console's own parts to the library
// once it runs, and stay with those parts: cp_init (console_main.h)
// registers the event callbacks of the console's contexts, lcx_ldmr_init
// (sample_renderer/lcx_test_ldmr.h) the sample local renderer's own
// hooks, and console_install_writer (console_main.h) the socket writer of
// the line protocol.

// Installs every registration below, in this order: the network layer's
// settings, server state and peer-MAC lookup; the local renderers' calls
// into the API and the engine's download receiver
// (console_install_api_hooks); the device identities of the SSDP rows;
// the published renderer's URL handlers. Called by main before it starts
// the library.
void console_install_hooks() noexcept;

// The hooks that join the control-point library's layers: the local
// renderers reach the library, its queue engine and the renderer API, and
// the engine's downloads run on the renderer's stream receiver. The API
// library joins its own parts (the server and renderer APIs, the queue
// engine) without a hook. Part of console_install_hooks; tests that start
// the library without the program install it alone.
void console_install_api_hooks() noexcept;

// Installs the control point's settings store behind the shared names of
// upnp_ini_file.h. Called first in main: even the usage text reads it.
void console_install_settings_store() noexcept;
