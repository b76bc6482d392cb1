#include "upnp_client_table_deps.h"

// Until the client profiles are linked into this library no entry matches
// and no description can be fetched: every sender is the generic client 1.

int upnp_client_table__check_header(const char *, int32_t *, int32_t *fix, char **, char **, char **) noexcept {
  if (fix) *fix = 0;
  return 0;
}

int upnp_client_table__check_description(const char *, char **, char **, char **, char **, char **, int32_t *,
                                         int32_t *) noexcept {
  return 0;
}

char *upnp_client_table__profile_value(int32_t, const char *) noexcept { return nullptr; }
