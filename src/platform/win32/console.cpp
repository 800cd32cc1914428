// The console input on Windows: the standard input handle through the C run-time
// (binary mode, set in PrepareProcess), _getch for the key wait.
#include "platform/console.h"

#include <conio.h>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace platform {

// The handle itself rather than the C run-time's descriptor: nothing is held
// back between the pipe and the reader.
long ReadStandardInput(char* buffer, std::size_t size) {
    DWORD want = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
    DWORD got = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr)) return static_cast<long>(got);
    // A pipe whose writer closed ends the input; it is no failure.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// Only a process with a console of its own can be given a key; a service, a
// detached process or one whose console was taken away returns at once.
void WaitForKey() {
    std::fflush(stdout);
    if (GetConsoleWindow() == nullptr) return;
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    bool console = GetConsoleMode(input, &mode) != 0;
    CloseHandle(input);
    if (!console) return;
    int key = _getch();
    if (key == 0 || key == 0xE0) _getch();  // the second half of a function or arrow key
}

}  // namespace platform
