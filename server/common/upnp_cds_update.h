#pragma once

// Changes one property of one catalogue object and stores the change: the
// core of UpdateObject, also used by CreateObject, the play statistics, the
// online-feed code and the renderer's once-only advertisement flag. Renaming
// a playlist container and moving a track within a playlist are the two
// changes a view container takes.

// Returns 0 when the change is stored, else a UPnP error code: 701 no id or
// no object, 402 no property name, 705 a property that cannot be updated,
// 711 a view container other than a playlist (or a playlist property other
// than dc:title), 702 when current_value is given and differs from the
// stored value, 501 when the database refused the write. A null or empty
// new_value deletes the property. client selects the default view.
int db_update_object(const char *object_id, const char *property_name, const char *current_value,
                     const char *new_value, int client) noexcept;
