// White space as conf.inf, password.inf, command arguments and the console read it:
// blank, tab, line feed, vertical tab, form feed and carriage return.
#pragma once

inline bool IsWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The blanks within one line, as LMTP commands and network lists separate words:
// a blank or a tab, never a line end.
inline bool IsBlank(int c) { return c == ' ' || c == '\t'; }
