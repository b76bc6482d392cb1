#pragma once

// The view trees and the object cache. For now empty hooks that keep their
// place in the start-up and stop order.

void views_init() noexcept;
void views_release() noexcept;
