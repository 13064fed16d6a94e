/* A plain C caller of the core crypto archive: checks the output and ownership
 * rules of the C interface as a C program sees them. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/archive/velthor_core_crypto.h"

static int passed = 0;
static int failed = 0;

static void check(int condition, const char* what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

static const char publicRequest[] =
    "{\"op\":\"public\",\"secretA\":\"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\"}";

static const char entry[] =
    "{\"item_id\":\"abcdefghijklmnopqrstuvwxyz\",\"item_version\":3,\"title\":\"Deploy key\","
    "\"key_type\":\"ED25519\","
    "\"public_key\":\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIACRHn7UftEfTr67dEkDts559RVN5IIhcP0QzMDf6m6s\","
    "\"fingerprint\":\"SHA256:Qie+XrfqoU+FlYap9MOrof8YvnhvTpcPuHXBnquSOFk\",\"ssh_bookmarks\":[]}";

/* The address of a static variable is never NULL and never comes from malloc, so a pointer still
   equal to it was not written by the call. */
static uint8_t* const sentinel = (uint8_t*)&passed;

/* Uses one request twice to check that a success gives the caller a buffer of its own. The
   starting values, the sentinel and -7, could not pass for a result. */
static void successfulCallHandsOutAnOwnedBuffer(void) {
    uint8_t* output = sentinel;
    int64_t length = -7;
    int32_t result = VelthorCryptoSRP((const uint8_t*)publicRequest, (int64_t)strlen(publicRequest), &output, &length);
    check(result == 0, "SRP public succeeds");
    check(output != NULL && output != sentinel && length > 0, "success hands out a buffer and its length");
    if (result == 0 && output != NULL) {
        static const char prefix[] = "{\"sharedA\":\"";
        /* The length test comes first because it guards both the memcmp over the prefix and the
           read of the last byte. */
        check(length > (int64_t)strlen(prefix) && memcmp(output, prefix, strlen(prefix)) == 0 &&
                  output[length - 1] == '}',
              "response is the sharedA object");

        uint8_t* again = NULL;
        int64_t againLength = 0;
        check(VelthorCryptoSRP((const uint8_t*)publicRequest, (int64_t)strlen(publicRequest), &again,
                               &againLength) == 0,
              "second call succeeds");
        /* Both buffers are still allocated here, so different addresses prove that the second
           response was not written into the first buffer. Were the second call to fail, its length
           of 0 would stop the chain before memcmp. */
        check(againLength == length && again != output && memcmp(again, output, (size_t)length) == 0,
              "same request, same response, fresh buffer");
        VelthorCryptoFree(again);
    }
    /* Also reached after a failed call, when output is NULL and freeing it does nothing. */
    VelthorCryptoFree(output);
}

static void failureClearsOutputs(void) {
    /* The operation differs from the valid "public" by its capital letter alone. */
    static const char bad[] = "{\"op\":\"Public\"}";
    uint8_t* output = sentinel;
    int64_t length = 99;
    check(VelthorCryptoSRP((const uint8_t*)bad, (int64_t)strlen(bad), &output, &length) == 1, "unknown op fails with 1");
    check(output == NULL && length == 0, "failure leaves NULL and 0");

    /* The failure above has already cleared both outputs, so they need new non-zero values for the
       next check to show anything. */
    output = sentinel;
    length = 99;
    check(VelthorCryptoRealmSSH((const uint8_t*)"{}", 2, &output, &length) == 1, "SSH request without op fails");
    check(output == NULL && length == 0, "SSH failure leaves NULL and 0");
}

/* When one output pointer is NULL the export returns before it writes through the other, so the
   caller's variable keeps its old value, here 99 or the sentinel. */
static void nullOutputPointersWriteNothing(void) {
    uint8_t* output = sentinel;
    int64_t length = 99;
    check(VelthorCryptoSRP((const uint8_t*)publicRequest, (int64_t)strlen(publicRequest), NULL, &length) == 1,
          "null output pointer fails");
    check(length == 99, "length left untouched");
    check(VelthorCryptoSRP((const uint8_t*)publicRequest, (int64_t)strlen(publicRequest), &output, NULL) == 1,
          "null length pointer fails");
    check(output == sentinel, "output left untouched");
    check(VelthorCryptoSign(1, NULL, 0, 0, NULL, NULL) == 1, "sign with no outputs fails");
}

/* Each refused call leaves output NULL, so there is nothing to free until the last call, which
   succeeds. */
static void inputRules(void) {
    uint8_t* output = sentinel;
    int64_t length = 99;
    check(VelthorCryptoSRP(NULL, 0, &output, &length) == 1 && output == NULL && length == 0,
          "NULL with length 0 is an empty document, which fails");
    /* A NULL pointer is accepted with length 0 only; with 5 it is refused before any byte is read. */
    check(VelthorCryptoSRP(NULL, 5, &output, &length) == 1, "NULL with a length fails");
    check(VelthorCryptoSRP((const uint8_t*)publicRequest, -1, &output, &length) == 1, "negative length fails");
    check(VelthorCryptoSRP((const uint8_t*)publicRequest, INT64_MIN, &output, &length) == 1,
          "most negative length fails");

    /* A request one byte over its limit fails even when it is otherwise fine. */
    size_t size = VELTHOR_CRYPTO_SRP_REQUEST_LIMIT + 1;
    char* padded = malloc(size);
    if (padded != NULL) {
        /* Spaces after a JSON document are plain white space, so the padded request stays valid
           and its length alone decides the two calls below. */
        memset(padded, ' ', size);
        memcpy(padded, publicRequest, strlen(publicRequest));
        check(VelthorCryptoSRP((const uint8_t*)padded, (int64_t)size, &output, &length) == 1, "over the limit fails");
        check(VelthorCryptoSRP((const uint8_t*)padded, (int64_t)size - 1, &output, &length) == 0,
              "at the limit passes");
        VelthorCryptoFree(output);
        free(padded);
    }
}

static void publicKeyOfAnEntry(void) {
    uint8_t* output = NULL;
    int64_t length = 0;
    check(VelthorCryptoPublicKey((const uint8_t*)entry, (int64_t)strlen(entry), &output, &length) == 0,
          "public key of a valid entry");
    /* The wire form is a 4-byte length, the 11 bytes of "ssh-ed25519", another 4-byte length and
       the 32-byte key: 4 + 11 + 4 + 32 = 51. The first 19 bytes are the same for each Ed25519 key,
       and memcmp is needed because the text contains zero bytes. */
    check(length == 51 && output != NULL && memcmp(output, "\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) == 0,
          "wire form of the Ed25519 key");
    VelthorCryptoFree(output);
}

static void handleFamily(void) {
    uint8_t* output = sentinel;
    int64_t length = 99;
    check(VelthorCryptoSign(987654321u, NULL, 0, 0, &output, &length) == 1 && output == NULL && length == 0,
          "never-issued handle fails");
    check(VelthorCryptoParse(NULL, 0, NULL, 0, NULL, 0) == 0, "empty parse fails with handle 0");
    /* The vault id has the right form and the entry is the valid one used above, which leaves the
       empty object as the reason for the refusal. */
    check(VelthorCryptoParse((const uint8_t*)"{}", 2, (const uint8_t*)"abcdefghijklmnopqrstuvwxyz", 26,
                             (const uint8_t*)entry, (int64_t)strlen(entry)) == 0,
          "item that is no SSH item fails with handle 0");
    check(VelthorCryptoParse((const uint8_t*)"{}", 2, (const uint8_t*)"abcdefghijklmnopqrstuvwxyz0", 27,
                             (const uint8_t*)entry, (int64_t)strlen(entry)) == 0,
          "27-byte vault id fails");
    VelthorCryptoDestroy(987654321u);
    VelthorCryptoDestroy(0);
    VelthorCryptoFree(NULL);
    /* Counts as passed simply by being reached; a crash in the three calls above would end the
       program first. */
    check(1, "destroy of unknown handles and free of NULL do nothing");
}

int main(void) {
    successfulCallHandsOutAnOwnedBuffer();
    failureClearsOutputs();
    nullOutputPointersWriteNothing();
    inputRules();
    publicKeyOfAnEntry();
    handleFamily();
    printf("%d passed, %d failed\n", passed, failed);
    /* The exit status carries the result, so a test runner need not read the printed counts. */
    return failed == 0 ? 0 : 1;
}
