#include "kvs_views.h"

void views_init() noexcept {}
void views_release() noexcept {}
