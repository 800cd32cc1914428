// The console lines for a directory listing that cannot be started, and for a
// mailbox or message that is there but cannot be had.
#pragma once
#include <cstddef>

#include "platform/file.h"

// "FindFirstFile failed with error: " and the code as an unsigned decimal, on standard output.
void ReportListingFailure(int code);

// "The mailbox NAME cannot be HOW: REASON." on standard error, REASON in the
// system's words ("Permission denied"), how being "entered" or "listed". Nothing
// for a mailbox that is simply not there (OpenFailure::NoFile) or a code of 0.
void ReportMailboxAccessFailure(const char* name, std::size_t length, const char* how, int code);

// "Message FILE of mailbox NAME cannot be read: REASON." likewise, for a message
// file that is there but does not open; nothing for one that is gone.
void ReportUnreadableMessage(const char* name, std::size_t length, const char* file_name, platform::OpenError why);
