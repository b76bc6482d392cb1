#pragma once

// Front end of the background transcoding service. For now its start-up and
// stop hooks and the settings-reload notice.

// Loads the transcoding set-up.
void upnp_varnel_init() noexcept;

// Frees what upnp_varnel_init loaded.
void upnp_varnel_release() noexcept;

// Tells the background transcoding service to reload its settings; does
// not wait and reports nothing when the service is not running.
void upnp_varnel_notify_param_change();
