// The file an output name stands for, found as the shell's ">" finds the file it writes: symbolic
// links followed where and as the kernel follows them, and an existing file replaced only where
// ">" could write it, keeping its owner. Each rule is one function in output_name.cpp, with its
// reason beside it.
#pragma once

#include "descriptor.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace magnora::host {

// A failure of the output, with status exitOutput: "cannot write <path>: <why>".
[[noreturn]] void failOutput(const std::string& path, const std::string& why);

struct OutputTarget {
    Descriptor directory;                 // where the name is reached (O_PATH)
    std::string name;                     // the file's name in it: no link left to follow
    std::optional<struct stat> existing;  // the file there now; none for a new output
};

// The file that the output name leads to, checked: it must not be the input (a Failure with
// exitInput), nor a directory, another kind of file than a regular one, a file without a name, or
// a file that the shell's ">" could not open for writing (exitOutput). Nothing is created.
OutputTarget findOutput(const std::string& path, const struct stat& input);

// Gives the new file open as fd the owner and group of the file it replaces. Fails (exitOutput,
// naming them) where the system does not allow it; the new file is then still empty.
void keepOwner(int fd, const struct stat& existing, const std::string& path);

}  // namespace magnora::host
