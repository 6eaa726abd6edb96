// Gives a variable (a process-wide setting, typically) a value for one scope
// and puts the old one back when the scope ends, also when an ASSERT leaves
// the test early.
#pragma once

namespace xptest {

template <typename T>
class ScopedValue {
public:
    ScopedValue(T& var, T value) : var_(var), saved_(var) { var_ = value; }
    ~ScopedValue() { var_ = saved_; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& var_;
    T saved_;
};

}  // namespace xptest
