// A file descriptor, closed by its owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace magnora::host {

struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    // Swapping hands the old descriptor to other, which closes it when destroyed.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace magnora::host
