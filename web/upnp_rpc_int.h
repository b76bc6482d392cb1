#pragma once

// What the files of the RPC module share.

#include <cstddef>
#include <cstdint>

struct HTTP_request;

// Writes the command word of url (the path after "/rpc/" up to "?") into
// word; returns its length, 0 when there is none or it does not fit.
size_t rpc__command_word(const char *url, char *word, size_t size) noexcept;

// Sends text as a whole answer of type (null: RPC_PLAIN_TYPE) with status
// 200; returns the send result.
int rpc__send_text(HTTP_request *request, const char *text, const char *type = nullptr) noexcept;

// Whether a user name and a password are both set: until they are, every
// host of the network passes the access check.
bool rpc__credentials_set() noexcept;

// Whether the request comes from the device itself (loopback) or while
// credentials are set (the access check has then asked for them): the
// callers that commands which undo the owner's work take.
bool rpc__device_or_credentials(const HTTP_request *request) noexcept;

// Refuses command word to a caller that rpc__device_or_credentials turned
// away: one log line naming the word and the caller, and 403 with why.
int rpc__refuse_off_device(HTTP_request *request, const char *word, const char *why) noexcept;

// Whether this request may change the setting key to value: while no
// credentials are set, only the device itself (loopback) changes a setting
// the settings table gives to the device (the folders the server writes
// into, the statistics switch, the remote-access name and port, the
// address, the ports, the credentials), or narrows enableweb (to a value
// serving fewer callers, or to anything but "0", "1" or "2"); and no caller
// sets a port of the box to the port the request came in on. why gets the
// refusal text.
bool rpc__setting_change_allowed(const HTTP_request *request, int32_t key, const char *value,
                                 const char **why) noexcept;
