// Sizes, windows and counts of the whole server, each with the reason for its value.
#pragma once
#include <cstddef>

namespace limits {

// Longest path the store forms, separator and name included (the Windows MAX_PATH - 1).
inline constexpr std::size_t kMaxPath = 259;
inline constexpr std::size_t kPathSize = kMaxPath + 1;
// Rows of the message table in the settings-and-maildrop record: the first ten
// messages of a maildrop. A maildrop holds up to max_messages rows; those past
// the table are kept in an overflow made only for a mailbox with more.
inline constexpr int kMaxMessages = 10;
inline constexpr std::size_t kIpAddressSize = 32;
inline constexpr std::size_t kDomainNameSize = 64;
// A password as password.inf stores it (the password itself, or "{CRYPT}" and a
// crypt(3) hash: yescrypt's is about 80 characters, SHA-512's about 115) and as a
// client or the operator gives it: at most 255 characters, compared whole. A
// given password that is longer is refused, never cut.
inline constexpr std::size_t kMaxPassword = 255;
inline constexpr std::size_t kPasswordSize = kMaxPassword + 1;
// Received lines are handed to the command processor in pieces of at most this many bytes.
inline constexpr std::size_t kMaxLine = 127;
inline constexpr std::size_t kUserNameSize = kMaxLine + 1;
// Command arguments (passwords, message numbers) keep at most 63 characters.
inline constexpr std::size_t kArgumentSize = 64;
// Only this many leading characters of a line are searched for an argument.
inline constexpr std::size_t kTokenWindow = 101;
// The longest reply: the PASS success line with a 127-character name and two
// 20-digit counts is 197 bytes; a message piece is 127 bytes, a dot and CR LF.
inline constexpr std::size_t kReplySize = 256;
// A number in conf.inf or at the console is at most this many characters, sign included.
inline constexpr std::size_t kMaxNumberChars = 15;
// SkipRestOfLine drops at most this many characters before it gives up on a line.
inline constexpr std::size_t kMaxSkippedChars = 259;
// Console words: the command word and the names of adduser/deluser.
inline constexpr std::size_t kConsoleWordSize = 260;
// A POP3 session receives its commands in blocks of this many bytes: one system
// call per block, not per byte, and commands are short.
inline constexpr std::size_t kCommandReceiveBlock = 4096;
// Every send wakes the client and hands the socket over to it; a quarter of a
// mebibyte per send gives a retrieval about a tenth more speed than 64 KiB.
inline constexpr std::size_t kSendBlock = 262144;
// Bytes of a message file read per system call during a retrieval.
inline constexpr std::size_t kMessageReadBlock = 65536;
// Bytes of a message the delivery agent (--deliver) reads from its standard
// input per system call: a message comes in bulk from the mail system.
inline constexpr std::size_t kDeliveryInputBlock = 65536;
// Backlog of the listening socket. A queue of 5 overflows as soon as a few dozen
// clients connect at once: their handshakes are dropped and retried seconds later,
// or lost. This is the kernel's usual ceiling.
inline constexpr int kListenBacklog = 4096;

// A unique-id is at most 70 characters (RFC 1939, section 7).
inline constexpr std::size_t kMaxUniqueId = 70;
// Blocks in which small settings files and the operator's input are read.
inline constexpr std::size_t kTextReadBlock = 4096;
// password.inf is read up to this many bytes: twice the longest stored word, so
// that a longer one is seen to be too long rather than cut.
inline constexpr std::size_t kPasswordFileRead = 512;
// A console line made by the server itself (the accepted-connection lines, the
// failure lines): the longest fixed text and two addresses fit easily.
inline constexpr std::size_t kConsoleLineSize = 512;

// TCP keep-alive: a peer silent for a minute is probed every 10 s; 6 probes
// unanswered end the connection, so a vanished client frees its mailbox in 2 minutes.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 6;

// Stack of a session thread: its frames are shallow and its buffers live on the
// heap, so a quarter of a mebibyte is ample, and twenty thousand sessions reserve
// 5 GiB of address space rather than 160 GiB.
inline constexpr std::size_t kThreadStackBytes = 262144;

// Files of the store, in MainPath.
inline constexpr const char* kConfigFile = "conf.inf";
inline constexpr const char* kSettingsFile = "settings.inf";
// settings.inf is read whole up to this many bytes, and refused past them: far
// more than every setting with long lists and comments, and a file that is
// larger is no settings file anyone wrote.
inline constexpr std::size_t kSettingsFileMaxBytes = 1048576;
// A session holding transcript lines not yet in the file checks this often whether
// the process is about to end, whatever the flush time, so that the end never
// waits long for it.
inline constexpr int kTranscriptEndCheckMs = 250;
// The transcript's writer queues at most this many bytes of the sessions' lines;
// beyond them lines are dropped (and counted) rather than make a session wait.
// 128 sessions' full buffers, or a quarter of a second of retrievals at a rate
// no disk here keeps up with anyway: a stall of the file system that long costs
// no line, and the memory stays the same however many sessions there are. Only
// the part a backlog reaches is ever touched.
inline constexpr std::size_t kTranscriptQueueBytes = 32u << 20;
// The writer writes once this much is queued, or this long after a first line
// came: an append of many sessions' lines, never one per session, and lines in
// the file a moment after their session handed them over.
inline constexpr std::size_t kTranscriptWriteBytes = 1u << 20;
inline constexpr int kTranscriptGatherMs = 20;
// At the end of the process the writer gets this long to write what is queued
// once the sessions have handed it over: ample for the queue on a slow disk,
// and a file system that hangs must not keep the process from ending.
inline constexpr int kTranscriptDrainMs = 10000;
// At the end of the process the console gets this long to write what it has
// queued: a console nobody reads must not keep the process from ending.
inline constexpr int kConsoleDrainMs = 2000;

// The TLS suites offered unless settings.inf says otherwise, in the server's
// order of preference (OpenSSL's list syntax): forward secrecy only, ECDHE with
// AES-GCM or ChaCha20-Poly1305 for TLS 1.2, and the TLS 1.3 suites.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Ciphersuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace limits
