// Stores one music item per ".mp3" file of a folder into the catalogue of a
// database folder, through the item write path, so that a benchmark can
// browse a known library before the scanner reads such files itself.
//
//   catalogue_fill DBDIR FOLDER
//
// The items belong to the first shared location (10); the server that is
// started on the folder with -scantime 0 places them in its views.

#include <dirent.h>

#include <cstdio>
#include <string>

#include "db_object.h"
#include "dbx_adapter.h"
#include "upnp_database_items.h"
#include "upnp_ini_file.h"
#include "upnp_mem.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: catalogue_fill DBDIR FOLDER\n");
    return 2;
  }
  upnp_mem_init();
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, argv[1]);
  if (dbx_init() != 0) return 1;
  DIR *folder = opendir(argv[2]);
  if (!folder) return 1;
  int stored = 0;
  for (dirent *entry; (entry = readdir(folder)) != nullptr;) {
    std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".mp3") != 0) continue;
    std::string path = std::string(argv[2]) + "/" + name;
    std::string title = name.substr(0, name.size() - 4);
    db_object *item = nullptr;
    const std::pair<int, std::string> properties[] = {
        {DB_PROP_RES, path},           {DB_PROP_DC_TITLE, title},      {DB_PROP_UPNP_CLASS, g_strClassTrack},
        {DB_PROP_UPNP_ARTIST, "Bench"}, {DB_PROP_UPNP_ALBUM, "Bench"},  {DB_PROP_MIME_TYPE, "audio/mpeg"},
        {DB_PROP_DLNA_PN, "MP3"},       {DB_PROP_DURATION, "0:00:01"}, {DB_PROP_SIZE, "4000"},
        {DB_PROP_QH_LOCATION, "10"},
    };
    for (const auto &p : properties) item = db_object_add_prop(item, p.first, upnp_strdup_impl(p.second.c_str()), 0);
    if (upnp_database_item_add_or_update(path.c_str(), item) == 0) ++stored;
    db_object_release(item);
  }
  closedir(folder);
  dbx_close();
  printf("stored=%d\n", stored);
  return 0;
}
