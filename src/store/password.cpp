// First word of a password file.
#include "store/password.h"

#include "startup/limits.h"

namespace {
bool IsPasswordSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

void FirstPasswordWord(const char* text, char* password) {
    while (*text != '\0' && IsPasswordSpace(*text)) ++text;
    std::size_t kept = 0;
    for (; *text != '\0' && !IsPasswordSpace(*text); ++text) {
        if (kept + 1 < limits::kPasswordSize) password[kept++] = *text;
    }
    password[kept] = '\0';
}
