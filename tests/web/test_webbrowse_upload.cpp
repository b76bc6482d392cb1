// The parse of a saved multipart body and the object description it gives,
// over bodies as browsers send them and as broken or hostile senders do.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "upnp_http_upload.h"
#include "upnp_mem.h"

namespace {

struct file_closer {
  void operator()(FILE *file) const {
    if (file) fclose(file);
  }
};

// An in-memory file over text; the text must outlive it.
std::unique_ptr<FILE, file_closer> memory_file(std::string &text) {
  return std::unique_ptr<FILE, file_closer>(fmemopen(&text[0], text.size(), "rb"));
}

const std::string k_boundary = "------WebKitFormBoundaryX3b9";

// One form part: a file part when filename is given.
std::string part(const std::string &name, const std::string &content, const char *filename = nullptr) {
  std::string p = k_boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) p += std::string("; filename=\"") + filename + "\"\r\nContent-Type: application/octet-stream";
  return p + "\r\n\r\n" + content + "\r\n";
}

std::string body(const std::string &parts) { return parts + k_boundary + "--\r\n"; }

TEST(WebUpload, FormPartsGiveTheFileAndTheFields) {
  const std::string jpeg("\xFF\xD8\xFF\xE0 picture \r\n--not a boundary\r\n\0 end", 39);
  struct Case {
    int line;
    std::string body;
    bool parsed;
    int have_file;
    std::string name, extension;
    char media_class;
    std::string content;
    std::string title;
  } cases[] = {
      {__LINE__, body(part("datafile", jpeg, "cat.jpg")), true, 1, "cat", "jpg", 'P', jpeg, ""},
      // Only the last path component of a Windows or Unix path remains.
      {__LINE__, body(part("datafile", "x", "C:\\Users\\me\\Pictures\\cat.jpg")), true, 1, "cat", "jpg", 'P', "x", ""},
      {__LINE__, body(part("datafile", "x", "/home/me/../song.tar.mp3")), true, 1, "song.tar", "mp3", 'M', "x", ""},
      {__LINE__, body(part("dc:title", "My cat") + part("datafile", "abc", "c.jpg")), true, 1, "c", "jpg", 'P',
       "abc", "My cat"},
      // A later value replaces an earlier one; an empty one does not.
      {__LINE__, body(part("dc:title", "A") + part("dc:title", "B") + part("dc:title", "") +
                      part("datafile", "", "c.avi")),
       true, 1, "c", "avi", 'V', "", "B"},
      // Only the first file part counts.
      {__LINE__, body(part("datafile", "one", "a.jpg") + part("datafile", "two", "b.mp3")), true, 1, "a", "jpg", 'P',
       "one", ""},
      {__LINE__, body(part("datafile", "x", "")), true, 0, "", "", 0, "", ""},
      {__LINE__, body(part("datafile", "x", "notes.txt")), true, 1, "notes", "txt", 'D', "x", ""},
      {__LINE__, body(part("datafile", "x", "README")), true, 1, "README", "", 'D', "x", ""},
      // No CR LF in the first 1023 bytes, an empty first line, a boundary
      // of four characters.
      {__LINE__, std::string(2000, '-'), false, 0, "", "", 0, "", ""},
      {__LINE__, "\r\n" + body(part("datafile", "x", "a.jpg")), false, 0, "", "", 0, "", ""},
      {__LINE__, "--ab\r\nContent-Disposition: form-data; name=\"d\"; filename=\"a.jpg\"\r\n\r\nx\r\n--ab--\r\n", true, 0,
       "", "", 0, "", ""},
      // A body cut inside a part: no next boundary, so no part is taken.
      {__LINE__, k_boundary + "\r\nContent-Disposition: form-data; name=\"d\"; filename=\"a.jpg\"\r\n\r\nxyz", true, 0,
       "", "", 0, "", ""},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.line);
    auto file = memory_file(c.body);
    ASSERT_TRUE(file);
    upload_form form;
    EXPECT_EQ(upload_parse_form(file.get(), &form), c.parsed);
    EXPECT_EQ(form.have_file, c.have_file);
    EXPECT_EQ(form.file_name, c.name);
    EXPECT_EQ(form.extension, c.extension);
    if (c.media_class != 'D') {
      EXPECT_EQ(form.media_class, c.media_class);
    } else {
      EXPECT_TRUE(form.media_class != 'M' && form.media_class != 'P' && form.media_class != 'V');
    }
    EXPECT_EQ(form.fields[UPLOAD_FIELD_TITLE], c.title);
    if (c.have_file) {
      ASSERT_LE(form.content_start + form.content_length, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(c.body.substr(static_cast<size_t>(form.content_start), static_cast<size_t>(form.content_length)),
                c.content);
    }
  }
}

TEST(WebUpload, BoundarySearchCrossesBlocksAndRefusesShortBoundaries) {
  std::string text(3 * UPLOAD_SEARCH_BLOCK, 'a');
  const std::string mark = "--boundary";
  // One boundary cut by the edge of the first block, one far behind.
  const size_t first = UPLOAD_SEARCH_BLOCK - 4, second = 2 * UPLOAD_SEARCH_BLOCK + 17;
  text.replace(first, mark.size(), mark);
  text.replace(second, mark.size(), mark);
  auto file = memory_file(text);
  ASSERT_TRUE(file);
  EXPECT_EQ(upload_find_boundary(file.get(), mark.c_str()), static_cast<int64_t>(first));
  fseek(file.get(), static_cast<long>(first + 1), SEEK_SET);
  EXPECT_EQ(upload_find_boundary(file.get(), mark.c_str()), static_cast<int64_t>(second));
  fseek(file.get(), static_cast<long>(second + 1), SEEK_SET);
  EXPECT_EQ(upload_find_boundary(file.get(), mark.c_str()), -1);
  fseek(file.get(), 0, SEEK_SET);
  EXPECT_EQ(upload_find_boundary(file.get(), "aaaa"), -1);
  EXPECT_EQ(upload_find_boundary(nullptr, mark.c_str()), -1);
}

// Form values are text of the description: no value can add or end an
// element of it.
TEST(WebUpload, DescriptionEscapesTheFormValues) {
  upnp_mem_init();
  struct Case {
    int line;
    char media_class;
    std::string extension, file_name, title, album;
    bool built;
    std::string description;
  } cases[] = {
      {__LINE__, 'P', "jpg", "cat", "", "", true,
       "<res protocolInfo=\"*:*:image/jpeg:*\" > <upnp:class>object.item.imageItem</upnp:class>"
       "<dc:title>cat</dc:title></res>"},
      {__LINE__, 'M', "mp3", "song", "</dc:title><upnp:class>object.container</upnp:class>", "A&B", true,
       "<res protocolInfo=\"*:*:audio/mpeg:*\" > <upnp:class>object.item.audioItem</upnp:class>"
       "<dc:title>&lt;/dc:title&gt;&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;</dc:title>"
       "<qh:service_target_album>A&amp;B</qh:service_target_album></res>"},
      {__LINE__, 'V', "zzz", "clip", "", "", true,
       "<res protocolInfo=\"*:*:*:*\" > <upnp:class>object.item.videoItem</upnp:class>"
       "<dc:title>clip</dc:title></res>"},
      {__LINE__, 'D', "txt", "notes", "", "", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upload_form form;
    form.media_class = c.media_class;
    form.extension = c.extension;
    form.file_name = c.file_name;
    form.fields[UPLOAD_FIELD_TITLE] = c.title;
    form.fields[UPLOAD_FIELD_TARGET_ALBUM] = c.album;
    std::string description;
    EXPECT_EQ(upload_build_description(form, &description), c.built);
    EXPECT_EQ(description, c.description);
  }
}

}  // namespace
