#include "upnp_varnel.h"

// The transcoding service does not exist yet, so nobody listens for the
// notice.
void upnp_varnel_notify_param_change() {}
