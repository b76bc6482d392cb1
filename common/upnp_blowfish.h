#pragma once

// The Blowfish block cipher (16 rounds, 64-bit blocks, keys of 1 to 72
// bytes) in ECB mode, as the online media service and the keystore expect
// it. Written here: the device carries no cryptographic library. There is
// no built-in key; every caller initialises its own context from its own
// key.

#include <cstddef>
#include <cstdint>

// Bytes of one cipher block.
constexpr uint32_t BLOWFISH_BLOCK_SIZE = 8;
// Key bytes beyond this many do not contribute to the key schedule.
constexpr int32_t BLOWFISH_MAX_KEY_LENGTH = 72;

// Key schedule; owned by the caller, filled by Blowfish_Init and only read
// afterwards, so one context may serve several threads at once.
struct blowfish_context {
  uint32_t P[18];
  uint32_t S[4][256];
};

// Runs the key schedule for key_length bytes of key. Returns 0, or -1 for a
// NULL context or key or a length below 1 (the context is then untouched).
int Blowfish_Init(blowfish_context *context, const unsigned char *key, int32_t key_length) noexcept;

// Encrypts one block held as two big-endian words, in place.
void Blowfish_Encrypt(const blowfish_context *context, uint32_t *left, uint32_t *right) noexcept;

// Decrypts one block held as two big-endian words, in place.
void Blowfish_Decrypt(const blowfish_context *context, uint32_t *left, uint32_t *right) noexcept;

// Returns a new text of 16 lower-case hex digits per block of text padded
// with NUL bytes (at least one), or NULL for NULL arguments or lack of
// memory. Free with upnp_free_impl.
[[nodiscard]] char *Blowfish_Encrypt_String(const blowfish_context *context, const char *text) noexcept;

// Encrypts text padded with p bytes of value p (1 to 8) into a new buffer
// stored in *output, its size in *output_length; *output is NULL when
// memory runs out. Nothing happens for NULL arguments. Free *output with
// upnp_free_impl.
void Blowfish_Encrypt_Bin(const blowfish_context *context, const char *text, unsigned char **output,
                          uint32_t *output_length) noexcept;

// Returns a new zero-filled buffer of as many bytes as hex has characters,
// holding the decryption of each whole group of 16 hex digits (the padding
// is left in place, so the output of Blowfish_Encrypt_String reads as the
// original text). NULL for NULL arguments, an empty text or lack of memory.
// Free with upnp_free_impl.
[[nodiscard]] char *Blowfish_Decrypt_String(const blowfish_context *context, const char *hex) noexcept;
