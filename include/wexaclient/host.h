/*
 * The host boundary of the WexaClient notification engine.
 *
 * A host loads libwexaclient.so, calls initialize() once with its callback
 * table, delivers messages through processMessage() and calls finalize()
 * before it unloads the library. All texts are zero-terminated UTF-16.
 *
 * Reply ownership: processMessage() returns either constant text (the
 * release slot is then null) or a buffer made for this call (the release
 * slot then holds a routine that the host calls exactly once with that
 * pointer when it is done with it).
 *
 * This header is plain C and may be included from C and C++.
 */
#ifndef WEXACLIENT_HOST_H_
#define WEXACLIENT_HOST_H_

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t in C; built in for C++ */
#endif

#if defined(WEXACLIENT_BUILDING_PLUGIN)
#define WEXACLIENT_EXPORT __attribute__((visibility("default")))
#else
#define WEXACLIENT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t (*ReleaseTextFn)(const char16_t* text);

typedef struct HostMessageRecord {
    int32_t         version;          /* 1, 2 or 3; the engine sends 3 */
    const char16_t* targetType;
    const char16_t* targetName;
    const char16_t* targetVersion;
    const char16_t* targetInstanceId;
    const char16_t* sourceId;
    const char16_t* sourceVersion;
    const char16_t* sourceInstanceId;
    const char16_t* name;
    const char16_t* data;
    uint8_t         oneWay;
    uint8_t         flagB;
    uint8_t         flagC;
    uint8_t         padding0;
    const char16_t* extra;            /* version >= 2 */
    uint8_t         requestorFlag;    /* version >= 2 */
    uint8_t         flagE;            /* version 3 */
    uint8_t         flagF;            /* version 3 */
    uint8_t         padding1;
} HostMessageRecord;                  /* 52 bytes where pointers are 32-bit; natural alignment elsewhere */

typedef const char16_t* (*SendMessageCallback)(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);

typedef void (*LogCallback)(int32_t level, const char16_t* module, const char16_t* component,
                            const char16_t* reserved1, const char16_t* reserved2,
                            const char16_t* format, ...);

typedef struct HostInitRecord {
    uintptr_t           word1;        /* never read */
    SendMessageCallback sendMessage;  /* may be null */
    LogCallback         log;          /* may be null */
    uintptr_t           word4;
    uintptr_t           word5;
} HostInitRecord;

/* Always returns 0. Null arguments: nothing happens. */
WEXACLIENT_EXPORT int32_t initialize(const char16_t* arguments, const HostInitRecord* init);
/* Returns "InvalidArguments" for a null record or a record with a null text. */
WEXACLIENT_EXPORT const char16_t* processMessage(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);
/* Only logs; the engine stops on the "ShuttingDown" container event. Returns 0. */
WEXACLIENT_EXPORT int32_t finalize(const char16_t* text);

#ifdef __cplusplus
}
#endif

#endif /* WEXACLIENT_HOST_H_ */
