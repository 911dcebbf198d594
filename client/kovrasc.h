/* The client library libkovrasc: sessions to a Kovra server over TCP, reads, writes,
   kills and M code run on the server, terminal output, reply chunks and server callbacks
   through hooks, and M list values built and read without a round trip.
   Every function returns 1 or 0 (KVRListLength: a count) and never throws; the last
   error text is kept per handle. A handle is used by one thread at a time. */
#ifndef KOVRASC_H
#define KOVRASC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A counted string owned by the caller: `length` valid bytes of `data`, no terminator. */
#pragma pack(push, 1)
typedef struct _KOVRASTR {
  uint16_t length;
  unsigned char data[32768];
} _KOVRASTR;
#pragma pack(pop)

typedef void* KVRHANDLE;

/* Hooks, called on the caller's thread during a library call; the texts are valid only
   during the call. The callback hook fills `answer` (length 0 on entry). */
typedef void (*KVROUTPUT)(KVRHANDLE handle, _KOVRASTR* text);
typedef void (*KVRGROUPREAD)(KVRHANDLE handle, _KOVRASTR* chunk);
typedef void (*KVRCALLBACK)(KVRHANDLE handle, _KOVRASTR* request, _KOVRASTR* answer);

KVRHANDLE KVRCreateConnect(const char* server, int port, const char* name_space);
void KVRDestroyConnect(KVRHANDLE handle);
int KVRConnectOpen(KVRHANDLE handle);
int KVRConnectClose(KVRHANDLE handle);
int KVRGetLastError(KVRHANDLE handle, _KOVRASTR* text);
int KVRRead(KVRHANDLE handle, const _KOVRASTR* expression, _KOVRASTR* value);
int KVRWrite(KVRHANDLE handle, const _KOVRASTR* name, const _KOVRASTR* value);
int KVRExecute(KVRHANDLE handle, const _KOVRASTR* commands);
int KVRExecuteOutput(KVRHANDLE handle, const _KOVRASTR* commands);
int KVRKill(KVRHANDLE handle, const _KOVRASTR* reference);
int KVRSetOutput(KVRHANDLE handle, KVROUTPUT hook);
int KVRSetGroupRead(KVRHANDLE handle, KVRGROUPREAD hook);
int KVRSetCallback(KVRHANDLE handle, KVRCALLBACK hook);
int KVRListGet(const _KOVRASTR* list, int position, _KOVRASTR* element);
int KVRListSet(_KOVRASTR* list, int position, const _KOVRASTR* element);
int KVRListLength(const _KOVRASTR* list);
int KVRText(const _KOVRASTR* value, _KOVRASTR* literal);

#ifdef __cplusplus
}
#endif

#endif
