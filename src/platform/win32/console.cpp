// The console input on Windows: the standard input handle through the C run-time
// (binary mode, set in PrepareProcess), _getch for the key wait.
#include "platform/console.h"

#include <conio.h>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace platform {

long ReadStandardInput(char* buffer, std::size_t size) {
    unsigned want = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
    int got = _read(0, buffer, want);
    return got > 0 ? static_cast<long>(got) : 0;
}

// Only a process with a console of its own can be given a key; a service, a
// detached process or one whose console was taken away returns at once.
void WaitForKey() {
    std::fflush(stdout);
    if (GetConsoleWindow() == nullptr) return;
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    bool console = GetConsoleMode(input, &mode) != 0;
    CloseHandle(input);
    if (!console) return;
    int key = _getch();
    if (key == 0 || key == 0xE0) _getch();  // the second half of a function or arrow key
}

}  // namespace platform
