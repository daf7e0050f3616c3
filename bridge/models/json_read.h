#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <stdexcept>

// A server answer held a value of the wrong JSON type. Not a server error: it reaches the caller as is.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that should have held encoded data (base64) did not.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
