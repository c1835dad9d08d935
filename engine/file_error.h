#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ori {

// A file that could not be read or written. Carries the path and the system's reason.
class FileError : public std::runtime_error {
public:
    enum class Operation { read, write };

    FileError(Operation operation, std::filesystem::path path, std::string reason);

    [[nodiscard]] Operation operation() const noexcept { return operation_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    Operation operation_;
    std::filesystem::path path_;
    std::string reason_;
};

// A save refused at its last moment because the output's name had come to stand for one of
// the files it must not replace (an input, or an earlier output of the same run). The
// callers show it as they show the same refusal made before the work.
class OutputIsInput : public FileError {
public:
    explicit OutputIsInput(std::filesystem::path path);
};

// A save refused because its path leads through a folder or link that another user owns
// below a shared folder (writable by all and sticky): they choose where it leads.
class UntrustedStep : public FileError {
public:
    explicit UntrustedStep(const FileError& error) : FileError(error) {}
};

// A path as UTF-8 text, as messages show it.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace ori
