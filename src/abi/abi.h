// What crosses the boundary between the module and its hosts, and nothing
// else: the entry record, the result codes, the flag bits, the five exports
// and their function-pointer types. The only module header a host includes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

#ifdef _WIN32
#define VELMOTH_EXPORT extern "C"
#else
#define VELMOTH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace velmoth {

// Result codes of the archive functions; no other value is ever returned.
constexpr int kResultOk = 0;
constexpr int kResultNotFound = -1;  // also "not supported"
constexpr int kResultMemory = 4;
constexpr int kResultFile = 6;

// Flag bits of the host's flag word.
constexpr UINT kFlagRefuse = 0x1;       // refuse the call
constexpr UINT kFlagIgnoreCase = 0x80;  // name match ignores ASCII letter case
constexpr UINT kFlagToMemory = 0x100;   // GetFile delivers into a memory block

// One entry as the host sees it: 428 bytes, no padding, little-endian.
struct EntryInfo {
    char method_tag[8];
    uint32_t position;
    uint32_t stored_size;
    uint32_t output_size;
    uint32_t timestamp;
    char path[200];
    char file_name[200];
    uint32_t crc;
};

constexpr DWORD kEntryInfoSize = 428;
static_assert(sizeof(EntryInfo) == kEntryInfoSize, "EntryInfo is 428 bytes");
static_assert(offsetof(EntryInfo, method_tag) == 0, "method_tag");
static_assert(offsetof(EntryInfo, position) == 8, "position");
static_assert(offsetof(EntryInfo, stored_size) == 12, "stored_size");
static_assert(offsetof(EntryInfo, output_size) == 16, "output_size");
static_assert(offsetof(EntryInfo, timestamp) == 20, "timestamp");
static_assert(offsetof(EntryInfo, path) == 24, "path");
static_assert(offsetof(EntryInfo, file_name) == 224, "file_name");
static_assert(offsetof(EntryInfo, crc) == 424, "crc");

// The five exports as a host calls them through pointers found by name.
using GetPluginInfoFn = int(WINAPI*)(int info_index, LPSTR buffer, int buffer_length);
using IsSupportedFn = int(WINAPI*)(LPCSTR archive_path, DWORD second);
using GetArchiveInfoFn = int(WINAPI*)(LPCSTR archive_path, LONG second, UINT flags, HGLOBAL* handle_out);
using GetFileInfoFn = int(WINAPI*)(LPCSTR archive_path, LONG second, LPCSTR entry_name, UINT flags,
                                   void* info_out);
using GetFileFn = int(WINAPI*)(LPCSTR archive_path, LONG position, HGLOBAL* handle_out, UINT flags,
                               void* progress_callback, LONG user_data);

}  // namespace velmoth

// The exports themselves, undecorated, for the module that defines them and
// for a host linked with the module's sources (the fuzzer).
VELMOTH_EXPORT int WINAPI GetPluginInfo(int info_index, LPSTR buffer, int buffer_length);
VELMOTH_EXPORT int WINAPI IsSupported(LPCSTR archive_path, DWORD second);
VELMOTH_EXPORT int WINAPI GetArchiveInfo(LPCSTR archive_path, LONG second, UINT flags, HGLOBAL* handle_out);
// The host's record arrives as an untyped pointer, as the host declares it.
VELMOTH_EXPORT int WINAPI GetFileInfo(LPCSTR archive_path, LONG second, LPCSTR entry_name, UINT flags,
                                      void* info_out);
VELMOTH_EXPORT int WINAPI GetFile(LPCSTR archive_path, LONG position, HGLOBAL* handle_out, UINT flags,
                                  void* progress_callback, LONG user_data);
