/*
 * A minimal host written in C against include/wexaclient/host.h alone: it
 * loads the plug-in, initialises it, delivers messages, reads the replies
 * (giving owned ones back) and prints the log lines.
 *
 *   cc -std=c11 -Iinclude examples/minimal_host.c -ldl -o minimal_host
 *   ./minimal_host build/lib/libwexaclient.so
 *
 * On Windows (scripts/build-windows builds it): minimal_host.exe wexaclient.dll
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wexaclient/host.h"

typedef int32_t (WEXACLIENT_CALL *InitializeFn)(const char16_t*, const HostInitRecord*);
typedef const char16_t* (WEXACLIENT_CALL *ProcessMessageFn)(const HostMessageRecord*, ReleaseTextFn*);
typedef int32_t (WEXACLIENT_CALL *FinalizeFn)(const char16_t*);

#if defined(_WIN32)
static void* openPlugin(const char* path) { return (void*)LoadLibraryA(path); }
static void* entry(void* plugin, const char* name) { return (void*)GetProcAddress((HMODULE)plugin, name); }
static void reportOpenFailure(void) { fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError()); }
#else
static void* openPlugin(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* entry(void* plugin, const char* name) { return dlsym(plugin, name); }
static void reportOpenFailure(void) { fprintf(stderr, "%s\n", dlerror()); }
#endif

/* Prints UTF-16 text; characters beyond ASCII as '?'. */
static void put16(const char16_t* s) {
  for (; s != NULL && *s != 0; ++s) putchar(*s < 0x80 ? (int)*s : '?');
}

static const char16_t* lit(const char* ascii, char16_t* buffer, size_t size) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < size; ++i) buffer[i] = (char16_t)(unsigned char)ascii[i];
  buffer[i] = 0;
  return buffer;
}

static void onLog(int32_t level, const char16_t* module, const char16_t* component, const char16_t* reserved1,
                  const char16_t* reserved2, const char16_t* format, ...) {
  (void)reserved1;
  (void)reserved2;
  va_list ap;
  va_start(ap, format);
  printf("log %d ", level);
  put16(module);
  putchar(' ');
  put16(component);
  printf(": ");
  for (const char16_t* p = format; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      put16(va_arg(ap, const char16_t*));
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      printf("%d", va_arg(ap, int32_t));
      ++p;
    } else if (p[0] == '%' && p[1] == 'x') {
      printf("%x", va_arg(ap, uint32_t));
      ++p;
    } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'l' && p[3] == 'u') {
      printf("%llu", va_arg(ap, unsigned long long));
      p += 3;
    } else if (p[0] == '%' && p[1] == '%') {
      putchar('%');
      ++p;
    } else {
      putchar(*p < 0x80 ? (int)*p : '?');
    }
  }
  putchar('\n');
  va_end(ap);
}

static const char16_t* onSend(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  printf("send ");
  put16(record->name);
  putchar('\n');
  *releaseSlot = NULL;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
    return 2;
  }
  void* plugin = openPlugin(argv[1]);
  if (plugin == NULL) {
    reportOpenFailure();
    return 2;
  }
  InitializeFn initialize_ = (InitializeFn)entry(plugin, "initialize");
  ProcessMessageFn processMessage_ = (ProcessMessageFn)entry(plugin, "processMessage");
  FinalizeFn finalize_ = (FinalizeFn)entry(plugin, "finalize");
  if (initialize_ == NULL || processMessage_ == NULL || finalize_ == NULL) return 2;

  char16_t args[256], empty[1] = {0}, applet[16], name[32], data[64], bye[16];
  HostInitRecord init = {0, onSend, onLog, 0, 0};
  lit("<CommandLineArguments><appletID>WexaClient</appletID></CommandLineArguments>", args, 256);
  printf("initialize -> %d\n", initialize_(args, &init));

  HostMessageRecord record;
  memset(&record, 0, sizeof record);
  record.version = 3;
  record.targetType = lit("Applet", applet, 16);
  record.targetName = record.targetVersion = record.targetInstanceId = empty;
  record.sourceId = record.sourceVersion = record.sourceInstanceId = empty;
  record.name = lit("HelloFromC", name, 32);
  record.data = lit("<hello/>", data, 64);
  record.extra = empty;
  record.flagB = 1;

  ReleaseTextFn release = NULL;
  const char16_t* reply = processMessage_(&record, &release);
  printf("reply \"");
  put16(reply);
  printf("\" %s\n", release != NULL ? "owned" : "constant");
  if (release != NULL) release(reply);

  record.data = NULL; /* an invalid record */
  reply = processMessage_(&record, &release);
  printf("reply \"");
  put16(reply);
  printf("\" %s\n", release != NULL ? "owned" : "constant");

  printf("finalize -> %d\n", finalize_(lit("bye", bye, 16)));
  return 0;
}
