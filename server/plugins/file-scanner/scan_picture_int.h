#pragma once

#include <cstdint>

// Helpers shared by the picture parsers (scan_jpeg, scan_picture).

struct db_object;

// Reads the first n bytes of the file through a small buffered reader;
// false when it cannot be opened or is shorter.
bool scan_picture__read_head(const char *path, uint8_t *buffer, int32_t n) noexcept;

// The name of the folder that holds the file (between the last and the
// second-last '/'), as a new text; null when the path has only one '/'.
[[nodiscard]] char *scan_picture__folder_name(const char *path) noexcept;

// Adds the decimal text of value when it is not 0.
[[nodiscard]] db_object *scan_picture__add_number(db_object *object, int id, int64_t value) noexcept;

// Adds "WxH" as property id.
[[nodiscard]] db_object *scan_picture__add_resolution(db_object *object, int id, int64_t width,
                                                      int64_t height) noexcept;

// Adds the modification time's GMT date "YYYY-MM-DD" as dc:date.
[[nodiscard]] db_object *scan_picture__add_mtime_date(db_object *object, int32_t mtime) noexcept;

// Adds what every picture item ends with: class photo, res, protocol "d"
// and the extension.
[[nodiscard]] db_object *scan_picture__add_tail(db_object *object, const char *path) noexcept;

// Reports the parse time and hands the object over; 14 for a null object.
int32_t scan_picture__hand_over(db_object *object, const char *path, int32_t location,
                                uint64_t start_ms) noexcept;
