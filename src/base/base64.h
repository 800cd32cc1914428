// The strict base64 reader of SASL responses (RFC 4648 section 4): the standard
// alphabet only, padded to whole groups of four, nothing else in the text.
#pragma once
#include <cstddef>
#include <string_view>

// Decodes the whole of text into out[capacity] and gives the byte count in
// *length. False, *length 0, when text is no strict base64 (a character outside
// the alphabet, white space, a length not a multiple of four, padding anywhere
// but at the end, pad bits not zero) or the bytes would not fit. The empty text
// is valid and gives no bytes.
bool DecodeBase64(std::string_view text, char* out, std::size_t capacity, std::size_t* length);
