// TLS renewal as the sessions see it: the platform's check of the files (at most
// once a second, a reload when they changed), and the console line it gives.
#include "session/tls_renewal.h"

#include <string>

#include "platform/console.h"
#include "platform/tls.h"
#include "session/tls_context.h"

void ReportTlsRenewal() {
    std::string note;
    if (ServerTls().CheckRenewal(&note) != platform::TlsRenewal::Unchanged && !note.empty())
        platform::WriteErrLine(note.c_str());
}
