#pragma once

// The seven tables of the catalogue, the one place where they are defined:
// each column table gives the CREATE statement and the column order of the
// rows that the table modules read and write. The pair tables map columns
// of Item and ResElem to properties of the media object.

#include <cstddef>
#include <cstdint>

#include "dbx_adapter.h"

// One column of a table that holds a property of the media object.
struct dbx_pair {
  int32_t column;   // slot in the table's rows
  int16_t property;  // db_property_id
};

// Column slots of Item rows.
enum dbx_item_column : int32_t {
  DBX_ITEM_FILENAME = 0,
  DBX_ITEM_CLASS = 1,
  DBX_ITEM_METADATA = 22,
  DBX_ITEM_USERMETADATA = 23,
  DBX_ITEM_LOCATION = 25,
  DBX_ITEM_ITEM_ID = 26,
  DBX_ITEM_COLUMNS = 27,
};

// Column slots of ResElem rows.
enum dbx_reselem_column : int32_t {
  DBX_RESELEM_EXTRAFILENAME = 0,
  DBX_RESELEM_METADATA = 8,
  DBX_RESELEM_ITEM_ID = 9,
  DBX_RESELEM_SEEKITEM_ID = 10,
  DBX_RESELEM_RESELEM_ID = 11,
  DBX_RESELEM_COLUMNS = 12,
};

constexpr size_t DBX_ITEM_PAIRS = 25;
constexpr size_t DBX_RES_PAIRS = 11;

extern const dbx_column itemTable[DBX_ITEM_COLUMNS + 1];
extern const dbx_column resElem[DBX_RESELEM_COLUMNS + 1];
extern const dbx_column playList[8];
extern const dbx_column playListItem[5];
extern const dbx_column seekItem[8];
extern const dbx_column seekPoint[5];
extern const dbx_column keywordTable[4];

extern const dbx_pair itemPairs[DBX_ITEM_PAIRS];
extern const dbx_pair resPairs[DBX_RES_PAIRS];
