#pragma once

#include <utility>

namespace ori {

namespace sys {
int close_file(int fd);
}

// An open file's descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closes now and reports the result, 0 or an errno value: a failed close can mean lost
    // data on write.
    int close();

private:
    void reset() noexcept {
        if (fd_ >= 0) (void)sys::close_file(std::exchange(fd_, -1));
    }
    int fd_;
};

}  // namespace ori
