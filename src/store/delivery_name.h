// The name a delivered message gets in its mailbox.
//
// Final names: "<time>.P<pid>Q<n>.<host>", the time in microseconds, 16 digits
// with leading zeros, so byte order is the order of delivery; within one process
// the time never repeats (a delivery in the same microsecond takes the next one),
// and process id and host tell processes and machines apart.
#pragma once
#include <cstddef>
#include <cstdint>

// This machine's name as delivered names carry it.
const char* DeliveryHostName();

// "<stamp>.P<pid>Q<counter>.<host>" into name[size]; the host is cut so that the
// name keeps at most max_length characters. False when even that does not fit.
bool FormDeliveryName(char* name, std::size_t size, std::size_t max_length, std::int64_t stamp, long pid,
                      std::uint64_t counter, const char* host);
