#pragma once

#include <cstdint>

// The scanner queue and thread. For now the queue's lifecycle and the
// thread's loop; the scan itself joins as the scanner is built.

// Creates the scan-queue lock once and empties the queue.
void upnp_file_scanner_init() noexcept;

// Waits up to 1000 times 10 ms for the scanner thread to end, then frees
// the queue and deletes its lock.
void upnp_file_scanner_exit() noexcept;

// Thread entry of the scanner; its argument is ignored. It loops while the
// module run flag is 1 and marks itself ended when it leaves.
void *file_scanner(void *argument);

// Hook called once a second by the scanner thread with the clock of
// getSystemTime (the plugin launcher); null for none.
void upnp_file_scanner_set_tick(void (*tick)(uint64_t now)) noexcept;
