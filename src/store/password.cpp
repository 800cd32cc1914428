// First word of a password file.
#include "store/password.h"

#include "base/limits.h"
#include "base/word_reader.h"

void FirstPasswordWord(const char* text, char* password) {
    TextSource source(text);
    ReadWord(source, password, limits::kPasswordSize);
}
