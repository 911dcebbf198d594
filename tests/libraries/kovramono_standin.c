/* A stand-in for the in-process M machine's library, libkovramono.so: it records every
 * call the connection component makes, as lines of a log, answers an evaluation with "="
 * and the expression, and lets the test choose CreateKovraMonoVM's result and call the
 * output callbacks the component installed. */
#include <stdio.h>
#include <string.h>

#include "webgateway/wa_kovramono.h"

/* One growing text shared by all the calls: note() finds the end with strlen each time, so
   emptying the first byte is enough to clear it. A line that no longer fits is cut off. */
static char standin_log[65536];
static int create_result = 0;
/* The settings of the last create that returned 0. kovramono_standin_emit calls through them, so
   such a create must come first. */
static KovraMonoSettings installed;
/* Written by machine_evaluate and by kovramono_standin_emit, read back by machine_result; each
   write replaces the one before. */
static char last_value[KOVRAMONO_COUNTED_BYTES];

static void note(const char* text) {
  const size_t used = strlen(standin_log);
  snprintf(standin_log + used, sizeof standin_log - used, "%s\n", text);
}

/* A counted string as text (NUL bytes shown as "\0"). */
static void counted_text(const void* counted, char* out, size_t size) {
  uint16_t length = 0;
  memcpy(&length, counted, sizeof length);
  const char* bytes = (const char*)counted + sizeof length;
  size_t at = 0;
  /* Each round may add two characters and the end needs one more, hence the margin of 3. With size
     1024 the last round starts at 1020 at the latest; longer text is cut without notice. */
  for (uint16_t i = 0; i < length && at + 3 < size; ++i) {
    if (bytes[i] == 0) {
      out[at++] = '\\';
      out[at++] = '0';
    } else {
      out[at++] = bytes[i];
    }
  }
  out[at] = 0;
}

static int machine_execute(void* context, const void* commands) {
  char text[1024], line[1100];
  (void)context;
  counted_text(commands, text, sizeof text);
  snprintf(line, sizeof line, "execute %s", text);
  note(line);
  return 0;
}

static int machine_evaluate(void* context, const void* expression) {
  char text[1024], line[1100];
  (void)context;
  counted_text(expression, text, sizeof text);
  snprintf(line, sizeof line, "evaluate %s", text);
  note(line);
  /* Evaluating 1+1 leaves "=1+1" here, to be fetched by a later machine_result. */
  snprintf(last_value, sizeof last_value, "=%s", text);
  return 0;
}

static int machine_result(void* context, void* out, uint32_t capacity) {
  const uint16_t length = (uint16_t)strlen(last_value);
  (void)context;
  /* The capacity must also hold the two-byte length: "=1+1" needs 2 + 4 = 6 bytes, and with 5 the
     call returns 1 and writes nothing. */
  if (capacity < sizeof length + length) return 1;
  memcpy(out, &length, sizeof length);
  memcpy((char*)out + sizeof length, last_value, length);
  return 0;
}

static int machine_set_parameter(void* context, const void* name, const void* value) {
  char name_text[256], value_text[1024], line[1300];
  (void)context;
  counted_text(name, name_text, sizeof name_text);
  counted_text(value, value_text, sizeof value_text);
  snprintf(line, sizeof line, "parameter %s=%s", name_text, value_text);
  note(line);
  return 0;
}

static KovraMonoMachine machine = {0, machine_execute, machine_evaluate, machine_result, machine_set_parameter};

void GetDefaultSettingsVM(KovraMonoSettings* settings) {
  note("defaults");
  /* Clears the callbacks too, so a caller that installs none is logged with callbacks=0. */
  memset(settings, 0, sizeof *settings);
  strcpy(settings->folder, "/default/");
  settings->partition_kb = 1;
  settings->stack_kb = 2;
  settings->routine_buffers = 3;
  strcpy(settings->name_space, "DEFAULT");
}

int CreateKovraMonoVM(KovraMonoSettings* settings) {
  char line[1024];
  /* callbacks is 1 only when all five pointers are set; a single missing one gives 0. */
  snprintf(line, sizeof line, "create folder=%s sizes=%d,%d,%d namespace=%s callbacks=%d", settings->folder,
           settings->partition_kb, settings->stack_kb, settings->routine_buffers, settings->name_space,
           settings->write_value && settings->write_char && settings->new_line && settings->form_feed &&
               settings->write_tabs);
  note(line);
  /* The line is already logged, so a refused create still shows, but the installed copy and
     settings->machine stay as they were. */
  if (create_result != 0) return create_result;
  installed = *settings;
  settings->machine = &machine;
  return 0;
}

int FreeKovraMonoVM(void) {
  note("free");
  return 0;
}

/* The test's controls. */
const char* kovramono_standin_log(void) { return standin_log; }
/* Only the log is emptied: a chosen create result stays in force until it is set again. */
void kovramono_standin_clear(void) { standin_log[0] = 0; }
void kovramono_standin_create_result(int result) { create_result = result; }

/* Calls an installed callback: 0 write value (announcing `value`), 1 write character
 * `argument`, 2 new line, 3 form feed, 4 write `argument` tabs. */
int kovramono_standin_emit(int callback, int argument, const char* value) {
  switch (callback) {
    case 0:
      /* write_value takes no argument, so the text must be in place before the call for the
         component to fetch through machine_result. */
      snprintf(last_value, sizeof last_value, "%s", value);
      return installed.write_value();
    case 1:
      return installed.write_char(argument);
    case 2:
      return installed.new_line();
    case 3:
      return installed.form_feed();
    default:
      return installed.write_tabs(argument);
  }
}
