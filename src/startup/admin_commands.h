// Administration of the store in the working directory from the command line,
// beside running servers: pop3server list | adduser NAME | deluser NAME | chpswd NAME.
#pragma once

// True when word is one of the administration commands.
bool IsAdminCommand(const char* word);

// words[0] is the command, its arguments follow. Carries it out with the
// console's own checks and replies (chpswd's reply does not show the
// password), on standard output without the console's blank lines; reads no
// conf.inf (chpswd reads settings.inf for password_scheme alone) and leaves the
// transcript alone. Gives the exit status: 0 when done, 1 when refused (the reply says
// why), 2 for arguments it does not take (a line on standard error).
int RunAdminCommand(int count, char* words[]);

// pop3server --hash-password [--scheme yescrypt|bcrypt|sha512crypt]: reads a
// password as chpswd does and prints the word password.inf takes for it,
// "{CRYPT}" and its hash (yescrypt unless --scheme says otherwise). words[0] is
// "--hash-password". 0 when printed, 1 when refused (one line on standard
// error says why), 2 for arguments it does not take.
int RunHashPassword(int count, char* words[]);
