// The console line for a directory listing that cannot be started.
#pragma once

// "FindFirstFile failed with error: " and the code as an unsigned decimal, on standard output.
void ReportListingFailure(int code);
