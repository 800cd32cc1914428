// The renewal of the server's TLS pair while it runs: a certificate or key
// replaced on disk is loaded for the next connection, without a restart.
#pragma once

// Called as a TLS connection begins: a pair that changed on disk is loaded for it,
// and the console hears once when that failed and the old pair stays.
void ReportTlsRenewal();
