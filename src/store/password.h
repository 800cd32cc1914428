// The format of password.inf: the password is the file's first word.
#pragma once

// Stores the first white-space-delimited word of text, cut to 63 characters, in
// password[64]; empty when text holds no word.
void FirstPasswordWord(const char* text, char* password);
