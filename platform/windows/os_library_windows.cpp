// Windows backend of library loading: LoadLibraryExW by absolute path, with
// the library's own dependencies taken from the executable's folder and
// System32 only, never from the current folder or PATH.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "platform/os_library.h"

namespace
{

// Longest path in UTF-16 units, terminating zero included.
constexpr DWORD WIDE_PATH_MAX = 32768;
constexpr DWORD SEARCH_FLAGS = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// "C:\..." or "C:/..." or a UNC path "\\server\...".
bool is_absolute(const char *path)
{
    bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    bool unc = path[0] == '\\' && path[1] == '\\';
    return drive || unc;
}

struct WidePath {
    wchar_t text[WIDE_PATH_MAX];
};

WidePath wide_path;

} // namespace

void *os_library_open(const char *path)
{
    if (path == nullptr || !is_absolute(path)) {
        return nullptr;
    }
    // Loading happens on the main thread at start-up; one buffer suffices.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide_path.text,
                                    static_cast<int>(WIDE_PATH_MAX));
    if (units <= 0) {
        return nullptr;
    }
    return LoadLibraryExW(wide_path.text, nullptr, SEARCH_FLAGS);
}

void *os_library_symbol(void *library, const char *name)
{
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
    void *address = nullptr;
    static_assert(sizeof symbol == sizeof address, "a code address fits a data pointer");
    std::memcpy(&address, &symbol, sizeof address);
    return address;
}

void os_library_close(void *library)
{
    if (library != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library));
    }
}

bool os_executable_folder(char *folder, size_t size)
{
    DWORD length = GetModuleFileNameW(nullptr, wide_path.text, WIDE_PATH_MAX);
    if (length == 0 || length >= WIDE_PATH_MAX) {
        return false;
    }
    wchar_t *slash = std::wcsrchr(wide_path.text, L'\\');
    if (slash == nullptr) {
        return false;
    }
    *slash = L'\0';
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide_path.text, -1, folder, static_cast<int>(size),
                                    nullptr, nullptr);
    return bytes > 0;
}

uint32_t os_last_error()
{
    return static_cast<uint32_t>(GetLastError());
}
