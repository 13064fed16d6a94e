/*
 * The core crypto archive's C interface.
 *
 * Every call answers 0 for success and 1 for any failure (VelthorCryptoParse
 * answers a handle, 0 meaning failure); no reason is ever given.
 *
 * Inputs are a pointer and a signed 64-bit length. The archive copies them and
 * never keeps or changes the caller's buffer. Length 0 is an empty input
 * whatever the pointer; a null pointer with a non-zero length, a negative
 * length or a length above the call's limit fails.
 *
 * Outputs: the caller passes a pointer to a byte pointer and a pointer to a
 * 64-bit length. Both must be non-null, else the call fails and writes nothing.
 * Otherwise they are first set to NULL and 0; only a success replaces them with
 * a fresh buffer from the C allocator and its length. The caller owns that
 * buffer and releases it with VelthorCryptoFree, which does not clear it: a
 * caller that received secret bytes (the SRP "proof" response holds the session
 * key) clears them itself.
 *
 * Every function may be called from any thread at any time.
 */
#ifndef VELTHOR_CORE_CRYPTO_H
#define VELTHOR_CORE_CRYPTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of the inputs, in bytes. */
#define VELTHOR_CRYPTO_ITEM_LIMIT 1048576
#define VELTHOR_CRYPTO_VAULT_ID_LIMIT 26
#define VELTHOR_CRYPTO_ENTRY_LIMIT 65536
#define VELTHOR_CRYPTO_SIGN_DATA_LIMIT 262144
#define VELTHOR_CRYPTO_SRP_REQUEST_LIMIT 16384
#define VELTHOR_CRYPTO_SSH_REQUEST_LIMIT 2097152

/* Turns a 1Password SSH item, checked against its catalog entry and vault id,
 * into a signer kept inside the archive. Answers its handle (from 1 upwards,
 * never reused) or 0 on failure. */
uint64_t VelthorCryptoParse(const uint8_t* item, int64_t itemLength,
                            const uint8_t* vaultID, int64_t vaultIDLength,
                            const uint8_t* entry, int64_t entryLength);

/* SSH signature blob of the data by the handle's key; flags 0 (Ed25519),
 * 2 (rsa-sha2-256) or 4 (rsa-sha2-512). */
int32_t VelthorCryptoSign(uint64_t handle, const uint8_t* data, int64_t dataLength, uint32_t flags,
                          uint8_t** output, int64_t* outputLength);

/* SSH wire encoding of a valid catalog entry's public key. */
int32_t VelthorCryptoPublicKey(const uint8_t* entry, int64_t entryLength,
                               uint8_t** output, int64_t* outputLength);

/* SRP request JSON ("public" or "proof") to response JSON. */
int32_t VelthorCryptoSRP(const uint8_t* request, int64_t requestLength,
                         uint8_t** output, int64_t* outputLength);

/* SSH request JSON ("sign", "check_key" or "verify") to a signature blob or
 * the single byte 0x01. */
int32_t VelthorCryptoRealmSSH(const uint8_t* request, int64_t requestLength,
                              uint8_t** output, int64_t* outputLength);

/* Wipes and forgets the handle's key; an unknown handle is ignored. */
void VelthorCryptoDestroy(uint64_t handle);

/* Releases a buffer returned by this archive; NULL is allowed. */
void VelthorCryptoFree(void* pointer);

#ifdef __cplusplus
}
#endif

#endif /* VELTHOR_CORE_CRYPTO_H */
