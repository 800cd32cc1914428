// The console on POSIX: C stdio for output, read(2) for input, /dev/tty for the key wait.
#include "platform/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

void WriteOut(const char* data, std::size_t size) { std::fwrite(data, 1, size, stdout); }
void WriteOut(const char* text) { WriteOut(text, std::strlen(text)); }
void FlushOut() { std::fflush(stdout); }

void WriteErrLine(const char* text) {
    std::fflush(stdout);
    std::size_t length = std::strlen(text);
    // One buffer, one write: the line and its end are never split by another thread.
    char line[512];
    if (length > sizeof line - 2) length = sizeof line - 2;
    std::memcpy(line, text, length);
    line[length] = '\n';
    std::fwrite(line, 1, length + 1, stderr);
    std::fflush(stderr);
}

void WriteErrCode(const char* message, long code) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%ld", message, code);
    WriteErrLine(line);
}

long ReadIn(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return 0;
    }
}

void WaitForKey() {
    std::fflush(stdout);
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;
    termios saved;
    if (tcgetattr(tty, &saved) == 0) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(tty, TCSANOW, &raw);
        char key;
        while (read(tty, &key, 1) < 0 && errno == EINTR) {
        }
        tcsetattr(tty, TCSANOW, &saved);
    }
    close(tty);
}

}  // namespace platform
