// GoogleTest copies every failure and skip message to the debugger with
// OutputDebugStringA, which raises a structured exception for a debugger to
// see. Under Wine on the qemu user emulator that exception kills the whole
// test program, so a single failure or skip would end the run. Nobody
// debugs these runs: the program's own import of the function is pointed at
// a function that drops the text (the messages still go to stdout).
#include <windows.h>

namespace {
void WINAPI drop_debug_string(LPCSTR) {}
}  // namespace

// The import slot that calls through __declspec(dllimport) read; defining it
// here keeps the linker from taking kernel32's.
extern "C" void(WINAPI* xptest_output_debug_string_slot)(LPCSTR) __asm__("__imp__OutputDebugStringA@4");
void(WINAPI* xptest_output_debug_string_slot)(LPCSTR) = drop_debug_string;
