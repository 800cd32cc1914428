// A growable array of plain values whose growth reports a failed allocation by
// its result, for tables whose size the data decides (a maildrop of a million rows).
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>, "rows are moved with realloc and memcpy");

public:
    GrowableArray() = default;
    ~GrowableArray() { std::free(items_); }
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;

    std::size_t Size() const { return size_; }
    T* Data() { return items_; }
    const T* Data() const { return items_; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }

    // False, with nothing changed, when the room cannot be had.
    bool Append(const T& item) { return Append(&item, 1); }
    bool Append(const T* items, std::size_t count) {
        if (count == 0) return true;
        if (!Reserve(size_ + count)) return false;
        std::memcpy(static_cast<void*>(items_ + size_), items, count * sizeof(T));
        size_ += count;
        return true;
    }

    // Room for at least `wanted` items, growing by half again so that appends stay linear.
    bool Reserve(std::size_t wanted) {
        if (wanted <= capacity_) return true;
        std::size_t grown = capacity_ + capacity_ / 2;
        std::size_t capacity = grown > wanted ? grown : wanted;
        if (capacity < 16) capacity = 16;
        if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) return false;
        void* moved = std::realloc(static_cast<void*>(items_), capacity * sizeof(T));
        if (moved == nullptr) return false;
        items_ = static_cast<T*>(moved);
        capacity_ = capacity;
        return true;
    }

    // Exactly `count` items, the new ones unset; false, with nothing changed,
    // when the room cannot be had.
    bool Resize(std::size_t count) {
        if (!Reserve(count)) return false;
        size_ = count;
        return true;
    }

    void Clear() { size_ = 0; }
    // Gives the memory back.
    void Release() {
        std::free(items_);
        items_ = nullptr;
        size_ = capacity_ = 0;
    }
    // Exchanges the contents, the memory with them.
    void Swap(GrowableArray& other) {
        T* items = items_;
        std::size_t size = size_, capacity = capacity_;
        items_ = other.items_, size_ = other.size_, capacity_ = other.capacity_;
        other.items_ = items, other.size_ = size, other.capacity_ = capacity;
    }

private:
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
