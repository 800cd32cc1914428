// The server's one TLS certificate and key, shared by every session: loaded when
// the server starts, renewed from their files while it runs (session/tls_renewal.h).
#pragma once

#include "platform/tls.h"

platform::TlsServer& ServerTls();

// Whether settings.inf names a certificate, so that TLS is offered (STLS, POP3S)
// and plaintext logins follow plaintext_login.
bool TlsConfigured();

// Loads the pair that the settings name; false, with one console line, when it
// cannot (the server does not start). Without a certificate named, true.
bool LoadServerTls();
