// The console input on POSIX: read(2) for standard input, /dev/tty for the key
// wait, termios for the echo.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// The terminal as TurnEchoOff found it. Active is set before the echo goes off,
// so that an end of the process meanwhile (on the thread that takes the
// termination signals) puts it back too.
struct EchoState {
    std::atomic<bool> Active{false};
    termios Saved{};
};

EchoState& Echo() {
    static EchoState state;
    return state;
}

}  // namespace

long ReadStandardInput(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        // A signal that arrives before any byte is no failure: the read starts again.
        if (errno != EINTR) return -1;
    }
}

void WaitForKey() {
    std::fflush(stdout);
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Without a controlling terminal there is no wait at all.
    if (tty < 0) return;
    termios saved;
    if (tcgetattr(tty, &saved) == 0) {
        termios raw = saved;
        // Without ICANON one byte ends the read (VMIN 1, no timeout), not a whole line.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(tty, TCSANOW, &raw);
        char key;
        while (read(tty, &key, 1) < 0 && errno == EINTR) {}
        // The settings belong to the terminal and outlast this descriptor, so they must be put
        // back.
        tcsetattr(tty, TCSANOW, &saved);
    }
    close(tty);
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void TurnEchoOff() {
    EchoState& echo = Echo();
    if (tcgetattr(STDIN_FILENO, &echo.Saved) != 0) return;
    termios quiet = echo.Saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    echo.Active = true;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

bool PutEchoBack() {
    EchoState& echo = Echo();
    if (!echo.Active.exchange(false)) return false;
    tcsetattr(STDIN_FILENO, TCSANOW, &echo.Saved);
    return true;
}

}  // namespace platform
