/*
 * The host boundary of the WexaClient notification engine.
 *
 * A host loads libwexaclient.so (wexaclient.dll on Windows), calls
 * initialize() once with its callback table, delivers messages through
 * processMessage() and calls finalize() before it unloads the library. All texts are zero-terminated UTF-16.
 *
 * Reply ownership: processMessage() returns either constant text (the
 * release slot is then null) or a buffer made for this call (the release
 * slot then holds a routine that the host calls exactly once with that
 * pointer when it is done with it).
 *
 * Where the session stands. After every sign-in and sign-out that the
 * host announces (the container events "SignInComplete" and
 * "SignOutComplete"), the engine sends one message named
 * "zamp.notifications.SessionState", one-way to the applet
 * "K4Container_BL", from its worker thread:
 *
 *   <session-state><state>signed-in</state></session-state>
 *   <session-state><state>sign-in-failed</state><reason>...</reason></session-state>
 *   <session-state><state>signed-out</state></session-state>
 *
 * The reasons of a failed sign-in: "no-user-id" (the profile document has
 * no UserID under profileData: nobody is signed in), "data-folder-refused"
 * (WEXA_DATA_DIR is set but names no folder), "store-unavailable" (the
 * user's store cannot be opened), "crypt-unavailable" (its cipher cannot be
 * set up). After a failed sign-in nobody is signed in: engine messages wait
 * for the next sign-in (up to the queue's bounds), and the engine is ready
 * for a sign-out and a new sign-in. These messages are the contract; log
 * lines are not.
 *
 * Restart. finalize() stops the engine if "ShuttingDown" did not, and
 * takes it back to its state before the first initialize(): a new
 * initialize() (the library kept loaded, or unloaded and loaded again)
 * starts it afresh. While it runs, a second initialize() is ignored.
 *
 * The whole contract, with every message and its reply: docs/api.md.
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

/*
 * Gives back a reply text. Whoever returns an owned text (the engine from
 * processMessage, the host from its send callback) stores a routine of
 * this type in the caller's release slot; the caller calls it exactly once
 * with the returned pointer when done with the text. The result is not
 * read. The engine's routine frees its own buffer; null does nothing.
 */
typedef uint8_t (WEXACLIENT_CALL *ReleaseTextFn)(const char16_t* text);

/*
 * One message, in either direction: a receiver, a sender, a name and a
 * payload. Texts are zero-terminated UTF-16. In a record delivered to
 * processMessage the nine text pointers from targetType to data must not
 * be null (an empty field points to an empty text); extra may be null
 * below version 2. In a record the engine sends, every text pointer is
 * set (empty fields point to an empty text) and version is 3. The record
 * and its texts belong to the caller and live only for the call: copy
 * what you keep.
 */
typedef struct HostMessageRecord {
    int32_t         version;          /* layout version 1, 2 or 3; fields marked below exist from that version on;
                                         the engine always sends 3 */
    const char16_t* targetType;       /* kind of receiver: "Applet" (a component, by targetName), "CmdCtr" (the
                                         host's command centre), "Container" or "Core" */
    const char16_t* targetName;       /* the receiver: an applet id or component name ("UNCEngine",
                                         "K4Container_BL"); for an observer, its applet id */
    const char16_t* targetVersion;    /* the receiver's version; may be empty */
    const char16_t* targetInstanceId; /* the receiver's instance id; may be empty */
    const char16_t* sourceId;         /* the sender's applet id: the engine answers an observer there */
    const char16_t* sourceVersion;    /* the sender's version */
    const char16_t* sourceInstanceId; /* the sender's instance id */
    const char16_t* name;             /* message name: a container event ("SignInComplete"), a reply name, the
                                         engine's message type "zamp.notifications", or an observer namespace */
    const char16_t* data;             /* the payload, as a rule an XML document; may be empty */
    uint8_t         oneWay;           /* 1: the sender will not read the reply; 0: it reads it */
    uint8_t         flagB;            /* 1 in every message the engine sends; not read on receipt */
    uint8_t         flagC;            /* 0 in every message the engine sends; not read on receipt */
    uint8_t         padding0;         /* 0 */
    const char16_t* extra;            /* version >= 2: sent as the empty text; not read on receipt */
    uint8_t         requestorFlag;    /* version >= 2: 1 when answers to this sender must go through the command
                                         centre (targetType "CmdCtr") instead of straight to its applet id;
                                         sent as 0 */
    uint8_t         flagE;            /* version 3: copied, not interpreted; sent as 0 */
    uint8_t         flagF;            /* version 3: copied, not interpreted; sent as 0 */
    uint8_t         padding1;         /* 0 */
} HostMessageRecord;                  /* 52 bytes where pointers are 32-bit; natural alignment elsewhere */

/*
 * The host's send routine, called by the engine from any of its threads
 * (the host's own calling thread or the engine's worker thread): deliver
 * `record` to its receiver. The engine sets *releaseSlot to null before
 * the call. Return the receiver's reply text, or null for none (read as
 * the empty text). A reply the host owns: store a ReleaseTextFn in
 * *releaseSlot, and the engine calls it once with the returned pointer
 * after copying the text; a constant reply leaves the slot null. The one
 * reply the engine reads is the answer to "GetUserProfileXml" sent to
 * "K4Container_BL": the profile document.
 */
typedef const char16_t* (WEXACLIENT_CALL *SendMessageCallback)(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);

/*
 * The host's log routine, called from any of the engine's threads; a line
 * is never buffered. Arguments:
 *   level      10 tracing, 20 minor anomalies of input, 30 life-cycle
 *              events, 40 failed operations, 50 resource or parsing
 *              errors, 60 invalid documents from the server side;
 *   module     "WexaClient" for the engine, "VOSKUtils" for its utilities;
 *   component  the class that writes the line ("NEManager"); may be empty;
 *   reserved1, reserved2  always the empty text;
 *   format     a constant printf-style format in UTF-16, followed by its
 *              values in order. The conversions that occur are exactly:
 *                %s    a const char16_t* text, zero-terminated (never null)
 *                %d    an int32_t
 *                %x    a uint32_t, to be shown in hexadecimal
 *                %llu  an unsigned long long
 *                %%    a percent sign, without a value
 *              No flags, widths or precisions occur, and no other
 *              conversion. Outside text (a message's data, a path) only
 *              ever comes as a %s value, never as the format.
 * None of the pointers is null. Nothing that is read is returned.
 */
typedef void (WEXACLIENT_CALL *LogCallback)(int32_t level, const char16_t* module, const char16_t* component,
                            const char16_t* reserved1, const char16_t* reserved2,
                            const char16_t* format, ...);

/* The host's callbacks, read during initialize (the pointer is not kept). */
typedef struct HostInitRecord {
    uintptr_t           word1;        /* never read */
    SendMessageCallback sendMessage;  /* may be null: every send then has the empty reply */
    LogCallback         log;          /* may be null: no line is written, nothing else changes */
    uintptr_t           word4;        /* kept, never used */
    uintptr_t           word5;        /* kept, never used */
} HostInitRecord;

/*
 * Starts the engine: `arguments` is the CommandLineArguments document
 * (appletID, appletVersion, appletInstanceID, appletDIR, isHighDPI,
 * hostSenderIds; see docs/api.md). Always returns 0. A null argument:
 * nothing happens. A second call before finalize() is ignored (logged at
 * level 20).
 *
 * Its optional element logLevel names the lowest level the host records
 * (a whole number, such as 30): the engine then calls the log routine for
 * no line below it, and leaves out the work of building such lines (the
 * level-10 tracing of every request). Absent or unreadable: every line.
 */
WEXACLIENT_EXPORT int32_t WEXACLIENT_CALL initialize(const char16_t* arguments, const HostInitRecord* init);
/*
 * Delivers one message to the engine, from any thread. Returns the reply:
 * constant text (*releaseSlot null) or an owned buffer (*releaseSlot then
 * holds the routine to call once with it). Returns "InvalidArguments" for
 * a null record or a record with a null text among the nine. With a null
 * releaseSlot an owned reply cannot be given back: the empty text is
 * returned instead.
 */
WEXACLIENT_EXPORT const char16_t* WEXACLIENT_CALL processMessage(const HostMessageRecord* record, ReleaseTextFn* releaseSlot);
/*
 * Ends the engine's run: stops it when "ShuttingDown" has not (returning
 * once its worker thread has ended) and takes it back to its state before
 * initialize(), so that the library may be unloaded, or initialized again.
 * No other export may run meanwhile. Returns 0; a null argument: nothing
 * happens.
 */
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
