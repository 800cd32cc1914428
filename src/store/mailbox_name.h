// The one rule that turns a user name into a mailbox path, and path forming.
#pragma once
#include <cstddef>

// A user name names a mailbox only when it is not empty, not "." or "..", and holds
// no slash, backslash or NUL, and when the platform's path rules keep it as one
// name of its own (on Windows no device name, no ':', no trailing dot or blank):
// then <MainPath>/<name> is a directory directly inside the store and nowhere else.
bool IsMailboxName(const char* name, std::size_t length);

// Joins directory and name with the path separator into path[260]. False, with
// path left empty, when the result would be longer than 259 characters.
bool JoinPath(char* path, const char* directory, const char* name, std::size_t name_length);
bool JoinPath(char* path, const char* directory, const char* name);

// The directory that holds the mailboxes: MainPath, or the root when MainPath is
// empty (every path formed from it then begins with the separator).
const char* StoreRoot(const char* main_path);

// <MainPath>/<name>/password.inf, the file that makes a directory a mailbox one can log in to.
bool FormPasswordPath(char* path, const char* main_path, const char* name, std::size_t length);
// <MainPath>/<name>/password.new, where a new password is written before it
// takes the place of password.inf (a name the maildrop passes over, no longer
// than password.inf, so it fits wherever that does).
bool FormNewPasswordPath(char* path, const char* main_path, const char* name, std::size_t length);

// <MainPath>/<name> for a name that passes IsMailboxName and whose password path
// also fits; false otherwise.
bool FormMailboxPath(char* path, const char* main_path, const char* name, std::size_t length);
