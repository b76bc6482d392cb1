#include "upnp_description.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_db.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_util.h"
#include "upnp_xml.h"
#include "upnp_result.h"

namespace {

std::atomic<upnp_description_friendly_name_function> g_friendly_name{nullptr};

// Where a placeholder's value comes from.
enum class source {
  friendly_name,
  udn,
  custom,  // the custom settings entry, else the default
  base_url,
  empty,
  upload,
  hardware_id,  // custom or default, and only in the Windows template
};

struct placeholder {
  const char *name;
  source from;
  const char *default_value;
};

// In the order in which the values are settled; a template may hold each
// any number of times.
const placeholder k_placeholders[] = {
    {"#FRIENDLYNAME#", source::friendly_name, ""},
    {"#UDN#", source::udn, ""},
    {"#MANUFACTURER#", source::custom, "Halvenstone"},
    {"#MANUFACTURERURL#", source::custom, "http://www.halvenstone.example/"},
    {"#MODELNAME#", source::custom, "ZavrelMedia Server"},
    {"#MODELURL#", source::custom, "http://www.halvenstone.example/zavrelmedia/"},
    {"#MODELDESCRIPTION#", source::custom, "ZavrelMedia Server"},
    {"#MODELNUMBER#", source::custom, "5.1.4"},
    {"#SERIALNUMBER#", source::custom, "5.1.4"},
    {"#BASE-URL#", source::base_url, ""},
    {"#DTCPIP#", source::empty, ""},
    {"#HDRL#", source::empty, ""},
    {"#UPLOADCAPABILITIES#", source::upload, ""},
    {"#RUISERVICE#", source::empty, ""},
    {"#KVS_PNPX_HWID#", source::hardware_id, "VEN_0033&amp;DEV_0001&amp;REV_01"},
};
constexpr size_t k_placeholder_count = sizeof k_placeholders / sizeof k_placeholders[0];

const char k_upload_capabilities[] =
    "<dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">av-upload,image-upload,audio-upload"
    "</dlna:X_DLNACAP>\r\n";

const char k_cut_marker[] = "[EOF";

// Reads a resource whole as a terminated text; null when it is missing,
// cannot be read or is empty. An empty custom settings file means what a
// missing one means, no custom entries.
char *read_resource_text(const char *name) {
  uint32_t size = 0;
  char *bytes = nullptr;
  if (!upnp_resource_get(name, &size, &bytes)) return nullptr;
  char *text = size ? upnp_strndup_impl(bytes, size) : nullptr;
  upnp_free_impl(bytes);
  return text;
}

// Reads a description as a terminated text (*text, the caller frees it)
// when it is a whole document whose root element is root and, for a device
// description, holds a device element. Blanks, a description cut short or
// an empty one are no description: sent with status 200 they would tell a
// control point that the device has no services or the service no actions.
// The start-up check and every request read through here, so that both
// refuse the same files.
int32_t read_description(const char *name, const char *root, char **text, uint32_t *size_out) {
  *text = nullptr;
  if (size_out) *size_out = 0;
  uint32_t size = 0;
  char *bytes = nullptr;
  int32_t outcome = upnp_resource_get_document(name, root, &size, &bytes);
  if (outcome != UPNP_RESOURCE_READ) return outcome;
  *text = upnp_strndup_impl(bytes, size);
  upnp_free_impl(bytes);
  if (!*text) return UPNP_RESOURCE_UNREADABLE;
  if (strcmp(root, "root") == 0) {
    upnp_xml_node *tree = upnp_xml_parse(*text);
    bool device = upnp_xml_find_tag(tree, "device") != nullptr;
    upnp_xml_release(tree);
    if (!device) {
      upnp_free_impl(*text);
      *text = nullptr;
      return UPNP_RESOURCE_NO_DOCUMENT;
    }
  }
  if (size_out) *size_out = static_cast<uint32_t>(strlen(*text));
  return UPNP_RESOURCE_READ;
}

// Cuts an escaped text to at most max bytes without splitting an entity or
// a UTF-8 sequence, so that the description stays well-formed.
void cut_escaped(std::string *text, size_t max) {
  if (text->size() <= max) return;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  size_t amp = text->rfind('&', end == 0 ? 0 : end - 1);
  if (amp != std::string::npos && text->find(';', amp) >= end) end = amp;
  text->resize(end);
}

std::string friendly_name() {
  upnp_description_friendly_name_function function = g_friendly_name.load();
  if (!function) return std::string();
  char buffer[4 * (UPNP_DESCRIPTION_FRIENDLY_NAME_MAX + 1)];
  buffer[0] = '\0';
  function(buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  std::string name(buffer);
  cut_escaped(&name, UPNP_DESCRIPTION_FRIENDLY_NAME_MAX);
  return name;
}

// The value of one placeholder; false when it stays as it is.
bool value_of(const placeholder &p, const char *template_name, const char *custom,
              const upnp_description_values &values, std::string *out) {
  switch (p.from) {
    case source::friendly_name:
      *out = values.friendly_name ? values.friendly_name : "";
      return true;
    case source::udn:
      *out = values.udn ? values.udn : "";
      return true;
    case source::base_url:
      *out = values.base_url ? values.base_url : "";
      return true;
    case source::empty:
      out->clear();
      return true;
    case source::upload:
      *out = values.upload_enabled >= 1 ? k_upload_capabilities : "";
      return true;
    case source::hardware_id:
      if (!template_name || strcasecmp(template_name, UPNP_DESCRIPTION_WIN7) != 0) return false;
      [[fallthrough]];
    case source::custom: {
      char *entry = upnp_description_custom_value(custom, p.name);
      *out = entry ? entry : p.default_value;
      if (entry) upnp_free_impl(entry);
      return true;
    }
  }
  return false;
}

}  // namespace

void upnp_description_set_friendly_name_function(upnp_description_friendly_name_function function) noexcept {
  g_friendly_name = function;
}

const char *upnp_description_default_template(unsigned int client_type) noexcept {
  return upnp_client_db_DLNA_version(client_type) == 10 ? UPNP_DESCRIPTION_DLNA10 : UPNP_DESCRIPTION_DLNA15;
}

char *upnp_description_custom_value(const char *custom, const char *placeholder) noexcept {
  if (!custom || !placeholder || !*placeholder) return nullptr;
  const char *at = strstr(custom, placeholder);
  if (!at) return nullptr;
  const char *value = at + strlen(placeholder);
  size_t length = 0;
  while (static_cast<unsigned char>(value[length]) >= ' ') ++length;
  if (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
  return upnp_strndup_impl(value, length);
}

char *upnp_description_fill(const char *template_text, const char *template_name, const char *custom,
                            const upnp_description_values *values) noexcept {
  if (!template_text) return nullptr;
  const upnp_description_values none{};
  const upnp_description_values &v = values ? *values : none;
  std::string text(template_text);
  size_t cut = text.find(k_cut_marker);
  if (cut != std::string::npos) text.resize(cut);

  std::string replacement[k_placeholder_count];
  bool replaced[k_placeholder_count];
  for (size_t i = 0; i < k_placeholder_count; ++i)
    replaced[i] = value_of(k_placeholders[i], template_name, custom, v, &replacement[i]);

  // One pass over the template: a friendly name or custom value that holds
  // a placeholder's text is put in as it is, never expanded itself.
  std::string out;
  out.reserve(text.size() + 512);
  for (size_t at = 0; at < text.size();) {
    size_t hash = text.find('#', at);
    if (hash == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, hash - at);
    at = hash;
    bool matched = false;
    for (size_t i = 0; i < k_placeholder_count && !matched; ++i) {
      const char *name = k_placeholders[i].name;
      size_t length = strlen(name);
      if (!replaced[i] || text.compare(at, length, name) != 0) continue;
      out += replacement[i];
      at += length;
      matched = true;
    }
    if (!matched) out += text[at++];
  }
  return upnp_strdup_impl(out.c_str());
}

const char *upnp_description_cds_file() noexcept {
  return upnp_setting_int(UPNP_SETTING_UPLOADENABLED) != 0 ? UPNP_DESCRIPTION_CDS : UPNP_DESCRIPTION_CDS_NO_UPLOAD;
}

char *upnp_description_read_template(unsigned int client_type, char **name) noexcept {
  if (name) *name = nullptr;
  char *own = upnp_client_db_get_description_file(client_type);
  char *text = nullptr;
  if (own && *own) {
    int32_t outcome = read_description(own, "root", &text, nullptr);
    if (text) {
      if (name)
        *name = own;
      else
        upnp_free_impl(own);
      return text;
    }
    // A profile naming a template the installation lacks must not take the
    // server down: that client gets the default description instead. The
    // owner learns of it whatever the log sections (none by default), once
    // per fault: every request of such a client meets it.
    if (upnp_resource_fault_is_new(own, outcome))
      upnp_log_announce(nullptr,
                        "[Error] - LOG_XML:can not read device description xml file: %s (%s; client type %u), "
                        "using the default",
                        own, g_upnp_resource_outcome_texts[outcome], client_type);
  }
  if (own) upnp_free_impl(own);
  const char *fallback = upnp_description_default_template(client_type);
  int32_t outcome = read_description(fallback, "root", &text, nullptr);
  if (!text && upnp_resource_fault_is_new(fallback, outcome))
    upnp_log_announce(nullptr, "[Error] - LOG_XML:can not read device description xml file: %s (%s)", fallback,
                      g_upnp_resource_outcome_texts[outcome]);
  if (text && name) *name = upnp_strdup_impl(fallback);
  return text;
}

namespace {

bool check_one(const char *file, const char *root, char *name, size_t size) {
  char *text = nullptr;
  bool ok = read_description(file, root, &text, nullptr) == UPNP_RESOURCE_READ;
  if (text) upnp_free_impl(text);
  if (!ok && name && size) snprintf(name, size, "%s", file);
  return ok;
}

}  // namespace

int upnp_description_check_templates(char *name, size_t size) noexcept {
  if (name && size) name[0] = '\0';
  static const char *const k_services[] = {UPNP_DESCRIPTION_CDS, UPNP_DESCRIPTION_CDS_NO_UPLOAD,
                                           UPNP_DESCRIPTION_CMS, UPNP_DESCRIPTION_MSREG};
  static const char *const k_devices[] = {UPNP_DESCRIPTION_DLNA10, UPNP_DESCRIPTION_DLNA15};
  for (const char *file : k_devices)
    if (!check_one(file, "root", name, size)) return UPNP_E_FAILED;
  for (const char *file : k_services)
    if (!check_one(file, "scpd", name, size)) return UPNP_E_FAILED;
  // A profile's own template: its clients would otherwise meet the default
  // description, and the owner would not learn why.
  for (int32_t type = 0; type <= UPNP_CLIENT_DB_MAX_ENTRIES; ++type) {
    char *own = upnp_client_db_get_description_file(static_cast<unsigned int>(type));
    bool ok = !own || !*own || check_one(own, "root", name, size);
    if (own) upnp_free_impl(own);
    if (!ok) return UPNP_E_FAILED;
  }
  return 0;
}

int upnp_xml_send_device_description(HTTP_request *request) noexcept {
  if (!request) return 1;
  unsigned int type = static_cast<unsigned int>(request->client_id);
  char *name = nullptr;
  char *text = upnp_description_read_template(type, &name);
  if (!text) {
    // The start read every template; one that went missing or broke since
    // is this request's failure, never a reason to stop serving everyone
    // else. Reading it told the owner.
    return HTTP_send_error_code(request, 500);
  }
  char *custom = read_resource_text(UPNP_DESCRIPTION_CUSTOM_SETTINGS);
  std::string friendly = friendly_name();
  upnp_description_values values;
  values.friendly_name = friendly.c_str();
  values.udn = upnp_get_udn();
  values.base_url = request->base_URL;
  values.upload_enabled = upnp_setting_int(UPNP_SETTING_UPLOADENABLED);
  char *filled = upnp_description_fill(text, name, custom, &values);
  int rc;
  if (filled) {
    request->length = static_cast<int64_t>(strlen(filled));
    request->content_type = HTTP_CONTENT_TYPE_XML;
    rc = HTTP_send(request, filled);
    upnp_free_impl(filled);
  } else {
    rc = HTTP_send_error_code(request, 500);
  }
  upnp_free_impl(text);
  if (custom) upnp_free_impl(custom);
  if (name) upnp_free_impl(name);
  return rc;
}

namespace {

// Sends a service description file unchanged. A file that is missing,
// cannot be read or is no whole description fails the request as the
// device description's does; the owner learns of it whatever the log
// sections, once per fault, however often it is asked for.
int send_service_description(HTTP_request *request, const char *file) {
  if (!request) return 1;
  uint32_t size = 0;
  char *text = nullptr;
  int32_t outcome = read_description(file, "scpd", &text, &size);
  if (!text) {
    if (upnp_resource_fault_is_new(file, outcome))
      upnp_log_announce(nullptr, "[Error] - LOG_XML:can not read service description xml file: %s (%s)", file,
                        g_upnp_resource_outcome_texts[outcome]);
    return HTTP_send_error_code(request, 500);
  }
  request->length = static_cast<int64_t>(size);
  request->content_type = HTTP_CONTENT_TYPE_XML;
  int rc = HTTP_send(request, text);
  upnp_free_impl(text);
  return rc;
}

}  // namespace

int upnp_xml_send_cds(HTTP_request *request) noexcept {
  return send_service_description(request, upnp_description_cds_file());
}

int upnp_xml_send_cms(HTTP_request *request) noexcept {
  return send_service_description(request, UPNP_DESCRIPTION_CMS);
}

int upnp_xml_send_msreg(HTTP_request *request) noexcept {
  return send_service_description(request, UPNP_DESCRIPTION_MSREG);
}
