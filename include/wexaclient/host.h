/*
 * The host boundary of the WexaClient notification engine.
 *
 * A host loads libwexaclient.so (wexaclient.dll on Windows), calls
 * initialize() once with its callback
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

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t in C; built in for C++ */
#endif

#if defined(_WIN32)
#if defined(WEXACLIENT_BUILDING_PLUGIN)
#define WEXACLIENT_EXPORT __declspec(dllexport)
#else
#define WEXACLIENT_EXPORT
#endif
/* The C calling convention of the platform (the caller cleans the stack),
 * also for hosts built with another default. */
#define WEXACLIENT_CALL __cdecl
/* <windows.h> names a function of its own SendMessageCallback (a macro for
 * its wide form): include it before this header. */
#ifdef SendMessageCallback
#undef SendMessageCallback
#endif
#else
#if defined(WEXACLIENT_BUILDING_PLUGIN)
#define WEXACLIENT_EXPORT __attribute__((visibility("default")))
#else
#define WEXACLIENT_EXPORT
#endif
#define WEXACLIENT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t (WEXACLIENT_CALL *ReleaseTextFn)(const char16_t* text);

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

typedef const char16_t* (WEXACLIENT_CALL *SendMessageCallback)(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);

typedef void (WEXACLIENT_CALL *LogCallback)(int32_t level, const char16_t* module, const char16_t* component,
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
WEXACLIENT_EXPORT int32_t WEXACLIENT_CALL initialize(const char16_t* arguments, const HostInitRecord* init);
/* Returns "InvalidArguments" for a null record or a record with a null text. */
WEXACLIENT_EXPORT const char16_t* WEXACLIENT_CALL processMessage(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);
/* Only logs; the engine stops on the "ShuttingDown" container event. Returns 0. */
WEXACLIENT_EXPORT int32_t WEXACLIENT_CALL finalize(const char16_t* text);

/* The record's layout: the table's 52 bytes where pointers are 32 bits
 * wide (32-bit Windows), natural alignment where they are 64 bits wide. */
#if defined(__cplusplus)
#define WEXACLIENT_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define WEXACLIENT_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
WEXACLIENT_STATIC_ASSERT(sizeof(HostMessageRecord) == 52, "HostMessageRecord is 52 bytes");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, targetType) == 4, "targetType at 4");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, sourceId) == 20, "sourceId at 20");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, data) == 36, "data at 36");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, oneWay) == 40, "oneWay at 40");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, padding0) == 43, "padding at 43");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, extra) == 44, "extra at 44");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, requestorFlag) == 48, "requestorFlag at 48");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, flagF) == 50, "flagF at 50");
WEXACLIENT_STATIC_ASSERT(sizeof(HostInitRecord) == 20, "HostInitRecord is five 32-bit words");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
WEXACLIENT_STATIC_ASSERT(sizeof(HostMessageRecord) == 104, "HostMessageRecord is 104 bytes");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, targetType) == 8, "targetType at 8");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, sourceId) == 40, "sourceId at 40");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, data) == 72, "data at 72");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, oneWay) == 80, "oneWay at 80");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, padding0) == 83, "padding at 83");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, extra) == 88, "extra at 88");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, requestorFlag) == 96, "requestorFlag at 96");
WEXACLIENT_STATIC_ASSERT(offsetof(HostMessageRecord, flagF) == 98, "flagF at 98");
WEXACLIENT_STATIC_ASSERT(sizeof(HostInitRecord) == 40, "HostInitRecord is five 64-bit words");
#endif
#undef WEXACLIENT_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* WEXACLIENT_HOST_H_ */
