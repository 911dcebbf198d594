/* A first client of a Kovra instance: sets a global, reads it back in an expression,
   runs M code whose output comes back through the output hook, and kills the global.
     cc hello.c -I<folder> -L<folder> -Wl,-rpath,<folder> -lkovrasc -o hello
     ./hello [host [port [namespace]]]        (127.0.0.1 5000 USER by default)
   <folder> holds kovrasc.h and libkovrasc.so: the instance folder after scripts/run, or
   build/bin. Exit code 0, or 1 with the library's last error text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovrasc.h"

/* A counted string (at most 32768 bytes) filled from a C string. */
static _KOVRASTR* counted(_KOVRASTR* s, const char* text) {
  s->length = (uint16_t)strlen(text);
  memcpy(s->data, text, s->length);
  return s;
}

static void print_output(KVRHANDLE handle, _KOVRASTR* text) {
  (void)handle;
  fwrite(text->data, 1, text->length, stdout);
}

static int failed(KVRHANDLE handle, const char* what) {
  static _KOVRASTR error;
  KVRGetLastError(handle, &error);
  fprintf(stderr, "%s failed: %.*s\n", what, (int)error.length, (const char*)error.data);
  KVRDestroyConnect(handle);
  return 1;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? atoi(argv[2]) : 5000;
  const char* name_space = argc > 3 ? argv[3] : "USER";
  static _KOVRASTR name, text, value;

  KVRHANDLE handle = KVRCreateConnect(host, port, name_space);
  if (!KVRConnectOpen(handle)) return failed(handle, "KVRConnectOpen");
  if (!KVRWrite(handle, counted(&name, "^Hello"), counted(&text, "Hello")))
    return failed(handle, "KVRWrite");
  if (!KVRRead(handle, counted(&text, "^Hello_\", world\""), &value)) return failed(handle, "KVRRead");
  printf("%.*s\n", (int)value.length, (const char*)value.data);
  KVRSetOutput(handle, print_output);
  if (!KVRExecuteOutput(handle, counted(&text, "F i=1:1:3 W i*i,\" \"")))
    return failed(handle, "KVRExecuteOutput");
  printf("\n");
  if (!KVRKill(handle, counted(&name, "^Hello"))) return failed(handle, "KVRKill");
  KVRConnectClose(handle);
  KVRDestroyConnect(handle);
  return 0;
}
