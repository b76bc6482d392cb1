#pragma once

// What the files of the RPC module share.

#include <cstddef>

struct HTTP_request;

// Writes the command word of url (the path after "/rpc/" up to "?") into
// word; returns its length, 0 when there is none or it does not fit.
size_t rpc__command_word(const char *url, char *word, size_t size) noexcept;

// Sends text as a whole answer of type (null: RPC_PLAIN_TYPE) with status
// 200; returns the send result.
int rpc__send_text(HTTP_request *request, const char *text, const char *type = nullptr) noexcept;
