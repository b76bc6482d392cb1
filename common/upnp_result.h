#pragma once

// Small integer result codes shared by every module. The UPnP error codes of
// the SOAP error table (400 to 801) share the same number space and live in
// the SOAP module's table.
enum upnp_result_code {
  UPNP_OK = 0,
  UPNP_E_BAD_PARAM = 2,
  UPNP_E_NO_MEMORY = 8,
  UPNP_E_FAILED = 14,
};
