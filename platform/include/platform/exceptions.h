// SPDX-License-Identifier: GPL-3.0-or-later
// The error classes the program's start-up work can raise. Their messages are
// the texts the user reads in the error box (without the final period, which
// the application object appends).
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Base of everything the program raises on purpose; `what()` is the message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A settings value that is not a whole number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The system refused a resource, such as a timer.
class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// "Cannot open file <name>"
class EFOpenError : public EStreamError {
public:
    explicit EFOpenError(const std::string& file_name)
        : EStreamError("Cannot open file " + file_name) {}
};

// "Cannot create file <name>"
class EFCreateError : public EStreamError {
public:
    explicit EFCreateError(const std::string& file_name)
        : EStreamError("Cannot create file " + file_name) {}
};

class EReadError : public EStreamError {
public:
    EReadError() : EStreamError("Stream read error") {}
};

class EWriteError : public EStreamError {
public:
    EWriteError() : EStreamError("Stream write error") {}
};

}  // namespace platform
