#pragma once

#include <cstddef>
#include <cstdint>

// The device and service descriptions of the media server. The service
// descriptions are fixed files of the resources directory; the device
// description is a template chosen per client and filled for each request
// with the friendly name, the UDN, maker and model data and the base URL.
// Every request reads its files anew, so edited resources take effect at
// once and nothing is shared between connection threads.

struct HTTP_request;

// Resource file names.
#define UPNP_DESCRIPTION_DLNA10 "devicedescription-dlna-1-0.xml"
#define UPNP_DESCRIPTION_DLNA15 "devicedescription-dlna-1-5.xml"
#define UPNP_DESCRIPTION_WIN7 "devicedescription-win7.xml"
#define UPNP_DESCRIPTION_CUSTOM_SETTINGS "devicedescription-custom-settings.txt"
#define UPNP_DESCRIPTION_CDS "cds.xml"
#define UPNP_DESCRIPTION_CDS_NO_UPLOAD "cds-noupdate.xml"
#define UPNP_DESCRIPTION_CMS "cms.xml"
#define UPNP_DESCRIPTION_MSREG "msreg.xml"

// The longest friendly name put into a description.
constexpr size_t UPNP_DESCRIPTION_FRIENDLY_NAME_MAX = 255;

// What a filled template carries besides the custom settings.
struct upnp_description_values {
  const char *friendly_name;  // already XML-escaped
  const char *udn;
  const char *base_url;       // "http://address:port/" of the request's interface
  int32_t upload_enabled;     // the uploadenabled setting
};

// Writes the server's friendly name, XML-escaped and terminated, into a
// buffer of size bytes. The program's start-up installs it.
typedef void (*upnp_description_friendly_name_function)(char *buffer, size_t size);

// Installs the friendly-name function; null removes it (the name is then
// empty).
void upnp_description_set_friendly_name_function(upnp_description_friendly_name_function function) noexcept;

// ---- Pure steps (new texts on the accounting allocator; the caller frees
// them) ----

// The template a client type gets when its profile names none: the DLNA
// 1.0 template for level 10, the DLNA 1.5 one otherwise. Constant text.
const char *upnp_description_default_template(unsigned int client_type) noexcept;

// The value of one placeholder's entry in a custom settings text: what
// follows its first occurrence up to the first byte below a blank, less one
// trailing blank or tab. Null when the text or the entry is missing.
char *upnp_description_custom_value(const char *custom, const char *placeholder) noexcept;

// Fills a template: cut at the first "[EOF", then every placeholder is
// replaced by its value (custom entries overriding the built-in defaults).
// Values put in are never searched for placeholders again. The
// "#KVS_PNPX_HWID#" placeholder is filled only in the Windows template
// (name compared without case). Null without memory or for a null template.
char *upnp_description_fill(const char *template_text, const char *template_name, const char *custom,
                            const upnp_description_values *values) noexcept;

// Reads a template for a client type: the profile's own template when it
// names one that exists (one that is missing, unreadable or empty is logged
// and replaced by the default), else the default. Returns the text and sets
// *name to the template's name (both new texts), or null when even the
// default is missing, unreadable or empty.
char *upnp_description_read_template(unsigned int client_type, char **name) noexcept;

// The service description file for the current upload setting (constant).
const char *upnp_description_cds_file() noexcept;

// Reads every description the server may send: both default device
// templates, each template a client profile names, and the service
// descriptions of both upload settings. Returns 0 when each one is readable
// and holds the root element of its kind ("root" with a "device" inside,
// or "scpd"); otherwise 14 and the name of the first that does not, cut to
// size, in name. Meant for the start, before any client is answered.
[[nodiscard]] int upnp_description_check_templates(char *name, size_t size) noexcept;

// ---- URL handlers (0 when the answer was sent, 1 for a null request) ----

int upnp_xml_send_device_description(HTTP_request *request) noexcept;
int upnp_xml_send_cds(HTTP_request *request) noexcept;
int upnp_xml_send_cms(HTTP_request *request) noexcept;
int upnp_xml_send_msreg(HTTP_request *request) noexcept;
