// First word of a password file.
#include "store/password.h"

#include "base/limits.h"
#include "base/white_space.h"

void FirstPasswordWord(const char* text, char* password) {
    while (*text != '\0' && IsWhiteSpace(*text)) ++text;
    std::size_t kept = 0;
    for (; *text != '\0' && !IsWhiteSpace(*text); ++text) {
        if (kept + 1 < limits::kPasswordSize) password[kept++] = *text;
    }
    password[kept] = '\0';
}
