// First word of a password file.
#include "store/password.h"

#include <cstring>

#include "base/limits.h"
#include "base/word_reader.h"
#include "platform/wipe.h"

void FirstPasswordWord(const char* text, char* password) {
    // The whole of what was read fits, so the word's own length is known.
    char word[limits::kPasswordFileRead];
    TextSource source(text);
    long length = ReadWord(source, word, sizeof word);
    password[0] = '\0';
    if (length > 0 && static_cast<std::size_t>(length) <= limits::kMaxPassword)
        std::memcpy(password, word, static_cast<std::size_t>(length) + 1);
    platform::WipeSecret(word, sizeof word);
}
