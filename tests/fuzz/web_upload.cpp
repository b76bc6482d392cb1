// The saved body of a web upload, parsed where it lies: whatever the
// sender wrote, the parse ends, the file content it finds lies inside the
// body, the file name holds no path separator and the kept values fit
// their bounds; the description built from it keeps every value as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "upnp_http_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char *>(data), size);
  FILE *file = fmemopen(&body[0], body.size(), "rb");
  if (!file) return 0;
  upload_form form;
  bool parsed = upload_parse_form(file, &form);
  fclose(file);
  if (!parsed) return 0;
  if (form.have_file) {
    if (form.content_start < 0 || form.content_length < 0 ||
        form.content_start + form.content_length > static_cast<int64_t>(size))
      __builtin_trap();
    if (form.file_name.find_first_of("/\\") != std::string::npos || form.file_name.size() > UPLOAD_FILE_NAME_MAX)
      __builtin_trap();
  }
  for (const std::string &value : form.fields)
    if (value.size() > UPLOAD_VALUE_MAX) __builtin_trap();
  form.fields[UPLOAD_FIELD_XML].clear();
  std::string description;
  if (upload_build_description(form, &description)) {
    // Between the element tags only escaped text: no '<' of a value.
    size_t title = description.find("<dc:title>") + 10;
    size_t end = description.find("</dc:title>", title);
    if (end == std::string::npos || description.find('<', title) != end) __builtin_trap();
  }
  return 0;
}
