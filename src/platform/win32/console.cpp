// The console input on Windows: the standard input handle through the C run-time
// (binary mode, set in PrepareProcess), _getch for the key wait, the console
// mode for the echo.
#include "platform/console.h"

#include <atomic>
#include <conio.h>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// The console mode as TurnEchoOff found it. Active is set before the echo goes
// off, so that an end of the process meanwhile (Ctrl-C, on the thread Windows
// starts for it) puts it back too.
struct EchoState {
    std::atomic<bool> Active{false};
    HANDLE Input = nullptr;
    DWORD SavedMode = 0;
};

EchoState& Echo() {
    static EchoState state;
    return state;
}

}  // namespace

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

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void TurnEchoOff() {
    EchoState& echo = Echo();
    echo.Input = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(echo.Input, &echo.SavedMode)) return;
    echo.Active = true;
    SetConsoleMode(echo.Input, (echo.SavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
}

bool PutEchoBack() {
    EchoState& echo = Echo();
    if (!echo.Active.exchange(false)) return false;
    SetConsoleMode(echo.Input, echo.SavedMode);
    return true;
}

}  // namespace platform
