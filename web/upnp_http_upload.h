#pragma once

// The form upload of the web browser: a POST to a "/webbrowse" URL whose
// multipart body the browser handler has saved into a temporary file. The
// body is parsed where it lies (seeks and small reads, never the whole body
// in memory), the catalogue object is made through CreateObject, the file
// content is copied into the new item's file in the upload folder of its
// class, and the file is scanned once.
//
// Runs on the connection thread of its request; two uploads may run at once,
// each with its own saved body.

#include <cstdint>
#include <cstdio>
#include <string>

struct HTTP_request;

// Longest boundary line, form value, part header and file name taken.
constexpr size_t UPLOAD_BOUNDARY_MAX = 1023;
constexpr size_t UPLOAD_VALUE_MAX = 4095;
constexpr size_t UPLOAD_PART_HEADER_MAX = 4095;
constexpr size_t UPLOAD_FILE_NAME_MAX = 1023;
// Block sizes of the boundary search and of the copy.
constexpr size_t UPLOAD_SEARCH_BLOCK = 16384;
constexpr size_t UPLOAD_COPY_BLOCK = 4096;

// The form fields an upload keeps, in this order in upload_form::fields.
enum upload_field : int32_t {
  UPLOAD_FIELD_XML = 0,
  UPLOAD_FIELD_TITLE,
  UPLOAD_FIELD_TARGET_SERVICE,
  UPLOAD_FIELD_TARGET_ALBUM,
  UPLOAD_FIELD_ACCESS_RIGHTS,
  UPLOAD_FIELD_TAGS,
  UPLOAD_FIELD_COUNT
};

// Names of the kept fields, indexed by upload_field.
extern const char *const g_upload_field_names[UPLOAD_FIELD_COUNT];

// What the parse of one saved body found.
struct upload_form {
  std::string fields[UPLOAD_FIELD_COUNT];  // empty when not sent
  std::string file_name;                   // last path component, without extension
  std::string extension;                   // empty when the name has no '.'
  char media_class;                        // 'M', 'P', 'V' or another letter; 0 without a file
  int64_t content_start;                   // offset of the file content in the body
  int64_t content_length;
  int32_t have_file;                       // a file part with a name was found
};

// The absolute offset of the next occurrence of boundary at or after the
// file's current position, or -1 (also for a boundary of 4 characters or
// fewer and a null file). The file position afterwards is undefined.
int64_t upload_find_boundary(FILE *file, const char *boundary) noexcept;

// Parses the multipart body in file into form. Returns true when the body
// had a boundary line and was walked to its end (a form without a file part
// is still true, with have_file 0).
bool upload_parse_form(FILE *file, upload_form *form) noexcept;

// Builds the object description CreateObject gets for the form: the "xml"
// field as sent, else a res element with the protocol of the extension,
// the class of the media class and the escaped title and service fields.
// Returns false (description untouched) when the media class is none of
// 'M', 'P' and 'V' and no "xml" field was sent.
bool upload_build_description(const upload_form &form, std::string *description);

// How an upload ended: stored, or why it was refused.
enum upload_result : int32_t {
  UPLOAD_STORED = 0,
  UPLOAD_NOT_ALLOWED,   // uploads are switched off, or this client may not change the catalogue
  UPLOAD_NOT_RECEIVED,  // the body did not arrive whole, or it was larger than the server takes
  UPLOAD_NO_FILE,       // the form held no file part with a name
  UPLOAD_UNKNOWN_KIND,  // the file's extension names no music, picture or video
  UPLOAD_TOO_LARGE,     // the file is larger than its upload folder takes
  UPLOAD_NOT_CREATED,   // the catalogue item could not be made
  UPLOAD_NOT_WRITTEN,   // the file could not be written into its upload folder
  UPLOAD_RESULT_COUNT
};

// What the browser is told about an upload.
struct upload_outcome {
  upload_result result;
  std::string file_name;  // the stored file's name once stored, else the sent name's last component; with extension
};

// The sentence that tells the owner why an upload ended so, indexed by
// upload_result (the first one says that it was stored).
extern const char *const g_upload_result_texts[UPLOAD_RESULT_COUNT];

// Stores the upload of the saved body at path for request. Returns 1 when the
// file was stored and catalogued, 0 otherwise; a failure after the object was
// created removes its file and catalogue item again.
int webbrowse_http_upload(const char *path, HTTP_request *request) noexcept;

// webbrowse_http_upload that also tells why an upload was refused.
upload_outcome webbrowse_http_upload_outcome(const char *path, HTTP_request *request) noexcept;

// The most bytes the body of a web upload may have: the least of the room
// of the cache folder that keeps the body and the largest limit
// (upnp_cds_upload_limit) of the three upload folders.
int64_t webbrowse_upload_body_limit() noexcept;
