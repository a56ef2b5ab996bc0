/* Reading and writing PKCS#12 files: nothing of them left in buffers that are not
 * wiped, and a new file appears whole or not at all. Not part of the library's API. */
#ifndef SENTREL_CCC_P12_STORE_H
#define SENTREL_CCC_P12_STORE_H

#include <limits.h>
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

/* A new file reserved beside its path: the temporary file, created exclusively
 * (mode 0600) before anything is asked of the gateway, so that a directory that
 * is missing or not writable shows before a one-time registration key is spent. */
typedef struct p12_reservation {
    int fd; /* -1 when nothing is reserved */
    int replace;
    char temp[PATH_MAX];
    char target[PATH_MAX];
} p12_reservation;

/* Reserves (P12_STORE_DONE) or says why not (P12_STORE_OPEN with errno). */
p12_store_result p12_reserve(const char *path, int replace, p12_reservation *r);
/* Writes length bytes to the reserved file, syncs it and moves it to its path as
 * p12_store does; the reservation is released in every case. */
p12_store_result p12_commit(p12_reservation *r, const unsigned char *bytes, size_t length);
/* Removes what is still reserved. */
void p12_release(p12_reservation *r);

/* Opens a PKCS#12 file for reading without a stdio buffer, so that its bytes land
 * only in buffers that the caller wipes. Sets errno and returns none on failure. */
FILE *p12_open(const char *path);

/* Whether bytes are a DER PKCS#12 structure with an integrity code that checks
 * with password, holding a private key and the certificate that matches it:
 * what a gateway hands back must be, before it may take the place of a working
 * file or be written as a new one. */
int p12_opens_with(const unsigned char *bytes, size_t length, const char *password);

#ifdef __cplusplus
}
#endif

#endif
