// The Win32 surface the module is written against.
//
// On Windows this is KERNEL32 itself. Elsewhere it is our own small
// implementation (posix/win32_posix.cpp) of exactly the subset the module
// uses, with the semantics the module relies on: movable blocks with a lock
// count, files opened by path for reading, recursive critical sections.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELMOTH_PLATFORM_BUILD)
#define VELMOTH_PLATFORM_API __attribute__((visibility("default")))
#else
#define VELMOTH_PLATFORM_API
#endif

#define WINAPI

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef void* HANDLE;
typedef void* HGLOBAL;
typedef void* HINSTANCE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef size_t SIZE_T;

#define TRUE 1
#define FALSE 0

// Linux's own path limit; CreateFileA refuses paths of this length or more.
#define MAX_PATH 4096

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_DISCARDED 0x4000u
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_INVALID_HANDLE 0x8000u

#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFFu)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFFu)

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Opaque storage for a recursive lock; InitializeCriticalSection sets it up.
typedef struct _CRITICAL_SECTION {
    void* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

VELMOTH_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HINSTANCE module);

VELMOTH_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
VELMOTH_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
VELMOTH_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
VELMOTH_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

VELMOTH_PLATFORM_API HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
VELMOTH_PLATFORM_API LPVOID WINAPI GlobalLock(HGLOBAL mem);
VELMOTH_PLATFORM_API BOOL WINAPI GlobalUnlock(HGLOBAL mem);
VELMOTH_PLATFORM_API UINT WINAPI GlobalFlags(HGLOBAL mem);
VELMOTH_PLATFORM_API HGLOBAL WINAPI GlobalFree(HGLOBAL mem);
VELMOTH_PLATFORM_API SIZE_T WINAPI GlobalSize(HGLOBAL mem);

VELMOTH_PLATFORM_API HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share,
                                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                               HANDLE template_file);
VELMOTH_PLATFORM_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD size_high);
VELMOTH_PLATFORM_API DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distance_high,
                                                 DWORD method);
VELMOTH_PLATFORM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD bytes_read,
                                          LPOVERLAPPED overlapped);
VELMOTH_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE object);

VELMOTH_PLATFORM_API LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src);
VELMOTH_PLATFORM_API int WINAPI lstrlenA(LPCSTR s);

#ifdef __cplusplus
}
#endif

#endif  // _WIN32
