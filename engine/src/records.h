#pragma once
// The record convention: a caller's record is read over the defaults for the
// bytes its struct_size covers, and filled only in those bytes.
#include <algorithm>
#include <cstring>

#include "taleverk.h"

namespace tvk {

// Copies min(struct_size, sizeof(T)) bytes of in over out (which holds the
// defaults). Null in keeps the defaults. A struct_size below min_size is 14.
template <class T>
taleverk_status read_record(const T* in, size_t min_size, T& out) {
    if (in == nullptr) return TALEVERK_STATUS_OK;
    if (in->struct_size < min_size) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    size_t n = std::min<size_t>(in->struct_size, sizeof(T));
    std::memcpy(&out, in, n);
    return TALEVERK_STATUS_OK;
}

// Number of bytes of an output record the engine may write.
template <class T>
size_t writable_bytes(const T* rec) {
    return std::min<size_t>(rec->struct_size, sizeof(T));
}

// Zeroes the writable prefix of out, keeping its struct_size.
template <class T>
void zero_record(T* out) {
    uint64_t size = out->struct_size;
    std::memset(static_cast<void*>(out), 0, writable_bytes(out));
    out->struct_size = size;
}

// Copies the writable prefix of a fully built record into the caller's.
template <class T>
void write_record(const T& full, T* out) {
    uint64_t size = out->struct_size;
    std::memcpy(static_cast<void*>(out), &full, writable_bytes(out));
    out->struct_size = size;
}

// True when the record's struct_size covers the field at [offset, offset+width).
inline bool covers(uint64_t struct_size, size_t offset, size_t width) { return struct_size >= offset + width; }

}  // namespace tvk
