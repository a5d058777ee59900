#pragma once
// A value or what went wrong: the finished text of the failure and, when the
// operating system caused it, its error code. Low-level operations return
// this; callers log the text or prefix it, and never parse it.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace brindel {

// What went wrong: the message as it is logged, and the system's error code
// (empty when the failure is not the system's).
struct Failure {
    std::string message;
    std::error_code code;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
    static Result failure(std::string message, std::error_code code = {}) {
        return Result(Failure{std::move(message), code});
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).message; }
    const std::error_code& code() const { return std::get<1>(v_).code; }
    // The failure, for passing it up as another Result's.
    const Failure& failed() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

// A step that yields nothing but success or its failure.
template <>
class Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}
    static Result failure(std::string message, std::error_code code = {}) {
        return Result(Failure{std::move(message), code});
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return failure_.message; }
    const std::error_code& code() const { return failure_.code; }
    const Failure& failed() const { return failure_; }

private:
    Failure failure_;
    bool ok_ = true;
};

// The system's error code for an errno value.
inline std::error_code os_error(int error) { return std::error_code(error, std::system_category()); }

}  // namespace brindel
