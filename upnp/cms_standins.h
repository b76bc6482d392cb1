#pragma once

// Stand-in for the one client-profile quirk the ConnectionManager asks
// about, until the client profiles are part of this tree. The prototype is
// the real one's; when the client profiles arrive, they replace this file
// and upnp_cms.cpp stays as it is.

#include <cstdint>

// Non-zero when the profile of client type asks for the protocol list built
// from the catalogue (the XM:EXACTPROTOCOLINFO entry).
int upnp_client_db_exact_protocolinfo(unsigned int type);

// Test hook: the answer of the stand-in for every client type.
void cms_standin_set_exact_protocolinfo(int32_t value);
