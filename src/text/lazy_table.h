// A table of N records that are built when first reached: a message pays
// only for the records it uses, not for building all of them. Any index
// below N can be read; a record not reached before reads as newly built.
// The per-message record holds several such tables of a hundred or more
// entries that most messages leave empty; building them all for every
// message cost a cache line or two an entry.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

template <class T, std::size_t N>
class LazyTable {
    static_assert(std::is_trivially_destructible_v<T>, "records are never destroyed one by one");

public:
    LazyTable() {}  // NOLINT: the storage is built record by record
    LazyTable(const LazyTable&) = delete;
    LazyTable& operator=(const LazyTable&) = delete;
    T& operator[](std::size_t i) {
        Reach(i);
        return *std::launder(reinterpret_cast<T*>(storage_ + i * sizeof(T)));
    }
    const T& operator[](std::size_t i) const {
        Reach(i);
        return *std::launder(reinterpret_cast<const T*>(storage_ + i * sizeof(T)));
    }
    static constexpr std::size_t size() noexcept { return N; }

private:
    void Reach(std::size_t i) const {
        for (std::size_t end = i < N ? i + 1 : N; built_ < end; ++built_) new (storage_ + built_ * sizeof(T)) T;
    }
    mutable std::size_t built_ = 0;
    alignas(T) mutable unsigned char storage_[N * sizeof(T)];
};
