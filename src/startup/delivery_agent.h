// The delivery agent: pop3server --deliver MAILBOX [-f SENDER], one message on
// standard input into one mailbox of the store in the working directory, the way
// a mail transfer agent's pipe transport calls a local delivery agent.
#pragma once

// The exit codes of sysexits.h, which mail transfer agents act on.
enum DeliveryExit : int {
    kDeliveredExit = 0,
    kUsageExit = 64,      // EX_USAGE: bad arguments
    kDataErrorExit = 65,  // EX_DATAERR: the message is over max_message_bytes
    kNoUserExit = 67,     // EX_NOUSER: no such mailbox, or a link
    kTempFailExit = 75,   // EX_TEMPFAIL: any failure to store it; the sender tries again
};

// argc/argv are the arguments after "--deliver". Gives the exit status.
int RunDeliveryAgent(int argc, char** argv);
