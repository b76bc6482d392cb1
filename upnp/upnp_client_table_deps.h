#pragma once

#include <cstdint>

// The calls the seen-client list makes into the client profiles, each in
// one small function so that the profiles are reached in one place. They
// are the defaults of the hooks of upnp_client_table.h and have the same
// contracts.

int upnp_client_table__check_header(const char *header, int32_t *type, int32_t *fix, char **pattern1,
                                    char **pattern2, char **model_name) noexcept;

int upnp_client_table__check_description(const char *url, char **friendly_name, char **H2_value,
                                         char **HH_value, char **icon_url, char **icon_mime_type, int32_t *type,
                                         int32_t *fix) noexcept;

char *upnp_client_table__profile_value(int32_t type, const char *tag) noexcept;
