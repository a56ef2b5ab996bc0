/* Reading and writing PKCS#12 files: nothing of them left in buffers that are not
 * wiped, and a new file appears whole or not at all. Not part of the library's API. */
#ifndef SENTREL_CCC_P12_STORE_H
#define SENTREL_CCC_P12_STORE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where storing stopped. */
typedef enum p12_store_stage {
    P12_STORE_DONE = 0,
    P12_STORE_OPEN,   /* the temporary file could not be created */
    P12_STORE_WRITE,  /* writing, syncing or moving it into place failed */
    P12_STORE_EXISTS, /* a file appeared at the path meanwhile (no replace) */
} p12_store_stage;

typedef struct p12_store_result {
    p12_store_stage stage;
    int errnum;     /* errno of the failing call */
    size_t written; /* bytes written to the temporary file */
} p12_store_result;

/* Writes length bytes to a new file (mode 0600) next to path, syncs it and moves
 * it to path: over an existing file when replace is set, else only while no file
 * is there. A symbolic link at path is followed, so the file it points at is
 * replaced and the link stays. On failure the temporary file is removed and
 * whatever was at path is left as it was. */
p12_store_result p12_store(const char *path, const unsigned char *bytes, size_t length, int replace);

/* Opens a PKCS#12 file for reading without a stdio buffer, so that its bytes land
 * only in buffers that the caller wipes. Sets errno and returns none on failure. */
FILE *p12_open(const char *path);

/* Whether bytes are a DER PKCS#12 structure whose integrity code (when it has
 * one) checks with password: what a gateway hands back must be, before it may
 * take the place of a working file. */
int p12_opens_with(const unsigned char *bytes, size_t length, const char *password);

#ifdef __cplusplus
}
#endif

#endif
