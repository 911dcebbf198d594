/* The in-process M machine's library as TKvrConnect loads it: libkovramono.so in the
 * installation folder (never through a search path). The library itself is not part of
 * this system; this header fixes what the component expects of it.
 *
 * Exports (C linkage):
 *   void GetDefaultSettingsVM(KovraMonoSettings* settings)  fills the record's defaults;
 *   int CreateKovraMonoVM(KovraMonoSettings* settings)      0: created, and the record's
 *       `machine` set; 1: a machine exists already; any other value: failed;
 *   int FreeKovraMonoVM(void)                                ends the machine.
 *
 * Strings cross as counted strings: a 16-bit length in host order, then the bytes. The
 * output callbacks return 0. */
#ifndef KOVRA_WEBGATEWAY_WA_KOVRAMONO_H
#define KOVRA_WEBGATEWAY_WA_KOVRAMONO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVRAMONO_TEXT_BYTES 256
#define KOVRAMONO_COUNTED_BYTES (2 + 32767)

/* The machine object the library provides. */
typedef struct KovraMonoMachine {
  void* context;
  /* Runs M commands. */
  int (*execute)(void* context, const void* counted_commands);
  /* Evaluates an expression; its value is then fetched by `result`. */
  int (*evaluate)(void* context, const void* counted_expression);
  /* The last value (of `evaluate`, or the value the write-value callback announces) as
   * a counted string into `counted_out` of `capacity` bytes. */
  int (*result)(void* context, void* counted_out, uint32_t capacity);
  /* Sets a parameter of the machine ("%1", "%2") to a value. */
  int (*set_parameter)(void* context, const void* counted_name, const void* counted_value);
} KovraMonoMachine;

/* The output callbacks, in the record's order. */
typedef int (*KovraMonoWriteValue)(void);
typedef int (*KovraMonoWriteChar)(int character);
typedef int (*KovraMonoNewLine)(void);
typedef int (*KovraMonoFormFeed)(void);
typedef int (*KovraMonoWriteTabs)(int count);

typedef struct KovraMonoSettings {
  char folder[KOVRAMONO_TEXT_BYTES];     /* the machine's folder (NUL-terminated) */
  int32_t partition_kb;                  /* the three sizes; -1 in an override: unset */
  int32_t stack_kb;
  int32_t routine_buffers;
  char name_space[KOVRAMONO_TEXT_BYTES]; /* the namespace the machine starts in */
  KovraMonoWriteValue write_value;
  KovraMonoWriteChar write_char;
  KovraMonoNewLine new_line;
  KovraMonoFormFeed form_feed;
  KovraMonoWriteTabs write_tabs;
  KovraMonoMachine* machine;             /* set by CreateKovraMonoVM */
} KovraMonoSettings;

typedef void (*GetDefaultSettingsVMFunction)(KovraMonoSettings* settings);
typedef int (*CreateKovraMonoVMFunction)(KovraMonoSettings* settings);
typedef int (*FreeKovraMonoVMFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
