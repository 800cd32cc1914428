// The format of password.inf: the password is the file's first word.
#pragma once

// Stores the first white-space-delimited word of text in password[256],
// NUL-terminated; empty when text holds no word, or when the word is longer
// than 255 characters (it is never cut: nobody logs in with such a file).
void FirstPasswordWord(const char* text, char* password);
