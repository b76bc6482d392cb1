#include "cms_standins.h"

#include <atomic>

// Until the client profiles exist no client asks for the exact list; tests
// switch it on through cms_standin_set_exact_protocolinfo.
namespace {

std::atomic<int32_t> g_exact_protocolinfo{0};

}  // namespace

int upnp_client_db_exact_protocolinfo(unsigned int) { return g_exact_protocolinfo.load(); }

void cms_standin_set_exact_protocolinfo(int32_t value) { g_exact_protocolinfo = value; }
