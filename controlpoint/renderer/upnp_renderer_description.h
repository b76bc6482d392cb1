#pragma once

// The published renderer's descriptions and icons: the device description
// "/KVRDeviceDescription.xml" with its icon list, the icons themselves under
// "/KVRDeviceDescription/Icon/<n>", and the AVTransport and RenderingControl
// service descriptions.
//
// The device's texts (UDN, maker, model, ...) and up to ten icons are kept
// here for the life of the process. The application sets them before the
// device starts; the handlers run on the HTTP server's connection threads.
// Every stored value is read and replaced under one lock of this module,
// and each request builds its documents in buffers of its own, so a setter
// that runs while a control point fetches a description is harmless.

#include <cstddef>
#include <cstdint>
#include <string>

struct HTTP_request;

// Icon entries the device keeps, and the URL prefix of the icons served
// from memory ("/KVRDeviceDescription/Icon/3" for entry 3).
constexpr uint32_t UPNP_RENDERER_ICON_COUNT = 10;
#define UPNP_RENDERER_ICON_URL "/KVRDeviceDescription/Icon"

// URLs of the device description and the service descriptions.
#define UPNP_RENDERER_DESCRIPTION_URL "/KVRDeviceDescription.xml"
#define UPNP_RENDERER_AVT_URL "/AVTransport.xml"
#define UPNP_RENDERER_RCS_URL "/RenderingControl.xml"

// Longest friendly name written (after the host name is put in).
constexpr size_t UPNP_RENDERER_FRIENDLY_NAME_MAX = 1023;

// The fixed documents. The device description and the RenderingControl
// description are templates whose "%s" marks are filled in order; the
// AVTransport description is sent without the seek modes the renderer
// does not take.
extern const char g_strRENDDESC_XML[];
extern const char g_strRENDCMS_XML[];
extern const char g_strAVTRANS_XML[];
extern const char g_strDEFAULTCONTROL_XML[];
extern const char g_strVIDEOCONTROL_ACTION_XML[];
extern const char g_strVIDEOCONTROL_STATEVARIABLE_XML[];

// What the device description is made of besides the stored texts: the
// settings and the request's circumstances. Null texts count as unset.
struct upnp_renderer_description_input {
  const char *host_name;         // this machine's name
  const char *friendly_name;     // the friendlyname setting
  const char *presentation_url;  // the presentation_url setting
  const char *version;           // the version setting
  const char *base_url;          // "http://<address>:<port>/" of the request
  const char *udn;               // the renderer's identity
};

// ---- Stored texts ----

// Each setter stores a copy of text (null stores none) and frees the old
// copy; a copy that cannot be made leaves the old value. Each getter returns
// a new copy the caller frees with upnp_free_impl, or null when none is
// stored.
void setUDN(const char *text) noexcept;
void setManufacturer(const char *text) noexcept;
void setManufacturerURL(const char *text) noexcept;
void setModelName(const char *text) noexcept;
void setModelNumber(const char *text) noexcept;
void setModelURL(const char *text) noexcept;
void setModelDescription(const char *text) noexcept;
void setSerialNumber(const char *text) noexcept;
void setUPC(const char *text) noexcept;
[[nodiscard]] char *getUDN() noexcept;
[[nodiscard]] char *getManufacturer() noexcept;
[[nodiscard]] char *getManufacturerURL() noexcept;
[[nodiscard]] char *getModelName() noexcept;
[[nodiscard]] char *getModelNumber() noexcept;
[[nodiscard]] char *getModelURL() noexcept;
[[nodiscard]] char *getModelDescription() noexcept;
[[nodiscard]] char *getSerialNumber() noexcept;
[[nodiscard]] char *getUPC() noexcept;

// ---- Icons ----

// Stores icon index (0 to 9) and rebuilds the icon list. An icon with a URL
// is announced with it and keeps no data; one without is served from a copy
// of its data (length bytes) under UPNP_RENDERER_ICON_URL "/<index>". A
// refused icon (index above 9, a side below 8, no MIME type, neither URL nor
// data, no memory) is logged and changes nothing.
void setIconData(uint32_t index, uint32_t width, uint32_t height, uint32_t depth, const char *mime_type,
                 const char *url, const void *data, uint32_t length) noexcept;

// Frees every icon and the icon list; the description then has none.
void releaseIconsData() noexcept;

// ---- Documents ----

// Builds the whole device description from the stored texts, the icon list
// and input. Throws std::bad_alloc when memory runs out.
std::string upnp_renderer_build_device_description(const upnp_renderer_description_input &input);

// Builds the AVTransport description for a renderer with the seek
// capabilities given (zr_ldmr_get_seek_capabilities bits): REL_TIME is
// listed with time seek, REL_COUNT with byte seek, and without either the
// seek mode lists none. Throws std::bad_alloc when memory runs out.
std::string upnp_renderer_build_avt_description(uint32_t seek_caps);

// Builds the RenderingControl description with the volume maximum and the
// dB range given. Throws std::bad_alloc when memory runs out.
std::string upnp_renderer_build_control_description(int32_t max_volume, int32_t min_db, int32_t max_db);

// The friendly name the description shows for setting (escaped once, its
// first "%HOSTNAME%" replaced by host_name, at most
// UPNP_RENDERER_FRIENDLY_NAME_MAX bytes), or "[<host>] Orlenta DMR" when the
// setting is unset or empty. Throws std::bad_alloc when memory runs out.
std::string upnp_renderer_friendly_name(const char *setting, const char *host_name);

// The presentation URL for the setting and the request's base URL: empty
// when unset; a text holding "http://" as it stands; a port number as
// "http://<request host>:<port>/"; anything else empty.
std::string upnp_renderer_presentation_url(const char *setting, const char *base_url);

// ---- URL handlers (GET and HEAD) ----
// Each returns the send's result (0: keep the connection), 1 for a null
// request. When memory runs out the answer is a 500 without body.

int upnp_xml_send_renderer_device_description(HTTP_request *request) noexcept;
int upnp_xml_send_renderer_device_icons(HTTP_request *request) noexcept;
int upnp_xml_send_renderer_cms(HTTP_request *request) noexcept;
int upnp_xml_send_avt(HTTP_request *request) noexcept;
int upnp_xml_send_renderer_control(HTTP_request *request) noexcept;
