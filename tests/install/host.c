/*
 * The smallest host: starts the engine, asks a container event, stops it.
 * Built against an installed package; linked to the plug-in, or with
 * LOAD_PLUGIN defined, loading it with dlopen from that path. It prints
 * the version it was built against first.
 */
#include <stdio.h>
#include <string.h>

#include <wexaclient/host.h>
#include <wexaclient/version.h>

#ifdef LOAD_PLUGIN
#include <dlfcn.h>
static int32_t (*initialize_)(const char16_t*, const HostInitRecord*);
static const char16_t* (*processMessage_)(const HostMessageRecord*, ReleaseTextFn*);
static int32_t (*finalize_)(const char16_t*);
#else
#define initialize_ initialize
#define processMessage_ processMessage
#define finalize_ finalize
#endif

static const char16_t* wide(const char* ascii, char16_t* buffer) {
  size_t i = 0;
  for (; ascii[i] != 0; ++i) buffer[i] = (char16_t)(unsigned char)ascii[i];
  buffer[i] = 0;
  return buffer;
}

static void print(const char* label, const char16_t* text) {
  printf("%s", label);
  for (; text != NULL && *text != 0; ++text) putchar(*text < 0x80 ? (int)*text : '?');
  putchar('\n');
}

static const char16_t* onSend(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  (void)record;
  *releaseSlot = NULL;
  return NULL;
}

static const char16_t* deliver(const char* name) {
  char16_t applet[8], empty[1] = {0}, text[32];
  HostMessageRecord record;
  memset(&record, 0, sizeof record);
  record.version = 3;
  record.targetType = wide("Applet", applet);
  record.targetName = record.targetVersion = record.targetInstanceId = empty;
  record.sourceId = record.sourceVersion = record.sourceInstanceId = record.data = record.extra = empty;
  record.name = wide(name, text);
  record.flagB = 1;
  ReleaseTextFn release = NULL;
  const char16_t* reply = processMessage_(&record, &release);
  if (release != NULL) {
    print("owned reply ", reply);
    release(reply);
    return NULL;
  }
  return reply;
}

int main(void) {
  printf("built against %d.%d.%d (%s)\n", WEXACLIENT_VERSION_MAJOR, WEXACLIENT_VERSION_MINOR,
         WEXACLIENT_VERSION_PATCH, WEXACLIENT_VERSION_STRING);
#ifdef LOAD_PLUGIN
  void* plugin = dlopen(LOAD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  *(void**)&initialize_ = dlsym(plugin, "initialize");
  *(void**)&processMessage_ = dlsym(plugin, "processMessage");
  *(void**)&finalize_ = dlsym(plugin, "finalize");
  if (initialize_ == NULL || processMessage_ == NULL || finalize_ == NULL) return 2;
#endif
  char16_t args[128], bye[8];
  HostInitRecord init = {0, onSend, NULL, 0, 0};
  printf("initialize %d\n",
         initialize_(wide("<CommandLineArguments><appletID>WexaClient</appletID></CommandLineArguments>", args),
                     &init));
  print("canQuit ", deliver("canQuit"));
  print("ShuttingDown ", deliver("ShuttingDown"));
  printf("finalize %d\n", finalize_(wide("bye", bye)));
  return 0;
}
