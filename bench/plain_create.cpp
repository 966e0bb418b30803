// The least a Windows program does to write files: CreateFile(CREATE_NEW),
// one WriteFile and CloseHandle each, in one folder. Run under Wine beside
// velmoth.exe extract of the same files (scripts/bench_tool.py), so that the
// tool is measured against what Wine allows, not against Linux.
//
//   plain_create.exe DIR COUNT SIZE
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: plain_create DIR COUNT SIZE\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    const DWORD size = static_cast<DWORD>(atoi(argv[3]));
    char* data = static_cast<char*>(malloc(size + 1));
    if (data == nullptr) return 1;
    for (int i = 0; i < count; ++i) {
        char path[MAX_PATH];
        snprintf(path, sizeof path, "%s\\e%07d.dat", argv[1], i);
        for (DWORD k = 0; k < size; ++k) data[k] = static_cast<char>(i);
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (h == INVALID_HANDLE_VALUE || !WriteFile(h, data, size, &written, nullptr) || written != size) {
            fprintf(stderr, "plain_create: %s: error %lu\n", path, GetLastError());
            return 1;
        }
        CloseHandle(h);
    }
    free(data);
    return 0;
}
